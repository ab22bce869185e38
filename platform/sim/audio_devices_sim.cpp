// Simulated audio input devices and their streams.
#include "platform/sim/audio_devices_sim.hpp"

#include "base/time/manual_clock.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>

namespace vk::platform::sim {

namespace {

// Maps a fault rule's text to an error kind by exact name, with an empty description. Any other
// text becomes backend_specific and carries the text; "disk full", for example, becomes
// BackendSpecific with that description.
AudioError error_from_rule(std::string text) {
    static constexpr std::pair<std::string_view, AudioErrorKind> KINDS[] = {
        {"device_not_available", AudioErrorKind::device_not_available},
        {"stream_config_not_supported", AudioErrorKind::stream_config_not_supported},
        {"invalid_argument", AudioErrorKind::invalid_argument},
        {"stream_id_overflow", AudioErrorKind::stream_id_overflow},
    };
    for (const auto& [name, kind] : KINDS) {
        if (text == name) return AudioError{kind, {}};
    }
    return AudioError{AudioErrorKind::backend_specific, std::move(text)};
}

AudioError device_gone() { return AudioError{AudioErrorKind::device_not_available, {}}; }

// Rounds x·scale into the integer range −scale … scale − 1 (the top of the 32-
// and 64-bit ranges is not a double, so it is taken from the type).
template <class T>
T scaled(double x, double scale) {
    // Examples with scale 128: x = 1 rounds to 128, which is not below the scale, so it gives 127.
    // x = −1 gives −128, and x = 0.5 gives 64. A NaN fails v < scale and so also takes the top
    // value.
    const double v = std::round(x * scale);
    if (!(v < scale)) return static_cast<T>(scale >= 2147483648.0 ? std::numeric_limits<T>::max() : scale - 1.0);
    if (v <= -scale) return static_cast<T>(-scale);
    return static_cast<T>(v);
}

template <class T>
void put(std::vector<std::byte>& out, T value) {
    // Appends the value's bytes in host byte order.
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Appends x (−1 … 1) in `format`.
void encode(std::vector<std::byte>& out, AudioSampleFormat format, double x) {
    // Unsigned formats shift the signed value up by half the range; u32 and u64 flip the top bit,
    // which adds 2^31 or 2^63 without signed overflow. i24 and u24 go into 4 bytes, matching
    // audio_sample_bytes.
    switch (format) {
        case AudioSampleFormat::i8: put(out, scaled<std::int8_t>(x, 128.0)); break;
        case AudioSampleFormat::i16: put(out, scaled<std::int16_t>(x, 32768.0)); break;
        case AudioSampleFormat::i24: put(out, scaled<std::int32_t>(x, 8388608.0)); break;
        case AudioSampleFormat::i32: put(out, scaled<std::int32_t>(x, 2147483648.0)); break;
        case AudioSampleFormat::i64: put(out, scaled<std::int64_t>(x, 9223372036854775808.0)); break;
        // For example, x = −1 gives −128 + 128 = 0, and x = 0 gives 128.
        case AudioSampleFormat::u8: put(out, static_cast<std::uint8_t>(scaled<std::int8_t>(x, 128.0) + 128)); break;
        case AudioSampleFormat::u16:
            put(out, static_cast<std::uint16_t>(scaled<std::int16_t>(x, 32768.0) + 32768));
            break;
        case AudioSampleFormat::u24:
            put(out, static_cast<std::uint32_t>(scaled<std::int32_t>(x, 8388608.0) + 8388608));
            break;
        case AudioSampleFormat::u32:
            put(out, static_cast<std::uint32_t>(scaled<std::int32_t>(x, 2147483648.0)) ^ 0x8000'0000u);
            break;
        case AudioSampleFormat::u64:
            put(out, static_cast<std::uint64_t>(scaled<std::int64_t>(x, 9223372036854775808.0)) ^ (1ULL << 63));
            break;
        // Float formats keep x unscaled.
        case AudioSampleFormat::f32: put(out, static_cast<float>(x)); break;
        case AudioSampleFormat::f64: put(out, x); break;
        // Idle DSD words: nothing to hear.
        case AudioSampleFormat::dsd_u8: put(out, std::uint8_t{0x69}); break;
        case AudioSampleFormat::dsd_u16: put(out, std::uint16_t{0x6969}); break;
        case AudioSampleFormat::dsd_u32: put(out, std::uint32_t{0x69696969}); break;
    }
}

double seconds(time::Duration d) { return std::chrono::duration<double>(d).count(); }

// The value of `source` at `t` seconds after it started, for channel `c` of `channels`.
double sample_at(const SimSource& source, double t, std::uint16_t c, std::uint16_t channels) {
    // t is negative when the source was set after the stream started; that stretch is silence
    // until the source's own start is reached.
    if (t < 0.0) return 0.0;
    switch (source.kind) {
        case SimSource::Kind::silence:
        // A scripted source is rendered from its blocks elsewhere; here, once its blocks run out,
        // it reads as silence.
        case SimSource::Kind::blocks: return 0.0;
        case SimSource::Kind::tone: return source.amplitude * std::sin(2.0 * std::numbers::pi * source.frequency * t);
        case SimSource::Kind::square: {
            // phase is the fraction of the current cycle, and the first half is positive. For
            // example, 100 Hz at t = 0.0075 s gives phase 0.75, so −amplitude.
            const double phase = source.frequency * t - std::floor(source.frequency * t);
            return phase < 0.5 ? source.amplitude : -source.amplitude;
        }
        case SimSource::Kind::pcm: {
            const PcmAudio& pcm = *source.pcm;
            if (pcm.channels == 0 || pcm.sample_rate == 0) return 0.0;
            // Whole frames only; a trailing partial frame is never read.
            const auto frames = pcm.samples.size() / pcm.channels;
            // Rounded up by far less than a frame, so that a frame's own instant
            // (n ÷ rate, inexact in binary) reads frame n and not n − 1.
            const auto frame = static_cast<std::size_t>(std::floor(t * pcm.sample_rate + 1e-6));
            // Past the end of the recording the source is silent; it does not loop.
            if (frame >= frames) return 0.0;
            const float* f = pcm.samples.data() + frame * pcm.channels;
            // Matching channel counts read straight across, and a mono stream averages every
            // channel of the file. Otherwise channels wrap: a mono file feeds every channel of a
            // stereo stream, and a stereo file feeds a four-channel stream as 0, 1, 0, 1.
            if (pcm.channels == channels) return f[c];
            if (channels == 1) {
                double sum = 0.0;
                for (std::uint16_t i = 0; i < pcm.channels; ++i) sum += f[i];
                return sum / pcm.channels;
            }
            return f[c % pcm.channels];
        }
    }
    return 0.0;
}

class StreamCore;

}  // namespace

// Shared by the devices list, every SimDevice handle and every stream built on it; mutex guards
// all of its fields. play bumps source_generation so streams reload the source, retire sets
// removed, and streams are held weakly so this list never keeps a stream alive.
struct AudioDevicesSim::DeviceState {
    explicit DeviceState(SimInputDevice d, time::Instant now)
        : spec(std::move(d)), source(spec.source), source_start(now) {}

    std::mutex mutex;
    SimInputDevice spec;
    SimSource source;
    time::Instant source_start;
    std::uint64_t source_generation = 0;
    bool removed = false;
    std::vector<std::weak_ptr<StreamCore>> streams;

    // The device's uid, or empty without one, used as the subject of fault checks.
    [[nodiscard]] std::string subject() const { return spec.uid.value_or(""); }
};

// Every block delivered, counted, and the newest ones kept with their times.
struct AudioDevicesSim::DeliveryLog {
    // count covers every block ever delivered; streams numbers the streams of every device from
    // one shared counter.
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> streams{0};
    std::mutex mutex;
    std::deque<BlockDelivery> recent;

    // Keeps at most BLOCK_DELIVERY_RECORD_SIZE entries and drops the oldest first; count keeps
    // rising regardless.
    void record(BlockDelivery delivery) {
        count.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex);
        if (recent.size() == BLOCK_DELIVERY_RECORD_SIZE) recent.pop_front();
        recent.push_back(std::move(delivery));
    }
};

namespace {

using DeviceState = AudioDevicesSim::DeviceState;
using DeliveryLog = AudioDevicesSim::DeliveryLog;

// The shared part of one stream: its pacing and rendering. Every callback runs
// under m_mutex, which the owner's destructor takes too; it is recursive so a
// callback may let its own stream go.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    // The default block is a hundredth of a second, and at least one frame: 48000 Hz gives 480
    // frames, 44100 gives 441, and 50 gives 1. fetch_add returns the old value, so the first
    // stream is numbered 1.
    StreamCore(std::shared_ptr<DeviceState> device, time::Clock& clock, LateJoiner& joiner, StreamConfig config,
               AudioSampleFormat format, InputDataCallback on_data, StreamErrorCallback on_error,
               std::shared_ptr<DeliveryLog> delivered)
        : m_device(std::move(device)),
          m_clock(clock),
          m_joiner(joiner),
          m_config(config),
          m_format(format),
          m_on_data(std::move(on_data)),
          m_on_error(std::move(on_error)),
          m_delivered(std::move(delivered)),
          m_block_frames(config.buffer_frames.value_or(std::max<std::uint32_t>(1, config.sample_rate / 100))),
          m_stream(m_delivered->streams.fetch_add(1) + 1),
          m_uid(m_device->spec.uid) {}  // the caller holds the device's lock

