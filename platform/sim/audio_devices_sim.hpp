#pragma once
// Simulated audio input devices. Each device has a signal source that plays on
// a timeline of the world's clock, whether a stream is open or not; a stream
// delivers blocks of its own configuration at the clock's pace (with the
// manual clock, on the thread that advances it, so that a test sees every
// block due once advance() returns; with a real clock, on the stream's own
// thread). Removing a device sends its open streams device_not_available and
// stops them.
//
// Call log and fault rules (subject in brackets; a device without a uid has
// the empty subject):
//   audio.default_device, audio.devices, audio.find [uid], audio.authorization, audio.request_access
//   audio.uid, audio.name, audio.supported_configs, audio.default_config,
//   audio.build, audio.play [uid]
// A rule's text that names an error kind ("device_not_available",
// "stream_config_not_supported", "invalid_argument", "stream_id_overflow")
// fails with that kind; any other text is a backend_specific error with that
// description. A failing default_device or find answers none.

#include "base/time/clock.hpp"
#include "platform/audio_devices.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/late_joiner.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform::sim {

// Decoded PCM: interleaved samples in −1 … 1.
struct PcmAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
};

// Reads a PCM WAV file (integer 8/16/24/32 bits or float 32/64 bits, plain
// or extensible header). The error says why it cannot be played.
[[nodiscard]] Result<PcmAudio, std::string> read_wav_file(const std::string& path);

struct SimSource {
    enum class Kind : std::uint8_t {
        silence,
        tone,    // sine of `frequency` Hz at `amplitude`
        square,  // ±`amplitude` square wave of `frequency` Hz
        pcm,     // `pcm` converted to the stream, then silence
        blocks,  // one scripted block per delivery, then silence
    };
    Kind kind = Kind::silence;
    double frequency = 0.0;
    double amplitude = 0.0;
    std::shared_ptr<const PcmAudio> pcm;
    // Interleaved values in −1 … 1, each delivered as one block as it stands
    // (an empty block, or one whose length is no multiple of the channels).
    std::vector<std::vector<double>> blocks;

    [[nodiscard]] static SimSource silence() { return {}; }
    [[nodiscard]] static SimSource tone(double hz, double amplitude = 0.5);
    [[nodiscard]] static SimSource square(double hz, double amplitude = 1.0);
    [[nodiscard]] static SimSource audio(PcmAudio pcm);
    [[nodiscard]] static SimSource scripted(std::vector<std::vector<double>> blocks);
};

struct SimInputDevice {
    std::optional<std::string> uid;  // none: the device has no UID
    std::string name = "Input device";
    bool is_default = false;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    AudioSampleFormat format = AudioSampleFormat::f32;
    bool has_input = true;  // false: no supported input configuration
    bool has_default_config = true;
    SimSource source;
};

// One block a stream handed to its data callback.
struct BlockDelivery {
    std::optional<std::string> uid;
    // Streams are numbered from 1 in the order they were built.
    std::uint64_t stream = 0;
    // When the stream began to play, and when it delivered this block.
    time::Instant stream_started{};
    time::Instant at{};
    // Frames the stream delivered before this block, and the block's own.
    std::uint64_t first_frame = 0;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
};

// How many of the newest deliveries the devices keep.
inline constexpr std::size_t BLOCK_DELIVERY_RECORD_SIZE = 4096;

class AudioDevicesSim final : public AudioDevices {
public:
    AudioDevicesSim(Faults& faults, time::Clock& clock);
    ~AudioDevicesSim() override;

    std::optional<AudioDeviceHandle> default_input_device() override;
    Result<std::vector<AudioDeviceHandle>, AudioError> devices() override;
    std::optional<AudioDeviceHandle> find_device(std::string_view uid) override;
    MicrophoneAuthorization microphone_authorization() override;
    void request_microphone_access(std::function<void(bool granted)> completion) override;

    // Scripting. Replacing or removing devices ends their open streams with
    // device_not_available.
    void set_devices(std::vector<SimInputDevice> devices);
    void add_device(SimInputDevice device);
    std::size_t remove_devices(std::string_view uid);
    // Plays `source` from now on every device with that uid; how many there were.
    std::size_t play(std::string_view uid, const SimSource& source);
    // Sends `error` to the error callback of every open stream of that uid.
    void inject_stream_error(std::string_view uid, const AudioError& error);
    void set_authorization(MicrophoneAuthorization authorization);
    // What the user answers in the dialog a request shows while undecided;
    // none: the dialog stays open and the request waits (kept until
    // answer_open_requests() or the world's end). Once decided, a request
    // answers the decision at once.
    void set_access_request_answer(std::optional<bool> grant);
    // The user answers the open dialog now; how many requests it answered.
    std::size_t answer_open_requests(bool grant);
    [[nodiscard]] int access_requests() const;
    // Streams built and not yet destroyed (of that uid, or all).
    [[nodiscard]] std::size_t open_streams(std::optional<std::string_view> uid = std::nullopt) const;
    // Blocks delivered to data callbacks so far, over all streams.
    [[nodiscard]] std::uint64_t delivered_blocks() const;
    // The newest block deliveries over all streams, oldest first.
    [[nodiscard]] std::vector<BlockDelivery> block_deliveries() const;

    struct DeviceState;
    struct DeliveryLog;

private:
    void retire(const std::vector<std::shared_ptr<DeviceState>>& gone);

    Faults& m_faults;
    time::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<DeviceState>> m_devices;
    MicrophoneAuthorization m_authorization = MicrophoneAuthorization::not_determined;
    std::optional<bool> m_request_answer = true;
    std::vector<std::function<void(bool)>> m_open_requests;
    int m_access_requests = 0;
    std::shared_ptr<DeliveryLog> m_delivered;
    // Joins the threads of streams stopped from their own callbacks.
    LateJoiner m_joiner;
};

}  // namespace vk::platform::sim
