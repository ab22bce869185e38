/*
 * Tests for the simulated audio devices, run through a World that owns them. The fixture gives the
 * World a ManualClock, so each `clock.advance()` delivers every block that has come due, on the
 * test thread, before it returns; `Captured` records what the stream callbacks receive. The two
 * real-clock tests leave the World on its own clock, so callbacks run on each stream's thread, and
 * check how a stream's destruction waits for that thread. The WAV test decodes a file with
 * `read_wav_file` and plays it through a stream at a different rate and channel count.
 */
#include "base/time/manual_clock.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace vk::platform::sim {
namespace {

using namespace std::chrono_literals;

// Collects what one stream's callbacks receive. The lambdas capture `this`, so a Captured must
// outlive every stream built with its callbacks; each test declares it before the stream, so it is
// destroyed after it. The mutex is there because, with a real clock, callbacks arrive on the
// stream's own thread.
struct Captured {
    std::mutex mutex;
    std::vector<std::vector<std::byte>> blocks;
    std::vector<std::size_t> sample_counts;
    std::vector<AudioError> errors;

    InputDataCallback data() {
        return [this](const InputData& in) {
            std::lock_guard lock(mutex);
            const auto* p = static_cast<const std::byte*>(in.data);
            // Copies `samples × bytes per sample` raw bytes in the stream's own format, so each
            // format's bit pattern can be checked later. The sample count is kept separately,
            // because an empty or odd-length scripted block still counts as a delivery.
            blocks.emplace_back(p, p + in.samples * audio_sample_bytes(in.format));
            sample_counts.push_back(in.samples);
        };
    }
    StreamErrorCallback error() {
        return [this](const AudioError& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        };
    }
    std::vector<float> floats(std::size_t block) {
        std::lock_guard lock(mutex);
        // This reads the block as f32, so it is meaningful only for f32 streams. For example, 160
        // samples make 640 bytes, which give back 160 floats.
        std::vector<float> out(blocks[block].size() / 4);
        std::memcpy(out.data(), blocks[block].data(), blocks[block].size());
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
};

class AudioSimTest : public ::testing::Test {
protected:
    // Every field not set here keeps the SimInputDevice defaults: 48 kHz, mono, has input and has
    // a default config. The name "Mic <uid>" is what the name() checks later expect.
    SimInputDevice device(std::string uid, AudioSampleFormat format = AudioSampleFormat::f32) {
        SimInputDevice d;
        d.uid = std::move(uid);
        d.name = "Mic " + *d.uid;
        d.format = format;
        return d;
    }
    // Dereferences find_device's optional unchecked, so use this only for a uid that is currently
    // listed.
    AudioDeviceHandle only(std::string_view uid) { return *world.audio_devices().find_device(uid); }

