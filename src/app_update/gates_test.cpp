/*
 * Tests take_install_gates, which reserves the device I/O write lock, the recording lifecycle lock
 * and the computer microphone guard before an update is installed. A table of cases each starts
 * one activity on a single shared AppState and returns a closure that ends it. The test expects
 * three things: each activity alone is refused with its own code; each activity wins over every
 * later one when they run together; and every gate is free again after each refusal and after the
 * held guards are dropped.
 */
#include "app_update/update.hpp"

#include "base/sync/testing.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

namespace vk::app_update {
namespace {

// All cases share the one state built here, so each case's end closure must undo exactly what its
// begin changed.
state::AppState fresh_state() {
    return state::AppState::create(state::testing::ready_sources());
}

// A worker thread registered until release().
struct HeldWorker {
    // Its shared future is copied into the worker body, which blocks on it; the worker stays live
    // until set_value runs.
    std::promise<void> gate;
    void start(const managed_audio_threads::ManagedAudioThreads& registry) {
        auto wait = gate.get_future().share();
        ASSERT_TRUE(registry.spawn(7, "held-worker", [] {}, [wait] { wait.wait(); }));
    }
    // Waits until the registry reports no live worker and reaps it, so the next case starts with
    // an empty registry; a second call would throw from set_value on an already satisfied promise.
    void release(const managed_audio_threads::ManagedAudioThreads& registry) {
        gate.set_value();
        while (registry.has_live_workers()) std::this_thread::yield();
        registry.reap_finished();
    }
};

using C = AppUpdateErrorCode;

// Case order follows the order of checks inside take_install_gates: device I/O, firmware update,
// firmware recovery, keyboard audio, recording lifecycle lock, recording state, then computer
// microphone.
TEST(InstallGates, EachRefusesInItsOrderAndReleasesWhatItTook) {
    struct Case {
        const char* name;
        // Makes the activity happen; answers what ends it.
        std::function<std::function<void()>(state::AppState&)> begin;
        AppUpdateErrorCode expected;
    };
    const Case cases[] = {
        {"keyboard device I/O held shared",
         [](state::AppState& s) {
             // The read guard lives in a shared_ptr so the copyable std::function can hold it;
             // while it is held, the gate's try_write on the same lock fails.
             auto guard = std::make_shared<std::optional<async::RwLock<>::ReadGuard>>(s.device_io->lock->try_read());
             return std::function<void()>([guard] { guard->reset(); });
         },
         C::hardware_operation_active},
        {"firmware update",
         [](state::AppState& s) {
             // Setting the phase directly is enough for is_active to report an update; idle ends
             // it.
             s.firmware_update->state.lock_ignoring_poison()->snapshot.phase = firmware_update::FirmwareUpdatePhase::transferring;
             return std::function<void()>([&s] {
                 s.firmware_update->state.lock_ignoring_poison()->snapshot.phase = firmware_update::FirmwareUpdatePhase::idle;
             });
         },
         C::hardware_operation_active},
        {"firmware recovery",
         [](state::AppState& s) {
             // Later cases pass only if the failed phase no longer reports device I/O as held.
             s.firmware_recovery->state.lock_ignoring_poison()->snapshot.phase = firmware_recovery::FirmwareRecoveryPhase::writing;
             return std::function<void()>([&s] {
                 s.firmware_recovery->state.lock_ignoring_poison()->snapshot.phase = firmware_recovery::FirmwareRecoveryPhase::failed;
             });
         },
         C::hardware_operation_active},
        {"keyboard microphone test",
         [](state::AppState& s) {
             (*s.keyboard_audio->lock())->confirmation_active = true;
             // The test relies on a running confirmation making blocks_app_update answer true,
             // which take_install_gates reports as hardware_operation_active.
             return std::function<void()>([&s] { (*s.keyboard_audio->lock())->confirmation_active = false; });
         },
         C::hardware_operation_active},
        {"keyboard audio state unreadable",
         [](state::AppState& s) {
             // A poisoned runtime makes blocks_app_update fail, and the gate reports that as
             // internal rather than as busy.
             sync::testing::poison(s.keyboard_audio->runtime);
             return std::function<void()>([&s] { s.keyboard_audio->runtime.clear_poison(); });
         },
         C::internal},
        {"recording lifecycle lock held",
         [](state::AppState& s) {
             // With the lifecycle lock taken, the refusal comes before the recording state is
             // read.
             auto guard = std::make_shared<std::optional<async::Mutex<>::Guard>>(s.recording->lifecycle_lock->try_lock());
             return std::function<void()>([guard] { guard->reset(); });
         },
         C::recording_active},
        {"listening",
         [](state::AppState& s) {
             *s.recording->state.lock_ignoring_poison() = recording::Listening{};
             // Any recording state other than Idle counts as busy in recording_check.
             return std::function<void()>([&s] { *s.recording->state.lock_ignoring_poison() = recording::Idle{}; });
         },
         C::recording_active},
        {"recording state unreadable",
         [](state::AppState& s) {
             // recording_check returns poisoned before it looks at the variant, so this case gives
             // internal.
             sync::testing::poison(s.recording->state);
             return std::function<void()>([&s] { s.recording->state.clear_poison(); });
         },
         C::internal},
        {"live recording worker",
         [](state::AppState& s) {
             auto worker = std::make_shared<HeldWorker>();
             // The worker stays registered until release, so recording_check finds a live worker
             // even though the state is Idle.
             worker->start(s.recording->audio_workers);
             return std::function<void()>([worker, &s] { worker->release(s.recording->audio_workers); });
         },
         C::recording_active},
        {"computer microphone test",
         [](state::AppState& s) {
             // Ends by storing OWNER_FREE, which all_free then confirms by taking the microphone
             // guard.
             s.computer_microphone->owner->store(computer_microphone::OWNER_TEST);
             return std::function<void()>([&s] { s.computer_microphone->owner->store(computer_microphone::OWNER_FREE); });
         },
         C::hardware_operation_active},
        {"computer capture worker",
         [](state::AppState& s) {
             // A live capture worker refuses the install even with the owner left at OWNER_FREE.
             auto worker = std::make_shared<HeldWorker>();
             worker->start(s.computer_microphone->capture_workers);
             return std::function<void()>([worker, &s] { worker->release(s.computer_microphone->capture_workers); });
         },
         C::hardware_operation_active},
    };

    auto s = fresh_state();
    // Each probe takes a guard and drops it at once, checking that nothing from a case is still
    // held; this also covers the refused call itself.
    const auto all_free = [&] {
        EXPECT_TRUE(s.device_io->lock->try_write());
        EXPECT_TRUE(s.recording->lifecycle_lock->try_lock());
        EXPECT_TRUE(computer_microphone::try_app_update_guard(*s.computer_microphone));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto end = c.begin(s);
        // A refused call returns early, so any guard it had already taken, such as the device I/O
        // write lock in the later cases, is dropped before it returns.
        auto refused = take_install_gates(s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AppUpdateCommandError::of(c.expected));
        end();
        all_free();
    }
    // In order: each activity with every later one running refuses with its own code.
    for (std::size_t first = 0; first < std::size(cases); ++first) {
        SCOPED_TRACE(cases[first].name);
        // Ends are collected in start order and all run after the call, so the next iteration
        // starts from a free state.
        std::vector<std::function<void()>> ends;
        for (std::size_t i = first; i < std::size(cases); ++i) {
            // The two unreadable states hide what follows them; leave them out after the first.
            if (i != first && cases[i].expected == C::internal) continue;
            // recording_check reports poisoned before it inspects Listening. Keeping the poisoned
            // recording case when first is listening would therefore turn the expected
            // recording_active into internal. The keyboard audio pair is left out for the same
            // reason.
            ends.push_back(cases[i].begin(s));
        }
        auto refused = take_install_gates(s);
        ASSERT_FALSE(refused);
        // Only the code is compared here, not the message.
        EXPECT_EQ(refused.error().code, cases[first].expected);
        for (auto& end : ends) end();
    }
    all_free();

    // Nothing running: all three are held until the guards go.
    auto held = take_install_gates(s);
    ASSERT_TRUE(held);
    // try_read fails because the held write guard excludes readers.
    EXPECT_FALSE(s.device_io->lock->try_read());
    EXPECT_FALSE(s.recording->lifecycle_lock->try_lock());
    // The microphone guard shows through ownership_lock, which stays locked for as long as the
    // guard lives.
    EXPECT_FALSE(s.computer_microphone->ownership_lock.try_lock());
    // held is the Result holding the shared_ptr; reset drops the last owner, and InstallGuards
    // releases its three guards.
    held->reset();
    all_free();
}

}  // namespace
}  // namespace vk::app_update
