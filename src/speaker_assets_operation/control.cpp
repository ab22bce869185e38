/*
 * Keeps the mutex-guarded state of the speaker-asset operation and writes it as JSON for the shell
 * app. begin_sync and begin_status_read start work. Each refuses, with a config error, while a
 * sync is running or a status read is in flight. Later updates name their operation id and return
 * nullopt when that sync is not the running one, so late reports from an older sync cannot
 * overwrite newer state. Each accepted change bumps revision and returns a copy of the whole
 * state, which the caller can send with emit_operation_state. last_device_status carries over
 * between operations and is replaced by a successful sync or by a status read that returned a
 * status.
 */
#include "speaker_assets_operation/control.hpp"

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "config/json_codec.hpp"
#include "shell/shell.hpp"

#include <limits>
#include <utility>

namespace vk::speaker_assets_operation {
namespace {

// These messages fill the config errors returned when a start is refused.
constexpr std::string_view SYNC_ALREADY_RUNNING = "已有音效同步正在进行，请等待完成后再重新同步";
constexpr std::string_view SYNC_DURING_STATUS_READ = "正在读取键盘音效状态，请等待完成后再同步";
constexpr std::string_view STATUS_READ_DURING_SYNC = "音效正在同步，请等待完成后再读取键盘状态";
constexpr std::string_view STATUS_READ_ALREADY_RUNNING = "键盘音效状态正在读取，请稍后再试";

// The revision saturates at the maximum instead of wrapping to zero, so it never goes backwards.
void advance(SpeakerAssetsOperationState& s) {
    if (s.revision != std::numeric_limits<std::uint64_t>::max()) ++s.revision;
}

// The running sync is `operation_id`.
bool is_current(const SpeakerAssetsOperationState& s, std::string_view operation_id) {
    // Matching the id is not enough. Once the sync has succeeded or failed, the phase is no longer
    // running, so late updates for the same id are ignored too.
    return s.phase == SpeakerAssetsOperationPhase::running && s.operation_id && *s.operation_id == operation_id;
}

void write_channel(json::Writer& w, const SpeakerAssetsOperationChannel& c) {
    w.begin_object();
    w.key("transport");
    w.string(speaker_assets_protocol::wire_name(c.transport));
    w.key("phase");
    w.string(wire_name(c.phase));
    w.end_object();
}

void write_progress(json::Writer& w, const SpeakerAssetsSyncProgressSnapshot& p) {
    w.begin_object();
    w.key("operation_id");
    w.string(p.operation_id);
    w.key("stage");
    w.string(speaker_assets_protocol::wire_name(p.stage));
    w.key("completed_payload_bytes");
    w.unsigned_integer(p.completed_payload_bytes);
    w.key("total_payload_bytes");
    w.unsigned_integer(p.total_payload_bytes);
    w.end_object();
}

void write_result(json::Writer& w, const SpeakerBootSoundSyncResult& r) {
    w.begin_object();
    w.key("source_name");
    w.string(r.source_name);
    w.key("duration_ms");
    w.unsigned_integer(r.duration_ms);
    r.summary.write_json_fields(w);
    w.end_object();
}

void write_failure(json::Writer& w, const SpeakerAssetsOperationFailure& f) {
    w.begin_object();
    w.key("code");
    w.string(error::code_text(f.code));
    w.key("message");
    w.string(f.message);
    w.end_object();
}

void write_evidence(json::Writer& w, const SpeakerAssetsDeviceStatusEvidence& e) {
    w.begin_object();
    w.key("status");
    w.begin_object();
    w.key("transport");
    w.string(speaker_assets_protocol::wire_name(e.status.transport));
    w.key("supported");
    w.boolean(e.status.supported);
    w.key("active_bank");
    // active_bank is written as null when the status has none.
    if (e.status.active_bank) {
        w.unsigned_integer(*e.status.active_bank);
    } else {
        w.null();
    }
    w.key("generation");
    w.unsigned_integer(e.status.generation);
    w.key("bundle_sha256");
    w.string(e.status.bundle_sha256);
    w.end_object();
    w.key("source");
    w.string(wire_name(e.source));
    w.key("observed_at_unix_ms");
    w.unsigned_integer(e.observed_at_unix_ms);
    w.end_object();
}

// The key is always written, with null for an empty value, so every serialised state carries the
// same keys.
template <class T, class F>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& value, F write) {
    w.key(key);
    if (value) {
        write(w, *value);
    } else {
        w.null();
    }
}

}  // namespace

std::string_view wire_name(SpeakerAssetsOperationPhase phase) {
    switch (phase) {
        case SpeakerAssetsOperationPhase::idle: return "idle";
        case SpeakerAssetsOperationPhase::running: return "running";
        case SpeakerAssetsOperationPhase::succeeded: return "succeeded";
        case SpeakerAssetsOperationPhase::failed: return "failed";
    }
    // Reached only for a value outside the enumerators, which falls back to the first phase name.
    return "idle";
}

