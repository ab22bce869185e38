/*
 * Simulates the launchctl and id tools over a state object that lives either in memory or, when a
 * jobs file is configured, in a JSON file that is flock'ed for each access so that separate
 * processes share it. Every tool call goes through LaunchdSim::call, which looks up a scripted
 * failure rule by the call's name, loads the state, runs the subcommand's body on the state's
 * "jobs" object unless a rule replaces it, appends an entry to "calls" and stores the state back.
 * bootstrap records a job read from its property list, and bootstrap and kickstart can really
 * start the job's program as a daemon when run_jobs is set; bootout stops it with SIGTERM and then
 * SIGKILL. launchd() returns an installed back end, or else the process-wide simulation.
 */
#include "platform/sim/launchd_sim.hpp"

#include "base/json/json.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vk::platform::sim {

namespace {

using namespace std::chrono_literals;

// Applied once to wait for SIGTERM and once more to wait for SIGKILL, so stopping one job can take
// about twice this long.
constexpr time::Duration STOP_GRACE = 2s;

// Reads the whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The job a property list describes.
struct JobFile {
    std::string label;
    std::vector<std::string> program;
    bool run_at_load = false;
};

// An unparsable plist, a non-dictionary root, or a missing or empty Label give nullopt. Non-string
// ProgramArguments entries are skipped, a missing array leaves the program empty, and RunAtLoad
// stays false unless it is a boolean.
std::optional<JobFile> read_job_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes || bytes->empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
    if (root == nullptr) return std::nullopt;
    std::optional<JobFile> out;
    auto string_of = [](plist_t node) -> std::optional<std::string> {
        if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
        char* value = nullptr;
        plist_get_string_val(node, &value);
        // A null string becomes empty text; free(nullptr) does nothing.
        std::string text = value != nullptr ? value : "";
        std::free(value);
        return text;
    };
    if (plist_get_node_type(root) == PLIST_DICT) {
        if (auto label = string_of(plist_dict_get_item(root, "Label")); label && !label->empty()) {
            JobFile job;
            job.label = *label;
            if (plist_t args = plist_dict_get_item(root, "ProgramArguments");
                args != nullptr && plist_get_node_type(args) == PLIST_ARRAY) {
                for (std::uint32_t i = 0; i < plist_array_get_size(args); ++i) {
                    if (auto a = string_of(plist_array_get_item(args, i))) job.program.push_back(*a);
                }
            }
            if (plist_t run = plist_dict_get_item(root, "RunAtLoad");
                run != nullptr && plist_get_node_type(run) == PLIST_BOOLEAN) {
                std::uint8_t value = 0;
                plist_get_bool_val(run, &value);
                job.run_at_load = value != 0;
            }
            out = std::move(job);
        }
    }
    plist_free(root);
    return out;
}

// Starts the program as a daemon: a grandchild in a session of its own, so
// that it outlives the caller and is reaped by whoever adopts it.
std::optional<int> start_daemon(const std::vector<std::string>& program) {
    // Only an absolute program path is started, since execve does not search PATH.
    if (program.empty() || !std::filesystem::path(program[0]).is_absolute()) return std::nullopt;
    // The strings are copied because argv needs non-const char pointers that stay valid until
    // exec.
    std::vector<std::string> storage = program;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    // The pipe carries the daemon's pid back to the caller; O_CLOEXEC closes the daemon's write
    // end at exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    // Double fork: the middle child forks the daemon and exits at once, so the daemon is
    // reparented and the caller reaps only the middle child.
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec.
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::setsid();
            // Told once the session is ours; the pipe closes at exec.
            const int value = static_cast<int>(::getpid());
            (void)!::write(pipe_fds[1], &value, sizeof value);
            // stdin, stdout and stderr go to /dev/null and every descriptor from 3 up is closed,
            // so the program inherits none of the caller's files.
            const int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
            ::close_range(3, ~0u, 0);
            // The signal mask is cleared and SIGPIPE reset to default, so the program does not
            // inherit the caller's blocked or ignored signals.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::_exit(daemon < 0 ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    // Stays -1 if the pipe closes with nothing written, for example when the second fork failed
    // and the middle child exited.
    int daemon = -1;
    ssize_t got = 0;
    do {
        got = ::read(pipe_fds[0], &daemon, sizeof daemon);
    } while (got < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    int status = 0;
    // Reaps the middle child, retrying when interrupted, so it does not remain a zombie.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // A short read (0 bytes at EOF) or a non-positive pid means no daemon started.
    if (got != sizeof daemon || daemon <= 0) return std::nullopt;
    return daemon;
}

// Does nothing if the pid is not running. Signals both the process group (-pid, which setsid made
// equal to the pid) and the pid itself, polls every 10 ms until STOP_GRACE has passed, then sends
// SIGKILL and polls every 1 ms for up to another STOP_GRACE.
void stop_daemon(int pid, time::Clock& clock) {
    if (!process_is_running(pid)) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    const auto deadline = clock.now() + STOP_GRACE;
    while (process_is_running(pid) && clock.now() < deadline) std::this_thread::sleep_for(10ms);
    if (!process_is_running(pid)) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // A killed process is gone as soon as the system has torn it down.
    const auto killed_by = clock.now() + STOP_GRACE;
    while (process_is_running(pid) && clock.now() < killed_by) std::this_thread::sleep_for(1ms);
}

// nullptr when the label is missing or its value is not an object.
json::Object* job_object(json::Object& jobs, std::string_view label) {
    json::Value* v = jobs.find(label);
    return v != nullptr ? v->if_object() : nullptr;
}

// Only a positive integer counts, because kill reads 0 and negative pids as process groups.
std::optional<int> job_pid(const json::Object& job) {
    const json::Value* pid = job.find("pid");
    if (pid == nullptr || !pid->is_number()) return std::nullopt;
    auto value = pid->if_number()->as_i64();
    if (!value || *value <= 0) return std::nullopt;
    return static_cast<int>(*value);
}

// Non-string program entries are skipped. When the start fails, any earlier "pid" is left in
// place.
void start_job(json::Object& job) {
    std::vector<std::string> program;
    if (const json::Value* p = job.find("program"); p != nullptr && p->is_array()) {
        for (const json::Value& a : *p->if_array()) {
            if (const std::string* s = a.if_string()) program.push_back(*s);
        }
    }
    if (auto pid = start_daemon(program)) job.set("pid", json::Value(*pid));
}

// A failed run becomes "timed out" or "not started"; a finished run uses exit_status_text.
std::string call_status(const Result<ToolExit, ToolRunError>& r) {
    if (!r) return r.error().kind == ToolRunError::Kind::timed_out ? "timed out" : "not started";
    return exit_status_text(*r);
}

// The jobs file, locked while it lives.
class LockedFile {
public:
    // Creates the file with mode 0600 if needed and blocks until it holds an exclusive flock,
    // retrying when interrupted. Closing the descriptor in the destructor releases the lock. When
    // open fails, ok() is false and no lock is taken.
    explicit LockedFile(const std::filesystem::path& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~LockedFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    [[nodiscard]] bool ok() const { return m_fd >= 0; }
    // pread always starts at offset 0 and stops at EOF or on error. An empty, unparsable or
    // non-object file reads as an empty object, so its contents start over.
    [[nodiscard]] json::Value read() const {
        std::string bytes;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, offset);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        if (bytes.empty()) return json::Object{};
        auto parsed = json::parse(bytes);
        return parsed && parsed->is_object() ? *parsed : json::Value(json::Object{});
    }
    // Truncates and then writes from offset 0; it stops without a report on a failed write, which
    // can leave the file short.
    void write(const json::Value& value) const {
        const std::string bytes = json::write(value);
        if (::ftruncate(m_fd, 0) != 0) return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int m_fd;
};

// A missing or non-object member is replaced with an empty object, so callers always get an object
// to change.
json::Object& member_object(json::Object& parent, std::string_view key) {
    json::Value* v = parent.find(key);
    if (v == nullptr || !v->is_object()) v = &parent.set(key, json::Object{});
    return *v->if_object();
}

json::Array& member_array(json::Object& parent, std::string_view key) {
    json::Value* v = parent.find(key);
    if (v == nullptr || !v->is_array()) v = &parent.set(key, json::Array{});
    return *v->if_array();
}

}  // namespace

// Non-positive pids never count. kill with signal 0 answering ESRCH means the process is gone;
// EPERM still counts as running.
bool process_is_running(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // An exited child that nobody has reaped yet no longer runs.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The command name in /proc stat may contain ')', so the last one is searched for; the state
    // letter sits two characters after it. In "9 (a) b) Z 1", that letter is Z. A stat line in an
    // unexpected form counts as running.
    const std::size_t paren = stat->rfind(')');
    return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

// Rejects unknown keys and keys given twice. Fail rules are keyed by call name and accept "hang",
// "not_started" or "exit:<n>" with n a whole int. "exit:7" and "exit:-2" pass; "exit:" and
// "exit:7x" fail.
Result<LaunchdSim::Config, std::string> LaunchdSim::parse_config(const json::Value& value) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string("launchd: expected an object"));
    Config config;
    for (const auto& member : *object) {
        if (object->count(member.key) > 1) return fail("launchd." + member.key + ": given twice");
        if (member.key == "jobs") {
            const std::string* path = member.value.if_string();
            if (path == nullptr || !std::filesystem::path(*path).is_absolute()) {
                return fail(std::string("launchd.jobs: expected an absolute path"));
            }
            config.jobs_file = *path;
        } else if (member.key == "uid") {
            const std::string* uid = member.value.if_string();
            if (uid == nullptr) return fail(std::string("launchd.uid: expected a string"));
            config.uid = *uid;
        } else if (member.key == "run_jobs") {
            const bool* run = member.value.if_bool();
            if (run == nullptr) return fail(std::string("launchd.run_jobs: expected a boolean"));
            config.run_jobs = *run;
        } else if (member.key == "fail") {
            const json::Object* rules = member.value.if_object();
            if (rules == nullptr) return fail(std::string("launchd.fail: expected an object"));
            for (const auto& rule : *rules) {
                if (rule.key != "id" && rule.key != "bootstrap" && rule.key != "bootout" && rule.key != "kickstart") {
                    return fail("unknown launchd call: " + rule.key);
                }
                const std::string* how = rule.value.if_string();
                const bool exit_rule = how != nullptr && how->starts_with("exit:") && how->size() > 5;
                if (how == nullptr || (*how != "hang" && *how != "not_started" && !exit_rule)) {
                    return fail("launchd.fail." + rule.key + ": expected \"hang\", \"not_started\" or \"exit:<n>\"");
                }
                if (exit_rule) {
                    int code = 0;
                    const char* first = how->data() + 5;
                    const char* last = how->data() + how->size();
                    if (auto [end, ec] = std::from_chars(first, last, code); ec != std::errc{} || end != last) {
                        return fail("launchd.fail." + rule.key + ": expected \"hang\", \"not_started\" or \"exit:<n>\"");
                    }
                }
                // A rule name given twice in "fail" is not rejected: the last value wins.
                config.fail[rule.key] = *how;
            }
        } else {
            return fail("unknown launchd key: " + member.key);
        }
    }
    return config;
}

