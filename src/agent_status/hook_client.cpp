/*
 * Turns command-line flags and, in hook mode, the JSON on standard input into one encoded
 * AgentSignal, and sends it to the local listener with the port key added. The flags are parsed
 * and checked first, then the input is read under size and time limits and searched for
 * identifiers. The signal's source and occurrence id are then built from what was found. When the
 * first send gets no taker, the installed bridge is kickstarted and sends are retried after
 * pauses. submit_provider_event builds a narrower signal for callers inside the process and sends
 * it once.
 */
#include "agent_status/hook_client.hpp"

#include "agent_adapters/adapter.hpp"
#include "agent_status/local_request.hpp"
#include "agent_status/port_key.hpp"
#include "base/text/text.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vk::agent_status {

namespace {

constexpr std::string_view FLAG_STATUS = "--agent-status";
constexpr std::string_view FLAG_EVENT = "--agent-event";
constexpr std::string_view FLAG_TTL = "--agent-ttl-ms";
constexpr std::string_view FLAG_PROVIDER = "--provider";
constexpr std::string_view FLAG_AGENT_SOURCE = "--agent-source";
constexpr std::string_view FLAG_SOURCE = "--source";

constexpr std::size_t IDENTIFIER_MAX_CHARS = 128;

// Where each identifier is looked for, in order.
constexpr std::array<std::string_view, 6> SESSION_KEYS{"session_id",      "sessionId",      "thread_id",
                                                       "threadId",        "conversation_id", "conversationId"};
constexpr std::array<std::string_view, 2> TURN_KEYS{"turn_id", "turnId"};
constexpr std::array<std::string_view, 2> GENERATION_KEYS{"generation_id", "generationId"};
constexpr std::array<std::string_view, 2> AGENT_KEYS{"agent_id", "agentId"};
constexpr std::array<std::string_view, 2> REASON_KEYS{"final_stop_reason", "finalStopReason"};

// Paths form the outer loop in find_hook_identifier, so an earlier path beats an earlier key: with
// top-level "threadId" and "context.session_id" both present, the top-level threadId wins.
constexpr std::array<HookPath, 4> COMMON_PATHS{"", "context", "hook_event", "event"};
// The agent id is also looked for under subagent and target objects, both at the top and inside
// hook_event or event; "hook_event.subagent" walks hook_event, then subagent.
constexpr std::array<HookPath, 10> AGENT_PATHS{"",           "subagent",          "target",
                                               "context",    "hook_event",        "hook_event.subagent",
                                               "hook_event.target", "event",      "event.subagent",
                                               "event.target"};

// Only the first occurrence counts, and its next argument is taken as is, even another flag:
// {"--agent-event", "--provider"} gives the event "--provider".
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

using text::ascii_lower;

// A wall time before the epoch is written as "0", so the occurrence id never holds a minus sign.
std::string wall_ns_text(const time::Clock& clock) {
    const std::int64_t ns = clock.wall_ns();
    return std::to_string(ns < 0 ? 0 : ns);
}

// Follows the bytes of a JSON text as they arrive and tells when a top-level
// object has closed, so that an agent that keeps the pipe open after writing
// it is not waited for. Strings and escapes are followed so that braces inside
// them do not count; the strict parse afterwards decides what it holds.
class ObjectEnd {
public:
    // True once the bytes so far close a top-level object.
    bool feed(std::string_view bytes) {
        for (const char c : bytes) {
            // Once settled, later bytes are ignored and the result stays what it was.
            if (m_settled) break;
            // Inside a string only escapes and quotes matter; the byte after a backslash is
            // skipped, so \" does not end the string.
            if (m_in_string) {
                if (m_escaped) m_escaped = false;
                else if (c == '\\') m_escaped = true;
                else if (c == '"') m_in_string = false;
                continue;
            }
            // Whitespace is skipped even at depth 0, so leading blanks or newlines do not settle
            // the scan.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            // Any other first byte, such as '[' or 'x', settles without closing, and the read then
            // ends only by end of input, quiet or cap.
            if (m_depth == 0 && c != '{') {
                // Not an object: read to the end as any other input.
                m_settled = true;
                break;
            }
            if (c == '"') m_in_string = true;
            else if (c == '{' || c == '[') ++m_depth;
            else if ((c == '}' || c == ']') && --m_depth == 0) m_settled = m_closed = true;
        }
        return m_closed;
    }

private:
    // Counts open braces and brackets outside strings.
    std::size_t m_depth = 0;
    bool m_in_string = false;
    bool m_escaped = false;
    // Set once scanning stops for good; m_closed says whether that was because an object closed.
    bool m_settled = false;
    bool m_closed = false;
};

}  // namespace

