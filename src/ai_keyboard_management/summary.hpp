/*
 * Holds the outcome records of a push and a status read, and declares their writers in both a
 * Writer form and a string form. The Codec specializations below connect these records to the json
 * library. Writing goes to the management writers. Reading always returns a custom error, so these
 * records can only be serialized and never rebuilt from JSON.
 */
#pragma once
// The results of the keyboard commands: what a push reached and what a status
// read found, written for the page as compact JSON in field order.

#include "ai_keyboard_content/transfer.hpp"
#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_management/status.hpp"
#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vk::ai_keyboard_management {

// The USB code sets confirmed to true after a content transfer yields its proof. On the report
// path, it sets confirmed when the post-push status confirms the payload. bytes is the config text
// size for content pushes and the raw JSON length for report pushes.
struct AiKeyboardPushSummary {
    std::string device_name;
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    ai_keyboard_error::AiKeyboardTransport transport = ai_keyboard_error::AiKeyboardTransport::Usb;
    bool confirmed = false;
    std::optional<AiKeyboardConfigStatus> status;
    std::optional<ai_keyboard_content::CommitProof> content;

    [[nodiscard]] bool operator==(const AiKeyboardPushSummary&) const = default;
};

struct AiKeyboardStatusSummary {
    std::string device_name;
    ai_keyboard_error::AiKeyboardTransport transport = ai_keyboard_error::AiKeyboardTransport::Usb;
    std::optional<AiKeyboardConfigStatus> status;
    // Both fields are written as null when empty. The USB status reader sets system_connected to
    // true and leaves message empty.
    std::optional<bool> system_connected;
    std::optional<std::string> message;

    [[nodiscard]] bool operator==(const AiKeyboardStatusSummary&) const = default;
};

void write_push_summary(json::Writer& w, const AiKeyboardPushSummary& summary);
void write_status_summary(json::Writer& w, const AiKeyboardStatusSummary& summary);
[[nodiscard]] std::string write_push_summary(const AiKeyboardPushSummary& summary);
[[nodiscard]] std::string write_status_summary(const AiKeyboardStatusSummary& summary);

}  // namespace vk::ai_keyboard_management

namespace vk::json {

// Written only: the page reads them.
template <>
struct Codec<ai_keyboard_management::AiKeyboardPushSummary> {
    // Any attempt to read a summary fails with a custom error instead of filling the
    // out-parameter.
    static Status read(const Value&, ai_keyboard_management::AiKeyboardPushSummary&, const ReadOptions&) {
        return std::unexpected(errors::custom("the push summary is not read"));
    }
    static void write(Writer& w, const ai_keyboard_management::AiKeyboardPushSummary& summary) {
        ai_keyboard_management::write_push_summary(w, summary);
    }
};

template <>
struct Codec<ai_keyboard_management::AiKeyboardStatusSummary> {
    static Status read(const Value&, ai_keyboard_management::AiKeyboardStatusSummary&, const ReadOptions&) {
        return std::unexpected(errors::custom("the status summary is not read"));
    }
    static void write(Writer& w, const ai_keyboard_management::AiKeyboardStatusSummary& summary) {
        ai_keyboard_management::write_status_summary(w, summary);
    }
};

}  // namespace vk::json
