#pragma once
// Device sample formats and their conversion to 32-bit float. Integer formats
// are scaled by their midpoint; unsigned ones are first shifted down by it.
// The wide integers (32 and 64 bits) are rounded to the nearest float first and
// then scaled by the power of two.

#include "platform/audio_devices.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vk::audio {

// The formats the audio layer delivers (one list, platform/audio_devices.hpp).
// i24 and u24 are 24-bit values held in a 32-bit word (the signed one
// sign-extended); the DSD formats are never captured.
using SampleFormat = platform::AudioSampleFormat;

// "I8", "U24", "F32", "DsdU8", …
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);

// The twelve PCM formats are captured; DSD is refused.
[[nodiscard]] constexpr bool is_captured(SampleFormat format) { return format < SampleFormat::dsd_u8; }

template <SampleFormat F>
struct SampleTraits;

#define VK_AUDIO_SAMPLE(FORMAT, RAW, EXPR)                                  \
    template <>                                                             \
    struct SampleTraits<SampleFormat::FORMAT> {                             \
        using Raw = RAW;                                                    \
        [[nodiscard]] static constexpr float to_f32(Raw v) { return EXPR; } \
    };

VK_AUDIO_SAMPLE(i8, std::int8_t, static_cast<float>(v) / 128.0f)
VK_AUDIO_SAMPLE(u8, std::uint8_t, static_cast<float>(static_cast<int>(v) - 128) / 128.0f)
VK_AUDIO_SAMPLE(i16, std::int16_t, static_cast<float>(v) / 32768.0f)
VK_AUDIO_SAMPLE(u16, std::uint16_t, static_cast<float>(static_cast<std::int32_t>(v) - 32768) / 32768.0f)
VK_AUDIO_SAMPLE(i24, std::int32_t, static_cast<float>(v) / 8388608.0f)
VK_AUDIO_SAMPLE(u24, std::uint32_t, static_cast<float>(static_cast<std::int32_t>(v) - 8388608) / 8388608.0f)
VK_AUDIO_SAMPLE(i32, std::int32_t, static_cast<float>(v) * 0x1p-31f)
VK_AUDIO_SAMPLE(u32, std::uint32_t, static_cast<float>(static_cast<std::int64_t>(v) - 2147483648LL) * 0x1p-31f)
VK_AUDIO_SAMPLE(i64, std::int64_t, static_cast<float>(v) * 0x1p-63f)
// v − 2^63 in two's complement is v with its top bit flipped.
VK_AUDIO_SAMPLE(u64, std::uint64_t, static_cast<float>(static_cast<std::int64_t>(v ^ (1ULL << 63))) * 0x1p-63f)
VK_AUDIO_SAMPLE(f32, float, v)
VK_AUDIO_SAMPLE(f64, double, static_cast<float>(v))

#undef VK_AUDIO_SAMPLE

template <SampleFormat F>
using RawSample = typename SampleTraits<F>::Raw;

template <SampleFormat F>
using FormatTag = std::integral_constant<SampleFormat, F>;

// Examines the format once: calls fn(FormatTag<F>{}) with the compile-time
// format when it is captured and returns its result; a DSD format calls
// nothing and gives nullopt.
template <class Fn>
auto visit_captured_format(SampleFormat format, Fn&& fn)
    -> std::optional<std::invoke_result_t<Fn, FormatTag<SampleFormat::f32>>> {
    switch (format) {
        case SampleFormat::i8: return fn(FormatTag<SampleFormat::i8>{});
        case SampleFormat::i16: return fn(FormatTag<SampleFormat::i16>{});
        case SampleFormat::i24: return fn(FormatTag<SampleFormat::i24>{});
        case SampleFormat::i32: return fn(FormatTag<SampleFormat::i32>{});
        case SampleFormat::i64: return fn(FormatTag<SampleFormat::i64>{});
        case SampleFormat::u8: return fn(FormatTag<SampleFormat::u8>{});
        case SampleFormat::u16: return fn(FormatTag<SampleFormat::u16>{});
        case SampleFormat::u24: return fn(FormatTag<SampleFormat::u24>{});
        case SampleFormat::u32: return fn(FormatTag<SampleFormat::u32>{});
        case SampleFormat::u64: return fn(FormatTag<SampleFormat::u64>{});
        case SampleFormat::f32: return fn(FormatTag<SampleFormat::f32>{});
        case SampleFormat::f64: return fn(FormatTag<SampleFormat::f64>{});
        case SampleFormat::dsd_u8:
        case SampleFormat::dsd_u16:
        case SampleFormat::dsd_u32: break;
    }
    return std::nullopt;
}

}  // namespace vk::audio
