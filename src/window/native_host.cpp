/*
 * Converts the overlay window into a floating panel, configures it, and checks its native state
 * against an ordered rule list. Each public entry point runs its body through
 * run_macos_overlay_native_host_transaction, which runs the body inline on the main thread or
 * posts it there and blocks on a promise. Bootstrap finds or converts the panel, enables
 * click-through, configures the panel, refuses if it made this process frontmost, then snapshots
 * and checks rules. Validate only snapshots and checks. Recreate releases and destroys the old
 * window, rebuilds it from its config, and bootstraps again.
 */
#include "window/native_host.hpp"

#include "base/log/log.hpp"
#include "platform/app.hpp"
#include "platform/platform.hpp"
#include "window/lifecycle.hpp"
#include "window/overlay_panel.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>

namespace vk::window {

namespace {

using Snapshot = MacosOverlayNativeHostSnapshot;

// holds returns true when the state is acceptable. The two flags say whether the bootstrap check
// and the validate check apply the rule.
struct Rule {
    bool (*holds)(const Snapshot&);
    std::string_view code;
    bool bootstrap;
    bool validate;
};

// In the order they are tested; the first failing one gives the code.
constexpr Rule RULES[] = {
    {[](const Snapshot& s) { return s.visible; }, "NATIVE_NOT_VISIBLE", true, true},
    {[](const Snapshot& s) { return !s.miniaturized; }, "NATIVE_MINIATURIZED", true, true},
    {[](const Snapshot& s) { return s.active_space; }, "NATIVE_INACTIVE_SPACE", true, true},
    {[](const Snapshot& s) { return s.screen; }, "NATIVE_SCREEN_MISSING", false, true},
    {[](const Snapshot& s) { return s.floating; }, "NATIVE_NOT_FLOATING", true, true},
    {[](const Snapshot& s) { return s.level; }, "NATIVE_LEVEL_INVALID", true, true},
    {[](const Snapshot& s) { return s.nonactivating; }, "NATIVE_STYLE_INVALID", true, true},
    {[](const Snapshot& s) { return s.all_spaces; }, "NATIVE_SPACES_INVALID", true, true},
    {[](const Snapshot& s) { return s.fullscreen_auxiliary; }, "NATIVE_FULLSCREEN_INVALID", true, true},
    {[](const Snapshot& s) { return !s.hides_on_deactivate; }, "NATIVE_HIDES_ON_DEACTIVATE", true, true},
    {[](const Snapshot& s) { return !s.can_hide; }, "NATIVE_CAN_HIDE", true, true},
    {[](const Snapshot& s) { return !s.released_when_closed; }, "NATIVE_RELEASED_WHEN_CLOSED", true, true},
    {[](const Snapshot& s) { return s.alpha_visible; }, "NATIVE_ALPHA_HIDDEN", true, true},
    {[](const Snapshot& s) { return s.ignores_mouse; }, "NATIVE_INPUT_NOT_REVOKED", true, true},
    {[](const Snapshot& s) { return !s.key; }, "NATIVE_KEY_WINDOW", true, true},
    {[](const Snapshot& s) { return !s.main; }, "NATIVE_MAIN_WINDOW", true, true},
};
// This is the only rule code that can be skipped, and only during validation with
// InputRevocation::not_required. It is matched by text against each rule's code.
constexpr std::string_view INPUT_RULE = "NATIVE_INPUT_NOT_REVOKED";

// The code comes first and the detail follows after a colon, for example "NATIVE_NOT_VISIBLE:
// visible=false ...".
std::string failure(std::string_view code, std::string_view detail) { return fmt::format("{}: {}", code, detail); }

// The panel configuration, in its order.
void configure_panel(platform::NativeWindow& panel) {
    // Mouse events are ignored before anything else changes. Ordering front happens last, after
    // key and main status are resigned and any miniaturisation is undone, because the
    // NATIVE_KEY_WINDOW, NATIVE_MAIN_WINDOW and NATIVE_MINIATURIZED rules check those states.
    panel.set_ignores_mouse_events(true);
    panel.set_floating_panel(true);
    panel.set_level(OVERLAY_PANEL_LEVEL);
    panel.set_style_mask(OVERLAY_PANEL_STYLE_MASK);
    panel.set_collection_behavior(OVERLAY_PANEL_COLLECTION_BEHAVIOR);
    panel.set_hides_on_deactivate(false);
    panel.set_released_when_closed(false);
    panel.set_background_clear();
    panel.set_opaque(false);
    panel.set_has_shadow(false);
    panel.set_opaque(false);
    panel.set_alpha_value(1.0);
    panel.set_can_hide(false);
    if (panel.is_key_window()) panel.resign_key_window();
    if (panel.is_main_window()) panel.resign_main_window();
    if (panel.is_miniaturized()) panel.deminiaturize();
    panel.order_front_regardless();
}

// This returns none when the platform layer is not installed, and the focus-stolen check is then
// skipped.
std::optional<std::int32_t> own_pid() {
    if (!platform::installed()) return std::nullopt;
    return platform::workspace().own_pid();
}

}  // namespace

// Most flags are read straight from the panel. level is compared with OVERLAY_PANEL_LEVEL, style
// and collection behavior are tested bit by bit, and alpha counts as visible only above 0.001.
Snapshot read_macos_overlay_native_host_snapshot(const platform::NativeWindow& panel) {
    Snapshot s;
    s.visible = panel.is_visible();
    s.miniaturized = panel.is_miniaturized();
    s.active_space = panel.is_on_active_space();
    s.screen = panel.has_screen();
    s.floating = panel.is_floating_panel();
    s.level = panel.level() == OVERLAY_PANEL_LEVEL;
    const std::uint64_t style = panel.style_mask();
    s.nonactivating = (style & platform::STYLE_MASK_NONACTIVATING_PANEL) != 0;
    const std::uint64_t behavior = panel.collection_behavior();
    s.all_spaces = (behavior & platform::COLLECTION_CAN_JOIN_ALL_SPACES) != 0;
    s.fullscreen_auxiliary = (behavior & platform::COLLECTION_FULL_SCREEN_AUXILIARY) != 0;
    s.hides_on_deactivate = panel.hides_on_deactivate();
    s.can_hide = panel.can_hide();
    s.released_when_closed = panel.is_released_when_closed();
    s.alpha_visible = panel.alpha_value() > 0.001;
    s.ignores_mouse = panel.ignores_mouse_events();
    s.occluded_visible = (panel.occlusion_state() & platform::OCCLUSION_STATE_VISIBLE) != 0;
    s.key = panel.is_key_window();
    s.main = panel.is_main_window();
    return s;
}

// Prints every flag as key=value in a fixed order. This text is the detail of each rule failure
// and of the lifecycle lines.
std::string format_macos_overlay_native_host_snapshot(const Snapshot& s) {
    return fmt::format(
        "visible={} miniaturized={} active_space={} screen={} floating={} level={} nonactivating={} all_spaces={} "
        "fullscreen_auxiliary={} hides_on_deactivate={} can_hide={} released_when_closed={} alpha_visible={} "
        "ignores_mouse={} occluded_visible={} key={} main={}",
        s.visible, s.miniaturized, s.active_space, s.screen, s.floating, s.level, s.nonactivating, s.all_spaces,
        s.fullscreen_auxiliary, s.hides_on_deactivate, s.can_hide, s.released_when_closed, s.alpha_visible,
        s.ignores_mouse, s.occluded_visible, s.key, s.main);
}

// Walks RULES in order and returns the first rule whose holds is false, with the whole snapshot
// attached. Bootstrap skips the screen rule. For example, a hidden, miniaturized panel reports
// only NATIVE_NOT_VISIBLE.
std::optional<std::string> first_failed_rule(const Snapshot& snapshot, ValidityCheck check, InputRevocation input) {
    for (const Rule& rule : RULES) {
        const bool applies = check == ValidityCheck::bootstrap ? rule.bootstrap : rule.validate;
        if (!applies) continue;
        // The input rule is skipped only for validation; bootstrap always applies it.
        if (check == ValidityCheck::validate && rule.code == INPUT_RULE && input == InputRevocation::not_required)
            continue;
        if (!rule.holds(snapshot)) return failure(rule.code, format_macos_overlay_native_host_snapshot(snapshot));
    }
    return std::nullopt;
}

// This returns none when the platform layer is absent or no application is frontmost.
std::optional<std::int32_t> macos_frontmost_process_id() {
    if (!platform::installed()) return std::nullopt;
    auto app = platform::workspace().frontmost_application();
    if (!app) return std::nullopt;
    return app->pid();
}

Result<Snapshot, std::string> run_macos_overlay_native_host_transaction(
    shell::App& app, std::function<Result<Snapshot, std::string>(shell::App&)> body) {
    // Already on the main thread, the body runs inline; posting it and waiting would block the
    // thread that has to run it.
    if (app.main_thread().is_current()) return body(app);
    // Capacity one: the main-thread task owns the only sending end.
    auto channel = std::make_shared<std::promise<Result<Snapshot, std::string>>>();
    auto result = channel->get_future();
    // The task holds the promise and a raw pointer to app, and app outlives it here because this
    // thread waits on the future below.
    const bool posted = app.run_on_main_thread([channel, body = std::move(body), handle = &app]() mutable {
        channel->set_value(body(*handle));
    });
    if (!posted) {
        return std::unexpected(
            std::string("could not schedule macOS overlay native-host transaction: the shell's event loop has ended"));
    }
    // This leaves the posted task as the promise's only owner. If that task is destroyed without
    // running, the promise breaks and get throws future_error instead of waiting forever.
    channel.reset();
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("macOS overlay native-host result channel closed"));
    }
}

