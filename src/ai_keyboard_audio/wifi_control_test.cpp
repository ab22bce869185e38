/*
 * Drives the control call, the keepalive and the stop clean-up against a simulated keyboard on
 * loopback, with a manual clock and a driven runtime so each timing can be checked to the
 * millisecond. Packets cross real sockets, so the tests wait in real time for commands and stored
 * acknowledgements, then advance the manual clock so the tasks notice them. A test usually sends a
 * heartbeat to give the listener a route, scripts the keyboard's acknowledgement, starts a call
 * and advances the clock until it finishes.
 */
#include "ai_keyboard_audio/wifi_control.hpp"

#include "ai_keyboard_audio/testing.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace vk::ai_keyboard_audio {
namespace {

using namespace std::chrono_literals;
using testing::Link;
using testing::free_port;
namespace peer = peers::keyboard;

constexpr std::uint64_t SESSION = 42;

// A listener with a keyboard on its route, and a driven runtime whose timers
// follow the link's manual clock.
class Control : public ::testing::Test {
protected:
    Control() {
        port = free_port();
        EXPECT_TRUE(link.ensure(port));
        // The keyboard face sends to the listener's port on loopback; its heartbeats teach the
        // listener the route.
        face = std::make_unique<peer::WifiFace>(net::Ipv4Endpoint{net::IPV4_LOOPBACK, port});
    }
    // The runtime is shut down in the destructor body, before any member such as the link is
    // destroyed.
    ~Control() override { runtime->shutdown(); }

    void heartbeat(peer::WifiFace& f, peer::HeartbeatShape shape = {}) {
        // Read before sending, so the wait is for this heartbeat rather than one already counted.
        const std::uint64_t n = link.lock()->wifi_control_heartbeat_count;
        f.send_heartbeat(shape);
        ASSERT_TRUE(link.wait_heartbeats(n + 1));
    }
    async::JoinHandle<Result<void, error::AppError>> call(ControlAction action, time::Duration budget) {
        // run_until_idle lets the call run to its first sleep, so it has sent or failed before the
        // test moves the clock.
        auto h = runtime->spawn(send_keyboard_wifi_audio_control(link.control, action, SESSION, budget));
        runtime->run_until_idle();
        return h;
    }
    void advance(time::Duration d) { link.clock.advance(d, runtime->settler()); }
    // Advances in steps of 10 ms until `h` is done (at most `limit`).
    template <class T>
    Result<T, error::AppError> finish(async::JoinHandle<Result<T, error::AppError>>& h, time::Duration limit = 10s) {
        // Steps of 10 ms match ACK_POLL, so a call ends at most 10 ms after its outcome is
        // decided; past limit the expectation fails instead of hanging.
        for (time::Duration passed{}; !h.is_finished() && passed < limit; passed += 10ms) advance(10ms);
        EXPECT_TRUE(h.is_finished());
        auto r = h.wait();
        // A join failure becomes an internal error, which cannot equal any expected audio error.
        if (!r) return std::unexpected(error::AppError::internal(r.error().text));
        return std::move(*r);
    }
    // Waits (real time) until the listener holds `n` acknowledgements.
    void acknowledgements(std::size_t n) {
        // Real-time wait, because acknowledgements arrive through the listener's socket, not the
        // manual clock.
        ASSERT_TRUE(link.wait([n](const KeyboardAudioRuntime& rt) { return rt.acknowledgements.size() >= n; }));
    }

