#pragma once
// The simulated world: the platform back end that runs on this system and in the
// tests. One object holds every capability's state; tests script it (items in
// the keychain, trust states, monitors, tool paths, the home folder), fire its
// notifications, and read or script every call through faults().
//
// Operation names in the call log and for fault rules (subject in brackets):
//   keychain.get / keychain.set / keychain.delete [account]
//   accessibility.is_trusted, accessibility.prompt
//   hid_access.check, hid_access.request
//   hid.context, hid.refresh, hid.open / hid.send / hid.get / hid.read [path] (hid_sim.hpp)
//   notifications.add_workspace / notifications.add_distributed [name]
//   displays.monitors, displays.primary
//   cursor.source, cursor.event (creating the HID event source, then the event)
//   audio.* (see audio_devices_sim.hpp)
//   bluetooth.* (see bluetooth_sim.hpp)
//   workspace.*, ax.*, keys.* (desktop_sim.hpp, launch_services_sim.hpp)
//   key_events.* (event_taps_sim.hpp)
//   pasteboard.* (pasteboard_sim.hpp)
//   serial.list, serial.open [port name] (serial_sim.hpp)
// A failing keychain call answers KeychainErrorKind::failure with the rule's
// text; a failing add_* or displays call answers the rule's text as the error.

#include "base/time/clock.hpp"
#include "platform/accessibility.hpp"
#include "platform/app.hpp"
#include "platform/bluetooth.hpp"
#include "platform/cursor.hpp"
#include "platform/display.hpp"
#include "platform/hid_registry.hpp"
#include "platform/keychain.hpp"
#include "platform/native_window.hpp"
#include "platform/platform.hpp"
#include "platform/sim/audio_devices_sim.hpp"
#include "platform/sim/bluetooth_sim.hpp"
#include "platform/sim/desktop_sim.hpp"
#include "platform/sim/event_taps_sim.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/hid_sim.hpp"
#include "platform/sim/world_events.hpp"
#include "platform/sim/pasteboard_sim.hpp"
#include "platform/sim/serial_sim.hpp"
#include "platform/system_tools.hpp"
#include "platform/user_folders.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::platform::sim {

inline constexpr std::int32_t KEYCHAIN_SIMULATED_FAILURE = -25291;  // errSecNotAvailable

class KeychainSim final : public Keychain {
public:
    explicit KeychainSim(Faults& faults) : m_faults(faults) {}
    Result<std::string, KeychainError> get_generic_password(std::string_view service, std::string_view account) override;
    Result<void, KeychainError> set_generic_password(std::string_view service, std::string_view account,
                                                     std::string_view password) override;
    Result<void, KeychainError> delete_generic_password(std::string_view service, std::string_view account) override;

    // Scripting.
    void put(std::string service, std::string account, std::string password);
    [[nodiscard]] std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    [[nodiscard]] std::size_t size() const;

private:
    Faults& m_faults;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> m_items;
};

class AccessibilitySim final : public Accessibility {
public:
    AccessibilitySim(Faults& faults, Desktop& desktop) : m_faults(faults), m_desktop(desktop) {}
    bool is_process_trusted() override;
    bool is_process_trusted_with_prompt(bool prompt) override;
    // The elements are the desktop's.
    AxElement system_wide_element() override { return m_desktop.system_wide_element(); }
    AxElement application_element(std::int32_t pid) override { return m_desktop.application_element(pid); }
    Result<void, AxErrorCode> set_messaging_timeout(const AxElement& element, double seconds) override {
        return m_desktop.set_messaging_timeout(element, seconds);
    }
    Result<AxValue, AxErrorCode> copy_attribute_value(const AxElement& element, std::string_view attribute) override {
        return m_desktop.copy_attribute_value(element, attribute);
    }
    Result<bool, AxErrorCode> is_attribute_settable(const AxElement& element, std::string_view attribute) override {
        return m_desktop.is_attribute_settable(element, attribute);
    }
    Result<std::int32_t, AxErrorCode> element_pid(const AxElement& element) override {
        return m_desktop.element_pid(element);
    }

    void set_trusted(bool trusted);
    // The trust as it stands, without recording a call.
    [[nodiscard]] bool trusted() const;
    // When set, the user grants trust in the dialog that a prompt shows (the
    // answer of that call is still the old state, as the real dialog is async).
    void set_grant_on_prompt(bool grant);
    // Dialogs shown: prompts asked while not trusted.
    [[nodiscard]] int prompts_shown() const;
    [[nodiscard]] int prompt_requests() const;

private:
    Faults& m_faults;
    Desktop& m_desktop;
    mutable std::mutex m_mutex;
    bool m_trusted = false;
    bool m_grant_on_prompt = false;
    int m_prompts_shown = 0;
    int m_prompt_requests = 0;
};

