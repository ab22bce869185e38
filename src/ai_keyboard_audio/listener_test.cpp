/*
 * Drives the UDP listener end to end through testing::Link, whose control runs on a manual clock.
 * Link.ensure starts or reuses the listener, peer WifiFace objects send real heartbeats over
 * loopback, and link.wait or wait_heartbeats poll the runtime until the listener thread has acted.
 * The tests cover reuse and port changes, bind and spawn failures, a thread that dies or loses its
 * socket, credential changes, heartbeats from both address families, the freshness windows and the
 * logged outcome of a configured start.
 */
#include "ai_keyboard_audio/testing.hpp"

#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/thread/thread.hpp"

#include <cerrno>

namespace vk::ai_keyboard_audio {
namespace {

using testing::Link;
using testing::free_port;
namespace peer = peers::keyboard;

// Counts live threads by the name the system lists, so a thread that was not joined would still
// show up here.
int listener_threads() {
    int n = 0;
    for (const auto& name : thread::process_thread_names()) n += name == thread::os_name(LISTENER_THREAD_NAME) ? 1 : 0;
    return n;
}

TEST(KeyboardUdpListener, AHealthyListenerIsReusedAndAPortChangeJoinsTheOldThreadFirst) {
    Link link;
    const std::uint16_t first = free_port();
    ASSERT_TRUE(link.ensure(first));
    std::shared_ptr<net::UdpSocket> socket;
    {
        auto rt = link.lock();
        EXPECT_TRUE(rt->active);
        EXPECT_EQ(rt->capture, CaptureState::listening);
        EXPECT_EQ(rt->port, first);
        socket = rt->socket;
    }
    EXPECT_EQ(listener_threads(), 1);
    EXPECT_TRUE(speaker_wifi_listener_is_active(*link.control));

    // The same port: at once, no new socket, no settle.
    ASSERT_TRUE(ensure_udp_listener(*link.control, first));
    EXPECT_EQ(link.lock()->socket, socket);
    // The test's share of the old socket is dropped, or the old port could not be bound again
    // further down.
    socket.reset();

    const std::uint16_t second = free_port();
    ASSERT_TRUE(link.ensure(second));
    EXPECT_EQ(link.lock()->port, second);
    EXPECT_TRUE(link.lock()->retired_threads.empty());
    EXPECT_EQ(thread::listed_threads_once(LISTENER_THREAD_NAME, 1), 1u) << "the old thread was joined before the new one started";
    // Succeeds only once the old thread and the runtime have both let the old socket go.
    EXPECT_TRUE(net::UdpSocket::bind(net::IPV4_LOOPBACK, first)) << "the old port is free again";
}

TEST(KeyboardUdpListener, APortHeldElsewhereFailsTheStartAndShowsTheSystemsText) {
    Link link;
    // Port 0 lets the system pick a free port, and holder keeps it bound so that the listener's
    // own bind fails.
    auto holder = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
    ASSERT_TRUE(holder);
    const std::uint16_t port = holder->local_port();
    auto started = link.ensure(port);
    const std::string text = fmt::format("键盘麦克风监听 127.0.0.1:{} 失败：Address already in use (os error 98)", port);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), error::AppError::audio(text));
    auto rt = link.lock();
    // A failed start records the port and the same text as last_error, and the status reports
    // capture "error".
    EXPECT_FALSE(rt->active);
    EXPECT_EQ(rt->capture, CaptureState::error);
    EXPECT_EQ(rt->port, port);
    EXPECT_EQ(rt->last_error, text);
    EXPECT_EQ(rt->status(link.clock.now()).capture, "error");
}

