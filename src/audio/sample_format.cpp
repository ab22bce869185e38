/*
 * Names sample formats using the platform audio layer's own names.
 */
#include "audio/sample_format.hpp"

namespace vk::audio {

std::string_view sample_format_name(SampleFormat format) { return platform::audio_sample_format_name(format); }

}  // namespace vk::audio
