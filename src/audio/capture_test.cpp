/*
 * Tests AudioCapture against a simulated device world that runs on a manual clock, so audio
 * arrives only when a test advances time. Each test plugs one simulated microphone through the
 * fixture and creates a capture that holds a recording lease counted in m_owner. Where a test
 * reads audio, it takes the chunk receiver before start() and drains it after advancing the clock.
 * The tests check the log lines, the opened stream config, chunk counts and sizes, and the tail
 * that freeze() returns. They also check which user-facing code each build or start failure maps
 * to, and that the lease count drops to zero once the last holder is gone.
 */
#include "audio/capture.hpp"

#include "base/async/channel.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vk::audio {
namespace {

using namespace std::chrono_literals;
using computer_microphone::ComputerAudioLease;
using error::UserFacingErrorCode;
using platform::AudioSampleFormat;
using platform::MicrophoneAuthorization;
using platform::sim::SimInputDevice;
using platform::sim::SimSource;

// A simulated world on the manual clock, with its own home folder (the stored
// microphone choice is read from there; none is stored, so the default plays).
class CaptureTest : public ::testing::Test {
protected:
    // Every test starts authorized, so only the permission cases further down see another answer
    // from the platform.
    CaptureTest() { sim().set_authorization(MicrophoneAuthorization::authorized); }

    platform::sim::AudioDevicesSim& sim() { return m_world.audio_devices_sim(); }

    // Replaces the whole device list with a single default device whose uid is "mic", which the
    // fault rules and the injected stream errors below address by name. Calling it again swaps in
    // the new device.
    void plug(std::uint32_t rate, std::uint16_t channels = 1, AudioSampleFormat format = AudioSampleFormat::f32) {
        SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = rate;
        mic.channels = channels;
        mic.format = format;
        mic.source = SimSource::tone(440);
        sim().set_devices({mic});
    }

    // A capture holding one recording lease, counted in m_owner.
    error::ContextResult<AudioCapture> create() {
        // Raised by hand to stand for the lease built below. Releasing the lease lowers it again,
        // which is why a failed creation leaves it at 0.
        m_owner->fetch_add(1);
        // A fresh stop flag for each capture, so a stop stored for one capture cannot cancel the
        // next.
        m_stop = std::make_shared<std::atomic<bool>>(false);
        return AudioCapture::create(ComputerAudioLease::recording(m_owner), m_stop);
    }

    // Reads without waiting until the queue is empty and returns the chunks in arrival order.
    static std::vector<AudioChunk> drain(ChunkReceiver& chunks) {
        std::vector<AudioChunk> out;
        while (auto chunk = chunks.try_recv()) out.push_back(*chunk);
        return out;
    }

    time::ManualClock m_clock;
    platform::sim::testing::InstalledWorld m_installed{&m_clock};
    platform::sim::World& m_world = m_installed.world();
    ComputerAudioLease::Counter m_owner = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CaptureTest, DeviceRatesChannelsAndFormatsBecomeFullChunksAt16kHz) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        AudioSampleFormat format;
        std::uint16_t opened_channels;
        const char* rate_line;
    };
    // The third case reports zero channels and is expected to open with one. Only a rate other
    // than 16000 logs that a resampler was created.
    const Case cases[] = {
        {16000, 1, AudioSampleFormat::i16, 1, "No resampling needed (already 16000Hz)"},
        {48000, 2, AudioSampleFormat::f32, 2, "Created resampler: 48000Hz -> 16000Hz"},
        {44100, 0, AudioSampleFormat::u24, 1, "Created resampler: 44100Hz -> 16000Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        plug(c.rate, c.channels, c.format);
        // Created inside the loop so that each case's log checks see only that case's lines.
        log::ScopedCapture capture;
        auto made = create();
        ASSERT_TRUE(made) << made.error().chain_text();
        EXPECT_EQ(made->stream_config(), (platform::StreamConfig{c.opened_channels, c.rate, std::nullopt}));
        // The receiver is taken before start() so that no chunk is sent before anyone holds the
        // receiving end.
        auto chunks = made->take_chunks();
        auto stream = made->start();
        ASSERT_TRUE(stream) << stream.error().chain_text();
        EXPECT_TRUE(capture.sink().contains("Using computer input device: name=Desk Mic selection=system_default fallback=none"));
        EXPECT_TRUE(capture.sink().contains(fmt::format("Device channels: {}", c.opened_channels)));
        EXPECT_TRUE(capture.sink().contains(c.rate_line));
        EXPECT_TRUE(capture.sink().contains(fmt::format("Audio capture started ({}Hz -> 16000Hz)", c.rate)));

        m_clock.advance(320ms);  // 5,120 samples at 16 kHz: ten chunks, less the resampler's delay
        auto got = drain(chunks);
        // 5,120 ÷ 512 = 10 chunks at most. The lower bound of 8 leaves room for the samples that
        // the resampler holds back.
        EXPECT_GE(got.size(), 8u);
        EXPECT_LE(got.size(), 10u);
        float peak = 0.0f;
        for (const auto& chunk : got) {
            ASSERT_EQ(chunk.size(), CHUNK_SAMPLES);
            for (float s : chunk) peak = std::max(peak, std::abs(s));
        }
        EXPECT_GT(peak, 0.4f) << "the 0.5 tone comes through";

        // The tail is what was captured but not yet sent as a full chunk, plus at most 64 samples
        // of converter look-ahead.
        auto tail = (*stream)->freeze();
        ASSERT_TRUE(tail);
        EXPECT_LT(tail->size(), CHUNK_SAMPLES + 64);
        // The stream and the capture share the one lease, so the count stays at 1 until the last
        // of them is gone.
        EXPECT_EQ(m_owner->load(), 1u) << "the stream holds the lease";
        stream->reset();
        EXPECT_EQ(sim().open_streams(), 0u);
        EXPECT_EQ(m_owner->load(), 1u) << "the capture still shares it";
        // Assigning a failure destroys the capture value, which is the last holder of the lease.
        made = fail(error::ContextError("gone"));
        EXPECT_EQ(m_owner->load(), 0u);
    }
}