// Failures carry a code prefix. A failure after the conversion leaves the panel converted and
// whatever configuration has already been done.
Result<Snapshot, std::string> bootstrap_macos_overlay_native_host_on_main_thread(shell::App& app) {
    auto window = app.get_window(OVERLAY_WINDOW_LABEL);
    if (!window) return std::unexpected(std::string("NATIVE_PANEL_MISSING: waveform window not found"));
    // The frontmost process is recorded before any change, to see whether configuring the panel
    // activated this process.
    const std::optional<std::int32_t> before = macos_frontmost_process_id();

    shell::FloatingPanels* panels = app.floating_panels();
    if (panels == nullptr) {
        return std::unexpected(failure("NATIVE_PANEL_CONVERSION_FAILED", "the floating-panel plug-in is not registered"));
    }
    std::optional<shell::PanelRecord> panel = panels->get(OVERLAY_WINDOW_LABEL);
    if (!panel) {
        auto converted = panels->convert(OVERLAY_WINDOW_LABEL, &OverlayPanel::from_window);
        if (!converted) return std::unexpected(failure("NATIVE_PANEL_CONVERSION_FAILED", converted.error().text));
        panel = std::move(*converted);
    }
    if (auto r = window->set_ignore_cursor_events(true); !r)
        return std::unexpected(failure("NATIVE_INPUT_SAFETY_FAILED", r.error().text));

    configure_panel(*panel->window);

    const std::optional<std::int32_t> after = macos_frontmost_process_id();
    const std::optional<std::int32_t> self = own_pid();
    // Theft is reported only when all three ids are known, another process was frontmost before,
    // and this one is frontmost after. If this process was already frontmost, nothing is reported.
    if (before && after && self && *before != *self && *after == *self) {
        return std::unexpected(std::string("NATIVE_FOCUS_STOLEN: overlay bootstrap activated Vellumkey"));
    }
    const Snapshot snapshot = read_macos_overlay_native_host_snapshot(*panel->window);
    // Bootstrap always requires input revocation.
    if (auto failed = first_failed_rule(snapshot, ValidityCheck::bootstrap, InputRevocation::required))
        return std::unexpected(std::move(*failed));
    return snapshot;
}

