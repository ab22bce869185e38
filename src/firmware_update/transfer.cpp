/*
 * Installs one verified image on the keyboard as a resumable state machine. `run` checks the image
 * against its manifest, picks a session and then loops: `main_loop` connects, reads the status,
 * makes the routine decision, sends prepare and writes from the keyboard's own checkpoint until
 * that checkpoint reaches the image size. `finalize` reconnects, prepares again to confirm the
 * keyboard holds the whole image and commits; it can send control back to writing.
 * `reboot_and_confirm` waits until the keyboard runs the candidate sequence. The device handle is
 * open only between pauses, the channel is bound by the first status, and `m_counter`,
 * `m_identity` and `m_deadline` carry across all phases.
 */
#include "firmware_update/transfer.hpp"

#include "base/log/log.hpp"
#include "firmware_update/device.hpp"

#include <algorithm>
#include <optional>
#include <variant>

namespace vk::firmware_update {

namespace {

using C = FirmwareUpdateErrorCode;
using Phase = FirmwareUpdatePhase;

// Pauses, in order: between reopen attempts while the keyboard is absent or committed, after a
// lost connection, and between resends to a busy keyboard.
constexpr auto REOPEN_PAUSE = std::chrono::milliseconds(750);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(500);
constexpr auto BUSY_PAUSE = std::chrono::milliseconds(200);
// Reply status values tested below; `REPLY_HISTORY_CONFLICT` is also passed to
// `device_status_error` to build the history-conflict refusal.
constexpr std::uint8_t REPLY_OK = 2;
constexpr std::uint8_t REPLY_COMMITTED = 3;
constexpr std::uint8_t REPLY_BUSY = 4;
constexpr std::uint8_t REPLY_HISTORY_CONFLICT = 9;
constexpr std::uint8_t REPLY_REBOOTING = 16;
// Value of `status.state` for a keyboard holding a committed image that has not yet rebooted into
// it.
constexpr std::uint8_t STATE_COMMITTED = 2;

// Wraps an error in `std::unexpected`, so the same call can be returned from methods whose
// `FirmwareResult` value types differ.
std::unexpected<FirmwareUpdateCommandError> fail_with(C code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}
std::unexpected<FirmwareUpdateCommandError> fail_with(FirmwareUpdateCommandError error) {
    return std::unexpected(std::move(error));
}
bool is_cancelled(const FirmwareUpdateCommandError& e) { return e.code == C::cancelled; }

// Where a pass of the main loop or of the finalize loop hands over.
struct ToFinalize {};
// Results of `finalize`: `ToWriting` sends `run` back through `main_loop`, and `ToReboot` moves on
// to `reboot_and_confirm`.
struct ToWriting {};
struct ToReboot {};

// One object serves one `transfer_firmware` call, and its members carry the transfer's state from
// one phase to the next.
class Transfer {
public:
    // Keeps references to the bundle's manifest and image and to both sinks, so all of them must
    // outlive the object; `transfer_firmware` meets this by calling `run` on a temporary.
    Transfer(std::string_view preferred_name, const VerifiedBundle& bundle, FirmwareCancel cancel,
             const TransferProgressSink& progress, const TransferAuthorizationSink& authorize, time::Clock& clock)
        : m_name(preferred_name),
          m_manifest(bundle.catalog.manifest),
          m_image(bundle.image),
          m_cancel(cancel),
          m_progress(progress),
          m_authorize(authorize),
          m_clock(clock) {}

