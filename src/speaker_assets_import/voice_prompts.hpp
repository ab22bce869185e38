#pragma once
// The voice prompts' MP3 data, embedded by the build (voice_prompts.cpp is
// generated from presets/*.mp3).

#include <cstdint>
#include <span>

namespace vk::speaker_assets_import::voice_prompts {

[[nodiscard]] std::span<const std::uint8_t> tarnwick();
[[nodiscard]] std::span<const std::uint8_t> tarnwick_ai_hardware();
[[nodiscard]] std::span<const std::uint8_t> bug_again();

}  // namespace vk::speaker_assets_import::voice_prompts