std::string_view wire_name(SpeakerAssetsChannelPhase phase) {
    switch (phase) {
        case SpeakerAssetsChannelPhase::connecting: return "connecting";
        case SpeakerAssetsChannelPhase::connected: return "connected";
        case SpeakerAssetsChannelPhase::recovering: return "recovering";
    }
    return "connecting";
}

std::string_view debug_name(SpeakerAssetsChannelPhase phase) {
    switch (phase) {
        case SpeakerAssetsChannelPhase::connecting: return "Connecting";
        case SpeakerAssetsChannelPhase::connected: return "Connected";
        case SpeakerAssetsChannelPhase::recovering: return "Recovering";
    }
    return "Connecting";
}

std::string_view wire_name(SpeakerAssetsDeviceStatusSource source) {
    return source == SpeakerAssetsDeviceStatusSource::sync ? "sync" : "status_read";
}

// Goes through the Codec specialisation at the end of this file.
std::string write_operation_state_json(const SpeakerAssetsOperationState& state) { return json::write(state); }

// A status built from a sync summary is always marked supported, and its digest is written as
// lowercase hex.
SpeakerAssetsDeviceStatus device_status_of(const speaker_assets_sync::SpeakerAssetsSyncSummary& summary) {
    return {.transport = summary.transport,
            .supported = true,
            .active_bank = summary.bank,
            .generation = summary.generation,
            .bundle_sha256 = crypto::hex_lower(summary.bundle_sha256)};
}

sync::Mutex<SpeakerAssetsOperationState>::Guard SpeakerAssetsOperationControl::lock() const {
    return m_state.lock_ignoring_poison();
}

