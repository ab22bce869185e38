/*
 * Decodes JSON text from the speech service into ServerMessage variants, and writes STT metadata
 * back to JSON. parse first parses the text and finds the single "type" member, whose position in
 * TYPE_NAMES is also the variant index. It then reads, in document order, only the members that
 * type's MemberSet names into a ReadFields, and build moves them into the chosen alternative. Each
 * member's Kind in MEMBERS decides how its value is checked. The "metadata" member is read
 * leniently: a bad value yields nullopt rather than an error.
 */
#include "transport/protocol_server.hpp"

#include "base/json/json.hpp"
#include "config/correction_mode.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <map>
#include <utility>

namespace vk::transport::protocol {

namespace {

// Every member name some server message reads, with how its value is read.
enum class Kind : std::uint8_t { session_id, text, capabilities, metadata, optional_text };

// Each enumerator serves three roles: a row in MEMBERS, a bit in MemberSet and a slot in
// ReadFields::texts. The order here must therefore match MEMBERS exactly, and MEMBER_COUNT sizes
// all three.
enum Member : std::uint8_t {
    m_session_id,
    m_text,
    m_capabilities,
    m_metadata,
    m_reason,
    m_source,
    m_stable_text,
    m_unstable_text,
    m_delta,
    m_full_text,
    m_previous_text,
    m_action,
    m_original_text,
    m_edit_error,
    m_assistant_error,
    m_assistant_reason,
    m_edit_task,
    m_edit_reason_code,
    MEMBER_COUNT,
};

struct MemberSpec {
    std::string_view name;
    Kind kind;
};

// A session_id may be null, meaning absent. A text must be a string, since null is refused. An
// optional_text accepts either null or a string.
constexpr std::array<MemberSpec, MEMBER_COUNT> MEMBERS = {{
    {"session_id", Kind::session_id},
    {"text", Kind::text},
    {"capabilities", Kind::capabilities},
    {"metadata", Kind::metadata},
    {"reason", Kind::optional_text},
    {"source", Kind::optional_text},
    {"stable_text", Kind::optional_text},
    {"unstable_text", Kind::optional_text},
    {"delta", Kind::optional_text},
    {"full_text", Kind::optional_text},
    {"previous_text", Kind::optional_text},
    {"action", Kind::optional_text},
    {"original_text", Kind::optional_text},
    {"edit_error", Kind::optional_text},
    {"assistant_error", Kind::optional_text},
    {"assistant_reason", Kind::optional_text},
    {"edit_task", Kind::optional_text},
    {"edit_reason_code", Kind::optional_text},
}};

using MemberSet = std::bitset<MEMBER_COUNT>;

// Listing the same member twice only sets the same bit again.
constexpr MemberSet members(std::initializer_list<Member> list) {
    MemberSet set;
    for (Member m : list) set.set(m);
    return set;
}

// The types in the order of ServerMessage::Variant, with the members each reads.
// "stt" and "stt_final" also read the edit details from the members they do not
// name themselves, which with this table is the same as naming them.
constexpr std::array<std::string_view, 11> TYPE_NAMES = {
    "assistant_ready", "assistant_unavailable", "realtime_ready", "realtime_recovering",
    "realtime_unavailable", "realtime_lost", "stt_partial", "stt_delta", "stt", "stt_final", "stt_error",
};

// The table is built once, on the first call. Row i belongs to TYPE_NAMES[i] and to variant index
// i. The three realtime notices share one set, and stt and stt_final share the full result set.
const std::array<MemberSet, 11>& type_members() {
    static const std::array<MemberSet, 11> table = [] {
        const MemberSet notice = members({m_session_id, m_reason, m_source});
        const MemberSet result = members({m_text, m_stable_text, m_unstable_text, m_delta, m_full_text,
                                          m_previous_text, m_session_id, m_action, m_original_text, m_edit_error,
                                          m_assistant_error, m_assistant_reason, m_metadata, m_edit_task,
                                          m_edit_reason_code});
        return std::array<MemberSet, 11>{
            members({m_session_id, m_capabilities}),
            members({m_session_id, m_reason}),
            members({m_session_id, m_reason, m_source, m_capabilities}),
            notice,
            notice,
            notice,
            members({m_text, m_stable_text, m_unstable_text, m_session_id}),
            members({m_delta, m_full_text, m_previous_text, m_session_id}),
            result,
            result,
            members({m_text, m_session_id}),
        };
    }();
    return table;
}

// A linear search over the 18 names. Unknown names return nullopt, and parse skips them.
std::optional<Member> member_of(std::string_view name) {
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
        if (MEMBERS[i].name == name) return static_cast<Member>(i);
    }
    return std::nullopt;
}

// The members read from one message, before the variant is built.
struct ReadFields {
    // Stays nullopt when the member is missing or null.
    std::optional<std::uint64_t> session_id;
    std::vector<std::string> capabilities;
    std::optional<SttMetadata> metadata;
    // Indexed by Member. Only members of the text and optional_text kinds are stored here.
    std::array<std::optional<std::string>, MEMBER_COUNT> texts;

