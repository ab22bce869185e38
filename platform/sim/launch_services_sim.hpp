#pragma once
// The simulated application registry and launcher behind the workspace: the
// bundle registered for an identifier, opening a bundle (each open enters the
// world's log as "opened" and is answered as the test scripts it), and the
// folder below which the system's fixed folders lie ("system_root").
//
// Operation names in the call log and for fault rules (subject in brackets):
//   workspace.url_for [bundle id]     a failure answers none
//   workspace.open [path]             recorded (and hooked) only

#include "base/time/clock.hpp"
#include "platform/app.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/world_events.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk::platform::sim {

// How an open is answered.
enum class OpenAnswer : std::uint8_t {
    application,  // a running application (the default)
    error,        // the scripted error
    neither,      // no application and no error
    held,         // kept until release_held_opens() answers it (as application)
    never,        // the completion is dropped unanswered
};
// Which thread answers.
enum class OpenThread : std::uint8_t { caller, other };

struct OpenRecord {
    std::filesystem::path path;
    std::optional<std::string> bundle_id;
    OpenConfiguration configuration;
};

class LaunchServicesSim {
public:
    LaunchServicesSim(Faults& faults, WorldEvents& events, time::Clock& clock, time::Instant started);
    ~LaunchServicesSim();
    LaunchServicesSim(const LaunchServicesSim&) = delete;
    LaunchServicesSim& operator=(const LaunchServicesSim&) = delete;

    std::optional<std::filesystem::path> url_for_application(std::string_view bundle_identifier);
    void open_application(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                          OpenApplicationCompletion completion);
    std::optional<std::filesystem::path> system_folder(std::string_view absolute_path);

    // Scripting.
    void register_application(std::string bundle_id, std::filesystem::path bundle);
    void set_system_root(std::optional<std::filesystem::path> root);
    void set_open_answer(OpenAnswer answer, OpenThread thread = OpenThread::caller,
                         WorkspaceError error = {"The application cannot be opened.", "NSOSStatusErrorDomain", -10827});
    // Answers each later open this long after it was asked, on another thread
    // (0: as set_open_answer says).
    void set_open_delay(time::Duration delay);
    // Answers the held opens (as launched applications) on the calling thread.
    std::size_t release_held_opens();
    // Answers nothing more: the opens still waiting out their delay are dropped
    // unanswered, and the answering threads are joined. The program calls it
    // as its run ends, while what the completions reach still exists.
    void stop_answering();
    [[nodiscard]] std::vector<OpenRecord> opens() const;

private:
    void answer(OpenApplicationCompletion& completion, OpenAnswer answer, const WorkspaceError& error,
                const std::optional<std::string>& bundle_id);
    // Waits until `due`; false when answering stopped meanwhile.
    bool wait_until_due(time::Instant due);

    Faults& m_faults;
    WorldEvents& m_events;
    time::Clock& m_clock;
    time::Instant m_started;
    mutable std::mutex m_mutex;
    std::map<std::string, std::filesystem::path, std::less<>> m_registered;
    std::optional<std::filesystem::path> m_system_root;
    OpenAnswer m_answer = OpenAnswer::application;
    OpenThread m_thread = OpenThread::caller;
    WorkspaceError m_error;
    time::Duration m_delay{0};
    std::vector<OpenRecord> m_opens;
    std::vector<std::pair<OpenApplicationCompletion, std::optional<std::string>>> m_held;
    std::vector<std::thread> m_answerers;
    bool m_stopped = false;
    std::condition_variable m_wake;
    std::int32_t m_next_pid = 70000;
};

}  // namespace vk::platform::sim