void LaunchdSim::configure(Config config) {
    std::lock_guard lock(m_mutex);
    m_config = std::move(config);
}

// Clears the config and the in-memory state and restores the system clock; an existing jobs file
// is left as it is.
void LaunchdSim::reset() {
    std::lock_guard lock(m_mutex);
    m_config = Config{};
    m_memory_state = json::Value();
    m_clock = &time::system_clock();
}

void LaunchdSim::set_clock(time::Clock& clock) {
    std::lock_guard lock(m_mutex);
    m_clock = &clock;
}

// Returns the reference after the lock is released; the pointer is read under the lock.
time::Clock& LaunchdSim::clock() {
    std::lock_guard lock(m_mutex);
    return *m_clock;
}

// A function-local static: built on first use, and initialised only once even when first calls run
// at the same time.
LaunchdSim& launchd_sim() {
    static LaunchdSim sim;
    return sim;
}

// Without a configured uid, the process's real uid is used.
std::string LaunchdSim::uid() {
    std::lock_guard lock(m_mutex);
    return m_config.uid.value_or(std::to_string(::getuid()));
}

json::Value LaunchdSim::state() {
    std::lock_guard lock(m_mutex);
    // With a jobs file, each read opens and locks the file again rather than keeping it open.
    if (m_config.jobs_file) return LockedFile(*m_config.jobs_file).read();
    if (!m_memory_state.is_object()) return json::Object{};
    return m_memory_state;
}

