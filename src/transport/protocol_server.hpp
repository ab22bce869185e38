#pragma once
// What the speech service sends: the eleven JSON server messages, their strict
// decoding, and the result metadata (with its correction report) that "stt" and
// "stt_final" may carry, plus the writers that put that metadata back into the
// events sent to the pages.
//
// Pure functions of their input; they run on the connection's reader task.

#include "base/json/value.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vk::transport::protocol {

// The correction report inside "metadata". A record produced by
// parse_correction_metadata always has the two modes (canonical) and the status.
struct CorrectionMetadata {
    std::optional<std::string> requested_mode;
    std::optional<std::string> effective_mode;
    std::optional<std::string> status;
    std::optional<std::string> reason;
    std::optional<std::string> guard_reason;
    std::optional<std::string> prompt_version;
    std::optional<std::string> model;
    std::optional<std::uint64_t> latency_ms;

    [[nodiscard]] bool operator==(const CorrectionMetadata&) const = default;

    // A name-ordered object of the present fields; absent ones are left out.
    [[nodiscard]] json::Value serialize() const;
};

// The five report statuses, matched exactly.
inline constexpr std::string_view CORRECTION_STATUSES[] = {"applied", "skipped", "fallback", "unchanged",
                                                           "unavailable"};

struct SttMetadata {
    std::optional<CorrectionMetadata> correction;
    // Every other member of the metadata object, unchanged, ordered by name.
    std::map<std::string, json::Value, std::less<>> extra;

    [[nodiscard]] bool operator==(const SttMetadata&) const = default;

    // A name-ordered object: "correction" when present, and every member of `extra`.
    [[nodiscard]] json::Value serialize() const;
};

// What an edit result says about the edit; read only from "stt" and "stt_final".
struct EditResultDetails {
    std::optional<std::string> edit_task;
    std::optional<std::string> edit_reason_code;

    [[nodiscard]] bool operator==(const EditResultDetails&) const = default;

    // Sets "edit_task" and "edit_reason_code" of an event payload (an object) to
    // the texts or to null, replacing what they held. A value that is not an
    // object is left alone.
    void extend_event(json::Value& payload) const;
};

// Why a text was not a server message. `text` is the JSON reader's own wording.
struct DecodeError {
    enum class Cause : std::uint8_t {
        malformed_json,    // not one JSON value
        not_an_object,     // JSON, but not an object
        missing_type,      // no member "type"
        repeated_type,     // "type" twice
        unknown_type,      // "type" names none of the eleven messages
        repeated_member,   // a member the message reads occurs twice
        wrong_type,        // a member the message reads holds the wrong JSON type
    };
    // The reader's log category: "syntax" for malformed JSON, "eof" for a
    // truncated text, "data" for well-formed JSON that is no known message.
    enum class Category : std::uint8_t { syntax, eof, data };

    Cause cause = Cause::malformed_json;
    Category category = Category::data;
    std::string text;

    [[nodiscard]] std::string_view category_text() const;
};

class ServerMessage {
public:
    struct AssistantReady {
        std::optional<std::uint64_t> session_id;
        std::vector<std::string> capabilities;
        [[nodiscard]] bool operator==(const AssistantReady&) const = default;
    };
    struct AssistantUnavailable {
        std::optional<std::uint64_t> session_id;
        std::optional<std::string> reason;
        [[nodiscard]] bool operator==(const AssistantUnavailable&) const = default;
    };
    struct RealtimeReady {
        std::optional<std::uint64_t> session_id;
        std::optional<std::string> reason;
        std::optional<std::string> source;
        std::vector<std::string> capabilities;
        [[nodiscard]] bool operator==(const RealtimeReady&) const = default;
    };
    // The members shared by the three realtime notices that are not "ready".
    struct RealtimeNotice {
        std::optional<std::uint64_t> session_id;
        std::optional<std::string> reason;
        std::optional<std::string> source;
        [[nodiscard]] bool operator==(const RealtimeNotice&) const = default;
    };
    struct RealtimeRecovering : RealtimeNotice {};
    struct RealtimeUnavailable : RealtimeNotice {};
    struct RealtimeLost : RealtimeNotice {};
    struct SttPartial {
        std::string text;
        std::optional<std::string> stable_text;
        std::optional<std::string> unstable_text;
        std::optional<std::uint64_t> session_id;
        [[nodiscard]] bool operator==(const SttPartial&) const = default;
    };
    struct SttDelta {
        std::optional<std::string> delta;
        std::optional<std::string> full_text;
        std::optional<std::string> previous_text;
        std::optional<std::uint64_t> session_id;
        [[nodiscard]] bool operator==(const SttDelta&) const = default;
    };
    // The members of "stt" and "stt_final", which are read alike.
    struct SttResult {
        std::string text;
        std::optional<std::string> stable_text;
        std::optional<std::string> unstable_text;
        std::optional<std::string> delta;
        std::optional<std::string> full_text;
        std::optional<std::string> previous_text;
        std::optional<std::uint64_t> session_id;
        std::optional<std::string> action;
        std::optional<std::string> original_text;
        std::optional<std::string> edit_error;
        std::optional<std::string> assistant_error;
        std::optional<std::string> assistant_reason;
        std::optional<SttMetadata> metadata;
        EditResultDetails edit_details;
        [[nodiscard]] bool operator==(const SttResult&) const = default;
    };
    struct Stt : SttResult {};
    struct SttFinal : SttResult {};
    struct SttError {
        std::string text;
        std::optional<std::uint64_t> session_id;
        [[nodiscard]] bool operator==(const SttError&) const = default;
    };

    using Variant = std::variant<AssistantReady, AssistantUnavailable, RealtimeReady, RealtimeRecovering,
                                 RealtimeUnavailable, RealtimeLost, SttPartial, SttDelta, Stt, SttFinal, SttError>;

    template <class M>
        requires std::is_constructible_v<Variant, M&&>
    ServerMessage(M&& message) : m_message(std::forward<M>(message)) {}  // NOLINT: implicit by design

    // Decodes the text of one WebSocket text message.
    [[nodiscard]] static Result<ServerMessage, DecodeError> parse(std::string_view text);

    [[nodiscard]] const Variant& message() const { return m_message; }
    [[nodiscard]] Variant& message() { return m_message; }
    // The "type" string of the variant.
    [[nodiscard]] std::string_view type() const;
    [[nodiscard]] std::optional<std::uint64_t> session_id() const;

    [[nodiscard]] bool operator==(const ServerMessage&) const = default;

private:
    Variant m_message;
};

// Reads the value of the member "metadata": none unless it is an object; never fails.
[[nodiscard]] std::optional<SttMetadata> deserialize_optional_stt_metadata(json::Value value);

// Reads a correction report; none when any required part is missing or wrong.
[[nodiscard]] std::optional<CorrectionMetadata> parse_correction_metadata(const json::Value& value);

// Removes `name` from `object` and returns its text when it held a string;
// none (the value dropped) when absent or of another type.
[[nodiscard]] std::optional<std::string> take_optional_string(json::Value& object, std::string_view name);

}  // namespace vk::transport::protocol
