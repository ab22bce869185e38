/*
 * Builds the per-session config snapshot from the session id, processing and dictionary settings,
 * the edit context and the mode, mostly copying fields with a few derived ones.
 */
#include "recording/session/session.hpp"

#include <utility>

namespace vk::recording::session {

WsConfigSnapshot build_ws_config_snapshot(std::uint64_t session_id, const state::ProcessingSettings& processing,
                                          const state::DictionarySettings& dictionary, std::string input_context,
                                          std::optional<std::string> original_text,
                                          std::optional<transport::protocol::SelectionMeta> selection_metadata,
                                          bool streaming_enabled, bool require_realtime,
                                          transport::protocol::SessionMode mode, bool require_injection_target) {
    WsConfigSnapshot s;
    s.session_id = session_id;
    s.mode = mode;
    // Derived from mode, so the two fields always agree.
    s.edit_mode = mode == transport::protocol::SessionMode::edit;
    s.correction_mode = processing.correction_mode;
    s.custom_style_description = processing.custom_style_description;
    s.post_process = processing.post_process;
    // Each revision is kept next to the settings copied with it.
    s.processing_revision = processing.revision;
    s.user_words = dictionary.words;
    s.dictionary_revision = dictionary.revision;
    s.input_context = std::move(input_context);
    s.original_text = std::move(original_text);
    s.selection_metadata = selection_metadata;
    s.streaming_enabled = streaming_enabled;
    s.require_realtime = require_realtime;
    // The format string follows streaming_enabled through audio_format_for, and the rate is the
    // fixed SESSION_SAMPLE_RATE.
    s.audio_format = std::string(audio_format_for(streaming_enabled));
    s.sample_rate = SESSION_SAMPLE_RATE;
    // Set false here whatever the inputs are.
    s.edit_context_pending = false;
    s.require_injection_target = require_injection_target;
    return s;
}

}  // namespace vk::recording::session
