/*
 * Drives HotkeyEngine through scripted key sequences and checks, step by step, the swallow verdict
 * of each press or release and the hotkey events it sends. The fixture owns a manual clock, a
 * shared enter-policy cell starting at 0, and the engine built on both, so tests can advance time
 * and flip policy bits between steps. A recording outlet collects fired events and deferred
 * captures in arrival order. Most tests register configs as revision 1, enabled, then run a list
 * of Step values, while direct calls cover reconciliation, reset, capture mode and the query
 * helpers.
 */
#include "hotkey_engine/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/time/manual_clock.hpp"

namespace vk::hotkey_engine {
namespace {

using enum HotkeyKey;
using Sent = std::vector<std::pair<std::string, std::string>>;

// Keeps events in arrival order, so expectations also pin the order of ids sent within one step,
// e.g. "one" before "two" when both combos fire on the same press.
class RecordingOutlet final : public FrontendOutlet {
public:
    void fire_event(std::string_view id, std::string_view action) override { sent.emplace_back(id, action); }
    void defer_capture(CapturedKeyEvent event) override { captures.push_back(std::move(event)); }
    Sent sent;
    std::vector<CapturedKeyEvent> captures;
};

// need_release defaults to true, so a combo sends "released" when it ends unless false is passed;
// ComboFiresWhenTheModifierGoesDownLast shows an end that sends nothing.
HotkeyConfig combo(std::string id, std::vector<std::string> mods, std::string key, bool need_release = true) {
    return {std::move(id), ComboSpec{std::move(mods), std::move(key)}, need_release};
}
HotkeyConfig single(std::string id, std::string key, bool need_release = true) {
    return {std::move(id), SingleModifierSpec{std::move(key)}, need_release};
}
// Double-tap configs always carry need_release false, and the threshold defaults to 300 ms.
HotkeyConfig double_tap(std::string id, std::string key, std::uint64_t threshold_ms = 300) {
    return {std::move(id), DoubleTapSpec{std::move(key), threshold_ms}, false};
}

// Expected return values of process_event: true tells the caller to swallow the key event.
constexpr bool SWALLOW = true;
constexpr bool PASS = false;

// One line of a key script: a press, a release or a clock step, with what the
// engine must answer and send.
struct Step {
    // Wait steps use only ms, and key steps ignore ms; run never reads the key of a Wait step.
    enum class Op { Down, Up, Wait } op;
    HotkeyKey key = A;
    bool swallowed = false;
    Sent sent;
    std::int64_t ms = 0;
};
Step down(HotkeyKey k, bool swallowed, Sent sent = {}) { return {Step::Op::Down, k, swallowed, std::move(sent), 0}; }
Step up(HotkeyKey k, bool swallowed, Sent sent = {}) { return {Step::Op::Up, k, swallowed, std::move(sent), 0}; }
Step wait_ms(std::int64_t ms) { return {Step::Op::Wait, A, false, {}, ms}; }

class HotkeyEngineTest : public ::testing::Test {
protected:
    // Calling this again mid-test replaces the configs, which also resets the engine's transient
    // state.
    void configure(std::vector<HotkeyConfig> configs) { engine.apply_registration(1, true, std::move(configs)); }

    bool press(HotkeyKey k) { return engine.process_event({KeyEventKind::Press, k}, out); }
    bool release(HotkeyKey k) { return engine.process_event({KeyEventKind::Release, k}, out); }

    // Wait steps only advance the manual clock. The sent list is cleared before each key step, so
    // each expectation covers just that step's events. SCOPED_TRACE puts the step index into any
    // failure. The final clear lets later direct checks of out.sent start empty. Captures are
    // never cleared here.
    void run(const std::vector<Step>& script) {
        for (std::size_t i = 0; i < script.size(); ++i) {
            const Step& s = script[i];
            SCOPED_TRACE(::testing::Message() << "step " << i);
            if (s.op == Step::Op::Wait) {
                clock.advance(std::chrono::milliseconds(s.ms));
                continue;
            }
            out.sent.clear();
            const bool swallowed = s.op == Step::Op::Down ? press(s.key) : release(s.key);
            EXPECT_EQ(swallowed, s.swallowed) << (s.op == Step::Op::Down ? "down " : "up ") << mapping_name(s.key);
            EXPECT_EQ(out.sent, s.sent) << (s.op == Step::Op::Down ? "down " : "up ") << mapping_name(s.key);
        }
        out.sent.clear();
    }

