/*
 * Parses and writes the keyboard's config-status JSON and renders it as a one-line log text. The
 * describe overloads map each status record to its JSON keys. parse_config_status runs the generic
 * reader over those descriptions, then adds checks the reader cannot express: the schema name, the
 * too-large status word, and whether the capabilities arrived as real booleans. Writing goes back
 * through the same descriptions, so a parsed status is written out under the same keys. The log
 * forms turn the many optional members into text, naming speaker stage, result and error numbers
 * through fixed label tables.
 */
#include "ai_keyboard_management/status.hpp"

#include "base/json/json.hpp"
#include "base/text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace vk::ai_keyboard_management {

namespace {

// The text for a value that is neither a boolean nor an integer usable as 0 or 1; every value
// rejected this way gets the same message.
constexpr std::string_view BOOL_OR_ZERO_ONE_ENUM = "data did not match any variant of untagged enum BoolOrZeroOne";

// A JSON boolean, or the integers 0 and 1.
json::Status read_bool_or_zero_one(const json::Value& v, bool& out) {
    if (const bool* b = v.if_bool()) {
        out = *b;
        return {};
    }
    // Integers are read as unsigned: 0 and 1 become false and true, and 2 to 255 get a message
    // naming the number. Negatives, fractions, values above 255 and every other JSON kind fall
    // through to the shared mismatch text.
    if (const json::Number* n = v.if_number(); n != nullptr && n->is_integer()) {
        if (auto u = n->as_u64(); u && *u <= 255) {
            if (*u > 1) return std::unexpected(json::errors::custom(fmt::format("expected boolean or 0/1, got {}", *u)));
            out = *u == 1;
            return {};
        }
    }
    return std::unexpected(json::errors::custom(std::string(BOOL_OR_ZERO_ONE_ENUM)));
}

// The codec for a bool the keyboard may send as 0/1. It always writes a JSON boolean back, so a 1
// that was read in is written out as true.
struct BoolOrZeroOne {
    static json::Status read(const json::Value& v, bool& out, const json::ReadOptions&) {
        return read_bool_or_zero_one(v, out);
    }
    static void write(json::Writer& w, bool b) { w.boolean(b); }
};

// The optional form: JSON null clears the value and anything else follows the boolean-or-0/1 rule.
// An empty value is written as null.
struct OptionalBoolOrZeroOne {
    static json::Status read(const json::Value& v, std::optional<bool>& out, const json::ReadOptions&) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        bool value = false;
        auto r = read_bool_or_zero_one(v, value);
        // out is set only after a successful read, so a rejected value leaves the previous
        // contents untouched.
        if (r) out = value;
        return r;
    }
    static void write(json::Writer& w, const std::optional<bool>& b) {
        if (b) w.boolean(*b);
        else w.null();
    }
};

// Names for speaker stage numbers, with index 0 being "none". label_in looks a number up by its
// index, so the order of the entries is the mapping.
constexpr std::array<std::string_view, 22> STAGES = {
    "none",         "boot_pending",  "begin",       "i2s_new",      "i2s_config",  "opus_init",
    "task_alloc",   "ready",         "request",     "request_reject", "dma",       "decode_reset",
    "decode_first", "clock",         "power_wait",  "power_ready",  "first_submit", "decode_stream",
    "write",        "cleanup",       "cancel",      "done",
};
// Speaker result names, indexed the same way.
constexpr std::array<std::string_view, 7> RESULTS = {"none", "pending", "running", "ok", "rejected", "failed", "cancelled"};
// Speaker error names, indexed the same way; with 20 entries, numbers 0 to 19 have names.
constexpr std::array<std::string_view, 20> ERRORS = {
    "none",         "not_ready",    "invalid_arg",   "unsupported", "i2s_new",     "i2s_config",   "opus_init",
    "task_alloc",   "playback_busy", "mic_busy",     "dma",         "decode_reset", "decode_first", "decode_stream",
    "clock",        "power_timeout", "write",        "cleanup",     "cancelled",   "unknown",
};

