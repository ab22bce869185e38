/*
 * Tests the native-host rules and transactions against the simulated overlay environment. Pure
 * checks on first_failed_rule fix each rule's error code, the snapshot text format and which rules
 * bootstrap and validate apply. The middle tests call the main-thread bodies directly. They inject
 * faults by operation name and window label, then inspect the floating-panel registry, the object
 * runtime's class registrations and the fault counters. The last test goes through the entry
 * points that cross threads: a worker waits while the test thread pumps the loop, and then a post
 * is made after the loop has exited.
 */
#include "window/native_host.hpp"

#include "window/overlay_panel.hpp"
#include "window/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vk::window {
namespace {

using testing::OverlayEnv;

// Every flag that a passing snapshot needs is set true here, and miniaturized,
// hides_on_deactivate, can_hide, released_when_closed, key and main stay false. Flipping any
// single field in the table below therefore makes that field's rule the one that fails.
MacosOverlayNativeHostSnapshot valid_snapshot() {
    MacosOverlayNativeHostSnapshot s;
    s.visible = true;
    s.active_space = true;
    s.screen = true;
    s.floating = true;
    s.level = true;
    s.nonactivating = true;
    s.all_spaces = true;
    s.fullscreen_auxiliary = true;
    s.alpha_visible = true;
    s.ignores_mouse = true;
    s.occluded_visible = true;
    return s;
}

TEST(OverlayNativeHost, EachRuleGivesItsCodeAndTheSnapshotText) {
    using S = MacosOverlayNativeHostSnapshot;
    // Pairs a pointer to a snapshot field with the code expected when that field alone is
    // inverted. occluded_visible has no row because validate does not fail on it, as the end of
    // this test shows.
    struct Case {
        bool S::*field;
        std::string_view code;
    };
    const Case cases[] = {
        {&S::visible, "NATIVE_NOT_VISIBLE"},
        {&S::miniaturized, "NATIVE_MINIATURIZED"},
        {&S::active_space, "NATIVE_INACTIVE_SPACE"},
        {&S::screen, "NATIVE_SCREEN_MISSING"},
        {&S::floating, "NATIVE_NOT_FLOATING"},
        {&S::level, "NATIVE_LEVEL_INVALID"},
        {&S::nonactivating, "NATIVE_STYLE_INVALID"},
        {&S::all_spaces, "NATIVE_SPACES_INVALID"},
        {&S::fullscreen_auxiliary, "NATIVE_FULLSCREEN_INVALID"},
        {&S::hides_on_deactivate, "NATIVE_HIDES_ON_DEACTIVATE"},
        {&S::can_hide, "NATIVE_CAN_HIDE"},
        {&S::released_when_closed, "NATIVE_RELEASED_WHEN_CLOSED"},
        {&S::alpha_visible, "NATIVE_ALPHA_HIDDEN"},
        {&S::ignores_mouse, "NATIVE_INPUT_NOT_REVOKED"},
        {&S::key, "NATIVE_KEY_WINDOW"},
        {&S::main, "NATIVE_MAIN_WINDOW"},
    };
    // The baseline must pass first; otherwise every row would report the baseline's own failure
    // instead of the rule it targets.
    EXPECT_FALSE(first_failed_rule(valid_snapshot(), ValidityCheck::validate, InputRevocation::required));
    for (const Case& c : cases) {
        S s = valid_snapshot();
        // Inverting instead of setting covers both polarities: fields that must be true become
        // false, and fields that must be false become true.
        s.*c.field = !(s.*c.field);
        const auto failed = first_failed_rule(s, ValidityCheck::validate, InputRevocation::required);
        ASSERT_TRUE(failed) << c.code;
        // The text after the code is the whole formatted snapshot after the change, so a failure
        // message carries all seventeen facts, not only the broken one.
        EXPECT_EQ(*failed, std::string(c.code) + ": " + format_macos_overlay_native_host_snapshot(s));
    }
    S key = valid_snapshot();
    key.key = true;
    // Fixes the text layout: name=value pairs in declaration order, separated by single spaces,
    // with booleans written as true or false.
    EXPECT_EQ(format_macos_overlay_native_host_snapshot(key),
              "visible=true miniaturized=false active_space=true screen=true floating=true level=true "
              "nonactivating=true all_spaces=true fullscreen_auxiliary=true hides_on_deactivate=false can_hide=false "
              "released_when_closed=false alpha_visible=true ignores_mouse=true occluded_visible=true key=true "
              "main=false");
    // Which column tests what; the first failing rule wins.
    S both = valid_snapshot();
    // With the screen missing and input not revoked, bootstrap still reports the input code,
    // because bootstrap does not test the screen.
    both.screen = false;
    both.ignores_mouse = false;
    // 24 is the length of "NATIVE_INPUT_NOT_REVOKED", so this comparison ignores the snapshot text
    // that follows the code.
    EXPECT_EQ(first_failed_rule(both, ValidityCheck::bootstrap, InputRevocation::required)->substr(0, 24),
              "NATIVE_INPUT_NOT_REVOKED");
    // With the screen restored and input revocation not required, ignores_mouse=false is accepted
    // by validate.
    EXPECT_FALSE(first_failed_rule([&] { S s = both; s.screen = true; return s; }(), ValidityCheck::validate,
                                   InputRevocation::not_required));
    S occluded = valid_snapshot();
    occluded.occluded_visible = false;
    // occluded_visible=false does not fail validate, even when input revocation is required.
    EXPECT_FALSE(first_failed_rule(occluded, ValidityCheck::validate, InputRevocation::required));
}

TEST(OverlayNativeHost, BootstrapConvertsOnceAndAppliesThePanelConfiguration) {
    OverlayEnv env;
    // Starting the window as key, main and minimized checks that bootstrap resigns key and main
    // status and brings the window back on screen.
    ASSERT_TRUE(env.waveform().make_key_window());
    ASSERT_TRUE(env.waveform().make_main_window());
    ASSERT_TRUE(env.waveform().minimize());
    auto first = bootstrap_macos_overlay_native_host_on_main_thread(env.app());
    ASSERT_TRUE(first) << first.error();
    // A second bootstrap gives the same snapshot, and the class stays registered only once in the
    // object runtime.
    auto second = bootstrap_macos_overlay_native_host_on_main_thread(env.app());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(env.world().object_runtime_sim().registrations(OVERLAY_PANEL_CLASS), 1);

    auto panel = env.app().floating_panels()->get("waveform");
    ASSERT_TRUE(panel);
    // former_class keeps the class the object had before the swap.
    EXPECT_EQ(panel->former_class, "NSWindow");
    EXPECT_FALSE(panel->delegate);
    const platform::NativeWindow& ns = *panel->window;
    EXPECT_EQ(ns.class_name(), "OverlayPanel");
    EXPECT_EQ(ns.level(), 4);
    // The masks are checked as the raw values the configuration leaves; level 4 equals
    // OVERLAY_PANEL_LEVEL.
    EXPECT_EQ(ns.style_mask(), 128u);
    EXPECT_EQ(ns.collection_behavior(), 257u);
    EXPECT_TRUE(ns.background_is_clear());
    EXPECT_FALSE(ns.is_opaque());
    EXPECT_FALSE(ns.has_shadow());
    EXPECT_FALSE(ns.can_hide());
    EXPECT_FALSE(ns.is_released_when_closed());
    EXPECT_EQ(ns.content_subview_autoresizing_masks(), std::vector<std::uint64_t>{18});
    EXPECT_TRUE(*env.waveform().is_visible());
    EXPECT_FALSE(*env.waveform().is_focused()) << "key status is resigned";
    EXPECT_FALSE(ns.is_main_window());
    EXPECT_FALSE(*env.waveform().is_minimized());
    EXPECT_TRUE(*env.waveform().is_ignoring_cursor_events());
    // The class answers for itself, whatever the properties say.
    EXPECT_TRUE(ns.is_floating_panel());
    EXPECT_FALSE(ns.hides_on_deactivate());
}

TEST(OverlayNativeHost, ThePanelForwardsMouseEventsOnlyToADelegateThatTakesThem) {
    struct Delegate final : platform::WindowEventDelegate {
        bool responds_to(std::string_view s) const override { return s == "mouseEntered:"; }
        void handle(std::string_view s) override { seen.emplace_back(s); }
        std::vector<std::string> seen;
    };
    OverlayEnv env;
    ASSERT_TRUE(bootstrap_macos_overlay_native_host_on_main_thread(env.app()));
    auto panel = env.app().floating_panels()->get("waveform");
    auto delegate = std::make_shared<Delegate>();
    panel->window->set_delegate(delegate);
    // The class forwards mouseExited: but this delegate does not respond to it, and keyDown: is
    // not a forwarded selector, so only mouseEntered: arrives.
    for (const char* s : {"mouseEntered:", "mouseExited:", "keyDown:"}) panel->window->deliver_mouse_event(s);
    EXPECT_EQ(delegate->seen, std::vector<std::string>{"mouseEntered:"});
}

TEST(OverlayNativeHost, BootstrapFailures) {
    {
        OverlayEnv env;
        // With the window destroyed, bootstrap reports it as not found; validate uses a different
        // message for a missing panel.
        ASSERT_TRUE(env.waveform().destroy());
        EXPECT_EQ(bootstrap_macos_overlay_native_host_on_main_thread(env.app()).error(),
                  "NATIVE_PANEL_MISSING: waveform window not found");
    }
    {
        OverlayEnv env;
        // A failing native handle stops bootstrap before anything is registered, so no panel
        // record remains.
        env.app().faults().fail("window.ns_window", "waveform", "x", 1);
        EXPECT_EQ(bootstrap_macos_overlay_native_host_on_main_thread(env.app()).error(),
                  "NATIVE_PANEL_CONVERSION_FAILED: the window's native handle is not an AppKit view");
        EXPECT_FALSE(env.app().floating_panels()->get("waveform"));
    }
    {
        OverlayEnv env;
        // The fault's text becomes the error's detail after the code.
        env.app().faults().fail("window.set_ignore_cursor_events", "waveform", "window server gone", 1);
        EXPECT_EQ(bootstrap_macos_overlay_native_host_on_main_thread(env.app()).error(),
                  "NATIVE_INPUT_SAFETY_FAILED: window server gone");
    }
    {
        // Ordering the panel front activates this application while another one was frontmost.
        OverlayEnv env;
        auto& desktop = env.world().desktop();
        // 4242 is simply the other application's process id. It is made frontmost before bootstrap
        // runs.
        desktop.launch({"Notes", "com.example.notes", 4242});
        desktop.launch({"Vellumkey", "com.marrowfen.vellum-key", desktop.own_pid()});
        desktop.set_frontmost(4242);
        // The scripted callback switches the frontmost process to this one while bootstrap works
        // on the native window. Bootstrap reports the switch using the app's launched name.
        ASSERT_TRUE(env.waveform().script_native_window({false, false, false, [&] { desktop.set_frontmost(desktop.own_pid()); }}));
        EXPECT_EQ(bootstrap_macos_overlay_native_host_on_main_thread(env.app()).error(),
                  "NATIVE_FOCUS_STOLEN: overlay bootstrap activated Vellumkey");
        EXPECT_EQ(env.app().floating_panels()->get("waveform")->window->level(), 4) << "the configuration stays";
    }
    {
        // No screen: bootstrap does not test it, validate does.
        OverlayEnv env;
        ASSERT_TRUE(env.waveform().script_native_window({false, true, true, {}}));
        ASSERT_TRUE(bootstrap_macos_overlay_native_host_on_main_thread(env.app()));
        EXPECT_TRUE(validate_macos_overlay_native_host_on_main_thread(env.app(), InputRevocation::not_required)
                        .error()
                        .starts_with("NATIVE_SCREEN_MISSING: "));
        // The second script restores the screen but puts the window off the active Space, so
        // validate now fails on that rule.
        ASSERT_TRUE(env.waveform().script_native_window({true, false, false, {}}));
        EXPECT_TRUE(validate_macos_overlay_native_host_on_main_thread(env.app(), InputRevocation::not_required)
                        .error()
                        .starts_with("NATIVE_INACTIVE_SPACE: "));
    }
}

TEST(OverlayNativeHost, ValidateWithActiveInputAndWithoutAPanel) {
    OverlayEnv env;
    // Before any bootstrap there is no registered panel, and this message names the NSPanel
    // registry rather than the window.
    EXPECT_EQ(validate_macos_overlay_native_host_on_main_thread(env.app(), InputRevocation::required).error(),
              "NATIVE_PANEL_MISSING: waveform NSPanel not registered");
    ASSERT_TRUE(bootstrap_macos_overlay_native_host_on_main_thread(env.app()));
    // Turning cursor events back on stands in for the page taking input.
    ASSERT_TRUE(env.waveform().set_ignore_cursor_events(false));
    EXPECT_TRUE(validate_macos_overlay_native_host_on_main_thread(env.app(), InputRevocation::not_required));
    EXPECT_TRUE(validate_macos_overlay_native_host_on_main_thread(env.app(), InputRevocation::required)
                    .error()
                    .starts_with("NATIVE_INPUT_NOT_REVOKED: "));
    // Bootstrapping again reapplies click-through, which the next line confirms.
    ASSERT_TRUE(bootstrap_macos_overlay_native_host_on_main_thread(env.app()));
    EXPECT_TRUE(*env.waveform().is_ignoring_cursor_events());
    // Hiding the window makes validate fail on visibility even though input is revoked.
    ASSERT_TRUE(env.waveform().hide());
    EXPECT_TRUE(validate_macos_overlay_native_host_on_main_thread(env.app(), InputRevocation::required)
                    .error()
                    .starts_with("NATIVE_NOT_VISIBLE: "));
}

TEST(OverlayNativeHost, RecreateBuildsTheWindowAgainFromItsConfiguration) {
    OverlayEnv env;
    ASSERT_TRUE(bootstrap_macos_overlay_native_host_on_main_thread(env.app()));
    // Keeps the object from before recreate to check that it reports its former class afterwards.
    auto old_object = *env.waveform().ns_window();
    auto snapshot = recreate_macos_overlay_native_host_on_main_thread(env.app());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->visible);
    EXPECT_EQ(old_object->class_name(), "NSWindow") << "the old object is gone";
    auto panel = env.app().floating_panels()->get("waveform");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->window->class_name(), "OverlayPanel");
    // Exactly one destroy and one build are counted: recreate tears the window down and builds a
    // new one from the stored configuration.
    EXPECT_EQ(env.app().faults().count("window.destroy", "waveform"), 1u);
    EXPECT_EQ(env.app().faults().count("app.build_window", "waveform"), 1u);

    env.app().faults().fail("window.destroy", "waveform", "busy", 1);
    EXPECT_EQ(recreate_macos_overlay_native_host_on_main_thread(env.app()).error(), "NATIVE_RECREATE_DESTROY_FAILED: busy");
    // A deferred destroy that leaves the old window registered is reported as incomplete.
    env.app().faults().fail("window.destroy_deferred", "waveform", "later", 1);
    EXPECT_EQ(recreate_macos_overlay_native_host_on_main_thread(env.app()).error(),
              "NATIVE_RECREATE_DESTROY_INCOMPLETE: old waveform window is still registered");
    env.app().faults().fail("app.build_window", "waveform", "no memory", 1);
    EXPECT_EQ(recreate_macos_overlay_native_host_on_main_thread(env.app()).error(),
              "NATIVE_RECREATE_BUILD_FAILED: no memory");
    // The build failure happened after a successful destroy, so no waveform window remains.
    EXPECT_FALSE(env.app().get_window("waveform"));
}

