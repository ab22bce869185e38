/*
 * Starts and tracks child processes. Child::spawn turns a Command into posix_spawn file actions
 * and attributes and keeps the parent ends of any pipes. The resulting Child owns its pid, an
 * optional pidfd and those ends, and its waits and collect loop poll against a Clock deadline:
 * they watch the pidfd for exit, or retry waitpid every 5 ms without one. A Child dropped before
 * it is reaped is signalled and handed to a process-wide Reaper thread, which reports the exit
 * through the shared state behind a ReapTicket. run chains spawn, collect, kill and a grace-period
 * wait into one call.
 */
#include "base/process/process.hpp"

#include "base/thread/thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

// The calling process's environment, read by build_environment when the command inherits it.
extern char** environ;

namespace vk::process {

namespace {

using namespace std::chrono_literals;

// With the manual clock a wait cannot sleep until the deadline in real time:
// it re-reads the clock after each slice of this length.
constexpr auto MANUAL_SLICE = 2ms;
// Without pidfds an exit is noticed by polling waitpid at this interval.
constexpr auto WAITPID_SLICE = 5ms;
// Size of the stack buffer that collect reads into; one read takes at most this many bytes.
constexpr std::size_t READ_PIECE = 4096;

// Maps an errno to an error code, falls back to io, and appends the system's text to prefix. For
// example, EPERM with prefix "wait: " becomes permission_denied with text such as "wait: Operation
// not permitted".
vk::Error sys_error(int err, std::string_view prefix = {}) {
    std::string code = "io";
    if (err == ENOENT) code = "not_found";
    if (err == EACCES || err == EPERM) code = "permission_denied";
    if (err == EINVAL) code = "invalid_input";
    char buffer[256];
    return vk::Error{std::move(code), std::string(prefix) + strerror_r(err, buffer, sizeof(buffer))};
}

// Uses strerror_r's returned pointer rather than buffer, because this form of strerror_r may
// return a static string and leave buffer untouched.
std::string errno_text(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof(buffer));
}

// Resetting to -1 makes a second call harmless, which close_pipes, the destructor and
// release_to_reaper rely on when they close the same ends again.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pidfd becomes readable when the process exits, which lets waits sleep in poll; a result of -1
// makes the callers fall back to waitpid polling.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;  // older kernel: fall back to polling waitpid
}

