#pragma once
// Simulated event taps. A tap is refused without Accessibility trust. An event
// that enters the session (a key of the outside keyboard, or a key this
// program posts at the session) runs the callbacks of the enabled taps whose
// mask wants it on their run-loop threads, newest tap first, until one
// swallows it. A callback that does not answer within the tap timeout (1 s)
// gets its tap disabled and later receives the timeout event, as the system
// does with a slow tap.
//
// Operation names in the call log and for fault rules:
//   key_events.tap_create, key_events.run_loop_source    a failure answers null

#include "platform/key_events.hpp"
#include "platform/sim/faults.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vk::platform::sim {

class EventTapsSim final : public EventTaps {
public:
    EventTapsSim(Faults& faults, std::function<bool()> trusted);

    std::shared_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                         std::uint64_t events_of_interest, TapCallback callback,
                                         void* user_info) override;
    void enable_tap(EventTap& tap, bool enable) override;
    [[nodiscard]] bool is_tap_enabled(EventTap& tap) override;
    std::shared_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, std::int64_t order) override;
    std::shared_ptr<RunLoop> current_run_loop() override;
    void add_source(RunLoop& loop, RunLoopSource& source) override;
    void remove_source(RunLoop& loop, RunLoopSource& source) override;
    void run_current_loop() override;
    void stop_run_loop(RunLoop& loop) override;

    // ---- scripting
    struct Injected {
        EventType type = EVENT_KEY_DOWN;
        std::int64_t key_code = 0;
        std::uint64_t flags = 0;
        std::int32_t pid = 0;  // 0: the hardware's own events
    };
    // True when a tap swallowed the event.
    bool inject(const Injected& event);
    // A key of the outside keyboard: a modifier (codes 54 to 63) enters as
    // flags-changed with the group bits of every held modifier, any other key
    // as key down or up carrying those bits. A second down repeats.
    bool press_outside_key(std::uint16_t key_code, bool down);

    enum class DisableCause { timeout, user_input, silent };
    // Disables every enabled tap; timeout and user_input then hand the callback
    // its disabled event. Answers how many taps were disabled.
    std::size_t disable_taps(DisableCause cause);
    void set_callback_timeout(std::chrono::milliseconds timeout);
    // Taps that still have a source on a run loop, and how many of them are enabled.
    [[nodiscard]] std::size_t attached_taps() const { return count_taps(false); }
    [[nodiscard]] std::size_t enabled_taps() const { return count_taps(true); }

    struct Tap;
    struct Loop;

private:
    std::vector<std::shared_ptr<Tap>> live_taps_locked() const;
    [[nodiscard]] std::size_t count_taps(bool only_enabled) const;

    Faults& m_faults;
    std::function<bool()> m_trusted;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<Tap>> m_taps;
    std::uint64_t m_next_tap = 1;
    std::chrono::milliseconds m_timeout{1000};
    std::set<std::uint16_t> m_held;  // outside keys held down
};

}  // namespace vk::platform::sim
