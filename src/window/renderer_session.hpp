#pragma once
// The overlay page's part of the display protocol: it begins a renderer
// session and learns the epoch, reports that it is ready to draw for that
// epoch, and acknowledges that it painted a display demand at a window
// revision. Each command checks the renderer's token and epoch against the
// controller, changes it under its mutex and, where a waiting display request
// must learn of it, sends a lifecycle signal after releasing the mutex.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::window {

struct OverlayWindowSessionRequest {
    std::string renderer_token;
};
inline auto describe(json::tag<OverlayWindowSessionRequest>) {
    using namespace json;
    return record<OverlayWindowSessionRequest>("OverlayWindowSessionRequest",
                                               field("rendererToken", &OverlayWindowSessionRequest::renderer_token));
}

struct OverlayRendererReadyRequest {
    std::string renderer_token;
    std::uint64_t epoch = 0;
};
inline auto describe(json::tag<OverlayRendererReadyRequest>) {
    using namespace json;
    using R = OverlayRendererReadyRequest;
    return record<R>("OverlayRendererReadyRequest", field("rendererToken", &R::renderer_token), field("epoch", &R::epoch));
}

struct OverlayDisplayPaintedRequest {
    std::string renderer_token;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::uint64_t request_id = 0;
    // Read and not used.
    std::uint64_t scale_generation = 0;
};
inline auto describe(json::tag<OverlayDisplayPaintedRequest>) {
    using namespace json;
    using R = OverlayDisplayPaintedRequest;
    return record<R>("OverlayDisplayPaintedRequest", field("rendererToken", &R::renderer_token),
                     field("epoch", &R::epoch), field("revision", &R::revision), field("requestId", &R::request_id),
                     field("scaleGeneration", &R::scale_generation));
}

struct OverlayWindowSessionStarted {
    std::uint64_t epoch = 0;
};
inline auto describe(json::tag<OverlayWindowSessionStarted>) {
    using namespace json;
    return record<OverlayWindowSessionStarted>("OverlayWindowSessionStarted",
                                               field("epoch", &OverlayWindowSessionStarted::epoch));
}

enum class OverlayRendererReadyStatus : std::uint8_t { ready, duplicate, ignored };
inline auto describe(json::tag<OverlayRendererReadyStatus>) {
    using S = OverlayRendererReadyStatus;
    return json::enumeration<S>({{"ready", S::ready}, {"duplicate", S::duplicate}, {"ignored", S::ignored}});
}

struct OverlayRendererReadyResponse {
    std::uint64_t epoch = 0;
    OverlayRendererReadyStatus status = OverlayRendererReadyStatus::ignored;
};
inline auto describe(json::tag<OverlayRendererReadyResponse>) {
    using namespace json;
    using R = OverlayRendererReadyResponse;
    return record<R>("OverlayRendererReadyResponse", field("epoch", &R::epoch), field("status", &R::status));
}

enum class OverlayDisplayPaintedStatus : std::uint8_t {
    accepted,
    duplicate,
    ignored,
    native_host_invalid,
    scale_invalid,
    scale_reconciling,
    not_ready,
    not_presented,
    unknown_demand,
    cancelled,
};
inline auto describe(json::tag<OverlayDisplayPaintedStatus>) {
    using S = OverlayDisplayPaintedStatus;
    return json::enumeration<S>({{"accepted", S::accepted},
                                 {"duplicate", S::duplicate},
                                 {"ignored", S::ignored},
                                 {"native_host_invalid", S::native_host_invalid},
                                 {"scale_invalid", S::scale_invalid},
                                 {"scale_reconciling", S::scale_reconciling},
                                 {"not_ready", S::not_ready},
                                 {"not_presented", S::not_presented},
                                 {"unknown_demand", S::unknown_demand},
                                 {"cancelled", S::cancelled}});
}
// "Accepted", "NotReady", … as diagnostic lines write them.
[[nodiscard]] std::string_view painted_status_name(OverlayDisplayPaintedStatus status);

struct OverlayDisplayPaintedResponse {
    std::uint64_t request_id = 0;
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    OverlayDisplayPaintedStatus status = OverlayDisplayPaintedStatus::ignored;
    std::uint64_t scale_generation = 0;
};
inline auto describe(json::tag<OverlayDisplayPaintedResponse>) {
    using namespace json;
    using R = OverlayDisplayPaintedResponse;
    return record<R>("OverlayDisplayPaintedResponse", field("requestId", &R::request_id), field("epoch", &R::epoch),
                     field("revision", &R::revision), field("status", &R::status),
                     field("scaleGeneration", &R::scale_generation));
}

inline constexpr std::string_view INVALID_RENDERER_TOKEN = "invalid overlay renderer token";
inline constexpr std::string_view RETIRED_RENDERER = "retired overlay renderer cannot begin a new session";

// The token trimmed of white space at both ends, when it is then 1 to 128 bytes.
[[nodiscard]] Result<std::string, std::string> renderer_token(std::string_view text);

// All three run on the main thread.
Result<OverlayWindowSessionStarted, std::string> begin_overlay_window_session(const OverlayWindowSessionRequest& request,
                                                                               shell::App& app,
                                                                               const state::AppState& state);
Result<OverlayRendererReadyResponse, std::string> mark_overlay_renderer_ready(const OverlayRendererReadyRequest& request,
                                                                              const state::AppState& state);
Result<OverlayDisplayPaintedResponse, std::string> confirm_overlay_display_painted(
    const OverlayDisplayPaintedRequest& request, shell::App& app, const state::AppState& state);

}  // namespace vk::window