TEST(KeyboardUdpListener, AListenerThatEndedOrLostItsPortIsFoundByTheNextHealthRefresh) {
    Link link;
    const std::uint16_t port = free_port();
    ASSERT_TRUE(link.ensure(port));

    // A receive error ends the thread from inside: capture "error" with the system's text.
    {
        // The injected EBADF lasts for this scope only; the listener itself clears active and
        // records the system's text.
        net::ReceiveFailureForTest fault(port, EBADF);
        ASSERT_TRUE(link.wait([](const KeyboardAudioRuntime& rt) { return !rt.active; }));
    }
    ASSERT_TRUE(link.wait([](const KeyboardAudioRuntime& rt) { return rt.listener_thread->is_finished(); }));
    {
        auto rt = link.lock();
        EXPECT_EQ(rt->capture, CaptureState::error);
        EXPECT_EQ(rt->last_error, "Bad file descriptor (os error 9)");
    }
    EXPECT_FALSE(speaker_wifi_listener_is_active(*link.control));
    // Not active: the next start binds again.
    ASSERT_TRUE(link.ensure(port));
    EXPECT_TRUE(link.lock()->active);

    // A thread gone with its socket leaves the port free: "not held".
    {
        auto rt = link.lock();
        // Both the stop flag and the runtime's socket share are cleared, so nothing holds the port
        // once the thread ends.
        rt->stop_flag->store(true);
        rt->socket.reset();
    }
    ASSERT_TRUE(link.wait([](const KeyboardAudioRuntime& rt) { return rt.listener_thread->is_finished(); }));
    // The thread lets its share of the socket go as it ends, perhaps just after.
    ASSERT_TRUE(link.wait([&](const KeyboardAudioRuntime&) {
        return net::UdpSocket::bind(net::IPV4_LOOPBACK, port).has_value();
    }));
    {
        auto rt = link.lock();
        rt->confirmation_active = true;
        // Called under the data guard, so the finished thread cannot be joined here; it moves to
        // retired_threads, and the running microphone test is ended too.
        refresh_listener_health(*link.control, *rt);
        EXPECT_FALSE(rt->active);
        EXPECT_FALSE(rt->confirmation_active);
        EXPECT_EQ(rt->last_error, "App UDP 监听没有占用端口，请重新启动测试");
        EXPECT_EQ(rt->retired_threads.size(), 1u) << "given up unjoined, kept for a later join";
    }

    // A thread that died while its socket is still shared: "task ended".
    ASSERT_TRUE(link.ensure(port));
    EXPECT_TRUE(link.lock()->retired_threads.empty()) << "the next start joined the retired thread";
    link.lock()->stop_flag->store(true);
    ASSERT_TRUE(link.wait([](const KeyboardAudioRuntime& rt) { return rt.listener_thread->is_finished(); }));
    auto rt = link.lock();
    refresh_listener_health(*link.control, *rt);
    EXPECT_EQ(rt->capture, CaptureState::error);
    EXPECT_EQ(rt->last_error, "App UDP 监听任务已结束，请重新启动测试");
}

TEST(KeyboardUdpListener, AThreadThatCannotStartIsAnAudioError) {
    Link link;
    // Spawning a thread with the listener's name fails with EAGAIN while refuse lives.
    thread::SpawnFailureForTest refuse(std::string(LISTENER_THREAD_NAME), EAGAIN);
    auto started = link.ensure(free_port());
    ASSERT_FALSE(started);
    // On failure the debug text is printed, to show which error came back instead.
    EXPECT_TRUE(started.error().technical_text().starts_with("启动键盘麦克风监听线程失败：")) << started.error().debug_text();
}

TEST(KeyboardUdpListener, SameCredentialsKeepTheRouteAndANewEpochStartsANewGeneration) {
    Link link;
    const std::uint16_t port = free_port();
    auto c = testing::peer_credentials();
    link.configure(c);
    ASSERT_TRUE(link.ensure(port));
    peer::WifiFace face({net::IPV4_LOOPBACK, port});
    face.set_credentials(c);
    face.send_heartbeat({});
    ASSERT_TRUE(link.wait_heartbeats(1));
    const std::uint64_t generation = link.lock()->route_generation;
    EXPECT_TRUE(link.lock()->route_authenticated);

    // Hex decoding ignores case, so the same key in upper case counts as unchanged and the route
    // and its generation stay.
    link.configure(c, /*upper=*/true);  // the same key in upper case
    EXPECT_EQ(link.lock()->route_generation, generation);
    EXPECT_EQ(link.lock()->route, face.endpoint());

    // A new epoch is a credential change, so the route is forgotten, authentication cleared and
    // the generation moved on by one.
    c.epoch = 8;
    link.configure(c);
    auto rt = link.lock();
    EXPECT_EQ(rt->route_generation, generation + 1);
    EXPECT_FALSE(rt->route.has_value());
    EXPECT_FALSE(rt->route_authenticated);
    EXPECT_EQ(rt->speaker_sync_key_epoch, 8);
}

