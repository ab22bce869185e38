/*
 * Defines what voice input is doing now: its phase, mode, session, microphone routing and last
 * error, gathered in a snapshot that carries a revision counter. is_busy_phase splits the phases
 * into busy and idle ones. The describe overloads give each enum and the snapshot a JSON form
 * whose names match the C++ spellings, so renaming a string changes the wire format. The event
 * structs at the end are gathered in one variant, RuntimeEvent, so a consumer can visit each kind
 * of change in turn.
 */
#pragma once
// The runtime snapshot: what voice input is doing right now, as the pages and
// the hotkey engine see it, and the runtime events the recording session
// reduces it with. The shared application state holds the snapshot; the
// coordinator (coordinator.hpp) is its only writer.

#include "base/json/json.hpp"
#include "recording/control.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vk::runtime {

// The declaration order is kept by the underlying uint8_t values, but is_busy_phase classifies
// each phase by name, not by position.
enum class RuntimePhase : std::uint8_t { idle, preparing_edit, starting, recording, draining, processing, displaying };
enum class RuntimeMode : std::uint8_t { voice, edit, assistant };
enum class RuntimeMicrophoneSource : std::uint8_t { computer, bluetooth, wifi };
enum class RuntimeMicrophoneFallbackReason : std::uint8_t {
    bluetooth_not_ready,
    bluetooth_low_power,
    bluetooth_power_unavailable,
    wifi_not_ready,
};

// Busy phases keep the enter shortcut live.
[[nodiscard]] constexpr bool is_busy_phase(RuntimePhase phase) {
    // The switch has no default, so a newly added phase that is left out of both groups can be
    // flagged by compiler warnings instead of quietly counting as idle.
    switch (phase) {
        case RuntimePhase::preparing_edit:
        case RuntimePhase::starting:
        case RuntimePhase::recording:
        case RuntimePhase::draining:
        case RuntimePhase::processing: return true;
        case RuntimePhase::idle:
        case RuntimePhase::displaying: return false;
    }
    // Reached only for a value outside the listed enumerators, such as a cast from an out-of-range
    // byte, which counts as not busy.
    return false;
}

struct RuntimeSnapshot {
    // Compared by operator== but skipped by same_content. Snapshots that differ only here, say
    // revisions 3 and 4 with equal fields, are same_content but not equal.
    std::uint64_t revision = 0;
    RuntimePhase phase = RuntimePhase::idle;
    std::optional<RuntimeMode> mode;
    std::optional<std::uint64_t> session_id;
    std::optional<RuntimeMicrophoneSource> preferred_microphone_source;
    std::optional<RuntimeMicrophoneSource> effective_microphone_source;
    std::optional<RuntimeMicrophoneFallbackReason> microphone_fallback_reason;
    std::optional<std::string> last_error;

    // Every field but the revision.
    [[nodiscard]] bool same_content(const RuntimeSnapshot& o) const {
        // Each optional must match in both presence and value, so an empty mode and a mode of
        // voice differ.
        return phase == o.phase && mode == o.mode && session_id == o.session_id &&
               preferred_microphone_source == o.preferred_microphone_source &&
               effective_microphone_source == o.effective_microphone_source &&
               microphone_fallback_reason == o.microphone_fallback_reason && last_error == o.last_error;
    }
    // The defaulted comparison includes revision, unlike same_content.
    bool operator==(const RuntimeSnapshot&) const = default;
};

inline auto describe(json::tag<RuntimePhase>) {
    return json::enumeration<RuntimePhase>({{"idle", RuntimePhase::idle},
                                            {"preparing_edit", RuntimePhase::preparing_edit},
                                            {"starting", RuntimePhase::starting},
                                            {"recording", RuntimePhase::recording},
                                            {"draining", RuntimePhase::draining},
                                            {"processing", RuntimePhase::processing},
                                            {"displaying", RuntimePhase::displaying}});
}
inline auto describe(json::tag<RuntimeMode>) {
    return json::enumeration<RuntimeMode>(
        {{"voice", RuntimeMode::voice}, {"edit", RuntimeMode::edit}, {"assistant", RuntimeMode::assistant}});
}
inline auto describe(json::tag<RuntimeMicrophoneSource>) {
    return json::enumeration<RuntimeMicrophoneSource>({{"computer", RuntimeMicrophoneSource::computer},
                                                       {"bluetooth", RuntimeMicrophoneSource::bluetooth},
                                                       {"wifi", RuntimeMicrophoneSource::wifi}});
}
inline auto describe(json::tag<RuntimeMicrophoneFallbackReason>) {
    using R = RuntimeMicrophoneFallbackReason;
    return json::enumeration<R>({{"bluetooth_not_ready", R::bluetooth_not_ready},
                                 {"bluetooth_low_power", R::bluetooth_low_power},
                                 {"bluetooth_power_unavailable", R::bluetooth_power_unavailable},
                                 {"wifi_not_ready", R::wifi_not_ready}});
}
inline auto describe(json::tag<RuntimeSnapshot>) {
    using S = RuntimeSnapshot;
    // Each JSON key is the member's own name. Optional members use the json library's handling of
    // empty optionals.
    return json::record<S>("RuntimeSnapshot", json::field("revision", &S::revision), json::field("phase", &S::phase),
                           json::field("mode", &S::mode), json::field("session_id", &S::session_id),
                           json::field("preferred_microphone_source", &S::preferred_microphone_source),
                           json::field("effective_microphone_source", &S::effective_microphone_source),
                           json::field("microphone_fallback_reason", &S::microphone_fallback_reason),
                           json::field("last_error", &S::last_error));
}

// ---------------------------------------------------------------- events

struct EditPreparing {
    std::uint64_t session_id = 0;
};
struct SessionStarting {
    std::uint64_t session_id = 0;
    RuntimeMode mode = RuntimeMode::voice;
};
struct DrainRequested {
    // Optional here and in RecordingStateChanged, while EditPreparing, SessionStarting,
    // MicrophoneRouted and SessionModeResolved always carry a session id.
    std::optional<std::uint64_t> session_id;
};
struct RecordingStateChanged {
    std::optional<std::uint64_t> session_id;
    recording::RecordingState state;
};
struct MicrophoneRouted {
    std::uint64_t session_id = 0;
    std::optional<RuntimeMicrophoneFallbackReason> fallback_reason;
    std::optional<RuntimeMicrophoneSource> preferred;
    std::optional<RuntimeMicrophoneSource> effective;
};
struct SessionFailed {
    std::string message;
};
// Carries no data; the variant alternative alone is the event.
struct Reset {};
// The mode an edit session resolved to (edit or assistant) once its source
// was read; applies only while that session is shown.
struct SessionModeResolved {
    // With mode, this names the session the resolution belongs to.
    std::uint64_t session_id = 0;
    RuntimeMode mode = RuntimeMode::edit;
};

using RuntimeEvent =
    std::variant<EditPreparing, SessionStarting, DrainRequested, RecordingStateChanged, MicrophoneRouted,
                 SessionFailed, Reset, SessionModeResolved>;

}  // namespace vk::runtime
