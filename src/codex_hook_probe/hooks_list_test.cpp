/*
 * Table tests for the verdict, the answer-line filter and path normalization. The fixture creates
 * a real .codex/hooks.json under a canonical temporary folder, because sourcePath matching
 * resolves paths on disk. response() turns each Entry into one hooks entry of an answer whose data
 * also holds an element without hooks.
 */
#include "codex_hook_probe/hooks_list.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vk::codex_hook_probe {
namespace {

using agent_adapters::AgentProviderActivationState;
namespace stdfs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (stdfs::temp_directory_path() / "vk-hooks-list-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // The folder is made canonical so the expected hooks file and canonicalized sourcePaths
        // compare equal even when the temporary folder itself is reached through a link.
        m_path = stdfs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(m_path, ec);
    }
    [[nodiscard]] const stdfs::path& path() const { return m_path; }

private:
    stdfs::path m_path;
};

const std::string PRE = "'/Apps/vk' --vellumkey-agent-hook --agent-event PreToolUse --provider codex";
const std::string STOP = "'/Apps/vk' --vellumkey-agent-hook --agent-event Stop --provider codex";

// trust and enabled are json::Values so cases can give them the wrong type.
struct Entry {
    std::string event;
    std::string command;
    json::Value trust = "trusted";
    json::Value enabled = true;
    std::string source = "user";
    std::optional<std::string> source_path = std::nullopt;  // the hooks file when none
};

class ClassifyHooksList : public ::testing::Test {
protected:
    ClassifyHooksList() {
        stdfs::create_directories(m_dir.path() / ".codex");
        // The file must exist for canonical to succeed; its content is never read.
        std::ofstream(hooks_file()) << "{}";
    }
    [[nodiscard]] stdfs::path hooks_file() const { return m_dir.path() / ".codex" / "hooks.json"; }

    [[nodiscard]] json::Value response(const std::vector<Entry>& entries) const {
        json::Array hooks;
        for (const Entry& e : entries) {
            hooks.push_back(json::Object{
                {"command", e.command},
                {"enabled", e.enabled},
                {"eventName", e.event},
                {"source", e.source},
                {"sourcePath", e.source_path.value_or(hooks_file().string())},
                {"trustStatus", e.trust},
            });
        }
        // Elements without a hooks array contribute nothing.
        return json::Object{{"id", 2},
                            {"result", json::Object{{"data", json::Array{json::Object{{"cwd", "/"}},
                                                                         json::Object{{"hooks", std::move(hooks)}}}}}}};
    }

    [[nodiscard]] std::optional<HooksVerdict> classify(const json::Value& r) const {
        // Every case expects exactly these two hooks, so most verdicts hinge on both being found.
        const std::vector<ExpectedCodexHook> expected{{"PreToolUse", PRE}, {"Stop", STOP}};
        return classify_hooks_list(r, hooks_file(), expected);
    }

    TempDir m_dir;
};

const HooksVerdict READY{AgentProviderActivationState::ready, 0};
HooksVerdict review(std::size_t n) { return {AgentProviderActivationState::needs_review, n}; }