    // Declared before `world` because the World keeps a pointer to it. Members are built in
    // declaration order and destroyed in reverse, so the clock outlives the world.
    time::ManualClock clock;
    World world{World::Options{.home = "/tmp/vk-audio-sim-home", .clock = &clock}};
    AudioDevicesSim& sim = world.audio_devices_sim();
};

TEST_F(AudioSimTest, DevicesDefaultsMissingUidAndConfigsAndPerUidFaults) {
    SimInputDevice plain = device("a");
    SimInputDevice chosen = device("b");
    chosen.is_default = true;
    // Zero channels are allowed in a device's default config (checked below), but a build request
    // with zero channels is rejected as invalid_argument.
    chosen.channels = 0;
    chosen.sample_rate = 44100;
    SimInputDevice no_uid;
    no_uid.has_default_config = false;
    SimInputDevice output_only = device("c");
    output_only.has_input = false;
    sim.set_devices({plain, chosen, no_uid, output_only});

    AudioDevices& devices = world.audio_devices();
    ASSERT_EQ(devices.devices()->size(), 4u);
    auto def = devices.default_input_device();
    ASSERT_TRUE(def);
    EXPECT_EQ((*def)->uid().value(), "b");
    EXPECT_EQ((*def)->default_input_config().value(), (InputConfig{0, 44100, std::nullopt, AudioSampleFormat::f32}));

    const auto all = devices.devices().value();
    // Devices are listed in set_devices order, so index 2 is the device without a uid. It still
    // offers one supported config, but it has no default one.
    const auto& nameless = all[2];
    EXPECT_FALSE(nameless->uid());
    EXPECT_EQ(nameless->supported_input_configs()->size(), 1u);
    EXPECT_EQ(nameless->default_input_config().error().kind, AudioErrorKind::stream_config_not_supported);
    // With has_input false, the device lists no supported input configs.
    EXPECT_TRUE(only("c")->supported_input_configs()->empty());
    EXPECT_FALSE(devices.find_device("missing"));

    // The trailing 1 limits the rule to one failure: the first name() call fails and the next one
    // succeeds. The rule text names an error kind, so the error has that kind and an empty
    // description.
    world.faults().fail("audio.name", "a", "stream_id_overflow", 1);
    // This text names no error kind, so the failure is backend_specific and carries the text as
    // its description.
    world.faults().fail("audio.build", "a", "coreaudio said no");
    EXPECT_EQ(only("a")->name().error(), (AudioError{AudioErrorKind::stream_id_overflow, {}}));
    EXPECT_EQ(only("a")->name().value(), "Mic a");
    EXPECT_EQ(only("b")->name().value(), "Mic b");
    auto built = only("a")->build_input_stream({}, AudioSampleFormat::f32, nullptr, nullptr);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), (AudioError{AudioErrorKind::backend_specific, "coreaudio said no"}));
    EXPECT_EQ(built.error().debug_text(), R"(BackendSpecific { description: "coreaudio said no" })");
    // The call log for subject "a" holds the one build attempt made above.
    EXPECT_EQ(world.faults().count("audio.build", "a"), 1u);

    // Device "b" offers only f32, so an i16 request fails with stream_config_not_supported, even
    // though the config itself is empty.
    EXPECT_EQ(only("b")->build_input_stream({}, AudioSampleFormat::i16, nullptr, nullptr).error().kind,
              AudioErrorKind::stream_config_not_supported);
    EXPECT_EQ(only("b")->build_input_stream({0, 48000, {}}, AudioSampleFormat::f32, nullptr, nullptr).error().kind,
              AudioErrorKind::invalid_argument);
}

template <class T>
std::vector<T> values_of(const std::vector<std::byte>& bytes) {
    // Reinterprets the raw block as an array of T. The 24-bit formats are read with 32-bit T
    // because the checks expect each sample in a 4-byte container.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// Every format carries −1, −0.5, 0, 0.5 and 1 (clipped at the top) as the
// capture's conversion reads them back.
TEST_F(AudioSimTest, ScriptedValuesArriveInEveryFormat) {
    const std::vector<double> script{-1.0, -0.5, 0.0, 0.5, 1.0};
    constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        AudioSampleFormat format;
        std::function<void(const std::vector<std::byte>&)> check;
    };
    // Signed formats scale by 2^(bits−1) and clip at the top: in i16, 0.5 gives 16384 and 1.0
    // gives 32768, clipped to 32767. Unsigned formats add the midpoint: in u8, 0.5 gives 128 + 64
    // = 192. For the DSD formats only the size is checked: five samples of 1, 2 and 4 bytes.
    const std::vector<Case> cases{
        {AudioSampleFormat::i8, [](auto& b) { EXPECT_EQ(values_of<std::int8_t>(b), (std::vector<std::int8_t>{-128, -64, 0, 64, 127})); }},
        {AudioSampleFormat::i16, [](auto& b) { EXPECT_EQ(values_of<std::int16_t>(b), (std::vector<std::int16_t>{-32768, -16384, 0, 16384, 32767})); }},
        {AudioSampleFormat::i24, [](auto& b) { EXPECT_EQ(values_of<std::int32_t>(b), (std::vector<std::int32_t>{-8388608, -4194304, 0, 4194304, 8388607})); }},
        {AudioSampleFormat::i32, [](auto& b) { EXPECT_EQ(values_of<std::int32_t>(b), (std::vector<std::int32_t>{INT32_MIN, -(1 << 30), 0, 1 << 30, INT32_MAX})); }},
        {AudioSampleFormat::i64, [](auto& b) { EXPECT_EQ(values_of<std::int64_t>(b), (std::vector<std::int64_t>{INT64_MIN, -(1LL << 62), 0, 1LL << 62, I64_MAX})); }},
        {AudioSampleFormat::u8, [](auto& b) { EXPECT_EQ(values_of<std::uint8_t>(b), (std::vector<std::uint8_t>{0, 64, 128, 192, 255})); }},
        {AudioSampleFormat::u16, [](auto& b) { EXPECT_EQ(values_of<std::uint16_t>(b), (std::vector<std::uint16_t>{0, 16384, 32768, 49152, 65535})); }},
        {AudioSampleFormat::u24, [](auto& b) { EXPECT_EQ(values_of<std::uint32_t>(b), (std::vector<std::uint32_t>{0, 4194304, 8388608, 12582912, 16777215})); }},
        {AudioSampleFormat::u32, [](auto& b) { EXPECT_EQ(values_of<std::uint32_t>(b), (std::vector<std::uint32_t>{0, 1u << 30, 1u << 31, 3u << 30, UINT32_MAX})); }},
        {AudioSampleFormat::u64, [](auto& b) { EXPECT_EQ(values_of<std::uint64_t>(b), (std::vector<std::uint64_t>{0, 1ULL << 62, 1ULL << 63, 3ULL << 62, U64_MAX})); }},
        {AudioSampleFormat::f32, [](auto& b) { EXPECT_EQ(values_of<float>(b), (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f})); }},
        {AudioSampleFormat::f64, [](auto& b) { EXPECT_EQ(values_of<double>(b), (std::vector<double>{-1.0, -0.5, 0.0, 0.5, 1.0})); }},
        {AudioSampleFormat::dsd_u8, [](auto& b) { EXPECT_EQ(b.size(), 5u); }},
        {AudioSampleFormat::dsd_u16, [](auto& b) { EXPECT_EQ(b.size(), 10u); }},
        {AudioSampleFormat::dsd_u32, [](auto& b) { EXPECT_EQ(b.size(), 20u); }},
    };
    // Makes sure no sample format is left without a case.
    ASSERT_EQ(cases.size(), AUDIO_SAMPLE_FORMAT_COUNT);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(audio_sample_format_name(c.format)));
        SimInputDevice d = device("fmt", c.format);
        d.source = SimSource::scripted({script});
        // Replaces the previous iteration's device. That iteration's stream and Captured have
        // already gone out of scope.
        sim.set_devices({d});
        Captured captured;
        auto stream = only("fmt")->build_input_stream({1, 48000, {}}, c.format, captured.data(), captured.error());
        ASSERT_TRUE(stream);
        ASSERT_TRUE((*stream)->play());
        clock.advance(1ms);  // five frames at 48 kHz are due at once
        ASSERT_GE(captured.count(), 1u);
        EXPECT_EQ(captured.sample_counts[0], 5u);
        c.check(captured.blocks[0]);
    }
}

TEST_F(AudioSimTest, BlocksFollowTheClockAndTheSourceTimeline) {
    SimInputDevice d = device("m");
    d.sample_rate = 8000;
    sim.set_devices({d});
    Captured captured;
    // The config is two channels at 8 kHz with 80 frames per block, so one block is 10 ms. The
    // device itself is mono, yet a two-channel stream is accepted.
    auto stream = only("m")->build_input_stream({2, 8000, 80}, AudioSampleFormat::f32, captured.data(), captured.error());
    ASSERT_TRUE(stream);
    EXPECT_EQ(sim.open_streams("m"), 1u);
    clock.advance(50ms);
    EXPECT_EQ(captured.count(), 0u) << "nothing before play()";
    ASSERT_TRUE((*stream)->play());
    clock.advance(9ms);
    EXPECT_EQ(captured.count(), 0u) << "a 10 ms block is due only when its last frame is";
    clock.advance(1ms);
    ASSERT_EQ(captured.count(), 1u);
    EXPECT_EQ(captured.floats(0), std::vector<float>(160, 0.0f)) << "silence, two channels";

    // A tone from now: the next block begins 0 s into it.
    EXPECT_EQ(sim.play("m", SimSource::tone(1000.0, 0.5)), 1u);
    clock.advance(10ms);
    ASSERT_EQ(captured.count(), 2u);
    auto tone = captured.floats(1);
    for (std::size_t frame : {0u, 1u, 2u, 5u, 79u}) {
        // A 1 kHz tone sampled at 8 kHz repeats every 8 frames. Frame 2, for example, gives
        // 0.5·sin(π/2) = 0.5, and both channels carry the same value.
        const double expected = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(frame) / 8000.0);
        EXPECT_NEAR(tone[frame * 2], expected, 1e-6);
        EXPECT_FLOAT_EQ(tone[frame * 2 + 1], tone[frame * 2]);
    }
    clock.advance(30ms);
    // Thirty more milliseconds bring three more 10 ms blocks, for five in all.
    EXPECT_EQ(captured.count(), 5u);
    // Destroying the stream stops its deliveries and removes it from open_streams.
    stream->reset();
    clock.advance(30ms);
    EXPECT_EQ(captured.count(), 5u) << "nothing after the stream is gone";
    EXPECT_EQ(sim.open_streams(), 0u);

    // Each block's delivery is on record: which stream, when it began, when the block came.
    const auto record = sim.block_deliveries();
    // All five deliveries are kept, because the record holds up to BLOCK_DELIVERY_RECORD_SIZE of
    // the newest.
    ASSERT_EQ(record.size(), 5u);
    const time::Instant started = record[0].stream_started;
    for (std::size_t i = 0; i < record.size(); ++i) {
        EXPECT_EQ(record[i].uid, std::optional<std::string>("m"));
        EXPECT_EQ(record[i].stream, record[0].stream);
        EXPECT_EQ(record[i].stream_started, started);
        EXPECT_EQ(record[i].first_frame, 80u * i);
        EXPECT_EQ(record[i].frames, 80u);
        EXPECT_EQ(record[i].sample_rate, 8000u);
    }
    // Block i arrives 10 ms × (i+1) after the stream started, when its last frame is due.
    EXPECT_EQ(record[0].at - started, 10ms);
    EXPECT_EQ(record[1].at - started, 20ms);
    EXPECT_EQ(record[4].at - started, 50ms);
}

