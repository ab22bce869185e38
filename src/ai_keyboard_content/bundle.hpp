#pragma once
// The content bundle: the keyboard configuration with every fixed text moved
// into a text table and replaced by a reference to it, written as compact JSON
// with sorted keys behind a 16-byte header, with the digests that identify it.

#include "base/crypto/crypto.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::ai_keyboard_content {

inline constexpr std::size_t DEFAULT_TEXT_LIMIT = 960;
inline constexpr std::size_t LARGE_TEXT_LIMIT = 1536;
inline constexpr std::size_t BUNDLE_HEADER_SIZE = 16;
inline constexpr std::size_t MAX_BUNDLE_JSON = 16384;
inline constexpr std::size_t MAX_TEXT_TABLE = 65536;
inline constexpr std::size_t MAX_CONFIG_BYTES = 524288;

enum class TargetPlatform : std::uint8_t { macos = 0, windows = 1 };
[[nodiscard]] std::string_view target_platform_text(TargetPlatform platform);

struct ContentBundle {
    std::vector<std::uint8_t> bytes;
    crypto::Sha256Digest bundle_sha256{};
    // Of the configuration exactly as received.
    crypto::Sha256Digest source_sha256{};
    std::optional<TargetPlatform> target_platform;
    std::optional<std::uint8_t> sleep_after_minutes;
};

// Moves the fixed texts under `value` (met at `depth` below the profiles) into
// `table`, replacing each by its reference; a failure text otherwise.
[[nodiscard]] Result<void, std::string> extract_text(json::Value& value, std::string& table, std::size_t depth,
                                                     std::size_t text_limit);

// The per-text checks alone, for a keyboard that takes the configuration as it is.
[[nodiscard]] Result<void, std::string> validate_text_limit(std::string_view config_json, std::size_t text_limit);

[[nodiscard]] Result<ContentBundle, std::string> encode_with_text_limit(std::string_view config_json,
                                                                        std::size_t text_limit);

[[nodiscard]] crypto::Sha256Digest hash(crypto::BytesView bytes);

}  // namespace vk::ai_keyboard_content
