/*
 * Tests the dictionary commands end to end through the page, against a local platform server peer
 * that accepts one token. HTTP time runs on a manual clock, so time-outs happen only when a test
 * advances it. Signing in is just writing the token into the app state. Each result is read three
 * ways: the command's reply JSON, the stored file and installed settings, and the requests the
 * peer recorded. Saving and importing write the local file first and only then try the upload.
 * Loading prefers the account's user items and falls back to pushing local words up. A last test
 * maps file problems to user sentences.
 */
#include "app/command_bindings.hpp"

#include "base/fs/fs.hpp"
#include "data/dictionary_commands.hpp"
#include "data/file_errors.hpp"
#include "base/http/http.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "recording/session/session.hpp"
#include "settings/test_support.hpp"
#include "storage/dictionary.hpp"
#include "tests/peers/platform_server/peer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace vk::data {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace dictionary_commands_cases {

namespace ps = peers::platform_server;
using namespace std::chrono_literals;
using settings::testing::poison;
using settings::testing::SettingsEnv;
using shell::testing::IpcReply;

// The generic reply for a failure with no sentence of its own. config_error builds the same shape
// around a given message, spliced in raw, so the message must need no JSON escaping.
const std::string CONFIG_ERROR =
    R"({"kind":"Config","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})";
std::string config_error(std::string_view message) {
    return R"({"kind":"Config","code":"operation_failed","message":")" + std::string(message) + R"("})";
}
const std::string AUTH_ERROR = R"({"kind":"Auth","code":"auth_failed","message":"登录操作未能完成。请检查输入后重试。"})";
const std::string NETWORK_ERROR =
    R"({"kind":"Network","code":"network_unavailable","message":"网络服务暂时不可用。请检查网络后重试。"})";
// In all three save replies the local write succeeded; only the cloud state differs.
const std::string SKIPPED = R"({"local_saved":true,"cloud_sync":"skipped_not_signed_in"})";
const std::string SYNCED = R"({"local_saved":true,"cloud_sync":"synced"})";
const std::string FAILED = R"({"local_saved":true,"cloud_sync":"failed"})";
constexpr std::string_view TOKEN = "dict-token";

// Builds a one-key JSON object, so values with newlines or quotes reach the command escaped. For
// example, args("text", "a\nb") gives {"text":"a\nb"}.
std::string args(std::string_view key, const std::string& value) {
    json::Object o;
    o.append(std::string(key), json::Value(value));
    return json::write(json::Value(std::move(o)));
}

class DictionaryCommands : public ::testing::Test {
protected:
    static ps::Options peer_options() {
        ps::Options o;
        o.accepted_tokens = {std::string(TOKEN)};
        return o;
    }
    // The peer starts first, so its URL exists before it is written into the platform state.
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        set_url(peer.platform_url());
    }
    void set_url(std::string url) { *env.state()->platform->platform_url.lock_ignoring_poison() = std::move(url); }
    // Passing false clears the token, which the commands treat as signed out.
    void sign_in(bool signed_in = true) {
        *env.state()->auth->access_token.lock_ignoring_poison() =
            signed_in ? std::optional<std::string>(TOKEN) : std::nullopt;
    }
    IpcReply invoke(std::string_view command, const std::string& arguments = "{}") {
        return env.page().invoke(command, arguments);
    }
    // Runs the command on its own thread, so the test can advance the manual clock while the
    // command waits on a request that gets no answer.
    std::future<IpcReply> invoke_later(std::string command, std::string arguments) {
        return std::async(std::launch::async, [this, command, arguments] { return invoke(command, arguments); });
    }
    state::DictionarySettings installed() { return *env.state()->user_settings->dictionary.lock_ignoring_poison(); }
    std::optional<std::string> file() {
        auto bytes = fs::read_file(storage::dictionary_path());
        return bytes ? std::optional(*bytes) : std::nullopt;
    }
    // Only PUT bodies count as uploads, because the GETs of load_dictionary_from_platform use the
    // same path.
    std::vector<std::string> uploads() {
        std::vector<std::string> bodies;
        for (const auto& r : peer.requests_to("/api/hotwords/mine"))
            if (r.method == "PUT") bodies.push_back(r.body);
        return bodies;
    }
    // A file beside the data folder, in the test's home.
    std::filesystem::path scratch(std::string_view name) {
        // Two levels above the config file is the test's home, so files made here sit outside the
        // app's data folder.
        const auto home = env.config_path().parent_path().parent_path();
        std::filesystem::create_directories(home);
        return home / name;
    }

    // Declared before the HTTP environment that points at it, so it outlives that environment;
    // members are destroyed in reverse order.
    time::ManualClock clock;
    http::ScopedEnvironment http_env{http::Environment{&clock, std::nullopt}};
    SettingsEnv env{app::bind_dictionary_commands};
    ps::PlatformServerPeer peer{peer_options()};
};

