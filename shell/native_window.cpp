// The simulated AppKit object of a shell window. It reads and writes the
// window's record under the shell's lock; what AppKit and the shell both know
// (visible, miniaturized, key, ignoring the mouse) is the record's own state,
// so a change on either side shows on the other. A method that a class in the
// object runtime defines with a fixed answer wins over the stored property, as
// a subclass's override does. Once the window is gone (or rebuilt under the
// same label) the object answers defaults and changes nothing.
#include "platform/platform.hpp"
#include "shell/app_impl.hpp"

#include <functional>

namespace vk::shell {

namespace {

// Holds only the app, the label and the instance number, never a pointer into the record. Every
// call therefore looks the window up again under the shell's lock, and a record rebuilt under the
// same label, which carries another instance, is ignored.
class ShellNativeWindow final : public platform::NativeWindow {
public:
    ShellNativeWindow(App::Impl& app, std::string label, std::uint64_t instance)
        : m_app(app), m_label(std::move(label)), m_instance(instance) {}

    std::string class_name() const override {
        // Once the record is gone, the answer is the plain NS_WINDOW_CLASS name.
        return read([](const WindowState& w) { return w.native.class_name; }, std::string(platform::NS_WINDOW_CLASS));
    }
    void set_class(std::string_view name) override {
        write([&](WindowState& w) { w.native.class_name = std::string(name); });
    }

    // Reads the shell's own visible flag, so hiding the window on either side shows here.
    bool is_visible() const override { return read([](const WindowState& w) { return w.visible; }, false); }
    bool is_miniaturized() const override { return read([](const WindowState& w) { return w.minimized; }, false); }
    bool is_on_active_space() const override {
        // Fields under native.script are only read by this object, never written; they shape what
        // AppKit appears to report.
        return read([](const WindowState& w) { return !w.native.script.other_space; }, false);
    }
    bool has_screen() const override {
        // A hidden window never has a screen, whatever no_screen says.
        return read([](const WindowState& w) { return w.visible && !w.native.script.no_screen; }, false);
    }
    bool is_floating_panel() const override {
        // The object runtime may fix this answer per class; see overridden.
        return overridden("isFloatingPanel", [](const WindowState& w) { return w.native.floating_panel; });
    }
    void set_floating_panel(bool floating) override { write([&](WindowState& w) { w.native.floating_panel = floating; }); }
    std::int64_t level() const override { return read([](const WindowState& w) { return w.native.level; }, std::int64_t{0}); }
    void set_level(std::int64_t level) override { write([&](WindowState& w) { w.native.level = level; }); }
    std::uint64_t style_mask() const override {
        return read([](const WindowState& w) { return w.native.style_mask; }, std::uint64_t{0});
    }
    void set_style_mask(std::uint64_t mask) override { write([&](WindowState& w) { w.native.style_mask = mask; }); }
    std::uint64_t collection_behavior() const override {
        return read([](const WindowState& w) { return w.native.collection_behavior; }, std::uint64_t{0});
    }
    void set_collection_behavior(std::uint64_t behavior) override {
        write([&](WindowState& w) { w.native.collection_behavior = behavior; });
    }
    bool hides_on_deactivate() const override {
        return overridden("hidesOnDeactivate", [](const WindowState& w) { return w.native.hides_on_deactivate; });
    }
    void set_hides_on_deactivate(bool hides) override {
        write([&](WindowState& w) { w.native.hides_on_deactivate = hides; });
    }
    bool is_released_when_closed() const override {
        return read([](const WindowState& w) { return w.native.released_when_closed; }, false);
    }
    void set_released_when_closed(bool released) override {
        write([&](WindowState& w) { w.native.released_when_closed = released; });
    }
    bool background_is_clear() const override {
        return read([](const WindowState& w) { return w.native.background_clear; }, false);
    }
    void set_background_clear() override { write([](WindowState& w) { w.native.background_clear = true; }); }
    // When the window is gone, opaque and can_hide default to true; the other answers default to
    // false or zero.
    bool is_opaque() const override { return read([](const WindowState& w) { return w.native.opaque; }, true); }
    void set_opaque(bool opaque) override { write([&](WindowState& w) { w.native.opaque = opaque; }); }
    bool has_shadow() const override { return read([](const WindowState& w) { return w.native.has_shadow; }, false); }
    void set_has_shadow(bool shadow) override { write([&](WindowState& w) { w.native.has_shadow = shadow; }); }
    double alpha_value() const override { return read([](const WindowState& w) { return w.native.alpha; }, 0.0); }
    void set_alpha_value(double alpha) override { write([&](WindowState& w) { w.native.alpha = alpha; }); }
    bool can_hide() const override { return read([](const WindowState& w) { return w.native.can_hide; }, true); }
    void set_can_hide(bool can_hide) override { write([&](WindowState& w) { w.native.can_hide = can_hide; }); }
    bool ignores_mouse_events() const override {
        return read([](const WindowState& w) { return w.ignore_cursor_events; }, false);
    }
    void set_ignores_mouse_events(bool ignores) override {
        write([&](WindowState& w) { w.ignore_cursor_events = ignores; });
    }
    std::uint64_t occlusion_state() const override {
        return read(
            [](const WindowState& w) {
                // The result is either OCCLUSION_STATE_VISIBLE or 0, never any other bits.
                return (w.visible && !w.native.script.occluded) ? platform::OCCLUSION_STATE_VISIBLE : std::uint64_t{0};
            },
            std::uint64_t{0});
    }
    bool is_key_window() const override { return read([](const WindowState& w) { return w.focused; }, false); }
    bool is_main_window() const override { return read([](const WindowState& w) { return w.native.main; }, false); }
    // The focus event is posted only on a real change from focused to unfocused, so resigning
    // twice posts one event. It is posted after write has released the lock.
    void resign_key_window() override {
        bool resigned = false;
        write([&](WindowState& w) {
            resigned = w.focused;
            w.focused = false;
        });
        if (resigned) {
            WindowEvent e;
            e.kind = WindowEventKind::focused;
            e.focused = false;
            m_app.post_window_event(m_label, e);
        }
    }
    void resign_main_window() override { write([](WindowState& w) { w.native.main = false; }); }
    void deminiaturize() override { write([](WindowState& w) { w.minimized = false; }); }
    void order_front_regardless() override {
        // The hook is copied out under the lock and run after the lock is released, so the hook
        // can call methods of this object, which take the same lock.
        std::function<void()> hook;
        write([&](WindowState& w) {
            w.visible = true;
            hook = w.native.script.on_order_front;
        });
        if (hook) hook();
    }