    void start() {
        {
            std::lock_guard lock(m_mutex);
            // A stream starts once; after stop() it cannot be started again.
            if (m_playing || m_stopped) return;
            m_playing = true;
            m_started = m_clock.now();
        }
        // Under a manual clock, delivery runs as a chain of scheduled wakes; otherwise a thread
        // paces itself against the real clock.
        if (m_clock.as_manual() != nullptr) {
            schedule_manual();
        } else {
            // Assigned under the lock the thread takes first, so a stop from its
            // own first callback already sees the thread it has to hand over.
            std::lock_guard lock(m_mutex);
            m_thread = std::thread([self = shared_from_this()] { self->run_real(); });
        }
    }

    // The lock is taken so no callback is running when stop marks the stream stopped; a pending
    // manual wake is cancelled. notify_all then ends the thread's wait so it can be joined.
    void stop() {
        // Seen by a delivery batch in progress, so a slow consumer cannot hold stop() up.
        m_stop_requested.store(true, std::memory_order_release);
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            if (auto* manual = m_clock.as_manual(); manual != nullptr && m_wake) manual->cancel(*m_wake);
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id()) {
                // Stopped from its own callback: the thread ends once that
                // returns, and the devices' joiner joins it.
                m_joiner.adopt(std::move(m_thread));
            } else {
                m_thread.join();
            }
        }
    }