    FirmwareResult<TransferOutcome> run() {
        // A malformed digest string ends the transfer before any device is opened.
        const crypto::Sha256Digest digest = VK_TRY(decode_sha256_hex(m_manifest.image_sha256));
        m_digest.assign(digest.begin(), digest.end());
        // The bundle was verified against its manifest; a length that disagrees
        // would have the writes read past the image.
        if (m_image.size() != m_manifest.image_size) return std::unexpected(catalog_invalid(reasons::IMAGE_LENGTH));
        // Copies the sizes and the sequence so the later checks compare plain integers.
        m_size = m_manifest.image_size;
        m_candidate = m_manifest.release_seq;
        // A fresh nonzero session for this transfer; `reboot_and_confirm` replaces it after every
        // reopen.
        m_session = next_nonzero_u32();
        m_deadline = m_clock.now() + TRANSFER_DEADLINE;
        m_checkpoint = 0;
        // Starting at 1 gives the first status the number 1 and the first prepare the number 2,
        // because `next_sequence` pre-increments.
        m_counter = 1;

        // Typical path: `main_loop` writes everything, `finalize` commits and returns `ToReboot`,
        // and `reboot_and_confirm` returns `Installed`. A `ToWriting` step leaves `m_checkpoint`
        // below `m_size`, so the next pass enters `main_loop` again.
        for (;;) {
            if (m_checkpoint < m_size) {
                auto main = VK_TRY(main_loop());
                // An outcome from `main_loop` means the keyboard already runs the candidate; none
                // means every byte is written.
                if (main) return *main;
            }
            auto finalized = VK_TRY(finalize());
            if (std::holds_alternative<ToWriting>(finalized)) continue;
            if (std::holds_alternative<TransferOutcome>(finalized)) return std::get<TransferOutcome>(finalized);
            return reboot_and_confirm();
        }
    }

private:
    // ---- the connection ----

    void report(Phase phase, std::uint32_t bytes, std::string_view message) const {
        // The progress sink is optional; an empty `std::function` is skipped.
        if (m_progress) m_progress(phase, bytes, message);
    }
    // Dropping the `FirmwareDevice` closes the handle; the open tests show the USB management
    // guard is let go with it, so other work can use the channel during a pause.
    void release() { m_device.reset(); }
    void pause(time::Duration d) { m_clock.sleep_for(d); }
    // Strictly earlier, so a deadline reached exactly counts as passed.
    [[nodiscard]] bool before(time::Instant deadline) const { return m_clock.now() < deadline; }

    // On failure `m_device` keeps its previous state, and every caller has released it before this
    // call.
    FirmwareResult<void> open() {
        auto opened = open_firmware_device(m_name, m_clock);
        if (!opened) return std::unexpected(std::move(opened).error());
        m_device.emplace(std::move(*opened));
        return {};
    }

    // Every request after the first status takes a new, increasing number from here.
    [[nodiscard]] std::uint32_t next_sequence() { return ++m_counter; }

    // One request over the bound channel.
    FirmwareResult<FrameReply> exchange(const FrameRequest& request) {
        // Requires an open device; every caller reaches this only after a successful `open`.
        platform::HidDevice& device = *m_device->device;
        // The feature-report exchange takes no timeout argument, while the interrupt exchange is
        // bounded by `REQUEST_TIMEOUT`.
        if (m_channel == TransactionChannel::legacy_feature)
            return exchange_frame_feature(device, request, m_cancel, m_clock);
        return exchange_frame_interrupt(device, request, m_cancel, REQUEST_TIMEOUT, m_clock);
    }

    // The status at the top of the main loop: the first one of the transfer
    // probes both channels; it reuses the counter's value.
    FirmwareResult<QueriedStatus> query_top_status() {
        // Before binding, `query_device` probes both channels. After binding, reconnect statuses
        // also send `m_counter` as it stands rather than taking a new number.
        if (m_channel == TransactionChannel::unbound)
            return query_device(*m_device->device, m_session, m_counter, m_cancel, m_clock);
        auto reply = VK_TRY(exchange(FrameRequest{FirmwareOpcode::status, m_session, m_counter, 0, 0, {}}));
        return QueriedStatus{std::move(reply), m_channel == TransactionChannel::legacy_feature};
    }

    // Takes a fresh number; used in `finalize` and after the reboot, where the channel is already
    // bound.
    FirmwareResult<QueriedStatus> query_bound_status() {
        auto reply = VK_TRY(exchange(FrameRequest{FirmwareOpcode::status, m_session, next_sequence(), 0, 0, {}}));
        return QueriedStatus{std::move(reply), m_channel == TransactionChannel::legacy_feature};
    }