    // Prints the numeric key index, since no name table for keys is used in this file.
    static std::string mapping_name(HotkeyKey k) { return std::to_string(key_index(k)); }

    vk::time::ManualClock clock;
    // Starts at 0, so any config with id "enter" stays dead until a test stores both policy bits
    // (value 3).
    EnterActionPolicyCell policy = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Declared after clock and policy, so both already exist when the engine is built from them,
    // and the clock outlives the engine as required.
    HotkeyEngine engine = HotkeyEngine::with_enter_action_policy(policy, clock);
    RecordingOutlet out;
};

// An Other event is ignored even with a matching combo registered: it passes, adds no pressed key
// and sends nothing.
TEST_F(HotkeyEngineTest, NewEngineIsEmptyAndIgnoresOtherEventKinds) {
    EXPECT_TRUE(engine.configs().empty());
    EXPECT_EQ(engine.applied_revision(), 0u);
    EXPECT_FALSE(engine.enabled());
    EXPECT_FALSE(engine.capture_mode());
    configure({combo("c", {}, "A")});
    EXPECT_FALSE(engine.process_event({KeyEventKind::Other, A}, out));
    EXPECT_TRUE(engine.currently_pressed().empty());
    EXPECT_TRUE(out.sent.empty());
}

// The repeat press of an already held key sends nothing. The release is swallowed because it ends
// a gesture that already sent "pressed".
TEST_F(HotkeyEngineTest, SingleModifierHoldSendsPressedAndReleased) {
    configure({single("ptt", "RightMeta")});
    run({
        down(RightMeta, PASS, {{"ptt", "pressed"}}),
        down(RightMeta, PASS),  // repeat
        up(RightMeta, SWALLOW, {{"ptt", "released"}}),
    });
    EXPECT_TRUE(engine.active_hotkey_ids().empty());
}

// Once "cancelled" has settled the id, releasing RightMeta passes and sends nothing. The tracker
// then starts clean on the next press.
TEST_F(HotkeyEngineTest, SingleModifierSpoiltByAnotherKeyIsCancelled) {
    configure({single("ptt", "RightMeta")});
    run({
        down(RightMeta, PASS, {{"ptt", "pressed"}}),
        down(C, PASS, {{"ptt", "cancelled"}}),
        up(C, PASS),
        up(RightMeta, PASS),
        // The next clean tap works again.
        down(RightMeta, PASS, {{"ptt", "pressed"}}),
        up(RightMeta, SWALLOW, {{"ptt", "released"}}),
    });
}

// With LeftShift already held, RightMeta is not pressed alone, so neither "ptt" on press nor "tap"
// on release fires. In the second half, LeftShift pressed during the hold cancels "ptt" and also
// keeps "tap" from firing.
TEST_F(HotkeyEngineTest, SingleModifierNotSoloNeverStarts) {
    configure({single("ptt", "RightMeta"), single("tap", "RightMeta", false)});
    run({
        down(LeftShift, PASS),
        down(RightMeta, PASS),
        up(RightMeta, PASS),
        up(LeftShift, PASS),
        // A second modifier during the hold cancels it.
        down(RightMeta, PASS, {{"ptt", "pressed"}}),
        down(LeftShift, PASS, {{"ptt", "cancelled"}}),
        up(LeftShift, PASS),
        up(RightMeta, PASS),
    });
}

// Without need_release nothing happens on press. "pressed" is sent on a clean release, which is
// swallowed, while a key pressed during the hold leaves the release passing silently.
TEST_F(HotkeyEngineTest, SingleModifierWithoutReleaseFiresOnCleanRelease) {
    configure({single("toggle", "Fn", false)});
    run({
        down(Fn, PASS),
        up(Fn, SWALLOW, {{"toggle", "pressed"}}),
        down(Fn, PASS),
        down(A, PASS),
        up(A, PASS),
        up(Fn, PASS),  // contaminated: nothing
    });
}

// None of these configs fires: not an alias spelling, not a lowercase name, not a non-modifier
// key, and not a double tap named by alias. ComboKeyAcceptsEverySpelling shows the looser matching
// of combo keys.
TEST_F(HotkeyEngineTest, SingleModifierOnlyMatchesCanonicalNames) {
    configure({single("alias", "MetaRight"), single("lower", "rightmeta", false), single("letter", "A", false),
               double_tap("dt-alias", "MetaRight")});
    run({
        down(RightMeta, PASS), up(RightMeta, PASS),
        down(RightMeta, PASS), up(RightMeta, PASS),
        down(A, PASS), up(A, PASS),
    });
}

// The 300 ms wait sits between the first release and the second press, and equal to the threshold
// still counts. After firing, the phase is back to idle, so the next pair starts fresh.
TEST_F(HotkeyEngineTest, DoubleTapThresholdIsInclusiveInWholeMilliseconds) {
    configure({double_tap("dt", "RightMeta", 300)});
    run({
        down(RightMeta, PASS), up(RightMeta, PASS),
        wait_ms(300),
        down(RightMeta, PASS),
        up(RightMeta, SWALLOW, {{"dt", "pressed"}}),
    });
    EXPECT_EQ(engine.double_tap_state("RightMeta")->phase, gesture::DOUBLE_TAP_IDLE);

    // 300.999 ms still truncates to 300.
    run({down(RightMeta, PASS), up(RightMeta, PASS)});
    // 300999 µs is 300.999 ms, which truncates to 300 ms, not above the 300 ms threshold, so the
    // pair below still fires.
    clock.advance(std::chrono::microseconds(300'999));
    run({down(RightMeta, PASS), up(RightMeta, SWALLOW, {{"dt", "pressed"}})});
}

// 301 ms exceeds 300, so the second press starts a new first tap instead of failing. The press 100
// ms after its release then completes a pair.
TEST_F(HotkeyEngineTest, DoubleTapTooLateStartsOverAsFirstTap) {
    configure({double_tap("dt", "RightMeta", 300)});
    run({
        down(RightMeta, PASS), up(RightMeta, PASS),
        wait_ms(301),
        down(RightMeta, PASS),  // late: a new first press
        up(RightMeta, PASS),
        wait_ms(100),
        down(RightMeta, PASS),
        up(RightMeta, SWALLOW, {{"dt", "pressed"}}),
    });
}

// No time passes here, so only the interruptions matter. Each of the following makes the next
// RightMeta tap a first tap again: a tap of another key, a tap of another modifier, or a second
// tap spoilt by A. Only the final back-to-back pair fires.
TEST_F(HotkeyEngineTest, DoubleTapIsResetByOtherKeysAndSpoiltTaps) {
    configure({double_tap("dt", "RightMeta", 300)});
    run({
        // Another key between the taps.
        down(RightMeta, PASS), up(RightMeta, PASS),
        down(A, PASS), up(A, PASS),
        down(RightMeta, PASS), up(RightMeta, PASS),
        // Another modifier between the taps.
        down(LeftShift, PASS), up(LeftShift, PASS),
        down(RightMeta, PASS), up(RightMeta, PASS),
        // A spoilt second tap.
        down(RightMeta, PASS), down(A, PASS), up(A, PASS), up(RightMeta, PASS),
        down(RightMeta, PASS), up(RightMeta, PASS),
        // Only now a clean pair.
        down(RightMeta, PASS), up(RightMeta, SWALLOW, {{"dt", "pressed"}}),
    });
}

// Both configs share one state per key, whose threshold comes from the last config (500 ms), while
// the event goes to the first id. 450 ms exceeds 100 but not 500, so only "first" fires.
TEST_F(HotkeyEngineTest, FirstDoubleTapConfigFiresWithTheLastThreshold) {
    configure({double_tap("first", "RightMeta", 100), double_tap("second", "RightMeta", 500)});
    EXPECT_EQ(engine.double_tap_state("RightMeta")->threshold_ms, 500u);
    run({
        down(RightMeta, PASS), up(RightMeta, PASS),
        wait_ms(450),
        down(RightMeta, PASS),
        up(RightMeta, SWALLOW, {{"first", "pressed"}}),
    });
}

// The ptt hold's release also counts as the first tap. 120 ms later, the second release sends
// ptt's "released" and then dt's "pressed" in that order, in one step.
TEST_F(HotkeyEngineTest, SingleModifierAndDoubleTapOnOneKey) {
    configure({single("ptt", "RightMeta"), double_tap("dt", "RightMeta")});
    run({
        down(RightMeta, PASS, {{"ptt", "pressed"}}),
        up(RightMeta, SWALLOW, {{"ptt", "released"}}),
        wait_ms(120),
        down(RightMeta, PASS, {{"ptt", "pressed"}}),
        up(RightMeta, SWALLOW, {{"ptt", "released"}, {"dt", "pressed"}}),
    });
}

// "Meta" covers both Command keys. Pressing RightMeta during the combo is swallowed as suppressed,
// and releasing it, a key of the combo, ends the combo. K's release then passes.
TEST_F(HotkeyEngineTest, ComboLifecycleAndSwallowVerdicts) {
    configure({combo("c", {"Meta"}, "K")});
    run({
        down(LeftMeta, PASS),
        down(K, SWALLOW, {{"c", "pressed"}}),
        down(K, SWALLOW),  // repeats stay swallowed and send nothing
        down(RightMeta, SWALLOW),  // both Command keys are suppressed
        up(RightMeta, SWALLOW, {{"c", "released"}}),
        up(K, PASS),  // the combo already ended, so K is no longer suppressed
        up(LeftMeta, PASS),
    });
}

// Ending through the main key returns the suppression counts of both the modifier and K to zero.
TEST_F(HotkeyEngineTest, ComboEndedByItsMainKey) {
    configure({combo("c", {"Meta"}, "K")});
    run({
        down(LeftMeta, PASS),
        down(K, SWALLOW, {{"c", "pressed"}}),
        down(K, SWALLOW),
        up(K, SWALLOW, {{"c", "released"}}),
        up(LeftMeta, PASS),
    });
    EXPECT_EQ(engine.suppression_count(LeftMeta), 0u);
    EXPECT_EQ(engine.suppression_count(K), 0u);
}

// Releasing the modifier ends the combo and drops K's suppression, so K's later release passes
// unswallowed.
TEST_F(HotkeyEngineTest, ComboEndedByItsModifierLetsTheMainKeyUpPass) {
    configure({combo("c", {"Meta"}, "K")});
    run({
        down(LeftMeta, PASS),
        down(K, SWALLOW, {{"c", "pressed"}}),
        up(LeftMeta, SWALLOW, {{"c", "released"}}),
        up(K, PASS),
    });
}

// Key order doesn't matter: the modifier pressed last completes the match and is the swallowed
// event. K stays suppressed until its own release ends the combo, so that release is swallowed
// even though nothing is sent.
TEST_F(HotkeyEngineTest, ComboFiresWhenTheModifierGoesDownLast) {
    configure({combo("c", {"Meta"}, "K", false)});
    run({
        down(K, PASS),
        down(LeftMeta, SWALLOW, {{"c", "pressed"}}),
        up(K, SWALLOW),  // ends the combo; without need_release nothing is sent
        up(LeftMeta, PASS),
    });
    EXPECT_TRUE(engine.active_combo_ids().empty());
    EXPECT_TRUE(engine.active_hotkey_ids().empty());
}

// A held LeftShift blocks every combo in the first sequence. A held Fn blocks the combo with no
// modifiers, which fires once F5 is pressed alone. "Cmd" does not match a held LeftMeta.
TEST_F(HotkeyEngineTest, ComboNeedsExactlyItsModifiers) {
    configure({combo("c", {"Meta"}, "K"), combo("fn", {}, "F5"), combo("bad-mod", {"Cmd"}, "J"),
               combo("bad-key", {"Meta"}, "k")});
    run({
        down(LeftShift, PASS), down(LeftMeta, PASS), down(K, PASS), up(K, PASS), up(LeftMeta, PASS), up(LeftShift, PASS),
        down(Fn, PASS), down(F5, PASS), up(F5, PASS), up(Fn, PASS),
        down(F5, SWALLOW, {{"fn", "pressed"}}), up(F5, SWALLOW, {{"fn", "released"}}),
        down(LeftMeta, PASS), down(J, PASS), up(J, PASS), up(LeftMeta, PASS),
    });
}

// "Ctrl" matches RightControl and "Enter" matches the Return key.
TEST_F(HotkeyEngineTest, ComboKeyAcceptsEverySpelling) {
    configure({combo("send", {"Ctrl"}, "Enter")});
    run({
        down(RightControl, PASS),
        down(Return, SWALLOW, {{"send", "pressed"}}),
        up(Return, SWALLOW, {{"send", "released"}}),
        up(RightControl, PASS),
    });
}

// Suppression counts combos per key. The two identical combos make K and RightMeta (covered by
// "Meta" though never pressed) count 2. "three" never fired, so LeftShift stays at 0.
TEST_F(HotkeyEngineTest, CombosSharingKeysCountTheirSuppressions) {
    configure({combo("one", {"Meta"}, "K"), combo("two", {"Meta"}, "K"), combo("three", {"Shift"}, "K")});
    run({
        down(LeftMeta, PASS),
        down(K, SWALLOW, {{"one", "pressed"}, {"two", "pressed"}}),
    });
    EXPECT_EQ(engine.suppression_count(K), 2u);
    EXPECT_EQ(engine.suppression_count(RightMeta), 2u);
    EXPECT_EQ(engine.suppression_count(LeftShift), 0u);
    run({up(K, SWALLOW, {{"one", "released"}, {"two", "released"}})});
    for (HotkeyKey k : {K, LeftMeta, RightMeta}) EXPECT_EQ(engine.suppression_count(k), 0u);
    run({up(LeftMeta, PASS)});
    EXPECT_TRUE(engine.active_hotkey_ids().empty());
}

// A non-modifier already held does not block the second match. After "k" ends, LeftMeta keeps one
// suppression from "j", so RightMeta is still swallowed, and its release ends "j".
TEST_F(HotkeyEngineTest, ASharedModifierStaysSuppressedUntilItsLastComboEnds) {
    configure({combo("k", {"Meta"}, "K"), combo("j", {"Meta"}, "J")});
    run({
        down(LeftMeta, PASS),
        down(K, SWALLOW, {{"k", "pressed"}}),
        down(J, SWALLOW, {{"j", "pressed"}}),  // held non-modifiers do not spoil a match
    });
    EXPECT_EQ(engine.suppression_count(LeftMeta), 2u);
    run({up(K, SWALLOW, {{"k", "released"}})});
    EXPECT_EQ(engine.suppression_count(LeftMeta), 1u);
    EXPECT_EQ(engine.suppression_count(K), 0u);
    run({
        down(RightMeta, SWALLOW),  // still suppressed by "j"
        up(RightMeta, SWALLOW, {{"j", "released"}}),
        up(J, PASS),
        up(LeftMeta, PASS),
    });
    EXPECT_EQ(engine.suppression_count(LeftMeta), 0u);
}

// One bit alone (1 or 2) leaves the combo dead, so Return passes and nothing fires. Only value 3
// makes it fire.
TEST_F(HotkeyEngineTest, EnterComboIsLiveOnlyWithBothPolicyBits) {
    configure({combo("enter", {}, "Return", false)});
    policy->store(ENTER_POLICY_SETTING_BIT);
    run({down(Return, PASS), up(Return, PASS)});
    policy->store(ENTER_POLICY_BUSY_BIT);
    run({down(Return, PASS), up(Return, PASS)});
    policy->store(ENTER_POLICY_SETTING_BIT | ENTER_POLICY_BUSY_BIT);
    run({
        down(Return, SWALLOW, {{"enter", "pressed"}}),
        down(Return, SWALLOW),
    });
    // Ending a combo ignores liveness: the policy may flip mid-gesture.
    policy->store(0);
    // Swallowed and the suppression dropped even though the policy is now 0; need_release is
    // false, so nothing is sent.
    run({up(Return, SWALLOW)});
    EXPECT_EQ(engine.suppression_count(Return), 0u);
}

// Unlike combos, these gestures re-check liveness at release. The SingleModifier id is dropped
// silently with a passing release. The double tap that reached SECOND_DOWN while live goes back to
// idle without firing.
TEST_F(HotkeyEngineTest, EnterSingleModifierAndDoubleTapFollowLivenessAtRelease) {
    configure({single("enter", "RightShift"), double_tap("other", "LeftShift")});
    policy->store(ENTER_POLICY_SETTING_BIT | ENTER_POLICY_BUSY_BIT);
    run({down(RightShift, PASS, {{"enter", "pressed"}})});
    policy->store(ENTER_POLICY_SETTING_BIT);
    run({up(RightShift, PASS)});  // no longer live: dropped without an event
    EXPECT_TRUE(engine.active_hotkey_ids().empty());

    configure({double_tap("enter", "RightMeta")});
    policy->store(ENTER_POLICY_SETTING_BIT | ENTER_POLICY_BUSY_BIT);
    run({down(RightMeta, PASS), up(RightMeta, PASS), down(RightMeta, PASS)});
    EXPECT_EQ(engine.double_tap_state("RightMeta")->phase, gesture::DOUBLE_TAP_SECOND_DOWN);
    policy->store(ENTER_POLICY_BUSY_BIT);
    run({up(RightMeta, PASS)});
    EXPECT_EQ(engine.double_tap_state("RightMeta")->phase, gesture::DOUBLE_TAP_IDLE);
}

// The Shift bit is set but the Command bit is clear, so the held LeftMeta is dropped and the combo
// ends with "released". K stays pressed but loses its suppression, so its release passes.
TEST_F(HotkeyEngineTest, ReconcileDropsAStaleModifierAndEndsWhatItHeld) {
    configure({combo("c", {"Meta"}, "K"), single("ptt", "RightShift")});
    run({down(LeftMeta, PASS), down(K, SWALLOW, {{"c", "pressed"}})});

    // A flags-changed event for Shift arrives without the Command bit: the
    // LeftMeta key-up was lost.
    out.sent.clear();
    engine.reconcile_modifier_flags(FLAG_MASK_SHIFT, out, LeftShift);
    EXPECT_EQ(out.sent, (Sent{{"c", "released"}}));
    EXPECT_FALSE(engine.currently_pressed().contains(LeftMeta));
    EXPECT_TRUE(engine.currently_pressed().contains(K));
    EXPECT_EQ(engine.suppression_count(K), 0u);
    EXPECT_TRUE(engine.active_hotkey_ids().empty());
    run({up(K, PASS)});

    // A SingleModifier whose key is found stale is cancelled; the event's own
    // key is never dropped, whatever the flags say.
    run({down(RightShift, PASS, {{"ptt", "pressed"}})});
    // Flags of 0 would clear every modifier, but RightShift is the event's own key, so it is kept
    // and nothing is sent.
    engine.reconcile_modifier_flags(0, out, RightShift);
    EXPECT_TRUE(out.sent.empty());
    EXPECT_TRUE(engine.currently_pressed().contains(RightShift));
    // Now Fn is the own key and only Command is set, so RightShift is dropped, "ptt" is cancelled
    // and its tracker removed.
    engine.reconcile_modifier_flags(FLAG_MASK_COMMAND, out, Fn);
    EXPECT_EQ(out.sent, (Sent{{"ptt", "cancelled"}}));
    EXPECT_TRUE(engine.currently_pressed().empty());
    EXPECT_EQ(engine.single_modifier_tracker("RightShift"), std::nullopt);
    out.sent.clear();
    // With its tracker gone the late key-up is neither a tap nor spoilt.
    run({up(RightShift, PASS)});
}

// With both Command and Shift bits set nothing changes. Clearing Shift drops RightShift, a key of
// the combo, which ends it with "released".
TEST_F(HotkeyEngineTest, ReconcileKeepsModifiersWhoseBitIsSet) {
    configure({combo("c", {"Meta", "Shift"}, "K")});
    run({down(RightMeta, PASS), down(RightShift, PASS), down(K, SWALLOW, {{"c", "pressed"}})});
    engine.reconcile_modifier_flags(FLAG_MASK_COMMAND | FLAG_MASK_SHIFT, out, K);
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ(engine.active_combo_ids(), std::vector<std::string>{"c"});
    engine.reconcile_modifier_flags(FLAG_MASK_COMMAND, out, K);
    EXPECT_EQ(out.sent, (Sent{{"c", "released"}}));
}

// Even with all flags clear, the double-tap phase of the held LeftMeta stays FIRST_DOWN.
TEST_F(HotkeyEngineTest, ReconcileLeavesDoubleTapStateAlone) {
    configure({double_tap("dt", "LeftMeta")});
    run({down(LeftMeta, PASS)});
    engine.reconcile_modifier_flags(0, out, A);
    EXPECT_EQ(engine.double_tap_state("LeftMeta")->phase, gesture::DOUBLE_TAP_FIRST_DOWN);
}

// In capture mode every key event is swallowed and no hotkey event is sent, even for a matching
// combo or SingleModifier. The repeat press of K yields no capture, so seven key steps give six
// captures.
TEST_F(HotkeyEngineTest, CaptureModeReportsKeysAndSwallowsEverything) {
    configure({combo("c", {"Meta"}, "K"), single("ptt", "LeftShift")});
    engine.reset_transient_state();
    engine.set_capture_mode(true);

    run({
        down(LeftShift, SWALLOW),
        up(LeftShift, SWALLOW),
        down(LeftMeta, SWALLOW),
        down(RightMeta, SWALLOW),
        down(K, SWALLOW),
        down(K, SWALLOW),  // repeat: no capture event
        up(K, SWALLOW),
    });
    ASSERT_EQ(out.captures.size(), 6u);
    EXPECT_EQ(out.captures[0], (CapturedKeyEvent{"LeftShift", {"Shift"}, {}, true, "pressed"}));
    EXPECT_EQ(out.captures[1], (CapturedKeyEvent{"LeftShift", {"Shift"}, {}, true, "released"}));
    // Both held Command keys fold into one "CommandOrControl" entry. The boolean is true for the
    // modifier keys here and false for K.
    EXPECT_EQ(out.captures[4], (CapturedKeyEvent{"K", {"CommandOrControl"}, {"K"}, false, "pressed"}));
    EXPECT_EQ(out.captures[5], (CapturedKeyEvent{"K", {"CommandOrControl"}, {"K"}, false, "released"}));

    out.captures.clear();
    run({down(Return, SWALLOW), down(Num1, SWALLOW), down(LeftControl, SWALLOW), down(Fn, SWALLOW), down(Alt, SWALLOW)});
    // LeftControl reports "Control" apart from the still-held Command keys. K was released, so the
    // held non-modifiers are only 1 and Return; both lists appear in sorted order.
    EXPECT_EQ(out.captures.back(),
              (CapturedKeyEvent{"Alt", {"Alt", "CommandOrControl", "Control", "Fn"}, {"1", "Return"}, true, "pressed"}));

    engine.reset_transient_state();
    engine.set_capture_mode(false);
    out.captures.clear();
    // After a reset and capture off, combos match again and no capture is queued.
    run({down(LeftMeta, PASS), down(K, SWALLOW, {{"c", "pressed"}}), up(K, SWALLOW, {{"c", "released"}}), up(LeftMeta, PASS)});
    EXPECT_TRUE(out.captures.empty());
}

// Resetting mid-combo sends nothing. It empties pressed keys, active ids and suppressions, but
// keeps the configs. The double-tap state returns to a fresh one carrying the 250 ms threshold
// re-read from the config.
TEST_F(HotkeyEngineTest, ResetClearsTransientStateWithoutEvents) {
    configure({combo("c", {"Meta"}, "K"), single("ptt", "RightShift"), double_tap("dt", "RightMeta", 250)});
    run({
        down(RightMeta, PASS), up(RightMeta, PASS),
        down(LeftMeta, PASS), down(K, SWALLOW, {{"c", "pressed"}}),
    });
    engine.reset_transient_state();
    EXPECT_TRUE(out.sent.empty());
    EXPECT_TRUE(engine.currently_pressed().empty());
    EXPECT_TRUE(engine.active_combo_ids().empty());
    EXPECT_TRUE(engine.active_hotkey_ids().empty());
    EXPECT_EQ(engine.suppression_count(K), 0u);
    EXPECT_EQ(engine.double_tap_state("RightMeta"), (gesture::DoubleTapState{std::nullopt, 250, 0}));
    EXPECT_EQ(engine.configs().size(), 3u);
    // Key-ups of keys pressed before the reset pass untouched.
    run({up(K, PASS), up(LeftMeta, PASS)});
}

// Revision 7, disabled, with no configs: the combo active before is forgotten, so K's release
// passes and a fresh Meta+K no longer fires.
TEST_F(HotkeyEngineTest, RegistrationReplacesConfigsAndResets) {
    configure({combo("c", {"Meta"}, "K")});
    run({down(LeftMeta, PASS), down(K, SWALLOW, {{"c", "pressed"}})});
    engine.apply_registration(7, false, {});
    EXPECT_EQ(engine.applied_revision(), 7u);
    EXPECT_FALSE(engine.enabled());
    run({up(K, PASS), up(LeftMeta, PASS), down(LeftMeta, PASS), down(K, PASS)});
}

TEST_F(HotkeyEngineTest, NativeKeyRecorderSeesEveryPressAndRelease) {
    // The recorder lambda captures nothing, so it writes to a static vector, cleared first because
    // it outlives a single test run.
    static std::vector<std::pair<HotkeyKey, std::string>> seen;
    seen.clear();
    engine.set_native_key_recorder([](HotkeyKey k, std::string_view action) { seen.emplace_back(k, action); });
    configure({});
    press(A);
    press(A);
    release(A);
    engine.set_capture_mode(true);
    press(Fn);
    // Every press is recorded, including the repeat of A and the press in capture mode, and each
    // is recorded as "pressed".
    EXPECT_EQ(seen, (std::vector<std::pair<HotkeyKey, std::string>>{
                        {A, "pressed"}, {A, "pressed"}, {A, "released"}, {Fn, "pressed"}}));
}

TEST_F(HotkeyEngineTest, HelperQueriesFollowLiveness) {
    configure({single("a", "RightMeta"), single("b", "RightMeta", false), single("enter", "RightMeta"),
               single("c", "RightMeta")});
    // "b" is excluded for lacking need_release, and "enter" is excluded while the policy is 0. The
    // remaining ids keep list order.
    EXPECT_EQ(engine.immediate_single_modifier_ids("RightMeta"), (std::vector<std::string>{"a", "c"}));
    // 3 sets both policy bits, so "enter" becomes live and appears in its list position between
    // "a" and "c".
    policy->store(3);
    EXPECT_EQ(engine.immediate_single_modifier_ids("RightMeta"), (std::vector<std::string>{"a", "enter", "c"}));
    // Only the canonical key name is matched, so the alias spelling yields no ids.
    EXPECT_TRUE(engine.immediate_single_modifier_ids("MetaRight").empty());
}

}  // namespace
}  // namespace vk::hotkey_engine
