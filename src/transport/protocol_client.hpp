#pragma once
// What the program sends to the speech service: the JSON client messages and the
// queue item (WsOutMessage) that a recording session hands to the transport's
// writer. The binary audio frame and the PCM conversion are in protocol_audio.hpp.
//
// Everything here is a pure function of its arguments; nothing holds state.

#include "base/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vk::transport::protocol {

// The kind of a recording session.
enum class SessionMode : std::uint8_t { voice = 0, edit = 1, assistant = 2 };

// Where an edit's source text was read.
enum class SelectionSource : std::uint8_t { ax = 0, clipboard = 1, windows_uia = 2 };

// How an edit's result is written back.
enum class SelectionWriteMode : std::uint8_t { replace_selection = 0, insert_at_cursor = 1 };

[[nodiscard]] std::string_view to_text(SessionMode mode);
[[nodiscard]] std::string_view to_text(SelectionSource source);
[[nodiscard]] std::string_view to_text(SelectionWriteMode mode);

struct SelectionMeta {
    SelectionSource source = SelectionSource::ax;
    SelectionWriteMode write_mode = SelectionWriteMode::replace_selection;

    [[nodiscard]] bool operator==(const SelectionMeta&) const = default;
};

// Generic JSON forms, for callers that build objects member by member (the
// "config" message, transport events): the mode's string, and {"source","write_mode"}.
[[nodiscard]] json::Value serialize(SessionMode mode);
[[nodiscard]] json::Value serialize(const SelectionMeta& meta);
// An absent selection is written as null, the member itself still present.
[[nodiscard]] json::Value serialize(const std::optional<SelectionMeta>& meta);

// The seven messages a session sends. Each is one compact JSON object whose
// first member is "type" and second "session_id".
class ClientMessage {
public:
    struct AssistantPrepare {
        std::uint64_t session_id = 0;
    };
    struct StreamPrepare {
        std::uint64_t session_id = 0;
    };
    struct StreamStart {
        std::uint64_t session_id = 0;
        SessionMode mode = SessionMode::voice;
        std::optional<std::string> original_text;
        std::optional<SelectionMeta> selection_metadata;
        // Written only when true; never written as false.
        bool edit_context_pending = false;
    };
    struct StreamEditContext {
        std::uint64_t session_id = 0;
        // Always a string on the wire, possibly empty.
        std::string original_text;
        std::optional<SelectionMeta> selection_metadata;
    };
    struct StreamAssistantContext {
        std::uint64_t session_id = 0;
    };
    struct StreamEnd {
        std::uint64_t session_id = 0;
    };
    struct Cancel {
        std::uint64_t session_id = 0;
    };

    using Variant = std::variant<AssistantPrepare, StreamPrepare, StreamStart, StreamEditContext,
                                 StreamAssistantContext, StreamEnd, Cancel>;

    template <class M>
        requires std::is_constructible_v<Variant, M&&>
    ClientMessage(M&& message) : m_message(std::forward<M>(message)) {}  // NOLINT: implicit by design

    [[nodiscard]] const Variant& message() const { return m_message; }
    [[nodiscard]] std::string_view type() const;
    [[nodiscard]] std::uint64_t session_id() const;

    // The compact JSON text, written straight from the fields (no value tree).
    // Cannot fail for a well-formed message; its texts must be UTF-8, which the
    // writer passes through as they are (only quote, backslash and control
    // characters are escaped).
    [[nodiscard]] std::string serialize() const;

private:
    Variant m_message;
};

// One item on the queue from a recording session to the transport's writer,
// which sends the items in queue order and unchanged: Config and Text as one
// WebSocket text message each, Audio as one binary audio frame.
struct WsOutMessage {
    // The session's "config" message.
    struct Config {
        std::string json;
    };
    // Any other client message (ClientMessage::serialize).
    struct Text {
        std::string json;
    };
    // PCM of one chunk, or one whole WAV file, for the session `session_id`.
    struct Audio {
        std::uint64_t session_id = 0;
        std::vector<std::uint8_t> bytes;
    };

    std::variant<Config, Text, Audio> item;

    [[nodiscard]] static WsOutMessage config(std::string json) { return {Config{std::move(json)}}; }
    [[nodiscard]] static WsOutMessage text(const ClientMessage& message) { return {Text{message.serialize()}}; }
    [[nodiscard]] static WsOutMessage audio(std::uint64_t session_id, std::vector<std::uint8_t> bytes) {
        return {Audio{session_id, std::move(bytes)}};
    }

    // The text of a Config or Text item; nullptr for an audio item.
    [[nodiscard]] const std::string* text_payload() const;
    // The audio item, or nullptr for a text item.
    [[nodiscard]] const Audio* audio_payload() const;
};

}  // namespace vk::transport::protocol
