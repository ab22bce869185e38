#include "ai_keyboard_audio/recording/wifi_input.hpp"

#include "ai_keyboard_audio/testing.hpp"
#include "ai_keyboard_audio/wifi_control.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vk::ai_keyboard_audio {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace wifi_input_cases {

using namespace std::chrono_literals;
using testing::Link;
using testing::free_port;
namespace peer = peers::keyboard;
namespace session = recording::session;

constexpr std::uint64_t SESSION = 31;

TEST(WifiRecordingInput, ACommittedCaptureDeliversChunksAndItsPauseStopsTheKeyboardOnce) {
    Link link;
    const std::uint16_t port = free_port();
    ASSERT_TRUE(link.ensure(port));
    peer::WifiFace face({net::IPV4_LOOPBACK, port});
    face.send_heartbeat({});
    ASSERT_TRUE(link.wait_heartbeats(1));
    auto runtime = async::Runtime::driven("wifi-recording-test");

    auto started = start_keyboard_audio_input(link.control, port, SESSION, false);
    ASSERT_TRUE(started);
    auto chunks = started->take_receiver();
    session::RecordingAudioInput input(session::RecordingAudioInput::Source(make_wifi_recording_input(std::move(*started))),
                                       link.clock);
    EXPECT_FALSE(input.is_computer());
    for (std::uint32_t seq = 1; seq <= 2; ++seq) {
        face.send(peer::audio_packet(SESSION, seq, seq * 20, std::vector<std::int16_t>(320, 100)));
    }
    ASSERT_TRUE(link.wait_audio(2));
    ASSERT_TRUE(chunks->try_recv().has_value());

    auto pause = [&] {
        auto h = runtime->spawn(input.pause_and_finalize());
        runtime->run_until_idle();
        for (int i = 0; i < 200 && !h.is_finished(); ++i) {
            // Each acknowledgement is stored before time moves on (the Stop crosses a
            // real socket: it may not have reached the keyboard yet).
            (void)face.wait_for_commands(1);
            const auto n = face.commands().size();
            if (n > 0) {
                (void)link.wait([&](const KeyboardAudioRuntime& rt) {
                    return !rt.acknowledgements.empty() && rt.acknowledgements.back().sequence == face.commands().back().sequence;
                });
            }
            link.clock.advance(10ms, runtime->settler());
        }
        EXPECT_TRUE(h.is_finished());
        return h.wait();
    };
    auto residual = pause();
    ASSERT_TRUE(residual && *residual);
    EXPECT_TRUE((*residual)->empty());
    ASSERT_TRUE(face.wait_for_commands(1));
    ASSERT_EQ(face.commands().size(), 1u);
    EXPECT_EQ(face.commands()[0].action, 2);
    EXPECT_EQ(face.commands()[0].session_id, SESSION);
    EXPECT_EQ(link.lock()->chunk_sender, nullptr) << "detached";
    EXPECT_EQ(link.control->blocks_app_update(), false);

    // Within 10 s a second pause sends no Stop.
    link.clock.advance(5s, runtime->settler());
    auto again = pause();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(face.commands().size(), 1u);
    runtime->shutdown();
}

// The keepalive may be in the middle of a call (resending an unanswered
// keepalive) when the recording pauses: it is ended before the Stop goes out,
// so the keyboard gets nothing of it after the Stop. The keyboard answers
// nothing here, so every command is resent until its budget ends.
TEST(WifiRecordingInput, NoKeepaliveFollowsThePausesStop) {
    Link link;
    const std::uint16_t port = free_port();
    ASSERT_TRUE(link.ensure(port));
    peer::WifiFace face({net::IPV4_LOOPBACK, port});
    face.set_ack({.mode = peer::AckScript::Mode::never});
    face.send_heartbeat({});
    ASSERT_TRUE(link.wait_heartbeats(1));
    auto runtime = async::Runtime::driven("wifi-keepalive-test");
    log::ScopedCapture capture;

    auto started = start_keyboard_audio_input(link.control, port, SESSION, false);
    ASSERT_TRUE(started);
    auto chunks = started->take_receiver();
    session::RecordingAudioInput input(
        session::RecordingAudioInput::Source(make_wifi_recording_input(std::move(*started), runtime->executor())),
        link.clock);
    face.send(peer::audio_packet(SESSION, 1, 20, std::vector<std::int16_t>(320, 100)));
    ASSERT_TRUE(link.wait_audio(1));

    input.start_committed_background_tasks();
    runtime->run_until_idle();
    link.clock.advance(KEEPALIVE_TICK, runtime->settler());
    ASSERT_TRUE(face.wait_for_commands(1));
    ASSERT_EQ(face.commands()[0].action, 3) << "a keepalive, left unanswered";

    auto pause = runtime->spawn(input.pause_and_finalize());
    runtime->run_until_idle();
    const std::string ended = fmt::format("RE Dedizoda Wi-Fi keepalive ended session={}", SESSION);
    for (int i = 0; i < 300 && !(pause.is_finished() && capture.sink().contains(ended)); ++i) {
        link.clock.advance(10ms, runtime->settler());
    }
    ASSERT_TRUE(pause.is_finished());
    ASSERT_TRUE(capture.sink().contains(ended));
    auto residual = pause.wait();
    ASSERT_TRUE(residual && *residual);

    // Every command the program logged as sent has reached the keyboard.
    std::size_t sent = 0;
    for (const auto& line : capture.sink().lines()) sent += line.text.starts_with("RE Dedizoda Wi-Fi control tx ");
    ASSERT_TRUE(face.wait_for_commands(sent));
    std::vector<std::uint8_t> actions;
    for (const auto& command : face.commands()) actions.push_back(command.action);
    const auto stop = std::find(actions.begin(), actions.end(), std::uint8_t{2});
    ASSERT_NE(stop, actions.end()) << "the pause's Stop";
    EXPECT_EQ(std::count(stop, actions.end(), std::uint8_t{3}), 0) << "no keepalive from the Stop on";
    EXPECT_EQ(std::vector<std::uint8_t>(actions.begin(), stop), std::vector<std::uint8_t>{3});
    runtime->shutdown();
}

}  // namespace wifi_input_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio
