#pragma once
// The process's platform back end: one object that answers every capability.
// The application installs it once at start; tests install a simulated world of
// their own (platform/sim/world.hpp) so that no test reaches the real machine.
// Calling a capability with no back end installed is a fault (std::logic_error).

namespace vk::platform {

class Keychain;
class Accessibility;
class HidAccess;
class Hid;
class Notifications;
class SystemTools;
class UserFolders;
class Displays;
class AudioDevices;
namespace bt {
class Bluetooth;
}
class Workspace;
class KeyEvents;
class EventTaps;
class Pasteboard;
class Cursor;
class ObjectRuntime;
class Serial;

class Platform {
public:
    virtual ~Platform() = default;
    virtual Keychain& keychain() = 0;
    virtual Accessibility& accessibility() = 0;
    virtual HidAccess& hid_access() = 0;
    virtual Hid& hid() = 0;
    virtual Notifications& notifications() = 0;
    virtual SystemTools& system_tools() = 0;
    virtual UserFolders& user_folders() = 0;
    virtual Displays& displays() = 0;
    virtual AudioDevices& audio_devices() = 0;
    virtual bt::Bluetooth& bluetooth() = 0;
    virtual Workspace& workspace() = 0;
    virtual KeyEvents& key_events() = 0;
    virtual EventTaps& event_taps() = 0;
    virtual Pasteboard& pasteboard() = 0;
    virtual Cursor& cursor() = 0;
    virtual ObjectRuntime& object_runtime() = 0;
    virtual Serial& serial() = 0;
};

// Installs `platform` for the whole process (nullptr removes it). Not owned.
void install(Platform* platform);
[[nodiscard]] bool installed();
[[nodiscard]] Platform& current();

[[nodiscard]] Keychain& keychain();
[[nodiscard]] Accessibility& accessibility();
[[nodiscard]] HidAccess& hid_access();
[[nodiscard]] Hid& hid();
[[nodiscard]] Notifications& notifications();
[[nodiscard]] SystemTools& system_tools();
[[nodiscard]] UserFolders& user_folders();
[[nodiscard]] Displays& displays();
[[nodiscard]] AudioDevices& audio_devices();
[[nodiscard]] bt::Bluetooth& bluetooth();
[[nodiscard]] Workspace& workspace();
[[nodiscard]] KeyEvents& key_events();
[[nodiscard]] EventTaps& event_taps();
[[nodiscard]] Pasteboard& pasteboard();
[[nodiscard]] Cursor& cursor();
[[nodiscard]] ObjectRuntime& object_runtime();
[[nodiscard]] Serial& serial();

// Installs a back end for a scope and restores the previous one afterwards.
class ScopedInstall {
public:
    explicit ScopedInstall(Platform& platform);
    ~ScopedInstall();
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    Platform* m_previous;
};

}  // namespace vk::platform
