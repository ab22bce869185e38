#pragma once
// The hooks/list exchange with a running Codex app-server child: JSON-RPC,
// one JSON text per line over the child's standard input and output.
//
// The task runs on the caller's executor and works on non-blocking copies of
// the child's pipe descriptors, so the caller can bound it with a deadline or
// abort it; the child's own descriptors stay open (its owner kills it after).

#include "base/async/task_fwd.hpp"
#include "base/json/value.hpp"
#include "base/process/process.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vk::codex_hook_probe {

inline constexpr std::string_view STDIN_UNAVAILABLE = "activation probe stdin unavailable";
inline constexpr std::string_view STDOUT_UNAVAILABLE = "activation probe stdout unavailable";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "Codex hooks/list response too large";
inline constexpr std::string_view CLOSED_BEFORE_RESPONSE = "Codex app-server closed before hooks/list response";

inline constexpr std::size_t READ_PIECE_BYTES = 8192;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 2 * 1024 * 1024;

struct ClientInfo {
    std::string version;  // the application's version text, e.g. "0.1.42"
};

// The three request lines: initialize (id 1), initialized, hooks/list (id 2)
// for `folder`; compact, keys sorted, each ending in a line feed.
[[nodiscard]] std::string hooks_list_request_lines(const std::filesystem::path& folder, const ClientInfo& client);

// Writes the three lines, then reads the child's output until a line is the
// hooks/list answer (returned whole, "result" or "error"). Errors: the texts
// above, or a failed read or write's system error ("Broken pipe (os error 32)");
// writing to a child that closed its input never raises SIGPIPE.
[[nodiscard]] async::Task<Result<json::Value, std::string>> query_hooks_command(process::Child& child,
                                                                               std::filesystem::path folder,
                                                                               ClientInfo client);

}  // namespace vk::codex_hook_probe
