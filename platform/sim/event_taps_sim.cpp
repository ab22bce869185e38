/*
 * Simulates event taps. Each tap sits in a weak list owned by EventTapsSim and is tied to one run
 * loop through its run-loop source; it receives injected events as Calls queued on that loop.
 * inject walks the enabled taps newest first. For each one it either posts a Call or, when already
 * on the loop's thread, delivers it directly, then blocks on the Call's Answer until the callback
 * answers or the timeout passes. run_current_loop drains its thread's queue until stop_run_loop,
 * unlocking around each callback. Events reach a callback only after create_tap,
 * create_run_loop_source, add_source to a loop from current_run_loop, and run_current_loop on that
 * loop's thread.
 */
#include "platform/sim/event_taps_sim.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace vk::platform::sim {

// ---------------------------------------------------------------- objects

namespace {

// Presents an injected event to a callback: only the key code and source pid fields are filled,
// and any other integer field reads 0.
class SimTapEvent final : public TapEvent {
public:
    explicit SimTapEvent(const EventTapsSim::Injected& e) : m_event(e) {}
    std::int64_t integer_field(EventField field) const override {
        if (field == FIELD_KEYBOARD_EVENT_KEYCODE) return m_event.key_code;
        if (field == FIELD_EVENT_SOURCE_UNIX_PROCESS_ID) return m_event.pid;
        return 0;
    }
    std::uint64_t flags() const override { return m_event.flags; }

private:
    EventTapsSim::Injected m_event;
};

// One callback's answer. A call dropped unrun (its tap left the loop) answers "pass".
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<TapVerdict> verdict;
    // The first verdict wins. A later give, such as a callback finishing after remove_source
    // already answered pass, is ignored and wakes nobody.
    void give(TapVerdict v) {
        {
            std::lock_guard lock(mutex);
            if (verdict) return;
            verdict = v;
        }
        cv.notify_all();
    }
};

}  // namespace

// enabled is atomic because inject, disable_taps and the loop thread read or flip it without
// m_mutex. mutex guards only loop, which is weak so a tap does not keep its loop alive.
struct EventTapsSim::Tap final : EventTap {
    std::uint64_t id = 0;
    std::uint64_t mask = 0;
    TapCallback callback = nullptr;
    void* user_info = nullptr;
    std::atomic<bool> enabled{false};
    // The loop holding its source; none once the source is removed.
    std::mutex mutex;
    std::weak_ptr<Loop> loop;

    std::shared_ptr<Loop> attached() {
        std::lock_guard lock(mutex);
        return loop.lock();
    }
};

// Holds the tap weakly, so the source does not keep its tap alive; once the tap is gone,
// add_source and remove_source do nothing with it.
struct SimSourceObject final : RunLoopSource {
    std::weak_ptr<EventTapsSim::Tap> tap;
};

// One queue of pending calls per thread. running_on is set only while run_current_loop executes on
// that thread, and inject reads it to choose between posting and delivering inline.
struct EventTapsSim::Loop final : RunLoop, std::enable_shared_from_this<EventTapsSim::Loop> {
    struct Call {
        std::shared_ptr<Tap> tap;
        Injected event;
        std::shared_ptr<Answer> answer;  // null for a disabled notice
    };

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Call> calls;
    bool stop_requested = false;
    std::optional<std::thread::id> running_on;

    void post(Call call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        cv.notify_all();
    }

    // On the loop's thread.
    static void deliver(Call& call) {
        Tap& tap = *call.tap;
        SimTapEvent event(call.event);
        // A disabled notice skips the enabled check below, since it is sent only after the tap was
        // switched off and would otherwise never arrive; its verdict is discarded.
        if (!call.answer) {
            (void)tap.callback(call.event.type, event, tap.user_info);
            return;
        }
        // A tap that left the loop or was switched off meanwhile sees nothing.
        if (!tap.enabled.load() || tap.attached().get() == nullptr) {
            call.answer->give(TapVerdict::pass);
            return;
        }
        call.answer->give(tap.callback(call.event.type, event, tap.user_info));
    }
};

namespace {

// Each thread gets its own Loop, created on its first current_run_loop call and held here for the
// thread's lifetime.
thread_local std::shared_ptr<EventTapsSim::Loop> t_loop;

// A reference dynamic_cast throws std::bad_cast for a tap or loop of another type.
EventTapsSim::Tap& tap_of(EventTap& tap) { return dynamic_cast<EventTapsSim::Tap&>(tap); }
EventTapsSim::Loop& loop_of(RunLoop& loop) { return dynamic_cast<EventTapsSim::Loop&>(loop); }

}  // namespace

// ---------------------------------------------------------------- the platform's side

EventTapsSim::EventTapsSim(Faults& faults, std::function<bool()> trusted)
    : m_faults(faults), m_trusted(std::move(trusted)) {}

