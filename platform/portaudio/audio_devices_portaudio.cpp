/*
 * Implements the audio-device interface over a PortAudio function table. make_audio_devices loads
 * the table, initialises PortAudio and wraps it in a shared Library whose destructor calls
 * Pa_Terminate. Devices, every Device and every Stream hold that shared_ptr, so termination waits
 * until the last of them is gone. A Device looks up its PortAudio info by index on each call and
 * builds a Stream. The Stream opens a callback-driven input stream that hands each block to the
 * caller's callback through a heap StreamState; a stream must open before play, and destruction
 * stops and closes it.
 */
#include "platform/portaudio/audio_devices_portaudio.hpp"

#include "platform/portaudio/portaudio_library.hpp"

#include <algorithm>
#include <cmath>

namespace vk::platform::portaudio {

namespace {

// Pa_Initialize / Pa_Terminate, shared by the back end, its devices and streams.
struct Library {
    explicit Library(const PortAudio& pa) : api(pa) {}
    ~Library() { api.Pa_Terminate(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    const PortAudio& api;
};

// Only a few PortAudio codes map to specific kinds; any other code becomes backend_specific and
// carries PortAudio's own error text.
AudioError error_from(const PortAudio& pa, PaError error) {
    switch (error) {
        case paInvalidDevice:
        case paDeviceUnavailable: return AudioError{AudioErrorKind::device_not_available, {}};
        case paInvalidChannelCount:
        case paInvalidSampleRate:
        case paSampleFormatNotSupported: return AudioError{AudioErrorKind::stream_config_not_supported, {}};
        case paInvalidFlag:
        case paBadIODeviceCombination:
        case paBadBufferPtr: return AudioError{AudioErrorKind::invalid_argument, {}};
        default: return AudioError{AudioErrorKind::backend_specific, pa.Pa_GetErrorText(error)};
    }
}

// Formats with no PortAudio counterpart, such as u24, answer none, and build_input_stream reports
// that as stream_config_not_supported.
std::optional<PaSampleFormat> pa_format(AudioSampleFormat format) {
    switch (format) {
        case AudioSampleFormat::i8: return paInt8;
        case AudioSampleFormat::i16: return paInt16;
        case AudioSampleFormat::i32: return paInt32;
        case AudioSampleFormat::u8: return paUInt8;
        case AudioSampleFormat::f32: return paFloat32;
        default: return std::nullopt;
    }
}

// Its address is the callback's user data, so it lives on the heap, owned by the Stream, and stays
// put until the stream is closed.
struct StreamState {
    InputDataCallback on_data;
    AudioSampleFormat format;
    std::uint16_t channels;
};

// Runs on PortAudio's callback thread. The sample count is frames times channels: 256 frames of 2
// channels give 512 interleaved samples. A null input or an empty callback skips the block, and
// the stream always continues.
int on_input(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
    auto* state = static_cast<StreamState*>(user);
    if (input != nullptr && state->on_data) {
        state->on_data(InputData{input, static_cast<std::size_t>(frames) * state->channels, state->format});
    }
    return paContinue;
}

class Stream final : public InputStream {
public:
    Stream(std::shared_ptr<Library> library, std::unique_ptr<StreamState> state)
        : m_library(std::move(library)), m_state(std::move(state)) {}
    // The PortAudio stream is closed here, before m_state and m_library are destroyed, so the
    // callback's state and the library outlive the stream.
    ~Stream() override {
        if (m_stream == nullptr) return;
        // Waits for a callback in flight: none runs after this returns.
        if (m_started) m_library->api.Pa_StopStream(m_stream);
        m_library->api.Pa_CloseStream(m_stream);
    }

    // The suggested latency is the device's default low input latency.
    Result<void, AudioError> open(PaDeviceIndex device, const StreamConfig& config, PaSampleFormat format) {
        const PaDeviceInfo* info = m_library->api.Pa_GetDeviceInfo(device);
        if (info == nullptr) return fail(AudioError{AudioErrorKind::device_not_available, {}});
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = config.channels;
        input.sampleFormat = format;
        input.suggestedLatency = info->defaultLowInputLatency;
        const PaError opened = m_library->api.Pa_OpenStream(
            &m_stream, &input, nullptr, config.sample_rate,
            config.buffer_frames.value_or(paFramesPerBufferUnspecified), paNoFlag, on_input, m_state.get());
        if (opened != paNoError) {
            // Reset to null on failure so the destructor does not stop or close a stream that
            // never opened.
            m_stream = nullptr;
            return fail(error_from(m_library->api, opened));
        }
        return {};
    }

    // Needs a successful open first; m_started is set only on success, so the destructor stops
    // only a started stream.
    Result<void, AudioError> play() override {
        const PaError started = m_library->api.Pa_StartStream(m_stream);
        if (started != paNoError) return fail(error_from(m_library->api, started));
        m_started = true;
        return {};
    }

private:
    std::shared_ptr<Library> m_library;
    std::unique_ptr<StreamState> m_state;
    PaStream* m_stream = nullptr;
    bool m_started = false;
};

class Device final : public AudioInputDevice {
public:
    Device(std::shared_ptr<Library> library, PaDeviceIndex index) : m_library(std::move(library)), m_index(index) {}

    // Host API name, a colon and the device name, e.g. "ALSA:vkmic"; "PortAudio" replaces the host
    // name when its info is missing.
    Result<std::string, AudioError> uid() override {
        const PaDeviceInfo* info = VK_TRY(device_info());
        const PaHostApiInfo* host = m_library->api.Pa_GetHostApiInfo(info->hostApi);
        return std::string(host != nullptr ? host->name : "PortAudio") + ":" + info->name;
    }

    Result<std::string, AudioError> name() override {
        const PaDeviceInfo* info = VK_TRY(device_info());
        return std::string(info->name);
    }

    Result<std::vector<SupportedInputConfig>, AudioError> supported_input_configs() override {
        const PaDeviceInfo* info = VK_TRY(device_info());
        // A device without input channels lists no configurations rather than failing.
        if (info->maxInputChannels <= 0) return std::vector<SupportedInputConfig>{};
        // One configuration only: the default rate, rounded (44100.0 gives 44100), as both minimum
        // and maximum, in 32-bit float.
        const auto rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        return std::vector<SupportedInputConfig>{
            SupportedInputConfig{channels(*info), rate, rate, std::nullopt, AudioSampleFormat::f32}};
    }

    Result<InputConfig, AudioError> default_input_config() override {
        const PaDeviceInfo* info = VK_TRY(device_info());
        // Unlike the list above, a device without input channels is an error here, since there is
        // no default to give.
        if (info->maxInputChannels <= 0) return fail(AudioError{AudioErrorKind::stream_config_not_supported, {}});
        return InputConfig{channels(*info), static_cast<std::uint32_t>(std::lround(info->defaultSampleRate)),
                           std::nullopt, AudioSampleFormat::f32};
    }

    Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(const StreamConfig& config,
                                                                        AudioSampleFormat format,
                                                                        InputDataCallback on_data,
                                                                        StreamErrorCallback) override {
        auto pa = pa_format(format);
        if (!pa) return fail(AudioError{AudioErrorKind::stream_config_not_supported, {}});
        // A zero channel count or sample rate is rejected before PortAudio is asked.
        if (config.channels == 0 || config.sample_rate == 0) return fail(AudioError{AudioErrorKind::invalid_argument, {}});
        auto stream = std::make_unique<Stream>(
            m_library, std::make_unique<StreamState>(StreamState{std::move(on_data), format, config.channels}));
        // A failed open drops the Stream; with m_stream null, its destructor closes nothing.
        VK_TRY(stream->open(m_index, config, *pa));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    // Clamped to 1..2: a mono device gives 1, an eight-channel one gives 2.
    static std::uint16_t channels(const PaDeviceInfo& info) {
        return static_cast<std::uint16_t>(std::clamp(info.maxInputChannels, 1, 2));
    }
    Result<const PaDeviceInfo*, AudioError> device_info() const {
        const PaDeviceInfo* info = m_library->api.Pa_GetDeviceInfo(m_index);
        if (info == nullptr) return fail(AudioError{AudioErrorKind::device_not_available, {}});
        return info;
    }

    std::shared_ptr<Library> m_library;
    PaDeviceIndex m_index;
};

class Devices final : public AudioDevices {
public:
    explicit Devices(std::shared_ptr<Library> library) : m_library(std::move(library)) {}

    std::optional<AudioDeviceHandle> default_input_device() override {
        const PaDeviceIndex index = m_library->api.Pa_GetDefaultInputDevice();
        // paNoDevice means the host has no default input.
        if (index == paNoDevice) return std::nullopt;
        return std::make_shared<Device>(m_library, index);
    }

    Result<std::vector<AudioDeviceHandle>, AudioError> devices() override {
        const PaDeviceIndex count = m_library->api.Pa_GetDeviceCount();
        // A negative count is a PortAudio error code, mapped like any other.
        if (count < 0) return fail(error_from(m_library->api, count));
        std::vector<AudioDeviceHandle> out;
        for (PaDeviceIndex i = 0; i < count; ++i) out.push_back(std::make_shared<Device>(m_library, i));
        return out;
    }

    // Builds the full list and compares UIDs in index order; the first match wins, devices whose
    // UID cannot be read are skipped, and a failed listing answers none.
    std::optional<AudioDeviceHandle> find_device(std::string_view uid) override {
        auto all = devices();
        if (!all) return std::nullopt;
        for (auto& device : *all) {
            if (auto id = device->uid(); id && *id == uid) return device;
        }
        return std::nullopt;
    }

    // Permission is always granted, and the completion runs at once on the caller's thread with
    // true.
    MicrophoneAuthorization microphone_authorization() override { return MicrophoneAuthorization::authorized; }
    void request_microphone_access(std::function<void(bool granted)> completion) override { completion(true); }

private:
    std::shared_ptr<Library> m_library;
};

}  // namespace

Result<std::unique_ptr<AudioDevices>, std::string> make_audio_devices() {
    auto opened = open_portaudio();
    if (!opened) return fail("PortAudio: " + opened.error());
    const PortAudio& pa = **opened;
    const PaError initialised = pa.Pa_Initialize();
    // The Library is made only after Pa_Initialize succeeds, so Pa_Terminate runs only to pair
    // with a successful initialisation.
    if (initialised != paNoError) return fail(std::string("PortAudio: ") + pa.Pa_GetErrorText(initialised));
    return std::unique_ptr<AudioDevices>(std::make_unique<Devices>(std::make_shared<Library>(pa)));
}

}  // namespace vk::platform::portaudio
