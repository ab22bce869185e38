/*
 * Tests of settings_file, each in a fresh TestHome folder, using helpers that read and write files
 * without the code under test. They cover reading missing, blank, linked and dangling paths; read
 * and parse errors that name the path; the exact bytes the document model writes; mode and backup
 * keeping on replacement and the handling of links; and the temporary and parent paths of a write.
 */
#include "agent_integration/settings_file.hpp"

#include "agent_integration/test_home.hpp"
#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vk::agent_integration {
namespace {

using namespace testing;
using R = Result<void, std::string>;

// Writes the parsed text to a new file and returns its bytes, or "" if the file cannot be read.
// The home folder is removed on return.
std::string written_bytes(const std::string& json_text) {
    TestHome home;
    const auto path = home.path() / "out.json";
    EXPECT_TRUE(write_json_config(path, json::parse(json_text).value()).has_value());
    return get(path).value_or("");
}

TEST(SettingsFile, ReadsMissingAndBlankFilesAsEmptyObjectsAndFollowsLinks) {
    TestHome home;
    // A missing parent folder is still not_found, so this reads as an empty object.
    EXPECT_EQ(read_json_config(home.path() / "none" / "settings.json"), json::Value(json::Object{}));
    put(home.path() / "blank.json", " \n\t\r\n");
    EXPECT_EQ(read_json_config(home.path() / "blank.json"), json::Value(json::Object{}));
    put(home.path() / "real.json", "[1]");
    std::filesystem::create_symlink(home.path() / "real.json", home.path() / "link.json");
    EXPECT_EQ(read_json_config(home.path() / "link.json"), json::Value(json::Array{1}));
    // The read follows the link, and the missing target counts as not_found, so this reads as an
    // empty object.
    std::filesystem::create_symlink(home.path() / "gone.json", home.path() / "dangling.json");
    EXPECT_EQ(read_json_config(home.path() / "dangling.json"), json::Value(json::Object{}));
}

TEST(SettingsFile, ReadFailuresNameThePath) {
    TestHome home;
    const auto dir = home.path() / "folder.json";
    std::filesystem::create_directories(dir);
    const auto fifo = home.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    put(home.path() / "file", "x");
    const auto below_file = home.path() / "file" / "settings.json";
    // A folder, a FIFO, and a path whose parent is a regular file all fail with a read message
    // that names the path.
    for (const auto& path : {dir, fifo, below_file}) {
        const auto r = read_json_config(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_TRUE(r.error().starts_with("读取 " + path.string() + " 失败: ")) << r.error();
    }
    // The exact text shows the system error form "<message> (os error N)".
    EXPECT_EQ(read_json_config(below_file).error(), "读取 " + below_file.string() + " 失败: Not a directory (os error 20)");

    // These are an unfinished object, bytes that are not valid UTF-8, and text after the document.
    // Each must fail with the parse message.
    for (const std::string bytes : {"{\"a\":", "\xff{}", "{\"a\":\"\xc3\"}", "{} x"}) {
        put(home.path() / "bad.json", bytes);
        const auto r = read_json_config(home.path() / "bad.json");
        ASSERT_FALSE(r.has_value()) << bytes;
        EXPECT_TRUE(r.error().starts_with("解析 " + (home.path() / "bad.json").string() + " 失败: ")) << r.error();
    }
}

TEST(SettingsFile, DocumentModelSortsKeysKeepsLastRepeatAndWritesNumbersFromTheirValue) {
    // The second "a" wins. Numbers come back from their value: 1e3 becomes 1000.0, 1.50 becomes
    // 1.5, and -0 becomes -0.0. Keys sort at every level, and the control character is escaped
    // while é and the slash are not.
    EXPECT_EQ(written_bytes(R"({"b":{"z":1,"y":[]},"a":1,"a":{"k":1e3,"j":1.50,"i":2.0,"h":-0,"g":{}}, "s":"/\u0001\"é\n"})"),
              "{\n"
              "  \"a\": {\n"
              "    \"g\": {},\n"
              "    \"h\": -0.0,\n"
              "    \"i\": 2.0,\n"
              "    \"j\": 1.5,\n"
              "    \"k\": 1000.0\n"
              "  },\n"
              "  \"b\": {\n"
              "    \"y\": [],\n"
              "    \"z\": 1\n"
              "  },\n"
              "  \"s\": \"/\\u0001\\\"é\\n\"\n"
              "}\n");
    // The largest unsigned and smallest signed 64-bit values stay integers. One more than the
    // unsigned maximum becomes a double.
    EXPECT_EQ(written_bytes("[18446744073709551615, -9223372036854775808, 18446744073709551616]"),
              "[\n  18446744073709551615,\n  -9223372036854775808,\n  1.8446744073709552e19\n]\n");
}

TEST(SettingsFile, ReplacementKeepsModeAndBackupAndNeverWritesThroughLinks) {
    TestHome home;
    const json::Value doc = json::Object{{"new", true}};
    // For each mode, an old file and a stale 0644 backup are set up. After the write, the new file
    // and the backup both carry the old mode, the backup holds the old bytes, and no temporary
    // file is left.
    for (mode_t mode : {0600, 0640}) {
        const auto path = home.path() / ("m" + std::to_string(mode)) / "settings.json";
        put(path, "{\"old\":1}", mode);
        put(path.parent_path() / "settings.json.vellumkey.bak", "older", 0644);
        ASSERT_TRUE(write_json_config(path, doc).has_value());
        EXPECT_EQ(mode_of(path), mode);
        EXPECT_EQ(mode_of(path.parent_path() / "settings.json.vellumkey.bak"), mode);
        EXPECT_EQ(get(path.parent_path() / "settings.json.vellumkey.bak"), "{\"old\":1}");
        EXPECT_TRUE(temp_files(path.parent_path()).empty());
    }

    // A new file (and its folders) is private; no backup of nothing.
    const mode_t old_umask = ::umask(0);
    const auto fresh = home.path() / "a" / "b" / "settings.json";
    const auto made = write_json_config(fresh, doc);
    ::umask(old_umask);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(get(fresh), "{\n  \"new\": true\n}\n");
    EXPECT_FALSE(std::filesystem::exists(fresh.parent_path() / "settings.json.vellumkey.bak"));

    // A link planted at the backup name is replaced, its target left alone.
    const auto dir = home.path() / "planted";
    put(dir / "settings.json", "{}", 0600);
    put(home.path() / "victim", "precious", 0644);
    // A link at the backup name points at an outside file. The write must replace the link and
    // leave the target's bytes alone.
    std::filesystem::create_symlink(home.path() / "victim", dir / "settings.json.vellumkey.bak");
    ASSERT_TRUE(write_json_config(dir / "settings.json", doc).has_value());
    EXPECT_EQ(get(home.path() / "victim"), "precious");
    EXPECT_FALSE(is_link(dir / "settings.json.vellumkey.bak"));
    EXPECT_EQ(get(dir / "settings.json.vellumkey.bak"), "{}");

    // A settings path that is a link is refused; its target is unchanged.
    std::filesystem::create_symlink(home.path() / "victim", dir / "linked.json");
    // The exact refusal message is checked; the link must still exist afterwards and no backup is
    // made.
    EXPECT_EQ(write_json_config(dir / "linked.json", doc),
              R(std::unexpected((dir / "linked.json").string() +
                                                        " 是符号链接，Vellumkey 不会改写它")));
    EXPECT_EQ(get(home.path() / "victim"), "precious");
    EXPECT_TRUE(is_link(dir / "linked.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "linked.json.vellumkey.bak"));
}

TEST(SettingsFile, PathsOfTheWrite) {
    // The temporary name carries the running process's id.
    EXPECT_EQ(temporary_path("/h/.codex/hooks.json"),
              std::filesystem::path("/h/.codex/.hooks.json.vellumkey.tmp-" + std::to_string(::getpid())));
    // "/" has no parent folder, so the message is checked exactly.
    EXPECT_EQ(write_json_config("/", json::Object{}), R(std::unexpected("/ 没有父目录")));

    TestHome home;
    put(home.path() / "blocker", "x");
    // The folder that cannot be created is "blocker/sub", because "blocker" is a regular file.
    EXPECT_EQ(write_json_config(home.path() / "blocker" / "sub" / "s.json", json::Object{}),
              R(std::unexpected("创建 " + (home.path() / "blocker" / "sub").string() +
                                                        " 失败: Not a directory (os error 20)")));
}

}  // namespace
}  // namespace vk::agent_integration
