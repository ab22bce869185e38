#pragma once
// Child processes with a budget: spawned by absolute path, waited for with a
// deadline, their output captured up to an exact cap, killed and reaped by
// their owner. A Child that is dropped while its process may still run kills
// it and hands it to the background reaper, so no child is left unreaped.
//
// All calls block the calling thread (run them on the blocking pool). Deadlines
// are instants of a vk::time::Clock; with the manual clock a wait notices the
// test's advance within a few real milliseconds.

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::process {

enum class StdinMode { null, pipe, inherit };

// Where standard output or standard error goes.
struct OutputTo {
    enum class Kind { pipe, null, file, inherit };
    Kind kind = Kind::pipe;
    std::filesystem::path path;  // for file: created or truncated, 0666 reduced by the umask

    [[nodiscard]] static OutputTo pipe() { return {}; }
    [[nodiscard]] static OutputTo null() { return {Kind::null, {}}; }
    [[nodiscard]] static OutputTo file(std::filesystem::path p) { return {Kind::file, std::move(p)}; }
    // The parent's own stream.
    [[nodiscard]] static OutputTo inherit() { return {Kind::inherit, {}}; }
};

enum class EnvBase { inherit, empty };
enum class ProcessGroup { inherit, own };  // own: the child leads a new group (pgid = pid)

struct Command {
    std::filesystem::path program;  // must be absolute; no search of PATH
    std::vector<std::string> args;  // the arguments after argv[0], passed as they are
    std::optional<std::string> argv0;  // defaults to the program path

    EnvBase env_base = EnvBase::inherit;
    // Applied in order over the base: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;

    std::optional<std::filesystem::path> cwd;  // inherited when absent
    StdinMode stdin_mode = StdinMode::null;
    OutputTo stdout_to = OutputTo::pipe();
    OutputTo stderr_to = OutputTo::pipe();
    ProcessGroup group = ProcessGroup::inherit;
};

struct ExitStatus {
    std::optional<int> code;    // absent when a signal ended the process
    std::optional<int> signal;  // the terminating signal, if any

    [[nodiscard]] bool success() const { return code && *code == 0; }
    [[nodiscard]] bool operator==(const ExitStatus&) const = default;
};

// Byte limits of captured output. The cap is exact: output of exactly the cap
// is accepted, one byte more is an error.
struct Caps {
    std::size_t stdout_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t stderr_bytes = std::numeric_limits<std::size_t>::max();
};

struct Captured {
    std::string stdout_bytes;
    std::string stderr_bytes;
    ExitStatus status;
};

struct CollectError {
    enum class Kind {
        timed_out,  // the deadline came first
        over_cap,   // "output exceeds byte limit"
        pipe,       // "pipe: " + the system's message
        wait,       // "wait: " + the system's message
    };
    enum class Stream { none, stdout_stream, stderr_stream };
    Kind kind;
    Stream stream = Stream::none;
    std::string text;
};

// The background reaper's promise for one child: its exit status once seen.
class ReapTicket {
public:
    ReapTicket() = default;
    [[nodiscard]] bool valid() const { return m_state != nullptr; }
    // True once the child has been reaped (or reaping failed).
    [[nodiscard]] bool done() const;
    // The exit status, or an error text ("wait: ...") when reaping failed; none
    // while not done.
    [[nodiscard]] std::optional<Result<ExitStatus>> outcome() const;
    // Waits until done or until the deadline; the outcome if done.
    [[nodiscard]] std::optional<Result<ExitStatus>> wait_until(time::Clock& clock, time::Instant deadline) const;

    struct State;

private:
    friend class Child;
    explicit ReapTicket(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

enum class KillTarget { process, group };

class Child {
public:
    // Errors: code "invalid_input" for a relative program path; otherwise the
    // system's code and message (a missing program is "not_found").
    [[nodiscard]] static Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Not yet reaped: closes the pipes, kills the process (its group when it
    // leads one) and hands it to the background reaper.
    ~Child();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] bool own_group() const { return m_own_group; }
    [[nodiscard]] bool reaped() const { return m_status.has_value(); }
    [[nodiscard]] std::optional<ExitStatus> status() const { return m_status; }

    // Parent ends of the pipes (-1 when not piped or already closed). Writing
    // to standard input of a child that has exited raises SIGPIPE unless the
    // process ignores that signal.
    [[nodiscard]] int stdin_fd() const { return m_stdin; }
    [[nodiscard]] int stdout_fd() const { return m_stdout; }
    [[nodiscard]] int stderr_fd() const { return m_stderr; }
    void close_stdin();

    // Reaps the process if it has exited; none while it runs.
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
    // Waits for the exit until the deadline; none if it still runs then.
    [[nodiscard]] Result<std::optional<ExitStatus>> wait_until(time::Clock& clock, time::Instant deadline);
    // Waits without limit.
    [[nodiscard]] Result<ExitStatus> wait();

    // Sends `signal` (SIGKILL by default). The group form needs own_group().
    // A reaped child is not signalled (its id may belong to another process by now).
    Result<void> kill(KillTarget target = KillTarget::process, int signal = SIGKILL);

    // Reads standard output and standard error (those that are piped) up to
    // their caps and waits for the exit, all until the deadline; ends when
    // both pipes are at their end and the process has been reaped. The first
    // error wins. The child is not killed here; standard input is left as it is.
    [[nodiscard]] Result<Captured, CollectError> collect(time::Clock& clock, time::Instant deadline, Caps caps = {});

    // Kills the process (group, with own_group()) and gives it to the
    // background reaper; this handle is empty afterwards. An already reaped
    // child gives a ticket that is done.
    ReapTicket release_to_reaper(int signal = SIGKILL);

private:
    Child() = default;
    void close_pipes();
    Result<std::optional<ExitStatus>> reap_nonblocking();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    bool m_own_group = false;
    std::optional<ExitStatus> m_status;
};

struct RunError {
    enum class Kind { spawn, collect, reap_timeout };
    Kind kind;
    std::string text;
    std::optional<CollectError> collect;  // for Kind::collect
};

// Spawns, collects until `deadline`, then (whatever happened) closes standard
// input, kills the child if it still runs and waits for its exit until
// deadline + `grace`. A child whose exit is not confirmed by then goes to the
// background reaper and the run fails with reap_timeout.
[[nodiscard]] Result<Captured, RunError> run(const Command& command, time::Clock& clock, time::Instant deadline,
                                             Caps caps = {},
                                             time::Duration grace = std::chrono::milliseconds(50));

// Children handed to the background reaper that it has not reaped yet.
[[nodiscard]] std::size_t background_reaper_pending();
// The OS name of the background reaper's thread.
inline constexpr std::string_view REAPER_THREAD_NAME = "process-reaper";
// True while the reaper's thread runs (from the first hand-over to the shutdown).
[[nodiscard]] bool background_reaper_running();
// Stops and joins the reaper's thread (the orderly exit), then reaps the
// children that have exited by then. A child handed over later starts it again.
void shutdown_background_reaper();

}  // namespace vk::process