    Link link;
    std::unique_ptr<async::Runtime> runtime = async::Runtime::driven("wifi-control-test");
    std::uint16_t port = 0;
    std::unique_ptr<peer::WifiFace> face;
};

error::AppError audio(std::string text) { return error::AppError::audio(std::move(text)); }

// With 750 ms: attempt 1 at 0, window to 150, pause to 400, attempt 2 at 400, window to 550; a
// further pause would end at 800, past the budget, so the call fails at 550 with 2 attempts.
TEST_F(Control, WithoutAnAcknowledgementA750msCallSendsExactlyTwoAttempts) {
    heartbeat(*face);
    face->set_ack({.mode = peer::AckScript::Mode::never});
    vk::log::ScopedCapture capture(vk::log::Level::info);
    auto h = call(ControlAction::start, 750ms);
    const time::Instant start = link.clock.now();
    auto r = finish(h);
    EXPECT_EQ(r, std::unexpected(audio("键盘 Wi-Fi 控制 start 未确认（750ms 内重试 2 次）：等待固件 ACK 超时")));
    EXPECT_EQ(link.clock.now() - start, 550ms) << "the second window ends the call";
    EXPECT_TRUE(capture.sink().contains("attempt=1 route_generation="));
    EXPECT_TRUE(capture.sink().contains("attempt=2 route_generation="));
    bool at_zero = false, at_400 = false;
    for (const auto& line : capture.sink().lines()) {
        if (!line.text.starts_with("RE Dedizoda Wi-Fi control tx ")) continue;
        at_zero |= line.text.find("attempt=1") != std::string::npos && line.text.ends_with("elapsed_ms=0");
        at_400 |= line.text.find("attempt=2") != std::string::npos && line.text.ends_with("elapsed_ms=400");
    }
    EXPECT_TRUE(at_zero && at_400);
    ASSERT_TRUE(face->wait_for_commands(2));
    const auto commands = face->commands();
    ASSERT_EQ(commands.size(), 2u);
    // Both attempts reuse the call's single sequence number, so their bytes are identical.
    EXPECT_EQ(commands[0].bytes, commands[1].bytes) << "a resend repeats the same bytes";
    EXPECT_FALSE(commands[0].tagged);
}

TEST_F(Control, AnUntaggedAcknowledgementConfirmsAnUnsignedCommandAndARefusalEndsTheCall) {
    heartbeat(*face);
    auto h = call(ControlAction::stop, 750ms);
    acknowledgements(1);
    EXPECT_EQ(finish(h), (Result<void, error::AppError>{}));

    // A non-zero status is a refusal, so the call ends on the first matched acknowledgement
    // instead of resending.
    face->set_ack({.status = 9});
    auto refused = call(ControlAction::keepalive, 5s);
    acknowledgements(2);
    const time::Instant start = link.clock.now();
    EXPECT_EQ(finish(refused), std::unexpected(audio("固件返回未知状态 9")));
    EXPECT_LT(link.clock.now() - start, 100ms) << "no retry after a refusal";
    const auto commands = face->commands();
    ASSERT_EQ(commands.size(), 2u);
    // Each call takes the next sequence number, including the refused one.
    EXPECT_EQ(commands[1].sequence, commands[0].sequence + 1) << "one sequence number per call";

    // A tagged acknowledgement never answers an unsigned command, nor one from another port.
    face->set_credentials(testing::peer_credentials());
    face->set_ack({.force_tagged = true});
    auto tagged = call(ControlAction::start, 750ms);
    acknowledgements(3);
    EXPECT_FALSE(finish(tagged));
    face->set_credentials(std::nullopt);
    // The other port's acknowledgement is not stored, so the call times out; the loop below checks
    // every stored sender.
    face->set_ack({.from_other_port = true});
    auto other_port = call(ControlAction::start, 750ms);
    EXPECT_FALSE(finish(other_port));
    for (const auto& ack : link.lock()->acknowledgements) {
        EXPECT_EQ(ack.sender, face->endpoint()) << "another port's acknowledgement is not stored";
    }
}

TEST_F(Control, OnEveryAddressCommandsReachTheRouteInEitherFamily) {
    if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    // With the wildcard bind, one socket serves IPv4 and IPv6 keyboards; the v4, v6, v4 order also
    // checks switching back.
    link.control->bind_address = net::IPV4_ANY;  // the program's default: one socket for both families
    const std::uint16_t every = free_port();
    ASSERT_TRUE(link.ensure(every));
    peer::WifiFace v4({net::IPV4_LOOPBACK, every});
    peer::WifiFace v6({net::IPV6_LOOPBACK, every}, net::IPV6_LOOPBACK);
    for (peer::WifiFace* keyboard : {&v4, &v6, &v4}) {
        heartbeat(*keyboard);  // a new route: the old acknowledgements are dropped
        const std::size_t before = keyboard->commands().size();
        auto h = call(ControlAction::start, 750ms);
        // One acknowledgement suffices each round because a new route drops those stored before
        // it.
        acknowledgements(1);
        EXPECT_EQ(finish(h), (Result<void, error::AppError>{})) << keyboard->endpoint().text();
        EXPECT_EQ(keyboard->commands().size(), before + 1) << keyboard->endpoint().text();
        EXPECT_EQ(link.lock()->acknowledgements.back().sender, keyboard->endpoint());
    }
}

TEST_F(Control, ASignedRouteSignsTheCommandAndWantsATaggedAcknowledgement) {
    const auto c = testing::peer_credentials();
    link.configure(c);
    face->set_credentials(c);
    heartbeat(*face, {.signed_control = true});
    auto h = call(ControlAction::start, 750ms);
    acknowledgements(1);
    EXPECT_EQ(finish(h), (Result<void, error::AppError>{}));
    auto commands = face->commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].tagged);
    EXPECT_TRUE(commands[0].tag_valid);

    // A signed route rejects an untagged acknowledgement, so the call times out after two attempts
    // like an unanswered one.
    face->set_ack({.force_untagged = true});
    auto untagged = call(ControlAction::stop, 750ms);
    acknowledgements(2);
    EXPECT_EQ(finish(untagged),
              std::unexpected(audio("键盘 Wi-Fi 控制 stop 未确认（750ms 内重试 2 次）：等待固件 ACK 超时")));

    // The signed bit without a key fails every call.
    link.lock()->speaker_sync_key.reset();
    auto keyless = call(ControlAction::keepalive, 750ms);
    EXPECT_EQ(finish(keyless), std::unexpected(audio("键盘认证控制路由缺少同步密钥，请重新同步键盘设置")));
}