    // build takes each member at most once per message.
    std::optional<std::string> take(Member m) { return std::move(texts[m]); }
    // A missing "text" becomes the empty string. Only a present non-string value is an error.
    std::string take_text() { return std::move(texts[m_text]).value_or(std::string()); }
};

// All data errors keep only the reader's message text, under the data category.
DecodeError data_error(DecodeError::Cause cause, Error error) {
    return DecodeError{cause, DecodeError::Category::data, std::move(error.text)};
}

DecodeError wrong_type(const json::Value& got, std::string_view expected) {
    return data_error(DecodeError::Cause::wrong_type, json::errors::invalid_type(got, expected));
}

// The reader's strict u64: only a JSON number written as a plain non-negative
// integer that fits 64 bits (−1, 1.5, 1e3, "1" and 2^64 are all refused).
Result<std::uint64_t, DecodeError> read_u64(const json::Value& v) {
    auto r = json::read<std::uint64_t>(v);
    if (!r) return std::unexpected(data_error(DecodeError::Cause::wrong_type, std::move(r).error()));
    return *r;
}

// Stores one wanted member's value into the fields according to its Kind. String values are moved
// out of the parsed tree, so the tree must not be read again afterwards.
Result<void, DecodeError> read_member(Member m, json::Value& value, ReadFields& fields) {
    switch (MEMBERS[m].kind) {
        case Kind::session_id:
            if (value.is_null()) return {};
            fields.session_id = VK_TRY(read_u64(value));
            return {};
        case Kind::text:
            if (std::string* s = value.if_string()) {
                fields.texts[m] = std::move(*s);
                return {};
            }
            return std::unexpected(wrong_type(value, "a string"));
        case Kind::capabilities: {
            json::Array* list = value.if_array();
            if (!list) return std::unexpected(wrong_type(value, "a sequence"));
            // If any element is not a string, the whole message fails and that element is named in
            // the error.
            fields.capabilities.reserve(list->size());
            for (json::Value& element : *list) {
                std::string* s = element.if_string();
                if (!s) return std::unexpected(wrong_type(element, "a string"));
                fields.capabilities.push_back(std::move(*s));
            }
            return {};
        }
        case Kind::metadata:
            // This branch never fails: a non-object value, or any content it rejects, leaves the
            // metadata absent.
            fields.metadata = deserialize_optional_stt_metadata(std::move(value));
            return {};
        case Kind::optional_text:
            if (value.is_null()) return {};
            if (std::string* s = value.if_string()) {
                fields.texts[m] = std::move(*s);
                return {};
            }
            return std::unexpected(wrong_type(value, "a string"));
    }
    return {};
}

template <class Notice>
Notice notice(ReadFields& f) {
    Notice n;
    n.session_id = f.session_id;
    n.reason = f.take(m_reason);
    n.source = f.take(m_source);
    return n;
}

template <class R>
R result(ReadFields& f) {
    R r;
    r.text = f.take_text();
    r.stable_text = f.take(m_stable_text);
    r.unstable_text = f.take(m_unstable_text);
    r.delta = f.take(m_delta);
    r.full_text = f.take(m_full_text);
    r.previous_text = f.take(m_previous_text);
    r.session_id = f.session_id;
    r.action = f.take(m_action);
    r.original_text = f.take(m_original_text);
    r.edit_error = f.take(m_edit_error);
    r.assistant_error = f.take(m_assistant_error);
    r.assistant_reason = f.take(m_assistant_reason);
    r.metadata = std::move(f.metadata);
    r.edit_details.edit_task = f.take(m_edit_task);
    r.edit_details.edit_reason_code = f.take(m_edit_reason_code);
    return r;
}

// type_index comes from parse and is always below 11. The cases follow TYPE_NAMES order, and index
// 10 is handled by the default branch as SttError.
ServerMessage build(std::size_t type_index, ReadFields& f) {
    using M = ServerMessage;
    switch (type_index) {
        case 0: return M::AssistantReady{f.session_id, std::move(f.capabilities)};
        case 1: return M::AssistantUnavailable{f.session_id, f.take(m_reason)};
        case 2: return M::RealtimeReady{f.session_id, f.take(m_reason), f.take(m_source), std::move(f.capabilities)};
        case 3: return notice<M::RealtimeRecovering>(f);
        case 4: return notice<M::RealtimeUnavailable>(f);
        case 5: return notice<M::RealtimeLost>(f);
        case 6: return M::SttPartial{f.take_text(), f.take(m_stable_text), f.take(m_unstable_text), f.session_id};
        case 7: return M::SttDelta{f.take(m_delta), f.take(m_full_text), f.take(m_previous_text), f.session_id};
        case 8: return result<M::Stt>(f);
        case 9: return result<M::SttFinal>(f);
        default: return M::SttError{f.take_text(), f.session_id};
    }
}

}  // namespace

