/*
 * Checks the three adapters against fixed tables: event order and codes, name normalization,
 * per-adapter constants, hook values, terminal reasons, id normalization, provider lookup and the
 * mapping of codes to lifecycle events. Each event name is fed in several writings, so the tests
 * pin down map_event's normal form rather than exact text, while hook_timeout_seconds and
 * hook_matcher are shown to compare names exactly. Tables hold codes as ints so that a mismatch
 * prints the number.
 */
#include "agent_adapters/adapter.hpp"
#include "agent_adapters/claude_code.hpp"
#include "agent_adapters/codex.hpp"
#include "agent_adapters/rivivariz_desktop.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::agent_adapters {
namespace {

using Table = std::vector<std::pair<std::string, int>>;

// "PostToolUseFailure" -> "post_tool_use_failure"
std::string snake_case(const std::string& name) {
    std::string out;
    for (char c : name) {
        // An underscore goes before each upper-case letter except a leading one, so "SessionStart"
        // becomes "session_start"; map_event has to drop the underscores again to find the code.
        if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out.push_back('_');
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// Builds a writing that only trimming and case folding can match: "Stop" becomes " \tSTOP"
// followed by U+3000, a non-ASCII white space character, so the trim in normalize_event_name must
// reach beyond ASCII blanks.
std::string upper_with_blanks(const std::string& name) {
    std::string out = " \t";
    for (char c : name) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return out + "\u3000";
}

// For each adapter the table must list exactly these names, in this order, with these codes, and
// provider_events must return the same names; every name must map to its code as written, in snake
// case and upper-cased with blanks.
TEST(AgentAdapters, EventTablesInOrderWithTheirCodesAndEveryWritingOfTheNames) {
    const std::vector<std::pair<const AgentAdapter*, Table>> cases{
        {&CLAUDE_CODE_ADAPTER,
         {{"SessionStart", 0}, {"UserPromptSubmit", 1}, {"SubagentStart", 3}, {"PreToolUse", 2},
          {"PostToolUse", 2}, {"PostToolUseFailure", 5}, {"PermissionRequest", 4}, {"PermissionDenied", 5},
          {"SubagentStop", 7}, {"Stop", 6}, {"StopFailure", 5}, {"SessionEnd", 8}}},
        {&CODEX_ADAPTER,
         {{"SessionStart", 0}, {"UserPromptSubmit", 1}, {"SubagentStart", 3}, {"PreToolUse", 2},
          {"PostToolUse", 2}, {"PermissionRequest", 4}, {"SubagentStop", 7}, {"Stop", 6}, {"SessionEnd", 8}}},
        {&RIVIVARIZ_DESKTOP_ADAPTER,
         {{"SessionStart", 0}, {"UserPromptSubmit", 1}, {"PreToolUse", 2}, {"PostToolUse", 2},
          {"Notification", 4}, {"SubagentStop", 7}, {"FinalStop", 9}, {"SessionEnd", 8}}},
    };
    for (const auto& [adapter, table] : cases) {
        SCOPED_TRACE(std::string(adapter->id()));
        Table mappings;
        for (const EventMapping& m : adapter->event_mappings()) {
            mappings.emplace_back(std::string(m.event), static_cast<int>(m.code));
        }
        EXPECT_EQ(mappings, table);
        const std::vector<std::string_view> events = adapter->provider_events();
        ASSERT_EQ(events.size(), table.size());
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto& [name, code] = table[i];
            EXPECT_EQ(events[i], name);
            EXPECT_EQ(static_cast<int>(adapter->map_event(name)), code) << name;
            EXPECT_EQ(static_cast<int>(adapter->map_event(snake_case(name))), code) << snake_case(name);
            EXPECT_EQ(static_cast<int>(adapter->map_event(upper_with_blanks(name))), code) << name;
            // A "completed" reason leaves every code unchanged except the Desktop "FinalStop",
            // which becomes completed (10).
            EXPECT_EQ(static_cast<int>(adapter->map_event_with_terminal_reason(name, "completed")),
                      adapter == &RIVIVARIZ_DESKTOP_ADAPTER && name == "FinalStop" ? 10 : code)
                << name;
        }
        // No table has an "Idle" entry even though the idle code exists, and an empty name matches
        // nothing.
        EXPECT_EQ(adapter->map_event("Idle"), AgentEventCode::unmapped);
        EXPECT_EQ(adapter->map_event(""), AgentEventCode::unmapped);
    }
    // Each table is the adapter's own: Claude Code alone maps "StopFailure", only the Desktop maps
    // "Notification", and a hyphen vanishes just like an underscore.
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.map_event("stopfailure"), AgentEventCode::failure);
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.map_event("Notification"), AgentEventCode::unmapped);
    EXPECT_EQ(CODEX_ADAPTER.map_event("Session-Start"), AgentEventCode::session_start);
}

TEST(AgentAdapters, NormalFormOfEventNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Session-Start_ \n", "sessionstart"},
        {"-_-", ""},
        {"Pre Tool", "pre tool"},
        // Full lower-casing: one character may become two.
        {"\u0130STOP", "i\u0307stop"},
        {"\u03a3\u03a3", "\u03c3\u03c2"},
    };
    // "-_-" becomes empty, while the inner blank of "Pre Tool" survives because only the ends are
    // trimmed.
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_event_name(in), want) << in;
}

