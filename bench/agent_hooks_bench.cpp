// The two heavy paths of the managed hooks: the verdict on a 2 MiB Codex
// hooks/list answer (about 8,000 entries, the managed ones last), and
// installing Claude Code's hooks into a 1 MiB settings file.

#include "agent_adapters/claude_code.hpp"
#include "agent_adapters/codex.hpp"
#include "agent_connectors/command_hook.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "agent_integration/test_home.hpp"
#include "base/json/json.hpp"
#include "codex_hook_probe/hooks_list.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

namespace json = vk::json;
namespace stdfs = std::filesystem;

using TempDir = vk::agent_integration::testing::TestHome;

// This path is only rendered into hook command strings and compared. Nothing here executes it.
const stdfs::path EXE = "/Applications/Vellumkey.app/Contents/MacOS/vellumkey";

// Builds one hooks/list entry in which everything except the event, the command and the source
// path is fixed: enabled, user source, trusted, an 8 s timeout and the status message.
json::Value hook_entry(const std::string& event, const std::string& command, const std::string& source_path) {
    return json::Object{{"command", command},   {"enabled", true},          {"eventName", event},
                        {"source", "user"},     {"sourcePath", source_path}, {"trustStatus", "trusted"},
                        {"timeout", 8},         {"statusMessage", "Vellumkey keyboard status"}};
}

void BM_ClassifyHooksList(benchmark::State& state) {
    TempDir dir;
    const stdfs::path hooks_file = dir.path() / ".codex" / "hooks.json";
    stdfs::create_directories(hooks_file.parent_path());
    // The hooks file exists with an empty object, and every entry below names it as its
    // `sourcePath`.
    std::ofstream(hooks_file) << "{}";

    std::vector<vk::codex_hook_probe::ExpectedCodexHook> expected;
    json::Array hooks;
    // Other hooks of the same file first, padded so the answer is about 2 MiB.
    const std::string padding(27, 'p');
    // Fills foreign entries until they plus one entry per Codex provider event make 8000. The
    // managed entries then come last, so finding them means passing every foreign one.
    for (int i = 0; hooks.size() < 8000 - vk::agent_adapters::CODEX_ADAPTER.provider_events().size(); ++i) {
        hooks.push_back(hook_entry("PreToolUse", "/usr/local/bin/tool-" + std::to_string(i) + " " + padding,
                                   hooks_file.string()));
    }
    for (std::string_view event : vk::agent_adapters::CODEX_ADAPTER.provider_events()) {
        // The command is rendered by the same routine that writes managed hooks. Each expected
        // hook therefore equals its entry in the list exactly.
        const std::string command = vk::agent_connectors::render_managed_hook_command(
            vk::agent_connectors::CommandForm::posix, EXE, event, "codex");
        expected.push_back({std::string(event), command});
        hooks.push_back(hook_entry(std::string(event), command, hooks_file.string()));
    }
    // The answer is serialized and parsed back, outside the timed loop. The loop then classifies
    // an already-parsed value, and the text length gives the size counter.
    const std::string text = json::write(json::Value(json::Object{
        {"id", 2}, {"jsonrpc", "2.0"}, {"result", json::Object{{"data", json::Array{json::Object{{"hooks", hooks}}}}}}}));
    const json::Value response = json::parse(text).value();
    state.counters["answer_bytes"] = static_cast<double>(text.size());
    for (auto _ : state) {
        auto verdict = vk::codex_hook_probe::classify_hooks_list(response, hooks_file, expected);
        // A missing verdict marks the run as failed but the loop keeps timing.
        if (!verdict) state.SkipWithError("no verdict");
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_ClassifyHooksList)->Unit(benchmark::kMillisecond);

// Unlike the bench above, parsing the newline-terminated line happens inside the timed loop. All
// 8000 entries are Stop hooks, and only the last one is expected.
void BM_ParseAndClassifyHooksListLine(benchmark::State& state) {
    TempDir dir;
    const stdfs::path hooks_file = dir.path() / "hooks.json";
    std::ofstream(hooks_file) << "{}";
    json::Array hooks;
    const std::string padding(27, 'p');
    while (hooks.size() < 8000) {
        // The index suffix makes each command unique; for example, entry 0 is "/bin/x " followed
        // by 27 'p' characters and "0".
        hooks.push_back(hook_entry("Stop", "/bin/x " + padding + std::to_string(hooks.size()), hooks_file.string()));
    }
    const std::string line = json::write(json::Value(json::Object{
        {"id", 2}, {"result", json::Object{{"data", json::Array{json::Object{{"hooks", hooks}}}}}}})) + "\n";
    // The expected command is the final entry's, so the only match sits at the end of the list.
    const std::vector<vk::codex_hook_probe::ExpectedCodexHook> expected{{"Stop", *hooks.back().find("command")->if_string()}};
    for (auto _ : state) {
        auto response = vk::codex_hook_probe::hooks_list_response(line);
        auto verdict = vk::codex_hook_probe::classify_hooks_list(*response, hooks_file, expected);
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_ParseAndClassifyHooksListLine)->Unit(benchmark::kMillisecond);

void BM_InstallClaudeCodeInto1MiBSettings(benchmark::State& state) {
    TempDir dir;
    const stdfs::path path = dir.path() / ".claude" / "settings.json";
    stdfs::create_directories(path.parent_path());
    // A large settings file: many permission rules and foreign hooks.
    json::Array allow;
    json::Array foreign;
    // 16500 allow rules make up most of the roughly 1 MiB file.
    for (int i = 0; i < 16500; ++i) allow.push_back("Bash(/usr/local/bin/some-tool-" + std::to_string(i) + " --flag:*)");
    // The same 400 foreign hook groups are placed under both Stop and PreToolUse. The managed
    // hooks then land beside existing groups for those events.
    for (int i = 0; i < 400; ++i) {
        foreign.push_back(json::Object{{"hooks", json::Array{json::Object{{"command", "/usr/bin/notify " + std::to_string(i)},
                                                                          {"type", "command"}}}}});
    }
    // Written pretty-printed, so the size counter reflects the file on disk.
    const std::string text = json::write_pretty(json::Value(json::Object{
        {"model", "opus"},
        {"permissions", json::Object{{"allow", allow}}},
        {"hooks", json::Object{{"Stop", foreign}, {"PreToolUse", foreign}}},
    }));
    std::ofstream(path) << text;
    state.counters["file_bytes"] = static_cast<double>(text.size());
    // The file is not restored between iterations, so each run after the first starts from what
    // the previous run left behind.
    for (auto _ : state) {
        auto r = vk::agent_integration::install_hooks(path, vk::agent_adapters::CLAUDE_CODE_ADAPTER, EXE);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_InstallClaudeCodeInto1MiBSettings)->Unit(benchmark::kMillisecond);

}  // namespace bench
