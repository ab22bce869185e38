#pragma once
// The agent hook client: the program run by an agent's hook command (or by
// hand) turns its flags and the hook's JSON on standard input into one
// AgentSignal datagram for the agent listener and ends. In hook mode every road
// ends with exit code 0 and nothing on standard output, so the agent is never
// disturbed; run by hand, errors exit 2. When nobody answers, the installed
// bridge is started through the service manager and the send is retried.
//
//   if (auto code = run_agent_status_cli(args, environment)) return *code;

#include "agent_status/local_request.hpp"
#include "agent_status/signal.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::agent_status {

inline constexpr std::string_view HOOK_MODE_FLAG = "--vellumkey-agent-hook";

// The flags as the client reads them: the value after a flag's first
// occurrence, whatever it is; a flag that is the last argument has none.
struct HookFlags {
    bool hook_mode = false;
    std::optional<std::string> status;
    std::optional<std::string> event;
    std::optional<std::string> ttl_ms;
    std::optional<std::string> provider;
    // --agent-source, else --source.
    std::optional<std::string> source;

    [[nodiscard]] bool active() const { return hook_mode || status || event; }
};
[[nodiscard]] HookFlags parse_hook_flags(std::span<const std::string> args);

// An optional leading '+', then 1..10 digits, at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_ttl_ms(std::string_view text);

// Identifiers of the hook's JSON; each the first non-blank string under its
// keys along its container paths, trimmed and cut to 128 characters.
struct HookIdentifiers {
    std::optional<std::string> session;
    std::optional<std::string> turn;
    std::optional<std::string> generation;
    std::optional<std::string> agent;
    std::optional<std::string> terminal_reason;
    [[nodiscard]] bool operator==(const HookIdentifiers&) const = default;
};

// A container path from the top-level object, its steps joined by '.'; ""
// is the top level itself.
using HookPath = std::string_view;
[[nodiscard]] std::optional<std::string> find_hook_identifier(const json::Value& hook,
                                                              std::span<const std::string_view> keys,
                                                              std::span<const HookPath> paths);
[[nodiscard]] HookIdentifiers hook_identifiers(const json::Value& hook);

// Standard input is read up to one byte past HOOK_INPUT_MAX_BYTES (a longer
// input leaves the identifiers absent; the signal still goes). The read ends
// at the end of the input, when a top-level object has closed (an agent may
// keep the pipe open after it), when no byte has come for HOOK_INPUT_QUIET,
// or HOOK_INPUT_CAP after it began (a slow drip). A wait that has ended first
// takes what is ready then, so a client the system did not run meanwhile
// loses nothing that was there.
inline constexpr std::size_t HOOK_INPUT_MAX_BYTES = 4u << 20;
inline constexpr std::chrono::milliseconds HOOK_INPUT_QUIET{300};
inline constexpr std::chrono::milliseconds HOOK_INPUT_CAP{2000};

// The bytes read from `fd` as above; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_hook_input(int fd, const time::Clock& clock);

// The compact datagram, keys in their fixed order (the port key is added
// after them when it is sent). Refuses a text field that is not UTF-8
// ("invalid UTF-8").
[[nodiscard]] Result<std::string, std::string> encode_agent_signal(const AgentSignal& signal);

inline constexpr std::string_view UNSUPPORTED_STATUS = "unsupported --agent-status value";
inline constexpr std::string_view INVALID_TTL = "invalid --agent-ttl-ms value";
inline constexpr std::string_view ENCODE_FAILED = "failed to encode agent status: ";
inline constexpr std::string_view BRIDGE_START_FAILED = "failed to start Vellumkey Vuvor Eriroz: ";
inline constexpr std::string_view BRIDGE_NOT_READY = "Vellumkey Vuvor Eriroz did not become ready";
inline constexpr std::string_view EXECUTABLE_UNKNOWN = "cannot locate Vellumkey executable: ";
inline constexpr std::string_view INVALID_UTF8 = "invalid UTF-8";

inline constexpr int EXIT_DIRECT_ERROR = 2;

// What the client needs from outside its module.
struct HookClientEnvironment {
    // Whether a known provider's managed hooks are installed for this program.
    std::function<bool(std::string_view provider)> is_provider_enabled;
    // Asks the service manager to start the installed bridge.
    std::function<Result<void, std::string>(const std::filesystem::path&)> kickstart_installed_agent_bridge;
    std::function<Result<std::filesystem::path, std::string>()> current_executable;
    // This user's agent port key (agent_port_key in the product).
    std::function<Result<std::string, std::string>()> port_key;
    // Standard input as read_hook_input reads it.
    std::function<std::optional<std::string>()> read_input;
    // One line for standard error, without its line end.
    std::function<void(std::string_view)> print_error;
    time::Clock* clock = &time::system_clock();
    std::uint32_t process_id = 0;
    // The agent listener's port the signal goes to.
    std::uint16_t port = DEFAULT_AGENT_LISTENER_PORT;

    time::Duration first_wait = std::chrono::milliseconds(450);
    time::Duration retry_pause = std::chrono::milliseconds(100);
    time::Duration retry_wait = std::chrono::milliseconds(250);
    int retries = 60;
};

// The environment of a real run: standard input and error of this process,
// the system clock, its process id, this user's port key and the port the
// run's setting names. The three
// functions that need the integration are left for the caller.
[[nodiscard]] HookClientEnvironment process_hook_client_environment();

// None when the client is not active (start-up goes on), else the exit code.
[[nodiscard]] std::optional<int> run_agent_status_cli(std::span<const std::string> args,
                                                      const HookClientEnvironment& env);

// The signal an in-process producer sends like a hook would (no state, no ttl)
// to the listener on `port`, answered within 450 ms.
Result<void, std::string> submit_provider_event(std::uint16_t port, std::string_view provider, std::string_view source,
                                                std::string_view event, std::string_view occurrence_id,
                                                std::string_view turn_id);

}  // namespace vk::agent_status