std::optional<std::string> read_hook_input(int fd, const time::Clock& clock) {
    std::string out;
    ObjectEnd object_end;
    char buffer[64 * 1024];
    // The cap is fixed from the start of the read, while quiet_end moves forward after each chunk
    // of input.
    const time::Instant cap = clock.now() + HOOK_INPUT_CAP;
    time::Instant quiet_end = clock.now() + HOOK_INPUT_QUIET;
    // out stops at HOOK_INPUT_MAX_BYTES + 1 bytes, which ends the loop and lets the caller see the
    // input as too long.
    while (out.size() <= HOOK_INPUT_MAX_BYTES) {
        // A wait that has ended polls once more without waiting and takes what
        // is ready then (which starts the quiet wait again): time this process
        // was not scheduled costs it no input that is there.
        const time::Instant deadline = std::min(quiet_end, cap);
        const time::Instant now = clock.now();
        // Rounding up keeps a remainder of 0.4 ms from becoming 0, because a wait of 0 is what
        // marks the final poll that may end the read.
        const std::int64_t wait_ms =
            now >= deadline ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd input{fd, POLLIN, 0};
        // The wait is clamped to 60 s so it always fits poll's int timeout.
        const int ready = ::poll(&input, 1, static_cast<int>(std::min<std::int64_t>(wait_ms, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        // POLLNVAL means fd is not an open descriptor; a hang-up instead shows as readable, and
        // read then returns 0.
        if (ready < 0 || (input.revents & POLLNVAL) != 0) return std::nullopt;
        // A timed wait that finds nothing loops back for one zero-wait poll, and only an empty
        // zero-wait poll ends the read.
        if (ready == 0) {
            if (wait_ms == 0) break;
            continue;
        }
        // Keeps reads from passing the limit: with out at 4194300 bytes, want is min(65536,
        // 4194304 + 1 − 4194300) = 5.
        const std::size_t want = std::min(sizeof buffer, HOOK_INPUT_MAX_BYTES + 1 - out.size());
        const ssize_t n = ::read(fd, buffer, want);
        // EINTR and a non-blocking descriptor with nothing ready are retried through the poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Only the new bytes are fed; a closed top-level object ends the read without waiting for
        // end of input.
        if (object_end.feed({buffer, static_cast<std::size_t>(n)})) break;
        // The quiet wait restarts only after a chunk that did not close an object.
        quiet_end = clock.now() + HOOK_INPUT_QUIET;
    }
    // May hold HOOK_INPUT_MAX_BYTES + 1 bytes; run_agent_status_cli checks the size.
    return out;
}

HookClientEnvironment process_hook_client_environment() {
    HookClientEnvironment env;
    env.port_key = [] { return agent_port_key(); };
    env.read_input = [] { return read_hook_input(STDIN_FILENO, time::system_clock()); };
    env.print_error = [](std::string_view line) {
        // "%.*s" prints the view by its length, so it needs no terminator; the flush sends the
        // line out before the process ends.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stderr);
    };
    env.clock = &time::system_clock();
    env.process_id = static_cast<std::uint32_t>(::getpid());
    env.port = agent_port_setting();
    return env;
}

HookFlags parse_hook_flags(std::span<const std::string> args) {
    HookFlags f;
    for (const std::string& a : args) {
        if (a == HOOK_MODE_FLAG) f.hook_mode = true;
    }
    f.status = flag_value(args, FLAG_STATUS);
    f.event = flag_value(args, FLAG_EVENT);
    f.ttl_ms = flag_value(args, FLAG_TTL);
    f.provider = flag_value(args, FLAG_PROVIDER);
    f.source = flag_value(args, FLAG_AGENT_SOURCE);
    // The fallback applies only when --agent-source is absent altogether: a blank --agent-source
    // still hides --source, and the blank value is then passed over when the source is chosen.
    if (!f.source) f.source = flag_value(args, FLAG_SOURCE);
    return f;
}

// Ten digits cap the value at 9999999999, so the uint64 sum cannot overflow. "4294967295" parses,
// "+4294967296" exceeds the range, and "+" or "-5" are refused.
std::optional<std::uint32_t> parse_ttl_ms(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string> find_hook_identifier(const json::Value& hook, std::span<const std::string_view> keys,
                                                std::span<const HookPath> paths) {
    for (const HookPath& path : paths) {
        const json::Value* container = &hook;
        std::string_view rest = path;
        // Splits the path one step at a time: "event.target" takes "event" with "target" left,
        // then "target" with nothing left; any step that is missing or not an object leaves null.
        while (container != nullptr && !rest.empty()) {
            const std::size_t dot = rest.find('.');
            const std::string_view step = rest.substr(0, dot);
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
            container = container->is_object() ? container->find(step) : nullptr;
        }
        // A path that is missing, or that ends on a value that is not an object, is skipped and
        // the next path is tried.
        if (container == nullptr || !container->is_object()) continue;
        // A non-string value or a string that is blank once trimmed is passed over, so a numeric
        // session_id of 42 is ignored and the next key is tried.
        for (std::string_view key : keys) {
            const json::Value* v = container->find(key);
            const std::string* s = v != nullptr ? v->if_string() : nullptr;
            if (s == nullptr) continue;
            const std::string_view trimmed = text::trim(*s);
            if (trimmed.empty()) continue;
            return std::string(cut_to_chars(trimmed, IDENTIFIER_MAX_CHARS));
        }
    }
    return std::nullopt;
}

HookIdentifiers hook_identifiers(const json::Value& hook) {
    // Only the agent id searches the wider AGENT_PATHS; the other four use the top level, context,
    // hook_event and event.
    return {find_hook_identifier(hook, SESSION_KEYS, COMMON_PATHS), find_hook_identifier(hook, TURN_KEYS, COMMON_PATHS),
            find_hook_identifier(hook, GENERATION_KEYS, COMMON_PATHS),
            find_hook_identifier(hook, AGENT_KEYS, AGENT_PATHS), find_hook_identifier(hook, REASON_KEYS, COMMON_PATHS)};
}

Result<std::string, std::string> encode_agent_signal(const AgentSignal& s) {
    for (const std::string* field : {&s.source, &s.provider, &s.event, &s.occurrence_id, &s.turn_id, &s.generation_id,
                                     &s.agent_id, &s.terminal_reason}) {
        // Checks every text field, including ones taken straight from flags, before json::write
        // runs.
        if (!text::is_valid_utf8(*field)) return fail(std::string(INVALID_UTF8));
    }
    return json::write(s);
}

std::optional<int> run_agent_status_cli(std::span<const std::string> args, const HookClientEnvironment& env) {
    const HookFlags flags = parse_hook_flags(args);
    // An inactive result tells the caller to go on with normal start-up.
    if (!flags.active()) return std::nullopt;
    const bool hook = flags.hook_mode;
    // In hook mode the error text is still printed to standard error, but the exit code is 0.
    const int error_exit = hook ? 0 : EXIT_DIRECT_ERROR;

    std::optional<AgentState> state;
    if (flags.status) {
        state = parse_agent_state(*flags.status);
        if (!state) {
            env.print_error(UNSUPPORTED_STATUS);
            return error_exit;
        }
    }
    std::optional<std::uint32_t> ttl;
    if (flags.ttl_ms) {
        ttl = parse_ttl_ms(*flags.ttl_ms);
        if (!ttl) {
            env.print_error(INVALID_TTL);
            return error_exit;
        }
    }
    const std::string provider = flags.provider.value_or("");
    // In hook mode, a recognised provider whose hooks are not enabled is dropped with 0 before
    // stdin is read; an empty or unknown provider goes on.
    if (hook && agent_adapters::canonical_provider_id(provider) && !env.is_provider_enabled(provider)) return 0;

    HookIdentifiers ids;
    if (hook) {
        // Standard input is read only in hook mode; input that is too long or is not valid JSON
        // leaves every identifier absent.
        if (auto input = env.read_input(); input && input->size() <= HOOK_INPUT_MAX_BYTES) {
            if (auto parsed = json::parse(*input)) ids = hook_identifiers(*parsed);
        }
    }

    AgentSignal signal;
    const std::string_view trimmed_provider = text::trim(provider);
    // The first of these wins: a non-blank source flag; then provider plus session, so " p " with
    // session "s1" gives "p:s1", or "agent:s1" with no provider; then the provider as given; then
    // "manual".
    if (flags.source && !text::trim(*flags.source).empty()) {
        signal.source = *flags.source;
    } else if (ids.session) {
        signal.source = std::string(trimmed_provider.empty() ? "agent" : trimmed_provider) + ":" + *ids.session;
    } else if (!trimmed_provider.empty()) {
        signal.source = provider;
    } else {
        signal.source = "manual";
    }
    signal.provider = provider;
    signal.state = state;
    signal.event = flags.event.value_or("");
    signal.ttl_ms = ttl;
    // Made only in hook mode with a non-blank event. Provider "P", event " Stop ", wall time 1000
    // ns and pid 42 give "p:stop:1000:42".
    if (hook && !text::trim(signal.event).empty()) {
        signal.occurrence_id = ascii_lower(trimmed_provider) + ":" + ascii_lower(text::trim(signal.event)) + ":" +
                               wall_ns_text(*env.clock) + ":" + std::to_string(env.process_id);
    }
    signal.turn_id = ids.turn.value_or("");
    signal.generation_id = ids.generation.value_or("");
    signal.agent_id = ids.agent.value_or("");
    signal.terminal_reason = ids.terminal_reason.value_or("");

    // Fails when a field, for example one from a flag, is not valid UTF-8.
    auto payload = encode_agent_signal(signal);
    if (!payload) {
        env.print_error(std::string(ENCODE_FAILED) + payload.error());
        return error_exit;
    }
    // The key is looked up for every attempt: a bridge that starts may make it.
    const auto send = [&](time::Duration wait) -> Result<void, std::string> {
        auto key = env.port_key();
        // A missing key fails the attempt like an unanswered send, so the retries below cover it.
        if (!key) return fail(std::string(PORT_KEY_UNAVAILABLE) + key.error());
        return send_local_request(env.port, with_port_key(*payload, *key), wait);
    };
    // The first attempt waits first_wait, 450 ms by default.
    if (send(env.first_wait)) return 0;

    // Nobody took it: have the installed bridge started and try again.
    Result<void, std::string> started = [&]() -> Result<void, std::string> {
        auto exe = env.current_executable();
        if (!exe) return fail(std::string(EXECUTABLE_UNKNOWN) + exe.error());
        return env.kickstart_installed_agent_bridge(*exe);
    }();
    // In hook mode a failed kickstart ends with 0 and, unlike the other errors, prints nothing.
    if (!started) {
        if (hook) return 0;
        env.print_error(std::string(BRIDGE_START_FAILED) + started.error());
        return EXIT_DIRECT_ERROR;
    }
    // With the defaults, 60 rounds of a 100 ms pause plus a wait of up to 250 ms last at most
    // about 21 s.
    for (int i = 0; i < env.retries; ++i) {
        env.clock->sleep_for(env.retry_pause);
        if (send(env.retry_wait)) return 0;
    }
    // Reached only after every retry has failed; the exit code is 0 in hook mode and 2 otherwise.
    env.print_error(BRIDGE_NOT_READY);
    return error_exit;
}

Result<void, std::string> submit_provider_event(std::uint16_t port, std::string_view provider, std::string_view source,
                                                std::string_view event, std::string_view occurrence_id,
                                                std::string_view turn_id) {
    // An unknown provider is refused before anything is encoded; a known one is replaced by its
    // canonical id.
    auto id = agent_adapters::canonical_provider_id(provider);
    if (!id) return fail(std::string("unsupported agent provider"));
    AgentSignal signal;
    // Each text field is trimmed and then cut: the source and occurrence id to 192 characters, the
    // event to 64 and the turn id to 128.
    signal.source = std::string(cut_to_chars(text::trim(source), 192));
    signal.provider = std::string(*id);
    signal.event = std::string(cut_to_chars(text::trim(event), 64));
    signal.occurrence_id = std::string(cut_to_chars(text::trim(occurrence_id), 192));
    signal.turn_id = std::string(cut_to_chars(text::trim(turn_id), 128));
    auto payload = encode_agent_signal(signal);
    if (!payload) return fail(std::string(ENCODE_FAILED) + payload.error());
    // keyed_payload adds the key here, and its error is returned unchanged.
    auto keyed = keyed_payload(*payload);
    if (!keyed) return fail(keyed.error());
    return send_local_request(port, *keyed, std::chrono::milliseconds(450));
}

}  // namespace vk::agent_status
