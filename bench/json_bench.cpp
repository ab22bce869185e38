// Reading and writing a configuration-like record of about 4 KiB: the
// project's reader and record codec against plain nlohmann parse + dump of the
// same text.

#include "base/json/json.hpp"
#include "base/json/test_support.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bench {

namespace json = vk::json;

// Mode, the Action variant and Binding.
using namespace json::testing;
// Two-value position enum stored as one byte; Config uses it for overlay_position, which defaults
// to bottom.
enum class Position : std::uint8_t { top, bottom };
// Found through json::tag<Position>; it pairs each enumerator with the string that stands for it
// in the text, "top" with top and "bottom" with bottom.
inline auto describe(json::tag<Position>) {
    return json::enumeration<Position>({{"top", Position::top}, {"bottom", Position::bottom}});
}

// Scroll settings whose member initialisers supply the values a default-constructed Scroll
// carries: enabled, scroll mode, "vertical" axis, speed 3 and every reverse flag false.
struct Scroll {
    bool enabled = true;
    Mode mode = Mode::scroll;
    std::string axis = "vertical";
    std::uint8_t speed = 3;
    bool reverse_vertical = false, reverse_horizontal = false, macos_reverse_vertical = false,
         macos_reverse_horizontal = false, windows_reverse_vertical = false, windows_reverse_horizontal = false;
};
// Lists all ten Scroll members under their own names, in declaration order, and marks the record
// with defaults_when_missing.
inline auto describe(json::tag<Scroll>) {
    using namespace json;
    return record<Scroll>("Scroll", field("enabled", &Scroll::enabled), field("mode", &Scroll::mode),
                          field("axis", &Scroll::axis), field("speed", &Scroll::speed),
                          field("reverse_vertical", &Scroll::reverse_vertical),
                          field("reverse_horizontal", &Scroll::reverse_horizontal),
                          field("macos_reverse_vertical", &Scroll::macos_reverse_vertical),
                          field("macos_reverse_horizontal", &Scroll::macos_reverse_horizontal),
                          field("windows_reverse_vertical", &Scroll::windows_reverse_vertical),
                          field("windows_reverse_horizontal", &Scroll::windows_reverse_horizontal))
        .defaults_when_missing();
}

// Three actions plus the scroll block; sample_config sets only the three actions, so scroll keeps
// its member defaults.
struct Encoder {
    Action left, right, press;
    Scroll scroll;
};
// The scroll field alone is marked defaulted(); left, right and press carry no such mark.
inline auto describe(json::tag<Encoder>) {
    using namespace json;
    return record<Encoder>("Encoder", field("left", &Encoder::left), field("right", &Encoder::right),
                           field("press", &Encoder::press), field("scroll", &Encoder::scroll).defaulted());
}

// The keys map is ordered by key string, so KEY1 to KEY8 come out in that order.
struct Profile {
    std::string id;
    std::map<std::string, Binding> keys;
    Encoder encoder;
};
// Three fields with no defaults marker on the record or on any field.
inline auto describe(json::tag<Profile>) {
    using namespace json;
    return record<Profile>("Profile", field("id", &Profile::id), field("keys", &Profile::keys),
                           field("encoder", &Profile::encoder));
}

// updated_at is a 64-bit integer; sample_config fills it with values that do not fit in 32 bits.
struct HostAction {
    std::string label;
    std::string bundle_id;
    std::string path;
    std::uint64_t updated_at = 0;
};
inline auto describe(json::tag<HostAction>) {
    using namespace json;
    return record<HostAction>("HostAction", field("label", &HostAction::label),
                              field("bundle_id", &HostAction::bundle_id), field("path", &HostAction::path),
                              field("updated_at", &HostAction::updated_at));
}

