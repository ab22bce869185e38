/*
 * Builds a session's starting capture record, creates its done and fatal-error channels with an
 * empty pending-audio buffer and an audio-duration slot, and publishes the senders into the
 * recording control. Publishing happens only while the caller's active session matches this
 * session's id.
 */
#include "recording/session/capture_state.hpp"

#include "base/log/log.hpp"

namespace vk::recording::session {

CaptureLoopState CaptureLoopState::initial(bool streaming, time::Instant bind_deadline) {
    CaptureLoopState s;
    s.bind_deadline = bind_deadline;
    s.transport_active = !streaming;
    return s;
}

SessionChannels setup_session_channels(const sync::Shared<RecordingControl>* control) {
    auto [done_tx, done_rx] = async::bounded<std::monostate>(DONE_CHANNEL_CAPACITY);
    auto [fatal_tx, fatal_rx] = async::unbounded<error::ReportableError>();
    auto pending = std::make_shared<sync::Mutex<PendingAudioBuffer>>(PendingAudioBuffer{});
    // A null control gives the session a duration slot of its own, so a later final publish still
    // has somewhere to record the duration.
    AudioDurationSlot duration = control != nullptr ? AudioDurationSlot::of(*control) : AudioDurationSlot::own();
    VK_LOG_INFO("✅ 识别完成通知通道已创建（容量: {}）", DONE_CHANNEL_CAPACITY);
    return SessionChannels{std::move(done_tx), std::move(done_rx), std::move(fatal_tx), std::move(fatal_rx),
                           std::move(pending),  std::move(duration)};
}

Result<bool, std::string> publish_session_channels_if_owned(
    RecordingControl& control, std::optional<std::uint64_t> active_session, std::uint64_t session_id,
    const async::BoundedSender<std::monostate>& done_tx, const async::UnboundedSender<error::ReportableError>& fatal_tx) {
    // An empty active session never equals an id, so no active session also returns false without
    // locking anything.
    if (active_session != session_id) return false;
    // The done, fatal-error and duration locks are all taken and held before the first write, so
    // an early return on a poisoned lock leaves every slot unchanged.
    auto done = control.done.lock();
    if (!done) return fail(poisoned_text(done.error()));
    auto fatal = control.fatal_error.lock();
    if (!fatal) return fail(poisoned_text(fatal.error()));
    auto duration = control.audio_duration.lock();
    if (!duration) return fail(poisoned_text(duration.error()));
    **done = std::pair{session_id, done_tx};
    **fatal = std::pair{session_id, fatal_tx};
    (*duration)->reset();
    return true;
}

}  // namespace vk::recording::session
