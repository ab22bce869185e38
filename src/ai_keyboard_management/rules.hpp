#pragma once
// The pure rules a push and a status read share: the requested sleep time and
// its capability, when a status confirms a pushed payload or proves its
// rejection, which statuses still describe the keyboard's saved configuration,
// and how a read before a refresh combines with the read after it.

#include "ai_keyboard_content/bundle.hpp"
#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_management/status.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::ai_keyboard_management {

// The sleep minutes the configuration JSON asks for, if any; a Config error
// for JSON that is not an object or a value outside 0, 5, 10, 15, 30 and 60.
[[nodiscard]] Result<std::optional<std::uint16_t>, error::AppError> requested_sleep_after_minutes(
    const ai_keyboard_content::KeyboardConfig& config);
[[nodiscard]] Result<std::optional<std::uint16_t>, error::AppError> requested_sleep_after_minutes(std::string_view config_json);
[[nodiscard]] Result<void, error::AppError> require_auto_sleep_capability(const AiKeyboardCapabilities& capabilities);

// The payload rule: a saved "ok", "fresh" or "cached" status holding exactly
// this non-empty payload (its length and CRC-16/CCITT-FALSE).
[[nodiscard]] bool config_status_confirms_payload(const AiKeyboardConfigStatus& status, std::uint64_t payload_len,
                                                  std::uint16_t payload_crc);
[[nodiscard]] bool config_status_confirms_mode(const AiKeyboardConfigStatus& status, std::uint64_t payload_len,
                                               std::uint16_t payload_crc);
// The USB push's confirmation: the payload rule, and the sleep time it asked for.
[[nodiscard]] bool usb_push_confirms(std::uint64_t payload_len, std::uint16_t payload_crc,
                                     std::optional<std::uint16_t> requested_sleep, const AiKeyboardConfigStatus& status);
// The keyboard talks about this payload and did not save it: the record, or
// none while it still works on it (or talks about another payload).
[[nodiscard]] std::optional<ai_keyboard_error::AiKeyboardCommandError> config_status_rejection(
    const AiKeyboardConfigStatus& status, std::uint64_t payload_len, std::uint16_t payload_crc,
    ai_keyboard_error::AiKeyboardTransport carrier);

[[nodiscard]] bool is_battery_report(const AiKeyboardConfigStatus& status);
[[nodiscard]] bool carries_self_contained_battery_state(const AiKeyboardConfigStatus& status);
[[nodiscard]] bool carries_persisted_device_state(const AiKeyboardConfigStatus& status);
[[nodiscard]] AiKeyboardConfigStatus merge_refreshed_device_status(const AiKeyboardConfigStatus& previous,
                                                                   const AiKeyboardConfigStatus& refreshed);

// One status read-and-refresh that could not serve: its class (0 the refreshed
// read failed, 1 a status arrived but cannot serve, 2 neither read gave a
// usable status and the refresh failed, 3 a stale lifecycle no longer
// replayed) and the error under it, whose display text it shows.
struct ConfigStatusReadFailure {
    std::uint64_t failure_class = 0;
    error::AppError error;

    [[nodiscard]] std::string display_text() const { return error.display_text(); }
};

[[nodiscard]] Result<AiKeyboardConfigStatus, ConfigStatusReadFailure> resolve_config_status_refresh(
    std::string_view first_bytes, const Result<std::string, error::AppError>& refreshed);

}  // namespace vk::ai_keyboard_management
