/*
 * Stands in for a page's connection inside the process. The client attaches a TestConnection to
 * the app and injects messages through the app's own on_message path. The connection files
 * everything the shell sends into a State it shares with the client. Text starting with the event
 * prefix is recorded as an event; everything else is queued for send_raw, and replies are also
 * indexed by id for invoke. Waiting methods pump the main loop when asked, then block on the
 * State's condition variable until a predicate holds or the deadline passes.
 */
#include "shell/testing/ipc_client.hpp"

#include "shell/app_impl.hpp"

#include <deque>
#include <map>

namespace vk::shell::testing {

// Shared by the client and its connection, so it lives as long as either holds it; every field is
// read and written under mutex.
struct IpcClient::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, IpcReply> replies;  // by id text
    // Replies land here too; invoke removes its own, so send_raw only sees messages nobody has
    // claimed.
    std::deque<std::string> other;            // non-event messages, for send_raw
    std::vector<RecordedEvent> events;
    bool closed = false;
};

namespace {

constexpr std::string_view REPLY_PREFIX = R"({"id":)";
constexpr std::string_view EVENT_PREFIX = R"({"event":")";

}  // namespace

class TestConnection final : public Connection {
public:
    TestConnection(std::string label, std::shared_ptr<IpcClient::State> state)
        : Connection(std::move(label)), m_state(std::move(state)) {}

    void send(std::string text) override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return;
        if (text.starts_with(EVENT_PREFIX)) {
            // {"event":"<name>","payload":<value>}
            const std::size_t name_end = text.find('"', EVENT_PREFIX.size());
            // Example: for {"event":"ping","payload":5} name_end is 14 and payload_at is 26, so
            // the event is ping with payload 5, the closing brace dropped.
            const std::size_t payload_at = name_end + std::string_view(R"(","payload":)").size();
            m_state->events.push_back(RecordedEvent{text.substr(EVENT_PREFIX.size(), name_end - EVENT_PREFIX.size()),
                                                    text.substr(payload_at, text.size() - payload_at - 1)});
        } else {
            m_state->other.push_back(text);
            // {"id":<id>,"ok":<value>} or {"id":<id>,"err":<value>}
            if (text.starts_with(REPLY_PREFIX)) {
                const std::size_t comma = text.find(',', REPLY_PREFIX.size());
                const std::string id = text.substr(REPLY_PREFIX.size(), comma - REPLY_PREFIX.size());
                // For {"id":3,"ok":{"a":1}} the comma is at 7 and the id text is 3. The value
                // starts at 13, or 14 after ,"err":, giving {"a":1} without the final brace.
                const bool ok = text.compare(comma, 6, R"(,"ok":)") == 0;
                const std::size_t value_at = comma + (ok ? 6 : 7);
                // A later reply with the same id text replaces the earlier one.
                m_state->replies[id] = IpcReply{ok, text.substr(value_at, text.size() - value_at - 1), false};
            }
        }
        // Wakes every waiter so each rechecks its own predicate.
        m_state->changed.notify_all();
    }

    void close() override {
        std::lock_guard lock(m_state->mutex);
        // Once closed, send drops every further message.
        m_state->closed = true;
        m_state->changed.notify_all();
    }

private:
    std::shared_ptr<IpcClient::State> m_state;
};

IpcClient::IpcClient(App& app, std::string label, Pump pump)
    : m_app(app), m_label(std::move(label)), m_pump(pump), m_state(std::make_shared<State>()) {
    m_connection = std::make_shared<TestConnection>(m_label, m_state);
    m_app.impl().attach(m_connection);
}

// Detaching stops the app from sending to a client that is gone; the connection and State may
// outlive it while the app still holds them.
IpcClient::~IpcClient() { m_app.impl().detach(m_connection); }

void IpcClient::pump() {
    if (m_pump == Pump::main_loop) m_app.main_thread().poll();
}

template <class Pred>
bool IpcClient::wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Pumps before taking the lock, because jobs run by poll can call send, which locks the
        // same mutex.
        pump();
        std::unique_lock lock(m_state->mutex);
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Short waits let a client that drives the loop pump it again every millisecond. With
        // Pump::none another thread wakes it through notify_all, so the 20 ms only bounds how late
        // the deadline is noticed.
        m_state->changed.wait_for(lock, std::chrono::milliseconds(m_pump == Pump::main_loop ? 1 : 20));
        if (pred()) return true;
    }
}

IpcReply IpcClient::invoke(std::string_view command, std::string_view args_json, std::chrono::milliseconds timeout) {
    // Ids count up from 1 per client; each client only sees replies sent to its own connection.
    const std::string id = std::to_string(m_next_id++);
    std::string text = R"({"id":)" + id + R"(,"cmd":)" + json_string(command) + R"(,"args":)" + std::string(args_json) + "}";
    m_app.impl().on_message(m_connection, std::move(text));
    IpcReply reply;
    // A timed-out reply keeps ok false and an empty value.
    reply.timed_out = !wait_until([&] { return m_state->replies.contains(id); }, timeout);
    if (reply.timed_out) return reply;
    std::lock_guard lock(m_state->mutex);
    reply = m_state->replies.at(id);
    m_state->replies.erase(id);
    // The reply was also queued in other; dropping it keeps a later send_raw from returning it.
    std::erase_if(m_state->other, [&](const std::string& m) { return m.starts_with(R"({"id":)" + id + ","); });
    return reply;
}

std::optional<std::string> IpcClient::send_raw(std::string text, std::chrono::milliseconds timeout) {
    m_app.impl().on_message(m_connection, std::move(text));
    // Returns the oldest unclaimed non-event message, which may have arrived before this call.
    if (!wait_until([&] { return !m_state->other.empty(); }, timeout)) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    std::string out = std::move(m_state->other.front());
    m_state->other.pop_front();
    return out;
}

std::vector<RecordedEvent> IpcClient::events() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->events;
}

std::vector<RecordedEvent> IpcClient::events(std::string_view name) const {
    std::lock_guard lock(m_state->mutex);
    std::vector<RecordedEvent> out;
    for (const auto& e : m_state->events)
        if (e.event == name) out.push_back(e);
    return out;
}

std::optional<RecordedEvent> IpcClient::wait_event(std::string_view name, std::chrono::milliseconds timeout) {
    std::optional<RecordedEvent> found;
    wait_until(
        [&] {
            // Takes the first recorded event of that name, so one seen before the call satisfies
            // it at once; clear_events first to wait for a new one.
            for (const auto& e : m_state->events) {
                if (e.event == name) {
                    found = e;
                    return true;
                }
            }
            return false;
        },
        timeout);
    // found stays empty when the wait times out.
    return found;
}

void IpcClient::clear_events() {
    std::lock_guard lock(m_state->mutex);
    m_state->events.clear();
}

bool IpcClient::closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

}  // namespace vk::shell::testing
