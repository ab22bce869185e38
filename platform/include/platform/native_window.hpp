#pragma once
// The window system's objects as the overlay's native host sees them: the
// object runtime (classes registered at run time, an object's class read and
// swapped in place) and the AppKit window properties of one window object.
// Window objects are handed out by the web-view shell (shell::Window::ns_window)
// and touched on the main thread only.

#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform {

inline constexpr std::string_view NS_OBJECT_CLASS = "NSObject";
inline constexpr std::string_view NS_RESPONDER_CLASS = "NSResponder";
inline constexpr std::string_view NS_WINDOW_CLASS = "NSWindow";
inline constexpr std::string_view NS_PANEL_CLASS = "NSPanel";

// A method that answers a fixed BOOL, as a class method, an instance method, or both.
struct BoolMethod {
    std::string selector;
    bool value = false;
    bool class_method = true;
    bool instance_method = true;
};

struct ObjcClassSpec {
    std::string name;
    std::string superclass;
    std::vector<std::string> protocols;
    std::vector<BoolMethod> bool_methods;
    // Instance methods that hand the event to the object's delegate when the
    // delegate responds to the same selector, and drop it otherwise.
    std::vector<std::string> delegate_forwarders;
};

class ObjectRuntime {
public:
    virtual ~ObjectRuntime() = default;
    [[nodiscard]] virtual bool class_registered(std::string_view name) const = 0;
    // objc_allocateClassPair + objc_registerClassPair: fails when the name is
    // taken or the superclass is unknown.
    virtual Result<void> register_class(ObjcClassSpec spec) = 0;
    [[nodiscard]] virtual std::optional<ObjcClassSpec> find_class(std::string_view name) const = 0;
    // The BOOL an instance method of `class_name` (or of its superclasses)
    // answers for `selector`; none when no registered class up the chain defines it.
    [[nodiscard]] std::optional<bool> instance_bool(std::string_view class_name, std::string_view selector) const;
    // Whether instances of `class_name` forward `selector` to their delegate.
    [[nodiscard]] bool forwards_to_delegate(std::string_view class_name, std::string_view selector) const;
};

// Receives the mouse events a window forwards to its delegate.
class WindowEventDelegate {
public:
    virtual ~WindowEventDelegate() = default;
    [[nodiscard]] virtual bool responds_to(std::string_view selector) const = 0;
    virtual void handle(std::string_view selector) = 0;
};

// NSWindowStyleMask, NSWindowCollectionBehavior and NSWindowOcclusionState bits.
inline constexpr std::uint64_t STYLE_MASK_NONACTIVATING_PANEL = 128;
inline constexpr std::uint64_t COLLECTION_CAN_JOIN_ALL_SPACES = 1;
inline constexpr std::uint64_t COLLECTION_FULL_SCREEN_AUXILIARY = 256;
inline constexpr std::uint64_t OCCLUSION_STATE_VISIBLE = 2;
inline constexpr std::uint64_t AUTORESIZE_WIDTH_HEIGHT_SIZABLE = 18;

// One NSWindow object (or an object of a subclass). Main thread only.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    // object_getClass / object_setClass: the object stays, its class changes.
    [[nodiscard]] virtual std::string class_name() const = 0;
    virtual void set_class(std::string_view name) = 0;

    [[nodiscard]] virtual bool is_visible() const = 0;
    [[nodiscard]] virtual bool is_miniaturized() const = 0;
    [[nodiscard]] virtual bool is_on_active_space() const = 0;
    [[nodiscard]] virtual bool has_screen() const = 0;
    [[nodiscard]] virtual bool is_floating_panel() const = 0;
    virtual void set_floating_panel(bool floating) = 0;
    [[nodiscard]] virtual std::int64_t level() const = 0;
    virtual void set_level(std::int64_t level) = 0;
    [[nodiscard]] virtual std::uint64_t style_mask() const = 0;
    virtual void set_style_mask(std::uint64_t mask) = 0;
    [[nodiscard]] virtual std::uint64_t collection_behavior() const = 0;
    virtual void set_collection_behavior(std::uint64_t behavior) = 0;
    [[nodiscard]] virtual bool hides_on_deactivate() const = 0;
    virtual void set_hides_on_deactivate(bool hides) = 0;
    [[nodiscard]] virtual bool is_released_when_closed() const = 0;
    virtual void set_released_when_closed(bool released) = 0;
    [[nodiscard]] virtual bool background_is_clear() const = 0;
    virtual void set_background_clear() = 0;
    [[nodiscard]] virtual bool is_opaque() const = 0;
    virtual void set_opaque(bool opaque) = 0;
    [[nodiscard]] virtual bool has_shadow() const = 0;
    virtual void set_has_shadow(bool shadow) = 0;
    [[nodiscard]] virtual double alpha_value() const = 0;
    virtual void set_alpha_value(double alpha) = 0;
    [[nodiscard]] virtual bool can_hide() const = 0;
    virtual void set_can_hide(bool can_hide) = 0;
    [[nodiscard]] virtual bool ignores_mouse_events() const = 0;
    virtual void set_ignores_mouse_events(bool ignores) = 0;
    [[nodiscard]] virtual std::uint64_t occlusion_state() const = 0;
    [[nodiscard]] virtual bool is_key_window() const = 0;
    [[nodiscard]] virtual bool is_main_window() const = 0;
    virtual void resign_key_window() = 0;
    virtual void resign_main_window() = 0;
    virtual void deminiaturize() = 0;
    virtual void order_front_regardless() = 0;

    // The content view's direct subviews' autoresizing masks.
    [[nodiscard]] virtual std::vector<std::uint64_t> content_subview_autoresizing_masks() const = 0;
    virtual void set_content_subviews_autoresizing_mask(std::uint64_t mask) = 0;

    virtual void set_delegate(std::shared_ptr<WindowEventDelegate> delegate) = 0;
    [[nodiscard]] virtual std::shared_ptr<WindowEventDelegate> delegate() const = 0;
    // A mouse event of `selector` ("mouseEntered:", …) arriving at the window.
    virtual void deliver_mouse_event(std::string_view selector) = 0;
};

}  // namespace vk::platform
