/*
 * Tests the four overlay-window steps (quiesce, prepare, present and input activation) through a
 * fixture that seeds the shared controller with epoch 3 and a ready renderer, then builds requests
 * for that epoch. Each test drives the steps in turn and checks the returned status or error text.
 * It also checks the controller's quiesced, prepared and committed records and the waveform
 * window's click-through flag. Together the tests pin down the required order quiesce, prepare,
 * present, activate, and what happens on repeats and conflicts at one revision. They also cover
 * stale or foreign epochs, input revocation, poisoned locks and a destroyed window.
 */
#include "window/steps.hpp"

#include "overlay_window/state.hpp"
#include "state/test_support.hpp"
#include "window/native_host.hpp"
#include "window/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::window {
namespace {

using overlay_window::OverlaySizeClass;
using testing::OverlayEnv;
using S = OverlayWindowApplyStatus;

// Requests default to epoch 3, the epoch seeded here, so they count as current rather than
// foreign; renderer_ready is set so that the steps are not held back by the renderer.
struct StepsEnv : OverlayEnv {
    StepsEnv() {
        // The guard lives only for the constructor body, so it is released before any test calls a
        // step that takes the controller lock.
        auto c = state->overlay->controller.lock();
        (*c)->epoch = 3;
        (*c)->renderer_token = "page";
        (*c)->renderer_ready = true;
    }
    OverlayWindowStateRequest request(std::uint64_t revision, OverlaySizeClass size = OverlaySizeClass::compact,
                                      bool visible = true, std::uint64_t epoch = 3) {
        OverlayWindowStateRequest r;
        r.epoch = epoch;
        r.revision = revision;
        r.visible = visible;
        r.size_class = size;
        return r;
    }
    // Each wrapper runs one step on the fixture's app and state and reduces its result with
    // status(); present is the only step that needs no app.
    std::optional<S> quiesce(const OverlayWindowStateRequest& r) { return status(quiesce_overlay_window_state(r, app(), *state)); }
    std::optional<S> prepare(const OverlayWindowStateRequest& r) { return status(prepare_overlay_window_state(r, app(), *state)); }
    std::optional<S> present(const OverlayWindowStateRequest& r) { return status(present_overlay_window_state(r, *state)); }
    std::optional<S> activate(const OverlayWindowStateRequest& r) {
        return status(activate_overlay_window_input(r, app(), *state));
    }
    template <class R>
    std::optional<S> status(const R& r) {
        last_error = r ? std::string() : r.error();
        if (!r) return std::nullopt;
        return r->status;
    }
    // Copies the controller under its lock, so a test inspects a snapshot that later steps cannot
    // change.
    overlay_window::OverlayWindowController controller() {
        auto c = state->overlay->controller.lock();
        return **c;
    }
    std::string last_error;
};

// Prepare needs a pending quiesce and consumes it, so a second prepare fails with the same
// message. A new quiesce at the same revision reopens the chain, and repeating present after
// commit is accepted.
TEST(OverlayWindowSteps, ARepeatedQuiesceReopensTheChain) {
    StepsEnv e;
    const auto r7 = e.request(7);
    EXPECT_EQ(e.prepare(r7), std::nullopt);
    EXPECT_EQ(e.last_error, "Overlay revision 3:7 was not quiesced before bounds prepare");
    EXPECT_EQ(e.quiesce(r7), S::quiesced);
    EXPECT_EQ(e.prepare(r7), S::prepared);
    EXPECT_EQ(e.prepare(r7), std::nullopt) << "prepare repeated after its success";
    EXPECT_EQ(e.last_error, "Overlay revision 3:7 was not quiesced before bounds prepare");
    EXPECT_EQ(e.quiesce(r7), S::quiesced);
    EXPECT_FALSE(e.controller().prepared_intent) << "the repeated quiesce drops the prepared record";
    EXPECT_EQ(e.prepare(r7), S::prepared);
    EXPECT_EQ(e.present(r7), S::presented);
    EXPECT_EQ(e.present(r7), S::presented);
    // After present commits revision 7, a quiesce for revision 6 is stale and ignored rather than
    // rejected.
    EXPECT_EQ(e.quiesce(e.request(6)), S::ignored) << "below the committed revision";
    // The same epoch and revision with a different size class is a contradictory intent and is
    // reported as an error, not ignored.
    EXPECT_EQ(e.quiesce(e.request(7, OverlaySizeClass::wide_single)), std::nullopt);
    EXPECT_EQ(e.last_error, "Conflicting overlay quiesce intent for epoch 3 revision 7");
    EXPECT_EQ(e.present(e.request(8)), std::nullopt);
    EXPECT_EQ(e.last_error, "Overlay revision 3:8 was not prepared");
}

// A hidden request skips the present step: prepare commits it at once and forces click-through,
// even though the window was made interactive just before.
TEST(OverlayWindowSteps, AHiddenPrepareCommitsAtOnce) {
    StepsEnv e;
    const auto hidden = e.request(2, OverlaySizeClass::compact, false);
    ASSERT_TRUE(e.app().get_window("waveform")->set_ignore_cursor_events(false));
    EXPECT_EQ(e.quiesce(hidden), S::quiesced);
    auto prepared = prepare_overlay_window_state(hidden, e.app(), *e.state);
    ASSERT_TRUE(prepared);
    // The serialized result shows every field of the step's answer, including the null tolerance
    // and the zero scale generation.
    EXPECT_EQ(json::write(*prepared), R"({"epoch":3,"revision":2,"status":"hidden","viewportRoundingTolerance":null,"scaleGeneration":0})");
    EXPECT_TRUE(*e.waveform().is_ignoring_cursor_events());
    const auto c = e.controller();
    ASSERT_TRUE(c.committed_intent);
    EXPECT_FALSE(c.committed_intent->visible);
    EXPECT_FALSE(c.quiesced_intent);
    // With revision 2 already committed as hidden, later present and activate calls for it do
    // nothing.
    EXPECT_EQ(e.present(hidden), S::ignored);
    EXPECT_EQ(e.activate(hidden), S::ignored);
}

// A fault hook quiesces revision 8 from inside prepare's resize of revision 7. Prepare then
// reports ignored and leaves no prepared record, while the newer quiesce stands.
TEST(OverlayWindowSteps, ANewerQuiesceWhilePrepareIsPlacingTurnsItIntoIgnored) {
    StepsEnv e;
    const auto r7 = e.request(7);
    ASSERT_EQ(e.quiesce(r7), S::quiesced);
    std::optional<S> quiesced8;
    e.app().faults().before("window.set_size", "waveform", [&] {
        // The check keeps the nested quiesce to one call even if set_size runs again.
        if (!quiesced8) quiesced8 = e.quiesce(e.request(8));
    });
    EXPECT_EQ(e.prepare(r7), S::ignored);
    EXPECT_EQ(quiesced8, S::quiesced);
    EXPECT_EQ(e.controller().quiesced_intent->intent.revision, 8u);
    EXPECT_FALSE(e.controller().prepared_intent);
    EXPECT_EQ(e.waveform().inner_size()->width, 160u) << "the window keeps what prepare gave it";
}

// Activation requires a committed revision, so a quiesce alone is not enough. A conflicting size
// class is rejected even before the commit, while revision 0 is simply ignored.
TEST(OverlayWindowSteps, ActivateOnlyForTheCommittedRevisionAndNotAfterRevocation) {
    StepsEnv e;
    const auto r1 = e.request(1);
    EXPECT_EQ(e.activate(r1), std::nullopt);
    EXPECT_EQ(e.last_error, "Overlay revision 3:1 was not committed before input activation");
    ASSERT_EQ(e.quiesce(r1), S::quiesced);
    EXPECT_EQ(e.activate(r1), std::nullopt);
    EXPECT_EQ(e.last_error, "Overlay revision 3:1 was not committed before input activation");
    EXPECT_EQ(e.activate(e.request(1, OverlaySizeClass::wide_error_2)), std::nullopt);
    EXPECT_EQ(e.last_error, "Conflicting overlay input activation for epoch 3 revision 1");
    ASSERT_EQ(e.prepare(r1), S::prepared);
    EXPECT_EQ(e.activate(e.request(0)), S::ignored);
    ASSERT_EQ(e.present(r1), S::presented);
    EXPECT_EQ(e.activate(r1), S::activated);
    EXPECT_FALSE(*e.waveform().is_ignoring_cursor_events());

    // Revocation records the committed revision in input_revoked_through and forces click-through.
    // Activating that same revision again is therefore ignored and leaves the window
    // click-through.
    revoke_overlay_input_and_force_click_through(e.app(), *e.state);
    EXPECT_TRUE(*e.waveform().is_ignoring_cursor_events());
    EXPECT_EQ(e.controller().input_revoked_through, 1u);
    EXPECT_EQ(e.activate(r1), S::ignored);
    EXPECT_TRUE(*e.waveform().is_ignoring_cursor_events());
}

TEST(OverlayWindowSteps, EpochZeroAndOtherEpochsAreIgnoredEverywhere) {
    StepsEnv e;
    // Epochs 0, 2 and 4 all differ from the seeded 3. Every step and the presentation validation
    // answer ignored for them, never an error.
    for (std::uint64_t epoch : {0u, 2u, 4u}) {
        const auto r = e.request(1, OverlaySizeClass::compact, true, epoch);
        EXPECT_EQ(e.quiesce(r), S::ignored);
        EXPECT_EQ(e.prepare(r), S::ignored);
        EXPECT_EQ(e.present(r), S::ignored);
        EXPECT_EQ(e.activate(r), S::ignored);
        auto v = validate_overlay_window_presentation(r, e.app(), *e.state);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->status, OverlayWindowPresentationValidationStatus::ignored);
    }
}