TEST_F(DictionaryCommands, SavingInstallsTheWordsAndUploadsThemWhenSignedIn) {
    log::ScopedCapture capture(log::Level::info);
    // Signed out, the save still writes the file and installs the words, and replies "skipped".
    EXPECT_EQ(invoke("save_dictionary", args("text", "a\nb")).value, SKIPPED);
    EXPECT_EQ(file(), "{\n  \"text\": \"a\\nb\"\n}");
    EXPECT_EQ(invoke("save_dictionary", args("text", "a\nb")).value, SKIPPED);
    std::size_t saved_lines = 0;
    for (const auto& line : capture.sink().lines())
        saved_lines += line.text == "📖 词库已保存，将从下次录音生效: revision=1, user_words_count=2";
    // Saving the same text a second time logs revision 1 again, so the revision moves only when
    // the words change.
    EXPECT_EQ(saved_lines, 2u) << "the same words keep their revision";
    EXPECT_TRUE(peer.requests().empty()) << "signed out: nothing leaves";
    EXPECT_EQ(invoke("get_dictionary").value, R"("a\nb")");

    sign_in();
    // In the upload, the spaces around words, the CR and the blank line are dropped: three items
    // of weight 5. The installed revision goes to 2.
    EXPECT_EQ(invoke("save_dictionary", args("text", " a \r\n\nb\nc")).value, SYNCED);
    EXPECT_EQ(uploads(), (std::vector<std::string>{R"({"items":[{"text":"a","weight":5},{"text":"b","weight":5},{"text":"c","weight":5}]})"}));
    EXPECT_EQ(peer.requests().back().bearer, TOKEN);
    EXPECT_EQ(installed().revision, 2u);

    // A session started now carries the new words in its "config" message.
    const state::DictionarySettings now = installed();
    // The config message built from the installed settings carries both the revision and the
    // words, so the next session picks up the save with no further step.
    const std::string config = recording::session::build_ws_config_snapshot(
                                   7, state::ProcessingSettings{}, now, "", std::nullopt, std::nullopt, true, false,
                                   transport::protocol::SessionMode::voice, false)
                                   .config_message();
    EXPECT_NE(config.find(R"("dictionary_revision":2,)"), std::string::npos) << config;
    EXPECT_NE(config.find(R"("user_words":["a","b","c"])"), std::string::npos) << config;

    // A platform that never answers: "failed" at the time-out, the file and the words already new.
    peer.answer("PUT", "/api/hotwords/mine", ps::Answer::of_kind(ps::Answer::Kind::no_answer), 1);
    const std::size_t before = peer.requests().size();
    auto pending = invoke_later("save_dictionary", args("text", "late"));
    // Once the PUT is seen, the file and the installed words are already new, which shows the
    // upload is the last step.
    ASSERT_TRUE(peer.wait_for_requests(before + 1, 10s));
    EXPECT_EQ(storage::load_dictionary_text(), "late");
    EXPECT_EQ(installed().words, std::vector<std::string>{"late"});
    // Advancing past the 10 s time-out ends the upload. The reply is "failed", yet the local state
    // stays changed.
    clock.advance(10s);
    EXPECT_EQ(pending.get().value, FAILED);
    EXPECT_TRUE(capture.sink().contains("词库已保存到本机，但云同步失败: 网络请求失败: request timed out"));
}

