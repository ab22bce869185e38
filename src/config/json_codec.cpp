/*
 * Reads and writes three configuration types as JSON: the host-application target (a tagged choice
 * of three variants), the user record, and the full application configuration. The target reader
 * accepts an object whose "kind" member picks the variant, or an array whose first element is the
 * kind and whose rest are the variant's values. It hands the remaining fields to that variant's
 * record, while the writer always emits the object form. The user reader renames "mobile" to
 * "email" before reading, and the configuration reader replaces an absent ai_keyboard with a fresh
 * default. Each of the three readers builds a fresh value and assigns it only after the read
 * succeeds.
 */
#include "config/json_codec.hpp"

#include <array>
#include <cstddef>

namespace vk::config {

using Target = AiKeyboardHostApplicationTarget;

// Repeated keys inside a variant keep the last value, matching the "kind" lookup in the reader
// below.
inline auto describe(json::tag<Target::MacosApplication>) {
    using M = Target::MacosApplication;
    // The name makes errors read "struct variant AiKeyboardHostApplicationTarget::MacosApplication ...".
    return json::record<M>("variant AiKeyboardHostApplicationTarget::MacosApplication",
                           json::field("bundle_id", &M::bundle_id), json::field("path_hint", &M::path_hint))
        .duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<Target::WindowsWin32>) {
    using W = Target::WindowsWin32;
    return json::record<W>("variant AiKeyboardHostApplicationTarget::WindowsWin32", json::field("path", &W::path))
        .duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<Target::WindowsPackaged>) {
    using P = Target::WindowsPackaged;
    // executable_path_hint may be absent: it reads as none and is left out on writing when none.
    return json::record<P>("variant AiKeyboardHostApplicationTarget::WindowsPackaged", json::field("aumid", &P::aumid),
                           json::field("executable_path_hint", &P::executable_path_hint)
                               .missing(std::nullopt)
                               .omit_if_absent())
        .duplicates(json::Duplicates::last_wins);
}

namespace {

using json::Status;
namespace errors = json::errors;

// Positions here are the kind indices used by read_target_fields and TARGET_SHAPES. The writer
// indexes them by the variant's alternative, so these lists and the variant must keep one order.
constexpr std::array<std::string_view, 3> TARGET_KINDS = {"macos_application", "windows_win32",
                                                          "windows_packaged"};
// How many values each variant takes in the array form, and the name its
// length errors use.
struct TargetShape {
    // Both bounds count the values after the kind element.
    std::size_t min_values;
    std::size_t max_values;
    std::string_view length_expected;
};
// For example ["windows_packaged", "a"] has one value and passes, since the hint may be left out.
// ["macos_application", "b"] has one value where two are needed, so it fails with the first length
// text.
constexpr std::array<TargetShape, 3> TARGET_SHAPES = {{
    {2, 2, "struct variant AiKeyboardHostApplicationTarget::MacosApplication with 2 elements"},
    {1, 1, "struct variant AiKeyboardHostApplicationTarget::WindowsWin32 with 1 element"},
    {1, 2, "struct variant AiKeyboardHostApplicationTarget::WindowsPackaged with 2 elements"},
}};

// Wraps an error as the failure value of a Result or Status.
std::unexpected<Error> failure(Error e) { return std::unexpected<Error>(std::move(e)); }

// Finds a kind's index. A non-string is a type error, and an unknown text gets an error listing
// the three accepted kinds.
Result<std::size_t> target_kind(const json::Value& kind) {
    const std::string* text = kind.if_string();
    if (!text) return failure(errors::invalid_type(kind, "variant identifier"));
    for (std::size_t i = 0; i < TARGET_KINDS.size(); ++i)
        if (TARGET_KINDS[i] == *text) return i;
    return failure(errors::unknown_variant(*text, TARGET_KINDS));
}

template <class A>
Status read_variant(const json::Value& fields, Target& out, const json::ReadOptions& o) {
    // The variant is read into a fresh value, so out changes only when the read succeeds.
    A a{};
    auto r = json::Codec<A>::read(fields, a, o);
    if (!r) return r;
    out.value = std::move(a);
    return {};
}

// Dispatches a kind index to that variant's own record.
Status read_target_fields(std::size_t kind, const json::Value& fields, Target& out, const json::ReadOptions& o) {
    switch (kind) {
        case 0: return read_variant<Target::MacosApplication>(fields, out, o);
        case 1: return read_variant<Target::WindowsWin32>(fields, out, o);
        // target_kind only yields 0 to 2, so the default case is kind 2.
        default: return read_variant<Target::WindowsPackaged>(fields, out, o);
    }
}

// "user_id": a string, or a number kept as its decimal text.
struct UserIdCodec {
    static Status read(const json::Value& v, std::string& out, const json::ReadOptions&) {
        // Any string is taken as is, including an empty one.
        if (const std::string* s = v.if_string()) {
            out = *s;
            return {};
        }
        if (const json::Number* n = v.if_number()) {
            // Integers take their text unchanged instead of passing through a double; other
            // numbers are formatted from their double value.
            if (n->is_integer()) {
                out = std::string(n->text());
            } else {
                out.clear();
                json::append_double(out, n->as_f64());
            }
            return {};
        }
        // Booleans, null, arrays and objects are refused, with the offending JSON in the message.
        return failure(errors::custom("invalid user_id payload: " + json::write(v)));
    }
    static void write(json::Writer& w, const std::string& s) { w.string(s); }
};

const auto& user_info_record() {
    using U = UserInfo;
    // Built once on first use and shared by every read and write. Duplicate keys are refused,
    // unlike the other records here, which keep the last value.
    static const auto r =
        json::record<U>("UserInfo", json::field_as<UserIdCodec>("user_id", &U::user_id),
                        json::field("email", &U::email).missing(std::string()), json::field("nickname", &U::nickname),
                        json::field("avatar_url", &U::avatar_url),
                        json::field("email_verified", &U::email_verified).missing(false),
                        json::field("auth_providers", &U::auth_providers).missing(std::vector<std::string>()))
            .duplicates(json::Duplicates::refuse);
    return r;
}

const auto& app_config_record() {
    using C = AppConfig;
    static const auto r = [] {
        // Missing fields take the values of a default-constructed AppConfig, except hotkey_mode,
        // which is given Hold directly.
        const C d{};
        // The field order here fixes the positions of the array form, and AI_KEYBOARD_INDEX
        // depends on it.
        return json::record<C>(
            "AppConfig", json::field("config_schema_version", &C::config_schema_version).missing(d.config_schema_version),
            json::field("correction_mode", &C::correction_mode).missing(d.correction_mode),
            json::field("custom_style_description", &C::custom_style_description).missing(d.custom_style_description),
            json::field("streaming_enabled", &C::streaming_enabled).missing(d.streaming_enabled),
            json::field("computer_microphone_device_id", &C::computer_microphone_device_id)
                .missing(std::nullopt)
                .omit_if_absent(),
            json::field("computer_microphone_device_name", &C::computer_microphone_device_name)
                .missing(std::nullopt)
                .omit_if_absent(),
            // The tokens and the user have no value of their own in the array
            // form, so an array must reach at least "user_info".
            json::field("jwt_token", &C::jwt_token).never_written(),
            json::field("refresh_token", &C::refresh_token).never_written(),
            json::field("user_info", &C::user_info).omit_if_absent(),
            json::field("remembered_login_email", &C::remembered_login_email).missing(std::nullopt).omit_if_absent(),
            json::field("remember_login_password", &C::remember_login_password).missing(d.remember_login_password),
            json::field("platform_url", &C::platform_url).missing(d.platform_url),
            json::field("overlay_position", &C::overlay_position).missing(d.overlay_position),
            json::field("overlay_anchor_mode", &C::overlay_anchor_mode).missing(d.overlay_anchor_mode),
            json::field("input_mode", &C::input_mode).missing(d.input_mode),
            json::field("unified_hotkey", &C::unified_hotkey).missing(d.unified_hotkey),
            json::field("enter_hotkey", &C::enter_hotkey).missing(d.enter_hotkey),
            json::field("edit_hotkey", &C::edit_hotkey).missing(d.edit_hotkey),
            json::field("paste_last_hotkey", &C::paste_last_hotkey).missing(d.paste_last_hotkey),
            json::field("history_hotkey", &C::history_hotkey).missing(d.history_hotkey),
            json::field("overlay_enabled", &C::overlay_enabled).missing(d.overlay_enabled),
            json::field("overlay_live_preview", &C::overlay_live_preview).missing(d.overlay_live_preview),
            json::field("overlay_opacity", &C::overlay_opacity).missing(d.overlay_opacity),
            json::field("enter_stops_recording", &C::enter_stops_recording).missing(d.enter_stops_recording),
            json::field("max_recording_duration_secs", &C::max_recording_duration_secs)
                .missing(d.max_recording_duration_secs),
            json::field("post_process", &C::post_process).missing(d.post_process),
            json::field("hotkey_mode", &C::hotkey_mode).missing(HotkeyMode::Hold),
            // Filled in by the codec when missing: a new record with its own link key.
            json::field("ai_keyboard", &C::ai_keyboard).defaulted(),
            json::field("speaker_boot_sound", &C::speaker_boot_sound).missing(d.speaker_boot_sound),
            json::field("legacy_webview_settings_migration_completed",
                        &C::legacy_webview_settings_migration_completed)
                .missing(d.legacy_webview_settings_migration_completed),
            json::field("onboarding_completed", &C::onboarding_completed).missing(d.onboarding_completed),
            json::field("onboarding_step", &C::onboarding_step).missing(d.onboarding_step))
            .duplicates(json::Duplicates::last_wins);
    }();
    return r;
}

// Position of "ai_keyboard" in the array form.
constexpr std::size_t AI_KEYBOARD_INDEX = 27;

}  // namespace

}  // namespace vk::config