TEST(KeyboardUdpListener, OnEveryAddressAKeyboardIsHeardInItsOwnFamily) {
    // Every case needs an IPv6 source address, so a machine without ::1 cannot run the test.
    if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    log::ScopedCapture capture(log::Level::info);
    Link link;
    // Set explicitly, since the test depends on the wildcard bind that also hears IPv6 where the
    // system has it.
    link.control->bind_address = net::IPV4_ANY;  // the program's default
    const std::uint16_t port = free_port();
    const auto c = testing::peer_credentials();
    link.configure(c);
    ASSERT_TRUE(link.ensure(port));
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda UDP listener bound on 0.0.0.0:" + std::to_string(port)));

    struct Case {
        net::IpAddress from;
        std::string_view address_text;
    };
    // Back and forth, so that each family replaces the other's endpoint.
    const Case cases[] = {
        {net::IPV6_LOOPBACK, "[::1]:5000"},
        {net::IPV4_LOOPBACK, "127.0.0.1:5000"},
        {net::IPV6_LOOPBACK, "[::1]:5000"},
    };
    std::uint64_t heartbeats = 0;
    // Each face sends from k.from, so the route and the speaker address take that family. The
    // speaker address is the heartbeat's source IP with the advertised speaker_port 5000.
    for (const Case& k : cases) {
        peer::WifiFace face({k.from, port}, k.from);
        face.set_credentials(c);
        face.send_heartbeat({.speaker_ready = true, .speaker_port = 5000});
        // The count is cumulative across cases, so each wait needs one more heartbeat than the
        // last.
        ASSERT_TRUE(link.wait_heartbeats(++heartbeats)) << k.address_text;
        EXPECT_EQ(link.lock()->route, face.endpoint()) << k.address_text;
        const auto presence = speaker_wifi_endpoint_presence_snapshot(*link.control);
        ASSERT_TRUE(presence) << k.address_text;
        EXPECT_EQ(presence->speaker_address, (SocketAddress{k.from, 5000}));
        EXPECT_EQ(presence->availability, SpeakerWifiEndpointAvailability::ready);
        EXPECT_TRUE(capture.sink().contains(
            fmt::format("RE Dedizoda authenticated Wi-Fi speaker endpoint address={} epoch=7", k.address_text)))
            << k.address_text;
        EXPECT_TRUE(capture.sink().contains(
            fmt::format("RE Dedizoda Wi-Fi control heartbeat online peer={} ", face.endpoint().text())))
            << k.address_text;
    }
}