// Returns the label at index value, or nothing when value is at or past the table size. For
// STAGES, 7 gives "ready" and 22 gives nothing.
template <std::size_t N>
std::optional<std::string_view> label_in(const std::array<std::string_view, N>& labels, std::uint32_t value) {
    if (value < N) return labels[value];
    return std::nullopt;
}

// Every JSON or record-shape failure of a status gets this same prefix before the parser's
// message, and the refresh tests compare that text in full.
std::string parse_failure_text(std::string_view message) { return fmt::format("解析 RE Dedizoda 配置状态失败: {}", message); }

// An absent value prints as "0", unlike format_optional_u32, which prints "-". In the audio and
// battery-detail parts a missing counter therefore looks like a real zero.
template <class T>
std::string number_or_zero(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string("0");
}

}  // namespace

// ---------------------------------------------------------------- record descriptions

inline auto describe(json::tag<AiKeyboardCapabilities>) {
    using namespace json;
    using C = AiKeyboardCapabilities;
    // None of the capability keys is marked required.
    return record<C>("AiKeyboardCapabilities", field("semantic_actions", &C::semantic_actions),
                     field("offline_platform_switch", &C::offline_platform_switch),
                     field("usb_management_v1", &C::usb_management_v1), field("host_action_v1", &C::host_action_v1),
                     field("auto_sleep_v1", &C::auto_sleep_v1), field("content_v1", &C::content_v1),
                     field("fixed_text_max_bytes", &C::fixed_text_max_bytes),
                     field("config_max_bytes", &C::config_max_bytes))
        .defaults_when_missing();
}

// A BLE record must contain connected, valid, itvl, latency and timeout; handle and upd may be
// missing.
inline auto describe(json::tag<AiKeyboardBleStatus>) {
    using namespace json;
    using B = AiKeyboardBleStatus;
    return record<B>("AiKeyboardBleStatus", field("connected", &B::connected).required(), field("handle", &B::handle),
                     field("valid", &B::valid).required(), field("itvl", &B::itvl).required(),
                     field("latency", &B::latency).required(), field("timeout", &B::timeout).required(),
                     field("upd", &B::upd))
        .defaults_when_missing();
}

inline auto describe(json::tag<AiKeyboardPowerStatus>) {
    using namespace json;
    using P = AiKeyboardPowerStatus;
    // mode and last_wake are required. usb goes through the 0/1 reader, and cycle_deep_sleep goes
    // through its null-accepting optional form.
    return record<P>("AiKeyboardPowerStatus", field("compact", &P::compact), field("mode", &P::mode).required(),
                     field("inactive_ms", &P::inactive_ms), field("deep_sleep_block", &P::deep_sleep_block),
                     field("last_wake", &P::last_wake).required(), field("wake_edges", &P::wake_edges),
                     field_as<BoolOrZeroOne>("usb", &P::usb), field("cycle_seq", &P::cycle_seq),
                     field("cycle_inactive_ms", &P::cycle_inactive_ms),
                     field_as<OptionalBoolOrZeroOne>("cycle_deep_sleep", &P::cycle_deep_sleep),
                     field("cycle_wake", &P::cycle_wake))
        .defaults_when_missing();
}

inline auto describe(json::tag<AiKeyboardAudioStatus>) {
    using namespace json;
    using A = AiKeyboardAudioStatus;
    // Only enabled and source are required in an audio record.
    return record<A>("AiKeyboardAudioStatus", field("enabled", &A::enabled).required(),
                     field("source", &A::source).required(), field("microphone_source", &A::microphone_source),
                     field("transport", &A::transport), field("capture", &A::capture), field("host", &A::host),
                     field("port", &A::port), field("mic_channel", &A::mic_channel),
                     field("speaker_channel", &A::speaker_channel), field("sent_packets", &A::sent_packets),
                     field("sent_bytes", &A::sent_bytes), field("last_rms_milli", &A::last_rms_milli),
                     field("peak_rms_milli", &A::peak_rms_milli), field("send_errors", &A::send_errors),
                     field("read_errors", &A::read_errors), field("recovery_count", &A::recovery_count),
                     field("session_generation", &A::session_generation), field("session_id", &A::session_id),
                     field("stream_phase", &A::stream_phase), field("stop_reason", &A::stop_reason),
                     field("control_state", &A::control_state), field("last_error", &A::last_error),
                     field("stream_host", &A::stream_host), field("stream_port", &A::stream_port))
        .defaults_when_missing();
}