// The largest nested record: flat strings, an optional port-sized number, a vector of profiles and
// a map of host actions.
struct Keyboard {
    bool enabled = false;
    std::string device_name, wifi_ssid, wifi_password, audio_host;
    std::uint16_t audio_port = 17333;
    std::optional<std::uint16_t> sleep_after_minutes;
    std::string microphone_source, ptt_hotkey, edit_ptt_hotkey, target_platform, ptt_hotkey_source,
        edit_ptt_hotkey_source;
    std::vector<Profile> profiles;
    std::map<std::string, HostAction> host_actions;
    std::string speaker_sync_key;
    std::uint16_t speaker_sync_key_epoch = 1;
};
// Keyboard gets the short alias K only to keep the seventeen field lines readable.
inline auto describe(json::tag<Keyboard>) {
    using namespace json;
    using K = Keyboard;
    return record<K>("Keyboard", field("enabled", &K::enabled), field("device_name", &K::device_name),
                     field("wifi_ssid", &K::wifi_ssid), field("wifi_password", &K::wifi_password),
                     field("audio_host", &K::audio_host), field("audio_port", &K::audio_port),
                     field("sleep_after_minutes", &K::sleep_after_minutes),
                     field("microphone_source", &K::microphone_source), field("ptt_hotkey", &K::ptt_hotkey),
                     field("edit_ptt_hotkey", &K::edit_ptt_hotkey), field("target_platform", &K::target_platform),
                     field("ptt_hotkey_source", &K::ptt_hotkey_source),
                     field("edit_ptt_hotkey_source", &K::edit_ptt_hotkey_source), field("profiles", &K::profiles),
                     field("host_actions", &K::host_actions), field("speaker_sync_key", &K::speaker_sync_key),
                     field("speaker_sync_key_epoch", &K::speaker_sync_key_epoch))
        .defaults_when_missing();
}

// The top-level record that every vk benchmark reads or writes; its member initialisers are the
// values sample_config does not override.
struct Config {
    std::uint32_t config_schema_version = 1;
    std::string correction_mode, custom_style_description;
    bool streaming_enabled = true;
    std::optional<std::string> computer_microphone_device_id, computer_microphone_device_name, remembered_login_email;
    bool remember_login_password = false;
    std::string platform_url;
    Position overlay_position = Position::bottom;
    std::string unified_hotkey, enter_hotkey, edit_hotkey, paste_last_hotkey, history_hotkey;
    bool overlay_enabled = true, overlay_live_preview = true;
    double overlay_opacity = 0.7;
    bool enter_stops_recording = true;
    std::uint64_t max_recording_duration_secs = 180;
    Keyboard ai_keyboard;
    bool onboarding_completed = false;
    std::uint8_t onboarding_step = 0;
};
// The three optional microphone and login fields carry omit_if_absent; sample_config sets all
// three, so the sample text includes them.
inline auto describe(json::tag<Config>) {
    using namespace json;
    using C = Config;
    return record<C>(
               "Config", field("config_schema_version", &C::config_schema_version),
               field("correction_mode", &C::correction_mode),
               field("custom_style_description", &C::custom_style_description),
               field("streaming_enabled", &C::streaming_enabled),
               field("computer_microphone_device_id", &C::computer_microphone_device_id).omit_if_absent(),
               field("computer_microphone_device_name", &C::computer_microphone_device_name).omit_if_absent(),
               field("remembered_login_email", &C::remembered_login_email).omit_if_absent(),
               field("remember_login_password", &C::remember_login_password),
               field("platform_url", &C::platform_url), field("overlay_position", &C::overlay_position),
               field("unified_hotkey", &C::unified_hotkey), field("enter_hotkey", &C::enter_hotkey),
               field("edit_hotkey", &C::edit_hotkey), field("paste_last_hotkey", &C::paste_last_hotkey),
               field("history_hotkey", &C::history_hotkey), field("overlay_enabled", &C::overlay_enabled),
               field("overlay_live_preview", &C::overlay_live_preview),
               field("overlay_opacity", &C::overlay_opacity),
               field("enter_stops_recording", &C::enter_stops_recording),
               field("max_recording_duration_secs", &C::max_recording_duration_secs),
               field("ai_keyboard", &C::ai_keyboard), field("onboarding_completed", &C::onboarding_completed),
               field("onboarding_step", &C::onboarding_step))
        .defaults_when_missing();
}

