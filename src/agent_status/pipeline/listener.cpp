/*
 * Runs the agent status listener and its publisher thread. The listener receives datagrams on the
 * loopback port, checks a shared key, answers ping and show, and turns agent lifecycle signals
 * into reducer steps and publish decisions. event_kind_for_agent_signal maps a signal to an event
 * from its explicit state, then the provider's adapter, then the built-in vocabulary. Both
 * threads, the wake descriptor and the latest payload live in one process-wide AgentThreads record
 * guarded by its mutex. spawn_agent_event_listener starts the threads and
 * stop_agent_event_listener stops and joins them.
 */
#include "agent_status/pipeline/listener.hpp"

#include "agent_status/launch_gate.hpp"
#include "agent_status/local_request.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>

namespace vk::agent_status {

namespace {

using agent_adapters::AgentLifecycleEvent;
using Event = AgentLifecycleEvent;

// One spelling of an event name and the lifecycle event it means; the table holds run-together and
// snake_case spellings, and both hyphen and underscore forms of the turn-complete name.
struct Vocabulary {
    std::string_view text;
    Event event;
};

// The lifecycle events of providers without an adapter.
constexpr std::array<Vocabulary, 42> BUILT_IN_VOCABULARY{{
    {"sessionstart", Event::session_opened},
    {"session_start", Event::session_opened},
    {"userpromptsubmit", Event::root_turn_started},
    {"user_prompt_submit", Event::root_turn_started},
    {"pretooluse", Event::activity},
    {"pre_tool_use", Event::activity},
    {"posttooluse", Event::activity},
    {"post_tool_use", Event::activity},
    {"subagentstart", Event::child_activity},
    {"subagent_start", Event::child_activity},
    {"running", Event::running},
    {"idle", Event::idle},
    {"dismissed", Event::idle},
    {"sessionclear", Event::idle},
    {"session_clear", Event::idle},
    {"waitinguser", Event::waiting_user},
    {"waiting_user", Event::waiting_user},
    {"permissionrequest", Event::waiting_user},
    {"permission_request", Event::waiting_user},
    {"completed", Event::completed_unread},
    {"taskcompleted", Event::completed_unread},
    {"task_completed", Event::completed_unread},
    {"goalcompleted", Event::completed_unread},
    {"goal_completed", Event::completed_unread},
    {"agent_turn_complete", Event::completed_unread},
    {"agent-turn-complete", Event::completed_unread},
    {"error", Event::failed},
    {"failed", Event::failed},
    {"stopfailure", Event::failed},
    {"stop_failure", Event::failed},
    {"posttoolusefailure", Event::failed},
    {"post_tool_use_failure", Event::failed},
    {"permissiondenied", Event::failed},
    {"permission_denied", Event::failed},
    {"stop", Event::root_turn_finished},
    {"subagentstop", Event::child_finished},
    {"subagent_stop", Event::child_finished},
    {"sessionend", Event::session_closed},
    {"session_end", Event::session_closed},
    {"canceled", Event::cancelled},
    {"cancelled", Event::cancelled},
    {"interrupted", Event::cancelled},
}};

using text::ascii_lower;

// Equal length and bytes, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
    // A length difference returns at once; only the byte comparison takes the same time wherever
    // the texts differ.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // ORs every byte XOR into diff, which stays zero only when every pair matches; "ab" against
    // "ac" leaves 0x01.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool logs_lifecycle(Event event) {
    // These three events are left out of the per-event info line in handle_signal.
    return event != Event::session_opened && event != Event::activity && event != Event::child_activity;
}

std::string listener_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Ends the listener's receive wait early: written by the stop, and by a
// manual clock when a test moves it to the wait's deadline. An eventfd that
// cannot be made leaves only the receive time-out (at most 500 ms).
class WakeFd {
public:
    // Non-blocking, so drain returns at once when nothing was written; if creation fails, m_fd is
    // negative and every method does nothing.
    WakeFd() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    [[nodiscard]] int fd() const { return m_fd; }
    // Adds 1 to the eventfd counter, which makes the descriptor readable for poll.
    void signal() const {
        const std::uint64_t one = 1;
        if (m_fd >= 0) (void)!::write(m_fd, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count = 0;
        // One read resets the counter to zero however many signals were written, because the
        // eventfd is not in semaphore mode.
        if (m_fd >= 0) (void)!::read(m_fd, &count, sizeof count);
    }

private:
    int m_fd;
};

// Waits for a datagram until `deadline` on the listener's clock, in one wait
// on the socket and the wake descriptor: the system clock's deadline is the
// poll's time-out, a manual clock's deadline writes the descriptor. Ends
// early when `stop` is set (and the descriptor written).
SocketResult<std::optional<Datagram>> receive_until(UdpSocket& socket, time::Clock& clock, time::Instant deadline,
                                                    const std::atomic<bool>& stop,
                                                    const std::shared_ptr<WakeFd>& wake) {
    // Only a manual clock yields a pointer here; with one, poll waits without a time-out and the
    // alarm's write ends the wait.
    time::ManualClock* manual = clock.as_manual();
    std::optional<time::ManualClock::WakeId> alarm;
    if (manual != nullptr) alarm = manual->call_at(deadline, [wake] { wake->signal(); });
    // Cancels the alarm on every return, so a manual clock never signals for a wait that has
    // already ended.
    struct CancelAlarm {
        time::ManualClock* manual;
        std::optional<time::ManualClock::WakeId>& alarm;
        ~CancelAlarm() {
            if (alarm) (void)manual->cancel(*alarm);
        }
    } cancel_alarm{manual, alarm};
    for (;;) {
        if (stop.load()) return std::optional<Datagram>();
        const time::Instant now = clock.now();
        // Checked on each pass, because a wake, an EINTR or a non-data event all loop back here.
        if (now >= deadline) return std::optional<Datagram>();
        int timeout_ms = -1;
        if (manual == nullptr) {
            // Rounded up so poll does not return just before the deadline and spin; 0.3 ms left
            // becomes 1 ms, and the clamp keeps the value at least 1 and within int.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, std::numeric_limits<int>::max()));
        }
        std::array<pollfd, 2> p{{{socket.fd(), POLLIN, 0}, {wake->fd(), POLLIN, 0}}};
        const int ready = ::poll(p.data(), p.size(), timeout_ms);
        if (ready < 0) {
            // A signal that interrupts poll retries with a freshly computed time-out.
            if (errno == EINTR) continue;
            return fail(SocketError::from_errno(errno));
        }
        // Drained before the socket check, so a stale wake does not end the next poll at once.
        if ((p[1].revents & POLLIN) != 0) wake->drain();
        // A wake on its own proceeds no further and loops back to the stop and deadline checks.
        if ((p[0].revents & (POLLIN | POLLERR)) == 0) continue;
        auto datagram = socket.receive(LISTENER_DATAGRAM_MAX_BYTES);
        if (!datagram) {
            // A readiness that yields no datagram is not an error; the loop waits again.
            if (datagram.error().os_error == EAGAIN || datagram.error().os_error == EWOULDBLOCK) continue;
            return fail(std::move(datagram.error()));
        }
        return std::optional<Datagram>(std::move(*datagram));
    }
}

}  // namespace

std::optional<AgentLifecycleEvent> event_kind_for_agent_signal(const AgentSignal& signal) {
    return event_kind_for_agent_signal(signal, agent_adapters::find_agent_adapter(signal.provider));
}

std::optional<AgentLifecycleEvent> event_kind_for_agent_signal(const AgentSignal& signal,
                                                               const agent_adapters::AgentAdapter* adapter) {
    // An explicit state takes priority over both the event name and any adapter.
    if (signal.state) {
        switch (*signal.state) {
            case AgentState::running: return Event::running;
            case AgentState::idle: return Event::idle;
            case AgentState::waiting_user: return Event::waiting_user;
            case AgentState::completed_unread: return Event::completed_unread;
            case AgentState::failed: return Event::failed;
        }
    }
    if (adapter != nullptr) {
        // With an adapter the vocabulary is never consulted, whatever the adapter maps the event
        // to.
        return agent_adapters::lifecycle_event_for_code(
            adapter->map_event_with_terminal_reason(signal.event, signal.terminal_reason));
    }
    // The name is trimmed and lowercased, so " Stop " matches "stop"; a name not in the table
    // gives none.
    const std::string event = ascii_lower(text::trim(signal.event));
    for (const Vocabulary& v : BUILT_IN_VOCABULARY) {
        if (v.text == event) return v.event;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- AgentListener

AgentListener::AgentListener(LatestPayload& latest, ListenerEnvironment environment)
    : m_latest(latest), m_env(std::move(environment)) {
    // m_last starts as the reducer's aggregate at construction, and the first publish decision
    // compares against it.
    m_last = m_reducer.aggregate(m_env.clock->now());
}

bool AgentListener::key_matches(std::string_view presented) {
    const time::Instant now = m_env.clock->now();
    // The read time is recorded even when port_key is unset or returns nothing, so failed reads
    // are also spaced by PORT_KEY_REREAD_INTERVAL; a failed read keeps the old key.
    auto refresh = [&] {
        m_key_read_at = now;
        if (!m_env.port_key) return;
        if (auto key = m_env.port_key()) m_key = std::move(*key);
    };
    if (!m_key) refresh();
    if (m_key && constant_time_equal(*m_key, presented)) return true;
    // The file may have been replaced since it was read (a sender made a new one).
    if (!m_key_read_at || now - *m_key_read_at >= PORT_KEY_REREAD_INTERVAL) {
        refresh();
        return m_key && constant_time_equal(*m_key, presented);
    }
    return false;
}

AgentListener::Answer AgentListener::handle_datagram(std::string_view bytes) {
    auto value = json::parse(bytes);
    // A parse failure, a non-object, and a missing or non-string key all end in the same refusal.
    const json::Value* key = value && value->is_object() ? value->find("key") : nullptr;
    const std::string* presented = key != nullptr ? key->if_string() : nullptr;
    if (presented == nullptr || !key_matches(*presented)) {
        VK_LOG_DEBUG("{}", KEY_REFUSED_DEBUG);
        return {std::string(REPLY_ERROR)};
    }
    // A datagram that reads as a control request is never handled as a signal, even when its
    // command is unknown.
    if (auto control = json::read<AgentControlRequest>(*value)) {
        if (control->command == COMMAND_PING) return {std::string(REPLY_OK)};
        if (control->command == COMMAND_SHOW) {
            // In the bridge, show asks the process to exit and sets leave, so run_listener replies
            // takeover and stops receiving, which frees the port for the foreground instance.
            if (m_env.bridge) {
                if (m_env.request_exit) m_env.request_exit();
                return {std::string(REPLY_TAKEOVER), true};
            }
            if (m_env.show_main_window) m_env.show_main_window();
            return {std::string(REPLY_OK)};
        }
        return {std::string(REPLY_ERROR)};
    }
    auto signal = json::read<AgentSignal>(*value);
    if (!signal) {
        VK_LOG_DEBUG("Invalid local agent status JSON: {}", signal.error().text);
        return {std::string(REPLY_ERROR)};
    }
    return {handle_signal(std::move(*signal))};
}

std::string AgentListener::handle_signal(AgentSignal signal) {
    // The adapter is looked up once; every rule below reads it.
    const agent_adapters::AgentAdapter* adapter = agent_adapters::find_agent_adapter(signal.provider);
    // canonical is the adapter's id, or the canonical id of a known provider without an adapter;
    // providers with neither are logged as custom.
    const auto canonical = adapter != nullptr ? std::optional<std::string_view>(adapter->id())
                                              : agent_adapters::canonical_provider_id(signal.provider);
    const std::string provider_key = canonical ? std::string(*canonical) : std::string("custom");
    const std::string event_name = signal.event;
    // A signal from a disconnected provider is dropped but still answered ok.
    if (canonical && is_agent_provider_disconnected(*canonical)) {
        VK_LOG_DEBUG("Ignored agent status from disconnected provider: {}", signal.provider);
        return std::string(REPLY_OK);
    }
    const time::Instant now = m_env.clock->now();
    if (adapter != nullptr) {
        signal.agent_id = adapter->normalize_hook_agent_id(signal.event, signal.agent_id);
        signal.turn_id = adapter->normalize_hook_turn_id(signal.event, signal.turn_id, signal.generation_id);
    } else if (text::trim(signal.turn_id).empty()) {
        signal.turn_id = signal.generation_id;
    }
    const auto event = event_kind_for_agent_signal(signal, adapter);
    if (!event) {
        VK_LOG_INFO("Agent lifecycle rejected provider={} event={} reason={}", provider_key, event_name,
                    REJECTED_REASON);
        return std::string(REPLY_ERROR);
    }
    std::string session = normalized_completion_source(signal);
    std::string status_key = agent_status_key(signal, session);
    ReducerStep step = m_reducer.apply_event(*event, signal, std::move(status_key), std::move(session), now);
    // observe_agent_provider runs only for accepted events; a rejected event has already returned.
    observe_agent_provider(signal.provider, *m_env.clock);
    const bool pending = m_reducer.has_completion_candidates();
    const bool queued =
        publish_decision_after_signal(m_latest, step.aggregate, m_last, step.cleared, pending, *m_env.clock);
    if (logs_lifecycle(*event)) {
        VK_LOG_INFO("Agent lifecycle provider={} event={} aggregate={} publish={} completion_pending={}", provider_key,
                    event_name, agent_state_name(step.aggregate.state), queued, pending);
    }
    return std::string(REPLY_OK);
}

void AgentListener::handle_timeout() {
    const time::Instant now = m_env.clock->now();
    // When prune reports no change, no aggregate is computed and nothing is published.
    if (!m_reducer.prune(now)) return;
    const PublishRequest aggregate = m_reducer.aggregate(now);
    (void)publish_decision_after_timeout(m_latest, aggregate, m_last, m_reducer.has_completion_candidates(),
                                         *m_env.clock);
}

time::Duration AgentListener::read_timeout() const {
    const auto due = m_reducer.earliest_completion_due();
    if (!due) return LISTENER_IDLE_WAIT;
    // The time left until the earliest completion is due, clamped between LISTENER_MIN_WAIT and
    // LISTENER_IDLE_WAIT, so a due time already past still waits the minimum.
    const time::Duration left = saturating_elapsed(m_env.clock->now(), *due);
    return std::clamp<time::Duration>(left, LISTENER_MIN_WAIT, LISTENER_IDLE_WAIT);
}

// ---------------------------------------------------------------- the threads

namespace {

// Shared by both threads and by the start and stop calls; fields other than the atomics are
// changed only under the mutex.
struct AgentThreads {
    std::mutex mutex;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::shared_ptr<WakeFd> wake;
    std::shared_ptr<LatestPayload> latest;
    std::shared_ptr<KeyboardLightLink> link;
    shell::App* app = nullptr;
    std::optional<thread::Thread> listener;
    std::optional<thread::Thread> publisher;

    // A process that ends without the orderly stop (a test, an early exit) still lets both
    // threads go before they are joined.
    ~AgentThreads() {
        stop.store(true);
        if (wake) wake->signal();
        if (latest) latest->stop();
        if (listener) listener->join();
        if (publisher) publisher->join();
    }
};

AgentThreads& agent_threads() {
    static AgentThreads threads;
    return threads;
}

void run_listener(LatestPayload& latest, ListenerEnvironment env, const std::atomic<bool>& stop,
                  const std::shared_ptr<WakeFd>& wake) {
    AgentThreads& owner = agent_threads();
    // A socket reserved earlier is used first; the listener binds env.port itself only when there
    // is none.
    std::optional<UdpSocket> socket = take_reserved_listener();
    if (!socket) {
        auto bound = UdpSocket::bind_loopback(env.port);
        if (!bound) {
            // A failed bind clears started, so a later spawn_agent_event_listener tries again and
            // first joins this ended thread.
            set_listener_ready(false);
            owner.started.store(false);
            VK_LOG_WARN("Agent status listener bind failed on {}", listener_address(env.port));
            return;
        }
        socket.emplace(std::move(*bound));
    }
    (void)socket->set_read_timeout(LISTENER_IDLE_WAIT);
    set_listener_ready(true);
    for (const agent_adapters::AgentAdapter* adapter : agent_adapters::REGISTERED_ADAPTERS) {
        // With no is_provider_enabled callback, every registered adapter is marked disabled.
        const bool enabled = env.is_provider_enabled ? env.is_provider_enabled(adapter->id()) : false;
        set_agent_provider_runtime_enabled(adapter->id(), enabled);
    }
    VK_LOG_INFO("Agent status listener ready on {}", listener_address(env.port));

    time::Clock& clock = *env.clock;
    AgentListener listener(latest, std::move(env));
    while (!stop.load()) {
        // The deadline is recomputed on each pass from the reducer's earliest due completion.
        auto received = receive_until(*socket, clock, clock.now() + listener.read_timeout(), stop, wake);
        if (!received) {
            VK_LOG_DEBUG("Agent status listener receive failed: {}", received.error().text);
            // Receive errors are logged and the loop goes on; only stop or leave ends it.
            continue;
        }
        if (!*received) {
            listener.handle_timeout();
            continue;
        }
        AgentListener::Answer answer = listener.handle_datagram((*received)->bytes);
        // The reply goes to the port the datagram came from; an empty reply is not sent.
        if (!answer.reply.empty()) (void)socket->send_to((*received)->from_port, answer.reply);
        // The loop leaves only after the reply is sent, so the takeover answer goes out before the
        // socket closes.
        if (answer.leave) break;
    }
}

}  // namespace

void spawn_agent_event_listener(shell::App& app, ListenerEnvironment environment,
                                std::shared_ptr<KeyboardLightLink> link) {
    AgentThreads& owner = agent_threads();
    std::lock_guard lock(owner.mutex);
    // The app is recorded whenever set_runtime_status_app accepts it, even if the threads are
    // already running.
    if (set_runtime_status_app(app)) owner.app = &app;
    // exchange turns a second start into a no-op while the first is running.
    if (owner.started.exchange(true)) return;
    // Threads of an earlier start whose listener could not bind.
    if (owner.listener) owner.listener->join();
    owner.listener.reset();
    owner.stop.store(false);
    owner.wake = std::make_shared<WakeFd>();
    // The publisher and its payload are made once and kept across listener restarts until the
    // stop; the link is taken only here, so a later call's link is dropped.
    if (!owner.latest) {
        owner.latest = std::make_shared<LatestPayload>();
        owner.link = std::move(link);
        time::Clock* clock = environment.clock;
        auto latest = owner.latest;
        auto keyboard = owner.link;
        auto publisher = thread::Thread::spawn("agent-status-publisher", {}, [latest, keyboard, clock] {
            run_publisher(*latest, *keyboard, *clock);
        });
        if (publisher) owner.publisher.emplace(std::move(*publisher));
    }
    auto latest = owner.latest;
    auto listener = thread::Thread::spawn("agent-status-listener", {},
                                          [latest, wake = owner.wake, env = std::move(environment), &owner]() mutable {
                                              run_listener(*latest, std::move(env), owner.stop, wake);
                                          });
    if (listener) owner.listener.emplace(std::move(*listener));
}

void stop_agent_event_listener() {
    AgentThreads& owner = agent_threads();
    std::lock_guard lock(owner.mutex);
    // The stop flag and the wake end the listener's poll, and latest->stop ends the publisher,
    // before either join waits.
    owner.stop.store(true);
    if (owner.wake) owner.wake->signal();
    if (owner.latest) owner.latest->stop();
    if (owner.listener) owner.listener->join();
    if (owner.publisher) owner.publisher->join();
    owner.listener.reset();
    owner.publisher.reset();
    // Dropping latest makes the next start create a new publisher thread and take a new link.
    owner.latest.reset();
    owner.link.reset();
    owner.started.store(false);
    // Nothing emits through an application that may be gone after the stop.
    if (owner.app) release_runtime_status_app(*owner.app);
    owner.app = nullptr;
}

bool agent_event_listener_started() { return agent_threads().started.load(); }

}  // namespace vk::agent_status
