/*
 * Runs query_hooks_command against a peer program named by VK_CODEX_APP_SERVER_PEER. The peer is
 * driven by a JSON script and started through a generated "codex" shell wrapper in a fresh
 * temporary folder. The fixture writes the script and wrapper and spawns "codex app-server" in its
 * own process group. It blocks on a one-thread runtime for the result. Tests check the answer
 * value, the exact error texts, the bytes the peer recorded as received, and that the child's own
 * stdin descriptor is still open afterwards. The script keys are interpreted by the peer.
 */
#include "codex_hook_probe/exchange.hpp"

#include "base/async/runtime.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace vk::codex_hook_probe {
namespace {

namespace stdfs = std::filesystem;

// The folder of one test: the peer's script, the "codex" program that runs the
// peer with it, and the record of what the peer received.
class CodexHooksListExchange : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place. Without a folder no test can run, hence the abort.
    CodexHooksListExchange() {
        std::string pattern = (stdfs::temp_directory_path() / "vk-codex-exchange-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_dir = pattern;
        m_runtime = std::move(async::Runtime::create({.name = "exchange-test", .threads = 1}).value());
    }
    // The whole process group is killed first, so the peer and any grandchild stop before the
    // runtime shuts down and the folder holding their script is removed.
    ~CodexHooksListExchange() override {
        if (m_child) (void)m_child->kill(process::KillTarget::group);
        m_child.reset();
        m_runtime->shutdown();
        std::error_code ec;
        stdfs::remove_all(m_dir, ec);
    }

    [[nodiscard]] stdfs::path record() const { return m_dir / "received"; }

    // Starts "codex app-server" running the peer with `script` (the record path added).
    process::Child& start(json::Object script) {
        // The record path tells the peer where to store what it read; record() is read back by the
        // tests.
        script.set("record", record().string());
        write(m_dir / "script.json", json::write(json::Value(script)), 0600);
        // The wrapper execs the peer with the script path as its first argument, then forwards its
        // own arguments, here "app-server".
        write(m_dir / "codex",
              "#!/bin/sh\nexec '" + std::string(VK_CODEX_APP_SERVER_PEER) + "' '" + (m_dir / "script.json").string() +
                  "' \"$@\"\n",
              0755);
        process::Command command;
        command.program = m_dir / "codex";
        command.args = {"app-server"};
        command.stdin_mode = process::StdinMode::pipe;
        command.stderr_to = process::OutputTo::null();
        // An own process group lets kill(KillTarget::group) reach grandchildren such as the one
        // that holds the output open.
        command.group = process::ProcessGroup::own;
        // emplace replaces any earlier child; the tests kill each one's group before starting the
        // next.
        m_child.emplace(process::Child::spawn(command).value());
        return *m_child;
    }

    Result<json::Value, std::string> exchange(process::Child& child) {
        // The "\xff" byte in the folder exercises the lossy UTF-8 conversion of the cwds entry.
        // The outer error, an abort or task failure, is reported through its text field.
        auto out = m_runtime->block_on(query_hooks_command(child, m_dir / "proj\xff", ClientInfo{"0.1.42"}));
        EXPECT_TRUE(out.has_value()) << out.error().text;
        return std::move(*out);
    }

    static void write(const stdfs::path& path, const std::string& bytes, mode_t mode) {
        // ASSERT_TRUE in a void helper only returns from this helper; the test goes on.
        ASSERT_TRUE(fs::atomic_write(path, bytes, {.final_mode = mode}).has_value());
    }

    stdfs::path m_dir;
    std::unique_ptr<async::Runtime> m_runtime;
    std::optional<process::Child> m_child;
};

// The "result" payload the peer answers with: an empty data array.
const json::Value DATA = json::Object{{"data", json::Array{}}};

// The "before" lines cover lines that must be skipped: the initialize reply (id 1), a
// notification, plain text, id 2.0, id "2", an array, and an empty line. The answer is returned
// whole, id and jsonrpc included.
TEST_F(CodexHooksListExchange, WritesThreeExactLinesAndSkipsEverythingBeforeTheAnswer) {
    process::Child& child = start(json::Object{
        {"before", json::Array{"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"userAgent\":\"codex\"}}",
                               "{\"jsonrpc\":\"2.0\",\"method\":\"thread/started\",\"params\":{}}", "starting up",
                               "{\"id\":2.0}", "{\"id\":\"2\"}", "[{\"id\":2}]", ""}},
        {"result", DATA},
    });
    const auto answer = exchange(child);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(json::write(*answer), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"data\":[]}}");

    // The invalid byte reaches the peer as U+FFFD, encoded in UTF-8.
    const std::string folder = (m_dir / "proj").string() + "\xef\xbf\xbd";
    EXPECT_EQ(fs::read_file(record()).value(),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":"
              "\"vellumkey\",\"title\":\"Vellumkey\",\"version\":\"0.1.42\"}}}\n"
              "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}\n"
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"hooks/list\",\"params\":{\"cwds\":[\"" +
                  folder + "\"]}}\n");
    // The child's own input stays open for its owner.
    EXPECT_GE(::fcntl(child.stdin_fd(), F_GETFD), 0);
}

TEST_F(CodexHooksListExchange, AnswersThatArriveInPiecesOrEndTheStream) {
    struct Case {
        std::string name;
        json::Object script;
    };
    // Each case starts a fresh child through start(), which replaces m_child.
    const std::vector<Case> cases{
        {"split over pauses", {{"result", DATA}, {"pieces", 4}, {"pause_ms", 30}}},
        {"no final line feed", {{"result", DATA}, {"final_newline", false}, {"pieces", 2}, {"pause_ms", 10}}},
        // A child that answers without reading still has its input open while it
        // runs; one that had already ended would fail the write instead.
        {"input ignored", {{"result", DATA}, {"read_lines", 0}, {"hold_ms", 60000}}},
        {"error answer", {{"error", json::Object{{"code", -32601}, {"message", "no"}}}}},
        // The answer is read although a grandchild keeps the output open.
        {"grandchild holds the output", {{"result", DATA}, {"grandchild_sleep_ms", 60000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = exchange(start(c.script));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // find returns a pointer; the answer must carry the integer id 2.
        EXPECT_EQ(*answer->find("id"), json::Value(2));
        EXPECT_TRUE(answer->find("result") || answer->find("error"));
        (void)m_child->kill(process::KillTarget::group);
    }
}

// The answer line is built with the same writer, so its length matches what the peer sends. For
// example, if it were 50 bytes, filler of 2097102 bytes would bring the total to exactly 2097152.
TEST_F(CodexHooksListExchange, OutputCapIsTwoMebibytesAppliedToWholePieces) {
    const std::string answer_line = json::write(json::Value(json::Object{{"id", 2}, {"jsonrpc", "2.0"}, {"result", DATA}})) + "\n";
    // Exactly at the cap: accepted.
    const auto at_cap = exchange(start({{"filler_bytes", MAX_RESPONSE_BYTES - answer_line.size()}, {"result", DATA}}));
    // Accepted because the check is "greater than", not "at least".
    EXPECT_TRUE(at_cap.has_value()) << at_cap.error();
    (void)m_child->kill(process::KillTarget::group);
    // One byte over, with the answer inside the piece that crosses the cap.
    const auto over = exchange(start({{"filler_bytes", MAX_RESPONSE_BYTES - answer_line.size() + 1}, {"result", DATA}}));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), RESPONSE_TOO_LARGE);
}

TEST_F(CodexHooksListExchange, FailuresGiveTheirTexts) {
    using R = Result<json::Value, std::string>;
    auto failure = [](std::string_view text) { return R(std::unexpected(std::string(text))); };

    // An empty script gives a child that ends without answering; a later answer with id 1 is still
    // not the hooks/list answer.
    EXPECT_EQ(exchange(start({})), failure(CLOSED_BEFORE_RESPONSE));
    (void)m_child->kill(process::KillTarget::group);
    EXPECT_EQ(exchange(start({{"result", DATA}, {"answer_id", 1}})), failure(CLOSED_BEFORE_RESPONSE));
    (void)m_child->kill(process::KillTarget::group);

    // A child whose input is closed: the write's error, and no SIGPIPE ends this test.
    process::Child& gone = start({{"exit_at_once", true}});
    // Waiting for exit makes sure the child's read end is closed before the write, so the write
    // fails with EPIPE.
    ASSERT_TRUE(gone.wait().has_value());
    EXPECT_EQ(exchange(gone), failure("Broken pipe (os error 32)"));

    // With null stdin the stdin check fails first. With piped stdin and stdout sent to null, the
    // stdout check fails.
    for (bool piped_input : {false, true}) {
        process::Command command;
        command.program = "/bin/true";
        command.stdin_mode = piped_input ? process::StdinMode::pipe : process::StdinMode::null;
        command.stdout_to = piped_input ? process::OutputTo::null() : process::OutputTo::pipe();
        process::Child child = process::Child::spawn(command).value();
        EXPECT_EQ(exchange(child), failure(piped_input ? STDOUT_UNAVAILABLE : STDIN_UNAVAILABLE));
        (void)child.wait();
    }
}

TEST_F(CodexHooksListExchange, CanBeAbandonedWhileTheChildIsSilent) {
    process::Child& child = start({{"hold_ms", 60000}});
    // spawn returns a handle that can be aborted, unlike block_on.
    auto handle = m_runtime->spawn(query_hooks_command(child, m_dir, ClientInfo{"0.1.42"}));
    // Once the peer has recorded the three lines the exchange waits for output.
    for (int i = 0; i < 500 && fs::read_file(record()).value_or("").size() < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The task is then parked in the asynchronous read wait, so the abort exercises ready()'s
    // rethrow of operation_aborted.
    handle.abort();
    const auto out = handle.wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_abort()) << out.error().text;
    EXPECT_GE(::fcntl(child.stdin_fd(), F_GETFD), 0);
}

}  // namespace
}  // namespace vk::codex_hook_probe
