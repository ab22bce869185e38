#pragma once
// OverlayWindowController: the one in-memory record of the conversation with
// the overlay page. Which renderer (page instance) is the legitimate one and in
// which epoch, which display demands are outstanding or finished, how the
// overlay window's state has been staged, and the budget for recovering a
// broken renderer. Pure state with decisions: no window, event or file work.
// Every operation expects its caller to hold the controller's mutex.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "overlay_window/intent.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::overlay_window {

enum class OverlayDisplayKind : std::uint8_t { preview, runtime };

inline auto describe(json::tag<OverlayDisplayKind>) {
    return json::enumeration<OverlayDisplayKind>(
        {{"preview", OverlayDisplayKind::preview}, {"runtime", OverlayDisplayKind::runtime}});
}

// "Preview" / "Runtime", as diagnostic lines print it.
[[nodiscard]] std::string_view display_kind_name(OverlayDisplayKind kind);

// Whom a display request serves: a preview, or the overlay of one recording session.
struct OverlayDisplayScope {
    std::optional<std::uint64_t> session_id;

    [[nodiscard]] static OverlayDisplayScope preview() { return {}; }
    [[nodiscard]] static OverlayDisplayScope runtime(std::uint64_t session) { return {session}; }
    [[nodiscard]] OverlayDisplayKind kind() const {
        return session_id ? OverlayDisplayKind::runtime : OverlayDisplayKind::preview;
    }
    // "Preview" or "Runtime { session_id: 42 }".
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool operator==(const OverlayDisplayScope&) const = default;
};

// One request to the page to show the overlay; the payload of
// "overlay-display-request".
struct OverlayDisplayDemand {
    std::uint64_t request_id = 0;
    std::uint64_t epoch = 0;
    OverlayDisplayKind kind = OverlayDisplayKind::preview;
    std::uint64_t ttl_ms = 0;
    std::uint8_t recovery_count = 0;
    std::optional<std::uint64_t> session_id;
    [[nodiscard]] bool operator==(const OverlayDisplayDemand&) const = default;
};

inline auto describe(json::tag<OverlayDisplayDemand>) {
    using namespace json;
    return record<OverlayDisplayDemand>(
        "OverlayDisplayDemand", field("requestId", &OverlayDisplayDemand::request_id),
        field("epoch", &OverlayDisplayDemand::epoch), field("kind", &OverlayDisplayDemand::kind),
        field("ttlMs", &OverlayDisplayDemand::ttl_ms), field("recoveryCount", &OverlayDisplayDemand::recovery_count),
        field("sessionId", &OverlayDisplayDemand::session_id));
}

enum class OverlayDisplayCancelReason : std::uint8_t { superseded, expired, failed };

inline auto describe(json::tag<OverlayDisplayCancelReason>) {
    return json::enumeration<OverlayDisplayCancelReason>({{"superseded", OverlayDisplayCancelReason::superseded},
                                                          {"expired", OverlayDisplayCancelReason::expired},
                                                          {"failed", OverlayDisplayCancelReason::failed}});
}

// "Superseded", "Expired", "Failed".
[[nodiscard]] std::string_view cancel_reason_name(OverlayDisplayCancelReason reason);

// The outcome of a finished demand.
struct OverlayDisplayTerminalRecord {
    enum class Kind : std::uint8_t { painted, cancelled };
    Kind kind = Kind::painted;
    std::uint64_t revision = 0;                                                // painted
    OverlayDisplayCancelReason reason = OverlayDisplayCancelReason::superseded;  // cancelled
    std::uint64_t epoch = 0;

    [[nodiscard]] static OverlayDisplayTerminalRecord painted(std::uint64_t revision, std::uint64_t epoch) {
        return {Kind::painted, revision, OverlayDisplayCancelReason::superseded, epoch};
    }
    [[nodiscard]] static OverlayDisplayTerminalRecord cancelled(OverlayDisplayCancelReason reason, std::uint64_t epoch) {
        return {Kind::cancelled, 0, reason, epoch};
    }
    [[nodiscard]] bool operator==(const OverlayDisplayTerminalRecord&) const = default;
};

// A notice on the lifecycle broadcast.
struct OverlayLifecycleSignal {
    enum class Kind : std::uint8_t { renderer_ready, painted, cancelled };
    Kind kind = Kind::renderer_ready;
    std::uint64_t request_id = 0;  // painted, cancelled
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;                                                  // painted
    OverlayDisplayCancelReason reason = OverlayDisplayCancelReason::superseded;  // cancelled