inline auto describe(json::tag<AiKeyboardSpeakerStatus>) {
    using namespace json;
    using S = AiKeyboardSpeakerStatus;
    // No speaker key is required, and each JSON key is the member's own short name.
    return record<S>("AiKeyboardSpeakerStatus", field("v", &S::v), field("g", &S::g), field("st", &S::st),
                     field("r", &S::r), field("e", &S::e), field("x", &S::x), field("mg", &S::mg), field("fu", &S::fu),
                     field("du", &S::du), field("mu", &S::mu), field("n", &S::n), field("p", &S::p),
                     field("sw", &S::sw), field("h0", &S::h0), field("h1", &S::h1), field("hl", &S::hl),
                     field("hm", &S::hm), field("pk", &S::pk), field("rm", &S::rm))
        .defaults_when_missing();
}

inline auto describe(json::tag<AiKeyboardConfigStatus>) {
    using namespace json;
    using R = AiKeyboardConfigStatus;
    // The top level requires schema, phase and status. The ble, power, audio and spk members are
    // optional, so a report may carry any mix of them.
    return record<R>("AiKeyboardConfigStatus", field("schema", &R::schema).required(), field("firmware", &R::firmware),
                     field("phase", &R::phase).required(), field("status", &R::status).required(),
                     field("bytes", &R::bytes), field("crc16", &R::crc16), field("ptt_hotkey", &R::ptt_hotkey),
                     field("edit_ptt_hotkey", &R::edit_ptt_hotkey), field("target_platform", &R::target_platform),
                     field("sleep_after_minutes", &R::sleep_after_minutes), field("capabilities", &R::capabilities),
                     field("saved", &R::saved), field("battery_mv", &R::battery_mv),
                     field("battery_percent", &R::battery_percent), field("battery_raw_mv", &R::battery_raw_mv),
                     field("battery_state", &R::battery_state), field("battery_sample_age_ms", &R::battery_sample_age_ms),
                     field("battery_full_anchor", &R::battery_full_anchor), field("ble", &R::ble),
                     field("power", &R::power), field("audio", &R::audio), field("spk", &R::spk))
        .defaults_when_missing();
}

// ---------------------------------------------------------------- parsing and writing

Result<AiKeyboardConfigStatus, error::AppError> parse_config_status(std::string_view bytes) {
    // Parses into a JSON tree first, so the typed-capabilities check can inspect the raw values
    // before the record reader converts them.
    auto value = json::parse(bytes);
    // A syntax error becomes a config error with the shared parse prefix, so it reads like a
    // record-shape failure apart from the parser's message.
    if (!value) return fail(error::AppError::config(parse_failure_text(value.error().text)));
    // typed becomes true only when capabilities is an object whose semantic_actions and
    // offline_platform_switch are both JSON booleans. 0/1 numbers or a missing key leave it false,
    // which is what the self-contained battery rule looks at.
    bool typed = false;
    if (const json::Value* capabilities = value->find("capabilities")) {
        if (const json::Object* object = capabilities->if_object()) {
            const json::Value* semantic = object->find("semantic_actions");
            const json::Value* offline = object->find("offline_platform_switch");
            typed = semantic != nullptr && semantic->is_bool() && offline != nullptr && offline->is_bool();
        }
    }
    // Only a top-level object carries the typed flag; an array form never does.
    if (value->if_object() == nullptr) typed = false;
    auto status = json::read<AiKeyboardConfigStatus>(*value);
    if (!status) return fail(error::AppError::config(parse_failure_text(status.error().text)));
    // The schema is checked before the status word, so a record from another schema is reported as
    // a schema mismatch even if its word is the too-large one.
    if (status->schema != CONFIG_STATUS_SCHEMA) {
        return fail(error::AppError::config(fmt::format("RE Dedizoda 配置状态 schema 不匹配: {}", status->schema)));
    }
    // A record in the right schema whose word marks it as too large is turned into a config error
    // asking for a firmware upgrade, instead of being returned as a status.
    if (status->status == STATUS_TOO_LARGE) {
        return fail(error::AppError::config(
            "RE Dedizoda 状态超过管理协议安全长度，固件已返回降级状态；请升级固件后重试"));
    }
    // capabilities_typed has no JSON key in the description, so this line is the only place input
    // sets it, and only on a status that passed every check.
    status->capabilities_typed = typed;
    return std::move(*status);
}