class HidAccessSim final : public HidAccess {
public:
    explicit HidAccessSim(Faults& faults) : m_faults(faults) {}
    Result<std::int64_t, std::string> check_listen_access() override;
    Result<bool, std::string> request_listen_access() override;

    // The number the access check answers (HID_ACCESS_* or any other).
    void set_access(std::int64_t raw);
    // While set, both calls fail as if the system interface could not be loaded.
    void set_loader_failure(std::optional<std::string> text);
    // What the user answers when a request prompts (state unknown).
    void set_prompt_answer(bool grant);
    [[nodiscard]] int prompts_shown() const;
    [[nodiscard]] int requests() const;

private:
    Faults& m_faults;
    mutable std::mutex m_mutex;
    std::int64_t m_access = HID_ACCESS_UNKNOWN;
    std::optional<std::string> m_loader_failure;
    bool m_prompt_answer = false;
    int m_prompts_shown = 0;
    int m_requests = 0;
};

class NotificationsSim final : public Notifications {
public:
    explicit NotificationsSim(Faults& faults) : m_faults(faults) {}
    Result<ObserverId> add_workspace_observer(std::string name, NotificationHandler handler) override;
    Result<ObserverId> add_distributed_observer(std::string name, NotificationHandler handler) override;
    void remove_observer(ObserverId id) override;

    // Delivers the notification to its observers on the calling thread; answers
    // how many observers it reached.
    std::size_t fire_workspace(std::string_view name);
    std::size_t fire_distributed(std::string_view name);
    void set_distributed_center_available(bool available);
    [[nodiscard]] std::size_t observer_count(std::string_view name) const;

private:
    enum class Center { workspace, distributed };
    struct Observer {
        ObserverId id;
        Center center;
        std::string name;
        NotificationHandler handler;
    };
    Result<ObserverId> add(Center center, std::string name, NotificationHandler handler);
    std::size_t fire(Center center, std::string_view name);

    Faults& m_faults;
    mutable std::mutex m_mutex;
    std::vector<Observer> m_observers;
    ObserverId m_next_id = 1;
    bool m_distributed_available = true;
};

class SystemToolsSim final : public SystemTools {
public:
    SystemToolsSim();
    std::filesystem::path path(Tool tool) override;
    void set_path(Tool tool, std::filesystem::path path);

private:
    std::mutex m_mutex;
    std::map<Tool, std::filesystem::path> m_paths;
};

class UserFoldersSim final : public UserFolders {
public:
    explicit UserFoldersSim(std::filesystem::path home) : m_home(std::move(home)) {}
    std::filesystem::path home() override;
    void set_home(std::filesystem::path home);

private:
    std::mutex m_mutex;
    std::filesystem::path m_home;
};

class DisplaysSim final : public Displays {
public:
    explicit DisplaysSim(Faults& faults);
    Result<std::vector<Monitor>> monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;

    // `primary` indexes `monitors`; nullopt (or an empty list) means no primary.
    void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);

private:
    Faults& m_faults;
    std::mutex m_mutex;
    std::vector<Monitor> m_monitors;
    std::optional<std::size_t> m_primary;
};

// The cursor: at the centre of the built-in display until a test moves it.
class CursorSim final : public Cursor {
public:
    explicit CursorSim(Faults& faults) : m_faults(faults) {}
    Result<CursorLocation> location_from_hid_event() override;
    void set_location(CursorLocation location);

private:
    Faults& m_faults;
    std::mutex m_mutex;
    CursorLocation m_location{720, 450};
};

// The object runtime with AppKit's window classes (NSObject, NSResponder,
// NSWindow, NSPanel) registered from the start.
class ObjectRuntimeSim final : public ObjectRuntime {
public:
    ObjectRuntimeSim();
    [[nodiscard]] bool class_registered(std::string_view name) const override;
    Result<void> register_class(ObjcClassSpec spec) override;
    [[nodiscard]] std::optional<ObjcClassSpec> find_class(std::string_view name) const override;
    [[nodiscard]] int registrations(std::string_view name) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, ObjcClassSpec, std::less<>> m_classes;
    std::map<std::string, int, std::less<>> m_registrations;
};

// One 1440 × 900-point built-in display at scale 2, work area below a 25-point
// menu bar and above a 70-point Dock.
[[nodiscard]] Monitor builtin_monitor();

class World final : public Platform {
public:
    struct Options {
        // Every per-user folder lies under this folder; tests give a temporary one.
        std::filesystem::path home;
        // Paces the simulated devices and stamps the desktop's events; the
        // system clock when none is given.
        time::Clock* clock = nullptr;
        // The pasteboard's file, shared with child processes; none: a file in
        // a private folder of this world.
        std::optional<std::filesystem::path> pasteboard_file = std::nullopt;
        // Every item-list read of the pasteboard first sleeps this long.
        std::optional<time::Duration> pasteboard_read_delay = std::nullopt;
    };
    explicit World(Options options);
    // The world of a real run on this system: the home folder from HOME (or the
    // password database), the pasteboard file from VELLUMKEY_SIM_PASTEBOARD
    // (and its read delay from VELLUMKEY_SIM_PASTEBOARD_READ_DELAY_MS),
    // the built-in monitor.
    [[nodiscard]] static Options options_from_environment();