std::uint64_t SpeakerAssetsOperationControl::now_unix_ms() const {
    const std::int64_t ms = clock->wall_ms();
    // A wall clock before the epoch is reported as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Copies the state while the lock is held.
SpeakerAssetsOperationState SpeakerAssetsOperationControl::snapshot() const { return *lock(); }

Result<SpeakerAssetsOperationState, error::AppError> SpeakerAssetsOperationControl::begin_sync(
    std::string_view operation_id, const config::SpeakerBootSoundSource& source) {
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    if (s.phase == SpeakerAssetsOperationPhase::running) {
        return std::unexpected(error::AppError::config(std::string(SYNC_ALREADY_RUNNING)));
    }
    if (s.status_read_in_flight) return std::unexpected(error::AppError::config(std::string(SYNC_DURING_STATUS_READ)));
    // From here every field of the previous operation is replaced. last_device_status is kept, and
    // status_read_in_flight is already false.
    advance(s);
    s.phase = SpeakerAssetsOperationPhase::running;
    s.operation_id = std::string(operation_id);
    s.source = source;
    s.channel.reset();
    // A new sync starts at the checking_device stage with 0 of 0 payload bytes.
    s.progress = SpeakerAssetsSyncProgressSnapshot{std::string(operation_id), SpeakerAssetsSyncStage::checking_device, 0, 0};
    s.result.reset();
    s.error.reset();
    return s;
}

std::optional<SpeakerAssetsOperationState> SpeakerAssetsOperationControl::update_channel(
    std::string_view operation_id, SpeakerAssetsTransportKind transport, SpeakerAssetsChannelPhase phase) {
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    if (!is_current(s, operation_id)) return std::nullopt;
    // Once a channel is set, a report on another transport is ignored. A repeat of the current
    // phase is also dropped, without bumping revision.
    if (s.channel && (s.channel->transport != transport || s.channel->phase == phase)) return std::nullopt;
    advance(s);
    s.channel = SpeakerAssetsOperationChannel{transport, phase};
    return s;
}

std::optional<SpeakerAssetsOperationState> SpeakerAssetsOperationControl::update_progress(
    std::string_view operation_id, SpeakerAssetsSyncStage stage, std::uint64_t completed_payload_bytes,
    std::uint64_t total_payload_bytes) {
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    if (!is_current(s, operation_id)) return std::nullopt;
    // Read before the overwrite, so the stage log below fires only when the stage changes;
    // identical progress still bumps revision.
    const bool stage_changed = !s.progress || s.progress->stage != stage;
    advance(s);
    s.progress = SpeakerAssetsSyncProgressSnapshot{std::string(operation_id), stage, completed_payload_bytes,
                                                   total_payload_bytes};
    // The copy lets the lock be released before logging.
    SpeakerAssetsOperationState copy = s;
    guard.unlock();
    if (stage_changed) {
        VK_LOG_INFO("音效同步阶段 operation={} stage={}", operation_id, speaker_assets_protocol::debug_name(stage));
    }
    return copy;
}

std::optional<SpeakerAssetsOperationState> SpeakerAssetsOperationControl::finish_success(
    std::string_view operation_id, const SpeakerBootSoundSyncResult& result) {
    // The time is read before taking the lock, which keeps the locked section short.
    const std::uint64_t now = now_unix_ms();
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    if (!is_current(s, operation_id)) return std::nullopt;
    advance(s);
    s.phase = SpeakerAssetsOperationPhase::succeeded;
    s.channel.reset();
    const std::uint64_t payload = result.summary.payload_bytes;
    // A success reports the complete stage, with the summary's payload byte count as both
    // completed and total.
    s.progress = SpeakerAssetsSyncProgressSnapshot{std::string(operation_id), SpeakerAssetsSyncStage::complete, payload,
                                                   payload};
    // A successful sync also records the device status from its summary, marked as coming from
    // sync.
    s.last_device_status = SpeakerAssetsDeviceStatusEvidence{device_status_of(result.summary),
                                                             SpeakerAssetsDeviceStatusSource::sync, now};
    s.result = result;
    s.error.reset();
    return s;
}

std::optional<SpeakerAssetsOperationState> SpeakerAssetsOperationControl::finish_failure(
    std::string_view operation_id, SpeakerAssetsOperationFailure failure) {
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    if (!is_current(s, operation_id)) return std::nullopt;
    advance(s);
    s.phase = SpeakerAssetsOperationPhase::failed;
    s.channel.reset();
    // A failure clears progress and result but keeps operation_id, source and last_device_status.
    s.progress.reset();
    s.result.reset();
    s.error = std::move(failure);
    return s;
}

Result<SpeakerAssetsOperationState, error::AppError> SpeakerAssetsOperationControl::begin_status_read() {
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    if (s.phase == SpeakerAssetsOperationPhase::running) {
        return std::unexpected(error::AppError::config(std::string(STATUS_READ_DURING_SYNC)));
    }
    if (s.status_read_in_flight) {
        return std::unexpected(error::AppError::config(std::string(STATUS_READ_ALREADY_RUNNING)));
    }
    // The phase is left as it was, so a finished sync's result or error stays in the state during
    // the read.
    advance(s);
    s.status_read_in_flight = true;
    return s;
}

std::optional<SpeakerAssetsOperationState> SpeakerAssetsOperationControl::finish_status_read_with(
    std::optional<SpeakerAssetsDeviceStatus> status) {
    const std::uint64_t now = now_unix_ms();
    auto guard = lock();
    SpeakerAssetsOperationState& s = *guard;
    // A finish without a read in flight changes nothing. A nullopt status ends the read but leaves
    // the previous evidence in place.
    if (!s.status_read_in_flight) return std::nullopt;
    advance(s);
    s.status_read_in_flight = false;
    if (status) {
        s.last_device_status = SpeakerAssetsDeviceStatusEvidence{std::move(*status),
                                                                 SpeakerAssetsDeviceStatusSource::status_read, now};
    }
    return s;
}

void emit_operation_state(shell::App& app, const SpeakerAssetsOperationState& state) {
    auto emitted = app.emit(SYNC_STATE_CHANGED_EVENT, write_operation_state_json(state));
    // An emit failure is only logged at debug level and is not retried here.
    if (!emitted) VK_LOG_DEBUG("发送音效同步状态失败：{}", emitted.error().text);
}

}  // namespace vk::speaker_assets_operation

namespace vk::json {

void Codec<speaker_assets_operation::SpeakerAssetsOperationState>::write(
    Writer& w, const speaker_assets_operation::SpeakerAssetsOperationState& s) {
    namespace op = speaker_assets_operation;
    // Keys are written in a fixed order, with status_read_in_flight and last_device_status last.
    w.begin_object();
    w.key("revision");
    w.unsigned_integer(s.revision);
    w.key("phase");
    w.string(op::wire_name(s.phase));
    op::write_optional(w, "operation_id", s.operation_id, [](Writer& o, const std::string& id) { o.string(id); });
    op::write_optional(w, "source", s.source, [](Writer& o, const config::SpeakerBootSoundSource& src) {
        Codec<config::SpeakerBootSoundSource>::write(o, src);
    });
    op::write_optional(w, "channel", s.channel, &op::write_channel);
    op::write_optional(w, "progress", s.progress, &op::write_progress);
    op::write_optional(w, "result", s.result, &op::write_result);
    op::write_optional(w, "error", s.error, &op::write_failure);
    w.key("status_read_in_flight");
    w.boolean(s.status_read_in_flight);
    op::write_optional(w, "last_device_status", s.last_device_status, &op::write_evidence);
    w.end_object();
}

}  // namespace vk::json