namespace vk::json {

using config::Target;

Status Codec<Target>::read(const Value& v, Target& out, const ReadOptions& o) {
    if (const Object* obj = v.if_object()) {
        const Value* kind = obj->find("kind");  // the last one, as everywhere in these records
        // An object with no kind is refused before any other field is looked at.
        if (!kind) return config::failure(errors::missing_field("kind"));
        auto index = config::target_kind(*kind);
        if (!index) return std::unexpected(std::move(index).error());
        // Every member named kind is dropped, so the variant's record sees only the remaining
        // members.
        Object fields;
        fields.reserve(obj->size());
        for (const Member& m : *obj)
            if (m.key != "kind") fields.append(m.key, m.value);
        return config::read_target_fields(*index, Value(std::move(fields)), out, o);
    }
    if (const Array* arr = v.if_array()) {
        // The array form puts the kind first and the variant's values after it, in field order.
        if (arr->empty()) return config::failure(errors::missing_field("kind"));
        auto index = config::target_kind((*arr)[0]);
        if (!index) return std::unexpected(std::move(index).error());
        // count excludes the kind, so ["windows_win32", "p"] gives 1.
        const std::size_t count = arr->size() - 1;
        const config::TargetShape& shape = config::TARGET_SHAPES[*index];
        if (count < shape.min_values || count > shape.max_values)
            return config::failure(errors::invalid_length(count, shape.length_expected));
        return config::read_target_fields(*index, Value(Array(arr->begin() + 1, arr->end())), out, o);
    }
    // Any other JSON type, such as a string or a number, is refused.
    return config::failure(errors::invalid_type(v, "internally tagged enum AiKeyboardHostApplicationTarget"));
}

void Codec<Target>::write(Writer& w, const Target& x) {
    w.begin_object();
    w.key("kind");
    // The writer always uses the object form, with kind first and then the variant's own members.
    w.string(config::TARGET_KINDS[x.value.index()]);
    std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::desc().write_members(w, a); }, x.value);
    w.end_object();
}