    // Parses the record and checks the answering channel against the binding.
    FirmwareResult<FirmwareDeviceStatus> accept_status(const QueriedStatus& queried) {
        // A record that fails to parse, or a channel that `select_transaction_transport` will not
        // accept, fails the step. The first accepted answer sets `m_channel` for every later
        // exchange.
        FirmwareDeviceStatus status = VK_TRY(parse_device_status(queried.reply));
        m_channel = VK_TRY(select_transaction_transport(m_channel, queried.legacy, status));
        return status;
    }

    // The payload is the byte 0x01 followed by the 32-byte digest, 33 bytes in all. `argument_a`
    // carries the candidate sequence and `argument_b` the image size.
    FrameRequest prepare_request() {
        std::vector<std::uint8_t> payload;
        payload.reserve(1 + m_digest.size());
        payload.push_back(0x01);
        payload.insert(payload.end(), m_digest.begin(), m_digest.end());
        return FrameRequest{FirmwareOpcode::prepare, m_session, next_sequence(), m_candidate, m_size, std::move(payload)};
    }

    // Reports only; it never stops the transfer, and with no sink set nothing is recorded.
    void authorize(FirmwareRepairReason reason, const FirmwareDeviceStatus& status) const {
        if (!m_authorize) return;
        m_authorize(FirmwareRepairAuthorization{m_manifest.version, m_manifest.image_sha256, m_candidate,
                                                status.running_sequence, status.minimum_sequence, status.device_id,
                                                reason});
    }

    // ---- connect, decide, prepare and write ----

    // Routine install allowed: nothing. Otherwise the refusal (after recording
    // the authorization a repair needs).
    FirmwareResult<void> routine_decision(const FirmwareDeviceStatus& s) const {
        // Example with candidate 20: running 10 and minimum 25 is a downgrade; minimum 20 with
        // running 10 is a history-conflict repair; minimum 15 is routine. With minimum above the
        // candidate but running at or above it, nothing is refused here, and `main_loop` then ends
        // with `AlreadyCurrent`.
        const std::uint32_t a = m_candidate;
        const std::uint32_t m = s.minimum_sequence;
        const std::uint32_t r = s.running_sequence;
        std::optional<FirmwareRepairReason> repair;
        // Without security, only a candidate below the minimum is refused as a downgrade; anything
        // else needs the security repair.
        if (!s.security_available) {
            if (a < m) return fail_with(C::downgrade_rejected, messages::DOWNGRADE_REJECTED);
            repair = FirmwareRepairReason::security_unavailable;
        } else if (s.security_confirmed == false) {
            if (m > a) return fail_with(C::downgrade_rejected, messages::DOWNGRADE_REJECTED);
            repair = FirmwareRepairReason::security_unavailable;
        } else if (m > a && r < a) {
            return fail_with(C::downgrade_rejected, messages::DOWNGRADE_REJECTED);
        } else if (m == a && r < a) {
            repair = FirmwareRepairReason::release_history_conflict;
        }
        // Every refusal that records a repair still ends the transfer; only the routine case
        // returns success.
        if (!repair) return {};
        authorize(*repair, s);
        if (*repair == FirmwareRepairReason::security_unavailable)
            return fail_with(C::device_security_unavailable, messages::SECURITY_REPAIR_NEEDED);
        return fail_with(device_status_error(REPLY_HISTORY_CONFLICT));
    }