std::string_view DecodeError::category_text() const {
    switch (category) {
        case Category::syntax: return "syntax";
        case Category::eof: return "eof";
        case Category::data: return "data";
    }
    return "data";
}

Result<ServerMessage, DecodeError> ServerMessage::parse(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        // The reader words a truncated text "EOF while parsing …".
        const bool eof = parsed.error().text.starts_with("EOF while parsing");
        // A text cut short is classed as eof, and any other parse failure as syntax. Both keep the
        // cause malformed_json.
        return std::unexpected(DecodeError{DecodeError::Cause::malformed_json,
                                           eof ? DecodeError::Category::eof : DecodeError::Category::syntax,
                                           std::move(parsed.error().text)});
    }
    // Valid JSON that is not an object, such as [] or "x", is refused as not_an_object.
    json::Object* object = parsed->if_object();
    if (!object) {
        return std::unexpected(
            data_error(DecodeError::Cause::not_an_object, json::errors::invalid_type(*parsed, "a server message")));
    }

    // "type" may stand anywhere, so it is looked for among all members first.
    const json::Value* type = nullptr;
    // All members are scanned, so two "type" members are refused even when their values are equal.
    for (const json::Member& m : *object) {
        if (m.key != "type") continue;
        if (type) return std::unexpected(data_error(DecodeError::Cause::repeated_type, json::errors::duplicate_field("type")));
        type = &m.value;
    }
    if (!type) return std::unexpected(data_error(DecodeError::Cause::missing_type, json::errors::missing_field("type")));
    const std::string* type_name = type->if_string();
    // A non-string type such as 3 or null is refused before any lookup.
    if (!type_name) return std::unexpected(wrong_type(*type, "a message type"));
    const auto found = std::find(TYPE_NAMES.begin(), TYPE_NAMES.end(), *type_name);
    if (found == TYPE_NAMES.end()) {
        return std::unexpected(
            data_error(DecodeError::Cause::unknown_type, json::errors::unknown_variant(*type_name, TYPE_NAMES)));
    }
    const auto type_index = static_cast<std::size_t>(found - TYPE_NAMES.begin());
    const MemberSet wanted = type_members()[type_index];

    // Members are taken in document order, so the first fault in the text is the
    // one reported; members the type does not read are skipped unexamined.
    ReadFields fields;
    MemberSet seen;
    // For example, {"type":"stt_error","delta":5,"session_id":"x"} skips "delta" because stt_error
    // does not read it, then fails on "session_id" as wrong_type. A wanted member that appears
    // twice is refused even if its first value was valid, while repeated unwanted members pass.
    for (json::Member& m : *object) {
        const auto member = member_of(m.key);
        if (!member || !wanted.test(*member)) continue;
        if (seen.test(*member)) {
            return std::unexpected(data_error(DecodeError::Cause::repeated_member, json::errors::duplicate_field(m.key)));
        }
        seen.set(*member);
        VK_TRY(read_member(*member, m.value, fields));
    }
    return build(type_index, fields);
}

// This depends on TYPE_NAMES listing the names in variant order.
std::string_view ServerMessage::type() const { return TYPE_NAMES[m_message.index()]; }

std::optional<std::uint64_t> ServerMessage::session_id() const {
    return std::visit([](const auto& m) { return m.session_id; }, m_message);
}

// The member is removed from the object even when its value is not a string, in which case the
// result is nullopt. A non-object argument is left untouched.
std::optional<std::string> take_optional_string(json::Value& object, std::string_view name) {
    json::Object* o = object.if_object();
    if (!o) return std::nullopt;
    std::optional<json::Value> taken = o->take(name);
    if (!taken) return std::nullopt;
    if (std::string* s = taken->if_string()) return std::move(*s);
    return std::nullopt;
}