TEST_F(Control, AStaleRouteFailsAShortCallAtOnceAndIsWaitedOnByAPatientOne) {
    heartbeat(*face);
    // 31 s without a heartbeat leaves the route stale.
    advance(31s);
    // 750 ms truncates to 0 whole seconds, so the call is not patient and fails without sleeping.
    auto quick = call(ControlAction::keepalive, 750ms);
    EXPECT_TRUE(quick.is_finished()) << "at once";
    EXPECT_EQ(finish(quick), std::unexpected(audio("键盘 Wi-Fi 控制不可用：键盘心跳已过期")));

    // 5 s is patient: the call polls every 50 ms, and the 50 ms advance after the heartbeat lets
    // the next poll see the fresh route.
    auto patient = call(ControlAction::start, 5s);
    advance(1s);
    EXPECT_FALSE(patient.is_finished());
    heartbeat(*face);
    advance(50ms);
    acknowledgements(1);
    EXPECT_EQ(finish(patient), (Result<void, error::AppError>{}));

    // Without any heartbeat the text names the budget.
    link.lock()->forget_route();
    // With no route even this call waits out its whole budget, and the message states it as 2000
    // ms.
    auto never = call(ControlAction::start, 2s);
    const time::Instant start = link.clock.now();
    EXPECT_EQ(finish(never),
              std::unexpected(audio("键盘 Wi-Fi 控制不可用：2000ms 内未收到键盘心跳，无法学习控制地址")));
    EXPECT_EQ(link.clock.now() - start, 2s);

    // An inactive listener fails at the first check, ahead of any route test.
    link.lock()->active = false;
    auto stopped = call(ControlAction::start, 2s);
    EXPECT_EQ(finish(stopped), std::unexpected(audio("键盘 Wi-Fi 控制不可用：App UDP 监听未运行")));
}

TEST_F(Control, ARouteChangeMidCallMovesTheNextAttemptToTheNewRouteWithTheSameSequence) {
    heartbeat(*face);
    face->set_ack({.mode = peer::AckScript::Mode::never});
    peer::WifiFace moved({net::IPV4_LOOPBACK, port});
    auto h = call(ControlAction::start, 5s);
    ASSERT_TRUE(face->wait_for_commands(1));
    // The old route's late acknowledgement, then heartbeats from the new port.
    heartbeat(moved);
    // This late reply comes after the route changed, so the wait sees the change and ends the
    // attempt without matching it.
    face->send(peer::acknowledgement(face->commands()[0].bytes, 0, nullptr));
    advance(10ms);   // the attempt sees the new generation,
    advance(250ms);  // pauses, and sends again to the new route
    ASSERT_TRUE(moved.wait_for_commands(1));
    acknowledgements(1);
    EXPECT_EQ(finish(h), (Result<void, error::AppError>{}));
    EXPECT_EQ(face->commands().size(), 1u);
    ASSERT_EQ(moved.commands().size(), 1u);
    EXPECT_EQ(moved.commands()[0].sequence, face->commands()[0].sequence);
}

TEST_F(Control, AConfirmedStopIsNotRepeatedWithinTenSeconds) {
    // The window is inclusive: at 9 s and at exactly 10 s this session's Stop stays suppressed,
    // another session's never is, and at 11 s it is allowed again.
    EXPECT_TRUE(should_send_keyboard_stop_control(*link.control, SESSION));
    mark_keyboard_stop_control_confirmed(*link.control, SESSION);
    advance(9s);
    EXPECT_FALSE(should_send_keyboard_stop_control(*link.control, SESSION));
    EXPECT_TRUE(should_send_keyboard_stop_control(*link.control, SESSION + 1));
    advance(1s);
    EXPECT_FALSE(should_send_keyboard_stop_control(*link.control, SESSION)) << "10.0 s still counts";
    advance(1s);
    EXPECT_TRUE(should_send_keyboard_stop_control(*link.control, SESSION));
}

