/*
 * Chooses and describes computer input devices for this audio host. A device is kept only if it
 * reports input configurations; it is selectable only if it also has a default input
 * configuration; its stable id is the host tag plus the device uid. build_snapshot lists the
 * devices with input once each, sorts them and works out which one a capture would use,
 * validate_explicit_selection checks a new stored id round-trips to a live device, and
 * resolve_input_device picks the device to open, falling back to the system default. Every step
 * queries the global platform::audio_devices() registry and the microphone permission at call
 * time.
 */
#include "computer_microphone/selection.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "config/app_config.hpp"
#include "config/load.hpp"
#include "permissions/permissions.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace vk::computer_microphone {

namespace {

// Whitespace-only values collapse to none, so a blank stored id counts as the system default
// rather than an explicit choice.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto t = vk::text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// std::ranges::equal returns false when the lengths differ; only A to Z are folded, every other
// byte must match exactly, so "CoreAudio" equals "coreaudio".
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A failed query and an empty list both count as having no input.
bool supports_input(const platform::AudioDeviceHandle& device) {
    auto configs = device->supported_input_configs();
    return configs && !configs->empty();
}

}  // namespace

ComputerMicrophoneSelection ComputerMicrophoneSelection::from_config(const config::AppConfig& config) {
    return {trimmed(config.computer_microphone_device_id), trimmed(config.computer_microphone_device_name)};
}

std::string stable_device_id(std::string_view uid) { return fmt::format("{}:{}", DEVICE_HOST, uid); }

// Splits at the first colon, so a uid may itself contain colons. For example, "COREAUDIO:a" gives
// "a", while "no colon" and "alsa:A" give none.
std::optional<std::string> parse_device_id(std::string_view id) {
    const auto colon = id.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(id.substr(0, colon), DEVICE_HOST)) return std::nullopt;
    return std::string(id.substr(colon + 1));
}

std::optional<UsableDevice> usable_device(const platform::AudioDeviceHandle& device) {
    // Devices without input are dropped silently; only a device with input but no default
    // configuration is logged.
    if (!supports_input(device)) return std::nullopt;
    auto config = device->default_input_config();
    if (!config) {
        VK_LOG_WARN("Input device has no usable default configuration: {}", config.error().display_text());
        return std::nullopt;
    }
    return UsableDevice{device, *config};
}

std::string device_display_name(const platform::AudioDeviceHandle& device) {
    auto name = device->name();
    // A failed read is logged, but a blank name falls back quietly.
    if (!name) {
        VK_LOG_WARN("Unable to read computer microphone description: {}", name.error().display_text());
        return std::string(DEFAULT_DEVICE_NAME);
    }
    auto t = vk::text::trim(*name);
    return t.empty() ? std::string(DEFAULT_DEVICE_NAME) : std::string(t);
}

std::optional<DeviceIdentity> device_identity(const platform::AudioDeviceHandle& device) {
    auto uid = device->uid();
    if (!uid) return std::nullopt;
    // The name is read separately, so a readable uid still gives an identity even when the name
    // falls back to DEFAULT_DEVICE_NAME.
    return DeviceIdentity{stable_device_id(*uid), *uid, device_display_name(device)};
}

Result<ComputerMicrophoneSnapshot, std::string> build_snapshot(const ComputerMicrophoneSelection& selection,
                                                               const ComputerMicrophoneTestState& test) {
    auto& devices = platform::audio_devices();
    std::optional<DeviceIdentity> default_identity;
    // The default is resolved before enumeration and only when usable, so an unusable default
    // leaves no entry marked default.
    if (auto device = devices.default_input_device(); device && usable_device(*device))
        default_identity = device_identity(*device);

    auto all = devices.devices();
    // A failed enumeration fails the whole snapshot, whereas a missing default only leaves nothing
    // flagged.
    if (!all) return fail(std::string(selection_text::ENUMERATION_FAILED));

    std::vector<ComputerMicrophoneDeviceInfo> list;
    std::set<std::string> seen;
    for (const auto& device : *all) {
        // Entries need input but not a default configuration, so a listed device may still be
        // refused by validation and resolution.
        if (!supports_input(device)) continue;
        auto identity = device_identity(device);
        if (!identity) {
            VK_LOG_WARN("Skipping input device without a stable ID: {}", device_display_name(device));
            continue;
        }
        // Duplicates are matched by stable id and the first one enumerated wins, so a second
        // device with uid "b" is skipped.
        if (!seen.insert(identity->id).second) continue;
        const bool is_default = default_identity && identity->id == default_identity->id;
        list.push_back({identity->id, identity->name, is_default, false});
    }
    // A usable default missing from the enumeration is appended, so the list always contains it.
    if (default_identity && !seen.contains(default_identity->id))
        list.push_back({default_identity->id, default_identity->name, true, false});

    if (list.size() >= 2) {
        std::vector<std::pair<std::string, ComputerMicrophoneDeviceInfo>> keyed;
        keyed.reserve(list.size());
        // Lowercased names are computed once as sort keys; the entries are moved out, which is why
        // the list is cleared and refilled after sorting.
        for (auto& entry : list) keyed.emplace_back(vk::text::to_lower(entry.name), std::move(entry));
        // Defaults sort first, then case-insensitive names; the stable sort keeps enumeration
        // order among equal keys, so "Alpha" and "alpha" keep the order they arrived in.
        std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
            if (a.second.is_system_default != b.second.is_system_default) return a.second.is_system_default;
            if (a.second.is_communications_default != b.second.is_communications_default)
                return a.second.is_communications_default;
            return a.first < b.first;
        });
        list.clear();
        for (auto& [key, entry] : keyed) list.push_back(std::move(entry));
    }

    ComputerMicrophoneSnapshot snapshot;
    snapshot.selection_mode = std::string(selection.mode());
    snapshot.selected_device_id = selection.device_id;
    snapshot.selected_device_name = selection.device_name;
    const ComputerMicrophoneDeviceInfo* effective = nullptr;
    if (selection.is_explicit()) {
        // Lookup is by exact string, so a stored id whose host casing differs from the device's
        // own does not match here.
        auto found = std::ranges::find(list, *selection.device_id, &ComputerMicrophoneDeviceInfo::id);
        if (found != list.end()) effective = &*found;
    }
    // System-default mode always counts as available; only an explicit id that is missing from the
    // list makes this false.
    snapshot.selected_device_available = !selection.is_explicit() || effective != nullptr;
    if (effective == nullptr) {
        // Falls back to the flagged default; with none listed, the effective id and name stay
        // null.
        auto found = std::ranges::find_if(list, &ComputerMicrophoneDeviceInfo::is_system_default);
        if (found != list.end()) effective = &*found;
        if (selection.is_explicit()) snapshot.fallback_reason = std::string(FALLBACK_SELECTED_UNAVAILABLE);
    }
    if (effective != nullptr) {
        snapshot.effective_device_id = effective->id;
        snapshot.effective_device_name = effective->name;
    }
    snapshot.permission_status = std::string(permissions::check_microphone());
    snapshot.test = test;
    snapshot.devices = std::move(list);
    return snapshot;
}

