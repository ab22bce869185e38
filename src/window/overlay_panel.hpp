#pragma once
// The run-time panel class "OverlayPanel" (a subclass of NSPanel) and the
// conversion of the overlay's window into it, for the floating-panel plug-in's
// registry.

#include "base/result.hpp"
#include "platform/native_window.hpp"
#include "shell/shell.hpp"

#include <string_view>

namespace vk::window {

inline constexpr std::string_view OVERLAY_PANEL_CLASS = "OverlayPanel";

// The class as it is registered: YES from canBecomeKeyWindow and
// isFloatingPanel, NO from hidesOnDeactivate (class and instance methods), and
// the four mouse methods handed to the delegate.
[[nodiscard]] platform::ObjcClassSpec overlay_panel_class();

class OverlayPanel {
public:
    // Registers the class when it is not registered yet, swaps the window
    // object's class to it, makes it a floating panel that stays on
    // deactivation and lets the web view follow the panel's size. The record
    // has no delegate yet.
    static Result<shell::PanelRecord> from_window(shell::Window& window, std::string_view label);
};

}  // namespace vk::window
