// The simulated application registry and launcher.
#include "platform/sim/launch_services_sim.hpp"

#include "base/fs/fs.hpp"

#include <plist/plist.h>

#include <cstdlib>

namespace vk::platform::sim {

namespace {

// A launched instance as the completion sees it.
class LaunchedApplication final : public RunningApplication {
public:
    // is_terminated is always false and there is never a localized name; only the bundle id given
    // at launch is reported.
    LaunchedApplication(std::int32_t pid, std::optional<std::string> bundle_id)
        : m_pid(pid), m_bundle_id(std::move(bundle_id)) {}
    std::int32_t pid() const override { return m_pid; }
    bool is_terminated() const override { return false; }
    std::optional<std::string> localized_name() const override { return std::nullopt; }
    std::optional<std::string> bundle_identifier() const override { return m_bundle_id; }
    // Identity is the object's address, so two launches with the same pid would still be different
    // instances.
    bool is_same_instance(const RunningApplication& other) const override { return &other == this; }

private:
    std::int32_t m_pid;
    std::optional<std::string> m_bundle_id;
};

// CFBundleIdentifier of <bundle>/Contents/Info.plist, when there is one.
std::optional<std::string> bundle_identifier_of(const std::filesystem::path& bundle) {
    // Every failure gives nullopt: an unreadable or empty file, an unparsable plist, a root that
    // is not a dictionary, or a missing or non-string key.
    auto bytes = fs::read_file(bundle / "Contents" / "Info.plist");
    if (!bytes || bytes->empty()) return std::nullopt;
    plist_t root = nullptr;
    // The parse status is not read; success is judged only by whether root was set.
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
    if (root == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
        if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            if (text != nullptr) {
                out = text;
                // plist_get_string_val hands back a malloc'ed copy, so it is released with free.
                std::free(text);
            }
        }
    }
    plist_free(root);
    return out;
}

}  // namespace

LaunchServicesSim::LaunchServicesSim(Faults& faults, WorldEvents& events, time::Clock& clock, time::Instant started)
    : m_faults(faults), m_events(events), m_clock(clock), m_started(started) {}

LaunchServicesSim::~LaunchServicesSim() { stop_answering(); }

// m_stopped is set and the threads are taken under the lock, but the notify and the joins happen
// outside it, because answerer threads lock m_mutex in wait_until_due and answer. A second call,
// as from the destructor, finds no threads.
void LaunchServicesSim::stop_answering() {
    std::vector<std::thread> answerers;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        answerers.swap(m_answerers);
    }
    m_wake.notify_all();
    for (auto& t : answerers) t.join();
}

bool LaunchServicesSim::wait_until_due(time::Instant due) {
    // Only waits on the system clock can be cut short by stop_answering. On a test clock the
    // thread sleeps until the test moves the clock past due, so stop_answering's join waits for
    // that too.
    if (&m_clock == &time::system_clock()) {
        // The real clock: woken early when answering stops.
        std::unique_lock lock(m_mutex);
        // When due has already passed, the duration is zero or negative and the wait returns at
        // once; the predicate also covers spurious wakeups.
        m_wake.wait_for(lock, due - m_clock.now(), [&] { return m_stopped; });
        return !m_stopped;
    }
    m_clock.sleep_until(due);  // a test's clock, which the test moves
    std::lock_guard lock(m_mutex);
    return !m_stopped;
}

std::optional<std::filesystem::path> LaunchServicesSim::url_for_application(std::string_view bundle_identifier) {
    // A matching fault rule answers nullopt, the same as an identifier that was never registered.
    if (m_faults.check("workspace.url_for", bundle_identifier)) return std::nullopt;
    std::lock_guard lock(m_mutex);
    auto found = m_registered.find(bundle_identifier);
    if (found == m_registered.end()) return std::nullopt;
    return found->second;
}

