#pragma once
// The computer microphone's one arbiter, the part of the shared application
// state reached through sync::Shared<ComputerMicrophoneControl>. A test owns
// the microphone alone; any number of recording leases may be held at once,
// never together with a test; a starting recording retires a running test and
// tells the pages; the updater gets a guard only while nobody owns the
// microphone and no capture worker thread is alive.
//
// owner: 0 free, OWNER_TEST held by a test, any other n: n recording leases.
// Lock order: ownership_lock before test_slot; nothing else is held with them.
// owner moves 0 <-> OWNER_TEST and n -> n+1 only by compare-and-swap; the test
// generation is only cleared by compare-and-swap against a known session id,
// so a lease released late never clears a newer test's generation.

#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "managed_audio_threads/managed_audio_threads.hpp"
#include "platform/audio_devices.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::computer_microphone {

inline constexpr std::size_t COMPUTER_MICROPHONE_WORKER_SLOTS = 2;
inline constexpr std::uint64_t OWNER_FREE = 0;
inline constexpr std::uint64_t OWNER_TEST = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::string_view EVENT_TEST_STOPPED = "computer-microphone-test-stopped";
// The reasons of EVENT_TEST_STOPPED.
inline constexpr std::string_view REASON_SELECTION_CHANGED = "selection_changed";
inline constexpr std::string_view REASON_TIMEOUT = "timeout";
inline constexpr std::string_view REASON_RECORDING_STARTED = "recording_started";
inline constexpr std::string_view REASON_SETTINGS_RESET = "settings_reset";

namespace text {
inline constexpr std::string_view CAPTURE_CANCELLED = "本次电脑采音已取消";
inline constexpr std::string_view TEST_STILL_ENDING = "麦克风测试仍在结束，请稍后再开始录音";
inline constexpr std::string_view LIFECYCLE_BUSY = "Computer microphone lifecycle busy";
inline constexpr std::string_view CAPTURE_THREAD_PREFIX = "computer-audio-";
}  // namespace text

// The token of holding the microphone. Destroying it undoes exactly what was
// taken and never fails: a test lease clears the test generation if it still
// holds its session id and moves owner from OWNER_TEST back to 0; a recording
// lease takes one off owner. Owner in an unexpected state is logged and, for
// a recording lease, left as it is (nothing wraps, a test's hold survives).
class ComputerAudioLease {
public:
    using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

    // For a test already reserved (owner OWNER_TEST, generation = session_id).
    [[nodiscard]] static ComputerAudioLease test(Counter owner, Counter test_generation, std::uint64_t session_id);
    // For one recording already counted in owner.
    [[nodiscard]] static ComputerAudioLease recording(Counter owner);

    ComputerAudioLease(ComputerAudioLease&& other) noexcept = default;
    ComputerAudioLease& operator=(ComputerAudioLease&& other) noexcept;
    ComputerAudioLease(const ComputerAudioLease&) = delete;
    ComputerAudioLease& operator=(const ComputerAudioLease&) = delete;
    ~ComputerAudioLease() { release(); }

    [[nodiscard]] bool is_test() const { return m_test_generation != nullptr; }
    [[nodiscard]] std::uint64_t session_id() const { return m_session_id; }

private:
    ComputerAudioLease(Counter owner, Counter test_generation, std::uint64_t session_id)
        : m_owner(std::move(owner)), m_test_generation(std::move(test_generation)), m_session_id(session_id) {}
    void release() noexcept;

    Counter m_owner;
    Counter m_test_generation;  // null for a recording lease
    std::uint64_t m_session_id = 0;
};

// The installed, running microphone test.
struct ComputerMicrophoneTestSession {
    // Dropping it stops the test's capture.
    std::unique_ptr<platform::InputStream> stream;
    std::string device_name;
    std::optional<std::string> device_id;
    std::shared_ptr<ComputerAudioLease> lease;
    std::uint64_t session_id = 0;
};

// The test as the pages see it.
struct ComputerMicrophoneTestState {
    bool active = false;
    std::optional<std::uint64_t> session_id;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    bool operator==(const ComputerMicrophoneTestState&) const = default;
};

// {"active","session_id","device_id","device_name"} in this order, absent values as null.
[[nodiscard]] std::string test_state_json(const ComputerMicrophoneTestState& state);
// {"reason","session_id"} in this order: the one payload of EVENT_TEST_STOPPED.
[[nodiscard]] std::string test_stopped_json(std::string_view reason, std::uint64_t session_id);

// Where the control's events go (the application's emit to every window); a
// failed emission is the emitter's to drop.
using EventEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

struct ComputerMicrophoneControl {
    sync::Mutex<> ownership_lock;
    ComputerAudioLease::Counter owner = std::make_shared<std::atomic<std::uint64_t>>(OWNER_FREE);
    sync::Mutex<std::optional<ComputerMicrophoneTestSession>> test_slot;
    // The session id of the test being prepared or running; 0 when none.
    ComputerAudioLease::Counter test_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The last issued test session id (ids start at 1).
    std::atomic<std::uint64_t> test_session_counter{0};
    managed_audio_threads::ManagedAudioThreads capture_workers{COMPUTER_MICROPHONE_WORKER_SLOTS};
    // Where the microphone test reads time: its level meter and its automatic
    // stop. Set before the first test (tests: a manual clock).
    std::atomic<time::Clock*> clock{&time::system_clock()};

    [[nodiscard]] time::Clock& time_source() const { return *clock.load(std::memory_order_acquire); }
};

struct StoppedTest {
    bool stopped = false;
    // The test generation that was read (0: none).
    std::uint64_t session_id = 0;
    bool operator==(const StoppedTest&) const = default;
};

// Never fails: a poisoned test slot is logged and answers inactive.
[[nodiscard]] ComputerMicrophoneTestState test_state(ComputerMicrophoneControl& control);

// The caller holds ownership_lock. Takes the installed session out when there
// is one and `expected` is none or its id; otherwise changes nothing.
[[nodiscard]] Result<std::optional<ComputerMicrophoneTestSession>, error::AppError> take_test_session_locked(
    ComputerMicrophoneControl& control, std::optional<std::uint64_t> expected);

// Ends the test (`expected` none: whichever runs), also one still being
// prepared. Callers that announce the stop do so only when stopped is true.
[[nodiscard]] Result<StoppedTest, error::AppError> stop_test(ComputerMicrophoneControl& control,
                                                             std::optional<std::uint64_t> expected);

// Takes the microphone for a recording: retires a running test (emitting
// EVENT_TEST_STOPPED with REASON_RECORDING_STARTED before the lease is
// given), then counts one more recording lease. `cancelled` is read under the
// ownership lock, before and after the retirement.
[[nodiscard]] Result<ComputerAudioLease, error::AppError> begin_recording_notifying(
    ComputerMicrophoneControl& control, const std::function<bool()>& cancelled, std::uint64_t session_id,
    const EventEmitter& emit);

// Starts a recording's capture thread "computer-audio-<session id>" in the
// capture worker registry; refused while the ownership lock is held.
[[nodiscard]] Result<void, std::string> spawn_capture_worker(ComputerMicrophoneControl& control,
                                                             std::uint64_t session_id,
                                                             managed_audio_threads::CancelHook cancel,
                                                             managed_audio_threads::WorkerBody body);

using AppUpdateGuard = sync::Mutex<>::Guard;
// The ownership lock, only while owner is 0 and no capture thread is alive;
// while it is kept nothing can take the microphone.
[[nodiscard]] std::optional<AppUpdateGuard> try_app_update_guard(ComputerMicrophoneControl& control);

}  // namespace vk::computer_microphone
