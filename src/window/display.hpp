#pragma once
// Display requests: make the overlay page show something and end only when
// the page has proven with a paint acknowledgement that the overlay is on
// screen, or when the request is no longer wanted, runs out of time or fails.
// A request serialises itself against the others, makes sure the native panel
// host is usable, waits for a ready renderer, records a demand, sends it to
// the page and waits for the paint; a broken renderer is reloaded once.

#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "overlay_window/controller.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vk::window {

using overlay_window::OverlayDisplayCancelReason;
using overlay_window::OverlayDisplayDemand;
using overlay_window::OverlayDisplayScope;

struct OverlayDisplayRequestError {
    enum class Kind : std::uint8_t { superseded, expired, failed };
    Kind kind = Kind::failed;
    std::string code;
    std::string message;

    [[nodiscard]] static OverlayDisplayRequestError superseded(std::string message) {
        return {Kind::superseded, "OVERLAY_REQUEST_SUPERSEDED", std::move(message)};
    }
    [[nodiscard]] static OverlayDisplayRequestError expired(std::string message) {
        return {Kind::expired, "OVERLAY_PREVIEW_EXPIRED", std::move(message)};
    }
    [[nodiscard]] static OverlayDisplayRequestError failed(std::string code, std::string message) {
        return {Kind::failed, std::move(code), std::move(message)};
    }
    [[nodiscard]] OverlayDisplayCancelReason cancel_reason() const;
    [[nodiscard]] bool operator==(const OverlayDisplayRequestError&) const = default;
};

struct OverlayDisplayCompleted {
    std::uint64_t request_id = 0;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::uint8_t recovery_count = 0;
    [[nodiscard]] bool operator==(const OverlayDisplayCompleted&) const = default;
};
inline auto describe(json::tag<OverlayDisplayCompleted>) {
    using namespace json;
    using R = OverlayDisplayCompleted;
    return record<R>("OverlayDisplayCompleted", field("requestId", &R::request_id), field("epoch", &R::epoch),
                     field("revision", &R::revision), field("recoveryCount", &R::recovery_count));
}

// The error reply of request_overlay_preview.
struct OverlayPreviewFailure {
    std::string code;
    std::string detail;
    [[nodiscard]] bool operator==(const OverlayPreviewFailure&) const = default;
};
inline auto describe(json::tag<OverlayPreviewFailure>) {
    using namespace json;
    return record<OverlayPreviewFailure>("OverlayPreviewFailure", field("code", &OverlayPreviewFailure::code),
                                         field("detail", &OverlayPreviewFailure::detail));
}

// The payload of "overlay-display-cancelled".
struct OverlayDisplayCancelled {
    std::uint64_t request_id = 0;
    std::uint64_t epoch = 0;
    overlay_window::OverlayDisplayKind kind = overlay_window::OverlayDisplayKind::preview;
    std::optional<std::uint64_t> session_id;
    OverlayDisplayCancelReason reason = OverlayDisplayCancelReason::superseded;
};
inline auto describe(json::tag<OverlayDisplayCancelled>) {
    using namespace json;
    using R = OverlayDisplayCancelled;
    return record<R>("OverlayDisplayCancelled", field("requestId", &R::request_id), field("epoch", &R::epoch),
                     field("kind", &R::kind), field("sessionId", &R::session_id), field("reason", &R::reason));
}

inline constexpr std::string_view DISPLAY_REQUEST_EVENT = "overlay-display-request";
inline constexpr std::string_view DISPLAY_CANCELLED_EVENT = "overlay-display-cancelled";

inline constexpr auto PREVIEW_DEADLINE = std::chrono::seconds(25);
inline constexpr auto RENDERER_READY_WAIT = std::chrono::seconds(3);
inline constexpr auto RENDERER_READY_WAIT_AFTER_RELOAD = std::chrono::seconds(5);
inline constexpr auto PAINT_CONFIRMATION_WAIT = std::chrono::seconds(6);
inline constexpr auto POLLING_SLICE = std::chrono::milliseconds(50);
inline constexpr auto RECOVERY_COOLDOWN = std::chrono::seconds(5);
inline constexpr std::uint64_t PREVIEW_TTL_DEFAULT_MS = 2000;
inline constexpr std::uint64_t PREVIEW_TTL_MIN_MS = 250;
inline constexpr std::uint64_t PREVIEW_TTL_MAX_MS = 10000;

// On the overlay's runtime, with the overlay's clock (environment.hpp).
async::Task<Result<OverlayDisplayCompleted, OverlayDisplayRequestError>> request_overlay_display(
    OverlayDisplayScope scope, shell::App& app, state::AppState state, std::uint64_t ttl_ms);

// The settings page's preview (ttl clamped to 250–10,000 ms, 2,000 when absent).
async::Task<Result<OverlayDisplayCompleted, OverlayPreviewFailure>> request_overlay_preview(
    shell::App& app, state::AppState state, std::optional<std::uint64_t> ttl_ms);

// The overlay of a recording session: a detached task whose outcome is only logged.
void spawn_overlay_runtime_demand(shell::App& app, const state::AppState& state, std::uint64_t session_id);

// Cancels the demand (telling the page), or tells the page again about a
// cancellation already recorded for it.
void cancel_overlay_display_demand(shell::App& app, const state::AppState& state, const OverlayDisplayDemand& demand,
                                   OverlayDisplayCancelReason reason);

}  // namespace vk::window
