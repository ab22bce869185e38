/*
 * Writes the push and status summaries as JSON objects with a fixed key order. The nested status
 * record goes to write_config_status, the content proof goes to write_commit_proof, and null is
 * written wherever an optional is empty. The string overloads go through json::write, which
 * reaches these writers through the Codec specializations.
 */
#include "ai_keyboard_management/summary.hpp"

namespace vk::ai_keyboard_management {

void write_push_summary(json::Writer& w, const AiKeyboardPushSummary& s) {
    w.begin_object();
    w.key("device_name");
    w.string(s.device_name);
    w.key("bytes");
    w.unsigned_integer(s.bytes);
    w.key("chunks");
    w.unsigned_integer(s.chunks);
    w.key("transport");
    w.string(ai_keyboard_error::transport_text(s.transport));
    w.key("confirmed");
    w.boolean(s.confirmed);
    w.key("status");
    if (s.status) write_config_status(w, *s.status);
    else w.null();
    w.key("content");
    if (s.content) ai_keyboard_content::write_commit_proof(w, *s.content);
    else w.null();
    w.end_object();
}

void write_status_summary(json::Writer& w, const AiKeyboardStatusSummary& s) {
    w.begin_object();
    w.key("device_name");
    w.string(s.device_name);
    w.key("transport");
    w.string(ai_keyboard_error::transport_text(s.transport));
    w.key("status");
    if (s.status) write_config_status(w, *s.status);
    else w.null();
    w.key("system_connected");
    if (s.system_connected) w.boolean(*s.system_connected);
    else w.null();
    w.key("message");
    if (s.message) w.string(*s.message);
    else w.null();
    w.end_object();
}

// json::write picks the Codec specialization declared in summary.hpp, and that specialization
// calls back into the Writer-based overload above.
std::string write_push_summary(const AiKeyboardPushSummary& summary) { return json::write(summary); }
std::string write_status_summary(const AiKeyboardStatusSummary& summary) { return json::write(summary); }

}  // namespace vk::ai_keyboard_management
