/*
 * Turns the client message variants into the compact JSON sent to the speech service, and gives
 * access to the payloads of outgoing queue items. The to_text functions supply each enum's wire
 * string. ClientMessage::serialize streams "type" and "session_id" into a writer that keeps
 * insertion order, then visits the variant with FieldWriter to append the members specific to that
 * type. TypeName maps each alternative to its "type" string, and WsOutMessage's accessors tell
 * text items from audio items.
 */
#include "transport/protocol_client.hpp"

#include "base/json/write.hpp"

namespace vk::transport::protocol {

std::string_view to_text(SessionMode mode) {
    switch (mode) {
        case SessionMode::voice: return "voice";
        case SessionMode::edit: return "edit";
        case SessionMode::assistant: return "assistant";
    }
    // Reached only for a value outside the listed enumerators, such as a cast integer, which then
    // reads as the first enumerator's text. The two functions below fall back the same way.
    return "voice";
}

std::string_view to_text(SelectionSource source) {
    switch (source) {
        case SelectionSource::ax: return "ax";
        case SelectionSource::clipboard: return "clipboard";
        case SelectionSource::windows_uia: return "windows_uia";
    }
    return "ax";
}

std::string_view to_text(SelectionWriteMode mode) {
    switch (mode) {
        case SelectionWriteMode::replace_selection: return "replace_selection";
        case SelectionWriteMode::insert_at_cursor: return "insert_at_cursor";
    }
    return "replace_selection";
}

json::Value serialize(SessionMode mode) { return json::Value(to_text(mode)); }

json::Value serialize(const SelectionMeta& meta) {
    // "source" before "write_mode" is also their name order, so the object reads
    // the same whichever key order its writer uses.
    return json::Object{{"source", to_text(meta.source)}, {"write_mode", to_text(meta.write_mode)}};
}

// An absent selection becomes JSON null rather than being left out.
json::Value serialize(const std::optional<SelectionMeta>& meta) {
    return meta ? serialize(*meta) : json::Value(nullptr);
}

namespace {

// Holds a reference to the caller's writer. Each overload runs after "type" and "session_id" are
// written, so its key calls must follow the wire order.
struct FieldWriter {
    json::Writer& w;

    // The "selection_metadata" key is always written, as null when absent. The inner keys come in
    // the same order that serialize(SelectionMeta) uses, so both forms produce identical bytes.
    void selection(const std::optional<SelectionMeta>& meta) {
        w.key("selection_metadata");
        if (!meta) {
            w.null();
            return;
        }
        w.begin_object();
        w.key("source");
        w.string(to_text(meta->source));
        w.key("write_mode");
        w.string(to_text(meta->write_mode));
        w.end_object();
    }

    void operator()(const ClientMessage::StreamStart& m) {
        w.key("mode");
        w.string(to_text(m.mode));
        // A missing original_text is written as null, not omitted.
        w.key("original_text");
        if (m.original_text) {
            w.string(*m.original_text);
        } else {
            w.null();
        }
        selection(m.selection_metadata);
        // The pending flag comes last and only when true, so a false flag yields one member fewer.
        if (m.edit_context_pending) {
            w.key("edit_context_pending");
            w.boolean(true);
        }
    }

    // Here original_text is always a string, so an empty text is written as "" and never as null.
    void operator()(const ClientMessage::StreamEditContext& m) {
        w.key("original_text");
        w.string(m.original_text);
        selection(m.selection_metadata);
    }

    // The other messages carry only type and session id.
    template <class M>
    void operator()(const M&) {}
};

// There is one overload per alternative and no catch-all, so adding an alternative to the variant
// without naming it here makes std::visit fail to compile.
struct TypeName {
    std::string_view operator()(const ClientMessage::AssistantPrepare&) const { return "assistant_prepare"; }
    std::string_view operator()(const ClientMessage::StreamPrepare&) const { return "stream_prepare"; }
    std::string_view operator()(const ClientMessage::StreamStart&) const { return "stream_start"; }
    std::string_view operator()(const ClientMessage::StreamEditContext&) const { return "stream_edit_context"; }
    std::string_view operator()(const ClientMessage::StreamAssistantContext&) const {
        return "stream_assistant_context";
    }
    std::string_view operator()(const ClientMessage::StreamEnd&) const { return "stream_end"; }
    std::string_view operator()(const ClientMessage::Cancel&) const { return "cancel"; }
};

}  // namespace

std::string_view ClientMessage::type() const { return std::visit(TypeName{}, m_message); }

std::uint64_t ClientMessage::session_id() const {
    return std::visit([](const auto& m) { return m.session_id; }, m_message);
}

std::string ClientMessage::serialize() const {
    // Keeping insertion order puts "type" and "session_id" first, and the compact style adds no
    // whitespace between tokens.
    json::Writer w({.style = json::Style::compact, .key_order = json::KeyOrder::as_is});
    w.begin_object();
    w.key("type");
    w.string(type());
    w.key("session_id");
    w.unsigned_integer(session_id());
    std::visit(FieldWriter{w}, m_message);
    w.end_object();
    return w.take();
}

// Config and Text both expose their JSON string, while Audio yields nullptr. A caller can
// therefore choose text or binary sending by checking which accessor is non-null.
const std::string* WsOutMessage::text_payload() const {
    if (const auto* c = std::get_if<Config>(&item)) return &c->json;
    if (const auto* t = std::get_if<Text>(&item)) return &t->json;
    return nullptr;
}

const WsOutMessage::Audio* WsOutMessage::audio_payload() const { return std::get_if<Audio>(&item); }

}  // namespace vk::transport::protocol