    // Ignored after stop or after a fatal error. Fatal marks the stream dead, which ends delivery
    // and the thread. Running under m_mutex keeps on_error from overlapping on_data.
    void fail(const AudioError& error, bool fatal) {
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_dead) return;
        if (fatal) m_dead = true;
        if (m_on_error) m_on_error(error);
    }

    [[nodiscard]] const std::shared_ptr<DeviceState>& device() const { return m_device; }

private:
    // The frames of the next block, and its values when they are scripted.
    std::uint64_t next_frames(std::vector<double>* scripted) {
        // Callers hold m_mutex, so the lock order is m_mutex then the device's mutex. A changed
        // generation, or the first call, reloads the source and its start and restarts the script.
        std::lock_guard lock(m_device->mutex);
        if (m_device->source_generation != m_generation || !m_source) {
            m_generation = m_device->source_generation;
            m_source = m_device->source;
            m_source_start = m_device->source_start;
            m_script_index = 0;
        }
        // A scripted block's frame count is its values divided by the channels, e.g. 960 values in
        // stereo gives 480 frames. Once the script is spent, blocks fall back to the normal size.
        if (m_source->kind == SimSource::Kind::blocks && m_script_index < m_source->blocks.size()) {
            const auto& block = m_source->blocks[m_script_index];
            if (scripted != nullptr) *scripted = block;
            return block.size() / std::max<std::uint16_t>(1, m_config.channels);
        }
        return m_block_frames;
    }

    [[nodiscard]] time::Instant due_after(std::uint64_t frames) const {
        // Times are counted from the stream's start, not from the last block, so rounding never
        // builds up. For example, 480 frames at 48000 Hz falls 10 ms after m_started.
        const auto ns = static_cast<std::int64_t>((static_cast<long double>(frames) * 1'000'000'000.0L) /
                                                  static_cast<long double>(m_config.sample_rate));
        return m_started + time::Duration(ns);
    }

    // Delivers every block due by now. Caller holds m_mutex.
    void deliver_due_locked() {
        // now is read once, and every block due by then is delivered. With 480-frame blocks at 48
        // kHz and the clock 35 ms past the start, blocks due at 10, 20 and 30 ms go out, and the
        // one due at 40 ms waits.
        const time::Instant now = m_clock.now();
        for (;;) {
            // Checked between blocks, so a stop or a fatal error lands after at most the block in
            // progress.
            if (m_stopped || m_dead || m_stop_requested.load(std::memory_order_acquire)) return;
            std::vector<double> scripted;
            const std::uint64_t frames = next_frames(&scripted);
            if (due_after(m_frames_done + frames) > now) return;
            render(frames, scripted);
            m_frames_done += frames;
        }
    }

    void render(std::uint64_t frames, const std::vector<double>& scripted) {
        // m_bytes is reused for every block, and the InputData points into it, so the data is
        // valid only during the callback. The delivery is logged before the callback runs.
        m_bytes.clear();
        const bool is_script = m_source->kind == SimSource::Kind::blocks && m_script_index < m_source->blocks.size();
        std::size_t samples = 0;
        if (is_script) {
            for (double x : scripted) encode(m_bytes, m_format, x);
            samples = scripted.size();
            ++m_script_index;
        } else {
            // How far the source had run when the stream started: a tone set 2 s earlier begins 2
            // s into its waveform, and one set later gives a negative offset.
            const double offset = seconds(m_started - m_source_start);
            const std::uint16_t channels = m_config.channels;
            for (std::uint64_t f = 0; f < frames; ++f) {
                const double t = offset + static_cast<double>(m_frames_done + f) / m_config.sample_rate;
                for (std::uint16_t c = 0; c < channels; ++c) encode(m_bytes, m_format, sample_at(*m_source, t, c, channels));
            }
            samples = static_cast<std::size_t>(frames) * channels;
        }
        m_delivered->record(BlockDelivery{m_uid, m_stream, m_started, m_clock.now(), m_frames_done, frames,
                                          m_config.sample_rate});
        if (m_on_data) m_on_data(InputData{m_bytes.data(), samples, m_format});
    }

    // The next due time is computed under the lock. The wake holds the core only weakly, so a
    // pending wake does not keep a released stream alive. The id is kept only if no stop came in
    // between, so stop can cancel it.
    void schedule_manual() {
        auto* manual = m_clock.as_manual();
        time::Instant due;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped || m_dead) return;
            due = due_after(m_frames_done + next_frames(nullptr));
        }
        // call_at may run the wake at once, so no lock is held here.
        const auto id = manual->call_at(due, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->on_manual_wake();
        });
        std::lock_guard lock(m_mutex);
        if (!m_stopped) m_wake = id;
    }

    // Each wake delivers what is due and schedules the next, one wake per block; the chain ends
    // when schedule_manual finds the stream stopped or dead.
    void on_manual_wake() {
        {
            std::lock_guard lock(m_mutex);
            m_wake.reset();
            deliver_due_locked();
        }
        schedule_manual();
    }

    // The thread holds m_mutex except while waiting. It wakes at the due time or on stop or death,
    // and an early wake delivers nothing not yet due. The captured shared_ptr keeps the core alive
    // until this returns.
    void run_real() {
        std::unique_lock lock(m_mutex);
        while (!m_stopped && !m_dead) {
            const time::Instant due = due_after(m_frames_done + next_frames(nullptr));
            m_changed.wait_until(lock, due, [&] { return m_stopped || m_dead; });
            deliver_due_locked();
        }
    }

    std::shared_ptr<DeviceState> m_device;
    time::Clock& m_clock;
    LateJoiner& m_joiner;
    const StreamConfig m_config;
    const AudioSampleFormat m_format;
    InputDataCallback m_on_data;
    StreamErrorCallback m_on_error;
    std::shared_ptr<DeliveryLog> m_delivered;
    const std::uint32_t m_block_frames;
    const std::uint64_t m_stream;
    const std::optional<std::string> m_uid;

    std::recursive_mutex m_mutex;
    // The _any variant is needed to wait on a recursive_mutex.
    std::condition_variable_any m_changed;
    std::thread m_thread;
    bool m_playing = false;
    bool m_stopped = false;
    bool m_dead = false;
    std::atomic<bool> m_stop_requested{false};
    time::Instant m_started{};
    std::uint64_t m_frames_done = 0;
    // The pending manual wake, kept so stop() can cancel it.
    std::optional<time::ManualClock::WakeId> m_wake;

    // The source as this stream last saw it.
    std::optional<SimSource> m_source;
    time::Instant m_source_start{};
    // Compared with the device's generation to notice a source set by play.
    std::uint64_t m_generation = 0;
    // The next scripted block to deliver; restarts at 0 whenever the source is reloaded.
    std::size_t m_script_index = 0;
    std::vector<std::byte> m_bytes;
};

