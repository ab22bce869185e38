// GCC 12 reports moves of the command variant and of the ready reply out of
// their optional/expected wrappers as uninitialised reads (a known false
// positive of its flow analysis at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "computer_audio_worker/worker.hpp"

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "error/report.hpp"

#include <utility>

namespace vk::computer_audio_worker {

using computer_microphone::ComputerMicrophoneControl;
using error::ReportableError;

// Every refusal here carries mic_unavailable; only the technical text tells the reasons apart.
ReportableError unavailable(std::string_view technical) {
    return ReportableError(error::UserFacingErrorCode::mic_unavailable, std::string(technical));
}

namespace {

// Everything the worker thread receives.
struct WorkerArgs {
    // Optional so prepare can drop the control once the stream runs.
    std::optional<sync::Shared<ComputerMicrophoneControl>> control;
    WorkerContext context;
    std::uint64_t session_id = 0;
    std::shared_ptr<std::atomic<bool>> revoked;
    // Readiness must go out strictly before this instant.
    time::Instant deadline{};
    // Shared with the input handle and the capture; any side may raise it.
    std::shared_ptr<std::atomic<bool>> stop_flag;
    async::BoundedReceiver<Command> commands;
    async::OneshotSender<ReadyReply> ready;
};

// chunks is optional because readiness hands the receiver to the requester.
struct Running {
    std::unique_ptr<audio::CaptureBackend> stream;
    std::optional<audio::ChunkReceiver> chunks;
};

// Runs on the capture worker thread: prepare, then readiness, at most one command, then release.
class Worker {
public:
    // m is declared before m_clock and m_began, so the clock it names is set by the time they are
    // initialised.
    explicit Worker(WorkerArgs args)
        : m(std::move(args)), m_clock(*m.context.clock), m_began(m_clock.now()) {}

    void run() {
        VK_LOG_INFO("Computer audio admission started: session={}", id());
        auto prepared = prepare();
        if (!prepared) {
            VK_LOG_WARN("Computer audio preparation failed: session={} code={} technical={}", id(),
                        error::code_debug_name(prepared.error().code()), prepared.error().technical_detail());
            (void)std::move(m.ready).send(fail(std::move(prepared).error()));
        } else {
            Running running = std::move(*prepared);
            // A command is served only when the requester took readiness; release runs either way.
            if (deliver_readiness(running)) serve_one_command(running);
            release(running);
        }
        VK_LOG_INFO("🧹 Computer audio worker exiting: session={} elapsed_ms={}", id(), elapsed_ms());
    }

private:
    [[nodiscard]] std::uint64_t id() const { return m.session_id; }
    [[nodiscard]] long long elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - m_began).count();
    }
    [[nodiscard]] bool stopping() const { return m.stop_flag->load(std::memory_order_acquire); }

    Result<Running, ReportableError> prepare() {
        // Recording begins only while neither the stop flag nor revocation is set.
        auto cancelled = [this] { return stopping() || m.revoked->load(std::memory_order_acquire); };
        auto lease = computer_microphone::begin_recording_notifying(**m.control, cancelled, id(), m.context.emit);
        if (!lease) return fail(unavailable(lease.error().display_text()));
        // A stop that arrived while the lease was taken ends here, and returning drops the lease.
        if (stopping()) return fail(unavailable(text::CANCELLED_BEFORE_LOOKUP));  // the lease goes with it
        VK_LOG_INFO("🎤 Computer audio prepare started: session={}", id());

        auto builder = m.context.open_capture(std::move(*lease), m.stop_flag);
        if (!builder) return fail(error::report_recording_error(builder.error()));
        VK_LOG_INFO("Computer device resolved; stream build/play starting: session={} elapsed_ms={}", id(),
                    elapsed_ms());
        // The chunk receiver is taken before start so it exists before any data flows; on a failed
        // start it is closed first.
        Running running{nullptr, (*builder)->take_chunks()};
        auto stream = (*builder)->start();
        if (!stream) {
            running.chunks->close();
            builder->reset();
            return fail(error::report_recording_error(stream.error()));
        }
        VK_LOG_INFO("Computer stream started; configuration retiring: session={} elapsed_ms={}", id(), elapsed_ms());
        running.stream = std::move(*stream);
        builder->reset();
        // Once the stream runs, the control and revocation flag are no longer needed.
        m.control.reset();
        m.revoked.reset();
        return running;
    }