TEST_F(ClassifyHooksList, VerdictTable) {
    const std::string file = hooks_file().string();
    // The hooks file with a trailing slash and every "/" as "\". No such file exists, so canonical
    // fails, and the fallback normalization turns the text back into the hooks file's path.
    std::string backslashed = file + "/";
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // "linked" points at .codex, so the dotted path linked/./../.codex/hooks.json resolves to the
    // same hooks file.
    stdfs::create_directory_symlink(m_dir.path() / ".codex", m_dir.path() / "linked");
    const std::string dotted = (m_dir.path() / "linked" / "." / ".." / ".codex" / "hooks.json").string();

    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::optional<HooksVerdict> verdict;
    };
    // "one event found twice, once modified" gives review(1) because Stop counts once. The
    // "ignored entries" case has a revoked status on a project entry, which is skipped before its
    // trust is read.
    const std::vector<Case> cases{
        {"trusted and enabled", {{"PreToolUse", PRE}, {"Stop", STOP}}, READY},
        {"managed counts as trusted", {{"PreToolUse", PRE, "managed"}, {"Stop", STOP}}, READY},
        {"untrusted and disabled", {{"PreToolUse", PRE, "untrusted"}, {"Stop", STOP, "trusted", false}}, review(2)},
        {"one event found twice, once modified",
         {{"PreToolUse", PRE}, {"Stop", STOP}, {"Stop", STOP, "modified"}},
         review(1)},
        {"untrusted even when disabled", {{"PreToolUse", PRE, "untrusted", false}, {"Stop", STOP}}, review(1)},
        {"unknown trust status", {{"PreToolUse", PRE, "revoked"}, {"Stop", STOP}}, std::nullopt},
        {"enabled not a boolean", {{"PreToolUse", PRE}, {"Stop", STOP, "trusted", "true"}}, std::nullopt},
        {"trust status not a string", {{"PreToolUse", PRE, json::Value()}, {"Stop", STOP}}, std::nullopt},
        {"event names by their key", {{" pre_tool-use ", PRE}, {"STOP", STOP}}, READY},
        {"command compared byte for byte", {{"PreToolUse", PRE + " "}, {"Stop", STOP}}, std::nullopt},
        {"a hook missing", {{"PreToolUse", PRE}}, std::nullopt},
        {"project hooks do not count",
         {{"PreToolUse", PRE}, {"Stop", STOP, "trusted", true, "project"}},
         std::nullopt},
        {"another hooks file does not count",
         {{"PreToolUse", PRE}, {"Stop", STOP, "trusted", true, "user", file + ".old"}},
         std::nullopt},
        {"ignored entries do not spoil the verdict",
         {{"PreToolUse", PRE}, {"Stop", STOP}, {"Stop", STOP, "revoked", true, "project"}},
         READY},
        {"backslashes and a trailing slash",
         {{"PreToolUse", PRE, "trusted", true, "user", backslashed}, {"Stop", STOP}},
         READY},
        {"links, dot and dot-dot resolved", {{"PreToolUse", PRE, "trusted", true, "user", dotted}, {"Stop", STOP}},
         READY},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(response(c.entries)), c.verdict) << c.name;
}

TEST_F(ClassifyHooksList, AnswersThatSettleNothing) {
    const json::Value good = response({{"PreToolUse", PRE}, {"Stop", STOP}});
    ASSERT_EQ(classify(good), READY);
    json::Value with_error = good;
    // The added error member is null, and its presence alone must remove the verdict.
    with_error.if_object()->append("error", json::Value());
    const std::vector<json::Value> answers{
        with_error,
        json::Object{{"id", 2}},
        json::Object{{"id", 2}, {"result", json::Object{{"data", json::Object{}}}}},
        json::Object{{"id", 2}, {"result", json::Array{}}},
    };
    for (const json::Value& a : answers) EXPECT_EQ(classify(a), std::nullopt) << json::write(a);

    // An empty expected list gives no verdict even for a good answer.
    EXPECT_EQ(classify_hooks_list(good, hooks_file(), {}), std::nullopt);
    // Two expected hooks of one event key cannot both be told apart.
    const std::vector<ExpectedCodexHook> same_key{{"PreToolUse", PRE}, {"pre-tool-use", PRE}};
    EXPECT_EQ(classify_hooks_list(response({{"PreToolUse", PRE}}), hooks_file(), same_key), std::nullopt);
}

TEST(HooksListResponse, OnlyAnObjectWithTheUnsignedIdTwo) {
    EXPECT_TRUE(hooks_list_response("{\"id\":2,\"result\":{}}\n"));
    EXPECT_TRUE(hooks_list_response(" \t{\"error\":{\"code\":-1},\"id\":2}\r\n"));
    // The parser keeps the last of a repeated member, so the id is read as 2.
    EXPECT_TRUE(hooks_list_response("{\"id\":1,\"id\":2}"));  // the last of a repeated member
    for (const char* line : {"{\"id\":2.0}", "{\"id\":\"2\"}", "{\"id\":-2}", "{\"id\":1}", "[{\"id\":2}]",
                             "{\"id\":2}{}", "{\"id\":2", "", "2", "not json"}) {
        EXPECT_FALSE(hooks_list_response(line)) << line;
    }
}

TEST(NormalizedPathText, SlashesAndLossyText) {
    EXPECT_EQ(normalized_path_text("C:\\Users\\me\\.codex\\hooks.json\\"), "C:/Users/me/.codex/hooks.json");
    EXPECT_EQ(normalized_path_text("/a/b///"), "/a/b");
    EXPECT_EQ(normalized_path_text("///"), "");
    // The invalid byte comes out as U+FFFD in UTF-8.
    EXPECT_EQ(normalized_path_text(std::string("/a\xff")), "/a\xef\xbf\xbd");
}

}  // namespace
}  // namespace vk::codex_hook_probe