TEST_F(DictionaryCommands, PoisonedLocksFailTheUploadOrTheInstallButNotTheSave) {
    sign_in();
    log::ScopedCapture capture;
    // A poisoned token lock fails the upload but not the save, so the reply is "failed" with
    // local_saved still true.
    poison(env.state()->auth->access_token);
    EXPECT_EQ(invoke("save_dictionary", args("text", "one")).value, FAILED);
    EXPECT_TRUE(capture.sink().contains("词库本机保存成功，但读取登录状态失败: mutex poisoned: "));
    env.state()->auth->access_token.clear_poison();

    poison(env.state()->platform->platform_url);
    EXPECT_EQ(invoke("save_dictionary", args("text", "two")).value, FAILED);
    EXPECT_TRUE(capture.sink().contains("词库本机保存成功，但读取平台地址失败: mutex poisoned: "));
    // Import and load report a poisoned platform address as the generic config error, not as a
    // save reply.
    EXPECT_EQ(invoke("import_dictionary", args("path", storage::dictionary_path().string())).value, CONFIG_ERROR);
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, CONFIG_ERROR);
    env.state()->platform->platform_url.clear_poison();
    EXPECT_TRUE(uploads().empty());

    poison(env.state()->user_settings->dictionary);
    // With the settings lock poisoned the install fails, yet the file is written and the upload
    // still goes out, so the reply is "synced".
    EXPECT_EQ(invoke("save_dictionary", args("text", "three")).value, SYNCED) << "still uploaded";
    EXPECT_TRUE(capture.sink().contains("词库已写入本机，但未能刷新当前进程的词库快照: config: mutex poisoned: "));
    EXPECT_EQ(storage::load_dictionary_text(), "three");
    const auto import_path = scratch("words.txt");
    std::ofstream(import_path) << "four";
    // Import writes the file before it installs, so a failed install leaves the new text on disk
    // and uploads nothing.
    EXPECT_EQ(invoke("import_dictionary", args("path", import_path.string())).value, CONFIG_ERROR);
    EXPECT_EQ(storage::load_dictionary_text(), "four") << "saved before the install failed";
    env.state()->user_settings->dictionary.clear_poison();
    // The last install that went through was the save of "two"; "three" and "four" changed only
    // the file.
    EXPECT_EQ(installed().words, std::vector<std::string>{"two"}) << "the poisoned installs changed nothing";
    // The one upload is the save of "three"; "one" and "two" failed before anything was sent.
    EXPECT_EQ(uploads().size(), 1u) << "a failed import install uploads nothing";
}

