#pragma once
// The application's place in the system: the workspace's running
// applications (the frontmost one, one by pid, this process's own pid),
// application launching (the registered bundle of an identifier, opening a
// bundle with its configuration, the system's application folders),
// workspace notifications (wake, screens wake, session active) and distributed
// notifications (screen lock, screensaver).

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::platform {

// One running application instance as the workspace saw it. The handle is
// retained by copying the shared pointer; what it reports (terminated above
// all) stays current. A pid reused by a later launch is another instance.
class RunningApplication {
public:
    virtual ~RunningApplication() = default;
    [[nodiscard]] virtual std::int32_t pid() const = 0;
    [[nodiscard]] virtual bool is_terminated() const = 0;
    [[nodiscard]] virtual std::optional<std::string> localized_name() const = 0;
    [[nodiscard]] virtual std::optional<std::string> bundle_identifier() const = 0;
    // Whether both handles stand for the same instance.
    [[nodiscard]] virtual bool is_same_instance(const RunningApplication& other) const = 0;
};
using RunningApplicationHandle = std::shared_ptr<const RunningApplication>;

// How an application bundle is opened.
struct OpenConfiguration {
    bool activates = true;
    bool creates_new_application_instance = false;
    bool allows_running_application_substitution = true;
    bool adds_to_recent_items = true;
    [[nodiscard]] bool operator==(const OpenConfiguration&) const = default;
};

// An error the workspace hands to a completion.
struct WorkspaceError {
    std::string localized_description;
    std::string domain;
    std::int64_t code = 0;
    [[nodiscard]] bool operator==(const WorkspaceError&) const = default;
};

// Called at most once, on a thread of the system's choosing, with the launched
// application, an error, or (rarely) neither; it may also never be called.
using OpenApplicationCompletion =
    std::function<void(RunningApplicationHandle application, std::optional<WorkspaceError> error)>;

class Workspace {
public:
    virtual ~Workspace() = default;
    // Null when no application is frontmost.
    virtual RunningApplicationHandle frontmost_application() = 0;
    // Null when no application runs with that pid.
    virtual RunningApplicationHandle running_application_with_pid(std::int32_t pid) = 0;
    // This process's pid.
    virtual std::int32_t own_pid() = 0;

    // The bundle the system has registered for an identifier; none when it
    // knows no such application.
    virtual std::optional<std::filesystem::path> url_for_application(std::string_view bundle_identifier) = 0;
    // Starts opening the bundle and returns at once; the outcome reaches
    // `completion` only. Call on the main thread.
    virtual void open_application(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                                  OpenApplicationCompletion completion) = 0;
    // Where one of the system's fixed folders ("/Applications",
    // "/System/Applications", …) lies on this machine; none when it has none.
    virtual std::optional<std::filesystem::path> system_folder(std::string_view absolute_path) = 0;
};

// Workspace notifications: the machine woke, its screens woke, this user's
// session became active again (fast user switching).
inline constexpr std::string_view WORKSPACE_DID_WAKE = "NSWorkspaceDidWakeNotification";
inline constexpr std::string_view WORKSPACE_SCREENS_DID_WAKE = "NSWorkspaceScreensDidWakeNotification";
inline constexpr std::string_view WORKSPACE_SESSION_DID_BECOME_ACTIVE = "NSWorkspaceSessionDidBecomeActiveNotification";
// Distributed notifications of the screen lock and the screensaver.
inline constexpr std::string_view SCREEN_IS_LOCKED = "com.apple.screenIsLocked";
inline constexpr std::string_view SCREEN_IS_UNLOCKED = "com.apple.screenIsUnlocked";
inline constexpr std::string_view SCREENSAVER_DID_START = "com.apple.screensaver.didstart";
inline constexpr std::string_view SCREENSAVER_DID_STOP = "com.apple.screensaver.didstop";

using NotificationHandler = std::function<void(std::string_view name)>;
using ObserverId = std::uint64_t;

class Notifications {
public:
    virtual ~Notifications() = default;
    virtual Result<ObserverId> add_workspace_observer(std::string name, NotificationHandler handler) = 0;
    // Fails when the distributed notification centre cannot be reached.
    virtual Result<ObserverId> add_distributed_observer(std::string name, NotificationHandler handler) = 0;
    virtual void remove_observer(ObserverId id) = 0;
};

}  // namespace vk::platform