// The rule is read under the lock, which is released before a hang, so other calls run while this
// one sleeps for the timeout on the simulation's clock. hang and not_started skip the body but are
// still recorded in "calls".
template <class Body>
Result<ToolExit, ToolRunError> LaunchdSim::call(std::string_view tool, std::string_view name,
                                                std::span<const std::string> args, time::Duration timeout,
                                                Body body) {
    std::optional<std::string> rule;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_config.fail.find(name); it != m_config.fail.end()) rule = it->second;
    }
    Result<ToolExit, ToolRunError> result = ToolExit{};
    if (rule && *rule == "hang") {
        clock().sleep_for(timeout);
        result = fail(ToolRunError{ToolRunError::Kind::timed_out, timed_out_text(timeout)});
    } else if (rule && *rule == "not_started") {
        result = fail(ToolRunError{ToolRunError::Kind::not_started, "No such file or directory (os error 2)"});
    }

    // The mutex is held until the state is stored, so calls within a process run one at a time;
    // the flock orders calls across processes.
    std::lock_guard lock(m_mutex);
    std::optional<LockedFile> file;
    json::Value state;
    if (m_config.jobs_file) {
        file.emplace(*m_config.jobs_file);
        state = file->read();
    } else {
        state = m_memory_state.is_object() ? m_memory_state : json::Value(json::Object{});
    }
    // state is always an object here: read() and the fallback both ensure it.
    json::Object& root = *state.if_object();
    if (result && rule && rule->starts_with("exit:")) {
        // An exit rule skips the body and sets only the exit code, so "exit:3" gives code 3 with
        // empty output.
        result->code = std::atoi(rule->c_str() + 5);
    } else if (result) {
        *result = body(member_object(root, "jobs"));
    }
    json::Array recorded;
    for (const std::string& a : args) recorded.emplace_back(a);
    json::Object entry;
    entry.set("tool", json::Value(tool));
    entry.set("args", json::Value(std::move(recorded)));
    entry.set("status", json::Value(call_status(result)));
    member_array(root, "calls").emplace_back(std::move(entry));
    if (file) {
        file->write(state);
    } else {
        m_memory_state = std::move(state);
    }
    return result;
}

// Answers "id -u" with the uid and a newline, for example "501\n".
Result<ToolExit, ToolRunError> LaunchdSim::user_id(time::Duration timeout) {
    const std::string id = uid();
    const std::vector<std::string> args{"-u"};
    return call("id", "id", args, timeout, [&](json::Object&) { return ToolExit{0, std::nullopt, id + "\n"}; });
}

Result<ToolExit, ToolRunError> LaunchdSim::launchctl(std::span<const std::string> args, LaunchctlStreams,
                                                     time::Duration timeout) {
    // An empty argument list gives an empty name and a usage error. The name also selects the fail
    // rule, and parse_config accepts rules only for the names that call passes in.
    const std::string name = args.empty() ? std::string() : args[0];
    return call("launchctl", name, args, timeout, [&](json::Object& jobs) {
        int code = LAUNCHCTL_USAGE;
        if (name == "bootstrap") {
            code = bootstrap(jobs, args);
        } else if (name == "bootout") {
            code = bootout(jobs, args);
        } else if (name == "kickstart") {
            code = kickstart(jobs, args);
        }
        return ToolExit{code, std::nullopt, {}};
    });
}

