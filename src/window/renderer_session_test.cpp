/*
 * Drives the renderer session commands through a fixture that runs each one on the main thread and
 * then pumps the test loop, and checks the controller, the lifecycle channel, the diagnostic log
 * and the overlay window afterwards. Token handling, epochs and retirement come first, then the
 * cleanup a new session does, then each status a paint acknowledgement can get, ending with a
 * poisoned controller lock.
 */
#include "window/renderer_session.hpp"

#include "base/log/log.hpp"
#include "overlay_window/state.hpp"
#include "state/test_support.hpp"
#include "window/native_host.hpp"
#include "window/steps.hpp"
#include "window/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vk::window {
namespace {

using overlay_window::OverlayLifecycleSignal;
using testing::OverlayEnv;
using P = OverlayDisplayPaintedStatus;

// Thin wrappers build each request from plain values, so a test line reads as token, epoch,
// revision and request id.
struct SessionEnv : OverlayEnv {
    // The commands run on the main thread, as the dispatcher runs them.
    template <class F>
    auto on_main(F f) {
        // Empty until the posted task runs; pump must have run it before the dereference below.
        std::optional<decltype(f())> out;
        app().main_thread().post([&] { out.emplace(f()); });
        test.pump();
        return std::move(*out);
    }
    Result<OverlayWindowSessionStarted, std::string> begin(std::string token) {
        return on_main([&] { return begin_overlay_window_session({token}, app(), *state); });
    }
    Result<OverlayRendererReadyResponse, std::string> ready(std::string token, std::uint64_t epoch) {
        return on_main([&] { return mark_overlay_renderer_ready({token, epoch}, *state); });
    }
    // Sends scale generation 7 and expects 0 back with the request id echoed, so the request's
    // scale generation never reaches the response. An error result, such as a blank token, becomes
    // nullopt.
    std::optional<P> paint(std::string token, std::uint64_t epoch, std::uint64_t revision, std::uint64_t id) {
        auto r = on_main([&] {
            return confirm_overlay_display_painted({token, epoch, revision, id, 7}, app(), *state);
        });
        if (!r) return std::nullopt;
        EXPECT_EQ(r->scale_generation, 0u);
        EXPECT_EQ(r->request_id, id);
        return r->status;
    }
    overlay_window::OverlayWindowController& ctl() { return **state->overlay->controller.lock(); }
};

// Leading and trailing white space is cut before the token is stored; a repeated begin with the
// same token keeps epoch 1 and writes session_begun only once.
TEST(RendererSession, TokensAreTrimmedMeasuredAndNeverReusedOnceRetired) {
    log::ScopedCapture capture(log::Level::info);
    SessionEnv e;
    EXPECT_EQ(e.begin("  page-a\t")->epoch, 1u);
    EXPECT_EQ(e.ctl().renderer_token, "page-a");
    EXPECT_EQ(e.begin("page-a")->epoch, 1u) << "a repeated begin keeps the session";
    std::size_t begun = 0;
    for (const auto& line : capture.sink().lines()) begun += line.text.find("stage=session_begun") != std::string::npos;
    EXPECT_EQ(begun, 1u);

    // One byte too long, empty, and white space only: the ideographic space is trimmed along with
    // the ASCII ones, leaving nothing.
    for (const std::string& bad : {std::string(129, 'x'), std::string(), std::string(" \u3000\n")})
        EXPECT_EQ(e.begin(bad).error(), INVALID_RENDERER_TOKEN);
    // Exactly 128 bytes is accepted and opens epoch 2; each new token raises the epoch by one, and
    // an earlier token is refused from then on.
    EXPECT_TRUE(e.begin(std::string(128, 'x')));  // epoch 2
    EXPECT_EQ(e.begin("page-b")->epoch, 3u);
    EXPECT_EQ(e.begin("page-a").error(), RETIRED_RENDERER);
    // Ready from a retired token or with epoch 0 is answered ignored rather than failing.
    EXPECT_EQ(e.ready("page-a", 1)->status, OverlayRendererReadyStatus::ignored);
    EXPECT_EQ(e.ready("page-b", 0)->status, OverlayRendererReadyStatus::ignored);

    auto rx = e.state->overlay->lifecycle.subscribe();
    // Both the first ready and the duplicate send a renderer_ready signal for epoch 3, so a
    // waiting display request hears it either way.
    EXPECT_EQ(e.ready("page-b", 3)->status, OverlayRendererReadyStatus::ready);
    EXPECT_EQ(e.ready("page-b", 3)->status, OverlayRendererReadyStatus::duplicate);
    EXPECT_EQ(rx.try_recv(), OverlayLifecycleSignal::renderer_ready(3));
    EXPECT_EQ(rx.try_recv(), OverlayLifecycleSignal::renderer_ready(3));
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(capture.sink().contains("stage=renderer_ready epoch=3 status=Duplicate"));

    // With the window gone, begin fails and leaves the epoch at 3.
    ASSERT_TRUE(e.waveform().destroy());
    EXPECT_EQ(e.begin("page-c").error(), WAVEFORM_WINDOW_NOT_FOUND);
    EXPECT_EQ(e.ctl().epoch, 3u) << "a failed begin changes nothing";
}

// A new session empties the pending demands, leaves a cancelled terminal record for request 1,
// clears readiness and the input revocation mark, and turns click-through back on.
TEST(RendererSession, BeginningASessionCancelsPendingDemandsSilentlyAndClearsTheRecords) {
    SessionEnv e;
    ASSERT_TRUE(e.begin("a"));
    ASSERT_TRUE(e.ready("a", 1));
    ASSERT_TRUE(e.ctl().create_display_demand(overlay_window::OverlayDisplayKind::preview, 0, 0, std::nullopt));
    e.ctl().input_revoked_through = 4;
    ASSERT_TRUE(e.waveform().set_ignore_cursor_events(false));
    ASSERT_EQ(e.begin("b")->epoch, 2u);
    EXPECT_TRUE(e.ctl().pending_demands.empty());
    EXPECT_EQ(e.ctl().terminal_records.at(1).kind, overlay_window::OverlayDisplayTerminalRecord::Kind::cancelled);
    EXPECT_FALSE(e.ctl().renderer_ready);
    EXPECT_FALSE(e.ctl().input_revoked_through);
    EXPECT_TRUE(*e.waveform().is_ignoring_cursor_events());
}

TEST(RendererSession, PaintAcknowledgements) {
    SessionEnv e;
    // The native host is bootstrapped on the main thread first, since a paint acknowledgement
    // checks it.
    ASSERT_TRUE(e.on_main([&] { return bootstrap_macos_overlay_native_host_on_main_thread(e.app()); }));
    ASSERT_TRUE(e.begin("a"));
    // Before ready the answer is not_ready; after ready, id 1 does not exist yet, so
    // unknown_demand.
    EXPECT_EQ(e.paint("a", 1, 0, 1), P::not_ready);
    ASSERT_TRUE(e.ready("a", 1));
    EXPECT_EQ(e.paint("a", 1, 0, 1), P::unknown_demand);
    auto demand = e.ctl().create_display_demand(overlay_window::OverlayDisplayKind::preview, 2000, 0, std::nullopt);
    ASSERT_TRUE(demand);

    // Prepared but not presented yet.
    OverlayWindowStateRequest r;
    r.epoch = 1;
    r.visible = true;
    // Quiesce runs on the main thread and prepare is called directly, as a worker would; the
    // demand stays pending until present commits the state.
    ASSERT_TRUE(e.on_main([&] { return quiesce_overlay_window_state(r, e.app(), *e.state); }));
    ASSERT_TRUE(prepare_overlay_window_state(r, e.app(), *e.state));
    EXPECT_EQ(e.paint("a", 1, 0, 1), P::not_presented);
    EXPECT_TRUE(e.ctl().pending_demands.contains(1));
    ASSERT_TRUE(e.on_main([&] { return present_overlay_window_state(r, *e.state); }));

    // A wrong token or epoch 0 gives ignored; a blank token fails outright and paint turns that
    // error into nullopt.
    EXPECT_EQ(e.paint("b", 1, 0, 1), P::ignored) << "another token";
    EXPECT_EQ(e.paint("a", 0, 0, 1), P::ignored) << "epoch 0";
    EXPECT_EQ(e.paint(" ", 1, 0, 1), std::nullopt);
    auto rx = e.state->overlay->lifecycle.subscribe();
    // Accepted and duplicate each signal painted(1, 1, 0); revision 5 was never committed, so that
    // paint is not_presented and sends nothing.
    EXPECT_EQ(e.paint("a", 1, 0, 1), P::accepted);
    EXPECT_EQ(e.paint("a", 1, 0, 1), P::duplicate);
    EXPECT_EQ(e.paint("a", 1, 5, 1), P::not_presented) << "painted at another revision";
    EXPECT_EQ(rx.try_recv(), OverlayLifecycleSignal::painted(1, 1, 0));
    EXPECT_EQ(rx.try_recv(), OverlayLifecycleSignal::painted(1, 1, 0));
    EXPECT_FALSE(rx.try_recv());

    // A demand cancelled by expiry answers cancelled instead of unknown_demand.
    auto second = e.ctl().create_display_demand(overlay_window::OverlayDisplayKind::preview, 2000, 0, std::nullopt);
    ASSERT_TRUE(e.ctl().cancel_display_demand(second->request_id, overlay_window::OverlayDisplayCancelReason::expired));
    EXPECT_EQ(e.paint("a", 1, 0, second->request_id), P::cancelled);

    // An invalid native host fails safe before the controller is consulted.
    auto third = e.ctl().create_display_demand(overlay_window::OverlayDisplayKind::preview, 2000, 0, std::nullopt);
    // With the window hidden the answer is native_host_invalid even for an unknown token, and the
    // refused paint neither moves the input mark nor settles the demand.
    ASSERT_TRUE(e.waveform().hide());
    EXPECT_EQ(e.paint("nobody", 1, 0, third->request_id), P::native_host_invalid);
    EXPECT_EQ(e.ctl().input_revoked_through, 0u);
    EXPECT_TRUE(e.ctl().pending_demands.contains(third->request_id));

    // With the controller lock poisoned, ready returns the lock error text instead of a status.
    state::testing::poison(e.state->overlay->controller);
    ASSERT_TRUE(e.waveform().show());
    auto poisoned = e.on_main([&] { return mark_overlay_renderer_ready({"a", 1}, *e.state); });
    EXPECT_EQ(poisoned.error(), "Overlay window controller lock poisoned");
}

}  // namespace
}  // namespace vk::window
