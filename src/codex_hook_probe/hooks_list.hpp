#pragma once
// The verdict on a Codex app-server's hooks/list answer: are the managed hooks
// written into the user's Codex hooks file present, trusted and enabled?

#include "agent_adapters/adapter.hpp"
#include "base/json/value.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::codex_hook_probe {

// A managed hook that must be found: its Codex event and its exact command line.
struct ExpectedCodexHook {
    std::string event;
    std::string command;
};

struct HooksVerdict {
    agent_adapters::AgentProviderActivationState state = agent_adapters::AgentProviderActivationState::ready;
    std::size_t needs_review = 0;  // distinct events with a hook to review

    [[nodiscard]] bool operator==(const HooksVerdict&) const = default;
};

// The line's JSON value when it is one object whose "id" is the unsigned
// integer 2 (the hooks/list request's id), with "result" or "error".
[[nodiscard]] std::optional<json::Value> hooks_list_response(std::string_view line);

// ("ready", 0), ("needs_review", n), or none when the answer does not settle it:
// an error answer, no data, an expected hook without a user entry of this
// hooks file, an unknown trust status, two expected hooks of one event.
[[nodiscard]] std::optional<HooksVerdict> classify_hooks_list(const json::Value& response,
                                                              const std::filesystem::path& hooks_file,
                                                              std::span<const ExpectedCodexHook> expected);

// The path's text (invalid UTF-8 as U+FFFD) with "\" as "/" and no trailing "/".
[[nodiscard]] std::string normalized_path_text(const std::filesystem::path& path);

}  // namespace vk::codex_hook_probe