TEST(KeyboardUdpListener, TheEndpointLivesTwelveSecondsAndTheChannelHasFiveStates) {
    Link link;
    const std::uint16_t port = free_port();
    const auto c = testing::peer_credentials();
    link.configure(c);
    // Before any listener the state is listener_inactive, even with credentials configured.
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::listener_inactive);
    ASSERT_TRUE(link.ensure(port));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::heartbeat_missing);

    peer::WifiFace face({net::IPV4_LOOPBACK, port});
    // Accepted even though credentials are configured, since no authenticated heartbeat has come
    // yet under them; after one, a legacy heartbeat would be refused.
    face.send_heartbeat({});  // legacy: a route, no endpoint
    ASSERT_TRUE(link.wait_heartbeats(1));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::heartbeat_only);
    EXPECT_FALSE(speaker_wifi_endpoint_presence_snapshot(*link.control));

    face.set_credentials(c);
    // Authenticated but not ready gives an endpoint marked busy.
    face.send_heartbeat({.speaker_ready = false});
    ASSERT_TRUE(link.wait_heartbeats(2));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::busy);
    face.send_heartbeat({.speaker_ready = true, .speaker_port = 5000});
    ASSERT_TRUE(link.wait_heartbeats(3));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::ready);
    auto presence = speaker_wifi_endpoint_presence_snapshot(*link.control);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->speaker_address, (SocketAddress{net::IPV4_LOOPBACK, 5000}));
    EXPECT_EQ(presence->availability, SpeakerWifiEndpointAvailability::ready);
    EXPECT_EQ(presence->device_identity, c.device_identity);
    EXPECT_EQ(presence->speaker_sync_key, c.key);

    // The endpoint window is inclusive: at exactly 12 s the endpoint is still present, and at 12.5
    // s it is gone.
    link.clock.advance(std::chrono::seconds(12));
    EXPECT_TRUE(speaker_wifi_endpoint_presence_snapshot(*link.control)) << "12.0 s still counts";
    link.clock.advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(speaker_wifi_endpoint_presence_snapshot(*link.control));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::heartbeat_only);
    // 12 + 0.5 + 17.5 = 30.0 s since the last heartbeat, the inclusive edge of the route window; 1
    // ms more makes the route stale.
    link.clock.advance(std::chrono::milliseconds(17500));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::heartbeat_only)
        << "30.0 s still counts";
    link.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::heartbeat_missing);

    // With a poisoned runtime lock the snapshots report nothing: an inactive listener, no
    // endpoint, no error.
    sync::testing::poison(link.control->runtime);
    EXPECT_EQ(speaker_wifi_passive_channel_state_snapshot(*link.control), SpeakerWifiPassiveChannelState::listener_inactive);
    EXPECT_FALSE(speaker_wifi_listener_is_active(*link.control));
    EXPECT_FALSE(speaker_wifi_endpoint_presence_snapshot(*link.control));
    link.control->runtime.clear_poison();
}

TEST(KeyboardUdpListener, TheControlListenerStartsOnTheConfiguredPortAndLogsItsOutcome) {
    Link link;
    vk::log::ScopedCapture capture(vk::log::Level::info);
    config::AiKeyboardConfig k;
    k.audio_port = free_port();
    // The start blocks in its 20 ms settle on the manual clock, so it runs on its own thread; the
    // test waits for that pending sleep and advances the clock past it.
    std::thread t([&] { start_keyboard_wifi_control_listener(*link.control, k); });
    ASSERT_TRUE(link.clock.wait_for_pending(1));
    link.clock.advance(LISTENER_SETTLE);
    t.join();
    EXPECT_TRUE(capture.sink().contains(fmt::format("RE Dedizoda Wi-Fi control listener ready on UDP {}", k.audio_port)));

    sync::testing::poison(link.control->lifecycle_lock);
    // A poisoned lifecycle lock is logged, not returned, and the start is given up.
    start_keyboard_wifi_control_listener(*link.control, k);
    EXPECT_TRUE(capture.sink().contains(
        "RE Dedizoda Wi-Fi control listener lifecycle lock failed: internal: 键盘麦克风生命周期锁已损坏"));
    link.control->lifecycle_lock.clear_poison();

    auto holder = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
    // The port is already held, so the bind fails and the failure is logged with its audio error
    // text.
    k.audio_port = holder->local_port();
    start_keyboard_wifi_control_listener(*link.control, k);
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda Wi-Fi control listener start failed: audio: 键盘麦克风监听 127.0.0.1:"));
}

TEST(KeyboardMicrophoneConfigured, NeedsANetworkAHostAndAPort) {
    config::AiKeyboardConfig k;
    k.wifi_ssid = "Home";
    k.audio_host = "192.168.1.9";
    k.audio_port = 50000;
    EXPECT_TRUE(keyboard_microphone_is_configured(k));
    auto with = [&](auto change) {
        config::AiKeyboardConfig c = k;
        change(c);
        return keyboard_microphone_is_configured(c);
    };
    // Whitespace-only values such as spaces or a tab count as blank.
    EXPECT_FALSE(with([](auto& c) { c.audio_host = "   "; }));
    EXPECT_FALSE(with([](auto& c) { c.wifi_ssid = "\t"; }));
    EXPECT_FALSE(with([](auto& c) { c.audio_port = 0; }));
}

}  // namespace
}  // namespace vk::ai_keyboard_audio