// Writes through the same description used for reading, so capabilities_typed, which has no key,
// is not written out.
std::string write_config_status(const AiKeyboardConfigStatus& status) { return json::write(status); }
// The form that writes into an open writer, for placing a status inside a larger JSON document.
void write_config_status(json::Writer& w, const AiKeyboardConfigStatus& status) {
    json::Codec<AiKeyboardConfigStatus>::write(w, status);
}

// ---------------------------------------------------------------- log forms

std::string format_optional_u32(const std::optional<std::uint32_t>& value) {
    // "-" marks an absent value in the speaker part of the log line.
    return value ? std::to_string(*value) : std::string("-");
}

std::optional<std::string_view> speaker_stage_label(std::uint32_t stage) { return label_in(STAGES, stage); }
std::optional<std::string_view> speaker_result_label(std::uint32_t result) { return label_in(RESULTS, result); }
std::optional<std::string_view> speaker_error_label(std::uint32_t error) { return label_in(ERRORS, error); }

// Renders an absent value as "-", a known number as name(number), such as "ready(7)" for stage 7,
// and a number past the table as "unknown(n)".
std::string format_speaker_enum(const std::optional<std::uint32_t>& value,
                                std::optional<std::string_view> (*label)(std::uint32_t)) {
    if (!value) return "-";
    if (auto name = label(*value)) return fmt::format("{}({})", *name, *value);
    return fmt::format("unknown({})", *value);
}

