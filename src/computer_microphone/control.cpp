/*
 * Implements the microphone arbiter: lease release, the JSON payloads, and the operations that
 * take the test session out, count recording leases, start capture threads and grant the update
 * guard. They share the owner counter, the test generation and the test slot, and change them
 * under ownership_lock, taking test_slot inside it. A removed session is always destroyed after
 * the locks are dropped, so stopping its stream and releasing its lease run with no lock held.
 * begin_recording_notifying takes the lock twice, retiring the test in the first pass and counting
 * the recording in the second.
 */
#include "computer_microphone/control.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace vk::computer_microphone {

using error::AppError;

namespace {

// Turns a poisoned lock into an audio AppError whose text starts with the mutex-poisoned prefix.
AppError poisoned(const sync::LockError& e) {
    return AppError::audio(std::string(sync::MUTEX_POISONED_PREFIX) + std::string(e.text()));
}

std::string write_as_is(json::Object object) {
    return json::write(json::Value(std::move(object)), {.key_order = json::KeyOrder::as_is});
}

// Clears the generation only while it still names `id`.
bool clear_generation(std::atomic<std::uint64_t>& generation, std::uint64_t id) {
    // Id 0 never clears anything. Example: with generation 7, id 5 fails and 7 stays; id 7 sets it
    // to 0 and returns true.
    return id != 0 && generation.compare_exchange_strong(id, 0, std::memory_order_acq_rel);
}

}  // namespace

// ---------------------------------------------------------------- lease

ComputerAudioLease ComputerAudioLease::test(Counter owner, Counter test_generation, std::uint64_t session_id) {
    return ComputerAudioLease(std::move(owner), std::move(test_generation), session_id);
}

ComputerAudioLease ComputerAudioLease::recording(Counter owner) {
    // A null generation makes is_test false and sends release down the counting path.
    return ComputerAudioLease(std::move(owner), nullptr, 0);
}

ComputerAudioLease& ComputerAudioLease::operator=(ComputerAudioLease&& other) noexcept {
    if (this != &other) {
        // The lease being overwritten gives back its own hold first, so its count is not lost.
        release();
        // A moved-from shared_ptr is left null, so the source's destructor returns early in
        // release.
        m_owner = std::move(other.m_owner);
        m_test_generation = std::move(other.m_test_generation);
        m_session_id = other.m_session_id;
    }
    return *this;
}