    // Readiness goes out only strictly before the deadline and while not
    // stopped; answers whether it was taken.
    bool deliver_readiness(Running& running) {
        // At now == deadline it is already too late; the stop flag is raised so the capture winds
        // down.
        if (stopping() || !(m_clock.now() < m.deadline)) {
            m.stop_flag->store(true, std::memory_order_release);
            (void)std::move(m.ready).send(fail(unavailable(text::READY_TOO_LATE)));
            return false;
        }
        // The chunk receiver moves into the reply, so release has no chunks left to drain.
        auto sent = std::move(m.ready).send(ReadyAudio{std::move(*running.chunks), READY_SAMPLE_RATE});
        running.chunks.reset();
        // A requester that gave up hands the reply back; dropping it closes the queue.
        if (!sent) return false;
        VK_LOG_INFO("✅ Computer audio ready: session={} elapsed_ms={}", id(), elapsed_ms());
        return true;
    }

    void serve_one_command(Running& running) {
        // Blocks the worker thread until a command comes or every sender is gone.
        std::optional<Command> command = m.commands.blocking_recv();
        if (!command) return;  // every sender is gone
        auto* freeze = std::get_if<Freeze>(&*command);
        // Any other command, such as Stop, ends serving and falls through to release.
        if (freeze == nullptr) return;
        // Raised before the freeze so the capture stops feeding.
        m.stop_flag->store(true, std::memory_order_release);
        // The samples left behind the callback barrier become the reply.
        auto samples = running.stream->freeze();
        FreezeReply reply;
        if (samples) {
            VK_LOG_INFO("Computer callback barrier crossed: session={} residual_samples={}", id(), samples->size());
            reply = std::move(*samples);
        } else {
            ReportableError e = error::report_recording_error(error::ContextError::from(samples.error()));
            VK_LOG_WARN("Computer callback barrier failed: session={} code={} technical={}", id(),
                        error::code_debug_name(e.code()), e.technical_detail());
            reply = fail(std::move(e));
        }
        (void)std::move(freeze->reply).send(std::move(reply));
    }

    // The stream is destroyed before the chunks are closed and drained.
    void release(Running& running) {
        m.stop_flag->store(true, std::memory_order_release);
        VK_LOG_INFO("🧹 Computer audio releasing: session={}", id());
        running.stream.reset();
        if (running.chunks) {
            running.chunks->close();
            while (running.chunks->try_recv()) {
            }
        }
    }

    WorkerArgs m;
    time::Clock& m_clock;
    time::Instant m_began;
};

// The flag is raised even when the Stop message cannot be queued, so the worker still sees it.
void offer_stop(async::BoundedSender<Command>& commands, std::atomic<bool>& stop_flag) {
    stop_flag.store(true, std::memory_order_release);
    (void)commands.try_send(Stop{});  // full or gone: dropped
}

}  // namespace

// ---------------------------------------------------------------- recording side

ComputerAudioInput::ComputerAudioInput(async::BoundedSender<Command> commands,
                                       std::shared_ptr<std::atomic<bool>> stop_flag, time::Clock& clock)
    : m_commands(std::move(commands)),
      m_stop_flag(std::move(stop_flag)),
      m_finalize_outcome(std::make_shared<async::Mutex<Outcome>>()),
      m_clock(&clock) {}

// The current worker is stopped first; other's commands become nullopt, so its later stop() does
// nothing.
ComputerAudioInput& ComputerAudioInput::operator=(ComputerAudioInput&& other) noexcept {
    if (this != &other) {
        stop();
        m_commands = std::exchange(other.m_commands, std::nullopt);
        m_stop_flag = std::move(other.m_stop_flag);
        m_finalize_outcome = std::move(other.m_finalize_outcome);
        m_clock = other.m_clock;
    }
    return *this;
}

