// The audio devices' world-file key "input_devices", the permissions key and
// op, and the socket op "mic".
#include "base/json/json.hpp"
#include "platform/sim/controls.hpp"
#include "platform/portaudio/audio_devices_portaudio.hpp"
#include "platform/sim/world.hpp"

#include <cmath>
#include <cstdlib>

namespace vk::platform::sim {

namespace {

// One entry of the world file's input_devices list. Left out, it is a mono 48000 Hz f32 device
// playing silence.
struct WorldDevice {
    std::string uid;
    std::string name;
    bool is_default = false;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    std::string format = "f32";
    std::string source = "silence";
};

auto describe(json::tag<WorldDevice>) {
    using namespace json;
    // uid and name must be present and the rest fall back to the defaults above; unknown keys are
    // refused, so a misspelled key is an error and not silently ignored.
    return record<WorldDevice>("input device", field("uid", &WorldDevice::uid).required(),
                               field("name", &WorldDevice::name).required(),
                               field("default", &WorldDevice::is_default).defaulted(),
                               field("sample_rate", &WorldDevice::sample_rate).defaulted(),
                               field("channels", &WorldDevice::channels).defaulted(),
                               field("format", &WorldDevice::format).defaulted(),
                               field("source", &WorldDevice::source).defaulted())
        .refuse_unknown();
}

struct MicRequest {
    std::string op;
    std::string uid;
    std::string source;
};

auto describe(json::tag<MicRequest>) {
    using namespace json;
    // Unknown keys are refused here too.
    return record<MicRequest>("mic request", field("op", &MicRequest::op), field("uid", &MicRequest::uid),
                              field("source", &MicRequest::source))
        .refuse_unknown();
}

// Exact, case-sensitive match against the lower-case names; for example, "F32" or "s16" gives
// nullopt.
std::optional<AudioSampleFormat> format_from_text(std::string_view text) {
    static constexpr std::pair<std::string_view, AudioSampleFormat> NAMES[] = {
        {"i8", AudioSampleFormat::i8},         {"i16", AudioSampleFormat::i16},
        {"i24", AudioSampleFormat::i24},       {"i32", AudioSampleFormat::i32},
        {"i64", AudioSampleFormat::i64},       {"u8", AudioSampleFormat::u8},
        {"u16", AudioSampleFormat::u16},       {"u24", AudioSampleFormat::u24},
        {"u32", AudioSampleFormat::u32},       {"u64", AudioSampleFormat::u64},
        {"f32", AudioSampleFormat::f32},       {"f64", AudioSampleFormat::f64},
        {"dsd_u8", AudioSampleFormat::dsd_u8}, {"dsd_u16", AudioSampleFormat::dsd_u16},
        {"dsd_u32", AudioSampleFormat::dsd_u32},
    };
    for (const auto& [name, format] : NAMES) {
        if (name == text) return format;
    }
    return std::nullopt;
}

// Why a source text was refused: the text itself is wrong, or its file cannot be played.
struct SourceError {
    bool unplayable = false;
    std::string text;
};

// Accepts three forms. "tone:440" gives a 440 Hz sine at amplitude 0.5. "tone:440hz" is refused
// because strtod stops before "hz", and "tone:" is refused as empty. An absolute path is read as
// WAV, and only a failure to read it is marked unplayable.
Result<SimSource, SourceError> source_from_text(const std::string& text) {
    if (text == "silence") return SimSource::silence();
    if (text.starts_with("tone:")) {
        const std::string hz_text = text.substr(5);
        char* end = nullptr;
        const double hz = std::strtod(hz_text.c_str(), &end);
        if (hz_text.empty() || end != hz_text.c_str() + hz_text.size() || !std::isfinite(hz) || hz <= 0.0) {
            return fail(SourceError{false, "tone needs a positive frequency in Hz: " + text});
        }
        return SimSource::tone(hz, 0.5);
    }
    // Only an absolute path is taken as a file; a relative one falls through to the final refusal.
    if (text.starts_with('/')) {
        auto pcm = read_wav_file(text);
        if (!pcm) return fail(SourceError{true, "cannot play " + text + ": " + pcm.error()});
        return SimSource::audio(std::move(*pcm));
    }
    return fail(SourceError{false, "source must be \"silence\", \"tone:<hz>\" or an absolute WAV path: " + text});
}

// The string "portaudio" hands the world to the real back end. A list is checked entry by entry
// and applied only once every entry has passed, so one bad entry leaves the current devices as
// they were.
Result<void, std::string> apply_input_devices(World& world, const json::Value& value) {
    if (const std::string* backend = value.if_string()) {
        if (*backend != "portaudio") return fail("input_devices: unknown back end: " + *backend);
        auto portaudio = portaudio::make_audio_devices();
        if (!portaudio) return fail("input_devices: " + portaudio.error());
        world.use_audio_backend(std::move(*portaudio));
        return {};
    }
    const json::Array* list = value.if_array();
    if (list == nullptr) return fail(std::string("input_devices: expected a list of devices or \"portaudio\""));
    std::vector<SimInputDevice> devices;
    bool has_default = false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Prefix for each error, e.g. "input_devices[2]: unknown format: s16".
        const std::string where = "input_devices[" + std::to_string(i) + "]: ";
        if (!(*list)[i].is_object()) return fail(where + "expected an object");
        auto entry = json::read<WorldDevice>((*list)[i]);
        if (!entry) return fail(where + entry.error().text);
        auto format = format_from_text(entry->format);
        if (!format) return fail(where + "unknown format: " + entry->format);
        auto source = source_from_text(entry->source);
        if (!source) return fail(where + source.error().text);
        // At most one device may be the default; a list with none is accepted.
        if (entry->is_default && has_default) return fail(where + "a second default device");
        has_default = has_default || entry->is_default;
        SimInputDevice device;
        device.uid = entry->uid;
        device.name = entry->name;
        device.is_default = entry->is_default;
        device.sample_rate = entry->sample_rate;
        device.channels = entry->channels;
        device.format = *format;
        device.source = std::move(*source);
        devices.push_back(std::move(device));
    }
    world.audio_devices_sim().set_devices(std::move(devices));
    return {};
}

// A malformed request and a malformed source are bad requests; a file that cannot be played is
// reported as is. play returns the number of devices with that uid, so 0 means none matched.
// Success answers with an empty object.
OpResult play_on_microphone(World& world, const json::Object& request) {
    auto mic = json::read<MicRequest>(json::Value(request));
    if (!mic) return fail(bad_request(mic.error().text));
    auto source = source_from_text(mic->source);
    if (!source) return fail(source.error().unplayable ? source.error().text : bad_request(source.error().text));
    if (world.audio_devices_sim().play(mic->uid, *source) == 0) return fail("unknown input device: " + mic->uid);
    return json::Object{};
}

}  // namespace

// Registers the world-file key and the socket op under the names the rest of the sim looks up.
void add_audio_controls(ControlTable& table) {
    table.add_world_key("input_devices", apply_input_devices);
    table.add_op("mic", play_on_microphone);
}

}  // namespace vk::platform::sim