// At most one field is set. An exit with code 3 gives code 3, a death by SIGKILL gives signal 9,
// and any other status leaves both at their defaults.
ExitStatus from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// Milliseconds poll() may block before the deadline must be looked at again.
int poll_timeout_ms(time::Clock& clock, time::Instant deadline, bool cap_for_waitpid) {
    // With a real clock and 12.3 ms left, this returns 13, rounded up so poll does not wake just
    // before the deadline. With cap_for_waitpid it returns 5, with the manual clock 2, and with
    // more than a minute left 60000, which keeps the value in int range. At or past the deadline
    // it returns 0, so poll only checks.
    const time::Duration remaining = deadline - clock.now();
    if (remaining <= time::Duration::zero()) return 0;
    time::Duration slice = clock.as_manual() != nullptr ? time::Duration(MANUAL_SLICE) : remaining;
    if (cap_for_waitpid) slice = std::min<time::Duration>(slice, WAITPID_SLICE);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

// ---- Background reaper -------------------------------------------------------------

struct ReapTicket::State {
    // Guards outcome; it is mutable so that the const ReapTicket methods can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable done;
    // Stays empty until the reaper fulfils it; waiters treat any value as final.
    std::optional<Result<ExitStatus>> outcome;

    // The lock is released before notifying, so woken waiters do not block straight away on the
    // mutex.
    void fulfil(Result<ExitStatus> r) {
        {
            std::lock_guard lock(mutex);
            outcome = std::move(r);
        }
        done.notify_all();
    }
};

namespace {

// One thread for the whole process that waits for children their owners have
// given up on. Started when the first child is handed over; the orderly exit
// stops and joins it (shutdown_background_reaper), and a child handed over
// after that starts it again.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // never destroyed: children may outlive static destruction
        return *reaper;
    }

    // Records the child and starts the thread if none is running, which happens on the first
    // hand-over and again after shutdown has joined it. The wake afterwards makes a loop blocked
    // in poll rebuild its set so that it includes the new pidfd.
    void adopt(pid_t pid, int pidfd, std::shared_ptr<ReapTicket::State> state) {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(Entry{pid, pidfd, std::move(state)});
            if (!m_thread.joinable()) {
                // Without a thread the child waits for the next hand-over or the shutdown's last look.
                if (auto t = thread::Thread::spawn(std::string(REAPER_THREAD_NAME), {}, [this] { loop(); })) {
                    m_thread = std::move(*t);
                }
            }
        }
        wake();
    }

    // Stops and joins the thread, then reaps what has exited meanwhile.
    void shutdown() {
        thread::Thread running;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            // The thread is taken out under the lock but joined without holding m_mutex, which the
            // loop needs in order to see m_stopping and return.
            running = std::move(m_thread);
        }
        wake();
        running.join();
        {
            std::lock_guard lock(m_mutex);
            // Cleared so that a later hand-over can start a thread that keeps running.
            m_stopping = false;
        }
        // Catches children that exited between the loop's last pass and the join; the rest stay in
        // m_entries.
        reap_exited();
    }

    bool running() const {
        std::lock_guard lock(m_mutex);
        return m_thread.joinable();
    }

    // Counts children that were handed over and not yet reaped.
    std::size_t pending() const {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    // pidfd is -1 when none could be opened, and the reaper closes it once the child is reaped;
    // state is shared with the caller's ReapTicket.
    struct Entry {
        pid_t pid;
        int pidfd;
        std::shared_ptr<ReapTicket::State> state;
    };

    // Non-blocking, so the loop's drain read returns at once when nothing was signalled. If
    // eventfd fails, m_wake is -1 and the loop polls on a timer instead.
    Reaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Adds one to the eventfd counter; several wakes before the loop reads collapse into a single
    // wakeup.
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof(one));
    }

    // Each pass rebuilds the poll set under the lock, polls without it, drains the eventfd and
    // reaps whatever has exited.
    void loop() {
        std::vector<pollfd> fds;
        for (;;) {
            bool any_without_pidfd = false;
            fds.clear();
            fds.push_back(pollfd{m_wake, POLLIN, 0});
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) return;
                for (const Entry& e : m_entries) {
                    if (e.pidfd >= 0) {
                        fds.push_back(pollfd{e.pidfd, POLLIN, 0});
                    } else {
                        any_without_pidfd = true;
                    }
                }
            }
            // The poll blocks indefinitely only when every child has a pidfd and the eventfd
            // exists; otherwise it wakes every 5 ms (WAITPID_SLICE counted in milliseconds) to try
            // waitpid.
            const int timeout = (any_without_pidfd || m_wake < 0) ? static_cast<int>(WAITPID_SLICE.count()) : -1;
            // With m_wake at -1, poll ignores that first entry, since it skips negative
            // descriptors.
            const int n = ::poll(fds.data(), fds.size(), timeout);
            // Sleeping after a failed poll keeps the loop from spinning.
            if (n < 0 && errno != EINTR) std::this_thread::sleep_for(WAITPID_SLICE);
            std::uint64_t drained = 0;
            (void)!::read(m_wake, &drained, sizeof(drained));
            reap_exited();
        }
    }

    // Outcomes are gathered under m_mutex and delivered after it is released, so fulfil never
    // takes a ticket's mutex while the reaper's mutex is held.
    void reap_exited() {
        std::vector<std::pair<std::shared_ptr<ReapTicket::State>, Result<ExitStatus>>> finished;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                int status = 0;
                pid_t r;
                do {
                    r = ::waitpid(it->pid, &status, WNOHANG);
                } while (r < 0 && errno == EINTR);
                if (r == 0) {
                    ++it;
                    continue;
                }
                if (r > 0) {
                    finished.emplace_back(it->state, from_wait_status(status));
                } else {
                    finished.emplace_back(it->state, fail(sys_error(errno, "wait: ")));
                }
                if (it->pidfd >= 0) ::close(it->pidfd);
                it = m_entries.erase(it);
            }
        }
        for (auto& [state, outcome] : finished) state->fulfil(std::move(outcome));
    }

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    bool m_stopping = false;
    thread::Thread m_thread;
    int m_wake;
};

}  // namespace