    // An outcome ends the transfer; none hands over to finalize.
    FirmwareResult<std::optional<TransferOutcome>> main_loop() {
        while (m_checkpoint < m_size) {
            // Cancellation is checked once per pass, before any device access.
            VK_TRY(check_cancelled(m_cancel));
            if (auto opened = open(); !opened) {
                // Only a missing keyboard is waited for. `m_deadline` is not renewed while it is
                // absent, so a keyboard that stays away ends the transfer when the last-set
                // deadline passes.
                if (opened.error().code == C::device_not_found && before(m_deadline)) {
                    report(Phase::waiting_for_device, m_checkpoint, messages::WAITING_FOR_RECONNECT);
                    pause(REOPEN_PAUSE);
                    continue;
                }
                return std::unexpected(std::move(opened).error());
            }
            auto queried = query_top_status();
            if (!queried) {
                // A failing status is retried only after a first connection has succeeded
                // (`m_reconnecting`); on the very first connection it ends the transfer.
                if (!is_cancelled(queried.error()) && m_reconnecting && before(m_deadline)) {
                    report(Phase::waiting_for_device, m_checkpoint, messages::RESUMING_FROM_CHECKPOINT);
                    release();
                    pause(RETRY_PAUSE);
                    continue;
                }
                return std::unexpected(std::move(queried).error());
            }
            // Any answered status renews the deadline, so the 90 seconds count from the last sign
            // of life.
            m_deadline = m_clock.now() + TRANSFER_DEADLINE;
            const FirmwareDeviceStatus status = VK_TRY(accept_status(*queried));
            // Pins the first keyboard seen; a different device id on any later connection ends the
            // transfer.
            if (m_identity && *m_identity != status.device_id)
                return fail_with(C::device_rejected, messages::OTHER_KEYBOARD);
            m_identity = status.device_id;
            // Passes status code 5 to `device_status_error`; the tests show that code yields the
            // external-power error.
            if (!status.external_power) return fail_with(device_status_error(5));
            // Runs on every connection, so a keyboard whose state changed during an unplug is
            // checked again.
            VK_TRY(routine_decision(status));

            // The legacy channel with an older running release records a repair authorization but
            // goes on installing.
            if (m_channel == TransactionChannel::legacy_feature && status.running_sequence < m_candidate)
                authorize(FirmwareRepairReason::legacy_transport_unavailable, status);
            if (status.running_sequence >= m_candidate) return std::optional(TransferOutcome::AlreadyCurrent);
            // The keyboard already committed an image and waits to reboot into it. The transfer
            // releases it, waits and reconnects; a later pass that finds the candidate running
            // returns `AlreadyCurrent`.
            if (status.state == STATE_COMMITTED) {
                report(Phase::rebooting, queried->reply.argument_a, messages::COMMITTED_WAITING_REBOOT);
                release();
                pause(REOPEN_PAUSE);
                m_reconnecting = true;
                continue;
            }

            // The prepare reply's `argument_a` is the keyboard's own checkpoint: 0 starts a fresh
            // write, and anything else resumes from there.
            auto prepared = VK_TRY(prepare(status));
            if (!prepared) continue;  // the connection was lost: connect again
            m_checkpoint = prepared->argument_a;
            report(Phase::transferring, m_checkpoint,
                   m_checkpoint == 0 ? messages::WRITING : messages::WRITING_RESUMED);
            auto written = VK_TRY(write_from(m_checkpoint));
            // A lost connection during the writes leaves `m_checkpoint` at the last confirmed
            // offset, and the next pass reconnects.
            if (!written) continue;
            // After the last write, `m_checkpoint` equals `m_size` and the loop ends. Releasing
            // here makes `finalize` start on a fresh connection, and clearing the busy window lets
            // later prepares wait their full five seconds again.
            release();
            m_busy_until.reset();
            m_reconnecting = true;
        }
        // An empty optional hands control to `finalize`.
        return std::optional<TransferOutcome>{};
    }