    Keychain& keychain() override { return m_keychain; }
    Accessibility& accessibility() override { return m_accessibility; }
    HidAccess& hid_access() override { return m_hid_access; }
    Hid& hid() override { return m_hid_backend != nullptr ? *m_hid_backend : m_hid; }
    Notifications& notifications() override { return m_notifications; }
    SystemTools& system_tools() override { return m_system_tools; }
    UserFolders& user_folders() override { return m_user_folders; }
    Displays& displays() override { return m_displays; }
    AudioDevices& audio_devices() override { return m_audio_backend ? *m_audio_backend : m_audio_devices; }
    bt::Bluetooth& bluetooth() override { return m_bluetooth; }
    Workspace& workspace() override { return m_workspace; }
    KeyEvents& key_events() override { return m_key_events; }
    EventTaps& event_taps() override { return m_event_taps; }
    Pasteboard& pasteboard() override { return m_pasteboard; }
    Cursor& cursor() override { return m_cursor; }
    ObjectRuntime& object_runtime() override { return m_object_runtime; }
    Serial& serial() override { return m_serial_backend != nullptr ? *m_serial_backend : m_serial; }

    // The same objects with their scripting side.
    KeychainSim& keychain_sim() { return m_keychain; }
    AccessibilitySim& accessibility_sim() { return m_accessibility; }
    HidAccessSim& hid_access_sim() { return m_hid_access; }
    HidSim& hid_sim() { return m_hid; }
    NotificationsSim& notifications_sim() { return m_notifications; }
    SystemToolsSim& system_tools_sim() { return m_system_tools; }
    UserFoldersSim& user_folders_sim() { return m_user_folders; }
    DisplaysSim& displays_sim() { return m_displays; }
    AudioDevicesSim& audio_devices_sim() { return m_audio_devices; }
    BluetoothSim& bluetooth_sim() { return m_bluetooth; }
    EventTapsSim& event_taps_sim() { return m_event_taps; }
    LaunchServicesSim& launch_services_sim() { return m_launch_services; }
    CursorSim& cursor_sim() { return m_cursor; }
    ObjectRuntimeSim& object_runtime_sim() { return m_object_runtime; }
    SerialSim& serial_sim() { return m_serial; }

    // Serves audio_devices() from a real back end instead of the simulated
    // devices (which stay scriptable but unused).
    void use_audio_backend(std::unique_ptr<AudioDevices> backend) { m_audio_backend = std::move(backend); }
    // Serves hid() from a real back end (the simulated devices stay scriptable
    // but unseen by the program); null goes back to the simulated devices.
    void use_hid_backend(Hid* backend) { m_hid_backend = backend; }
    // Serves serial() from a real back end (the simulated ports stay
    // scriptable but unseen by the program); null goes back to the simulated ports.
    void use_serial_backend(Serial* backend) { m_serial_backend = backend; }
    Desktop& desktop() { return m_desktop; }
    [[nodiscard]] time::Clock& clock() { return m_clock; }
    PasteboardSim& pasteboard_sim() { return m_pasteboard; }

    Faults& faults() { return *m_faults; }
    WorldEvents& events() { return m_events; }

    // The shell's reopen (the user opens the application again while it runs),
    // as the program registers it; reopen() answers false when none is.
    void set_reopen_handler(std::function<void()> handler);
    bool reopen();

private:
    std::mutex m_reopen_mutex;
    std::function<void()> m_reopen;
    // Shared: Bluetooth objects keep it after the world is gone.
    std::shared_ptr<Faults> m_faults = std::make_shared<Faults>();
    WorldEvents m_events;
    time::Clock& m_clock;
    Desktop m_desktop;
    KeychainSim m_keychain;
    AccessibilitySim m_accessibility;
    HidAccessSim m_hid_access;
    HidSim m_hid;
    Hid* m_hid_backend = nullptr;
    NotificationsSim m_notifications;
    SystemToolsSim m_system_tools;
    UserFoldersSim m_user_folders;
    DisplaysSim m_displays;
    AudioDevicesSim m_audio_devices;
    std::unique_ptr<AudioDevices> m_audio_backend;
    BluetoothSim m_bluetooth;
    LaunchServicesSim m_launch_services;
    WorkspaceSim m_workspace;
    EventTapsSim m_event_taps;
    KeyEventsSim m_key_events;
    PasteboardSim m_pasteboard;
    CursorSim m_cursor;
    ObjectRuntimeSim m_object_runtime;
    SerialSim m_serial;
    Serial* m_serial_backend = nullptr;
};

}  // namespace vk::platform::sim