TEST_F(CaptureTest, RefusalsBeforeAnyStreamIsBuilt) {
    // No usable device: the lease goes with the failed creation.
    auto none = create();
    ASSERT_FALSE(none);
    ASSERT_NE(none.error().find_reportable(), nullptr);
    EXPECT_EQ(none.error().find_reportable()->code(), UserFacingErrorCode::mic_not_found);
    EXPECT_EQ(m_owner->load(), 0u);

    // A DSD device is accepted at creation and refused only at start(), with a detail that names
    // the format.
    plug(48000, 1, AudioSampleFormat::dsd_u8);
    auto dsd = create();
    ASSERT_TRUE(dsd);
    auto refused = dsd->start();
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().find_reportable(), nullptr);
    EXPECT_EQ(refused.error().find_reportable()->code(), UserFacingErrorCode::mic_config_unsupported);
    EXPECT_NE(refused.error().find_reportable()->technical_detail().find("DsdU8"), std::string::npos);

    // A zero rate also passes creation. Its start() error carries no user-facing code, only the
    // chain text.
    plug(0);
    auto zero = create();
    ASSERT_TRUE(zero);
    auto no_rate = zero->start();
    ASSERT_FALSE(no_rate);
    EXPECT_EQ(no_rate.error().find_reportable(), nullptr);
    EXPECT_NE(no_rate.error().chain_text().find("Audio sample rates must be non-zero (source=0, target=16000)"), std::string::npos)
        << no_rate.error().chain_text();

    plug(16000);
    auto stopped = create();
    ASSERT_TRUE(stopped);
    // A stop that is set before start() cancels before the build step, so the build fault point is
    // never reached.
    m_stop->store(true);
    auto cancelled = stopped->start();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().chain_text(), "Computer audio preparation cancelled before build");
    EXPECT_EQ(m_world.faults().count("audio.build"), 0u);
}

TEST_F(CaptureTest, AStopDuringTheBuildDropsTheStreamUnstarted) {
    plug(16000);
    auto made = create();
    ASSERT_TRUE(made);
    // The hook runs just before the build of "mic" and raises the stop flag. The build then
    // completes, play is never reached, and no stream is left open.
    m_world.faults().before("audio.build", "mic", [&] { m_stop->store(true); });
    auto cancelled = made->start();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().chain_text(), "Computer audio preparation cancelled during build");
    EXPECT_EQ(m_world.faults().count("audio.build"), 1u);
    EXPECT_EQ(m_world.faults().count("audio.play"), 0u);
    EXPECT_EQ(sim().open_streams(), 0u);
}