class SimStream final : public InputStream {
public:
    SimStream(std::shared_ptr<StreamCore> core, Faults& faults) : m_core(std::move(core)), m_faults(faults) {}
    // Stops first, so no callback runs afterwards. It then drops this stream, and any stream
    // already gone, from the device's list, which keeps that list from growing.
    ~SimStream() override {
        m_core->stop();
        auto& device = *m_core->device();
        std::lock_guard lock(device.mutex);
        std::erase_if(device.streams, [&](const std::weak_ptr<StreamCore>& s) {
            auto p = s.lock();
            return !p || p == m_core;
        });
    }

    Result<void, AudioError> play() override {
        // The injected fault comes first, then a removed device is refused; a second play is
        // accepted but starts nothing new.
        if (auto failure = m_faults.check("audio.play", m_core->device()->subject())) {
            return fail(error_from_rule(std::move(*failure)));
        }
        {
            std::lock_guard lock(m_core->device()->mutex);
            if (m_core->device()->removed) return fail(device_gone());
        }
        m_core->start();
        return {};
    }

private:
    std::shared_ptr<StreamCore> m_core;
    Faults& m_faults;
};

// A handle over shared device state; several handles may share one device. Each operation consults
// its fault rule before looking at the state, so an injected failure wins over every other
// outcome.
class SimDevice final : public AudioInputDevice {
public:
    SimDevice(std::shared_ptr<DeviceState> state, Faults& faults, time::Clock& clock, LateJoiner& joiner,
              std::shared_ptr<DeliveryLog> delivered)
        : m_state(std::move(state)),
          m_faults(faults),
          m_clock(clock),
          m_joiner(joiner),
          m_delivered(std::move(delivered)) {}

