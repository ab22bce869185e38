/*
 * Out-of-line helpers for RecordingControl: the poisoned-lock message and two slot clears that
 * drop an entry only when its session id matches.
 */
#include "recording/control.hpp"

namespace vk::recording {

std::string poisoned_text(const sync::LockError& error) {
    return std::string(sync::MUTEX_POISONED_PREFIX) + std::string(error.text());
}

// The result is discarded, so a poisoned lock or another session's entry leaves nothing to do.
void clear_edit_preparation_if_owned(RecordingControl& control, std::uint64_t session_id) {
    (void)take_if_owned(control.edit_preparation_cancel, session_id);
}

namespace session {
void clear_cancel_sender_for_session(RecordingControl& control, std::uint64_t session_id) {
    (void)take_if_owned(control.session_control, session_id);
}
}  // namespace session

}  // namespace vk::recording