// Expects "bootstrap gui/<uid> <plist>". A wrong domain, an unreadable plist or a label that is
// already loaded gives the I/O error. The job is started only when both run_jobs and RunAtLoad are
// set.
int LaunchdSim::bootstrap(json::Object& jobs, std::span<const std::string> args) {
    if (args.size() != 3) return LAUNCHCTL_USAGE;
    // Reads m_config directly instead of calling uid(), because call already holds m_mutex and
    // std::mutex cannot be locked twice by one thread.
    if (args[1] != "gui/" + m_config.uid.value_or(std::to_string(::getuid()))) return LAUNCHCTL_IO_ERROR;
    auto job = read_job_file(args[2]);
    if (!job || jobs.contains(job->label)) return LAUNCHCTL_IO_ERROR;
    json::Array program;
    for (const std::string& a : job->program) program.emplace_back(a);
    json::Object record;
    record.set("plist", json::Value(args[2]));
    record.set("program", json::Value(std::move(program)));
    json::Object& loaded = *jobs.set(job->label, json::Value(std::move(record))).if_object();
    if (m_config.run_jobs && job->run_at_load) start_job(loaded);
    return 0;
}

// The label comes from the plist if it can be read; otherwise the jobs are searched for one with
// the same plist path, so a job can still be booted out after its file is gone. The domain
// argument is not checked.
int LaunchdSim::bootout(json::Object& jobs, std::span<const std::string> args) {
    if (args.size() != 3) return LAUNCHCTL_USAGE;
    std::optional<std::string> label;
    if (auto job = read_job_file(args[2])) label = job->label;
    if (!label) {
        for (const auto& member : jobs) {
            const json::Value* plist = member.value.find("plist");
            if (plist != nullptr && plist->if_string() != nullptr && *plist->if_string() == args[2]) label = member.key;
        }
    }
    json::Object* job = label ? job_object(jobs, *label) : nullptr;
    if (job == nullptr) return LAUNCHCTL_NO_SUCH_PROCESS;
    // Uses m_clock directly because the mutex is held; stopping can block for up to twice
    // STOP_GRACE while both locks are held.
    if (auto pid = job_pid(*job)) stop_daemon(*pid, *m_clock);
    json::Object rest;
    // Moves every other job into a new object and swaps it in, which drops only the booted-out
    // label.
    for (auto& member : jobs) {
        if (member.key != *label) rest.set(member.key, std::move(member.value));
    }
    jobs = std::move(rest);
    return 0;
}

// Expects "kickstart gui/<uid>/<label>". With uid 501, "gui/501/x" looks up label "x". With
// run_jobs set, a job is started only when no recorded pid is still running, so a live job is not
// restarted.
int LaunchdSim::kickstart(json::Object& jobs, std::span<const std::string> args) {
    if (args.size() != 2) return LAUNCHCTL_USAGE;
    const std::string& target = args[1];
    const std::string domain = "gui/" + m_config.uid.value_or(std::to_string(::getuid())) + "/";
    if (!target.starts_with(domain)) return LAUNCHCTL_NOT_LOADED;
    json::Object* job = job_object(jobs, std::string_view(target).substr(domain.size()));
    if (job == nullptr) return LAUNCHCTL_NOT_LOADED;
    if (m_config.run_jobs) {
        auto pid = job_pid(*job);
        if (!pid || !process_is_running(*pid)) start_job(*job);
    }
    return 0;
}

}  // namespace vk::platform::sim

namespace vk::platform {

namespace {
// Null means no back end has been installed and the simulation answers.
std::atomic<Launchd*> INSTALLED_LAUNCHD{nullptr};
}

Launchd& launchd() {
    // The acquire load pairs with the release store in install_launchd, so a back end built before
    // it was installed is seen fully built.
    Launchd* installed = INSTALLED_LAUNCHD.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : sim::launchd_sim();
}

// Passing nullptr makes launchd() return the simulation again.
void install_launchd(Launchd* back_end) { INSTALLED_LAUNCHD.store(back_end, std::memory_order_release); }

}  // namespace vk::platform
