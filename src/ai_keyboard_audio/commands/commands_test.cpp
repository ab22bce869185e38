/*
 * Tests the three microphone test commands end to end through the settings page dispatch, with a
 * real loopback UDP listener on a port the OS picked. The fixture points the control at a manual
 * clock and loopback and stores the port in the keyboard settings. invoke runs each command on a
 * page thread while the main thread advances the clock past every settle sleep. The tests check
 * the JSON status, the log lines, the lease and blocks_app_update.
 */
#include "ai_keyboard_audio/commands/commands.hpp"

#include "base/async/channel.hpp"
#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/time/manual_clock.hpp"
#include "ipc/dispatch.hpp"
#include "keyboard_microphone_lease/lease.hpp"
#include "settings/test_support.hpp"
#include "state/app_state.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace vk::ai_keyboard_audio {
namespace {

using shell::testing::IpcReply;
namespace peer = peers::keyboard;

// The &= keeps false once any bind fails, so the result is true only when all three commands were
// bound.
bool bind_mic_test_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::start_ai_keyboard_mic_test>(&start_ai_keyboard_mic_test, ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::stop_ai_keyboard_mic_test>(&stop_ai_keyboard_mic_test, ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::get_ai_keyboard_mic_test_status>(&get_ai_keyboard_mic_test_status,
                                                                     ipc::state<state::AppState>());
    return all;
}

// Binding port 0 lets the OS choose a free port. The socket is destroyed at the end of the
// expression, leaving only the number for the listener to bind.
std::uint16_t free_port() { return net::UdpSocket::bind(net::IPV4_LOOPBACK, 0)->local_port(); }

class MicTestCommands : public ::testing::Test {
protected:
    MicTestCommands() {
        // The control must use the manual clock before any command runs, since its settle sleeps
        // and its status ages read this clock.
        control().clock = &clock;
        control().bind_address = net::IPV4_LOOPBACK;
        port = free_port();
        (*env.state()->user_settings->keyboard.lock())->audio_port = port;
    }
    // shutdown joins the listener thread so it does not outlive the fixture.
    ~MicTestCommands() override { control().shutdown(); }

    KeyboardAudioControl& control() { return *env.state()->keyboard_audio; }

    // A command through the page, the clock moved past each settle it sleeps.
    IpcReply invoke(std::string_view command) {
        IpcReply reply;
        std::atomic<bool> done{false};
        std::thread page([&] {
            reply = env.page().invoke(command);
            done.store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            // A pending sleeper is a settle sleep of the command, and advancing by LISTENER_SETTLE
            // wakes it. The 10 s real-time deadline bounds a command that never returns.
            if (clock.pending() > 0) clock.advance(LISTENER_SETTLE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        page.join();
        return reply;
    }

    time::ManualClock clock;
    settings::testing::SettingsEnv env{bind_mic_test_commands};
    std::uint16_t port = 0;
};

// The expected status of a fresh listener with no packets: every counter is zero, nothing is
// null-valued but the optional fields, and the control route is not ready. Only confirmation, port
// and uptime vary.
std::string status_json(bool confirmation, std::uint16_t port, std::uint64_t uptime) {
    return fmt::format(
        R"({{"active":true,"confirmation_active":{},"capture":"listening","port":{},"packets":0,"bytes":0,)"
        R"("uptime_ms":{},"last_packet_age_ms":null,"last_rms":0.0,"peak_rms":0.0,"last_peer":null,"last_error":null,)"
        R"("sequence_gap_packets":0,"sequence_resets":0,"out_of_order_packets":0,"max_packet_gap_ms":0,)"
        R"("wifi_control_ready":false,"wifi_control_peer":null,"wifi_control_heartbeat_count":0}})",
        confirmation, port, uptime);
}

TEST_F(MicTestCommands, StartHoldsTheLeaseStopKeepsTheListenerAndASecondStartIsRefused) {
    vk::log::ScopedCapture capture(vk::log::Level::info);
    IpcReply started = invoke("start_ai_keyboard_mic_test");
    ASSERT_TRUE(started.ok) << started.value;
    // The uptime of 20 is one settle step. The clock moves only while a sleep is pending, and
    // uptime counts from start_mic_confirmation's own reset, so only its final settle adds to it.
    EXPECT_EQ(started.value, status_json(true, port, 20));
    EXPECT_TRUE(capture.sink().contains(fmt::format("Starting RE Dedizoda microphone confirmation on UDP {}", port)));
    EXPECT_TRUE(capture.sink().contains(fmt::format("RE Dedizoda microphone confirmation active on UDP {}", port)));
    const auto lease_path = *keyboard_microphone_lease::default_lease_path();
    EXPECT_TRUE(keyboard_microphone_lease::held_in_process(lease_path));
    EXPECT_EQ(control().blocks_app_update(), true);

    // The lease is still held by this process, so the second start fails at try_acquire before
    // touching the listener, and the lease's refusal comes back as an Audio error.
    IpcReply again = invoke("start_ai_keyboard_mic_test");
    ASSERT_FALSE(again.ok);
    EXPECT_NE(again.value.find(R"("kind":"Audio")"), std::string::npos) << again.value;
    EXPECT_TRUE(capture.sink().contains(
        "start_ai_keyboard_mic_test failed: audio: Wi-Fi 键盘麦克风测试 无法开始：另一 Vellumkey 进程正在使用键盘麦克风"));

    // Before any audio the age is null and the uptime a number.
    IpcReply status = invoke("get_ai_keyboard_mic_test_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value, status_json(true, port, 20));
    EXPECT_TRUE(capture.sink().contains(fmt::format(
        "RE Dedizoda UDP listener status requested: active=true capture=listening port={} packets=0 bytes=0", port)));

    IpcReply stopped = invoke("stop_ai_keyboard_mic_test");
    ASSERT_TRUE(stopped.ok);
    // Uptime is still 20 because neither the refused start nor the status call sleeps, so the
    // clock has not moved.
    EXPECT_EQ(stopped.value, status_json(false, port, 20));
    EXPECT_FALSE(keyboard_microphone_lease::held_in_process(lease_path));
    EXPECT_EQ(control().blocks_app_update(), false);
    // Stop ends only the confirmation; the listener stays for the control route.
    EXPECT_TRUE(speaker_wifi_listener_is_active(control()));
}

TEST_F(MicTestCommands, AnAttachedRecordingStreamRefusesTheTestAndLeavesTheLeaseFree) {
    // A sender placed in the runtime stands for an attached recording stream.
    auto [tx, rx] = async::bounded<audio::AudioChunk>(4);
    (*control().lock())->chunk_sender = std::make_shared<ChunkSender>(std::move(tx));
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    IpcReply refused = invoke("start_ai_keyboard_mic_test");
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(capture.sink().contains(std::string("start_ai_keyboard_mic_test failed: audio: ") + std::string(STREAM_ATTACHED)));
    // The lease taken before the stream check was released when start returned.
    EXPECT_FALSE(keyboard_microphone_lease::held_in_process(*keyboard_microphone_lease::default_lease_path()));
}

TEST_F(MicTestCommands, TheStatusShowsWhatTheKeyboardSends) {
    ASSERT_TRUE(invoke("start_ai_keyboard_mic_test").ok);
    // The face sends from its own socket to the listener's port, so its endpoint becomes both
    // last_peer and the control route peer.
    peer::WifiFace face({net::IPV4_LOOPBACK, port});
    face.send_heartbeat({});
    std::vector<std::int16_t> samples(320, 16384);
    // 320 samples of 16384 form a constant signal whose RMS is 16384/32767, about 0.5. The 640
    // bytes expected below are those 320 samples at two bytes each.
    face.send(peer::audio_packet(9, 1, 20, samples));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in real time for the listener thread to count the packet before the clock moves, so
    // the packet is stamped at the pre-advance instant.
    while ((*control().lock())->packets == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The age of 1500 is this advance. The uptime of 1520 is this advance plus the 20 ms settle
    // after the reset.
    clock.advance(std::chrono::milliseconds(1500));
    IpcReply status = invoke("get_ai_keyboard_mic_test_status");
    ASSERT_TRUE(status.ok);
    const std::string rms = fmt::format("{}", 16384.0f / 32767.0f);
    const std::string peer_text = face.endpoint().text();
    EXPECT_EQ(status.value,
              fmt::format(R"({{"active":true,"confirmation_active":true,"capture":"listening","port":{},"packets":1,"bytes":640,)"
                          R"("uptime_ms":1520,"last_packet_age_ms":1500,"last_rms":{},"peak_rms":{},"last_peer":"{}","last_error":null,)"
                          R"("sequence_gap_packets":0,"sequence_resets":0,"out_of_order_packets":0,"max_packet_gap_ms":0,)"
                          R"("wifi_control_ready":true,"wifi_control_peer":"{}","wifi_control_heartbeat_count":1}})",
                          port, rms, rms, peer_text, peer_text));
}

TEST_F(MicTestCommands, APoisonedStateLockIsAnInternalErrorOfThePage) {
    // A poisoned runtime lock turns the status into an Internal error. clear_poison restores the
    // lock for the next check.
    sync::testing::poison(control().runtime);
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    IpcReply status = invoke("get_ai_keyboard_mic_test_status");
    ASSERT_FALSE(status.ok);
    EXPECT_NE(status.value.find(R"("kind":"Internal")"), std::string::npos) << status.value;
    EXPECT_TRUE(capture.sink().contains("get_ai_keyboard_mic_test_status failed: internal: 键盘麦克风测试状态锁已损坏"));
    control().runtime.clear_poison();

    // Stop takes the lifecycle lock before the runtime lock, so poisoning it alone makes stop fail
    // with the lifecycle text.
    sync::testing::poison(control().lifecycle_lock);
    EXPECT_FALSE(invoke("stop_ai_keyboard_mic_test").ok);
    EXPECT_TRUE(capture.sink().contains("stop_ai_keyboard_mic_test failed: internal: 键盘麦克风生命周期锁已损坏"));
    control().lifecycle_lock.clear_poison();
}

}  // namespace
}  // namespace vk::ai_keyboard_audio