TEST_F(DictionaryCommands, LoadingFromThePlatformReconcilesBothCopies) {
    // Signed out, the load fails as an auth error before any request is made.
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, AUTH_ERROR);
    EXPECT_TRUE(peer.requests().empty());
    sign_in();

    // The account's user items replace the local dictionary, as received.
    ASSERT_TRUE(storage::save_dictionary_text("local"));
    peer.answer("GET", "/api/hotwords/mine",
                ps::Answer::respond(200, R"([{"text":" x "},{"text":"team","source":"team"},{"text":"y","source":"user"}])"), 1);
    log::ScopedCapture capture(log::Level::info);
    // The reply, the file and the installed words all equal the joined user items, and the log
    // shows revision 1.
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, R"(" x \ny")");
    EXPECT_EQ(storage::load_dictionary_text(), " x \ny");
    EXPECT_EQ(installed().words, (std::vector<std::string>{" x ", "y"}));
    EXPECT_TRUE(capture.sink().contains("📖 平台词库已更新，将从下次录音生效: revision=1, user_words_count=2"));
    EXPECT_TRUE(uploads().empty());

    // An empty list, or one of blank texts: the local words go up, the file stays.
    ASSERT_TRUE(storage::save_dictionary_text("甲\n\n乙\n"));
    const auto bytes = file();
    // None of these lists gives a usable user word: one is empty, one has only blank text, one has
    // only team items.
    for (const char* empty : {"[]", R"([{"text":" "}])", R"([{"text":"t","source":"team"}])"}) {
        SCOPED_TRACE(empty);
        peer.answer("GET", "/api/hotwords/mine", ps::Answer::respond(200, empty), 1);
        EXPECT_EQ(invoke("load_dictionary_from_platform").value, R"("甲\n\n乙\n")");
        // The file bytes stay untouched. The local words go up trimmed with the blank line
        // dropped, and the same words are installed.
        EXPECT_EQ(file(), bytes);
        EXPECT_EQ(uploads().back(), R"({"items":[{"text":"甲","weight":5},{"text":"乙","weight":5}]})");
        EXPECT_EQ(installed().words, (std::vector<std::string>{"甲", "乙"}));
    }
    EXPECT_TRUE(capture.sink().contains("平台词库为空，已将本地词库同步到平台"));

    // With nothing local either, nothing is uploaded.
    ASSERT_TRUE(storage::save_dictionary_text(" \n"));
    const std::size_t puts = uploads().size();
    peer.answer("GET", "/api/hotwords/mine", ps::Answer::respond(200, "[]"), 1);
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, R"(" \n")");
    EXPECT_EQ(uploads().size(), puts);

    // The peer's own list round-trips through a save and a load.
    EXPECT_EQ(invoke("save_dictionary", args("text", "p\nq")).value, SYNCED);
    // The peer keeps what a PUT sent, so the next GET returns p and q and replaces the local
    // "gone".
    EXPECT_EQ(peer.hotwords(), (std::vector<std::string>{"p", "q"}));
    ASSERT_TRUE(storage::save_dictionary_text("gone"));
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, R"("p\nq")");
}

TEST_F(DictionaryCommands, EveryFetchFailureIsANetworkError) {
    sign_in();
    ASSERT_TRUE(storage::save_dictionary_text("kept"));
    // Each case logs its own reason but answers the same network error: an unauthorised token, a
    // server error page, an item without text, and a body that is not JSON.
    const struct {
        ps::Answer answer;
        std::string logged;
    } cases[] = {
        {ps::Answer::respond(401, R"({"detail":"invalid token payload"})"), "登录信息异常，请重新登录"},
        {ps::Answer::respond(500, "<html><body>oops</body></html>"), "拉取失败: 500 Internal Server Error"},
        {ps::Answer::respond(200, R"([{"source":"user"}])"), "解析响应失败: "},
        {ps::Answer::respond(200, "not json"), "解析响应失败: "},
    };
    log::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        peer.answer("GET", "/api/hotwords/mine", c.answer, 1);
        EXPECT_EQ(invoke("load_dictionary_from_platform").value, NETWORK_ERROR);
        EXPECT_TRUE(capture.sink().contains("拉取平台词库失败: " + c.logged));
    }
    // A bearer the platform does not know.
    *env.state()->auth->access_token.lock_ignoring_poison() = "stranger";
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, NETWORK_ERROR);
    EXPECT_EQ(peer.requests().back().bearer, "stranger");
    sign_in();

    // A platform that never answers, then one that is gone.
    peer.answer("GET", "/api/hotwords/mine", ps::Answer::of_kind(ps::Answer::Kind::no_answer), 1);
    const std::size_t before = peer.requests().size();
    auto pending = invoke_later("load_dictionary_from_platform", "{}");
    ASSERT_TRUE(peer.wait_for_requests(before + 1, 10s));
    // The load waits on its own thread until the 10 s advance times it out.
    clock.advance(10s);
    EXPECT_EQ(pending.get().value, NETWORK_ERROR);

    // The address in its WebSocket form with a final slash, and one off this computer.
    set_url(peer.platform_url() + "/");
    peer.answer("GET", "/api/hotwords/mine", ps::Answer::respond(200, "[]"), 1);
    EXPECT_TRUE(invoke("load_dictionary_from_platform").ok);
    EXPECT_EQ(peer.requests().back().path, "/api/hotwords/mine") << "one slash";
    const std::size_t sent = peer.requests().size();
    // A host under the reserved .invalid domain never resolves, so load and save fail before any
    // request is sent, and save answers "failed".
    set_url("ws://vk-test.invalid/");
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, NETWORK_ERROR);
    EXPECT_EQ(invoke("save_dictionary", args("text", "kept")).value, FAILED);
    peer.stop();
    set_url(peer.platform_url());
    EXPECT_EQ(invoke("load_dictionary_from_platform").value, NETWORK_ERROR);
    // The unchanged count shows that neither the invalid host nor the stopped peer received a
    // request.
    EXPECT_EQ(peer.requests().size(), sent);
    // No failed fetch or upload touched the stored text.
    EXPECT_EQ(storage::load_dictionary_text(), "kept");
}

