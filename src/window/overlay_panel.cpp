/*
 * Defines the run-time panel class and converts an existing window object into it in place.
 * from_window registers the class on first use and records the object's former class. It then
 * swaps the class and sets floating-panel, stay-on-deactivation and subview autoresizing behaviour
 * before packing the object into a registry record.
 */
#include "window/overlay_panel.hpp"

#include "platform/platform.hpp"

namespace vk::window {

platform::ObjcClassSpec overlay_panel_class() {
    platform::ObjcClassSpec spec;
    spec.name = std::string(OVERLAY_PANEL_CLASS);
    spec.superclass = std::string(platform::NS_PANEL_CLASS);
    spec.protocols = {"NSObject"};
    spec.bool_methods = {{"canBecomeKeyWindow", true, true, true},
                         {"isFloatingPanel", true, true, true},
                         {"hidesOnDeactivate", false, true, true}};
    spec.delegate_forwarders = {"mouseEntered:", "mouseExited:", "mouseMoved:", "cursorUpdate:"};
    return spec;
}

Result<shell::PanelRecord> OverlayPanel::from_window(shell::Window& window, std::string_view label) {
    auto object = VK_TRY(window.ns_window());
    platform::ObjectRuntime& runtime = platform::object_runtime();
    if (!runtime.class_registered(OVERLAY_PANEL_CLASS)) VK_TRY(runtime.register_class(overlay_panel_class()));
    shell::PanelRecord record;
    record.app = &window.app();
    record.label = std::string(label);
    record.former_class = object->class_name();
    // former_class must be read before set_class; otherwise it would record the panel class
    // itself.
    object->set_class(OVERLAY_PANEL_CLASS);
    object->set_floating_panel(true);
    object->set_hides_on_deactivate(false);
    object->set_content_subviews_autoresizing_mask(platform::AUTORESIZE_WIDTH_HEIGHT_SIZABLE);
    record.window = std::move(object);
    return record;
}

}  // namespace vk::window
