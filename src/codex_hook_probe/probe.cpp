/*
 * Runs the Codex hook probe and shares its runs among callers. The process-wide registry keys each
 * run by generation and fingerprint, hands out watch receivers, and starts each new run detached
 * on the shared runtime through publish_run, which sends run_probe's result into the watch.
 * run_probe holds the process lane, discovers clients, then spawns each app-server executable in
 * turn, asks hooks/list, reaps the child, and stops at the first answer that settles a verdict.
 * await_probe turns a receiver into a result, falling back to "unknown" when there is nothing to
 * wait on. A cancel flag raised by a newer subscription or by invalidate reaches the run through
 * its Control.
 */
#include "codex_hook_probe/probe.hpp"

#include "agent_probe_process/process.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "codex_hook_probe/exchange.hpp"

#include <utility>

namespace vk::codex_hook_probe {

namespace {

namespace stdfs = std::filesystem;
using agent_adapters::AgentProviderActivationState;
using agent_probe_process::CancelFlag;
using agent_probe_process::Control;
using agent_probe_process::Process;
using LaneGuard = async::Mutex<>::Guard;

// At most one app-server child in the process: a run holds the lane from
// before discovery until its last child is reaped.
async::Mutex<>& process_lane() {
    // A function-local static, built on first use, so every run in the process contends for this
    // one mutex.
    static async::Mutex<> lane;
    return lane;
}

// Guarded by a blocking mutex, unlike the lane: subscribe and invalidate only touch registry
// fields and never suspend while holding it.
sync::Mutex<ProbeRegistry>& probes() {
    static sync::Mutex<ProbeRegistry> registry;
    return registry;
}

// Wrapped as a Result task so run_probe can pass it through control.run; a failed result there
// means the lane was never taken.
async::Task<Result<LaneGuard, std::string>> acquire_lane() {
    LaneGuard guard = co_await process_lane().lock();
    co_return std::move(guard);
}

// Folder and version are taken by value so the coroutine frame owns them for as long as the
// exchange is suspended.
async::Task<Result<json::Value, std::string>> exchange(process::Child& child, stdfs::path folder, std::string version) {
    // The call's arguments are locals: no temporary may live across the suspension.
    ClientInfo client{std::move(version)};
    auto query = query_hooks_command(child, std::move(folder), std::move(client));
    Result<json::Value, std::string> answer = co_await std::move(query);
    co_return answer;
}

// One executable's attempt: the hooks/list answer, or why there is none.
async::Task<Result<json::Value, std::string>> query_hooks_list(const stdfs::path& executable, Control& control,
                                                               const ProbeClosure& closure) {
    // The child is started as "<executable> app-server" in the probe's home, with stdin and stdout
    // piped for the hooks/list exchange.
    process::Command command;
    command.program = executable;
    command.args = {"app-server"};
    command.cwd = closure.home;
    command.stdin_mode = process::StdinMode::pipe;
    command.stdout_to = process::OutputTo::pipe();
    // A spawn failure becomes the attempt's error text, which run_probe logs after
    // PROBE_UNAVAILABLE_LOG before trying the next executable.
    Result<Process, std::string> spawned = Process::spawn(std::move(command), control);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    Process child = std::move(*spawned);
    // Runs under control, so a cancel or the deadline ends the exchange, and termination still
    // follows below.
    auto step = control.run(exchange(child.child(), closure.home, closure.client_version));
    Result<json::Value, std::string> answer = co_await std::move(step);
    // Whatever the answer, the child goes; a failed reap outweighs the answer.
    auto termination = child.terminate(control);
    // When the reap fails, its error replaces even a good answer, so that executable counts as a
    // failed attempt.
    Result<void, std::string> reaped = co_await std::move(termination);
    if (!reaped) co_return std::unexpected(std::move(reaped.error()));
    co_return answer;
}

// A run torn down before it ends drops the sender: its waiters take "unknown".
async::Task<void> publish_run(Control control, ProbeClosure closure,
                              async::WatchSender<std::optional<CodexHookProbe>> sender) {
    // The sender is used only after run_probe returns; destroying this task earlier drops the
    // sender, which await_probe reads as the end of the channel.
    auto run = run_probe(std::move(control), std::move(closure));
    CodexHookProbe found = co_await std::move(run);
    sender.send(std::move(found));
}

}  // namespace

// Keeps a receiver so a later caller with the same key can get a copy, and the flag that cancels
// the run.
struct ProbeRegistry::Latest {
    ProbeReceiver receiver;
    CancelFlag cancel;
};

// Defaulted here, where Latest is complete, because std::unique_ptr<Latest> needs the full type to
// destroy and move-assign.
ProbeRegistry::ProbeRegistry() = default;
ProbeRegistry::~ProbeRegistry() = default;
ProbeRegistry::ProbeRegistry(ProbeRegistry&&) noexcept = default;
ProbeRegistry& ProbeRegistry::operator=(ProbeRegistry&&) noexcept = default;

std::optional<ProbeReceiver> ProbeRegistry::subscribe(std::uint64_t generation, std::string_view fingerprint,
                                                      ProbeClosure closure) {
    // A stale generation starts nothing; await_probe turns the nullopt into an "unknown" probe
    // without surfaces.
    if (generation != m_generation) return std::nullopt;
    // For example generation 3 and fingerprint "f1" give the key "3:f1", so a bumped generation
    // never matches an older key.
    std::string key = std::to_string(generation) + ":" + std::string(fingerprint);
    // Joins only while the run has not published; once it has, the same key falls through and
    // starts a fresh run.
    if (m_latest && m_key == key && !m_latest->receiver.borrow()) {
        // A copy is positioned where the registry's receiver is, so the coming
        // result counts as a change.
        return m_latest->receiver;
    }
    // The previous run is cancelled rather than awaited; its own waiters still get whatever it
    // publishes on the way out.
    if (m_latest) m_latest->cancel.raise();
    auto [flag, cancel] = CancelFlag::create();
    auto [sender, receiver] = async::watch(std::optional<CodexHookProbe>{});
    // The deadline is RUN_BUDGET past the closure clock's now, read before the closure is moved on
    // the next line.
    Control control(std::move(cancel), closure.clock->now() + agent_probe_process::RUN_BUDGET, *closure.clock);
    async::spawn_detached(async::shared_runtime().executor(),
                          publish_run(std::move(control), std::move(closure), std::move(sender)));
    m_key = std::move(key);
    // Copied before the receiver is moved into Latest, so caller and registry start at the same
    // position.
    ProbeReceiver answer = receiver;
    m_latest = std::make_unique<Latest>(Latest{std::move(receiver), std::move(flag)});
    return answer;
}

// The generation bumps (wrapping at the uint64 limit), so any key built on the old one can no
// longer match; the in-flight run is cancelled.
void ProbeRegistry::invalidate() {
    ++m_generation;
    if (m_latest) m_latest->cancel.raise();
}

sync::Mutex<ProbeRegistry>::Guard lock_probes() { return probes().lock_ignoring_poison(); }

void invalidate() { lock_probes()->invalidate(); }

async::Task<CodexHookProbe> await_probe(std::optional<ProbeReceiver> receiver) {
    if (!receiver) co_return CodexHookProbe{};
    for (;;) {
        // borrow_and_update marks the value as seen, so changed() below waits only for a newer
        // send.
        std::optional<CodexHookProbe> found = receiver->borrow_and_update();
        if (found) co_return std::move(*found);
        // False means the sender is gone, whether the run published or was torn down.
        const bool changed = co_await receiver->changed();
        if (!changed) {
            // The sender left; a value it sent before is still there to take.
            std::optional<CodexHookProbe> last = receiver->borrow();
            co_return last ? std::move(*last) : CodexHookProbe{};
        }
    }
}

async::Task<CodexHookProbe> run_probe(Control control, ProbeClosure closure) {
    // A control that already fails its check yields "unknown" without even client surfaces.
    if (!control.check()) co_return CodexHookProbe{};
    auto waiting = control.run(acquire_lane());
    Result<LaneGuard, std::string> lane = co_await std::move(waiting);
    // The lane wait ended by cancel or deadline: nothing was discovered, so no surfaces either.
    if (!lane) co_return CodexHookProbe{};

    const CodexClientDiscovery clients = CodexClientDiscovery::discover(closure.home, control);
    // Starts as "unknown" with no count; the discovered surfaces stay in the result whatever the
    // attempts do.
    CodexHookProbe found{clients.surfaces(), AgentProviderActivationState::unknown, std::nullopt};
    // Executables are tried in discovery's order; the tests show the desktop one before the CLI.
    for (const stdfs::path& executable : clients.app_server_executables()) {
        if (!control.check()) break;
        auto attempt = query_hooks_list(executable, control, closure);
        Result<json::Value, std::string> answer = co_await std::move(attempt);
        if (!answer) {
            VK_LOG_DEBUG("{}{}", PROBE_UNAVAILABLE_LOG, answer.error());
            continue;
        }
        // An answer that does not settle (nullopt) moves on to the next executable; an empty
        // expected list never settles, so every executable gets asked.
        if (std::optional<HooksVerdict> verdict = classify_hooks_list(*answer, closure.config_path, closure.expected)) {
            found.activation_state = verdict->state;
            found.pending_review_count = verdict->needs_review;
            break;
        }
    }
    // The lane is let go before the result is published.
    lane->unlock();
    co_return found;
}

}  // namespace vk::codex_hook_probe