// Builds the sample once per call: two profiles of eight keys each, three host actions and every
// optional field set.
Config sample_config() {
    Config c;
    c.correction_mode = "smart";
    c.custom_style_description = "简洁、正式的书面语，保留专有名词 \"Vellumkey\"";
    c.computer_microphone_device_id = "BuiltInMicrophoneDevice";
    c.computer_microphone_device_name = "MacBook Pro Microphone";
    c.remembered_login_email = "someone@example.com";
    c.platform_url = "wss://platform.example.com";
    c.unified_hotkey = "RightMeta";
    c.enter_hotkey = "Return";
    c.edit_hotkey = "AltGr";
    c.paste_last_hotkey = "Meta+Shift+V";
    c.overlay_opacity = 0.85;
    Keyboard& k = c.ai_keyboard;
    k.enabled = true;
    k.device_name = "Vellumkey AI";
    k.wifi_ssid = "home-network-5g";
    k.audio_host = "192.168.1.20";
    k.sleep_after_minutes = 30;
    k.microphone_source = "bluetooth";
    k.ptt_hotkey = "RightMeta";
    k.edit_ptt_hotkey = "RightOption";
    k.target_platform = "macos";
    k.ptt_hotkey_source = k.edit_ptt_hotkey_source = "platform_default";
    // 64 repeated characters give the sample one long plain string value.
    k.speaker_sync_key = std::string(64, 'a');
    // p = 0 gives the id "default"; p = 1 gives "profile-1".
    for (int p = 0; p < 2; ++p) {
        Profile prof;
        prof.id = p == 0 ? "default" : "profile-" + std::to_string(p);
        // Indexed with i % 6 for i from 1 to 8, so entries 1, 3, 5, 0, 1 and 2 are used, and
        // "undo" (index 5) is reached only at i = 5 ... no: i = 5 gives index 5, i = 6 wraps to 0.
        const char* names[] = {"voice_ptt_hold", "edit_ptt_hold", "select_all", "copy", "paste", "undo"};
        for (int i = 1; i <= 8; ++i) {
            Binding b;
            // KEY2 gets a Hotkey and KEY4 a Text, so each profile exercises three Action
            // alternatives; the rest are Builtin.
            if (i == 2)
                b.press = Hotkey{"Return"};
            else if (i == 4)
                b.press = Text{"你好，世界"};
            else
                b.press = Builtin{names[i % 6]};
            // emplace with a fresh "KEY" + i key always inserts; KEY1 to KEY8 are distinct.
            prof.keys.emplace("KEY" + std::to_string(i), b);
        }
        // The three encoder actions are all Builtin; the encoder's scroll is left at its defaults.
        prof.encoder.left = Builtin{"disabled"};
        prof.encoder.right = Builtin{"disabled"};
        prof.encoder.press = Builtin{"scroll_axis_toggle"};
        k.profiles.push_back(prof);
    }
    // Each host action gets a label, id, path and updated_at ending in i, so i = 2 yields
    // updated_at 1700000000002.
    for (int i = 0; i < 3; ++i) {
        HostAction a{"Open app " + std::to_string(i), "com.example.app" + std::to_string(i),
                     "/Applications/Example " + std::to_string(i) + ".app", 1700000000000ull + i};
        // The map key ends in 100000000000 + i, giving three distinct keys for i = 0, 1 and 2.
        k.host_actions.emplace("host_action:0b6f3c2e-5d1a-4e7b-9c8d-" + std::to_string(100000000000 + i), a);
    }
    return c;
}

// A function-local static, built on first call and reused, so every reading benchmark, nlohmann's
// included, parses the identical text produced by the project's writer.
const std::string& sample_text() {
    static const std::string text = json::write_pretty(sample_config());
    return text;
}

// A full round trip: text parsed into a typed Config and written back out pretty.
void vk_read_write_record(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        // Duplicate keys are set to last_wins; the sample text comes from one writer pass over a
        // struct.
        auto c = json::parse<Config>(text, {.duplicates = json::Duplicates::last_wins});
        std::string out = json::write_pretty(*c);
        benchmark::DoNotOptimize(out);
    }
    // Bytes processed counts input text only, so throughput here compares directly with the other
    // parse benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Reports the sample's size so the approximate 4 KiB figure can be checked per run.
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(vk_read_write_record);

// Parses into a generic value rather than a Config and writes that back, isolating record mapping
// cost when set against vk_read_write_record.
void vk_parse_write_value(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        std::string out = json::write_pretty(*v);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(vk_parse_write_value);

// Parse alone into a generic value; the counterpart of nlohmann_parse_only.
void vk_parse_only(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(vk_parse_only);

// The Config is built once outside the loop, so only writing is timed; no bytes-processed figure
// is set here.
void vk_write_record_only(benchmark::State& state) {
    const Config c = sample_config();
    for (auto _ : state) {
        std::string out = json::write_pretty(c);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(vk_write_record_only);

// The library baseline for vk_parse_write_value: a generic parse and an indented dump of the same
// text.
void nlohmann_parse_dump(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        // An indent of 2 produces pretty output like write_pretty's, though byte-for-byte equality
        // is not checked.
        std::string out = j.dump(2);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(nlohmann_parse_dump);

// Parse alone into nlohmann's generic value, with the result kept alive by DoNotOptimize.
void nlohmann_parse_only(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(nlohmann_parse_only);

}  // namespace bench
