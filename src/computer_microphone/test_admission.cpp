/*
 * Decides when the microphone test may take and keep the microphone: a free check, a reservation
 * that moves the shared owner from OWNER_FREE to OWNER_TEST and records the session id as test
 * generation, a currency check, and the installation of the prepared stream into the test slot.
 * The calls run in that order, and install_test_session repeats the currency and capture-worker
 * checks because either can change while the stream is being prepared. Every refusal comes back as
 * an Audio error.
 */
#include "computer_microphone/test_admission.hpp"

#include "base/sync/mutex.hpp"

#include <utility>

namespace vk::computer_microphone {

using error::AppError;

namespace {

// Turns a poisoned-lock failure into an Audio error whose text is the shared poisoned prefix
// followed by the lock error's own text.
AppError admission_poisoned(const sync::LockError& e) {
    return AppError::audio(std::string(sync::MUTEX_POISONED_PREFIX) + std::string(e.text()));
}

// The installed test's stream with its own share of the lease: the slot gives
// up its lease before its stream, and the microphone must not look free while
// the stream still runs.
class LeasedStream final : public platform::InputStream {
public:
    // The lease share is a separate shared_ptr copy, so the microphone stays taken for as long as
    // this stream exists, even after the slot has dropped its own lease.
    LeasedStream(std::unique_ptr<platform::InputStream> stream, std::shared_ptr<ComputerAudioLease> lease)
        : m_stream(std::move(stream)), m_lease(std::move(lease)) {}
    // Members are destroyed in reverse order of declaration, so m_lease would go before m_stream;
    // resetting the stream here stops it while this share of the lease is still held.
    ~LeasedStream() override { m_stream.reset(); }
    Result<void, platform::AudioError> play() override { return m_stream->play(); }

private:
    std::unique_ptr<platform::InputStream> m_stream;
    std::shared_ptr<ComputerAudioLease> m_lease;
};

}  // namespace

// Both loads must match. With generation 7 and owner OWNER_TEST, session 7 is current and session
// 6 is not, and session 7 stops being current once the owner leaves OWNER_TEST.
bool is_test_current(const ComputerMicrophoneControl& control, std::uint64_t session_id) {
    return control.test_generation->load(std::memory_order_acquire) == session_id &&
           control.owner->load(std::memory_order_acquire) == OWNER_TEST;
}

Result<void, AppError> ensure_test_preparation_current(const ComputerMicrophoneControl& control,
                                                       std::uint64_t session_id) {
    if (!is_test_current(control, session_id)) return fail(AppError::audio(std::string(text::TEST_CANCELLED)));
    return {};
}

Result<void, AppError> ensure_microphone_free_for_test(ComputerMicrophoneControl& control) {
    // try_lock refuses at once instead of waiting, and the guard is released on return. Nothing is
    // reserved here, so reserve_test_preparation repeats the checks.
    auto ownership = control.ownership_lock.try_lock();
    if (!ownership) return fail(AppError::audio(std::string(text::MICROPHONE_SWITCHING)));
    if (control.owner->load(std::memory_order_acquire) != OWNER_FREE || control.capture_workers.has_live_workers()) {
        return fail(AppError::audio(std::string(text::CAPTURE_IN_USE)));
    }
    return {};
}

Result<ComputerAudioLease, AppError> reserve_test_preparation(ComputerMicrophoneControl& control,
                                                              std::uint64_t session_id) {
    auto ownership = control.ownership_lock.try_lock();
    if (!ownership) return fail(AppError::audio(std::string(text::MICROPHONE_SWITCHING)));
    if (control.capture_workers.has_live_workers()) return fail(AppError::audio(std::string(text::CAPTURE_PREPARING)));
    std::uint64_t expected = OWNER_FREE;
    // The compare-exchange succeeds only from OWNER_FREE, so a second reservation or an active
    // recording is refused without overwriting the owner. The generation is stored after the
    // owner, with release ordering.
    if (!control.owner->compare_exchange_strong(expected, OWNER_TEST, std::memory_order_acq_rel)) {
        return fail(AppError::audio(std::string(text::RECORDING_ACTIVE)));
    }
    control.test_generation->store(session_id, std::memory_order_release);
    return ComputerAudioLease::test(control.owner, control.test_generation, session_id);
}

Result<ComputerMicrophoneTestState, AppError> install_test_session(ComputerMicrophoneControl& control,
                                                                   PreparedTestStream& prepared) {
    // This is a blocking lock, unlike the try_lock calls above, so its only failure is a poisoned
    // mutex. The ownership lock is taken before the slot lock.
    auto ownership = control.ownership_lock.lock();
    if (!ownership) return fail(admission_poisoned(ownership.error()));
    auto slot = control.test_slot.lock();
    if (!slot) return fail(admission_poisoned(slot.error()));
    auto& session = **slot;
    if (session) return fail(AppError::audio(std::string(text::TEST_ALREADY_RUNNING)));
    if (!prepared.stream) return fail(AppError::audio(std::string(text::PREPARATION_USED)));
    if (!is_test_current(control, prepared.session_id)) return fail(AppError::audio(std::string(text::TEST_CANCELLED)));
    if (control.capture_workers.has_live_workers()) return fail(AppError::audio(std::string(text::CAPTURE_PREPARING)));
    ComputerMicrophoneTestSession installed;
    installed.stream = std::make_unique<LeasedStream>(std::move(prepared.stream), prepared.lease);
    installed.device_name = prepared.device_name;
    installed.device_id = prepared.device_id;
    installed.lease = std::move(prepared.lease);
    installed.session_id = prepared.session_id;
    session.emplace(std::move(installed));
    return ComputerMicrophoneTestState{true, prepared.session_id, prepared.device_id, prepared.device_name};
}

}  // namespace vk::computer_microphone
