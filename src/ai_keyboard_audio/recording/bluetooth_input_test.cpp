/*
 * Tests the Bluetooth adapter through RecordingAudioInput against a simulated keyboard. A
 * committed capture delivers whole chunks, and its pause sends Finish and returns the leftover
 * samples. An abort before commit writes Abort and no Finish, and ends the stream. The fixture's
 * start begins a BLE recording, keeps its chunk receiver and readiness watch, and wraps the input
 * in the adapter.
 */
#include "ai_keyboard_audio/recording/bluetooth_input.hpp"

#include "ai_keyboard_audio/ble/testing.hpp"

namespace vk::ai_keyboard_audio {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace bluetooth_input_cases {

using namespace std::chrono_literals;
namespace session = recording::session;
namespace kb = peers::keyboard;
using Ready = ble::BleAudioRecordingReadiness::State;

constexpr std::uint64_t SESSION = 77;

class BluetoothRecordingInputTest : public ble::testing::BleAudioTest {
protected:
    // A failed begin throws its error text, which fails the test. The chunk receiver and the
    // readiness watch are taken out before the input is moved into the adapter, because the
    // moved-from input can no longer hand them over.
    session::RecordingAudioInput start(std::optional<async::BoundedReceiver<audio::AudioChunk>>& chunks) {
        auto begun = ble::begin_ble_audio_recording("", SESSION, admission, env);
        if (!begun) throw std::runtime_error(begun.error());
        chunks = begun->take_audio();
        ready = begun->readiness();
        return session::RecordingAudioInput(
            session::RecordingAudioInput::Source(make_bluetooth_recording_input(std::move(*begun))), clock);
    }

    state::KeyboardDeviceIoAdmission admission{};
    // Filled by start. The tests poll it until the stream reports Ready.
    std::optional<async::WatchReceiver<ble::BleAudioRecordingReadiness>> ready;
};

TEST_F(BluetoothRecordingInputTest, ACommittedCaptureDeliversChunksAndItsPauseHandsBackTheResidual) {
    // The keyboard is limited to three frames, so the chunk count and the residual checked below
    // are fixed.
    add_keyboard({.frame_limit = 3});
    std::optional<async::BoundedReceiver<audio::AudioChunk>> chunks;
    auto input = start(chunks);
    EXPECT_FALSE(input.is_computer());
    ASSERT_TRUE(eventually([&] { return face->count(1) >= 1; }));
    settle();
    advance(40ms);
    ASSERT_TRUE(eventually([&] { return ready->borrow().state == Ready::Ready; }));
    advance_in(200ms, 40ms);
    std::size_t delivered = 0;
    while (chunks->try_recv()) ++delivered;
    EXPECT_EQ(delivered, 3u);  // 1920 samples: 3 chunks and 384 left

    // The pause runs as a task on the test runtime and is polled until finished. Its result is
    // checked layer by layer before the residual's size is read.
    auto h = rt->spawn(input.pause_and_finalize());
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto residual = h.try_join();
    ASSERT_TRUE(residual && *residual);
    ASSERT_TRUE(residual->value()) << residual->value().error().chain_text();
    EXPECT_EQ(residual->value()->size(), 384u);
    EXPECT_GE(face->count(2), 1u) << "Finish (and perhaps its first repeat)";
    EXPECT_EQ(face->count(4), 0u);
    EXPECT_EQ(lines("Bluetooth keyboard audio stream stopped and finalized (384 residual samples)"), 1u);
}

TEST_F(BluetoothRecordingInputTest, AnUncommittedSourceIsAborted) {
    add_keyboard();
    std::optional<async::BoundedReceiver<audio::AudioChunk>> chunks;
    auto input = start(chunks);
    ASSERT_TRUE(eventually([&] { return face->count(1) >= 1; }));
    settle();
    advance(40ms);
    ASSERT_TRUE(eventually([&] { return ready->borrow().state == Ready::Ready; }));
    // Aborting before commit must reach the stream as Abort, never as Finish, and must end it so
    // the owner lock is released.
    auto h = rt->spawn(input.abort_before_commit("bluetooth_start_failed"));
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    EXPECT_EQ(face->count(4), 1u) << "Abort written";
    EXPECT_EQ(face->count(2), 0u);
    EXPECT_FALSE(owner->is_locked()) << "the stream ended";
}

}  // namespace bluetooth_input_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio
