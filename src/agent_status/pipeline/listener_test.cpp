/*
 * Tests the agent listener through its datagram and timeout entry points with a manual clock and a
 * counting port-key source, then once through the real threads over a loopback socket. The fixture
 * counts key reads, "show" calls and exit requests so each test can check side effects. Runtime
 * status is process-wide, so it is reset around every test. Datagrams that should pass the key
 * check are built by adding KEY to a JSON object, while refusals present another key or none.
 */
#include "agent_status/pipeline/listener.hpp"

#include "agent_status/launch_gate.hpp"
#include "agent_status/local_request.hpp"
#include "agent_status/port_key.hpp"
#include "agent_status/runtime_status.hpp"
#include "agent_status/pipeline/test_light_link.hpp"
#include "base/json/json.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/test_app.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;
using Event = agent_adapters::AgentLifecycleEvent;

constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string keyed(std::string_view object) { return with_port_key(object, KEY); }

// Only provider, event and source are set and state stays empty, so classification falls through
// to the adapter or the built-in vocabulary.
std::string signal_json(std::string provider, std::string event, std::string source = "") {
    AgentSignal s;
    s.provider = std::move(provider);
    s.event = std::move(event);
    s.source = std::move(source);
    return keyed(json::write(s));
}

class Listener : public ::testing::Test {
protected:
    Listener() {
        testing::reset_runtime_status();
        env.clock = &clock;
        // The lambda reads the member key on every call, so a test can swap the key and see
        // through key_reads whether the listener looked it up again.
        env.port_key = [this]() -> Result<std::string, std::string> {
            ++key_reads;
            return key;
        };
        env.show_main_window = [this] { ++shown; };
        env.request_exit = [this] { ++exits; };
    }
    // Resetting on exit as well keeps observed providers or delivery state from one test out of
    // the next.
    ~Listener() override { testing::reset_runtime_status(); }

    time::ManualClock clock;
    LatestPayload latest;
    ListenerEnvironment env;
    std::string key{KEY};
    int key_reads = 0;
    int shown = 0;
    int exits = 0;
};

// Each row is one classification: a set state wins over any provider and event, a known provider's
// adapter decides alone (an event it does not map yields nothing instead of falling back), and an
// unknown provider uses the built-in vocabulary. The rows also show that the provider is matched
// after trimming and case folding, and that a blank event yields nothing.
TEST(ListenerEvents, ExplicitStateThenAdapterThenBuiltInVocabulary) {
    struct Case {
        std::optional<AgentState> state;
        std::string provider;
        std::string event;
        std::optional<Event> expected;
    };
    const std::vector<Case> cases = {
        {AgentState::failed, "codex", "SessionStart", Event::failed},
        {AgentState::running, "", "", Event::running},
        {AgentState::idle, "my-agent", "stop", Event::idle},
        {std::nullopt, "Claude-Code ", "stop", Event::root_turn_finished},
        {std::nullopt, "claude-code", "teleport", std::nullopt},  // its adapter does not map it
        {std::nullopt, "my-agent", "Stop", Event::root_turn_finished},
        {std::nullopt, "rivivariz", " Agent-Turn-Complete ", Event::completed_unread},
        {std::nullopt, "", "post_tool_use_failure", Event::failed},
        {std::nullopt, "", "PreToolUse", Event::activity},
        {std::nullopt, "", "session-start", std::nullopt},  // hyphens are not removed here
        {std::nullopt, "", "  ", std::nullopt},
        {std::nullopt, "", "interrupted", Event::cancelled},
    };
    for (const Case& c : cases) {
        AgentSignal s;
        s.state = c.state;
        s.provider = c.provider;
        s.event = c.event;
        // The provider and event are streamed into the failure message so a failing row can be
        // identified.
        EXPECT_EQ(event_kind_for_agent_signal(s), c.expected) << c.provider << "/" << c.event;
    }
}