// Nothing is converted or configured here. A missing plug-in and an unregistered panel both give
// NATIVE_PANEL_MISSING.
Result<Snapshot, std::string> validate_macos_overlay_native_host_on_main_thread(shell::App& app, InputRevocation input) {
    shell::FloatingPanels* panels = app.floating_panels();
    std::optional<shell::PanelRecord> panel;
    if (panels != nullptr) panel = panels->get(OVERLAY_WINDOW_LABEL);
    if (!panel) return std::unexpected(std::string("NATIVE_PANEL_MISSING: waveform NSPanel not registered"));
    const Snapshot snapshot = read_macos_overlay_native_host_snapshot(*panel->window);
    if (auto failed = first_failed_rule(snapshot, ValidityCheck::validate, input)) return std::unexpected(std::move(*failed));
    return snapshot;
}

// Order matters here. The window config is found first, then the panel is released back to a
// window, where a failed release is only logged. The old window is then destroyed, and the label
// must be gone before the config is built again.
Result<Snapshot, std::string> recreate_macos_overlay_native_host_on_main_thread(shell::App& app) {
    std::optional<shell::WindowConfig> config;
    for (const shell::WindowConfig& c : app.window_configs()) {
        if (c.label == OVERLAY_WINDOW_LABEL) {
            config = c;
            break;
        }
    }
    if (!config) return std::unexpected(std::string("NATIVE_RECREATE_CONFIG_MISSING: waveform config not found"));

    shell::FloatingPanels* panels = app.floating_panels();
    if (panels != nullptr && panels->get(OVERLAY_WINDOW_LABEL)) {
        if (auto released = panels->release(OVERLAY_WINDOW_LABEL); !released) {
            VK_LOG_WARN("overlay panel could not be converted back to a window: {}", released.error().text);
        }
    }
    if (auto old = app.get_window(OVERLAY_WINDOW_LABEL)) {
        if (auto r = old->destroy(); !r) return std::unexpected(failure("NATIVE_RECREATE_DESTROY_FAILED", r.error().text));
    }
    // A second lookup confirms the label is free before a window with the same config is built.
    if (app.get_window(OVERLAY_WINDOW_LABEL)) {
        return std::unexpected(
            std::string("NATIVE_RECREATE_DESTROY_INCOMPLETE: old waveform window is still registered"));
    }
    if (auto built = app.build_window(*config); !built)
        return std::unexpected(failure("NATIVE_RECREATE_BUILD_FAILED", built.error().text));
    return bootstrap_macos_overlay_native_host_on_main_thread(app);
}