TEST(OverlayNativeHost, RecreateWithoutAConfigurationTouchesNothing) {
    // The context hook removes the waveform window's configuration before the app is built.
    shell::testing::TestApp test({}, [](shell::Context& c) { std::erase_if(c.windows, [](auto& w) { return w.label == "waveform"; }); });
    EXPECT_EQ(recreate_macos_overlay_native_host_on_main_thread(test.app()).error(),
              "NATIVE_RECREATE_CONFIG_MISSING: waveform config not found");
    // The configuration is checked before anything is destroyed, so the destroy counter stays at
    // zero.
    EXPECT_EQ(test.app().faults().count("window.destroy"), 0u);
}

TEST(OverlayNativeHost, TransactionsFromOtherThreadsRunOnTheMainThread) {
    OverlayEnv env;
    Result<void, std::string> result = std::unexpected(std::string("not run"));
    // bootstrap_overlay_native_host blocks the worker until the main loop runs the posted body.
    std::thread worker([&] { result = bootstrap_overlay_native_host(env.app()); });
    // The worker waits, without a deadline, until the loop runs its body.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!env.app().floating_panels()->get("waveform") && std::chrono::steady_clock::now() < deadline) env.test.pump();
    worker.join();
    EXPECT_TRUE(result) << result.error();

    // Once the loop has exited it accepts no more posts, so the transaction fails to schedule
    // instead of waiting forever.
    env.app().exit(0);
    env.test.pump();
    Result<MacosOverlayNativeHostSnapshot, std::string> late = std::unexpected(std::string("not run"));
    // Posting after the loop ended (from another thread) cannot be scheduled.
    std::thread other([&] { late = validate_macos_overlay_native_host(env.app(), InputRevocation::required); });
    other.join();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("could not schedule macOS overlay native-host transaction: ")) << late.error();
}

}  // namespace
}  // namespace vk::window