// Builds the line from parts: the header, which is always present, then battery, battery detail,
// BLE, power, audio and speaker, each only when it has data.
std::string format_config_status(const AiKeyboardConfigStatus& s) {
    std::vector<std::string> parts;
    parts.push_back(fmt::format("firmware={} phase={} status={} saved={} bytes={} crc16={} ptt_hotkey={} edit_ptt_hotkey={}",
                                s.firmware, s.phase, s.status, s.saved, s.bytes, s.crc16, s.ptt_hotkey,
                                s.edit_ptt_hotkey));
    // Prints both battery readings as "3900mV/80%" when both exist, otherwise whichever one
    // exists, and nothing when neither does.
    if (s.battery_mv && s.battery_percent) {
        parts.push_back(fmt::format("battery={}mV/{}%", *s.battery_mv, *s.battery_percent));
    } else if (s.battery_mv) {
        parts.push_back(fmt::format("battery={}mV", *s.battery_mv));
    } else if (s.battery_percent) {
        parts.push_back(fmt::format("battery={}%", *s.battery_percent));
    }
    // The detail part appears only with a non-empty battery state. A missing raw voltage or age
    // prints as 0, and a missing full anchor prints as false.
    if (!s.battery_state.empty()) {
        parts.push_back(fmt::format("battery_detail=raw:{}mV state:{} age:{}ms full_anchor:{}",
                                    number_or_zero(s.battery_raw_mv), s.battery_state,
                                    number_or_zero(s.battery_sample_age_ms), s.battery_full_anchor == true));
    }
    if (s.ble) {
        parts.push_back(fmt::format("ble=connected:{} valid:{} itvl:{} latency:{} timeout:{} upd:{}", s.ble->connected,
                                    s.ble->valid, s.ble->itvl, s.ble->latency, s.ble->timeout, s.ble->upd));
    }
    if (s.power) {
        const AiKeyboardPowerStatus& p = *s.power;
        std::string power = "power=mode:" + p.mode;
        if (p.inactive_ms) power += fmt::format(" inactive_ms:{}", *p.inactive_ms);
        if (p.deep_sleep_block) power += fmt::format(" block:{}", *p.deep_sleep_block);
        power += fmt::format(" wake:{}", p.last_wake);
        // Compact power reports leave out the wake-edge count and the USB flag.
        if (!p.compact) power += fmt::format(" edges:{} usb:{}", p.wake_edges, p.usb);
        // A cycle sequence of 0 means no cycle part is printed at all.
        if (p.cycle_seq != 0) {
            power += fmt::format(" cycle=seq:{}", p.cycle_seq);
            if (p.cycle_inactive_ms) power += fmt::format(" inactive_ms:{}", *p.cycle_inactive_ms);
            if (p.cycle_deep_sleep) power += fmt::format(" deep_sleep:{}", *p.cycle_deep_sleep);
            power += fmt::format(" wake:{}", p.cycle_wake);
        }
        parts.push_back(std::move(power));
    }
    if (s.audio) {
        const AiKeyboardAudioStatus& a = *s.audio;
        parts.push_back(fmt::format(
            "audio=enabled:{} source:{} capture:{} phase:{} session_id:{} generation:{} host:{}:{} mic:{} spk:{} "
            "hw_tx={}pkts/{}B rms={}/{} errors=send:{} read:{} recoveries:{} stop_reason={} control={} last_error={} "
            "target={}:{}",
            a.enabled, a.source, a.capture, a.stream_phase, number_or_zero(a.session_id),
            number_or_zero(a.session_generation), a.host, number_or_zero(a.port), a.mic_channel, a.speaker_channel,
            number_or_zero(a.sent_packets), number_or_zero(a.sent_bytes), number_or_zero(a.last_rms_milli),
            number_or_zero(a.peak_rms_milli), number_or_zero(a.send_errors), number_or_zero(a.read_errors),
            number_or_zero(a.recovery_count), a.stop_reason, a.control_state, a.last_error, a.stream_host,
            number_or_zero(a.stream_port)));
    }
    if (s.spk) {
        const AiKeyboardSpeakerStatus& k = *s.spk;
        // Speaker members are printed under longer labels, with stage, result and error named
        // through the label tables.
        parts.push_back(fmt::format(
            "spk=v:{} generation:{} stage:{} result:{} error:{} raw_code:{} mic_generation:{} metrics=first_pcm_submit_us:{} "
            "decode_total_us:{} max_decode_call_us:{} frames:{} pcm_bytes:{} stack_hwm_bytes:{} heap_before_bytes:{} "
            "heap_after_bytes:{} largest_free_block_bytes:{} minimum_free_heap_bytes:{} peak_raw:{} rms_permille:{}",
            format_optional_u32(k.v), format_optional_u32(k.g), format_speaker_enum(k.st, speaker_stage_label),
            format_speaker_enum(k.r, speaker_result_label), format_speaker_enum(k.e, speaker_error_label),
            k.x ? std::to_string(*k.x) : std::string("-"), format_optional_u32(k.mg), format_optional_u32(k.fu),
            format_optional_u32(k.du), format_optional_u32(k.mu), format_optional_u32(k.n), format_optional_u32(k.p),
            format_optional_u32(k.sw), format_optional_u32(k.h0), format_optional_u32(k.h1), format_optional_u32(k.hl),
            format_optional_u32(k.hm), format_optional_u32(k.pk), format_optional_u32(k.rm)));
    }
    // Joins the parts with single spaces and no trailing space.
    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line.push_back(' ');
        line += parts[i];
    }
    return line;
}

// For logging raw reply bytes: invalid UTF-8 is replaced, surrounding whitespace is trimmed, and
// blank input is shown as "<empty>".
std::string format_raw_config_status(std::string_view bytes) {
    const std::string decoded = text::decode_utf8_lossy(bytes);
    const std::string_view trimmed = text::trim(decoded);
    if (trimmed.empty()) return "<empty>";
    // The cut to 160 is counted in code points after conversion, so a multi-byte character is
    // never split.
    std::u32string chars = text::to_utf32(trimmed);
    if (chars.size() > 160) chars.resize(160);
    return text::from_utf32(chars);
}

}  // namespace vk::ai_keyboard_management
