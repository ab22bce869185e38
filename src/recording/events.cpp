/*
 * Builds the bodies of the stt-error and recording-error events. The stt-error body is returned as
 * an object so keys can still be added. The recording-error body goes straight through
 * sorted_payload_text, the shared compact, key-sorted writer.
 */
#include "recording/events.hpp"

#include "base/json/json.hpp"

namespace vk::recording {

json::Object user_facing_stt_error_payload(std::uint64_t session_id, error::UserFacingErrorCode code) {
    // One message view fills both "message" and "text", so the two fields always match.
    const std::string_view message = error::user_message(code);
    return json::Object{
        {"code", error::code_text(code)},
        {"message", message},
        {"session_id", session_id},
        {"text", message},
    };
}

std::string sorted_payload_text(const json::Object& payload) {
    return json::write(json::Value(payload), json::WriteOptions{json::Style::compact, json::KeyOrder::sorted});
}

std::string recording_error_payload(std::uint64_t session_id, const error::ReportableError& report) {
    return sorted_payload_text(json::Object{
        {"code", error::code_text(report.code())},
        {"message", report.message()},
        {"session_id", session_id},
    });
}

}  // namespace vk::recording