TEST_F(Control, TheKeepaliveRenewsEverySecondRestartsAStalledStreamAndEndsWithTheStream) {
    heartbeat(*face);
    vk::log::ScopedCapture capture(vk::log::Level::debug);
    {
        auto rt = link.lock();
        // One delivery at time 0 makes audio_gap true once two whole seconds pass without another.
        rt->active_session = SESSION;
        rt->routed_packets = 1;
        rt->last_delivery_at = link.clock.now();
    }
    runtime->spawn_detached(keyboard_wifi_keepalive(link.control, SESSION));
    runtime->run_until_idle();
    // The n-th command goes out, is acknowledged and matched.
    auto step = [&](std::size_t n) {
        ASSERT_TRUE(face->wait_for_commands(n));
        const auto c = face->commands()[n - 1];
        ASSERT_TRUE(link.wait([&](const KeyboardAudioRuntime& rt) {
            for (const auto& ack : rt.acknowledgements) {
                if (ack.sequence == c.sequence && ack.action == c.action) return true;
            }
            return false;
        }));
        // The extra 10 ms ends the call's ACK_POLL sleep so it sees the stored acknowledgement and
        // returns.
        advance(10ms);
    };
    // At 1 s the delivery is 1 s old, so a keepalive goes out; near 2 s the gap triggers Stop then
    // Start, and later stalls wait until the last restart is at least 5 whole seconds old.
    advance(1s);
    step(1);  // 1.0 s: keepalive
    advance(1s);
    step(2);  // 2.01 s: no audio for 2 s: Stop,
    advance(100ms);
    step(3);  // 100 ms later Start
    for (std::size_t n = 4; n <= 7; ++n) {
        advance(1s);
        step(n);  // keepalives while the last restart is under 5 s old
    }
    advance(1s);
    step(8);  // 7.17 s: the next restart
    advance(100ms);
    step(9);
    std::vector<int> actions;
    for (const auto& c : face->commands()) actions.push_back(c.action);
    // The codes follow the step comments: keepalive, stop, start, four keepalives, stop, start.
    EXPECT_EQ(actions, (std::vector<int>{3, 2, 1, 3, 3, 3, 3, 2, 1}));
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda PCM stream stalled; restarting Wi-Fi audio session=42"));
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda PCM stream restarted after packet gap session=42"));

    link.lock()->active_session.reset();
    advance(1s);
    // With active_session cleared, the task ends at its next tick.
    EXPECT_EQ(runtime->live_tasks(), 0u) << "the task ends once the stream is detached";
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda Wi-Fi keepalive ended session=42"));
}

TEST_F(Control, FailedKeepalivesAreLoggedOnTheFirstAndEveryFifthAndNeverSendAStart) {
    heartbeat(*face);
    face->set_ack({.mode = peer::AckScript::Mode::never});
    link.lock()->active_session = SESSION;
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    runtime->spawn_detached(keyboard_wifi_keepalive(link.control, SESSION));
    runtime->run_until_idle();
    // A tick every second, each call failing 550 ms later: ten calls in 15.5 s.
    for (int step = 0; step < 1560; ++step) advance(10ms);
    std::size_t warnings = 0;
    for (const auto& line : capture.sink().lines()) warnings += line.text.starts_with("RE Dedizoda Wi-Fi keepalive 未确认 ") ? 1 : 0;
    EXPECT_EQ(warnings, 3u) << "the 1st, 5th and 10th";
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda Wi-Fi keepalive 未确认 5 次"));
    // No audio was ever routed, so no gap arises and every command is a keepalive despite the
    // failures.
    for (const auto& c : face->commands()) EXPECT_EQ(c.action, 3);
    link.lock()->active_session.reset();
    for (int step = 0; step < 200 && runtime->live_tasks() > 0; ++step) advance(10ms);
}

TEST_F(Control, TheCleanUpStopsConfirmsAndFollowsUp) {
    heartbeat(*face);
    vk::log::ScopedCapture capture(vk::log::Level::debug);
    runtime->spawn_detached(keyboard_wifi_stop_cleanup(link.control, SESSION, "keyboard_start_failed"));
    runtime->run_until_idle();
    acknowledgements(1);
    advance(10ms);
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda stale session cleanup confirmed session=42 reason=keyboard_start_failed"));
    // The confirmed Stop is recorded, so another Stop for this session would be suppressed.
    EXPECT_FALSE(should_send_keyboard_stop_control(*link.control, SESSION));
    // The follow-up comes 250 ms after the confirmation, which was seen at 0
    // or at 10 ms (the acknowledgement crosses a real socket).
    advance(230ms);
    EXPECT_EQ(face->commands().size(), 1u);
    advance(20ms);
    ASSERT_TRUE(face->wait_for_commands(2));
    acknowledgements(2);
    advance(10ms);
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda stale session cleanup follow-up confirmed session=42"));
    const auto commands = face->commands();
    EXPECT_EQ(commands[0].action, 2);
    EXPECT_EQ(commands[1].action, 2);
    // Both Stops were confirmed and the clean-up task has ended.
    EXPECT_EQ(runtime->live_tasks(), 0u);
}

}  // namespace
}  // namespace vk::ai_keyboard_audio