    // The prepare reply, none when the connection was lost (released, to be
    // reopened), or the failure that ends the transfer.
    FirmwareResult<std::optional<FrameReply>> prepare(const FirmwareDeviceStatus& status) {
        for (;;) {
            // Each resend builds a new request, so every attempt carries a new sequence number.
            auto reply = exchange(prepare_request());
            if (!reply) {
                // A lost connection (not a cancel) before the deadline returns none, so
                // `main_loop` reopens and reads the status again.
                if (!is_cancelled(reply.error()) && before(m_deadline)) {
                    report(Phase::waiting_for_device, m_checkpoint, messages::RESUMING_FROM_CHECKPOINT);
                    release();
                    m_reconnecting = true;
                    return std::optional<FrameReply>{};
                }
                return std::unexpected(std::move(reply).error());
            }
            if (reply->status == REPLY_BUSY) {
                // The busy window starts at the first busy reply and keeps that start across later
                // prepares until a write pass ends or a write is lost. With a 5 s window and 200
                // ms pauses, a keyboard busy for 4 s is waited out after about 20 resends; one
                // busy for 5.2 s ends with the busy error.
                if (!m_busy_until) m_busy_until = m_clock.now() + BUSY_WINDOW;
                if (!before(*m_busy_until)) return fail_with(device_status_error(REPLY_BUSY));
                report(Phase::waiting_for_device, m_checkpoint, messages::DEVICE_BUSY_WAITING);
                pause(BUSY_PAUSE);
                continue;
            }
            // A history conflict is treated as earning a repair only when the candidate equals the
            // minimum; otherwise the same status falls to the generic refusal below.
            if (reply->status == REPLY_HISTORY_CONFLICT && m_candidate == status.minimum_sequence) {
                VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::PREPARE_HISTORY_CONFLICT, m_session,
                              status.running_sequence, status.minimum_sequence, m_candidate);
                authorize(FirmwareRepairReason::release_history_conflict, status);
                return fail_with(device_status_error(REPLY_HISTORY_CONFLICT));
            }
            if (reply->status != REPLY_OK) return fail_with(device_status_error(reply->status));
            // The reply must echo the image size in `argument_b` and place its checkpoint within
            // the image; otherwise the later writes would start outside it.
            if (reply->argument_b != m_size || reply->argument_a > m_size)
                return fail_with(C::device_rejected, messages::RESUME_POSITION_INVALID);
            return std::optional(std::move(*reply));
        }
    }

    // Writes from `position`, the keyboard's confirmed offset, to the image
    // end. True when everything is written; false when the connection was lost.
    FirmwareResult<bool> write_from(std::uint32_t position) {
        while (position < m_size) {
            VK_TRY(check_cancelled(m_cancel));
            // Each frame carries at most `MAX_FRAME_PAYLOAD` bytes. With the 35-byte frames seen
            // in the tests, a 262,144-byte image takes 7,490 writes, the last carrying 29 bytes.
            const std::uint32_t length = std::min<std::uint32_t>(static_cast<std::uint32_t>(MAX_FRAME_PAYLOAD),
                                                                 m_size - position);
            // `run` checked that the image length equals `m_size`, so `position + length` never
            // passes its end.
            const auto* first = reinterpret_cast<const std::uint8_t*>(m_image.data()) + position;
            FrameRequest request{FirmwareOpcode::write, m_session, next_sequence(), position, 0,
                                 std::vector<std::uint8_t>(first, first + length)};
            auto reply = exchange(request);
            if (!reply) {
                if (!is_cancelled(reply.error()) && before(m_deadline)) {
                    report(Phase::waiting_for_device, position, messages::WRITE_INTERRUPTED);
                    // Keeps the last confirmed offset for progress; the next prepare still decides
                    // where writing resumes.
                    m_checkpoint = position;
                    release();
                    m_busy_until.reset();
                    m_reconnecting = true;
                    return false;
                }
                return std::unexpected(std::move(reply).error());
            }
            if (reply->status != REPLY_OK) return fail_with(device_status_error(reply->status));
            // The keyboard must confirm exactly the bytes sent; one byte short ends the transfer
            // with a write-offset mismatch.
            if (reply->argument_a != position + length)
                return fail_with(C::device_rejected, messages::WRITE_OFFSET_MISMATCH);
            // Each confirmed write renews the deadline, so a long image never times out while
            // progress continues.
            m_deadline = m_clock.now() + TRANSFER_DEADLINE;
            position = reply->argument_a;
            // The snapshot's count moves in steps, so its revision does not churn.
            if (position == m_size || position - m_checkpoint >= PROGRESS_STEP_BYTES) {
                report(Phase::transferring, position, messages::WRITING);
                m_checkpoint = position;
            }
        }
        return true;
    }

    // ---- commit on a fresh connection ----