bool ReapTicket::done() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->outcome.has_value();
}

std::optional<Result<ExitStatus>> ReapTicket::outcome() const {
    if (!m_state) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    return m_state->outcome;
}

// Loops to survive spurious wakeups and checks the outcome before the clock, so a result set just
// at the deadline is still returned. A manual clock does not advance with real time, so the wait
// wakes every 2 ms to read it again; with a real clock it waits out the remaining time.
std::optional<Result<ExitStatus>> ReapTicket::wait_until(time::Clock& clock, time::Instant deadline) const {
    if (!m_state) return std::nullopt;
    std::unique_lock lock(m_state->mutex);
    for (;;) {
        if (m_state->outcome) return m_state->outcome;
        const time::Instant now = clock.now();
        if (now >= deadline) return std::nullopt;
        if (clock.as_manual() != nullptr) {
            m_state->done.wait_for(lock, MANUAL_SLICE);
        } else {
            m_state->done.wait_for(lock, deadline - now);
        }
    }
}

std::size_t background_reaper_pending() { return Reaper::instance().pending(); }
bool background_reaper_running() { return Reaper::instance().running(); }
void shutdown_background_reaper() { Reaper::instance().shutdown(); }

// ---- Spawning -----------------------------------------------------------------------

namespace {

// Owns the spawn attributes and file actions, and the pipe ends until spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Index 0 is stdin, 1 is stdout and 2 is stderr, each as pipe2 fills it (read end, write end);
    // -1 marks an end that does not exist or was taken by the Child.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    // Closes the child's ends once the spawn has duplicated them, and every end when spawn returns
    // early.
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (auto& p : pipes) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// When the base is inherit, starts from a copy of environ split at each entry's first '=' and
// drops entries without one. It then applies command.env: a value replaces the variable or appends
// it, and no value removes it. Example: inherited PATH=/bin and HOME=/root, with overrides
// PATH=/usr/bin and HOME unset, give just PATH=/usr/bin.
std::vector<std::string> build_environment(const Command& command) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (command.env_base == EnvBase::inherit && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) continue;
            vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    for (const auto& [name, value] : command.env) {
        auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
        if (value) {
            if (it != vars.end()) {
                it->second = *value;
            } else {
                vars.emplace_back(name, *value);
            }
        } else if (it != vars.end()) {
            vars.erase(it);
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

// The path must be absolute because posix_spawn, unlike posix_spawnp, does not search PATH.
Result<Child> Child::spawn(const Command& command) {
    if (!command.program.is_absolute()) {
        return fail("invalid_input", "program path is not absolute: " + command.program.string());
    }
    SpawnSetup setup;
    int rc = 0;
    // check keeps only the first nonzero result, so all actions and attributes are set up and the
    // first failure is reported once, at the rc test below.
    auto check = [&rc](int r) {
        if (r != 0 && rc == 0) rc = r;
    };

    if (command.stdin_mode == StdinMode::pipe) {
        // O_CLOEXEC keeps both ends out of any exec. The descriptor that dup2 creates in the child
        // does not carry the flag, so only the standard stream survives.
        if (::pipe2(setup.pipes[0], O_CLOEXEC) < 0) return fail(sys_error(errno));
        check(posix_spawn_file_actions_adddup2(&setup.actions, setup.pipes[0][0], STDIN_FILENO));
    } else if (command.stdin_mode == StdinMode::null) {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    // Output i goes to pipes[i + 1], and the child is given the write end p[1].
    const OutputTo* outputs[2] = {&command.stdout_to, &command.stderr_to};
    for (int i = 0; i < 2; ++i) {
        const int target = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
        int* p = setup.pipes[i + 1];
        switch (outputs[i]->kind) {
            case OutputTo::Kind::pipe:
                if (::pipe2(p, O_CLOEXEC) < 0) return fail(sys_error(errno));
                check(posix_spawn_file_actions_adddup2(&setup.actions, p[1], target));
                break;
            case OutputTo::Kind::null:
                check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0));
                break;
            case OutputTo::Kind::file:
                // The file is created or truncated, with mode 0666 reduced by the umask.
                check(posix_spawn_file_actions_addopen(&setup.actions, target, outputs[i]->path.c_str(),
                                                       O_WRONLY | O_CREAT | O_TRUNC, 0666));
                break;
            case OutputTo::Kind::inherit:
                break;
        }
    }
    // File actions run in the order they are added, so the output paths above are opened relative
    // to the parent's directory, before this chdir.
    if (command.cwd) check(posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str()));
    // Nothing but the three standard streams reaches the child, whether or not
    // some other part of the process forgot O_CLOEXEC (a lock file, a socket).
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

    // The empty mask means the child starts with no blocked signals, whatever the spawning thread
    // blocks.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&setup.attr, &none));
    // Ignored signals (SIGPIPE in this process) would otherwise stay ignored in the child.
    sigset_t all;
    sigfillset(&all);
    check(posix_spawnattr_setsigdefault(&setup.attr, &all));
    // Process group 0 makes the child lead a new group whose id is its pid, which is what kill's
    // -m_pid targets.
    if (command.group == ProcessGroup::own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(posix_spawnattr_setpgroup(&setup.attr, 0));
    }
    check(posix_spawnattr_setflags(&setup.attr, flags));
    if (rc != 0) return fail(sys_error(rc));

    const std::string program = command.program.string();
    std::vector<std::string> argv_storage;
    // argv[0] is argv0 when given; otherwise it is the program path.
    argv_storage.push_back(command.argv0.value_or(program));
    argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_storage and env_storage, which outlive the posix_spawn call.
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = build_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return fail(sys_error(rc));

    Child child;
    child.m_pid = pid;
    child.m_own_group = command.group == ProcessGroup::own;
    // This is -1 when pidfds are unavailable, and every wait then polls waitpid.
    child.m_pidfd = open_pidfd(pid);
    // Keep the parent ends; the child ends close with `setup`.
    child.m_stdin = std::exchange(setup.pipes[0][1], -1);
    child.m_stdout = std::exchange(setup.pipes[1][0], -1);
    child.m_stderr = std::exchange(setup.pipes[2][0], -1);
    // Only the read ends are made non-blocking, so collect's drain stops at EAGAIN; the stdin end
    // is left blocking, and write_stdin sets the flag itself.
    for (int fd : {child.m_stdout, child.m_stderr}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return child;
}

// ---- Child ------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_stdin(std::exchange(other.m_stdin, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)),
      m_own_group(other.m_own_group),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child old(std::move(*this));  // cleaned up (killed, handed to the reaper) at scope end
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_stdin = std::exchange(other.m_stdin, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_stderr = std::exchange(other.m_stderr, -1);
        m_own_group = other.m_own_group;
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

// A child that is still unreaped is signalled and handed to the reaper instead of being waited for
// here.
Child::~Child() {
    if (m_pid >= 0 && !m_status) (void)release_to_reaper();
    close_pipes();
    close_fd(m_pidfd);
}

void Child::close_stdin() { close_fd(m_stdin); }

void Child::close_pipes() {
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
}

// A cached status is returned without calling waitpid again, because once reaped the pid is no
// longer this process's child. An empty optional means the child is still running.
Result<std::optional<ExitStatus>> Child::reap_nonblocking() {
    if (m_status) return m_status;
    if (m_pid < 0) return fail("invalid_input", "no child process");
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(sys_error(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    m_status = from_wait_status(status);
    // The pidfd is no longer needed once the status is known.
    close_fd(m_pidfd);
    return m_status;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap_nonblocking(); }

// Returns an empty optional when the deadline passes first. With a pidfd, poll wakes as soon as
// the child exits; without one, the loop sleeps at most 5 ms between waitpid tries.
Result<std::optional<ExitStatus>> Child::wait_until(time::Clock& clock, time::Instant deadline) {
    for (;;) {
        Result<std::optional<ExitStatus>> r = reap_nonblocking();
        if (!r || *r) return r;
        if (clock.now() >= deadline) return std::optional<ExitStatus>{};
        const int timeout = poll_timeout_ms(clock, deadline, m_pidfd < 0);
        if (m_pidfd >= 0) {
            pollfd p{m_pidfd, POLLIN, 0};
            (void)::poll(&p, 1, timeout);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
    }
}

// Blocks with no deadline until the child exits.
Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid < 0) return fail("invalid_input", "no child process");
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(sys_error(errno));
    m_status = from_wait_status(status);
    close_fd(m_pidfd);
    return *m_status;
}

Result<void> Child::kill(KillTarget target, int signal) {
    // Signalling nothing once the child is reaped avoids hitting an unrelated process that has
    // reused the pid; both early cases count as success.
    if (m_pid < 0 || m_status) return {};
    if (target == KillTarget::group && !m_own_group) {
        return fail("invalid_input", "the child does not lead a process group");
    }
    const pid_t to = target == KillTarget::group ? -m_pid : m_pid;
    if (::kill(to, signal) < 0) return fail(sys_error(errno));
    return {};
}

// Each pass reaps the child if that has not happened yet, and returns once both pipes have reached
// end of file and the status is known. Otherwise it checks the deadline, polls the open pipes plus
// the pidfd until exit, and drains every open pipe. A child that exits while something still holds
// a pipe open is waited on until end of file or the deadline.
Result<Captured, CollectError> Child::collect(time::Clock& clock, time::Instant deadline, Caps caps) {
    using Kind = CollectError::Kind;
    using Stream = CollectError::Stream;
    Captured captured;
    struct Source {
        int* fd;
        std::string* bytes;
        std::size_t cap;
        Stream stream;
    };
    Source sources[2] = {{&m_stdout, &captured.stdout_bytes, caps.stdout_bytes, Stream::stdout_stream},
                         {&m_stderr, &captured.stderr_bytes, caps.stderr_bytes, Stream::stderr_stream}};
    char buffer[READ_PIECE];

    // Reads what is available now; false on an error (set in `error`).
    auto drain = [&](Source& s, std::optional<CollectError>& error) {
        for (;;) {
            const ssize_t n = ::read(*s.fd, buffer, sizeof(buffer));
            if (n > 0) {
                // Appends never pass the cap, so the subtraction cannot wrap. With cap 10 and 8
                // bytes kept, a 4-byte read fails with over_cap and keeps the 8.
                if (static_cast<std::size_t>(n) > s.cap - s.bytes->size()) {
                    error = CollectError{Kind::over_cap, s.stream, "output exceeds byte limit"};
                    return;
                }
                s.bytes->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                // End of file closes the pipe and sets its descriptor to -1, which drops the
                // source from later passes.
                close_fd(*s.fd);
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            error = CollectError{Kind::pipe, s.stream, "pipe: " + errno_text(errno)};
            return;
        }
    };

    for (;;) {
        if (!m_status) {
            Result<std::optional<ExitStatus>> r = reap_nonblocking();
            if (!r) return std::unexpected(CollectError{Kind::wait, Stream::none, "wait: " + r.error().text});
        }
        if (m_stdout < 0 && m_stderr < 0 && m_status) {
            captured.status = *m_status;
            return captured;
        }
        if (clock.now() >= deadline) return std::unexpected(CollectError{Kind::timed_out, Stream::none, "timed out"});

        pollfd fds[3];
        nfds_t count = 0;
        for (const Source& s : sources) {
            if (*s.fd >= 0) fds[count++] = pollfd{*s.fd, POLLIN, 0};
        }
        const bool watch_exit = !m_status && m_pidfd >= 0;
        if (watch_exit) fds[count++] = pollfd{m_pidfd, POLLIN, 0};
        // The timeout is capped at 5 ms only while the exit is unknown and no pidfd can signal it.
        const int timeout = poll_timeout_ms(clock, deadline, !m_status && m_pidfd < 0);
        const int n = ::poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CollectError{Kind::pipe, Stream::none, "pipe: " + errno_text(errno)});
        }
        // Every open pipe is drained, whatever poll reported, since drain stops at EAGAIN.
        for (Source& s : sources) {
            if (*s.fd < 0) continue;
            std::optional<CollectError> error;
            drain(s, error);
            if (error) return std::unexpected(std::move(*error));
        }
    }
}

ReapTicket Child::release_to_reaper(int signal) {
    auto state = std::make_shared<ReapTicket::State>();
    // The pipes close first. The child was spawned with default signal actions, so it gets a fatal
    // SIGPIPE if it then writes to one of them, unless it changed that action.
    close_pipes();
    // A Child with no process gets a ticket whose outcome stays empty.
    if (m_pid < 0) return ReapTicket(std::move(state));
    if (m_status) {
        state->outcome = *m_status;
        return ReapTicket(std::move(state));
    }
    // A child that already exited is unaffected by the signal.
    (void)kill(m_own_group ? KillTarget::group : KillTarget::process, signal);
    // The pidfd goes to the reaper along with the pid, and setting m_pid to -1 makes the
    // destructor and kill do nothing.
    Reaper::instance().adopt(m_pid, std::exchange(m_pidfd, -1), state);
    m_pid = -1;
    return ReapTicket(std::move(state));
}

// ---- One-shot run ------------------------------------------------------------------------

Result<Captured, RunError> run(const Command& command, time::Clock& clock, time::Instant deadline, Caps caps,
                               time::Duration grace) {
    // Example: with deadline T and grace 2 s, collect stops at T at the latest, and the child is
    // then signalled with kill's default signal. Its exit must be confirmed by T + 2 s; otherwise
    // it goes to the reaper and the call fails with reap_timeout.
    Result<Child> child = Child::spawn(command);
    if (!child) return std::unexpected(RunError{RunError::Kind::spawn, child.error().text, std::nullopt});
    Result<Captured, CollectError> collected = child->collect(clock, deadline, caps);
    // Closing stdin gives end of file to a child that is waiting for input.
    child->close_stdin();
    (void)child->kill(child->own_group() ? KillTarget::group : KillTarget::process);
    Result<std::optional<ExitStatus>> exit = child->wait_until(clock, deadline + grace);
    if (!exit) return std::unexpected(RunError{RunError::Kind::collect, "wait: " + exit.error().text, std::nullopt});
    if (!*exit) {
        (void)child->release_to_reaper();
        return std::unexpected(RunError{RunError::Kind::reap_timeout, "process exit not yet confirmed", std::nullopt});
    }
    // A collect error is reported only after the exit is confirmed, and it carries the
    // CollectError with it.
    if (!collected) {
        std::string text = collected.error().text;
        return std::unexpected(RunError{RunError::Kind::collect, std::move(text), std::move(collected.error())});
    }
    return std::move(*collected);
}

}  // namespace vk::process
