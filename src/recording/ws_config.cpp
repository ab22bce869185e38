/*
 * Builds the speech service's "config" message from a session snapshot. to_json lists the members
 * sent, and config_message writes them as one compact frame with sorted keys.
 */
#include "recording/ws_config.hpp"

#include "base/json/json.hpp"
#include "config/correction_mode.hpp"

namespace vk::recording {

std::string_view audio_format_for(bool streaming_enabled) { return streaming_enabled ? "pcm" : "wav"; }

json::Object WsConfigSnapshot::to_json() const {
    json::Array words;
    words.reserve(user_words.size());
    // Copies each word as a JSON string, keeping their order.
    for (const std::string& w : user_words) words.emplace_back(w);
    // post_process, processing_revision, edit_context_pending and require_injection_target are
    // left out of the message.
    return json::Object{
        {"type", "config"},
        {"session_id", session_id},
        {"mode", transport::protocol::serialize(mode)},
        {"correction_mode", config::validate_correction_mode(correction_mode)},
        {"custom_style_description", custom_style_description},
        {"input_context", input_context},
        {"original_text", original_text},
        {"selection_metadata", transport::protocol::serialize(selection_metadata)},
        {"user_words", std::move(words)},
        {"dictionary_revision", dictionary_revision},
        {"streaming_enabled", streaming_enabled},
        {"require_realtime", require_realtime},
        {"audio_format", audio_format},
        {"sample_rate", sample_rate},
        {"edit_mode", edit_mode},
    };
}

std::string WsConfigSnapshot::config_message() const {
    // Sorted keys make the text independent of the order the members are listed above.
    return json::write(json::Value(to_json()), json::WriteOptions{json::Style::compact, json::KeyOrder::sorted});
}

}  // namespace vk::recording