TEST_F(CaptureTest, BuildAndStartFailuresByKindAndPermission) {
    struct Case {
        const char* step;  // the failing operation
        const char* rule;  // an error kind's name or a back end's text
        MicrophoneAuthorization authorization;
        UserFacingErrorCode code;
        const char* detail;
    };
    using enum MicrophoneAuthorization;
    using enum UserFacingErrorCode;
    // The mapping depends on the error kind and the authorization together. A backend-specific
    // failure counts as permission denied only while access is denied or restricted, and as
    // unavailable otherwise. A missing device is unavailable even when access is denied. A stream
    // id overflow is internal.
    const Case cases[] = {
        {"audio.build", "device_not_available", denied, mic_unavailable,
         "Failed to build input stream: DeviceNotAvailable; The requested device is no longer available. For example, "
         "it has been unplugged."},
        {"audio.build", "stream_config_not_supported", authorized, mic_config_unsupported, nullptr},
        {"audio.build", "invalid_argument", authorized, mic_config_unsupported, nullptr},
        {"audio.build", "stream_id_overflow", denied, recording_internal, nullptr},
        {"audio.build", "HAL said no", denied, mic_permission_denied,
         R"(Failed to build input stream: BackendSpecific { description: "HAL said no" }; HAL said no)"},
        {"audio.build", "HAL said no", authorized, mic_unavailable, nullptr},
        {"audio.play", "device_not_available", denied, mic_unavailable, nullptr},
        {"audio.play", "HAL said no", restricted, mic_permission_denied,
         R"(Failed to start input stream: BackendSpecific { description: "HAL said no" }; HAL said no)"},
        {"audio.play", "HAL said no", not_determined, mic_unavailable, nullptr},
        {"audio.play", "HAL said no", authorized, mic_unavailable, nullptr},
    };
    plug(16000);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.step, c.rule, static_cast<int>(c.authorization)));
        // Rules are cleared for each case so that only this case's failure applies to the one
        // device plugged above.
        m_world.faults().clear_rules();
        m_world.faults().fail(c.step, "mic", c.rule);
        sim().set_authorization(c.authorization);
        auto made = create();
        ASSERT_TRUE(made);
        auto started = made->start();
        ASSERT_FALSE(started);
        const auto* reported = started.error().find_reportable();
        ASSERT_NE(reported, nullptr);
        EXPECT_EQ(reported->code(), c.code);
        if (c.detail) {
            EXPECT_EQ(reported->technical_detail(), c.detail);
        }
        // A failed build or start must leave no stream open.
        EXPECT_EQ(sim().open_streams(), 0u);
    }
}

TEST_F(CaptureTest, RuntimeStreamErrorsAreRecordedOnceAndSignalledWhileThereIsRoom) {
    plug(16000);
    auto made = create();
    ASSERT_TRUE(made);
    auto chunks = made->take_chunks();
    auto stream = made->start();
    ASSERT_TRUE(stream);
    m_clock.advance(70ms);
    // 70 ms at 16 kHz is 1,120 samples: two 512-sample chunks, with 96 samples left pending.
    ASSERT_EQ(drain(chunks).size(), 2u);

    log::ScopedCapture capture;
    const platform::AudioError error{platform::AudioErrorKind::backend_specific, "overload"};
    sim().inject_stream_error("mic", error);
    sim().inject_stream_error("mic", {platform::AudioErrorKind::device_not_available, {}});
    // These 64 ms would be 1,024 samples (two chunks), but audio stops after the first error. Each
    // error sends one empty chunk instead.
    m_clock.advance(64ms);
    auto after = drain(chunks);
    ASSERT_EQ(after.size(), 2u) << "one empty chunk per error, and no audio after the first";
    EXPECT_TRUE(after[0].empty() && after[1].empty());
    std::size_t logged = 0;
    for (const auto& line : capture.sink().lines()) logged += line.text.starts_with("Audio stream error: ");
    EXPECT_EQ(logged, 1u);
    const std::string first = R"(Audio stream error: BackendSpecific { description: "overload" }; overload)";
    EXPECT_TRUE(capture.sink().contains(first));
    auto frozen = (*stream)->freeze();
    ASSERT_FALSE(frozen);
    // freeze() reports the first recorded error, not the later device_not_available one.
    EXPECT_EQ(frozen.error().text, "Audio capture pipeline failed before finalization: " + first);
}

TEST_F(CaptureTest, AStreamErrorOnAFullQueueIsRecordedWithoutASignal) {
    plug(16000);
    auto made = create();
    ASSERT_TRUE(made);
    auto chunks = made->take_chunks();
    auto stream = made->start();
    ASSERT_TRUE(stream);
    // 3,500 ms is 56,000 samples, or 109 chunks of 512, which is more than the queue holds.
    m_clock.advance(3500ms);  // more than 100 chunks are due; nobody reads
    sim().inject_stream_error("mic", {platform::AudioErrorKind::backend_specific, "late"});
    auto got = drain(chunks);
    ASSERT_EQ(got.size(), COMPUTER_CHUNK_QUEUE_CAPACITY);
    // With the queue full, the error's empty chunk cannot get in, so every queued chunk carries
    // audio. freeze() below still fails because the error was recorded.
    for (const auto& chunk : got) EXPECT_FALSE(chunk.empty());
    EXPECT_FALSE((*stream)->freeze());
}

}  // namespace
}  // namespace vk::audio