// Keyless, wrong-key and non-JSON datagrams all get "error", and "PING" shows commands are
// case-sensitive. In full mode "show" calls show_main_window and replies "ok". In bridge mode it
// replies "takeover", sets leave and calls request_exit instead, leaving shown at 1.
TEST_F(Listener, EveryDatagramNeedsThePortKeyAndControlRequestsAreAnsweredByMode) {
    AgentListener full(latest, env);
    EXPECT_EQ(full.handle_datagram(R"({"command":"ping"})").reply, "error");
    EXPECT_EQ(full.handle_datagram(with_port_key(R"({"command":"ping"})", std::string(64, 'f'))).reply, "error");
    EXPECT_EQ(full.handle_datagram("not json").reply, "error");
    EXPECT_EQ(full.handle_datagram(keyed(R"({"command":"ping"})")).reply, "ok");
    EXPECT_EQ(full.handle_datagram(keyed(R"({"command":"PING"})")).reply, "error");
    EXPECT_EQ(full.handle_datagram(keyed(R"({"command":"show"})")).reply, "ok");
    EXPECT_EQ(shown, 1);
    // An empty object is no control request, and as a signal it means nothing.
    EXPECT_EQ(full.handle_datagram(keyed("{}")).reply, "error");
    // An object with a repeated member name is refused.
    EXPECT_EQ(full.handle_datagram(keyed(R"({"source":"a","source":"b"})")).reply, "error");

    env.bridge = true;
    // The environment is copied into each listener, so setting bridge after building the first one
    // affects only this one.
    AgentListener bridge(latest, env);
    EXPECT_EQ(bridge.handle_datagram(keyed(R"({"command":"ping"})")).reply, "ok");
    const auto answer = bridge.handle_datagram(keyed(R"({"command":"show"})"));
    EXPECT_EQ(answer.reply, "takeover");
    EXPECT_TRUE(answer.leave);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(shown, 1);
}

// The first datagram reads the key (1 read). Two seconds later a new key mismatches the cached one
// and is read again (2 reads). Five old-key datagrams in the same second reuse the cache (still
// 2). One second later the next mismatch rereads (3), but the file still holds the other key, so
// the answer stays "error".
TEST_F(Listener, AChangedKeyFileIsReadAgainAtMostOnceASecond) {
    AgentListener listener(latest, env);
    EXPECT_EQ(listener.handle_datagram(keyed(R"({"command":"ping"})")).reply, "ok");
    EXPECT_EQ(key_reads, 1);
    const std::string other(64, 'a');
    key = other;
    clock.advance(2s);
    EXPECT_EQ(listener.handle_datagram(with_port_key(R"({"command":"ping"})", other)).reply, "ok");
    EXPECT_EQ(key_reads, 2);
    // Wrong keys in a burst cost one read a second.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(listener.handle_datagram(keyed(R"({"command":"ping"})")).reply, "error");
    }
    EXPECT_EQ(key_reads, 2);
    clock.advance(1s);
    EXPECT_EQ(listener.handle_datagram(keyed(R"({"command":"ping"})")).reply, "error");
    EXPECT_EQ(key_reads, 3);
}

// An idle listener waits 500 ms. UserPromptSubmit queues a running payload and marks delivery
// pending. Stop leaves a completion candidate, and after 1,199,700 µs it is due in 0.3 ms (a 1.2 s
// delay), so the wait is clamped up to 1 ms. One more millisecond lets handle_timeout expire it
// into completed_unread, and with no candidates left the wait returns to 500 ms.
TEST_F(Listener, SignalsDriveTheReducerAndQueueTheNewStateThenTheCompletionAfterItsDelay) {
    AgentListener listener(latest, env);
    EXPECT_EQ(listener.read_timeout(), 500ms);
    EXPECT_EQ(listener.handle_datagram(signal_json("my-agent", "UserPromptSubmit", "my-agent:s1")).reply, "ok");
    auto first = latest.wait_and_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, AgentState::running);
    EXPECT_EQ(first->source, "my-agent:s1");
    EXPECT_EQ(get_agent_runtime_status().deliveryState, DeliveryState::pending);

    EXPECT_EQ(listener.handle_datagram(signal_json("my-agent", "Stop", "my-agent:s1")).reply, "ok");
    ASSERT_TRUE(listener.reducer().has_completion_candidates());
    clock.advance(std::chrono::microseconds(1'199'700));
    EXPECT_EQ(listener.read_timeout(), 1ms);  // due in 0.3 ms
    clock.advance(1ms);
    listener.handle_timeout();
    auto done = latest.wait_and_take();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, AgentState::completed_unread);
    EXPECT_EQ(listener.read_timeout(), 500ms);

    // Rejected: nothing for the reducer.
    EXPECT_EQ(listener.handle_datagram(signal_json("my-agent", "teleport")).reply, "error");
}

// A signal from the disabled provider is acknowledged with "ok" but recorded nowhere. claude-code
// is first seen at wall time 1,000 ms. The later "Claude-Code" signal at 9,000 ms is the same
// provider after normalising, so the single observation keeps the first time.
TEST_F(Listener, DisconnectedProvidersAreAcknowledgedAndIgnoredAndProvidersAreObservedOnce) {
    AgentListener listener(latest, env);
    set_agent_provider_runtime_enabled("codex", false);
    EXPECT_EQ(listener.handle_datagram(signal_json("codex", "SessionStart")).reply, "ok");
    EXPECT_TRUE(get_agent_runtime_status().observedProviders.empty());

    clock.set_wall(time::from_unix_ms(1'000));
    EXPECT_EQ(listener.handle_datagram(signal_json("claude-code", "SessionStart", "claude-code:s1")).reply, "ok");
    clock.set_wall(time::from_unix_ms(9'000));
    EXPECT_EQ(listener.handle_datagram(signal_json("Claude-Code", "UserPromptSubmit", "claude-code:s1")).reply, "ok");
    EXPECT_EQ(get_agent_runtime_status().observedProviders,
              (std::vector<AgentProviderObservation>{{"claude-code", 1'000}}));
}

// Port 0 gets a free port from the system, and the probe closes before the launch gate reserves
// that port, so the listener adopts the parked socket instead of binding. After one ping round
// trip the reservation is used up and the listener reports ready. Enabling only claude-code leaves
// the two listed providers disconnected. After stop, a ping gets no answer within 100 ms.
TEST_F(Listener, TheThreadsServeTheParkedSocketOnceAndStopOnRequest) {
    std::uint16_t port = 0;
    {
        auto probe = UdpSocket::bind_loopback(0);
        ASSERT_TRUE(probe);
        port = probe->local_port();
    }
    ASSERT_TRUE(reserve_agent_listener(port));

    shell::testing::TestApp app;
    env.clock = &time::system_clock();
    env.is_provider_enabled = [](std::string_view id) { return id == "claude-code"; };
    env.port = port;
    auto link = std::make_shared<testing::FakeLightLink>();
    spawn_agent_event_listener(app.app(), env, link);
    // The threads are already running, so this second call starts nothing.
    spawn_agent_event_listener(app.app(), env, link);  // starts nothing
    EXPECT_TRUE(agent_event_listener_started());

    EXPECT_TRUE(send_local_request(port, keyed(R"({"command":"ping"})"), 5s));
    EXPECT_FALSE(has_reserved_listener());
    EXPECT_TRUE(get_agent_runtime_status().listenerReady);
    EXPECT_EQ(disconnected_agent_providers(), (std::vector<std::string>{"codex", "rivivariz-desktop"}));
    stop_agent_event_listener();
    EXPECT_FALSE(agent_event_listener_started());
    EXPECT_FALSE(send_local_request(port, keyed(R"({"command":"ping"})"), 100ms));
}

}  // namespace
}  // namespace vk::agent_status