void ComputerAudioInput::stop() {
    // A handle without commands or flag has been moved from.
    if (!m_commands || !m_stop_flag) return;  // moved from
    offer_stop(*m_commands, *m_stop_flag);
}

async::Task<FreezeReply> ComputerAudioInput::pause_and_finalize() {
    // Copies: the handle may be moved while this runs.
    auto outcome_lock = m_finalize_outcome;
    auto stop_flag = m_stop_flag;
    auto commands = *m_commands;
    time::Clock& clock = *m_clock;

    // Calls run one at a time; a later one reads the first one's outcome.
    auto guard = co_await outcome_lock->lock();
    Outcome& outcome = *guard;
    if (outcome.has_value()) {
        const Result<void, std::string> earlier = *outcome;
        // After an earlier success a later call gets an empty sample vector.
        if (earlier) co_return std::vector<float>{};
        co_return fail(unavailable(earlier.error()));
    }
    stop_flag->store(true, std::memory_order_release);
    // Stays recorded if this call is cancelled halfway.
    outcome = fail(std::string(text::FREEZE_INTERRUPTED));

    auto reply = async::oneshot<FreezeReply>();
    FreezeReply result = fail(unavailable(text::UNAVAILABLE_DURING_FREEZE));
    // A full queue or a gone worker leaves the UNAVAILABLE_DURING_FREEZE failure.
    auto offered = commands.try_send(Freeze{std::move(reply.first)});
    if (offered) {
        auto receive = reply.second.recv();
        auto wait = async::timeout_at(clock, clock.now() + FREEZE_TIMEOUT, std::move(receive));
        auto replied = co_await std::move(wait);
        // Outer empty: FREEZE_TIMEOUT passed; inner empty: the worker dropped the reply sender.
        if (!replied) {
            result = fail(unavailable(text::BARRIER_DEADLINE));
        } else if (!*replied) {
            result = fail(unavailable(text::EXITED_BEFORE_BARRIER));
        } else {
            result = std::move(**replied);
        }
    }
    // A later call repeats the failure's technical text.
    if (result) {
        outcome = Result<void, std::string>{};
    } else {
        outcome = fail(result.error().technical_detail());
    }
    co_return result;
}

// ---------------------------------------------------------------- start

Result<ComputerAudioRequest, ReportableError> ComputerAudioRequest::start(
    const sync::Shared<ComputerMicrophoneControl>& control, WorkerContext context, std::uint64_t session_id,
    std::shared_ptr<std::atomic<bool>> revoked) {
    // A session revoked before start spawns no worker.
    if (revoked->load(std::memory_order_acquire)) return fail(unavailable(text::REVOKED));
    time::Clock& clock = *context.clock;
    // The ready deadline runs from before the spawn.
    const time::Instant deadline = clock.now() + READY_TIMEOUT;
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto [commands_tx, commands_rx] = async::bounded<Command>(COMMAND_CAPACITY);
    auto [ready_tx, ready_rx] = async::oneshot<ReadyReply>();

    // The hook owns its own copies of the sender and flag, separate from the handle returned
    // below.
    auto hook = [commands = commands_tx, stop_flag]() mutable { offer_stop(commands, *stop_flag); };
    WorkerArgs args{control,  std::move(context),    session_id,          std::move(revoked),
                    deadline, stop_flag,              std::move(commands_rx), std::move(ready_tx)};
    auto spawned = computer_microphone::spawn_capture_worker(
        *control, session_id, std::move(hook),
        [args = std::move(args)]() mutable { Worker(std::move(args)).run(); });
    // When spawning fails, args and the worker receiver are dropped with the lambda.
    if (!spawned) return fail(unavailable(spawned.error()));
    return ComputerAudioRequest(ComputerAudioInput(std::move(commands_tx), std::move(stop_flag), clock), deadline,
                                std::move(ready_rx));
}

// An error here means the worker dropped the ready sender without replying.
async::Task<Result<ReadyReply, async::OneshotError>> ComputerAudioRequest::ready() {
    auto reply = co_await m_ready.recv();
    co_return reply;
}

}  // namespace vk::computer_audio_worker
