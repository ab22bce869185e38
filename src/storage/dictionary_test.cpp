/*
 * Tests of the dictionary file helpers against a fresh temporary folder per test: the exact bytes
 * and mode of a save, which document shapes load and which are logged, faults injected at each
 * step of the atomic write, concurrent saves, and the splitting of text into words.
 */
#include "storage/dictionary.hpp"

#include "base/fs/fault.hpp"
#include "base/fs/fs.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::storage {
namespace {

class DictionaryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs a writable buffer ending in XXXXXX. The target sits in a "data" folder
        // that does not exist yet, so the first save must create it.
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-dictionary-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = pattern;
        path = root / "data" / "dictionary.json";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void write_raw(const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string read_raw() { return fs::read_file(path).value(); }
    std::vector<std::string> folder() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
        return names;
    }

    std::filesystem::path root;
    std::filesystem::path path;
};

TEST_F(DictionaryFile, SavesTheTextVerbatimInItsWrittenForm) {
    ASSERT_TRUE(save_dictionary_text_at(path, "a\nb"));
    // The written form is exact: two-space indent, the text JSON-escaped, and no final newline.
    EXPECT_EQ(read_raw(), "{\n  \"text\": \"a\\nb\"\n}");
    EXPECT_EQ(folder(), std::vector<std::string>{"dictionary.json"}) << "no temporary file is left";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Spaces, CR LF, a blank line, a tab, U+3000, a quote and a backslash must all load back
    // unchanged.
    const std::string kept = "  spaced \r\n\n\t词\u3000\n\"quoted\"\\";
    ASSERT_TRUE(save_dictionary_text_at(path, kept));
    EXPECT_EQ(load_dictionary_text_at(path), kept) << "blank lines, spaces and line ends as typed";
}

// Accepted documents return "x" with no log line. Documents of any other shape, including
// duplicate keys and trailing bytes, return "" with exactly one log line. Invalid UTF-8 returns ""
// silently.
TEST_F(DictionaryFile, LoadsOnlyItsOwnDocumentShape) {
    const struct {
        const char* bytes;
        std::string text;
        bool logged;
    } cases[] = {
        {R"({"text":"x"})", "x", false},
        {R"({"other":1,"text":"x"})", "x", false},
        {R"(["x"])", "x", false},
        {" {\"text\":\"x\"} \n", "x", false},
        {"{}", "", true},
        {"[]", "", true},
        {R"(["x","y"])", "", true},
        {R"({"text":1})", "", true},
        {R"({"text":"x","text":"y"})", "", true},
        {R"({"text":"x"} trailing)", "", true},
        {R"("x")", "", true},
        {"not json", "", true},
        {"{\"text\":\"\xff\"}", "", false},  // not UTF-8: silently empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        write_raw(c.bytes);
        log::ScopedCapture capture;
        EXPECT_EQ(load_dictionary_text_at(path), c.text);
        EXPECT_EQ(capture.sink().contains("dictionary.json is invalid: \"" + path.string() + "\""), c.logged);
        EXPECT_EQ(capture.sink().lines().size(), c.logged ? 1u : 0u) << "the parser's message is not logged";
    }
    std::filesystem::remove(path);
    log::ScopedCapture capture;
    EXPECT_EQ(load_dictionary_text_at(path), "");
    EXPECT_TRUE(capture.sink().lines().empty()) << "a missing file is silent";
}

TEST_F(DictionaryFile, ASaveFailingBeforeTheRenameLeavesTheOldFileWhole) {
    ASSERT_TRUE(save_dictionary_text_at(path, "old"));
    // Each step up to the flushed temporary file, failed in turn.
    for (std::size_t step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        fs::fault::ScopedPlan plan(step, fs::fault::Action::fail, "atomic_write");
        auto refused = save_dictionary_text_at(path, "new");
        ASSERT_TRUE(plan.fired());
        EXPECT_FALSE(refused);
        EXPECT_EQ(load_dictionary_text_at(path), "old");
        EXPECT_EQ(folder(), std::vector<std::string>{"dictionary.json"});
    }
}

TEST_F(DictionaryFile, ConcurrentSavesLeaveOneCompleteDocument) {
    std::vector<std::string> texts;
    // Each text has its own letter and length (1, 4100, 8199 …), so a mixed or truncated document
    // matches none of them.
    for (int i = 0; i < 20; ++i) texts.push_back(std::string(1 + i * 4099, static_cast<char>('a' + i)));
    std::vector<std::thread> savers;
    for (const auto& t : texts) savers.emplace_back([&, t] { ASSERT_TRUE(save_dictionary_text_at(path, t)); });
    for (auto& s : savers) s.join();
    const std::string loaded = load_dictionary_text_at(path);
    // The loaded text must equal one of the saved texts exactly, and no temporary file may remain.
    EXPECT_NE(std::find(texts.begin(), texts.end(), loaded), texts.end()) << loaded.size() << " bytes";
    EXPECT_EQ(folder(), std::vector<std::string>{"dictionary.json"});
}

TEST(DictionaryWords, OneWordPerNonBlankLineTrimmed) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"CR LF, a blank line, a tab, a final LF", "  alpha \r\n\n\tbeta\n", {"alpha", "beta"}},
        {"a lone CR stays inside", "a\rb\n", {"a\rb"}},
        {"CR at the very end without LF stays and is trimmed", "a\r", {"a"}},
        {"ideographic and no-break spaces trimmed, inner kept", "\u3000词 条\u00a0\n", {"词 条"}},
        {"duplicates and order kept", "b\na\nb", {"b", "a", "b"}},
        {"no final LF", "only", {"only"}},
        {"white space and breaks only", " \n\t\r\n\u3000\n", {}},
        {"empty", "", {}},
    };
    // The cases show that both Unicode spaces such as U+3000 and U+00A0 and ASCII white space are
    // trimmed, and that input with no words gives an empty list.
    for (const auto& c : cases) EXPECT_EQ(parse_dictionary_words(c.text), c.words) << c.name;
}

}  // namespace
}  // namespace vk::storage
