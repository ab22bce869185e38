/*
 * Runs one HID query at a time over the process-wide ProbeState. query_with_runner takes the async
 * lock within the 2 s budget and tries the NDJSON producer unless hidutil is already known to
 * reject it. On a recognised rejection it switches to the native helper in the same query, then
 * hands the listing to the caller's parser. ProcessRunner::run first waits out any child an
 * earlier query left behind. It then spawns the producer and collects it on the blocking pool
 * through collect_child, while an ActiveChild guard kills the child and stores it as the reaper if
 * the query is dropped mid-run. Errors are logged once until a success clears them.
 */
#include "macos_hid_probe/probe.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "macos_hid_native/helper_mode.hpp"
#include "macos_hid_probe/records.hpp"
#include "platform/hid_service_registry.hpp"
#include "platform/platform.hpp"
#include "platform/process_info.hpp"
#include "platform/system_tools.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vk::macos_hid_probe {

// How a run ended: confirmed when the wait saw the child exit, wait_failed when the wait itself
// errored, unconfirmed when the child had still not exited after the grace period. Only the
// unconfirmed case carries a ticket.
struct ChildRun {
    enum class Exit : std::uint8_t { confirmed, wait_failed, unconfirmed };
    Result<process::Captured, process::CollectError> collected;
    Exit exit = Exit::confirmed;
    std::string wait_error;
    process::ReapTicket ticket;  // for unconfirmed: the background reaper's
};

namespace {

constexpr std::string_view QUEUE_TIMEOUT = "[MAC_HID_QUEUE_TIMEOUT] waiting for prior query";
constexpr std::string_view PREVIOUS_NOT_EXITED = "[MAC_HID_REAP_TIMEOUT] previous query has not exited";

async::Mutex<ProbeState>& probe_lock() {
    // PROBE: the one probe state all queries of the process share, one at a
    // time. Never destroyed: a reaper may still finish while the process exits.
    static auto* const PROBE = new async::Mutex<ProbeState>();
    return *PROBE;
}

template <class... Args>
void log(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    VK_LOG_TARGET(level, LOG_TARGET, format, std::forward<Args>(args)...);
}

// Kills the child and hands it to a reaper when its run ends without the
// child's exit being confirmed (a deadline, an error, the query abandoned).
class ActiveChild {
public:
    explicit ActiveChild(ProbeState& state) : m_state(state) {}
    ActiveChild(const ActiveChild&) = delete;
    ActiveChild& operator=(const ActiveChild&) = delete;
    // The slot is still set only if the coroutine ends while awaiting run.join(), because run()
    // clears it right after the join. That abandoned run is killed and becomes the reaper,
    // replacing any earlier one.
    ~ActiveChild() {
        if (!m_state.child) return;
        ChildSlot slot = std::move(*m_state.child);
        m_state.child.reset();
        slot.kill_switch.kill();
        // The run goes on until the killed child is reaped: it is the reaper.
        m_state.reaper.reset();
        m_state.reaper.emplace(std::move(slot.run));
    }

private:
    ProbeState& m_state;
};

// Runs on a blocking thread and owns one reference to the child. The child is killed even after a
// complete collect, so the wait cannot hang on a process that closed its pipes but kept running.
// The wait has until the deadline plus EXIT_GRACE: with a 2 s deadline, it gives up at 2.05 s and
// hands the child to the background reaper.
ChildRun collect_child(const std::shared_ptr<process::Child>& child, time::Clock& clock, time::Instant deadline) {
    ChildRun run;
    run.collected = child->collect(clock, deadline, process::Caps{STDOUT_LIMIT, STDERR_LIMIT});
    child->close_stdin();
    (void)child->kill();
    auto waited = child->wait_until(clock, deadline + EXIT_GRACE);
    if (!waited) {
        run.exit = ChildRun::Exit::wait_failed;
        run.wait_error = waited.error().text;
    } else if (!*waited) {
        run.exit = ChildRun::Exit::unconfirmed;
        run.ticket = child->release_to_reaper();
    }
    return run;
}

// Waits for the background reaper's ticket until the deadline, off the runtime's threads.
async::Task<std::optional<std::string>> wait_ticket(ProbeState& state, process::ReapTicket ticket, time::Clock& clock,
                                                    time::Instant deadline) {
    // The ticket is copied into the blocking lambda. An outer join error means the blocking task
    // itself failed. A false inner value means the deadline passed first, so the ticket is stored
    // back for the next query.
    auto waiting = async::shared_runtime().spawn_blocking(
        [ticket, &clock, deadline] { return ticket.wait_until(clock, deadline); });
    auto joined = co_await waiting.join();
    if (!joined) co_return "[MAC_HID_REAP] reaper: " + joined.error().text;
    if (!*joined) {
        state.reaper.emplace(std::move(ticket));
        co_return std::string(PREVIOUS_NOT_EXITED);
    }
    state.reaper.reset();
    if (!**joined) co_return "[MAC_HID_REAP] " + (**joined).error().text;
    co_return std::nullopt;
}

// Waits for a child run until the deadline; what it left behind decides.
async::Task<std::optional<std::string>> wait_run(ProbeState& state, async::JoinHandle<ChildRun> run,
                                                 time::Clock& clock, time::Instant deadline) {
    // On a timeout the run's handle goes back into the reaper, so the next query resumes the same
    // wait instead of starting a new child.
    auto joined = co_await async::timeout_at(clock, deadline, run.join());
    if (!joined) {
        state.reaper.emplace(std::move(run));
        co_return std::string(PREVIOUS_NOT_EXITED);
    }
    state.reaper.reset();
    if (!*joined) co_return "[MAC_HID_REAP] reaper: " + joined->error().text;
    ChildRun& ended = **joined;
    switch (ended.exit) {
        case ChildRun::Exit::confirmed: co_return std::nullopt;
        case ChildRun::Exit::wait_failed: co_return "[MAC_HID_REAP] " + ended.wait_error;
        // An unconfirmed run is followed to its background ticket within the same deadline.
        case ChildRun::Exit::unconfirmed: break;
    }
    auto waited = co_await wait_ticket(state, std::move(ended.ticket), clock, deadline);
    co_return waited;
}

std::string collect_error_text(const process::CollectError& error) { return error.text; }

// hidutil gets the fixed matching filter. The native producer is this same executable started with
// the helper flag. All three streams are piped, which is what lets collect_child close stdin.
Result<process::Command, std::string> producer_command(ProbeProducer producer) {
    process::Command command;
    if (producer == ProbeProducer::Ndjson) {
        command.program = platform::system_tools().path(platform::Tool::hidutil);
        command.args = {"list", "--ndjson", "--matching", std::string(HIDUTIL_MATCHING)};
    } else {
        auto executable = platform::current_executable();
        if (!executable) return fail("[MAC_HID_NATIVE_EXECUTABLE] " + executable.error().text);
        command.program = std::move(*executable);
        command.args = {std::string(macos_hid_native::HELPER_FLAG)};
        // The simulated registry reaches the child through its environment.
        for (auto& [name, value] : platform::hid_registry().child_environment()) command.env.emplace_back(name, value);
    }
    command.stdin_mode = process::StdinMode::pipe;
    command.stdout_to = process::OutputTo::pipe();
    command.stderr_to = process::OutputTo::pipe();
    return command;
}

}  // namespace

// The trailing return covers values outside the three enumerators.
std::string_view capability_name(Capability capability) {
    switch (capability) {
        case Capability::Unknown: return "Unknown";
        case Capability::Supported: return "Supported";
        case Capability::Unsupported: return "Unsupported";
    }
    return "Unknown";
}

std::string_view producer_text(ProbeProducer producer) { return producer == ProbeProducer::Ndjson ? "NDJSON" : "NATIVE"; }

// For example, 1 gives "Some(1)" and no code gives "None".
std::string exit_code_text(const std::optional<std::int32_t>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// The order is fixed: finish the old reaper, then any leftover child, then check the budget, and
// only then spawn. This keeps at most one producer child alive per process.
async::Task<Result<ProbeOutput, std::string>> ProcessRunner::run(ProbeState& state, time::Instant deadline,
                                                                   ProbeProducer producer) {
    const std::string_view phase = producer_text(producer);
    auto command = producer_command(producer);
    if (!command) co_return fail(std::move(command.error()));

    // The reaper is moved out and cleared before the await; the wait functions store it back
    // themselves if the deadline passes, and the query then fails with PREVIOUS_NOT_EXITED.
    if (state.reaper) {
        std::optional<std::string> reaped;
        if (auto* run = std::get_if<async::JoinHandle<ChildRun>>(&*state.reaper)) {
            auto handle = std::move(*run);
            state.reaper.reset();
            reaped = co_await wait_run(state, std::move(handle), m_clock, deadline);
        } else {
            auto ticket = std::get<process::ReapTicket>(*state.reaper);
            state.reaper.reset();
            reaped = co_await wait_ticket(state, std::move(ticket), m_clock, deadline);
        }
        if (reaped) co_return fail(std::move(*reaped));
    }
    if (state.child) {
        ChildSlot slot = std::move(*state.child);
        state.child.reset();
        slot.kill_switch.kill();
        auto reaped = co_await wait_run(state, std::move(slot.run), m_clock, deadline);
        if (reaped) co_return fail(std::move(*reaped));
    }
    // This is checked after the reaping waits, which share this query's deadline and may have used
    // it up.
    if (m_clock.now() >= deadline) {
        co_return fail(fmt::format("[MAC_HID_TIMEOUT] phase={} budget exhausted before spawn", phase));
    }

    auto spawned = process::Child::spawn(*command);
    if (!spawned) co_return fail(fmt::format("[MAC_HID_SPAWN] phase={} {}", phase, spawned.error().text));
    auto child = std::make_shared<process::Child>(std::move(*spawned));
    // The kill switch is opened right after the spawn, before the blocking run could wait on and
    // reap the pid.
    KillSwitch kill_switch(child->pid());
    time::Clock& clock = m_clock;
    auto run = async::shared_runtime().spawn_blocking(
        [child, &clock, deadline] { return collect_child(child, clock, deadline); });
    // From here on, the blocking lambda holds the only reference, so the Child lives exactly as
    // long as its run.
    child.reset();
    // The slot is published before the await so that ActiveChild can find it if this coroutine is
    // destroyed while suspended.
    state.child.emplace(ChildSlot{run, std::move(kill_switch)});
    ActiveChild active(state);

    auto joined = co_await run.join();
    // The run has ended: nothing is left for the guard to hand over.
    state.child.reset();
    if (!joined) co_return fail("[MAC_HID_REAP] reaper: " + joined.error().text);
    ChildRun& ended = *joined;
    if (ended.exit == ChildRun::Exit::wait_failed) co_return fail("[MAC_HID_REAP] " + ended.wait_error);
    if (ended.exit == ChildRun::Exit::unconfirmed) {
        // The still-running child's ticket becomes the reaper, so the next query waits for it
        // before spawning.
        state.reaper.emplace(std::move(ended.ticket));
        co_return fail(std::string("[MAC_HID_REAP_TIMEOUT] process exit not yet confirmed"));
    }
    if (!ended.collected) {
        const process::CollectError& error = ended.collected.error();
        // A collect timeout becomes "[MAC_HID_TIMEOUT] phase=NDJSON". Any other collect error,
        // such as a stream over its cap, becomes MAC_HID_OUTPUT with the error text.
        if (error.kind == process::CollectError::Kind::timed_out) {
            co_return fail(fmt::format("[MAC_HID_TIMEOUT] phase={}", phase));
        }
        co_return fail(fmt::format("[MAC_HID_OUTPUT] phase={} {}", phase, collect_error_text(error)));
    }
    process::Captured& captured = *ended.collected;
    ProbeOutput output;
    output.exit_code = captured.status.code;
    output.success = captured.status.success();
    output.stdout_bytes = std::move(captured.stdout_bytes);
    output.stderr_bytes = std::move(captured.stderr_bytes);
    log(log::Level::debug, "RE Dedizoda HID producer={} exit={} stdout_bytes={} stderr_bytes={}", phase,
        exit_code_text(output.exit_code), output.stdout_bytes.size(), output.stderr_bytes.size());
    co_return output;
}

// A rejection must be a failed run with a real exit code (not a signal), empty stdout and valid
// UTF-8 stderr. The trimmed stderr must also be exactly one lead followed by one option. For
// example, "  hidutil: unknown option '--ndjson'\n" trims to 24 + 10 = 34 characters, so the
// length check leaves no room for other text between prefix and suffix.
bool is_ndjson_unsupported(const ProbeOutput& output) {
    if (output.success || !output.exit_code || !output.stdout_bytes.empty()) return false;
    if (!text::is_valid_utf8(output.stderr_bytes)) return false;
    const std::string_view trimmed = text::trim(output.stderr_bytes);
    for (std::string_view lead : {"hidutil: unknown option ", "hidutil: unrecognized option "}) {
        for (std::string_view option : {"'--ndjson'", "`--ndjson'"}) {
            if (trimmed.size() == lead.size() + option.size() && trimmed.starts_with(lead) && trimmed.ends_with(option)) {
                return true;
            }
        }
    }
    return false;
}

// Worked example: "a\x01b\xc2\x85c\xff" gives "a b c" followed by U+FFFD. Here \x01 and the C1
// character U+0085 are blanked, and the stray \xff byte becomes the replacement character.
// Trimming runs after the 512-character cut, so the result can be shorter than 512.
std::string diagnostic_text(std::string_view stderr_bytes) {
    const std::string decoded = text::decode_utf8_lossy(stderr_bytes.substr(0, STDERR_LIMIT));
    std::u32string chars = text::to_utf32(decoded);
    for (char32_t& c : chars) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    }
    if (chars.size() > 512) chars.resize(512);
    const std::string cut = text::from_utf32(chars);
    return std::string(text::trim(cut));
}

