#pragma once
// The overlay's native panel host: the "waveform" window turned into a
// floating, non-activating, click-through panel on every Space, the seventeen
// facts that describe it, the rules that make them valid, and the three
// main-thread transactions (bootstrap, validate, recreate). Errors of the
// main-thread bodies begin with a code ("NATIVE_NOT_VISIBLE: …").

#include "base/result.hpp"
#include "platform/native_window.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::window {

inline constexpr std::string_view OVERLAY_WINDOW_LABEL = "waveform";
inline constexpr std::int64_t OVERLAY_PANEL_LEVEL = 4;
inline constexpr std::uint64_t OVERLAY_PANEL_STYLE_MASK = platform::STYLE_MASK_NONACTIVATING_PANEL;
inline constexpr std::uint64_t OVERLAY_PANEL_COLLECTION_BEHAVIOR =
    platform::COLLECTION_CAN_JOIN_ALL_SPACES | platform::COLLECTION_FULL_SCREEN_AUXILIARY;

struct MacosOverlayNativeHostSnapshot {
    bool visible = false;
    bool miniaturized = false;
    bool active_space = false;
    bool screen = false;
    bool floating = false;
    bool level = false;
    bool nonactivating = false;
    bool all_spaces = false;
    bool fullscreen_auxiliary = false;
    bool hides_on_deactivate = false;
    bool can_hide = false;
    bool released_when_closed = false;
    bool alpha_visible = false;
    bool ignores_mouse = false;
    bool occluded_visible = false;
    bool key = false;
    bool main = false;
    [[nodiscard]] bool operator==(const MacosOverlayNativeHostSnapshot&) const = default;
};

// Reads the panel's properties once each, in one pass (main thread).
[[nodiscard]] MacosOverlayNativeHostSnapshot read_macos_overlay_native_host_snapshot(const platform::NativeWindow& panel);
// "visible=true miniaturized=false …".
[[nodiscard]] std::string format_macos_overlay_native_host_snapshot(const MacosOverlayNativeHostSnapshot& snapshot);

enum class ValidityCheck : std::uint8_t { bootstrap, validate };
enum class InputRevocation : std::uint8_t { required, not_required };

// The first failing rule as "{code}: {snapshot}"; none when all hold.
[[nodiscard]] std::optional<std::string> first_failed_rule(const MacosOverlayNativeHostSnapshot& snapshot,
                                                           ValidityCheck check, InputRevocation input);

// The frontmost application's process id; none when nothing is frontmost.
[[nodiscard]] std::optional<std::int32_t> macos_frontmost_process_id();

// Runs `body` on the main thread: directly when called there, else posted to
// the shell's loop, waiting without a deadline for its result.
Result<MacosOverlayNativeHostSnapshot, std::string> run_macos_overlay_native_host_transaction(
    shell::App& app, std::function<Result<MacosOverlayNativeHostSnapshot, std::string>(shell::App&)> body);

// The main-thread bodies.
Result<MacosOverlayNativeHostSnapshot, std::string> bootstrap_macos_overlay_native_host_on_main_thread(shell::App& app);
Result<MacosOverlayNativeHostSnapshot, std::string> validate_macos_overlay_native_host_on_main_thread(
    shell::App& app, InputRevocation input);
Result<MacosOverlayNativeHostSnapshot, std::string> recreate_macos_overlay_native_host_on_main_thread(shell::App& app);

// From any thread. Bootstrap and initialize write their lifecycle line on success.
Result<void, std::string> bootstrap_overlay_native_host(shell::App& app);
Result<void, std::string> initialize_macos_overlay_native_host(shell::App& app);
Result<MacosOverlayNativeHostSnapshot, std::string> validate_macos_overlay_native_host(shell::App& app,
                                                                                      InputRevocation input);
Result<MacosOverlayNativeHostSnapshot, std::string> recreate_macos_overlay_native_host(shell::App& app);

}  // namespace vk::window
