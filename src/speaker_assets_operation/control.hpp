#pragma once
// The one speaker-assets operation record the pages follow: whether a
// boot-sound sync runs, on which carrier, how far it got, how it ended, and
// what the keyboard last reported. SpeakerAssetsOperationControl owns it (one
// per process, in AppState, never replaced); every change goes through one of
// its methods, which answers the new state when the change applied. The caller
// emits an applied state with emit_operation_state after the call returns.
//
//   auto begun = control.begin_sync(id, source);        // or the Config refusal
//   if (begun) emit_operation_state(app, *begun);
//   if (auto s = control.update_progress(id, stage, done, total)) emit_operation_state(app, *s);
//
// Updates that name another operation, or arrive outside the running phase,
// change nothing: a late report of an ended sync never touches a newer one.

#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "config/speaker_boot_sound.hpp"
#include "error/app_error.hpp"
#include "error/user_facing.hpp"
#include "speaker_assets_protocol/sync_error.hpp"
#include "speaker_assets_sync/sync.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::speaker_assets_operation {

using speaker_assets_protocol::SpeakerAssetsSyncStage;
using speaker_assets_protocol::SpeakerAssetsTransportKind;

inline constexpr std::string_view SYNC_STATE_CHANGED_EVENT = "speaker-assets-sync-state-changed";

enum class SpeakerAssetsOperationPhase : std::uint8_t { idle, running, succeeded, failed };
// "idle", "running", "succeeded", "failed".
[[nodiscard]] std::string_view wire_name(SpeakerAssetsOperationPhase phase);

enum class SpeakerAssetsChannelPhase : std::uint8_t { connecting, connected, recovering };
// "connecting", "connected", "recovering".
[[nodiscard]] std::string_view wire_name(SpeakerAssetsChannelPhase phase);
// "Connecting", "Connected", "Recovering".
[[nodiscard]] std::string_view debug_name(SpeakerAssetsChannelPhase phase);

struct SpeakerAssetsOperationChannel {
    SpeakerAssetsTransportKind transport = SpeakerAssetsTransportKind::usb;
    SpeakerAssetsChannelPhase phase = SpeakerAssetsChannelPhase::connecting;
    [[nodiscard]] bool operator==(const SpeakerAssetsOperationChannel&) const = default;
};

struct SpeakerAssetsSyncProgressSnapshot {
    std::string operation_id;
    SpeakerAssetsSyncStage stage = SpeakerAssetsSyncStage::checking_device;
    std::uint64_t completed_payload_bytes = 0;
    std::uint64_t total_payload_bytes = 0;
    [[nodiscard]] bool operator==(const SpeakerAssetsSyncProgressSnapshot&) const = default;
};

// A successful sync: the display name and length of the sound, and what the
// transaction left active (written flat beside them).
struct SpeakerBootSoundSyncResult {
    std::string source_name;
    std::uint64_t duration_ms = 0;  // samples × 1000 ÷ 48000; 0 for the silent choice
    speaker_assets_sync::SpeakerAssetsSyncSummary summary;
    [[nodiscard]] bool operator==(const SpeakerBootSoundSyncResult&) const = default;
};

struct SpeakerAssetsOperationFailure {
    error::UserFacingErrorCode code = error::UserFacingErrorCode::operation_failed;
    std::string message;
    [[nodiscard]] bool operator==(const SpeakerAssetsOperationFailure&) const = default;
};

// What the keyboard holds active.
struct SpeakerAssetsDeviceStatus {
    SpeakerAssetsTransportKind transport = SpeakerAssetsTransportKind::usb;
    bool supported = true;
    std::optional<std::uint8_t> active_bank;  // none when the keyboard reports no active bank
    std::uint64_t generation = 0;
    std::string bundle_sha256;  // 64 lowercase hexadecimal digits, all zeros for none
    [[nodiscard]] bool operator==(const SpeakerAssetsDeviceStatus&) const = default;
};

enum class SpeakerAssetsDeviceStatusSource : std::uint8_t { sync, status_read };
// "sync", "status_read".
[[nodiscard]] std::string_view wire_name(SpeakerAssetsDeviceStatusSource source);

struct SpeakerAssetsDeviceStatusEvidence {
    SpeakerAssetsDeviceStatus status;
    SpeakerAssetsDeviceStatusSource source = SpeakerAssetsDeviceStatusSource::sync;
    std::uint64_t observed_at_unix_ms = 0;  // 0 when the clock reads before 1970
    [[nodiscard]] bool operator==(const SpeakerAssetsDeviceStatusEvidence&) const = default;
};

