#pragma once
// Audio input devices: the default input, enumeration, each device's uid,
// description and input configurations, input streams, and the microphone
// authorisation of this process.
//
// A stream's sample format is fixed when it is built; its data callback gets
// interleaved blocks in that format on the audio layer's own thread, and its
// error callback gets runtime errors there too. Neither callback runs any more
// once the stream's destructor has returned.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform {

// In the order the audio layer names them. 24-bit samples arrive in 32-bit
// words; the three DSD formats are 1-bit streams packed into 8-, 16- and
// 32-bit words.
enum class AudioSampleFormat : std::uint8_t {
    i8,
    i16,
    i24,
    i32,
    i64,
    u8,
    u16,
    u24,
    u32,
    u64,
    f32,
    f64,
    dsd_u8,
    dsd_u16,
    dsd_u32,
};
// dsd_u32 stays last.
inline constexpr std::size_t AUDIO_SAMPLE_FORMAT_COUNT = static_cast<std::size_t>(AudioSampleFormat::dsd_u32) + 1;

// "I8", "U24", "F32", "DsdU8", …
[[nodiscard]] std::string_view audio_sample_format_name(AudioSampleFormat format);
// Bytes per sample (a DSD word counts as one sample).
[[nodiscard]] std::size_t audio_sample_bytes(AudioSampleFormat format);

enum class AudioErrorKind : std::uint8_t {
    device_not_available,
    stream_config_not_supported,
    invalid_argument,
    stream_id_overflow,
    backend_specific,
};

struct AudioError {
    AudioErrorKind kind = AudioErrorKind::backend_specific;
    // The back end's own words; used by backend_specific.
    std::string description;

    // "DeviceNotAvailable", "BackendSpecific { description: \"…\" }", …
    [[nodiscard]] std::string debug_text() const;
    // "The requested device is no longer available", the description, …
    [[nodiscard]] std::string display_text() const;
    [[nodiscard]] bool operator==(const AudioError&) const = default;
};

// A buffer size the device accepts, in frames.
struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    [[nodiscard]] bool operator==(const BufferSizeRange&) const = default;
};

struct SupportedInputConfig {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size;  // none: the device does not say
    AudioSampleFormat format = AudioSampleFormat::f32;
    [[nodiscard]] bool operator==(const SupportedInputConfig&) const = default;
};

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size;
    AudioSampleFormat format = AudioSampleFormat::f32;
    [[nodiscard]] bool operator==(const InputConfig&) const = default;
};

struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    // Frames per callback; none: the device's default.
    std::optional<std::uint32_t> buffer_frames;
    [[nodiscard]] bool operator==(const StreamConfig&) const = default;
};

// One delivered block: `samples` interleaved values (frames × channels, unless
// the device misbehaves) of the stream's format.
struct InputData {
    const void* data = nullptr;
    std::size_t samples = 0;
    AudioSampleFormat format = AudioSampleFormat::f32;

    // The block as values of the raw sample type of `format`.
    template <class Raw>
    [[nodiscard]] std::span<const Raw> as() const {
        return {static_cast<const Raw*>(data), samples};
    }
};

using InputDataCallback = std::function<void(const InputData&)>;
using StreamErrorCallback = std::function<void(const AudioError&)>;

class InputStream {
public:
    // Stops the stream; no callback runs after it returns.
    virtual ~InputStream() = default;
    virtual Result<void, AudioError> play() = 0;
};

class AudioInputDevice {
public:
    virtual ~AudioInputDevice() = default;
    // The device's UID; fails when it has none.
    virtual Result<std::string, AudioError> uid() = 0;
    // The description's name, untrimmed.
    virtual Result<std::string, AudioError> name() = 0;
    // Empty when the device has no input.
    virtual Result<std::vector<SupportedInputConfig>, AudioError> supported_input_configs() = 0;
    virtual Result<InputConfig, AudioError> default_input_config() = 0;
    // Builds a stopped stream of `format`; play() starts it.
    virtual Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(const StreamConfig& config,
                                                                                AudioSampleFormat format,
                                                                                InputDataCallback on_data,
                                                                                StreamErrorCallback on_error) = 0;
};

using AudioDeviceHandle = std::shared_ptr<AudioInputDevice>;

enum class MicrophoneAuthorization : std::uint8_t {
    not_determined,
    restricted,
    denied,
    authorized,
    // The capture-device class itself is missing.
    unavailable,
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    [[nodiscard]] virtual std::optional<AudioDeviceHandle> default_input_device() = 0;
    // Every device, in the system's order, input or not.
    virtual Result<std::vector<AudioDeviceHandle>, AudioError> devices() = 0;
    // The first device whose UID is `uid`.
    [[nodiscard]] virtual std::optional<AudioDeviceHandle> find_device(std::string_view uid) = 0;
    [[nodiscard]] virtual MicrophoneAuthorization microphone_authorization() = 0;
    // Asks for microphone access (the system's dialog while undecided). The
    // answer reaches `completion` at most once, on a thread of the system's
    // choosing, possibly long after the call or never.
    virtual void request_microphone_access(std::function<void(bool granted)> completion) = 0;
};

}  // namespace vk::platform