// Three separate fixtures test three failures. A poisoned geometry lock fails only prepare. A
// poisoned controller lock fails the steps, but revocation still forces click-through. A destroyed
// window fails quiesce and prepare, yet the quiesced record survives both.
TEST(OverlayWindowSteps, PoisonedLocksAndAMissingWindow) {
    {
        StepsEnv e;
        state::testing::poison(e.state->overlay->geometry_lock);
        EXPECT_EQ(e.prepare(e.request(1)), std::nullopt);
        EXPECT_EQ(e.last_error, "Overlay native geometry lock poisoned");
        EXPECT_EQ(e.quiesce(e.request(1)), S::quiesced) << "only prepare takes the geometry lock";
    }
    {
        StepsEnv e;
        state::testing::poison(e.state->overlay->controller);
        EXPECT_EQ(e.quiesce(e.request(1)), std::nullopt);
        EXPECT_EQ(e.last_error, "Overlay window controller lock poisoned");
        EXPECT_EQ(e.present(e.request(1)), std::nullopt);
        EXPECT_EQ(e.last_error, "Overlay window controller lock poisoned");
        // Revocation never fails; it still forces click-through.
        ASSERT_TRUE(e.waveform().set_ignore_cursor_events(false));
        revoke_overlay_input_and_force_click_through(e.app(), *e.state);
        EXPECT_TRUE(*e.waveform().is_ignoring_cursor_events());
        EXPECT_TRUE(e.state->overlay->controller.is_poisoned());
    }
    {
        StepsEnv e;
        ASSERT_TRUE(e.waveform().destroy());
        EXPECT_EQ(e.quiesce(e.request(1)), std::nullopt);
        EXPECT_EQ(e.last_error, "Waveform window not found");
        EXPECT_TRUE(e.controller().quiesced_intent) << "the record stays";
        EXPECT_EQ(e.prepare(e.request(1)), std::nullopt);
        EXPECT_EQ(e.last_error, "Waveform window not found");
        EXPECT_TRUE(e.controller().quiesced_intent) << "a failed prepare keeps the quiesced record";
        force_overlay_click_through(e.app());
    }
}

}  // namespace
}  // namespace vk::window