    Result<std::string, AudioError> uid() override {
        VK_TRY(check("audio.uid"));
        std::lock_guard lock(m_state->mutex);
        // A device without a uid reports it as a back-end error.
        if (!m_state->spec.uid) return fail(AudioError{AudioErrorKind::backend_specific, "the device has no UID"});
        return *m_state->spec.uid;
    }

    Result<std::string, AudioError> name() override {
        VK_TRY(check("audio.name"));
        std::lock_guard lock(m_state->mutex);
        return m_state->spec.name;
    }

    Result<std::vector<SupportedInputConfig>, AudioError> supported_input_configs() override {
        VK_TRY(check("audio.supported_configs"));
        std::lock_guard lock(m_state->mutex);
        if (m_state->removed) return fail(device_gone());
        // A device without input lists nothing. Otherwise it lists exactly one config, whose
        // lowest and highest rate are both its one rate.
        if (!m_state->spec.has_input) return std::vector<SupportedInputConfig>{};
        const auto& s = m_state->spec;
        return std::vector<SupportedInputConfig>{
            SupportedInputConfig{s.channels, s.sample_rate, s.sample_rate, std::nullopt, s.format}};
    }

    Result<InputConfig, AudioError> default_input_config() override {
        VK_TRY(check("audio.default_config"));
        std::lock_guard lock(m_state->mutex);
        if (m_state->removed) return fail(device_gone());
        const auto& s = m_state->spec;
        // A device without input or without a default config reports the config as unsupported.
        if (!s.has_input || !s.has_default_config) {
            return fail(AudioError{AudioErrorKind::stream_config_not_supported, {}});
        }
        return InputConfig{s.channels, s.sample_rate, std::nullopt, s.format};
    }

    Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(const StreamConfig& config,
                                                                        AudioSampleFormat format,
                                                                        InputDataCallback on_data,
                                                                        StreamErrorCallback on_error) override {
        VK_TRY(check("audio.build"));
        // Checked before the device lock. An explicit buffer_frames of 0 is refused, while none
        // lets the stream use a hundredth-second block.
        if (config.channels == 0 || config.sample_rate == 0 || config.buffer_frames == std::optional<std::uint32_t>(0)) {
            return fail(AudioError{AudioErrorKind::invalid_argument, {}});
        }
        std::lock_guard lock(m_state->mutex);
        if (m_state->removed) return fail(device_gone());
        // Only the format is compared with the device; the stream renders at the config's own
        // channel count and rate.
        if (!m_state->spec.has_input || format != m_state->spec.format) {
            return fail(AudioError{AudioErrorKind::stream_config_not_supported, {}});
        }
        // Built under the device lock, which the StreamCore constructor relies on, and registered
        // on the device weakly.
        auto core = std::make_shared<StreamCore>(m_state, m_clock, m_joiner, config, format, std::move(on_data),
                                                 std::move(on_error), m_delivered);
        m_state->streams.push_back(core);
        return std::unique_ptr<InputStream>(std::make_unique<SimStream>(std::move(core), m_faults));
    }

private:
    // The fault subject is the device's uid, or empty without one.
    Result<void, AudioError> check(std::string_view operation) {
        if (auto failure = m_faults.check(operation, m_state->subject())) {
            return fail(error_from_rule(std::move(*failure)));
        }
        return {};
    }

    std::shared_ptr<DeviceState> m_state;
    Faults& m_faults;
    time::Clock& m_clock;
    LateJoiner& m_joiner;
    std::shared_ptr<DeliveryLog> m_delivered;
};

// Strong references are taken under the device lock and returned without it, so callers can call
// fail, which takes the stream's lock, without breaking the lock order.
std::vector<std::shared_ptr<StreamCore>> live_streams(DeviceState& device) {
    std::vector<std::shared_ptr<StreamCore>> out;
    std::lock_guard lock(device.mutex);
    for (const auto& weak : device.streams) {
        if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

SimSource SimSource::tone(double hz, double amplitude) {
    SimSource s;
    s.kind = Kind::tone;
    s.frequency = hz;
    s.amplitude = amplitude;
    return s;
}

SimSource SimSource::square(double hz, double amplitude) {
    // A tone with only its kind changed, so it keeps the same frequency and amplitude.
    SimSource s = tone(hz, amplitude);
    s.kind = Kind::square;
    return s;
}

SimSource SimSource::audio(PcmAudio pcm) {
    SimSource s;
    s.kind = Kind::pcm;
    // Held as shared const, so every stream's copy of the source shares one set of samples.
    s.pcm = std::make_shared<const PcmAudio>(std::move(pcm));
    return s;
}

SimSource SimSource::scripted(std::vector<std::vector<double>> blocks) {
    SimSource s;
    s.kind = Kind::blocks;
    // Each inner vector is one block of interleaved values, delivered in order.
    s.blocks = std::move(blocks);
    return s;
}

AudioDevicesSim::AudioDevicesSim(Faults& faults, time::Clock& clock)
    : m_faults(faults), m_clock(clock), m_delivered(std::make_shared<DeliveryLog>()) {}

AudioDevicesSim::~AudioDevicesSim() = default;

std::optional<AudioDeviceHandle> AudioDevicesSim::default_input_device() {
    // Any injected fault makes this report no default. Otherwise it returns a new handle over the
    // first device marked default.
    if (m_faults.check("audio.default_device")) return std::nullopt;
    std::lock_guard lock(m_mutex);
    for (const auto& d : m_devices) {
        if (d->spec.is_default) return std::make_shared<SimDevice>(d, m_faults, m_clock, m_joiner, m_delivered);
    }
    return std::nullopt;
}

Result<std::vector<AudioDeviceHandle>, AudioError> AudioDevicesSim::devices() {
    // Each device gets a new handle sharing its state.
    if (auto failure = m_faults.check("audio.devices")) return fail(error_from_rule(std::move(*failure)));
    std::lock_guard lock(m_mutex);
    std::vector<AudioDeviceHandle> out;
    out.reserve(m_devices.size());
    for (const auto& d : m_devices) out.push_back(std::make_shared<SimDevice>(d, m_faults, m_clock, m_joiner, m_delivered));
    return out;
}

std::optional<AudioDeviceHandle> AudioDevicesSim::find_device(std::string_view uid) {
    // The fault subject is the uid asked for; a device without a uid never matches.
    if (m_faults.check("audio.find", uid)) return std::nullopt;
    std::lock_guard lock(m_mutex);
    for (const auto& d : m_devices) {
        if (d->spec.uid == uid) return std::make_shared<SimDevice>(d, m_faults, m_clock, m_joiner, m_delivered);
    }
    return std::nullopt;
}

MicrophoneAuthorization AudioDevicesSim::microphone_authorization() {
    (void)m_faults.check("audio.authorization");
    std::lock_guard lock(m_mutex);
    return m_authorization;
}

// Marks each device removed first, so later play and build calls refuse it. It then fails every
// live stream fatally with device_not_available, outside the devices lock.
void AudioDevicesSim::retire(const std::vector<std::shared_ptr<DeviceState>>& gone) {
    for (const auto& device : gone) {
        {
            std::lock_guard lock(device->mutex);
            device->removed = true;
        }
        for (auto& stream : live_streams(*device)) stream->fail(device_gone(), true);
    }
}

// Replaces the whole list. Every old device is retired even if a new one has the same uid, and
// handles already given out keep the old, removed state. The new devices' sources start now.
void AudioDevicesSim::set_devices(std::vector<SimInputDevice> devices) {
    std::vector<std::shared_ptr<DeviceState>> gone;
    {
        std::lock_guard lock(m_mutex);
        gone = std::move(m_devices);
        m_devices.clear();
        for (auto& d : devices) m_devices.push_back(std::make_shared<DeviceState>(std::move(d), m_clock.now()));
    }
    retire(gone);
}

void AudioDevicesSim::add_device(SimInputDevice device) {
    // A uid that is already present is not checked, so duplicates can coexist.
    std::lock_guard lock(m_mutex);
    m_devices.push_back(std::make_shared<DeviceState>(std::move(device), m_clock.now()));
}

// Removes every device with this uid, keeps the rest in order, and returns how many went.
std::size_t AudioDevicesSim::remove_devices(std::string_view uid) {
    std::vector<std::shared_ptr<DeviceState>> gone;
    {
        std::lock_guard lock(m_mutex);
        auto keep = std::stable_partition(m_devices.begin(), m_devices.end(),
                                          [&](const auto& d) { return d->spec.uid != uid; });
        gone.assign(keep, m_devices.end());
        m_devices.erase(keep, m_devices.end());
    }
    retire(gone);
    return gone.size();
}

// Sets the source on every device with this uid. The source's time starts now, and the bumped
// generation makes streams switch at their next block. Returns the count, so 0 means no such
// device.
std::size_t AudioDevicesSim::play(std::string_view uid, const SimSource& source) {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& d : m_devices) {
        if (d->spec.uid != uid) continue;
        std::lock_guard device_lock(d->mutex);
        d->source = source;
        d->source_start = m_clock.now();
        ++d->source_generation;
        ++n;
    }
    return n;
}

// Reports the error to each live stream on the matching devices without marking it dead, so the
// streams keep delivering.
void AudioDevicesSim::inject_stream_error(std::string_view uid, const AudioError& error) {
    std::vector<std::shared_ptr<DeviceState>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& d : m_devices) {
            if (d->spec.uid == uid) matching.push_back(d);
        }
    }
    for (const auto& d : matching) {
        for (auto& stream : live_streams(*d)) stream->fail(error, false);
    }
}