    [[nodiscard]] static OverlayLifecycleSignal renderer_ready(std::uint64_t epoch) {
        return {Kind::renderer_ready, 0, epoch, 0, {}};
    }
    [[nodiscard]] static OverlayLifecycleSignal painted(std::uint64_t request_id, std::uint64_t epoch,
                                                        std::uint64_t revision) {
        return {Kind::painted, request_id, epoch, revision, {}};
    }
    [[nodiscard]] static OverlayLifecycleSignal cancelled(std::uint64_t request_id, std::uint64_t epoch,
                                                          OverlayDisplayCancelReason reason) {
        return {Kind::cancelled, request_id, epoch, 0, reason};
    }
    [[nodiscard]] bool operator==(const OverlayLifecycleSignal&) const = default;
};

inline constexpr std::size_t MAX_TERMINAL_RECORDS = 64;
inline constexpr std::size_t MAX_RENDERER_TOKEN_BYTES = 128;

struct RecoveryStarted {
    std::uint64_t generation = 0;
    [[nodiscard]] bool operator==(const RecoveryStarted&) const = default;
};
struct RecoveryCoolingDown {
    std::uint64_t remaining_ms = 0;
    [[nodiscard]] bool operator==(const RecoveryCoolingDown&) const = default;
};
using RecoveryBegin = std::variant<RecoveryStarted, RecoveryCoolingDown>;

struct PrepareDecision {
    enum class Kind : std::uint8_t { ignored, ready, conflict, not_quiesced };
    Kind kind = Kind::ignored;
    // ready: a copy of the quiesced intent.
    std::optional<PreparedOverlayWindowIntent> intent;
};

struct PresentDecision {
    enum class Kind : std::uint8_t { stale, not_prepared, conflict, ready, already_presented };
    Kind kind = Kind::stale;
    // ready: a copy of the prepared intent.
    std::optional<PreparedOverlayWindowIntent> intent;
};

// The controller's texts.
inline constexpr std::string_view RENDERER_NOT_READY = "overlay renderer is not ready";
inline constexpr std::string_view RUNTIME_REQUIRES_SESSION = "overlay runtime demand requires a session";
inline constexpr std::string_view RUNTIME_NOT_LATEST = "overlay runtime demand is not the latest session";
inline constexpr std::string_view PREVIEW_CARRIES_SESSION = "overlay preview demand cannot carry a runtime session";
inline constexpr std::string_view PREVIEW_SUPERSEDED = "overlay preview was superseded by runtime";
inline constexpr std::string_view REQUEST_ID_EXHAUSTED = "overlay display request id exhausted";
inline constexpr std::string_view RECOVERY_GENERATION_EXHAUSTED = "overlay recovery generation exhausted";
inline constexpr std::string_view EPOCH_EXHAUSTED = "overlay renderer epoch exhausted";

class OverlayWindowController {
public:
    Result<OverlayDisplayDemand, std::string> create_display_demand(OverlayDisplayKind kind, std::uint64_t ttl_ms,
                                                                     std::uint8_t recovery_count,
                                                                     std::optional<std::uint64_t> session_id);
    // The removed demand; none (and nothing changed) when it was not pending.
    std::optional<OverlayDisplayDemand> cancel_display_demand(std::uint64_t request_id,
                                                              OverlayDisplayCancelReason reason);
    // Records a painted outcome (replacing any record for the id).
    void remember_display_terminal(std::uint64_t request_id, std::uint64_t epoch, std::uint64_t revision);
    // Cancels every pending demand as superseded, silently.
    void cancel_all_pending_demands();
    // The demands superseded by the announced session, in request id order.
    std::vector<OverlayDisplayDemand> announce_runtime_demand(std::uint64_t session_id);
    Result<RecoveryBegin, std::string> begin_recovery(time::Instant now, time::Duration cooldown);
    [[nodiscard]] Result<std::uint64_t, std::string> next_epoch() const;
    [[nodiscard]] PrepareDecision prepare(const OverlayWindowIntent& intent) const;
    [[nodiscard]] PresentDecision prepare_present(const OverlayWindowIntent& intent) const;

    // Clears the ready flag, the three window records and the input revocation
    // (a new renderer session or a recovery).
    void reset_renderer_records();

    std::optional<std::uint64_t> input_revoked_through;
    std::optional<std::uint64_t> latest_runtime_session;
    std::optional<std::string> renderer_token;
    std::optional<PreparedOverlayWindowIntent> quiesced_intent;
    std::optional<PreparedOverlayWindowIntent> prepared_intent;
    std::optional<OverlayWindowIntent> committed_intent;
    std::optional<time::Instant> last_recovery_at;
    std::uint64_t epoch = 0;
    std::set<std::string, std::less<>> retired_renderer_tokens;
    std::uint64_t next_request_id = 0;
    std::map<std::uint64_t, OverlayDisplayDemand> pending_demands;
    std::map<std::uint64_t, OverlayDisplayTerminalRecord> terminal_records;
    std::uint64_t recovery_generation = 0;
    bool renderer_ready = false;

private:
    void trim_terminal_records();
};

}  // namespace vk::overlay_window
