#pragma once
// The computer microphone of one recording session, run by a worker on a
// thread of its own ("computer-audio-<session id>", in the microphone's capture
// worker registry). The worker takes the microphone, builds and starts the
// capture stream, reports readiness once, then waits for exactly one command:
// freeze the stream and hand back what it still holds, or stop.
//
// The recording side never blocks on the worker: it offers commands without
// waiting and bounds its waits (readiness by the request's deadline, 3 s after
// the start; the freeze by 2 s).
//
//   auto request = ComputerAudioRequest::start(state.computer_microphone, context, id, revoked);
//   auto reply = co_await request->ready();           // bounded by request->deadline
//   ComputerAudioInput input = std::move(*request->input);   // with the ReadyAudio
//   ...
//   auto residual = co_await input.pause_and_finalize();

#include "audio/audio_chunk.hpp"
#include "audio/capture_pipeline.hpp"
#include "audio/chunk_channel.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/sync/shared.hpp"
#include "base/time/clock.hpp"
#include "computer_microphone/control.hpp"
#include "error/context_error.hpp"
#include "error/user_facing.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::computer_audio_worker {

inline constexpr time::Duration READY_TIMEOUT = std::chrono::seconds(3);
inline constexpr time::Duration FREEZE_TIMEOUT = std::chrono::seconds(2);
inline constexpr std::size_t COMMAND_CAPACITY = 2;
inline constexpr std::uint32_t READY_SAMPLE_RATE = audio::CHUNK_SAMPLE_RATE;

namespace text {
inline constexpr std::string_view REVOKED = "Computer audio session already revoked";
inline constexpr std::string_view CANCELLED_BEFORE_LOOKUP = "Computer audio preparation cancelled before device lookup";
inline constexpr std::string_view READY_TOO_LATE = "Computer audio became ready after cancellation/deadline";
inline constexpr std::string_view EXITED_DURING_PREPARATION = "Computer audio worker exited during preparation";
inline constexpr std::string_view PREPARATION_DEADLINE = "Computer audio preparation exceeded its deadline";
inline constexpr std::string_view UNAVAILABLE_DURING_FREEZE = "Computer audio worker unavailable during freeze";
inline constexpr std::string_view BARRIER_DEADLINE = "Computer audio callback barrier exceeded its deadline";
inline constexpr std::string_view EXITED_BEFORE_BARRIER = "Computer audio worker exited before callback barrier";
inline constexpr std::string_view FREEZE_INTERRUPTED = "Computer audio freeze was interrupted";
}  // namespace text

// The error of this worker: code mic_unavailable with `technical` as its detail.
[[nodiscard]] error::ReportableError unavailable(std::string_view technical);

using FreezeReply = Result<std::vector<float>, error::ReportableError>;

struct Freeze {
    async::OneshotSender<FreezeReply> reply;
};
struct Stop {};
using Command = std::variant<Freeze, Stop>;

// The worker's readiness reply.
struct ReadyAudio {
    audio::ChunkReceiver chunks;
    std::uint32_t sample_rate = READY_SAMPLE_RATE;
};
using ReadyReply = Result<ReadyAudio, error::ReportableError>;

// The capture the worker opens: made from the recording lease and the shared
// stop flag, which it gives up on once set. The builder owns the lease until
// start() hands it to the running stream; dropping either releases it.
class CaptureBuilder {
public:
    virtual ~CaptureBuilder() = default;
    // The receiving end of the chunk queue; taken once, before start().
    [[nodiscard]] virtual audio::ChunkReceiver take_chunks() = 0;
    // Builds and plays the stream.
    [[nodiscard]] virtual error::ContextResult<std::unique_ptr<audio::CaptureBackend>> start() = 0;
};
using CaptureOpener = std::function<error::ContextResult<std::unique_ptr<CaptureBuilder>>(
    computer_microphone::ComputerAudioLease lease, std::shared_ptr<std::atomic<bool>> stop_flag)>;

// The product's opener: the configured computer microphone through
// audio::AudioCapture (the device is resolved here, the stream built by start()).
[[nodiscard]] error::ContextResult<std::unique_ptr<CaptureBuilder>> open_audio_capture(
    computer_microphone::ComputerAudioLease lease, std::shared_ptr<std::atomic<bool>> stop_flag);

// What the worker uses of the application: how to open the capture, where the
// microphone's events go, and the clock of its deadlines.
struct WorkerContext {
    CaptureOpener open_capture;
    computer_microphone::EventEmitter emit;
    time::Clock* clock = &time::system_clock();
};

// The recording-side handle of a running worker. Dropping it stops the worker
// (without waiting for it).
class ComputerAudioInput {
public:
    ComputerAudioInput(async::BoundedSender<Command> commands, std::shared_ptr<std::atomic<bool>> stop_flag,
                       time::Clock& clock);
    ~ComputerAudioInput() { stop(); }
    ComputerAudioInput(ComputerAudioInput&&) noexcept = default;
    ComputerAudioInput& operator=(ComputerAudioInput&& other) noexcept;
    ComputerAudioInput(const ComputerAudioInput&) = delete;
    ComputerAudioInput& operator=(const ComputerAudioInput&) = delete;

    // The samples the stream still held, once: later calls answer an empty
    // list, or the first call's failure, without contacting the worker.
    [[nodiscard]] async::Task<FreezeReply> pause_and_finalize();
    // Sets the stop flag and offers Stop without waiting (what the drop and
    // the registry's cancel hook do).
    void stop();

private:
    // The first freeze's outcome: none yet, success, or its failure's text.
    using Outcome = std::optional<Result<void, std::string>>;

    std::optional<async::BoundedSender<Command>> m_commands;
    std::shared_ptr<std::atomic<bool>> m_stop_flag;
    std::shared_ptr<async::Mutex<Outcome>> m_finalize_outcome;
    time::Clock* m_clock;
};

// A started worker, not yet ready.
class ComputerAudioRequest {
public:
    // Starts the worker without waiting for the device; fails (mic_unavailable)
    // when the session is already revoked or the thread is refused.
    [[nodiscard]] static Result<ComputerAudioRequest, error::ReportableError> start(
        const sync::Shared<computer_microphone::ComputerMicrophoneControl>& control, WorkerContext context,
        std::uint64_t session_id, std::shared_ptr<std::atomic<bool>> revoked);

    // The worker's reply: its ReadyAudio or error; OneshotError::closed when it
    // ended without replying. The caller bounds the wait by `deadline`.
    [[nodiscard]] async::Task<Result<ReadyReply, async::OneshotError>> ready();
    // The same reply's receiving end, for a caller that selects over it.
    [[nodiscard]] async::OneshotReceiver<ReadyReply>& ready_receiver() { return m_ready; }

    // Present until readiness hands it over (take it with the ReadyAudio);
    // dropping a request that still holds it stops the worker.
    std::optional<ComputerAudioInput> input;
    time::Instant deadline{};

private:
    ComputerAudioRequest(ComputerAudioInput input, time::Instant deadline, async::OneshotReceiver<ReadyReply> ready)
        : input(std::move(input)), deadline(deadline), m_ready(std::move(ready)) {}

    async::OneshotReceiver<ReadyReply> m_ready;
};

}  // namespace vk::computer_audio_worker