TEST_F(DictionaryCommands, ImportAndExportGoThroughTheChosenFiles) {
    const auto input = scratch("in.txt");
    // A 0xff byte cannot occur in UTF-8, so the import refuses this file.
    std::ofstream(input, std::ios::binary) << "x\xff";
    ASSERT_TRUE(storage::save_dictionary_text("before"));
    const IpcReply not_utf8 = invoke("import_dictionary", args("path", input.string()));
    EXPECT_FALSE(not_utf8.ok);
    EXPECT_EQ(not_utf8.value, config_error("这个文件不是 UTF-8 编码的文本，不能导入。请先把它另存为 UTF-8 文本，再重新导入。"));
    EXPECT_EQ(invoke("import_dictionary", args("path", scratch("missing.txt").string())).value,
              config_error("找不到这个文件，它可能已被移动或删除。请重新选择文件。"));
    // Refused imports leave both the file and the installed revision alone.
    EXPECT_EQ(storage::load_dictionary_text(), "before");
    EXPECT_EQ(installed().revision, 0u);


    std::ofstream(input, std::ios::binary | std::ios::trunc) << "";
    // An empty file is a valid import: empty text and no words.
    EXPECT_EQ(invoke("import_dictionary", args("path", input.string())).value, R"("")");
    EXPECT_EQ(file(), "{\n  \"text\": \"\"\n}");
    EXPECT_TRUE(installed().words.empty());

    // Signed in, the imported words go up; a failed upload is only logged.
    sign_in();
    std::ofstream(input, std::ios::binary | std::ios::trunc) << "m\r\nn";
    log::ScopedCapture capture(log::Level::info);
    // Import answers the text as read, CRLF included, while the upload carries the split words.
    EXPECT_EQ(invoke("import_dictionary", args("path", input.string())).value, R"("m\r\nn")");
    EXPECT_TRUE(capture.sink().contains("📖 词库已导入，将从下次录音生效: revision=1, user_words_count=2"));
    EXPECT_EQ(peer.hotwords(), (std::vector<std::string>{"m", "n"}));
    peer.answer("PUT", "/api/hotwords/mine", ps::Answer::respond(500, "<html></html>"), 1);
    // A failed upload after an import is only logged; the reply is still the imported text.
    EXPECT_EQ(invoke("import_dictionary", args("path", input.string())).value, R"("m\r\nn")");
    EXPECT_TRUE(capture.sink().contains("导入后同步平台失败: 同步失败: 500 Internal Server Error"));

    // Export writes the raw text where the user chose, and answers the path as sent.
    const auto output = scratch("out.txt");
    EXPECT_EQ(invoke("export_dictionary", args("path", output.string())).value, json::write(json::Value(output.string())));
    EXPECT_EQ(fs::read_file(output).value(), "m\r\nn");
    std::filesystem::remove(storage::dictionary_path());
    // With the stored file removed, export writes an empty file and get_dictionary answers an
    // empty string.
    EXPECT_EQ(invoke("export_dictionary", args("path", output.string())).value, json::write(json::Value(output.string())));
    EXPECT_EQ(fs::read_file(output).value(), "") << "no stored dictionary: an empty file";
    EXPECT_EQ(invoke("get_dictionary").value, R"("")");

    // What is not a word list is refused at once: a FIFO without a writer, a
    // device behind a link, a file past the bound (with its size).
    const auto fifo = scratch("fifo.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on a thread because reading a FIFO with no writer would block; the check must refuse it
    // without waiting.
    auto from_fifo = invoke_later("import_dictionary", args("path", fifo.string()));
    if (from_fifo.wait_for(5s) != std::future_status::ready) {
        // Opening the write end non-blocking frees a stuck import, so the test fails instead of
        // hanging.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked read end
        from_fifo.wait();
        ::close(writer);
        ADD_FAILURE() << "the import waited for a writer";
    }
    const std::string not_a_file = config_error("选中的不是普通文件，不能导入。请选择一个文本文件。");
    EXPECT_EQ(from_fifo.get().value, not_a_file);
    const auto zero = scratch("zero.txt");
    std::filesystem::create_symlink("/dev/zero", zero);
    EXPECT_EQ(invoke("import_dictionary", args("path", zero.string())).value, not_a_file);
    const auto big = scratch("big.txt");
    std::ofstream(big, std::ios::binary) << "";
    // Half a MiB past the bound, which the refusal reports as 4.5 MB against the 4 MB bound.
    std::filesystem::resize_file(big, MAX_IMPORT_BYTES + 1024 * 1024 / 2);
    EXPECT_EQ(invoke("import_dictionary", args("path", big.string())).value,
              config_error("这个文件有 4.5 MB，超过了词库导入的上限 4 MB。请选择一个较小的词表文件。"));
    // Exactly MAX_IMPORT_BYTES bytes, the newline included, is accepted.
    std::ofstream(big, std::ios::binary | std::ios::trunc) << std::string(MAX_IMPORT_BYTES - 1, 'w') << '\n';
    EXPECT_TRUE(invoke("import_dictionary", args("path", big.string())).ok) << "the bound itself is taken";

    // Each refused export says why and leaves what was there; a link is written through.
    ASSERT_TRUE(storage::save_dictionary_text("new words"));
    // A missing parent folder is not created.
    EXPECT_EQ(invoke("export_dictionary", args("path", scratch("no/such/folder.txt").string())).value,
              config_error("要保存到的文件夹不存在，文件没有导出。请重新选择文件夹。"));
    EXPECT_FALSE(std::filesystem::exists(scratch("no")));
    // A 300-character file name is refused as too long, and nothing is written.
    EXPECT_EQ(invoke("export_dictionary", args("path", (scratch("") / std::string(300, 'x')).string())).value,
              config_error("文件名太长，这个磁盘存不下，文件没有导出。请换一个短一些的文件名。"));
    // Export must not open an existing FIFO, since opening it for writing would block without a
    // reader.
    auto to_fifo = std::async(std::launch::async, [&] { return invoke("export_dictionary", args("path", fifo.string())); });
    if (to_fifo.wait_for(5s) != std::future_status::ready) {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the blocked open end
        to_fifo.wait();
        ::close(reader);
        ADD_FAILURE() << "the export opened the FIFO";
    }
    EXPECT_EQ(to_fifo.get().value, config_error("这个名字已被一个文件夹或特殊文件占用，不能用导出覆盖。请换一个文件名。"));
    const auto link = scratch("link.txt");
    std::filesystem::create_symlink("out.txt", link);
    // A link to a regular file is written through: the link stays, and its target out.txt gets the
    // text.
    EXPECT_TRUE(invoke("export_dictionary", args("path", link.string())).ok);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(fs::read_file(output).value(), "new words");

    // Never over the program's own files, also through a link to its folder.
    auto contents = [](const fs::Path& p) { return fs::read_file(p).value_or("(none)"); };
    const std::string config_before = contents(env.config_path());
    const fs::Path dictionary = env.config_path().parent_path() / "dictionary.json";
    const std::string dictionary_before = contents(dictionary);
    const auto data_link = scratch("data");
    std::filesystem::create_symlink(env.config_path().parent_path(), data_link);
    // The config file and the app's files reached through a link to the data folder are all
    // refused, so the check resolves where a path really leads.
    for (const auto& target : {env.config_path(), data_link / "config.json", data_link / "dictionary.json"}) {
        EXPECT_EQ(invoke("export_dictionary", args("path", target.string())).value,
                  config_error("这个位置是 App 自己存放数据的文件夹，导出会覆盖 App 正在使用的文件（如历史记录或设置），"
                               "文件没有导出。请换一个文件夹再导出。"))
            << target;
    }
    EXPECT_EQ(contents(env.config_path()), config_before);
    EXPECT_EQ(contents(dictionary), dictionary_before);
    // Confirms the dictionary file existed, so the unchanged check above compares real contents.
    EXPECT_NE(dictionary_before, "(none)");
}

TEST(FileCommandErrors, EveryProblemTheUserCanActOnHasItsSentence) {
    using storage::UserFileProblem;
    const auto shown = [](FileCommandError e) { return to_ipc_json(e); };
    const auto error = [](UserFileProblem p) { return storage::UserFileError{p, "technical text"}; };
    struct Case {
        UserFileProblem problem;
        std::string export_message;  // empty: the generic one
        std::string import_message;
    };
    // An empty sentence falls back to the generic config error. Only no_permission has an import
    // sentence of its own.
    const std::vector<Case> cases = {
        {UserFileProblem::no_space, "磁盘空间不足，文件没有导出，原有的文件保持不变。请清理出一些空间，或换一个磁盘后再导出。", ""},
        {UserFileProblem::no_permission, "没有权限在这个文件夹里保存文件，文件没有导出。请换一个文件夹再导出。",
         "没有权限读取这个文件。请选择另一个文件，或先允许读取它。"},
        {UserFileProblem::read_only, "这个位置是只读的，文件没有导出。请换一个可以写入的文件夹再导出。", ""},
        {UserFileProblem::other, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.problem));
        EXPECT_EQ(shown(export_failed(error(c.problem))),
                  c.export_message.empty() ? CONFIG_ERROR : config_error(c.export_message));
        EXPECT_EQ(shown(import_failed(error(c.problem))),
                  c.import_message.empty() ? CONFIG_ERROR : config_error(c.import_message));
        EXPECT_EQ(export_failed(error(c.problem)).error.technical_text(), "technical text") << "kept for the log";
    }
    // The errors of the system map to them.
    EXPECT_EQ(storage::problem_of(fs::Error::from_errno(ENOSPC)), UserFileProblem::no_space);
    EXPECT_EQ(storage::problem_of(fs::Error::from_errno(EDQUOT)), UserFileProblem::no_space);
    EXPECT_EQ(storage::problem_of(fs::Error::from_errno(EACCES)), UserFileProblem::no_permission);
    EXPECT_EQ(storage::problem_of(fs::Error::from_errno(EROFS)), UserFileProblem::read_only);
    EXPECT_EQ(storage::problem_of(fs::Error::from_errno(EIO)), UserFileProblem::other);
    // Any other failure keeps its own reply.
    EXPECT_EQ(shown(FileCommandError(AppError::auth("x"))), AUTH_ERROR);
}

}  // namespace dictionary_commands_cases
}  // namespace
}  // namespace vk::data