std::shared_ptr<EventTap> EventTapsSim::create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                                   std::uint64_t events_of_interest, TapCallback callback,
                                                   void* user_info) {
    (void)location;
    (void)placement;
    (void)options;
    // The fault rule is checked before the callback and trust checks, so a matching rule refuses
    // any request.
    if (m_faults.check("key_events.tap_create")) return nullptr;
    // Refused when m_trusted is set and answers false; an empty m_trusted lets every tap with a
    // callback through.
    if (callback == nullptr || (m_trusted && !m_trusted())) return nullptr;
    auto tap = std::make_shared<Tap>();
    tap->mask = events_of_interest;
    tap->callback = callback;
    tap->user_info = user_info;
    // A new tap is enabled, as the system makes it.
    tap->enabled.store(true);
    std::lock_guard lock(m_mutex);
    // Ids grow under m_mutex, so a later tap has a larger id, which inject uses to order taps
    // newest first.
    tap->id = m_next_tap++;
    // Expired entries are pruned on each creation so m_taps does not grow with released taps.
    std::erase_if(m_taps, [](const std::weak_ptr<Tap>& w) { return w.expired(); });
    m_taps.push_back(tap);
    return tap;
}

void EventTapsSim::enable_tap(EventTap& tap, bool enable) { tap_of(tap).enabled.store(enable); }

bool EventTapsSim::is_tap_enabled(EventTap& tap) { return tap_of(tap).enabled.load(); }

std::shared_ptr<RunLoopSource> EventTapsSim::create_run_loop_source(EventTap& tap, std::int64_t order) {
    (void)order;
    if (m_faults.check("key_events.run_loop_source")) return nullptr;
    auto source = std::make_shared<SimSourceObject>();
    auto& t = tap_of(tap);
    // The source keeps only a weak reference, so find the owner among the live taps.
    std::lock_guard lock(m_mutex);
    // If no live tap matches, source->tap stays empty and add_source ignores the source.
    for (const auto& w : m_taps) {
        if (auto p = w.lock(); p.get() == &t) source->tap = p;
    }
    return source;
}

std::shared_ptr<RunLoop> EventTapsSim::current_run_loop() {
    if (!t_loop) t_loop = std::make_shared<Loop>();
    return t_loop;
}

void EventTapsSim::add_source(RunLoop& loop, RunLoopSource& source) {
    auto tap = dynamic_cast<SimSourceObject&>(source).tap.lock();
    if (!tap) return;
    auto& l = loop_of(loop);
    std::lock_guard lock(tap->mutex);
    // shared_from_this works because every Loop is made by make_shared in current_run_loop; a
    // second add_source moves the tap to the new loop.
    tap->loop = l.shared_from_this();
}

