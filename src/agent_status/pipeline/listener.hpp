#pragma once
// The agent status listener: the one receiver of the agent port. Every
// datagram must carry this user's port key; control requests ("ping", "show")
// are answered, signals are classified into lifecycle events, drive the
// lifecycle reducer and lead to the publish decision. Between datagrams the
// listener wakes to let the reducer's timed entries expire. One thread owns
// the socket and the reducer; the publisher thread delivers what it decides.
//
//   spawn_agent_event_listener(app, environment, link);   // once per process
//   ...
//   stop_agent_event_listener();                          // at exit

#include "agent_adapters/adapter.hpp"
#include "agent_status/local_request.hpp"
#include "agent_status/pipeline/light_link.hpp"
#include "agent_status/pipeline/publisher.hpp"
#include "agent_status/reducer.hpp"
#include "agent_status/signal.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::agent_status {

inline constexpr std::size_t LISTENER_DATAGRAM_MAX_BYTES = 2048;
inline constexpr time::Duration LISTENER_IDLE_WAIT = std::chrono::milliseconds(500);
inline constexpr time::Duration LISTENER_MIN_WAIT = std::chrono::milliseconds(1);
// A key that does not match is looked up again in the file at most this often.
inline constexpr time::Duration PORT_KEY_REREAD_INTERVAL = std::chrono::seconds(1);
inline constexpr std::string_view KEY_REFUSED_DEBUG = "Agent status datagram refused: missing or wrong port key";
inline constexpr std::string_view REJECTED_REASON = "missing or unsupported agent state/event";

// The lifecycle meaning of a signal: an explicit state wins, then the
// provider's adapter, then (only without an adapter) the built-in vocabulary.
[[nodiscard]] std::optional<AgentLifecycleEvent> event_kind_for_agent_signal(const AgentSignal& signal);
// The same with the provider's adapter already looked up (null: none).
[[nodiscard]] std::optional<AgentLifecycleEvent> event_kind_for_agent_signal(const AgentSignal& signal,
                                                                           const agent_adapters::AgentAdapter* adapter);

// What the listener needs from outside its module.
struct ListenerEnvironment {
    // Read once when the thread starts.
    bool bridge = false;
    // Whether a provider's managed hooks are installed (its start-up switch).
    std::function<bool(std::string_view provider)> is_provider_enabled;
    // The full application's answer to "show".
    std::function<void()> show_main_window;
    // The bridge's answer to "show": the application exits with 0.
    std::function<void()> request_exit;
    // This user's port key.
    std::function<Result<std::string, std::string>()> port_key;
    time::Clock* clock = &time::system_clock();
    // Bound when the launch gate parked no socket.
    std::uint16_t port = DEFAULT_AGENT_LISTENER_PORT;
};

// The listener's state and its handling of one datagram or one idle wake-up,
// without the socket (the thread owns one of these).
class AgentListener {
public:
    AgentListener(LatestPayload& latest, ListenerEnvironment environment);

    struct Answer {
        std::string reply;   // empty: none
        bool leave = false;  // the bridge was taken over
    };
    Answer handle_datagram(std::string_view bytes);
    // The receive wait ended without a datagram.
    void handle_timeout();
    // How long the next receive may wait: until the earliest completion is
    // due (at least 1 ms), at most 500 ms.
    [[nodiscard]] time::Duration read_timeout() const;

    [[nodiscard]] const AgentReducer& reducer() const { return m_reducer; }
    [[nodiscard]] const PublishRequest& last_aggregate() const { return m_last; }

private:
    bool key_matches(std::string_view presented);
    std::string handle_signal(AgentSignal signal);

    LatestPayload& m_latest;
    ListenerEnvironment m_env;
    AgentReducer m_reducer;
    PublishRequest m_last;
    std::optional<std::string> m_key;
    std::optional<time::Instant> m_key_read_at;
};

// Starts the listener and publisher threads once per process (a second call
// starts nothing while they run). The socket is the one the launch gate
// parked, else 127.0.0.1:<environment.port> is bound here.
void spawn_agent_event_listener(shell::App& app, ListenerEnvironment environment,
                                std::shared_ptr<KeyboardLightLink> link);
// Stops both threads and joins them (the listener within its receive slice,
// the publisher with its delivery aborted). Idempotent.
void stop_agent_event_listener();
[[nodiscard]] bool agent_event_listener_started();

}  // namespace vk::agent_status
