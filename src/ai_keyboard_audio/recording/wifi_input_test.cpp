#include "ai_keyboard_audio/recording/wifi_input.hpp"

#include "ai_keyboard_audio/testing.hpp"
#include "base/async/runtime.hpp"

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

}  // namespace wifi_input_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio
