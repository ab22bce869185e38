/*
 * Drives the task monitor's loop end to end against the platform-server peer. The monitor
 * environment is swapped for a manual clock and a submit that records each signal. The fixture
 * spawns the loop on a one-thread runtime and learns of each finished cycle through the loop's
 * `cycles` callback. Each test therefore alternates between setting the peer's next answer,
 * releasing the pending sleep with pause_exactly, and reading that cycle's outcome and the signals
 * recorded meanwhile. The last test instead points submit at a real agent listener peer to check
 * the bytes that reach it.
 */
#include "rivivariz/test_support.hpp"

#include "agent_status/local_request.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "tests/peers/agent_listener/agent_listener.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace vk::rivivariz {
namespace {

using testing::RiviVarizEnv;

// Every signal the monitor sends, with whether the provider was enabled then.
struct Sent {
    std::string source;
    std::string event;
    std::string occurrence_id;
    std::string turn_id;
    // Read inside submit, so it shows whether the provider was still enabled at the moment the
    // signal left; that is how "idle first, provider off second" is checked.
    bool enabled = false;
    [[nodiscard]] std::string text() const { return event + " " + occurrence_id + " " + turn_id; }
};

// The runtime endpoint's reply: one {task_id, status} object per pair. Only `connected` varies;
// the authorization flags are always false.
std::string runtime_body(const std::vector<std::pair<std::string, std::string>>& tasks, bool connected = true) {
    json::Array list;
    for (const auto& [id, status] : tasks) list.push_back(json::Value(json::Object{{"task_id", id}, {"status", status}}));
    return json::write(json::Value(json::Object{{"available", true},
                                               {"connected", connected},
                                               {"authorization_pending", false},
                                               {"reauthorization_required", false},
                                               {"tasks", json::Value(std::move(list))}}));
}

class RiviVarizMonitor : public ::testing::Test {
protected:
    RiviVarizMonitor() {
        agent_status::testing::reset_runtime_status();
        MonitorEnvironment& env = monitor_environment();
        env.clock = &clock;
        // Replaces submit for the whole process. It records under m_mutex because the loop calls
        // it from the runtime's thread while the test reads from its own.
        env.submit = [this](std::string_view provider, std::string_view source, std::string_view event,
                            std::string_view occurrence, std::string_view turn) -> Result<void, std::string> {
            EXPECT_EQ(provider, "rivivariz");
            std::lock_guard lock(m_mutex);
            m_sent.push_back({std::string(source), std::string(event), std::string(occurrence), std::string(turn),
                              !agent_status::is_agent_provider_disconnected("rivivariz")});
            return {};
        };
        auto rt = async::Runtime::create({.name = "rivivariz-monitor-test", .threads = 1});
        if (!rt) throw std::runtime_error(rt.error().text);
        m_runtime = std::move(*rt);
    }
    // The loop is aborted before the runtime shuts down, and the agent status is reset again so no
    // provider state leaks into the next test.
    ~RiviVarizMonitor() override {
        if (m_loop) m_loop->abort();
        m_runtime->shutdown();
        agent_status::testing::reset_runtime_status();
    }

    void start() {
        // Disables the provider first, as the process-wide spawn does, so a test can see the first
        // connected cycle enable it.
        deactivate_rivivariz_runtime();
        m_loop = m_runtime->spawn(run_rivivariz_monitor(t.env.app(), [this](PollOutcome o) {
            std::lock_guard lock(m_mutex);
            m_outcomes.push_back(o);
            m_changed.notify_all();
        }));
    }
    // Waits (real time) for cycle `n` (1-based) to end.
    PollOutcome cycle(std::size_t n) {
        std::unique_lock lock(m_mutex);
        // This 20 s bound is real time, not the manual clock; a stuck loop becomes an exception
        // instead of a hung test.
        const bool ended = m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_outcomes.size() >= n; });
        if (!ended) throw std::runtime_error("monitor cycle " + std::to_string(n) + " did not end");
        return m_outcomes[n - 1];
    }
    // The monitor sleeps exactly `pause` after the cycle that just ended; the
    // clock is then moved past it.
    void pause_exactly(time::Duration pause) {
        // Waits until the loop is actually parked on the manual clock. Comparing the deadline with
        // now()+pause then shows which pause the outcome chose, e.g. 5 s after connected or 10 s
        // after failed.
        ASSERT_TRUE(clock.wait_for_pending(1));
        EXPECT_EQ(clock.next_deadline(), clock.now() + pause);
        clock.advance(pause);
    }
    std::size_t outcomes() {
        std::lock_guard lock(m_mutex);
        return m_outcomes.size();
    }
    std::vector<std::string> take_sent() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const Sent& s : m_sent) out.push_back(s.text());
        m_sent.clear();
        return out;
    }
    std::vector<Sent> sent_records() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    void answer_runtime(const std::vector<std::pair<std::string, std::string>>& tasks, bool connected = true) {
        t.answer("GET", RUNTIME_PATH, 200, runtime_body(tasks, connected));
    }

    RiviVarizEnv t;
    time::ManualClock clock;

private:
    std::unique_ptr<async::Runtime> m_runtime;
    std::optional<async::JoinHandle<void>> m_loop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PollOutcome> m_outcomes;
    std::vector<Sent> m_sent;
};

// Follows one login through a baseline, changes, an outage, an expired authorization and a
// not-connected reply, checking the pause each outcome picks.
TEST_F(RiviVarizMonitor, PollsTurnChangesIntoSignalsWithTheirPauses) {
    answer_runtime({{"A", "working"}, {"B", "completed"}});
    start();
    EXPECT_EQ(cycle(1), PollOutcome::connected);
    EXPECT_TRUE(take_sent().empty()) << "the first snapshot is the baseline";
    EXPECT_FALSE(agent_status::is_agent_provider_disconnected("rivivariz"));

    // " C " and "WORKING" are trimmed and lower-cased, so C arrives as a new working task. A's
    // change from working to completed is its first occurrence, and unchanged B says nothing.
    answer_runtime({{"A", "completed"}, {"B", "completed"}, {" C ", "WORKING"}});
    pause_exactly(CONNECTED_PAUSE);
    EXPECT_EQ(cycle(2), PollOutcome::connected);
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"completed rivivariz:A:1:1 A:1",
                                                     "user_prompt_submit rivivariz:C:1:1 C:1"}));

    // An outage keeps what is lit and waits 10 s.
    t.answer("GET", RUNTIME_PATH, 503, R"({"code":"busy"})");
    pause_exactly(CONNECTED_PAUSE);
    EXPECT_EQ(cycle(3), PollOutcome::failed);
    EXPECT_TRUE(take_sent().empty());
    // A failed poll leaves the tracker untouched, so A, B and C are all still remembered.
    EXPECT_EQ(testing::tracker_copy().tasks.size(), 3u);

    answer_runtime({{"C", "working"}});
    pause_exactly(ERROR_PAUSE);
    EXPECT_EQ(cycle(4), PollOutcome::connected);
    // A and B drop out of this snapshot, but both were completed, so they end silently. C stays
    // working and was published, so it is refreshed as pre_tool_use under the same ids.
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"pre_tool_use rivivariz:C:1:1 C:1"}));

    // The authorization expired: what is lit goes idle, the provider off, 3 s.
    t.answer("GET", RUNTIME_PATH, 401, R"({"detail":"expired"})");
    pause_exactly(CONNECTED_PAUSE);
    EXPECT_EQ(cycle(5), PollOutcome::expired);
    const auto records = sent_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), "idle rivivariz:C:1:1 C:1");
    EXPECT_TRUE(records[0].enabled) << "idle is sent before the provider goes off";
    (void)take_sent();
    EXPECT_TRUE(agent_status::is_agent_provider_disconnected("rivivariz"));

    answer_runtime({{"C", "working"}}, false);
    // After an expired outcome the loop waits the 3 s idle pause rather than the connected one.
    pause_exactly(IDLE_PAUSE);
    EXPECT_EQ(cycle(6), PollOutcome::not_connected);
}

TEST_F(RiviVarizMonitor, ALogoutEndsWhatIsLitAndALoginTakesANewBaseline) {
    answer_runtime({});
    start();
    EXPECT_EQ(cycle(1), PollOutcome::connected);
    answer_runtime({{"w", "working"}, {"p", "pending"}, {"c", "completed"}, {"i", "idle"}});
    pause_exactly(CONNECTED_PAUSE);
    EXPECT_EQ(cycle(2), PollOutcome::connected);
    EXPECT_EQ(take_sent().size(), 4u);

    t.sign_out();
    pause_exactly(CONNECTED_PAUSE);
    EXPECT_EQ(cycle(3), PollOutcome::logged_out);
    // Only the published tasks that were working or pending get idle, in id order. Completed c and
    // idle i end silently.
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"idle rivivariz:p:1:1 p:1", "idle rivivariz:w:1:1 w:1"}));
    EXPECT_TRUE(agent_status::is_agent_provider_disconnected("rivivariz"));
    const std::size_t polls = t.peer.requests_to(std::string(RUNTIME_PATH)).size();

    pause_exactly(IDLE_PAUSE);
    EXPECT_EQ(cycle(4), PollOutcome::logged_out);
    // While nobody is logged in, a cycle ends without requesting the runtime path at all.
    EXPECT_EQ(t.peer.requests_to(std::string(RUNTIME_PATH)).size(), polls) << "nobody logged in: no poll";

    t.sign_in("u-2");
    // The logout reset the tracker, so this user's first poll is silent again.
    pause_exactly(IDLE_PAUSE);
    EXPECT_EQ(cycle(5), PollOutcome::connected);
    EXPECT_TRUE(take_sent().empty()) << "a new login's first snapshot is its baseline";
}

// A poll whose reply lands after the disconnect command raised the epoch counts as discarded, and
// its tasks never reach the tracker.
TEST_F(RiviVarizMonitor, AReplyThatCrossedADisconnectIsDropped) {
    answer_runtime({});
    start();
    EXPECT_EQ(cycle(1), PollOutcome::connected);

    // The next poll's answer waits until the disconnect went through.
    t.peer.answer("GET", std::string(RUNTIME_PATH),
                  peers::platform_server::Answer::respond(200, runtime_body({{"x", "working"}}), std::chrono::milliseconds(3000)));
    t.answer("DELETE", DISCONNECT_PATH, 200,
             R"({"available":true,"connected":false,"authorization_pending":false,"reauthorization_required":false})");
    pause_exactly(CONNECTED_PAUSE);
    // Two requests mean the second poll is in flight and held by the peer's 3 s delay, so the
    // disconnect below lands while it waits.
    ASSERT_TRUE(t.peer.wait_for_requests(2, std::chrono::seconds(20)));
    auto disconnected = t.env.page().invoke("disconnect_rivivariz_integration");
    ASSERT_TRUE(disconnected.ok) << disconnected.value;
    EXPECT_EQ(cycle(2), PollOutcome::discarded);
    pause_exactly(IDLE_PAUSE);
    // The disconnect ended tracking, so no baseline remains and the next connected poll takes a
    // fresh one.
    EXPECT_TRUE(testing::tracker_copy().tasks.empty());
    EXPECT_FALSE(testing::tracker_copy().baseline_taken);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(RiviVarizMonitor, SignalsReachTheAgentListenerAndAnUnansweredOneIsOnlyLogged) {
    const auto home = t.env.config_path().parent_path().parent_path();
    peers::AgentListenerPeer listener(home / "Library/Application Support/Vellumkey/agent-port.key",
                                      peers::AgentListenerPeer::Reply::silent);
    // The real submit, aimed at the listener's port. The listener ignores the first request and
    // answers from the second on, so the first signal fails and the second is still sent.
    monitor_environment().submit = default_monitor_environment(listener.port()).submit;
    listener.set_reply_from(2, peers::AgentListenerPeer::Reply::ok);
    log::ScopedCapture capture(log::Level::debug);
    publish_events({RiviVarizAgentEvent::make("A", 1, 1, "user_prompt_submit"),
                    RiviVarizAgentEvent::make("B", 2, 5, "completed")});
    ASSERT_TRUE(listener.wait_for(2));
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].key_ok);
    EXPECT_NE(received[0].bytes.find(R"("source":"rivivariz:A","provider":"rivivariz","state":null,)"
                                     R"("event":"user_prompt_submit","ttl_ms":null,"occurrence_id":"rivivariz:A:1:1",)"
                                     R"("turn_id":"A:1")"),
              std::string::npos)
        << received[0].bytes;
    // B's turn 2 and occurrence 5 appear exactly as passed to make.
    EXPECT_NE(received[1].bytes.find(R"("occurrence_id":"rivivariz:B:2:5","turn_id":"B:2")"), std::string::npos)
        << received[1].bytes;
    // The undelivered first signal is only logged at debug level, with the listener's error text
    // at the end of the line.
    EXPECT_TRUE(capture.sink().contains("RiviVariz Agent 状态未送达本地监听: listener did not respond: "));
}

}  // namespace
}  // namespace vk::rivivariz