// Every call is counted. While undetermined with no preset answer, the completion is parked until
// answer_open_requests. A preset answer settles the authorization first. The completion runs
// outside the lock, so it may call back in.
void AudioDevicesSim::request_microphone_access(std::function<void(bool granted)> completion) {
    (void)m_faults.check("audio.request_access");
    std::optional<bool> answer;
    {
        std::lock_guard lock(m_mutex);
        ++m_access_requests;
        if (m_authorization == MicrophoneAuthorization::not_determined) {
            if (!m_request_answer) {
                m_open_requests.push_back(std::move(completion));
                return;
            }
            m_authorization = *m_request_answer ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        }
        answer = m_authorization == MicrophoneAuthorization::authorized;
    }
    completion(*answer);
}

// None leaves later requests parked; true or false answers them at once.
void AudioDevicesSim::set_access_request_answer(std::optional<bool> grant) {
    std::lock_guard lock(m_mutex);
    m_request_answer = grant;
}

// Settles the authorization only if a request was waiting and it is still undetermined. For
// example, two parked requests answered with true set it to authorized, call both with true, and
// return 2.
std::size_t AudioDevicesSim::answer_open_requests(bool grant) {
    std::vector<std::function<void(bool)>> open;
    {
        std::lock_guard lock(m_mutex);
        open.swap(m_open_requests);
        if (!open.empty() && m_authorization == MicrophoneAuthorization::not_determined) {
            m_authorization = grant ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        }
    }
    for (auto& completion : open) completion(grant);
    return open.size();
}

int AudioDevicesSim::access_requests() const {
    std::lock_guard lock(m_mutex);
    return m_access_requests;
}

void AudioDevicesSim::set_authorization(MicrophoneAuthorization authorization) {
    std::lock_guard lock(m_mutex);
    m_authorization = authorization;
}

// Counts the live streams on current devices only; streams of removed devices are not counted.
// Takes the devices lock and then each device's lock, as play does.
std::size_t AudioDevicesSim::open_streams(std::optional<std::string_view> uid) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& d : m_devices) {
        if (uid && d->spec.uid != *uid) continue;
        n += live_streams(*d).size();
    }
    return n;
}

// Counts every block ever delivered, not just those kept in the log.
std::uint64_t AudioDevicesSim::delivered_blocks() const { return m_delivered->count.load(std::memory_order_relaxed); }

std::vector<BlockDelivery> AudioDevicesSim::block_deliveries() const {
    // A copy of the newest deliveries, oldest first.
    std::lock_guard lock(m_delivered->mutex);
    return {m_delivered->recent.begin(), m_delivered->recent.end()};
}

}  // namespace vk::platform::sim