void LaunchServicesSim::open_application(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                                         OpenApplicationCompletion completion) {
    (void)m_faults.check("workspace.open", bundle.native());
    std::optional<std::string> bundle_id;
    {
        std::lock_guard lock(m_mutex);
        // Reverse lookup over the whole map; when several identifiers name the same bundle, the
        // last in key order wins. Otherwise the bundle's Info.plist is read.
        for (const auto& [id, path] : m_registered) {
            if (path == bundle) bundle_id = id;
        }
    }
    if (!bundle_id) bundle_id = bundle_identifier_of(bundle);
    // Milliseconds since m_started on the simulation's clock, so a test clock gives repeatable
    // times.
    const auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - m_started).count();
    m_events.append("opened", json::Object{{"path", bundle.string()},
                                           {"bundle_id", bundle_id ? json::Value(*bundle_id) : json::Value(nullptr)},
                                           {"activates", configuration.activates},
                                           {"creates_new_instance", configuration.creates_new_application_instance},
                                           {"allows_substitution", configuration.allows_running_application_substitution},
                                           {"adds_to_recent", configuration.adds_to_recent_items},
                                           {"t_ms", t_ms}});
    OpenAnswer how;
    OpenThread where;
    WorkspaceError error;
    {
        std::lock_guard lock(m_mutex);
        // Every open is recorded, including ones never answered. The settings are copied under the
        // lock, so a later set_open_answer affects only later opens.
        m_opens.push_back({bundle, bundle_id, configuration});
        how = m_answer;
        where = m_thread;
        error = m_error;
        // held is checked before never, stopped and delay, so held opens are still kept after
        // stop_answering; release_held_opens answers them as applications whatever error was
        // scripted.
        if (how == OpenAnswer::held) {
            m_held.emplace_back(std::move(completion), bundle_id);
            return;
        }
        // never, and any open after stop_answering, drops the completion unanswered.
        if (how == OpenAnswer::never || m_stopped) return;
        // A delay takes precedence over the thread setting, so a delayed answer always comes from
        // a new thread. For example, an open at 10 s with a 500 ms delay is due at 10.5 s.
        if (m_delay > time::Duration::zero()) {
            // The delay counts from the open, not from when the thread runs.
            m_answerers.emplace_back([this, completion = std::move(completion), how, error, bundle_id,
                                      due = m_clock.now() + m_delay]() mutable {
                if (wait_until_due(due)) answer(completion, how, error, bundle_id);
            });
            return;
        }
        if (where == OpenThread::other) {
            m_answerers.emplace_back([this, completion = std::move(completion), how, error, bundle_id]() mutable {
                answer(completion, how, error, bundle_id);
            });
            return;
        }
    }
    // The caller-thread answer runs outside the lock, because answer locks m_mutex again to take a
    // pid.
    answer(completion, how, error, bundle_id);
}

void LaunchServicesSim::answer(OpenApplicationCompletion& completion, OpenAnswer how, const WorkspaceError& error,
                               const std::optional<std::string>& bundle_id) {
    // Only application, and held when released, get past this switch; each one takes a new pid.
    switch (how) {
        case OpenAnswer::error: completion(nullptr, error); return;
        case OpenAnswer::neither: completion(nullptr, std::nullopt); return;
        default: break;
    }
    std::int32_t pid;
    {
        std::lock_guard lock(m_mutex);
        // Pids count up from 70000, one for each application answer: 70000, then 70001, and so on.
        pid = m_next_pid++;
    }
    completion(std::make_shared<LaunchedApplication>(pid, bundle_id), std::nullopt);
}

std::optional<std::filesystem::path> LaunchServicesSim::system_folder(std::string_view absolute_path) {
    std::lock_guard lock(m_mutex);
    if (!m_system_root) return std::nullopt;
    // relative_path drops the leading root. For example, root /tmp/sys and "/Applications" give
    // /tmp/sys/Applications. Without a root the answer is nullopt.
    return *m_system_root / std::filesystem::path(absolute_path).relative_path();
}

void LaunchServicesSim::register_application(std::string bundle_id, std::filesystem::path bundle) {
    std::lock_guard lock(m_mutex);
    m_registered[std::move(bundle_id)] = std::move(bundle);
}

void LaunchServicesSim::set_system_root(std::optional<std::filesystem::path> root) {
    std::lock_guard lock(m_mutex);
    m_system_root = std::move(root);
}

void LaunchServicesSim::set_open_answer(OpenAnswer answer, OpenThread thread, WorkspaceError error) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
    m_thread = thread;
    m_error = std::move(error);
}

void LaunchServicesSim::set_open_delay(time::Duration delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

// The held list is swapped out under the lock and answered outside it. Opens that are held while
// this runs wait for the next release. The return value is the number answered.
std::size_t LaunchServicesSim::release_held_opens() {
    decltype(m_held) held;
    {
        std::lock_guard lock(m_mutex);
        held.swap(m_held);
    }
    for (auto& [completion, bundle_id] : held) answer(completion, OpenAnswer::application, {}, bundle_id);
    return held.size();
}

// Returns a copy of the log, taken under the lock.
std::vector<OpenRecord> LaunchServicesSim::opens() const {
    std::lock_guard lock(m_mutex);
    return m_opens;
}

}  // namespace vk::platform::sim