// Pins the constants each adapter returns; source_id equals id for all three because none of them
// overrides it.
TEST(AgentAdapters, FixedValuesOfTheThreeAdapters) {
    struct Row {
        const AgentAdapter* adapter;
        std::string id, display, config, help;
        AgentActivationMode mode;
        bool empty_matcher, failures;
    };
    const std::vector<Row> rows{
        {&CLAUDE_CODE_ADAPTER, "claude-code", "Claude Code", "/h/.claude/settings.json", "claude_send_message",
         AgentActivationMode::observe_event, true, true},
        {&CODEX_ADAPTER, "codex", "Codex", "/h/.codex/hooks.json", "codex_review_hook",
         AgentActivationMode::review_hook, false, false},
        {&RIVIVARIZ_DESKTOP_ADAPTER, "rivivariz-desktop", "RiviVariz Desktop", "/h/.rivivariz/settings.json",
         "rivivariz_send_message", AgentActivationMode::observe_event, false, false},
    };
    // The registry order (Codex, Claude Code, Desktop) differs from the row order, so it is
    // checked on its own.
    ASSERT_EQ(REGISTERED_ADAPTERS.size(), 3u);
    EXPECT_EQ(REGISTERED_ADAPTERS[0], &CODEX_ADAPTER);
    EXPECT_EQ(REGISTERED_ADAPTERS[1], &CLAUDE_CODE_ADAPTER);
    EXPECT_EQ(REGISTERED_ADAPTERS[2], &RIVIVARIZ_DESKTOP_ADAPTER);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.adapter->id(), r.id);
        EXPECT_EQ(r.adapter->source_id(), r.id);
        EXPECT_EQ(r.adapter->display_name(), r.display);
        // The config path is the home directory joined with a provider folder and a file name.
        EXPECT_EQ(r.adapter->config_path("/h"), std::filesystem::path(r.config));
        EXPECT_EQ(r.adapter->activation_help_id(), r.help);
        EXPECT_EQ(r.adapter->activation_mode(), r.mode);
        EXPECT_EQ(r.adapter->connector(), AgentConnectorKind::command_hook);
        EXPECT_EQ(r.adapter->uses_empty_matcher(), r.empty_matcher);
        EXPECT_EQ(r.adapter->supports_failure_events(), r.failures);
        // No table event produces the idle code, so an installed hook cannot report idle.
        for (std::string_view event : r.adapter->provider_events()) {
            EXPECT_NE(r.adapter->map_event(event), AgentEventCode::idle);
        }
    }
    EXPECT_EQ(activation_mode_name(AgentActivationMode::review_hook), "review_hook");
    EXPECT_EQ(activation_mode_name(AgentActivationMode::observe_event), "observe_event");
}

TEST(AgentAdapters, HookValuesCompareEventNamesExactly) {
    EXPECT_EQ(CODEX_ADAPTER.hook_timeout_seconds("SessionEnd"), 3u);
    // Only the exact text "SessionEnd" shortens the Codex time-out; the lower-case name gets the
    // default of 8, the same value the other adapters give for every event.
    EXPECT_EQ(CODEX_ADAPTER.hook_timeout_seconds("sessionend"), 8u);
    EXPECT_EQ(CODEX_ADAPTER.hook_timeout_seconds("Stop"), 8u);
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.hook_timeout_seconds("SessionEnd"), 8u);
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.hook_timeout_seconds("SessionEnd"), 8u);

    // Only Codex attaches a status message.
    EXPECT_EQ(CODEX_ADAPTER.hook_status_message("Stop"), std::optional<std::string_view>("Vellumkey keyboard status"));
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.hook_status_message("Stop"), std::nullopt);
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.hook_status_message("Notification"), std::nullopt);

    // An empty matcher is a value; no matcher is none.
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.hook_matcher("Stop"), std::optional<std::string_view>(""));
    EXPECT_EQ(CODEX_ADAPTER.hook_matcher("Stop"), std::nullopt);
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.hook_matcher("Notification"),
              std::optional<std::string_view>("permission_prompt"));
    // The matcher lookup is exact, so the lower-case "notification" gets none.
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.hook_matcher("notification"), std::nullopt);
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.hook_matcher("PreToolUse"), std::nullopt);
}

// The Desktop trims the event and the reason and folds ASCII case; a reason other than completed
// or failed, empty included, leaves the final stop unknown.
TEST(AgentAdapters, TerminalReasonOfRiviVarizFinalStop) {
    const std::vector<std::tuple<std::string, std::string, AgentEventCode>> cases{
        {"FinalStop", " Completed\t", AgentEventCode::completed},
        {" finalstop ", "FAILED", AgentEventCode::failure},
        {"FinalStop", "cancelled", AgentEventCode::final_stop_unknown},
        {"FinalStop", "", AgentEventCode::final_stop_unknown},
        // Separators are not dropped here, so the reason is never looked at.
        {"final_stop", "completed", AgentEventCode::final_stop_unknown},
        {"SessionEnd", "completed", AgentEventCode::session_end},
        {"Unknown", "failed", AgentEventCode::unmapped},
    };
    for (const auto& [event, reason, code] : cases) {
        EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.map_event_with_terminal_reason(event, reason), code) << event << reason;
    }
    // Claude Code keeps the base mapping, so the reason cannot turn "StopFailure" into anything
    // but failure.
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.map_event_with_terminal_reason("StopFailure", "completed"), AgentEventCode::failure);
}

