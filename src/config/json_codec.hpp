#pragma once
// JSON forms of the configuration records, for vk::json::read / write and for
// records of other modules that embed them (the settings patch and snapshot).
//
// Common rules: keys match exactly; unknown keys are skipped (and so dropped on
// the next write); a record is also read from an array of its values in key
// order; the later of two equal keys in one object is the one read; a missing
// key takes the value given here, independent of what is being read into;
// writers write every key in declared order.

#include "base/json/json.hpp"
#include "config/ai_keyboard.hpp"
#include "config/app_config.hpp"
#include "config/speaker_boot_sound.hpp"
#include "config/user_info.hpp"

// Records whose rules the declarative codec cannot state; read and written in json_codec.cpp.
namespace vk::json {

// Internally tagged by "kind" ("macos_application", "windows_win32",
// "windows_packaged"), written with "kind" first; also read from an array whose
// first element is the kind and the rest the variant's values.
template <>
struct Codec<config::AiKeyboardHostApplicationTarget> {
    static Status read(const Value& v, config::AiKeyboardHostApplicationTarget& out, const ReadOptions& o);
    static void write(Writer& w, const config::AiKeyboardHostApplicationTarget& x);
};

// "user_id" also takes a JSON number (kept as its decimal text); "mobile" is
// another name for "email". A key given twice, "email" and "mobile" together
// included, makes the record unreadable.
template <>
struct Codec<config::UserInfo> {
    static Status read(const Value& v, config::UserInfo& out, const ReadOptions& o);
    static void write(Writer& w, const config::UserInfo& x);
};

// A stored record without "ai_keyboard" gets a new keyboard record with a
// fresh link key, so that no two files share one.
template <>
struct Codec<config::AppConfig> {
    static Status read(const Value& v, config::AppConfig& out, const ReadOptions& o);
    static void write(Writer& w, const config::AppConfig& x);
};

}  // namespace vk::json