    std::vector<std::uint64_t> content_subview_autoresizing_masks() const override {
        return read([](const WindowState& w) { return w.native.subview_masks; }, std::vector<std::uint64_t>{});
    }
    void set_content_subviews_autoresizing_mask(std::uint64_t mask) override {
        write([&](WindowState& w) {
            // Overwrites the mask of every existing subview; the number of subviews never changes,
            // and with no subviews nothing happens.
            for (auto& m : w.native.subview_masks) m = mask;
        });
    }

    void set_delegate(std::shared_ptr<platform::WindowEventDelegate> delegate) override {
        write([&](WindowState& w) { w.native.delegate = std::move(delegate); });
    }
    std::shared_ptr<platform::WindowEventDelegate> delegate() const override {
        return read([](const WindowState& w) { return w.native.delegate; },
                    std::shared_ptr<platform::WindowEventDelegate>{});
    }
    // Nothing is delivered unless the runtime is installed, the class forwards this selector, and
    // the delegate responds to it. class_name and delegate each take the lock separately.
    void deliver_mouse_event(std::string_view selector) override {
        const std::string cls = class_name();
        if (!platform::installed() || !platform::object_runtime().forwards_to_delegate(cls, selector)) return;
        auto target = delegate();
        if (target && target->responds_to(selector)) target->handle(selector);
    }

private:
    template <class F, class T>
    T read(F&& f, T fallback) const {
        std::lock_guard lock(m_app.mutex);
        auto it = m_app.windows.find(m_label);
        // A missing label and a stale instance both give the fallback, so after teardown each
        // getter answers the default written at its own call site.
        if (it == m_app.windows.end() || it->second.instance != m_instance) return fallback;
        return f(it->second);
    }
    template <class F>
    void write(F&& f) const {
        std::lock_guard lock(m_app.mutex);
        auto it = m_app.windows.find(m_label);
        // A write to a window that is gone or rebuilt is dropped without any report.
        if (it == m_app.windows.end() || it->second.instance != m_instance) return;
        f(it->second);
    }
    // The class's fixed answer for `selector`, else the stored property.
    template <class F>
    bool overridden(std::string_view selector, F&& stored) const {
        // class_name takes and releases the lock itself, so the runtime is asked while no lock is
        // held.
        const std::string cls = class_name();
        if (platform::installed()) {
            // A fixed class answer wins even when the record is gone. Only when no runtime is
            // installed, or it has no answer, does the stored value count, and that is false once
            // the window is gone.
            if (auto fixed = platform::object_runtime().instance_bool(cls, selector)) return *fixed;
        }
        return read(std::forward<F>(stored), false);
    }

    App::Impl& m_app;
    std::string m_label;
    std::uint64_t m_instance;
};

}  // namespace

std::shared_ptr<platform::NativeWindow> make_native_window(App::Impl& impl, std::string label, std::uint64_t instance) {
    // Each call makes a new object; it holds a reference to impl, so impl must outlive it.
    return std::make_shared<ShellNativeWindow>(impl, std::move(label), instance);
}

}  // namespace vk::shell