TEST(AgentAdapters, AgentAndTurnIds) {
    // The Desktop keeps the agent id only for sub-agent and unmapped events; "subagent-stop"
    // qualifies because map_event normalizes it, while "PreToolUse" (tool use) loses its id.
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.normalize_hook_agent_id("SubagentStop", "a1"), "a1");
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.normalize_hook_agent_id("subagent-stop", "a1"), "a1");
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.normalize_hook_agent_id("PreToolUse", "a1"), "");
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.normalize_hook_agent_id("Mystery", "a1"), "a1");
    // The base adapter leaves the agent id untouched, blanks included.
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.normalize_hook_agent_id("PreToolUse", " a1 "), " a1 ");

    // Base turn-id rule: "   " is blank after trimming, so the generation id "g7" is used; " t1 "
    // is not blank and is returned untrimmed.
    EXPECT_EQ(CLAUDE_CODE_ADAPTER.normalize_hook_turn_id("Stop", "   ", "g7"), "g7");
    EXPECT_EQ(CODEX_ADAPTER.normalize_hook_turn_id("Stop", " t1 ", "g7"), " t1 ");
    // The Desktop returns the turn id as given, even when it is blank.
    EXPECT_EQ(RIVIVARIZ_DESKTOP_ADAPTER.normalize_hook_turn_id("Stop", "   ", "g7"), "   ");
    // The free function finds the Desktop adapter despite the blanks and case and so returns the
    // empty turn id; the cloud provider "rivivariz" has no adapter and falls back to the base
    // rule, so a lone tab yields "g7".
    EXPECT_EQ(normalize_hook_turn_id(" RiviVariz-Desktop ", "Stop", "", "g7"), "");
    EXPECT_EQ(normalize_hook_turn_id("codex", "Stop", "", "g7"), "g7");
    EXPECT_EQ(normalize_hook_turn_id("rivivariz", "Stop", "\t", "g7"), "g7");
    EXPECT_EQ(normalize_hook_turn_id("rivivariz", "Stop", "t2", "g7"), "t2");
}

TEST(AgentAdapters, ProviderLookup) {
    // Lookup trims and folds ASCII case but keeps separators, so "claude_code" fails; "rivivariz"
    // is the cloud id and has no adapter.
    EXPECT_EQ(find_agent_adapter("  Claude-Code\n"), &CLAUDE_CODE_ADAPTER);
    EXPECT_EQ(find_agent_adapter("CODEX"), &CODEX_ADAPTER);
    EXPECT_EQ(find_agent_adapter("rivivariz-desktop"), &RIVIVARIZ_DESKTOP_ADAPTER);
    for (const char* other : {"claude", "claude_code", "rivivariz", "", "codex-cli"}) {
        EXPECT_EQ(find_agent_adapter(other), nullptr) << other;
    }
    // canonical_provider_id returns the stored lower-case id, not the caller's writing.
    EXPECT_EQ(canonical_provider_id(" RiviVariz "), std::optional<std::string_view>("rivivariz"));
    EXPECT_EQ(canonical_provider_id("RIVIVARIZ-DESKTOP"), std::optional<std::string_view>("rivivariz-desktop"));
    EXPECT_EQ(canonical_provider_id("Codex"), std::optional<std::string_view>("codex"));
    EXPECT_EQ(canonical_provider_id("gemini"), std::nullopt);
}

// Every declared code except unmapped has a lifecycle event; final_stop_unknown (9) stands for
// cancelled, and completed (10) for completed_unread.
TEST(AgentAdapters, LifecycleEventOfEveryCode) {
    const std::vector<std::pair<int, std::string>> cases{
        {0, "session_opened"},   {1, "root_turn_started"},  {2, "activity"},       {3, "child_activity"},
        {4, "waiting_user"},     {5, "failed"},             {6, "root_turn_finished"}, {7, "child_finished"},
        {8, "session_closed"},   {9, "cancelled"},          {10, "completed_unread"}, {11, "idle"},
    };
    for (const auto& [code, name] : cases) {
        const auto event = lifecycle_event_for_code(static_cast<AgentEventCode>(code));
        ASSERT_TRUE(event) << code;
        EXPECT_EQ(lifecycle_event_name(*event), name);
    }
    EXPECT_EQ(lifecycle_event_for_code(AgentEventCode::unmapped), std::nullopt);
    // 12 lies between the declared codes and unmapped, so it must also give none.
    EXPECT_EQ(lifecycle_event_for_code(static_cast<AgentEventCode>(12)), std::nullopt);
}

}  // namespace
}  // namespace vk::agent_adapters