namespace vk::config {



// ---- keyboard actions and key bindings ----------------------------------------------

inline auto describe(json::tag<AiKeyboardAction::Builtin>) {
    return json::transparent<AiKeyboardAction::Builtin>(&AiKeyboardAction::Builtin::name);
}
// Only objects: an array never stands for a hotkey or a text action.
inline auto describe(json::tag<AiKeyboardAction::Hotkey>) {
    using A = AiKeyboardAction::Hotkey;
    return json::record<A>("AiKeyboardAction::Hotkey", json::field("hotkey", &A::hotkey))
        .object_only()
        .duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<AiKeyboardAction::Text>) {
    using A = AiKeyboardAction::Text;
    return json::record<A>("AiKeyboardAction::Text", json::field("text", &A::text)).object_only().duplicates(json::Duplicates::last_wins);
}
// A string, else {"hotkey": string}, else {"text": string}, tried in that order.
inline auto describe(json::tag<AiKeyboardAction::Variant>) {
    return json::untagged<AiKeyboardAction::Variant>("AiKeyboardAction");
}
inline auto describe(json::tag<AiKeyboardAction>) {
    return json::transparent<AiKeyboardAction>(&AiKeyboardAction::value);
}

inline auto describe(json::tag<AiKeyboardKeyBinding>) {
    using B = AiKeyboardKeyBinding;
    return json::record<B>("AiKeyboardKeyBinding", json::field("press", &B::press)).duplicates(json::Duplicates::last_wins);
}

// ---- profiles and the encoder -------------------------------------------------------

inline auto describe(json::tag<AiKeyboardEncoderMode>) {
    return json::enumeration<AiKeyboardEncoderMode>({
        {"scroll", AiKeyboardEncoderMode::Scroll},
        {"cursor", AiKeyboardEncoderMode::Cursor},
    });
}

inline auto describe(json::tag<AiKeyboardEncoderScrollAxis>) {
    return json::enumeration<AiKeyboardEncoderScrollAxis>({
        {"vertical", AiKeyboardEncoderScrollAxis::Vertical},
        {"horizontal", AiKeyboardEncoderScrollAxis::Horizontal},
        {"toggle", AiKeyboardEncoderScrollAxis::Toggle},
    });
}

inline auto describe(json::tag<AiKeyboardEncoderScrollConfig>) {
    using S = AiKeyboardEncoderScrollConfig;
    const S d{};
    return json::record<S>(
               "AiKeyboardEncoderScrollConfig", json::field("enabled", &S::enabled).missing(d.enabled),
               json::field("mode", &S::mode).missing(d.mode), json::field("axis", &S::axis).missing(d.axis),
               json::field("speed", &S::speed).missing(d.speed),
               json::field("reverse_vertical", &S::reverse_vertical).missing(d.reverse_vertical),
               json::field("reverse_horizontal", &S::reverse_horizontal).missing(d.reverse_horizontal),
               json::field("macos_reverse_vertical", &S::macos_reverse_vertical).missing(d.macos_reverse_vertical),
               json::field("macos_reverse_horizontal", &S::macos_reverse_horizontal)
                   .missing(d.macos_reverse_horizontal),
               json::field("windows_reverse_vertical", &S::windows_reverse_vertical)
                   .missing(d.windows_reverse_vertical),
               json::field("windows_reverse_horizontal", &S::windows_reverse_horizontal)
                   .missing(d.windows_reverse_horizontal))
        .duplicates(json::Duplicates::last_wins);
}

inline auto describe(json::tag<AiKeyboardEncoderBinding>) {
    using E = AiKeyboardEncoderBinding;
    return json::record<E>("AiKeyboardEncoderBinding", json::field("left", &E::left), json::field("right", &E::right),
                           json::field("press", &E::press),
                           json::field("scroll", &E::scroll).missing(AiKeyboardEncoderScrollConfig{}))
        .duplicates(json::Duplicates::last_wins);
}

inline auto describe(json::tag<AiKeyboardProfile>) {
    using P = AiKeyboardProfile;
    return json::record<P>("AiKeyboardProfile", json::field("id", &P::id), json::field("keys", &P::keys),
                           json::field("encoder", &P::encoder))
        .duplicates(json::Duplicates::last_wins);
}

// ---- host actions -------------------------------------------------------------------

inline auto describe(json::tag<AiKeyboardHostActionKind>) {
    return json::enumeration<AiKeyboardHostActionKind>({
        {"launch_application", AiKeyboardHostActionKind::LaunchApplication},
    });
}

inline auto describe(json::tag<AiKeyboardHostActionBinding>) {
    using B = AiKeyboardHostActionBinding;
    return json::record<B>("AiKeyboardHostActionBinding", json::field("kind", &B::kind),
                           json::field("display_name", &B::display_name), json::field("target", &B::target))
        .duplicates(json::Duplicates::last_wins);
}

// ---- the keyboard record ------------------------------------------------------------

inline auto describe(json::tag<AiKeyboardConfig>) {
    using C = AiKeyboardConfig;
    const C d{};
    return json::record<C>(
               "AiKeyboardConfig", json::field("enabled", &C::enabled).missing(d.enabled),
               json::field("device_name", &C::device_name).missing(d.device_name),
               json::field("wifi_ssid", &C::wifi_ssid).missing(d.wifi_ssid),
               json::field("wifi_password", &C::wifi_password).missing(d.wifi_password),
               json::field("audio_host", &C::audio_host).missing(d.audio_host),
               json::field("audio_port", &C::audio_port).missing(d.audio_port),
               json::field("sleep_after_minutes", &C::sleep_after_minutes).missing(d.sleep_after_minutes),
               json::field("microphone_source", &C::microphone_source).missing(d.microphone_source),
               json::field("ptt_hotkey", &C::ptt_hotkey).missing(d.ptt_hotkey),
               json::field("edit_ptt_hotkey", &C::edit_ptt_hotkey).missing(d.edit_ptt_hotkey),
               json::field("target_platform", &C::target_platform).missing(d.target_platform),
               json::field("ptt_hotkey_source", &C::ptt_hotkey_source).missing(d.ptt_hotkey_source),
               json::field("edit_ptt_hotkey_source", &C::edit_ptt_hotkey_source).missing(d.edit_ptt_hotkey_source),
               json::field("profiles", &C::profiles).missing(d.profiles),
               json::field("host_actions", &C::host_actions).missing(d.host_actions),
               json::field("speaker_sync_key", &C::speaker_sync_key).missing(d.speaker_sync_key),
               json::field("speaker_sync_key_epoch", &C::speaker_sync_key_epoch).missing(d.speaker_sync_key_epoch))
        .duplicates(json::Duplicates::last_wins);
}

// ---- boot sound ---------------------------------------------------------------------

inline auto describe(json::tag<SpeakerBootSoundSource::Preset>) {
    using P = SpeakerBootSoundSource::Preset;
    return json::record<P>("SpeakerBootSoundSource::Preset", json::field("id", &P::id)).duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<SpeakerBootSoundSource::File>) {
    using F = SpeakerBootSoundSource::File;
    return json::record<F>("SpeakerBootSoundSource::File", json::field("path", &F::path)).duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<SpeakerBootSoundSource::Disabled>) {
    return json::record<SpeakerBootSoundSource::Disabled>("SpeakerBootSoundSource::Disabled")
        .duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<SpeakerBootSoundSource::Variant>) {
    return json::Tagged<SpeakerBootSoundSource::Variant>("SpeakerBootSoundSource", "kind",
                                                         {"preset", "file", "disabled"})
        .duplicates(json::Duplicates::last_wins);
}
inline auto describe(json::tag<SpeakerBootSoundSource>) {
    return json::transparent<SpeakerBootSoundSource>(&SpeakerBootSoundSource::value);
}

inline auto describe(json::tag<SpeakerBootSoundConfig>) {
    using S = SpeakerBootSoundConfig;
    const S d{};
    return json::record<S>("SpeakerBootSoundConfig", json::field("enabled_source", &S::enabled_source).missing(d.enabled_source),
                           json::field("sound_enabled", &S::sound_enabled).missing(d.sound_enabled),
                           json::field("opening_source", &S::opening_source).missing(d.opening_source),
                           json::field("last_synced_source", &S::last_synced_source).missing(d.last_synced_source))
        .duplicates(json::Duplicates::last_wins);
}

inline auto describe(json::tag<SpeakerBootSoundDraftConfig>) {
    using S = SpeakerBootSoundDraftConfig;
    const S d{};
    return json::record<S>("SpeakerBootSoundDraftConfig",
                           json::field("enabled_source", &S::enabled_source).missing(d.enabled_source),
                           json::field("sound_enabled", &S::sound_enabled).missing(d.sound_enabled))
        .duplicates(json::Duplicates::last_wins);
}

// ---- enumerations of the file -------------------------------------------------------

inline auto describe(json::tag<OverlayPosition>) {
    return json::enumeration<OverlayPosition>({{"top", OverlayPosition::Top}, {"bottom", OverlayPosition::Bottom}});
}
inline auto describe(json::tag<OverlayAnchorMode>) {
    return json::enumeration<OverlayAnchorMode>(
        {{"mouse", OverlayAnchorMode::Mouse}, {"fixed", OverlayAnchorMode::Fixed}});
}
inline auto describe(json::tag<HotkeyMode>) {
    return json::enumeration<HotkeyMode>({{"hold", HotkeyMode::Hold}, {"toggle", HotkeyMode::Toggle}});
}

}  // namespace vk::config