    using FinalizeStep = std::variant<ToWriting, ToReboot, TransferOutcome>;

    // Runs only after `main_loop` has bound the channel, and has its own 90-second limit that is
    // never renewed inside.
    FirmwareResult<FinalizeStep> finalize() {
        report(Phase::finalizing, m_checkpoint, messages::FINALIZING);
        if (m_channel == TransactionChannel::unbound) return fail_with(C::internal, messages::CHANNEL_NOT_BOUND);
        const time::Instant deadline = m_clock.now() + FINALIZE_DEADLINE;
        // Releases before sleeping, so the channel is free while the transfer waits.
        const auto retry = [&] {
            release();
            pause(RETRY_PAUSE);
        };
        for (;;) {
            if (!before(deadline)) return fail_with(C::transport, messages::COMMIT_TIMEOUT);
            VK_TRY(check_cancelled(m_cancel));
            if (auto opened = open(); !opened) {
                // Only a missing keyboard is retried; nothing is open at this point, so no release
                // is needed.
                if (opened.error().code != C::device_not_found) return std::unexpected(std::move(opened).error());
                pause(RETRY_PAUSE);
                continue;
            }
            // Any status failure other than a cancel is retried until the finalize deadline.
            auto queried = query_bound_status();
            if (!queried) {
                if (is_cancelled(queried.error())) return std::unexpected(std::move(queried).error());
                retry();
                continue;
            }
            const FirmwareDeviceStatus s = VK_TRY(accept_status(*queried));
            if (m_identity && *m_identity != s.device_id)
                return fail_with(C::device_rejected, messages::COMMIT_OTHER_KEYBOARD);
            // A keyboard already running the candidate has committed and rebooted on its own, for
            // example after an earlier commit whose answer was lost.
            if (s.running_sequence >= m_candidate) return FinalizeStep{TransferOutcome::Installed};
            if (!s.external_power) return fail_with(device_status_error(5));
            // Security lost since the writes is refused the same way `routine_decision` refuses
            // it; no history check is made here.
            if (!s.security_available || s.security_confirmed == false) {
                if (m_candidate < s.minimum_sequence)
                    return fail_with(C::downgrade_rejected, messages::DOWNGRADE_REJECTED);
                authorize(FirmwareRepairReason::security_unavailable, s);
                return fail_with(C::device_security_unavailable, messages::SECURITY_REPAIR_NEEDED);
            }
            if (s.state == STATE_COMMITTED) return FinalizeStep{ToReboot{}};

            // Prepare is sent again to learn the keyboard's checkpoint before committing; an
            // already committed image answers `REPLY_COMMITTED`.
            auto prepared = exchange(prepare_request());
            if (!prepared) {
                if (is_cancelled(prepared.error())) return std::unexpected(std::move(prepared).error());
                retry();
                continue;
            }
            if (prepared->status == REPLY_COMMITTED) return FinalizeStep{ToReboot{}};
            if (prepared->status != REPLY_OK) return fail_with(device_status_error(prepared->status));
            if (prepared->argument_b != m_size || prepared->argument_a > m_size)
                return fail_with(C::device_rejected, messages::COMMIT_BOUNDS_INVALID);
            if (prepared->argument_a < m_size) {
                // The keyboard lost part of the image (a reboot): back to writing.
                m_deadline = m_clock.now() + TRANSFER_DEADLINE;
                report(Phase::transferring, prepared->argument_a, messages::RESTART_RESUMED);
                m_checkpoint = prepared->argument_a;
                release();
                return FinalizeStep{ToWriting{}};
            }

            // The commit names the image size in `argument_a`.
            auto committed = exchange(FrameRequest{FirmwareOpcode::commit, m_session, next_sequence(), m_size, 0, {}});
            if (!committed) {
                if (is_cancelled(committed.error())) return std::unexpected(std::move(committed).error());
                retry();
                continue;
            }
            if (committed->status == REPLY_COMMITTED) return FinalizeStep{ToReboot{}};
            // Any other answer ends the transfer; the tests map status 13 to the digest-mismatch
            // error.
            return fail_with(device_status_error(committed->status));
        }
    }