// JSON: exactly "revision", "phase", "operation_id", "source", "channel",
// "progress", "result", "error", "status_read_in_flight",
// "last_device_status", in this order (json::write or write_operation_state_json).
struct SpeakerAssetsOperationState {
    std::uint64_t revision = 0;  // +1 per applied change, saturating
    SpeakerAssetsOperationPhase phase = SpeakerAssetsOperationPhase::idle;
    std::optional<std::string> operation_id;
    std::optional<config::SpeakerBootSoundSource> source;
    std::optional<SpeakerAssetsOperationChannel> channel;
    std::optional<SpeakerAssetsSyncProgressSnapshot> progress;
    std::optional<SpeakerBootSoundSyncResult> result;
    std::optional<SpeakerAssetsOperationFailure> error;
    bool status_read_in_flight = false;
    std::optional<SpeakerAssetsDeviceStatusEvidence> last_device_status;
    [[nodiscard]] bool operator==(const SpeakerAssetsOperationState&) const = default;
};

[[nodiscard]] std::string write_operation_state_json(const SpeakerAssetsOperationState& state);

// The device status a successful sync committed.
[[nodiscard]] SpeakerAssetsDeviceStatus device_status_of(const speaker_assets_sync::SpeakerAssetsSyncSummary& summary);

class SpeakerAssetsOperationControl {
public:
    SpeakerAssetsOperationControl() = default;
    SpeakerAssetsOperationControl(const SpeakerAssetsOperationControl&) = delete;
    SpeakerAssetsOperationControl& operator=(const SpeakerAssetsOperationControl&) = delete;

    // A copy of the state now.
    [[nodiscard]] SpeakerAssetsOperationState snapshot() const;

    // Starts a sync: refused (Config) while one runs or a status read is in flight.
    [[nodiscard]] Result<SpeakerAssetsOperationState, error::AppError> begin_sync(
        std::string_view operation_id, const config::SpeakerBootSoundSource& source);
    // A channel of the other transport than the one recorded, or the same
    // channel again, changes nothing.
    [[nodiscard]] std::optional<SpeakerAssetsOperationState> update_channel(std::string_view operation_id,
                                                                           SpeakerAssetsTransportKind transport,
                                                                           SpeakerAssetsChannelPhase phase);
    [[nodiscard]] std::optional<SpeakerAssetsOperationState> update_progress(std::string_view operation_id,
                                                                            SpeakerAssetsSyncStage stage,
                                                                            std::uint64_t completed_payload_bytes,
                                                                            std::uint64_t total_payload_bytes);
    // Succeeded, with the result and the status it committed as the last
    // device status (source "sync", the clock's wall time).
    [[nodiscard]] std::optional<SpeakerAssetsOperationState> finish_success(std::string_view operation_id,
                                                                           const SpeakerBootSoundSyncResult& result);
    [[nodiscard]] std::optional<SpeakerAssetsOperationState> finish_failure(std::string_view operation_id,
                                                                           SpeakerAssetsOperationFailure failure);

    // Starts a status read: refused (Config) while a sync runs or another read does.
    [[nodiscard]] Result<SpeakerAssetsOperationState, error::AppError> begin_status_read();
    // Ends the read in flight; a status becomes the last device status
    // (source "status_read"), none leaves it as it was.
    [[nodiscard]] std::optional<SpeakerAssetsOperationState> finish_status_read_with(
        std::optional<SpeakerAssetsDeviceStatus> status);

    // The wall clock of "observed_at_unix_ms"; tests put a manual clock here.
    time::Clock* clock = &time::system_clock();

private:
    // The state under the lock; one whose earlier holder failed is used as it stands.
    [[nodiscard]] sync::Mutex<SpeakerAssetsOperationState>::Guard lock() const;
    [[nodiscard]] std::uint64_t now_unix_ms() const;

    mutable sync::Mutex<SpeakerAssetsOperationState> m_state;
};

// Emits "speaker-assets-sync-state-changed" with `state` to every window; a
// failed emit is logged at debug level and otherwise ignored.
void emit_operation_state(shell::App& app, const SpeakerAssetsOperationState& state);

}  // namespace vk::speaker_assets_operation

namespace vk::json {
class Writer;
template <class T>
struct Codec;
template <>
struct Codec<speaker_assets_operation::SpeakerAssetsOperationState> {
    static void write(Writer& w, const speaker_assets_operation::SpeakerAssetsOperationState& state);
};
}  // namespace vk::json
