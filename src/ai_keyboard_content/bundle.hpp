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
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The keyboard configuration of one push, read once: the text as received
// (whose bytes, length and CRC the legacy reports carry and the confirmations
// compare) and the value the bundle and the push rules read, every object with
// its keys in ascending byte order and, of repeated keys, only the last, as the
// bundle writes it. Text that is not JSON keeps the reader's error, which each
// check reports in its own words where it meets it.
class KeyboardConfig {
public:
    [[nodiscard]] static KeyboardConfig read(std::string text);

    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(m_text.data()), m_text.size()};
    }
    [[nodiscard]] const Result<json::Value, std::string>& value() const { return m_value; }

private:
    KeyboardConfig(std::string text, Result<json::Value, std::string> value)
        : m_text(std::move(text)), m_value(std::move(value)) {}

    std::string m_text;
    Result<json::Value, std::string> m_value;
};

// Moves the fixed texts under `value` (met at `depth` below the profiles) into
// `table`, replacing each by its reference; a failure text otherwise.
[[nodiscard]] Result<void, std::string> extract_text(json::Value& value, std::string& table, std::size_t depth,
                                                     std::size_t text_limit);

// The per-text checks alone, for a keyboard that takes the configuration as it is.
[[nodiscard]] Result<void, std::string> validate_text_limit(const KeyboardConfig& config, std::size_t text_limit);
[[nodiscard]] Result<void, std::string> validate_text_limit(std::string_view config_json, std::size_t text_limit);

[[nodiscard]] Result<ContentBundle, std::string> encode_with_text_limit(const KeyboardConfig& config,
                                                                        std::size_t text_limit);
[[nodiscard]] Result<ContentBundle, std::string> encode_with_text_limit(std::string_view config_json,
                                                                        std::size_t text_limit);

[[nodiscard]] crypto::Sha256Digest hash(crypto::BytesView bytes);

}  // namespace vk::ai_keyboard_content
