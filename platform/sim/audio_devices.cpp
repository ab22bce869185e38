// The plain helpers of platform/audio_devices.hpp.
#include "platform/audio_devices.hpp"

namespace vk::platform {

std::string_view audio_sample_format_name(AudioSampleFormat format) {
    // A value outside the enumerators falls through to "Unknown".
    switch (format) {
        case AudioSampleFormat::i8: return "I8";
        case AudioSampleFormat::i16: return "I16";
        case AudioSampleFormat::i24: return "I24";
        case AudioSampleFormat::i32: return "I32";
        case AudioSampleFormat::i64: return "I64";
        case AudioSampleFormat::u8: return "U8";
        case AudioSampleFormat::u16: return "U16";
        case AudioSampleFormat::u24: return "U24";
        case AudioSampleFormat::u32: return "U32";
        case AudioSampleFormat::u64: return "U64";
        case AudioSampleFormat::f32: return "F32";
        case AudioSampleFormat::f64: return "F64";
        case AudioSampleFormat::dsd_u8: return "DsdU8";
        case AudioSampleFormat::dsd_u16: return "DsdU16";
        case AudioSampleFormat::dsd_u32: return "DsdU32";
    }
    return "Unknown";
}

// The 24-bit formats take 4 bytes because each sample is held in a 32-bit word, as the simulated
// encoder writes them; a value outside the enumerators gives 0.
std::size_t audio_sample_bytes(AudioSampleFormat format) {
    switch (format) {
        case AudioSampleFormat::i8:
        case AudioSampleFormat::u8:
        case AudioSampleFormat::dsd_u8: return 1;
        case AudioSampleFormat::i16:
        case AudioSampleFormat::u16:
        case AudioSampleFormat::dsd_u16: return 2;
        case AudioSampleFormat::i24:
        case AudioSampleFormat::u24:
        case AudioSampleFormat::i32:
        case AudioSampleFormat::u32:
        case AudioSampleFormat::f32:
        case AudioSampleFormat::dsd_u32: return 4;
        case AudioSampleFormat::i64:
        case AudioSampleFormat::u64:
        case AudioSampleFormat::f64: return 8;
    }
    return 0;
}

std::string AudioError::debug_text() const {
    // The four plain kinds print their name. backend_specific quotes its description, escaping
    // quote and backslash: the description a"b gives BackendSpecific { description: "a\"b" }.
    switch (kind) {
        case AudioErrorKind::device_not_available: return "DeviceNotAvailable";
        case AudioErrorKind::stream_config_not_supported: return "StreamConfigNotSupported";
        case AudioErrorKind::invalid_argument: return "InvalidArgument";
        case AudioErrorKind::stream_id_overflow: return "StreamIdOverflow";
        case AudioErrorKind::backend_specific: {
            std::string out = "BackendSpecific { description: \"";
            for (char c : description) {
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            return out + "\" }";
        }
    }
    return "Unknown";
}

std::string AudioError::display_text() const {
    // Each plain kind has a fixed sentence; backend_specific, and any value outside the
    // enumerators, shows the description itself.
    switch (kind) {
        case AudioErrorKind::device_not_available:
            return "The requested device is no longer available. For example, it has been unplugged.";
        case AudioErrorKind::stream_config_not_supported:
            return "The requested stream configuration is not supported by the device.";
        case AudioErrorKind::invalid_argument:
            return "The requested stream configuration contains an invalid argument.";
        case AudioErrorKind::stream_id_overflow: return "Adding the stream would overflow the stream id.";
        case AudioErrorKind::backend_specific: return description;
    }
    return description;
}

}  // namespace vk::platform