std::string exit_error(ProbeProducer producer, const ProbeOutput& output) {
    return fmt::format("[MAC_HID_{}_EXIT] exit={}; {}", producer_text(producer), exit_code_text(output.exit_code),
                       diagnostic_text(output.stderr_bytes));
}

// The deadline starts before the lock wait, so time spent queued counts against the query. A queue
// timeout returns before the state is touched, so query_counter, capability and last_error stay
// unchanged.
async::Task<std::optional<std::string>> query_with_runner(Runner& runner, ListingParser parser, time::Clock& clock) {
    const time::Instant start = clock.now();
    const time::Instant deadline = start + QUERY_BUDGET;
    auto locked = co_await probe_lock().lock_until(clock, deadline);
    if (!locked) co_return std::string(QUEUE_TIMEOUT);
    ProbeState& state = **locked;
    const std::uint64_t query_id = ++state.query_counter;
    const Capability before = state.capability;

    std::optional<std::string> error;
    std::optional<std::string> listing;
    // Once hidutil has rejected --ndjson, later queries skip it and start the helper directly.
    bool native = state.capability == Capability::Unsupported;
    if (!native) {
        auto ran = co_await runner.run(state, deadline, ProbeProducer::Ndjson);
        if (!ran) {
            error = std::move(ran.error());
        } else if (ran->success) {
            // Success alone marks hidutil as Supported, even if the output then fails UTF-8
            // validation.
            state.capability = Capability::Supported;
            if (auto valid = text::validate_utf8(ran->stdout_bytes); !valid) {
                error = "[MAC_HID_NDJSON_ENCODING] " + valid.error().message();
            } else {
                listing = std::move(ran->stdout_bytes);
            }
        } else if (is_ndjson_unsupported(*ran)) {
            // The switch is remembered even if the native run that follows fails, for example for
            // lack of budget.
            state.capability = Capability::Unsupported;
            native = true;
        } else {
            // Any other NDJSON failure leaves the capability as it was.
            error = exit_error(ProbeProducer::Ndjson, *ran);
        }
    }
    if (native) {
        auto ran = co_await runner.run(state, deadline, ProbeProducer::Native);
        if (!ran) {
            error = std::move(ran.error());
        } else if (!ran->success) {
            error = exit_error(ProbeProducer::Native, *ran);
        } else {
            // The helper's document is turned into NDJSON-shaped lines, so the parser sees one
            // format from either producer.
            auto records = native_observation_records(ran->stdout_bytes);
            if (!records) error = std::move(records.error());
            else listing = std::move(*records);
        }
    }
    if (!error && listing) {
        // The parser runs only on a listing gathered without error, and its error text gets the
        // RECORD_PARSE prefix.
        if (auto parsed = parser(*listing)) error = "[MAC_HID_RECORD_PARSE] " + *parsed;
    }

    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    const std::string_view capability = capability_name(state.capability);
    if (state.capability != before) {
        log(log::Level::info, "RE Dedizoda HID capability query_id={} capability={} elapsed_ms={}", query_id,
            capability, elapsed_ms);
    }
    if (error) {
        // A warning is logged only when the error differs from the last one. Ten identical spawn
        // failures warn once, and a success resets last_error so the same failure warns again.
        if (state.last_error != error) {
            log(log::Level::warn, "RE Dedizoda HID query_id={} capability={} elapsed_ms={} error={}", query_id,
                capability, elapsed_ms, *error);
        }
        state.last_error = error;
    } else {
        state.last_error.reset();
        log(log::Level::debug, "RE Dedizoda HID query_id={} capability={} elapsed_ms={}", query_id, capability,
            elapsed_ms);
    }
    co_return error;
}

async::Task<std::optional<std::string>> query_listing(ListingParser parser, time::Clock& clock) {
    // The runner lives in this coroutine's frame for the whole query, which keeps the m_clock
    // reference valid.
    ProcessRunner runner(clock);
    auto result = co_await query_with_runner(runner, std::move(parser), clock);
    co_return result;
}

namespace testing {

void reset_probe_state() {
    // try_lock never waits: if a query holds the lock, the reset is skipped and current_capability
    // reports Unknown.
    auto guard = probe_lock().try_lock();
    if (guard) **guard = ProbeState{};
}

Capability current_capability() {
    auto guard = probe_lock().try_lock();
    return guard ? (**guard).capability : Capability::Unknown;
}

}  // namespace testing

}  // namespace vk::macos_hid_probe