Status Codec<config::UserInfo>::read(const Value& v, config::UserInfo& out, const ReadOptions& o) {
    config::UserInfo fresh;
    Status r;
    if (const Object* obj = v.if_object(); obj && obj->contains("mobile")) {
        // "mobile" is the same field as "email", so a record holding both names
        // it twice and is refused like any other repeated key.
        Object renamed;
        renamed.reserve(obj->size());
        for (const Member& m : *obj) renamed.append(m.key == "mobile" ? std::string("email") : m.key, m.value);
        r = config::user_info_record().read(Value(std::move(renamed)), fresh, o);
    } else {
        r = config::user_info_record().read(v, fresh, o);
    }
    // out is replaced only on success; on failure it keeps what it held.
    if (r) out = std::move(fresh);
    return r;
}

void Codec<config::UserInfo>::write(Writer& w, const config::UserInfo& x) { config::user_info_record().write(w, x); }

Status Codec<config::AppConfig>::read(const Value& v, config::AppConfig& out, const ReadOptions& o) {
    config::AppConfig fresh;
    // On failure out is left as it was.
    auto r = config::app_config_record().read(v, fresh, o);
    if (!r) return r;
    // In the array form ai_keyboard is the 28th field (index 27), so an array of 28 or more values
    // holds it and one of 27 does not.
    const bool has_keyboard = v.is_object() ? v.if_object()->contains("ai_keyboard")
                                            : v.if_array()->size() > config::AI_KEYBOARD_INDEX;
    // Whatever the defaulted field produced is replaced here whenever the input lacks ai_keyboard.
    if (!has_keyboard) fresh.ai_keyboard = config::default_ai_keyboard_config();
    out = std::move(fresh);
    return {};
}

// Writing uses the same record, so the two token fields marked never_written are left out.
void Codec<config::AppConfig>::write(Writer& w, const config::AppConfig& x) { config::app_config_record().write(w, x); }

}  // namespace vk::json
