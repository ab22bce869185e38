#pragma once
// The record one session driver run works on, and the two families of steps
// the driver calls at fixed points without owning them: the streaming steps
// (binding the session to the speech connection, the audio path, the final
// audio) and the edit road (the selection read while the microphone fills a
// pre-roll, the edit commit, the pre-roll's replay and the guarded admission
// of an edit session's chunks).

#include "audio/audio_chunk.hpp"
#include "audio/chunk_channel.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/context_error.hpp"
#include "recording/control.hpp"
#include "recording/session/audio_input.hpp"
#include "recording/session/capture_state.hpp"
#include "recording/session/session.hpp"
#include "recording/ws_config.hpp"
#include "selection/edit_preparation.hpp"
#include "state/app_state.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

// One run of the session driver: the session's inputs, channels, capture
// record and configuration snapshot. Only the driver's task touches it.
struct SessionRun {
    shell::App* app = nullptr;
    state::AppState state;
    std::uint64_t session_id = 0;
    SessionOptions options;
    state::ProcessingSettings processing;
    state::DictionarySettings dictionary;
    async::BroadcastReceiver<SessionControlSignal> control;
    std::shared_ptr<std::atomic<bool>> cancelled;
    SessionChannels channels;
    CaptureLoopState capture;
    // Built once the session's source text is known.
    std::optional<WsConfigSnapshot> snapshot;
    // When the driver started: times the start and is the origin of an edit
    // session's maximum duration.
    time::Instant started_at{};
    // Where the session's own tasks run (the session thread's runtime).
    async::Executor executor;
    // Its blocking pool; none: the shared runtime's.
    async::BlockingPool* blocking = nullptr;
    // Draws the first source of each capture round.
    std::minstd_rand random;

    [[nodiscard]] bool streaming() const { return options.streaming; }
    [[nodiscard]] time::Clock& clock() const { return state.recording->time_source(); }
    // Whether the application still holds its state (the shell's managed state).
    [[nodiscard]] bool state_available() const;
};

// What a source commit reads first, under the lifecycle lock it goes on
// holding: the session that owns the speech session record, the recording
// state, and the control signal that was waiting (taken off the channel).
struct SourceCommitStart {
    async::Mutex<>::Guard guard;
    std::optional<std::uint64_t> active;
    RecordingState current;
    std::optional<SessionControlSignal> pending;
};
// Takes the lifecycle lock and reads; a poisoned lock answers its text, the
// lifecycle lock already released.
[[nodiscard]] async::Task<Result<SourceCommitStart, error::ContextError>> start_source_commit(SessionRun& run);

// Binding, the audio path and the final audio of a session.
class StreamingSteps {
public:
    virtual ~StreamingSteps() = default;

    // Now + 5 s.
    [[nodiscard]] virtual time::Instant next_transport_bind_deadline(SessionRun& run) = 0;
    // A reconnect request, only while the session owns the speech session record.
    [[nodiscard]] virtual async::Task<bool> request_transport_reconnect_if_owned(
        SessionRun& run, std::string reason, std::optional<OutgoingSender> observed) = 0;
    // Drops a binding whose connection was replaced; true when it did.
    virtual bool refresh_transport_binding(SessionRun& run) = 0;
    // One bind attempt; the outcome is left in the capture record.
    [[nodiscard]] virtual async::Task<void> handle_transport_bind(SessionRun& run) = 0;
    // After capture: with `normal_end` (a stop or the maximum duration) the
    // wait for a binding until the bind deadline; then, whatever the end, the
    // unsent audio of a session that is not activated is discarded.
    [[nodiscard]] virtual async::Task<void> finish_binding_after_capture(SessionRun& run, bool normal_end) = 0;
    // One block of samples on the audio path (streamed, queued or collected).
    virtual void handle_captured_samples(SessionRun& run, std::span<const float> samples) = 0;
    // The final audio ("stream_end" or the WAV file). `release_source` drops
    // the committed microphone once the decision is made. True when the final
    // item reached the connection.
    [[nodiscard]] virtual async::Task<bool> send_remaining_audio(SessionRun& run,
                                                                 std::function<void()> release_source) = 0;
    // "cancel" on the bound sender, when there is one; only logged.
    virtual void send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender,
                                       std::uint64_t session_id) = 0;
};

// How a chunk of an edit session fared at its guarded admission.
enum class EditChunkAdmission : std::uint8_t { admitted, stop, invalidated };

// The edit commit happened: the source is the session's now, the snapshot
// is built, the state is Listening (Draining when `finish`) and the channels
// are published (the road has dropped the driver's fatal-error sender).
struct EditCommitted {
    RecordingAudioInput input;
    audio::ChunkReceiver chunks;
    bool finish = false;
};
// The session ended before a commit (its own clean-up done): success or the error.
struct EditEnded {
    Result<void, error::ContextError> result;
};
using EditCommitOutcome = std::variant<EditCommitted, EditEnded>;

// How the capture goes on after the pre-roll's replay.
enum class CaptureEnd : std::uint8_t { stop, max_duration, other };
struct ReplayToCapture {};   // replayed: the capture loop takes the live audio
struct ReplayEndsCapture {   // no live audio left: straight to the end of capture
    CaptureEnd reason = CaptureEnd::other;
};
struct ReplayEndsSession {   // the session ends with the error
    error::ContextError error;
};
using ReplayOutcome = std::variant<ReplayToCapture, ReplayEndsCapture, ReplayEndsSession>;

// The edit session's own road, one per session.
class EditRoad {
public:
    virtual ~EditRoad() = default;

    // At the start, before the session's channels exist: the selection is
    // read by a task of its own on the session's executor (the read itself on
    // `blocking`, the shared runtime's pool when none, timed on `clock`),
    // alongside the microphone choice.
    virtual void spawn_prepare_edit_source(const async::Executor& executor, async::BlockingPool* blocking,
                                           time::Clock& clock, std::uint64_t session_id,
                                           std::shared_ptr<selection::EditPreparationCancellation> cancellation) = 0;
    // The microphone choice ended the session: the read is cancelled and its task aborted.
    virtual void cancel_edit_source(SessionRun& run) = 0;
    // The pending-edit wait: the microphone fills the pre-roll until the
    // source is known, then the edit commit (under the lifecycle lock).
    [[nodiscard]] virtual async::Task<EditCommitOutcome> wait_for_edit_commit(SessionRun& run,
                                                                             SourceSelected selected) = 0;
    // After the commit: waits for a binding and replays the pre-roll.
    [[nodiscard]] virtual async::Task<ReplayOutcome> replay_preroll(SessionRun& run, RecordingAudioInput& input,
                                                                   audio::ChunkReceiver& chunks,
                                                                   time::Instant deadline) = 0;
    // A live chunk, handed on only while the session still owns its record.
    [[nodiscard]] virtual async::Task<EditChunkAdmission> commit_edit_audio_chunk_if_owned(SessionRun& run,
                                                                                          audio::AudioChunk chunk) = 0;
    // The samples the paused source handed back, admitted the same way.
    [[nodiscard]] virtual async::Task<EditChunkAdmission> admit_edit_tail(SessionRun& run,
                                                                         std::vector<float> samples) = 0;
    // The pre-roll's producer already paused the source.
    [[nodiscard]] virtual bool producer_finalized() const = 0;
};

}  // namespace vk::recording::session
