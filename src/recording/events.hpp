#pragma once
// The payloads of the recording events that carry a public error: "stt-error"
// (a session whose recognition failed) and "recording-error" (a session that
// was revoked after a failure). Both are written with their keys in byte order.

#include "base/json/value.hpp"
#include "error/user_facing.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::recording {

inline constexpr std::string_view RECORDING_STATE_CHANGED_EVENT = "recording-state-changed";
inline constexpr std::string_view STT_ERROR_EVENT = "stt-error";
inline constexpr std::string_view RECORDING_ERROR_EVENT = "recording-error";
inline constexpr std::string_view OVERLAY_FORCE_RESET_EVENT = "overlay-force-reset";
inline constexpr std::string_view SPEECH_ENDED_EVENT = "speech-ended";

// {"code", "message", "session_id", "text"}: the code's snake-case name and its
// fixed user message twice. The transport may add "metadata" before writing.
[[nodiscard]] json::Object user_facing_stt_error_payload(std::uint64_t session_id, error::UserFacingErrorCode code);

// A payload object written compactly with its keys in byte order.
[[nodiscard]] std::string sorted_payload_text(const json::Object& payload);

// {"code","message","session_id"} of a revoked session's report.
[[nodiscard]] std::string recording_error_payload(std::uint64_t session_id, const error::ReportableError& report);

}  // namespace vk::recording