std::string snapshot_json(const ComputerMicrophoneSnapshot& snapshot) { return json::write(snapshot); }

Result<std::pair<std::string, std::string>, std::string> validate_explicit_selection(std::string_view id) {
    // Checks run in order (parse, find a usable device, read the uid, compare ids), and the first
    // failure picks the returned text.
    auto uid = parse_device_id(id);
    if (!uid) return fail(std::string(selection_text::INVALID_ID));
    auto device = platform::audio_devices().find_device(*uid);
    if (!device || !usable_device(*device)) return fail(std::string(selection_text::SELECTED_UNAVAILABLE));
    auto identity = device_identity(*device);
    if (!identity) return fail(std::string(selection_text::NO_STABLE_ID));
    // parse_device_id ignores the host's case, so "CoreAudio:A" finds the device but is refused
    // because the device's own id is "coreaudio:A".
    if (identity->id != id) return fail(std::string(selection_text::NO_ROUND_TRIP));
    return std::pair{identity->id, identity->name};
}

Result<ResolvedComputerInput, error::ReportableError> resolve_input_device(const ComputerMicrophoneSelection& selection) {
    auto& devices = platform::audio_devices();
    if (selection.is_explicit()) {
        std::optional<UsableDevice> chosen;
        // Any failure here (an unparsable id, an unknown uid, an unusable device) leaves chosen
        // empty and falls through to the default with a warning.
        if (auto uid = parse_device_id(*selection.device_id))
            if (auto device = devices.find_device(*uid)) chosen = usable_device(*device);
        if (chosen) {
            auto identity = device_identity(chosen->device);
            ResolvedComputerInput resolved;
            // An unreadable uid leaves stable_id absent and uses the stored name, then
            // DEFAULT_DEVICE_NAME.
            resolved.name = identity ? identity->name
                                     : selection.device_name.value_or(std::string(DEFAULT_DEVICE_NAME));
            if (identity) resolved.stable_id = identity->id;
            resolved.config = chosen->config;
            resolved.device = std::move(chosen->device);
            return resolved;
        }
        VK_LOG_WARN("Configured computer microphone is unavailable; using the current system default");
    }
    std::optional<UsableDevice> fallback;
    if (auto device = devices.default_input_device()) fallback = usable_device(*device);
    if (fallback) {
        auto identity = device_identity(fallback->device);
        ResolvedComputerInput resolved;
        resolved.name = identity ? identity->name : device_display_name(fallback->device);
        if (identity) resolved.stable_id = identity->id;
        // fallback_reason is set only when an explicit choice was replaced; plain system-default
        // mode leaves it empty.
        if (selection.is_explicit()) resolved.fallback_reason = FALLBACK_SELECTED_UNAVAILABLE;
        resolved.config = fallback->config;
        resolved.device = std::move(fallback->device);
        resolved.uses_system_default = true;
        return resolved;
    }
    const auto permission = permissions::check_microphone();
    // Only a denied permission yields mic_permission_denied; every other status, authorized
    // included, yields mic_not_found.
    const auto code = permission == permissions::MICROPHONE_DENIED ? error::UserFacingErrorCode::mic_permission_denied
                                                                   : error::UserFacingErrorCode::mic_not_found;
    return fail(error::ReportableError(
        code, fmt::format("The audio host returned no usable computer input device (microphone permission: {})",
                          permission)));
}

Result<ResolvedComputerInput, error::ReportableError> resolve_configured_input_device() {
    return resolve_input_device(ComputerMicrophoneSelection::from_config(config::load_config()));
}

}  // namespace vk::computer_microphone