void ComputerAudioLease::release() noexcept {
    if (!m_owner) return;
    // Nulling m_owner makes release idempotent: a second call stops at the first check.
    auto owner = std::exchange(m_owner, nullptr);
    if (auto generation = std::exchange(m_test_generation, nullptr)) {
        (void)clear_generation(*generation, m_session_id);
        std::uint64_t expected = OWNER_TEST;
        // Only OWNER_TEST is given back; any other value is logged and left unchanged.
        if (!owner->compare_exchange_strong(expected, OWNER_FREE, std::memory_order_acq_rel)) {
            VK_LOG_ERROR("Computer microphone test lease lost exclusive ownership");
        }
        return;
    }
    // Only 1 … OWNER_TEST-1 is a count of recordings, so nothing wraps. A
    // recording's release that finds the microphone free or held by the test
    // means the count is already wrong; it cannot be trusted to clear by
    // itself, so it is reset to free (otherwise the microphone test and the
    // update guard would stay refused until restart).
    std::uint64_t current = owner->load(std::memory_order_acquire);
    while (current != OWNER_FREE && current != OWNER_TEST) {
        // On failure, compare_exchange_weak reloads current and the loop checks it again. For
        // example, owner 3 becomes 2.
        if (owner->compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return;
    }
    VK_LOG_ERROR("Computer microphone recording lease invariant violated: owner={}", current);
    owner->store(OWNER_FREE, std::memory_order_release);
}

// ---------------------------------------------------------------- encoders

std::string test_state_json(const ComputerMicrophoneTestState& state) {
    // Absent values become JSON null, so all four keys are always present.
    auto or_null = [](const auto& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    json::Object o;
    o.append("active", state.active);
    o.append("session_id", or_null(state.session_id));
    o.append("device_id", or_null(state.device_id));
    o.append("device_name", or_null(state.device_name));
    return write_as_is(std::move(o));
}

std::string test_stopped_json(std::string_view reason, std::uint64_t session_id) {
    json::Object o;
    o.append("reason", std::string(reason));
    o.append("session_id", session_id);
    return write_as_is(std::move(o));
}

// ---------------------------------------------------------------- the control

ComputerMicrophoneTestState test_state(ComputerMicrophoneControl& control) {
    auto slot = control.test_slot.lock();
    if (!slot) {
        VK_LOG_ERROR("Computer microphone test state lock failed: {}", slot.error().text());
        // A poisoned slot reads as the default state: inactive, with every field null.
        return {};
    }
    const auto& session = **slot;
    if (!session) return {};
    return {true, session->session_id, session->device_id, session->device_name};
}

Result<std::optional<ComputerMicrophoneTestSession>, AppError> take_test_session_locked(
    ComputerMicrophoneControl& control, std::optional<std::uint64_t> expected) {
    auto slot = control.test_slot.lock();
    if (!slot) return fail(poisoned(slot.error()));
    auto& session = **slot;
    // No session, or a different id, is a success with nothing taken, and the slot stays as it
    // was.
    if (!session || (expected && *expected != session->session_id)) return std::optional<ComputerMicrophoneTestSession>{};
    // exchange leaves the slot empty and hands the session to the caller.
    return std::exchange(session, std::nullopt);
}

Result<StoppedTest, AppError> stop_test(ComputerMicrophoneControl& control, std::optional<std::uint64_t> expected) {
    std::optional<ComputerMicrophoneTestSession> taken;
    StoppedTest result;
    {
        auto ownership = control.ownership_lock.lock();
        if (!ownership) return fail(poisoned(ownership.error()));
        auto session = take_test_session_locked(control, expected);
        if (!session) return fail(std::move(session).error());
        taken = std::move(*session);
        // The generation is read even when the slot was empty, which lets this also end a test
        // that is still being prepared and not yet installed.
        result.session_id = control.test_generation->load(std::memory_order_acquire);
        if (result.session_id != 0 && (!expected || *expected == result.session_id)) {
            // stopped is true only if this call cleared the generation. For example, with expected
            // 4 and generation 5, nothing is cleared and session_id reports 5.
            result.stopped = clear_generation(*control.test_generation, result.session_id);
        }
    }
    // The stream stops and the lease returns owner to 0 outside the locks.
    taken.reset();
    return result;
}

Result<ComputerAudioLease, AppError> begin_recording_notifying(ComputerMicrophoneControl& control,
                                                               const std::function<bool()>& cancelled,
                                                               std::uint64_t session_id, const EventEmitter& emit) {
    std::optional<ComputerMicrophoneTestSession> taken;
    std::uint64_t retired = 0;
    {
        auto ownership = control.ownership_lock.lock();
        if (!ownership) return fail(poisoned(ownership.error()));
        // Checked first so that a cancelled recording leaves a running test untouched.
        if (cancelled()) return fail(AppError::audio(std::string(text::CAPTURE_CANCELLED)));
        auto session = take_test_session_locked(control, std::nullopt);
        if (!session) return fail(std::move(session).error());
        taken = std::move(*session);
        const std::uint64_t h = control.test_generation->load(std::memory_order_acquire);
        // retired is set only if this call did the clearing, so the stop is announced once; a
        // generation of 0 retires nothing.
        if (clear_generation(*control.test_generation, h)) retired = h;
    }
    if (retired != 0) {
        VK_LOG_INFO("Computer microphone test retiring: session={} test_session={}", session_id, retired);
        // The event goes out without the lock held, before the lease exists.
        if (emit) emit(EVENT_TEST_STOPPED, test_stopped_json(REASON_RECORDING_STARTED, retired));
    }
    taken.reset();

    // The lock is taken again and cancellation rechecked, because the emission and the teardown
    // ran unlocked.
    auto ownership = control.ownership_lock.lock();
    if (!ownership) return fail(poisoned(ownership.error()));
    if (cancelled()) return fail(AppError::audio(std::string(text::CAPTURE_CANCELLED)));
    std::uint64_t current = control.owner->load(std::memory_order_acquire);
    do {
        // A test lease still held elsewhere (a preparation that has not yet
        // seen its cancellation) keeps the microphone.
        if (current == OWNER_TEST || current + 1 == OWNER_TEST) {
            return fail(AppError::audio(std::string(text::TEST_STILL_ENDING)));
        }
    } while (!control.owner->compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    // The lease is built only after the compare-and-swap has counted it; the ownership guard is
    // released on return.
    return ComputerAudioLease::recording(control.owner);
}

Result<void, std::string> spawn_capture_worker(ComputerMicrophoneControl& control, std::uint64_t session_id,
                                               managed_audio_threads::CancelHook cancel,
                                               managed_audio_threads::WorkerBody body) {
    // Finished threads are reaped first so their slots can be reused.
    control.capture_workers.reap_finished();
    // try_lock refuses rather than waits while someone else, such as a held update guard, has the
    // lock. For example, session 12 gets a thread named computer-audio-12.
    auto ownership = control.ownership_lock.try_lock();
    if (!ownership) return fail(std::string(text::LIFECYCLE_BUSY));
    return control.capture_workers.spawn(session_id, fmt::format("{}{}", text::CAPTURE_THREAD_PREFIX, session_id),
                                         std::move(cancel), std::move(body));
}

std::optional<AppUpdateGuard> try_app_update_guard(ComputerMicrophoneControl& control) {
    // Finished threads are reaped first so they do not count as live.
    control.capture_workers.reap_finished();
    auto ownership = control.ownership_lock.try_lock();
    if (!ownership) return std::nullopt;
    if (control.owner->load(std::memory_order_acquire) != OWNER_FREE || control.capture_workers.has_live_workers()) {
        return std::nullopt;
    }
    // The guard keeps ownership_lock held, so begin_recording_notifying and stop_test wait and
    // spawn_capture_worker is refused until it is dropped.
    return std::move(*ownership);
}

}  // namespace vk::computer_microphone
