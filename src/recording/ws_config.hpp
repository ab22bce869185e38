#pragma once
// The per-session configuration as the speech service and the final-text
// clean-up see it, and its "config" message. The session builds it once its
// source text is known and keeps it in the speech session record; the
// transport sends the message each time the session is bound and reads the
// kept snapshot when the final text arrives.

#include "base/json/value.hpp"
#include "post_process/settings.hpp"
#include "transport/protocol_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::recording {

inline constexpr std::uint32_t SESSION_SAMPLE_RATE = 16000;

struct WsConfigSnapshot {
    std::uint64_t session_id = 0;
    transport::protocol::SessionMode mode = transport::protocol::SessionMode::voice;
    bool edit_mode = false;
    std::string correction_mode;
    std::string custom_style_description;
    // Not sent: drives the final-text clean-up.
    post_process::PostProcessSettings post_process;
    std::uint64_t processing_revision = 0;
    std::vector<std::string> user_words;
    std::uint64_t dictionary_revision = 0;
    std::string input_context;
    std::optional<std::string> original_text;
    std::optional<transport::protocol::SelectionMeta> selection_metadata;
    bool streaming_enabled = false;
    bool require_realtime = false;
    // "pcm" when streaming, else "wav".
    std::string audio_format;
    std::uint32_t sample_rate = SESSION_SAMPLE_RATE;
    // Travels in the stream-start message, never in "config".
    bool edit_context_pending = false;
    // The final text goes through the one-shot permit; never sent.
    bool require_injection_target = false;

    // The "config" message: fifteen members, absent values as null. The
    // correction mode goes through config::validate_correction_mode once more.
    [[nodiscard]] json::Object to_json() const;
    // to_json() written compactly with its keys in byte order, the text the
    // transport sends as one frame.
    [[nodiscard]] std::string config_message() const;

    [[nodiscard]] bool operator==(const WsConfigSnapshot&) const = default;
};

// "pcm" or "wav".
[[nodiscard]] std::string_view audio_format_for(bool streaming_enabled);

}  // namespace vk::recording