void EventTapsSim::remove_source(RunLoop& loop, RunLoopSource& source) {
    auto tap = dynamic_cast<SimSourceObject&>(source).tap.lock();
    if (!tap) return;
    auto& l = loop_of(loop);
    {
        std::lock_guard lock(tap->mutex);
        // Clearing loop first makes deliver answer pass for a call already popped but not yet run.
        tap->loop.reset();
    }
    // Calls still queued for this tap answer "pass" now.
    std::vector<Loop::Call> dropped;
    {
        std::lock_guard lock(l.mutex);
        for (auto it = l.calls.begin(); it != l.calls.end();) {
            if (it->tap == tap) {
                dropped.push_back(std::move(*it));
                it = l.calls.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Answers are given after l.mutex is released; queued disabled notices for the tap are dropped
    // without being delivered.
    for (auto& call : dropped) {
        if (call.answer) call.answer->give(TapVerdict::pass);
    }
}

// A stop requested before the loop starts makes it return at once. The flag is cleared on exit so
// the loop can run again, and calls still queued wait for the next run.
void EventTapsSim::run_current_loop() {
    auto loop = std::static_pointer_cast<Loop>(current_run_loop());
    std::unique_lock lock(loop->mutex);
    loop->running_on = std::this_thread::get_id();
    for (;;) {
        loop->cv.wait(lock, [&] { return loop->stop_requested || !loop->calls.empty(); });
        if (loop->stop_requested) {
            loop->stop_requested = false;
            break;
        }
        Loop::Call call = std::move(loop->calls.front());
        loop->calls.pop_front();
        // The lock is dropped around the callback so other threads can post, and so a callback
        // that injects finds running_on and delivers inline instead of waiting on its own queue.
        lock.unlock();
        Loop::deliver(call);
        lock.lock();
    }
    loop->running_on.reset();
}

void EventTapsSim::stop_run_loop(RunLoop& loop) {
    auto& l = loop_of(loop);
    {
        std::lock_guard lock(l.mutex);
        l.stop_requested = true;
    }
    l.cv.notify_all();
}

// ---------------------------------------------------------------- scripting

std::vector<std::shared_ptr<EventTapsSim::Tap>> EventTapsSim::live_taps_locked() const {
    // The caller holds m_mutex; the snapshot keeps each tap alive after the lock is released.
    std::vector<std::shared_ptr<Tap>> taps;
    for (const auto& w : m_taps) {
        if (auto p = w.lock()) taps.push_back(std::move(p));
    }
    return taps;
}

bool EventTapsSim::inject(const Injected& event) {
    std::vector<std::shared_ptr<Tap>> taps;
    std::chrono::milliseconds timeout{};
    {
        std::lock_guard lock(m_mutex);
        taps = live_taps_locked();
        timeout = m_timeout;
    }
    // Sorted by id descending: with taps 1 and 2, tap 2 runs first and tap 1 sees the event only
    // if tap 2 passes.
    std::sort(taps.begin(), taps.end(), [](const auto& a, const auto& b) { return a->id > b->id; });
    for (const auto& tap : taps) {
        // A type of 64 or more cannot have a bit in the 64-bit mask, so it is offered to no tap.
        if (!tap->enabled.load() || event.type >= 64 || (tap->mask & event_mask_bit(event.type)) == 0) continue;
        auto loop = tap->attached();
        // A tap with no source on a loop is skipped rather than waited on.
        if (!loop) continue;
        auto answer = std::make_shared<Answer>();
        bool inline_call = false;
        {
            std::lock_guard lock(loop->mutex);
            // On the loop's own thread, a posted call could not run while this thread waits, so it
            // is delivered directly and its verdict is ready before the wait below.
            inline_call = loop->running_on == std::this_thread::get_id();
        }
        if (inline_call) {
            Loop::Call call{tap, event, answer};
            Loop::deliver(call);
        } else {
            loop->post(Loop::Call{tap, event, answer});
        }
        std::unique_lock lock(answer->mutex);
        // If the loop is not running, the posted call waits here for the full timeout. Example:
        // with 20 ms and a blocked callback, inject gives up after 20 ms, disables the tap, queues
        // the notice to run after the stuck callback returns, and moves on to older taps.
        if (!answer->cv.wait_for(lock, timeout, [&] { return answer->verdict.has_value(); })) {
            // Too slow: the system switches the tap off and tells it so afterwards.
            lock.unlock();
            tap->enabled.store(false);
            loop->post(Loop::Call{tap, Injected{EVENT_TAP_DISABLED_BY_TIMEOUT, 0, 0, 0}, nullptr});
            continue;
        }
        if (*answer->verdict == TapVerdict::swallow) return true;
    }
    return false;
}

bool EventTapsSim::press_outside_key(std::uint16_t key_code, bool down) {
    std::uint64_t flags = 0;
    {
        std::lock_guard lock(m_mutex);
        if (down) {
            // A set, so a second down of a held key adds nothing and the event repeats with the
            // same flags.
            m_held.insert(key_code);
        } else {
            m_held.erase(key_code);
        }
        // flags is rebuilt from every key still held after this key's change. Pressing a command
        // modifier then a shift modifier gives the second event both bits, and releasing the first
        // leaves shift alone.
        for (std::uint16_t held : m_held) flags |= modifier_group_flag(held);
    }
    // A key whose group flag is nonzero is a modifier and enters as flags-changed, whether down or
    // up.
    const EventType type = modifier_group_flag(key_code) != 0 ? EVENT_FLAGS_CHANGED : down ? EVENT_KEY_DOWN : EVENT_KEY_UP;
    return inject(Injected{type, key_code, flags, 0});
}

std::size_t EventTapsSim::disable_taps(DisableCause cause) {
    std::vector<std::shared_ptr<Tap>> taps;
    {
        std::lock_guard lock(m_mutex);
        taps = live_taps_locked();
    }
    std::size_t disabled = 0;
    for (const auto& tap : taps) {
        // exchange counts only taps that were enabled, so a repeat finds none: user_input then
        // silent returns 1 then 0.
        if (!tap->enabled.exchange(false)) continue;
        ++disabled;
        if (cause == DisableCause::silent) continue;
        // Only taps still on a loop get the notice; a detached tap is disabled and counted with no
        // event.
        if (auto loop = tap->attached()) {
            const EventType type =
                cause == DisableCause::timeout ? EVENT_TAP_DISABLED_BY_TIMEOUT : EVENT_TAP_DISABLED_BY_USER_INPUT;
            loop->post(Loop::Call{tap, Injected{type, 0, 0, 0}, nullptr});
        }
    }
    return disabled;
}

void EventTapsSim::set_callback_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    m_timeout = timeout;
}

std::size_t EventTapsSim::count_taps(bool only_enabled) const {
    std::vector<std::shared_ptr<Tap>> taps;
    {
        std::lock_guard lock(m_mutex);
        taps = live_taps_locked();
    }
    return static_cast<std::size_t>(std::count_if(taps.begin(), taps.end(), [&](const auto& t) {
        // Taps without a loop are never counted, and each tap mutex is taken after m_mutex is
        // released.
        return t->attached() != nullptr && (!only_enabled || t->enabled.load());
    }));
}

}  // namespace vk::platform::sim