TEST_F(AudioSimTest, ScriptedBlocksKeepEmptyAndTrailingBlocksThenSilence) {
    SimInputDevice d = device("s");
    d.source = SimSource::scripted({{0.25, 0.25}, {}, {0.5, 0.5, 0.5}, {-1.0, 1.0}});
    sim.set_devices({d});
    Captured captured;
    // At 1 kHz each frame lasts 1 ms, and a silent block is 4 frames of 2 channels, which is 8
    // samples.
    auto stream = only("s")->build_input_stream({2, 1000, 4}, AudioSampleFormat::f32, captured.data(), captured.error());
    ASSERT_TRUE((*stream)->play());
    clock.advance(1ms);
    // The first scripted block is one frame long, so it is due at 1 ms. The empty block that
    // follows takes no time and comes at the same moment.
    EXPECT_EQ(captured.sample_counts, (std::vector<std::size_t>{2, 0})) << "an empty block lasts no time";
    clock.advance(2ms);
    // Three samples on two channels make one frame; the leftover sample does not add a frame. So
    // blocks three and four end at 2 ms and 3 ms.
    EXPECT_EQ(captured.sample_counts, (std::vector<std::size_t>{2, 0, 3, 2})) << "a trailing sample adds no frame";
    EXPECT_EQ(captured.floats(2), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    clock.advance(4ms);
    ASSERT_EQ(captured.count(), 5u);
    // With the script used up, frames 3 to 6 form a silent block whose last frame is due at 7 ms.
    EXPECT_EQ(captured.floats(4), std::vector<float>(8, 0.0f));
}

TEST_F(AudioSimTest, UnpluggingEndsOpenStreamsAndInjectedErrorsKeepThemRunning) {
    // Two devices share the uid "u", so each uid-based call below reaches both of them.
    sim.set_devices({device("u"), device("u"), device("other")});
    Captured first, second;
    // Only stream `a` is played; `b` is built but never started.
    auto a = (*world.audio_devices().devices())[0]->build_input_stream({1, 1000, 10}, AudioSampleFormat::f32,
                                                                        first.data(), first.error());
    auto b = (*world.audio_devices().devices())[1]->build_input_stream({1, 1000, 10}, AudioSampleFormat::f32,
                                                                        second.data(), second.error());
    ASSERT_TRUE((*a)->play());
    // The error goes to every open stream of the uid, playing or not, and neither stream is
    // stopped by it.
    sim.inject_stream_error("u", AudioError{AudioErrorKind::backend_specific, "glitch"});
    EXPECT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(second.errors.size(), 1u) << "a built stream hears it before play()";
    // At 1 kHz, 10 frames make one 10 ms block for `a`.
    clock.advance(10ms);
    EXPECT_EQ(first.count(), 1u);

    // This handle is taken before the removal, to check that it goes stale.
    auto handle = only("u");
    // Each open stream of the removed devices gets device_not_available, and `a` delivers nothing
    // more afterwards.
    EXPECT_EQ(sim.remove_devices("u"), 2u);
    ASSERT_EQ(first.errors.size(), 2u);
    EXPECT_EQ(first.errors[1].kind, AudioErrorKind::device_not_available);
    EXPECT_EQ(second.errors.back().kind, AudioErrorKind::device_not_available);
    clock.advance(50ms);
    EXPECT_EQ(first.count(), 1u);
    // A handle to a removed device cannot build streams any more.
    EXPECT_EQ(handle->build_input_stream({1, 1000, 10}, AudioSampleFormat::f32, nullptr, nullptr).error().kind,
              AudioErrorKind::device_not_available);
    // No device has the uid "u" now, so play() reaches none of them.
    EXPECT_EQ(sim.play("u", SimSource::silence()), 0u);
    EXPECT_EQ(world.audio_devices().devices()->size(), 1u);
}

TEST(AudioSimRealClock, NoCallbackRunsOnceTheStreamIsDestroyed) {
    World world(World::Options{.home = "/tmp/vk-audio-sim-home"});
    SimInputDevice d;
    d.uid = "r";
    world.audio_devices_sim().set_devices({d});
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    // 48 frames at 48 kHz make 1 ms blocks. The callback sleeps 2 ms, so the stream is usually
    // inside a callback when reset() is called.
    auto stream = (*world.audio_devices().find_device("r"))
                      ->build_input_stream({1, 48000, 48}, AudioSampleFormat::f32,
                                           [&](const InputData&) {
                                               inside = true;
                                               std::this_thread::sleep_for(2ms);
                                               ++calls;
                                               inside = false;
                                           },
                                           nullptr);
    ASSERT_TRUE((*stream)->play());
    while (calls.load() < 3) std::this_thread::sleep_for(1ms);
    // reset() returns only after any running callback has finished, which is why `inside` must be
    // false right after it.
    stream->reset();
    EXPECT_FALSE(inside.load());
    const int after = calls.load();
    std::this_thread::sleep_for(20ms);  // a chance for a late callback to show
    EXPECT_EQ(calls.load(), after);
}

TEST(AudioSimRealClock, AStreamLetGoInsideItsOwnCallbackIsJoinedWhenTheWorldGoes) {
    std::atomic<bool> returned{false};
    {
        World world(World::Options{.home = "/tmp/vk-audio-sim-home"});
        SimInputDevice d;
        d.uid = "r";
        world.audio_devices_sim().set_devices({d});
        std::unique_ptr<InputStream> stream;
        std::atomic<bool> entered{false};
        std::atomic<bool> let_go{false};
        // The first callback destroys its own stream from the stream's thread. That thread cannot
        // join itself, so the World's LateJoiner must join it when the World ends.
        auto built = (*world.audio_devices().find_device("r"))
                         ->build_input_stream({1, 48000, 48}, AudioSampleFormat::f32,
                                              [&](const InputData&) {
                                                  // Only the first callback does this; the exchange
                                                  // lets any later callback return at once.
                                                  if (entered.exchange(true)) return;
                                                  stream.reset();
                                                  let_go = true;  // the world may go from here on
                                                  std::this_thread::sleep_for(20ms);
                                                  returned = true;
                                              },
                                              nullptr);
        stream = std::move(*built);
        ASSERT_TRUE(stream->play());
        while (!let_go.load()) std::this_thread::sleep_for(1ms);
    }
    // The world's end waited for the stream's thread.
    EXPECT_TRUE(returned.load());
}

TEST(Wav, ReadsPcmAndPlaysItConvertedToTheStream) {
    testing::TempDir dir;
    // Stereo at 4 kHz: left 0.5, right −0.5, then left 0.25 / right 0.25.
    testing::write_file(dir / "two.wav", testing::wav_bytes(4000, 2, {16384, -16384, 8192, 8192}));
    auto pcm = read_wav_file((dir / "two.wav").string());
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_EQ(pcm->sample_rate, 4000u);
    EXPECT_EQ(pcm->channels, 2u);
    EXPECT_EQ(pcm->samples, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.25f}));

    time::ManualClock clock;
    World world(World::Options{.home = "/tmp/vk-audio-sim-home", .clock = &clock});
    SimInputDevice d;
    d.uid = "w";
    world.audio_devices_sim().set_devices({d});
    Captured captured;
    auto stream = (*world.audio_devices().find_device("w"))
                      ->build_input_stream({1, 8000, 8}, AudioSampleFormat::f32, captured.data(), captured.error());
    ASSERT_TRUE((*stream)->play());
    world.audio_devices_sim().play("w", SimSource::audio(std::move(*pcm)));
    clock.advance(1ms);
    ASSERT_EQ(captured.count(), 1u);
    // Mixed to mono, the source frames are (0.5 − 0.5)/2 = 0 and (0.25 + 0.25)/2 = 0.25. At twice
    // the source rate each frame fills two stream frames, and after 0.5 ms of source the rest of
    // the block is silence.
    EXPECT_EQ(captured.floats(0), (std::vector<float>{0.0f, 0.0f, 0.25f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f}))
        << "mono mix at twice the rate, then silence";

    // At the stream's own rate every sample arrives once, in order.
    PcmAudio ramp{16000, 1, {}};
    // 4800 samples at 16 kHz last 300 ms, which is thirty 160-frame blocks of 10 ms. Each value
    // (i+1)/8192 is exact in float, so the samples can be compared for equality.
    for (int i = 0; i < 4800; ++i) ramp.samples.push_back(static_cast<float>(i + 1) / 8192.0f);
    SimInputDevice r;
    r.uid = "r";
    r.sample_rate = 16000;
    r.source = SimSource::audio(ramp);
    // The device is added and its stream played at the same clock instant, so the stream's first
    // frame lines up with the ramp's first sample.
    world.audio_devices_sim().add_device(r);
    Captured at_rate;
    auto same = (*world.audio_devices().find_device("r"))
                    ->build_input_stream({1, 16000, 160}, AudioSampleFormat::f32, at_rate.data(), at_rate.error());
    ASSERT_TRUE((*same)->play());
    clock.advance(300ms);
    ASSERT_EQ(at_rate.count(), 30u);
    std::vector<float> heard;
    for (std::size_t b = 0; b < 30; ++b) {
        const auto block = at_rate.floats(b);
        heard.insert(heard.end(), block.begin(), block.end());
    }
    EXPECT_EQ(heard, ramp.samples);

    // The first file has a RIFF/WAVE header but no format chunk; the second is not a RIFF file at
    // all. Each error text says which.
    for (const auto& [bytes, cause] : std::vector<std::pair<std::string, std::string>>{
             {"RIFF....WAVE", "no format chunk"},
             {"hello", "not a WAV file"}}) {
        testing::write_file(dir / "bad.wav", bytes);
        EXPECT_EQ(read_wav_file((dir / "bad.wav").string()).error(), cause);
    }
    // A missing file also fails; its error text is not checked here.
    EXPECT_FALSE(read_wav_file((dir / "missing.wav").string()));
}

}  // namespace
}  // namespace vk::platform::sim