// Either the whole report is valid or the result is nullopt. Both modes must be strings that
// canonical_correction_mode accepts, and they are stored in canonical form. The status must be one
// of CORRECTION_STATUSES, and latency_ms must be absent, null or an unsigned integer. The optional
// strings only drop out when they have the wrong type.
std::optional<CorrectionMetadata> parse_correction_metadata(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    // The value is copied because take_optional_string removes members and the argument is const.
    json::Value report = value;

    auto mode = [&](std::string_view name) -> std::optional<std::string> {
        const json::Value* v = report.find(name);
        const std::string* s = v ? v->if_string() : nullptr;
        if (!s) return std::nullopt;
        const auto canonical = config::canonical_correction_mode(*s);
        if (!canonical) return std::nullopt;
        return std::string(*canonical);
    };

    CorrectionMetadata out;
    out.requested_mode = mode("requested_mode");
    if (!out.requested_mode) return std::nullopt;
    out.effective_mode = mode("effective_mode");
    if (!out.effective_mode) return std::nullopt;

    const json::Value* status = report.find("status");
    const std::string* status_text = status ? status->if_string() : nullptr;
    if (!status_text || std::find(std::begin(CORRECTION_STATUSES), std::end(CORRECTION_STATUSES), *status_text) ==
                            std::end(CORRECTION_STATUSES)) {
        return std::nullopt;
    }
    out.status = *status_text;

    // A latency of −1 or 1.5 rejects the whole report, not just the latency.
    if (const json::Value* latency = report.find("latency_ms"); latency && !latency->is_null()) {
        auto ms = json::read<std::uint64_t>(*latency);
        if (!ms) return std::nullopt;
        out.latency_ms = *ms;
    }

    out.reason = take_optional_string(report, "reason");
    out.guard_reason = take_optional_string(report, "guard_reason");
    out.prompt_version = take_optional_string(report, "prompt_version");
    out.model = take_optional_string(report, "model");
    return out;
}

// "correction" is taken out before the loop so it never lands in extra. An invalid correction
// leaves correction empty but still keeps the remaining members.
std::optional<SttMetadata> deserialize_optional_stt_metadata(json::Value value) {
    json::Object* object = value.if_object();
    if (!object) return std::nullopt;
    SttMetadata out;
    // A generic object keeps the last of repeated names, as a map would.
    if (std::optional<json::Value> correction = object->take("correction")) {
        out.correction = parse_correction_metadata(*correction);
    }
    for (json::Member& m : *object) out.extra.insert_or_assign(std::move(m.key), std::move(m.value));
    return out;
}

json::Value CorrectionMetadata::serialize() const {
    // Appended in ascending name order: the object is a name-ordered map.
    json::Object o;
    // Absent fields are omitted entirely rather than written as null, and latency_ms is written as
    // a number.
    auto put = [&](std::string_view name, const std::optional<std::string>& v) {
        if (v) o.append(std::string(name), *v);
    };
    put("effective_mode", effective_mode);
    put("guard_reason", guard_reason);
    if (latency_ms) o.append("latency_ms", *latency_ms);
    put("model", model);
    put("prompt_version", prompt_version);
    put("reason", reason);
    put("requested_mode", requested_mode);
    put("status", status);
    return o;
}

json::Value SttMetadata::serialize() const {
    json::Object o;
    o.reserve(extra.size() + 1);
    // Starting as true when there is no correction means nothing is inserted.
    bool correction_written = !correction;
    for (const auto& [key, v] : extra) {
        // Correction is placed just before the first extra key that compares greater than it. For
        // example, keys "a" and "d" are written as a, correction, d.
        if (!correction_written && key > std::string_view("correction")) {
            o.append("correction", correction->serialize());
            correction_written = true;
        }
        o.append(key, v);
    }
    // This applies when extra is empty or every key sorts before "correction", so correction goes
    // last.
    if (!correction_written) o.append("correction", correction->serialize());
    return o;
}

// A payload that is not an object is left unchanged. Otherwise both keys are always written, as
// null when the value is absent.
void EditResultDetails::extend_event(json::Value& payload) const {
    json::Object* o = payload.if_object();
    if (!o) return;
    o->set("edit_task", edit_task ? json::Value(*edit_task) : json::Value(nullptr));
    o->set("edit_reason_code", edit_reason_code ? json::Value(*edit_reason_code) : json::Value(nullptr));
}

}  // namespace vk::transport::protocol