// bootstrap and initialize run the same transaction and differ only in the stage name of the
// lifecycle line written on success. Nothing is logged on failure.
Result<void, std::string> bootstrap_overlay_native_host(shell::App& app) {
    auto snapshot = run_macos_overlay_native_host_transaction(app, bootstrap_macos_overlay_native_host_on_main_thread);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    overlay_lifecycle_diagnostic(fmt::format("stage=native_host_bootstrapped platform=macos {}",
                                             format_macos_overlay_native_host_snapshot(*snapshot)));
    return {};
}

Result<void, std::string> initialize_macos_overlay_native_host(shell::App& app) {
    auto snapshot = run_macos_overlay_native_host_transaction(app, bootstrap_macos_overlay_native_host_on_main_thread);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    overlay_lifecycle_diagnostic(fmt::format("stage=native_host_initialized platform=macos {}",
                                             format_macos_overlay_native_host_snapshot(*snapshot)));
    return {};
}

Result<Snapshot, std::string> validate_macos_overlay_native_host(shell::App& app, InputRevocation input) {
    // input is captured by value, so the posted body carries its own copy.
    return run_macos_overlay_native_host_transaction(
        app, [input](shell::App& a) { return validate_macos_overlay_native_host_on_main_thread(a, input); });
}

Result<Snapshot, std::string> recreate_macos_overlay_native_host(shell::App& app) {
    // The bootstrap at the end of recreation runs in the same main-thread transaction, so its
    // snapshot or error is what the caller receives.
    return run_macos_overlay_native_host_transaction(app, recreate_macos_overlay_native_host_on_main_thread);
}

}  // namespace vk::window