    // ---- reboot and the wait for the new firmware ----

    FirmwareResult<TransferOutcome> reboot_and_confirm() {
        // Also reached after a lost commit answer when the status showed the committed state, so
        // the reboot request can go to a keyboard that is already rebooting.
        report(Phase::rebooting, m_checkpoint, messages::REBOOTING);
        // The keyboard reboots by itself when the request or its answer is lost.
        auto ack = exchange(FrameRequest{FirmwareOpcode::reboot, m_session, next_sequence(), 0, 0, {}});
        if (!ack) {
            // A lost or unexpected answer is only logged; the loop below decides the outcome.
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::REBOOT_ACK_LOST, debug_text(ack.error()));
        } else if (ack->status != REPLY_REBOOTING) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::REBOOT_STATUS, ack->status);
        }
        // Released before the first pause so the keyboard can disappear and come back freely.
        release();
        // 60 seconds from the reboot request, checked before each attempt.
        const time::Instant deadline = m_clock.now() + CONFIRM_DEADLINE;
        for (;;) {
            if (!before(deadline)) return fail_with(C::transport, messages::CONFIRM_TIMEOUT);
            VK_TRY(check_cancelled(m_cancel));
            // Pauses before every attempt, including the first, to give the keyboard time to
            // restart.
            pause(REOPEN_PAUSE);
            if (!open()) continue;
            // Each reopened connection gets a new session.
            m_session = next_nonzero_u32();
            auto queried = query_bound_status();
            // Failed statuses, or records that fail `accept_status`, are retried quietly until the
            // deadline.
            if (!queried) {
                release();
                continue;
            }
            auto s = accept_status(*queried);
            if (!s) {
                release();
                continue;
            }
            if (m_identity && *m_identity != s->device_id)
                return fail_with(C::device_rejected, messages::REBOOT_OTHER_IDENTITY);
            if (s->running_sequence >= m_candidate) return TransferOutcome::Installed;
            // A keyboard still on an older release is released and asked again after the next
            // pause.
            release();
        }
    }

    // Views the caller's name, so that string must outlive the transfer.
    std::string_view m_name;
    const FirmwareReleaseManifest& m_manifest;
    const std::string& m_image;
    FirmwareCancel m_cancel;
    const TransferProgressSink& m_progress;
    const TransferAuthorizationSink& m_authorize;
    time::Clock& m_clock;

    // The digest bytes placed in every prepare payload.
    std::vector<std::uint8_t> m_digest;
    std::uint32_t m_size = 0;
    // The manifest's release sequence; success means the keyboard's running sequence reaches it.
    std::uint32_t m_candidate = 0;
    std::uint32_t m_session = 0;
    std::uint32_t m_counter = 1;
    // Unbound until the first accepted status; every later exchange uses the bound channel.
    TransactionChannel m_channel = TransactionChannel::unbound;
    // Empty until the first status, then the only device id accepted.
    std::optional<std::uint64_t> m_identity;
    // The last confirmed count reported through the progress sink.
    std::uint32_t m_checkpoint = 0;
    time::Instant m_deadline{};
    // Start plus `BUSY_WINDOW` of the current busy streak.
    std::optional<time::Instant> m_busy_until;
    // Set once a connection has been let go on purpose or lost, which makes a failing status
    // retryable.
    bool m_reconnecting = false;
    // Engaged only while the keyboard is open; every pause happens with it empty.
    std::optional<FirmwareDevice> m_device;
};

}  // namespace

FirmwareResult<TransferOutcome> transfer_firmware(std::string_view preferred_name, const VerifiedBundle& bundle,
                                                  FirmwareCancel cancel, const TransferProgressSink& progress,
                                                  const TransferAuthorizationSink& authorize, time::Clock& clock) {
    // Builds a fresh `Transfer` per call, so no state is carried from one call to the next.
    return Transfer(preferred_name, bundle, cancel, progress, authorize, clock).run();
}

}  // namespace vk::firmware_update
