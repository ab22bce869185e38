/*
 * Runs a keyboard event tap on its own thread, feeds each key event to the hotkey engine, and
 * swallows events the engine consumes. A process-wide slot holds the one installed listener plus
 * the threads of replaced ones, and a generation counter lets stale threads and handles see they
 * are no longer current, so they leave the running flag alone. start spawns the tap thread and
 * waits up to two seconds for its ready report before installing the handle. A watchdog and
 * boundary-triggered rebuild tasks run on the listener executor and call start again. Shutdown
 * aborts those tasks, stops the handle and joins every retired thread.
 */
#include "hotkey_engine/macos_listener.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "base/thread/thread.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/mapping.hpp"
#include "platform/accessibility.hpp"
#include "platform/app.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vk::hotkey_engine {

// ---------------------------------------------------------------- environment

namespace {

// Where the listener's tasks run: the part's executor, else the shared runtime.
async::Executor listener_executor(const Hotkeys& hotkeys) {
    {
        // The inner block ends the lock before the fallback, so the shared runtime is looked up
        // without holding the part's executor lock.
        auto chosen = hotkeys->executor.lock_ignoring_poison();
        if (*chosen) return **chosen;
    }
    return async::shared_runtime().executor();
}

}  // namespace

// ---------------------------------------------------------------- key table

namespace {

// Codes 0 to 127 have a slot; key_for_code answers nullopt for anything outside that range.
constexpr std::size_t CODE_TABLE_SIZE = 128;

// Code → key, built once from the platform's table of named codes.
const std::array<std::optional<HotkeyKey>, CODE_TABLE_SIZE>& code_table() {
    // A function-local static is built once, on first use, even when several threads call at the
    // same time. at() bounds-checks each named code against the 128 slots. Codes the platform does
    // not name stay nullopt.
    static const auto table = [] {
        std::array<std::optional<HotkeyKey>, CODE_TABLE_SIZE> t{};
        for (const auto& named : platform::NAMED_KEY_CODES) {
            t.at(named.code) = mapping::canonical_name_to_key(named.name);
        }
        return t;
    }();
    return table;
}

}  // namespace

// Example: code 200 or -1 gives nullopt without touching the table; code 12 gives whatever key the
// table built for 12, which may be nullopt.
std::optional<HotkeyKey> key_for_code(std::int64_t key_code) {
    if (key_code < 0 || key_code >= static_cast<std::int64_t>(CODE_TABLE_SIZE)) return std::nullopt;
    return code_table()[static_cast<std::size_t>(key_code)];
}

// ---------------------------------------------------------------- process-wide state

namespace macos_listener {

// The callback's context, made and freed by the tap thread.
struct TapContext {
    // Members are built in declaration order. So outlet reads the engine parameter before it is
    // moved into engine, and clock points at this->engine, which already holds the moved value.
    // The observer is loaded once here, so one stored later is not seen by this context.
    TapContext(shell::App& app, Hotkeys engine, std::shared_ptr<std::atomic<std::uint64_t>> last_event_ms)
        : outlet(app, engine->time_source(), engine->hotkey_event_observer.load(std::memory_order_acquire)),
          engine(std::move(engine)),
          last_event_ms(std::move(last_event_ms)),
          clock(&this->engine->time_source()),
          taps(&platform::event_taps()),
          own_pid(platform::workspace().own_pid()) {}

    mapping::AppFrontendOutlet outlet;
    Hotkeys engine;
    std::shared_ptr<std::atomic<std::uint64_t>> last_event_ms;
    // Set by the tap thread after the tap is created; the callback uses it to re-enable the tap
    // after the system disables it.
    std::shared_ptr<platform::EventTap> tap;
    // Wall time of the last periodic log line, used to throttle those lines to one per interval.
    std::atomic<std::uint64_t> last_log_ms{0};
    time::Clock* clock;
    platform::EventTaps* taps;
    // Events whose source process is this one are passed through untouched.
    std::int32_t own_pid;
};

namespace {

using platform::EventTaps;

// What the tap thread reports once its tap runs.
struct ListenerInit {
    // Handed back to start so another thread can later disable the tap and stop its loop.
    std::shared_ptr<platform::EventTap> tap;
    std::shared_ptr<platform::RunLoop> run_loop;
};
using ReadyReport = std::variant<ListenerInit, std::string>;

// A tap thread that is no longer the installed one; joined once it has ended.
struct RetiredThread {
    // ended is set by the tap thread as its very last step, so joining a thread whose flag is true
    // does not block.
    thread::Thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

struct ListenerHandle {
    thread::Thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    // Only a handle whose generation is still current clears this part's listener_running flag.
    Hotkeys running;  // whose flag this listener sets
    std::shared_ptr<std::atomic<std::uint64_t>> last_event_ms;
    std::shared_ptr<platform::EventTap> tap;
    std::shared_ptr<platform::RunLoop> run_loop;
    std::uint64_t generation = 0;
};

struct Slot {
    std::optional<ListenerHandle> handle;
    std::vector<RetiredThread> retired;
    // While set, start fails; only shutdown_listener_for_next_application clears it again.
    bool shut_down = false;
};

// SLOT: the process's one installed event-tap listener (at most one handle)
// and the threads of the ones it replaced; lives until the process ends, as
// the tap threads it names may outlive static destruction.
sync::Mutex<Slot>& slot() {
    // Allocated once and never freed, so no destructor runs at exit.
    static auto* const SLOT = new sync::Mutex<Slot>();
    return *SLOT;
}

// Each start bumps this; any thread or handle holding an older value counts as stale.
std::atomic<std::uint64_t> GENERATION{0};

bool is_current(std::uint64_t generation) { return GENERATION.load() == generation; }

// A negative wall time is clamped to 0 so the unsigned arithmetic below never wraps.
std::uint64_t wall_ms_now(const Hotkeys& hotkeys) {
    const std::int64_t ms = hotkeys->time_source().wall_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A thread that cannot be joined is dropped rather than kept.
void retire(Slot& s, thread::Thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    if (thread.joinable()) s.retired.push_back(RetiredThread{std::move(thread), std::move(ended)});
}

// Joins and removes only threads that have marked themselves ended; running ones stay for a later
// call.
void join_ended(Slot& s) {
    std::erase_if(s.retired, [](RetiredThread& r) {
        if (!r.ended->load()) return false;
        r.thread.join();
        return true;
    });
}

// The tap is disabled and its run loop stopped, so run_current_loop returns on the tap thread. The
// thread is not joined here, because the slot lock is held; it goes to the retired list.
void stop_handle_locked(Slot& s, ListenerHandle handle) {
    EventTaps& taps = platform::event_taps();
    if (handle.tap) taps.enable_tap(*handle.tap, false);
    if (handle.run_loop) taps.stop_run_loop(*handle.run_loop);
    if (is_current(handle.generation)) handle.running->listener_running.store(false);
    retire(s, std::move(handle.thread), std::move(handle.ended));
    VK_LOG_INFO("🧹 hotkey listener stop requested; join abandoned to avoid rebuild blocking (generation={})",
                handle.generation);
}

// ---------------------------------------------------------------- the tap thread

constexpr std::uint64_t CALLBACK_LOG_INTERVAL_MS = 30'000;

struct TapThreadArgs {
    shell::App* app;
    Hotkeys hotkeys;
    std::shared_ptr<std::atomic<std::uint64_t>> last_event_ms;
    async::OneshotSender<ReadyReport> ready;
    std::uint64_t generation;
    std::shared_ptr<std::atomic<bool>> ended;
};

void clear_flag_if_current(const Hotkeys& hotkeys, std::uint64_t generation) {
    if (is_current(generation)) hotkeys->listener_running.store(false);
}

void release_tap(EventTaps& taps, platform::RunLoop& loop, platform::RunLoopSource& source, platform::EventTap& tap) {
    taps.enable_tap(tap, false);
    taps.remove_source(loop, source);
}

// The context must outlive the tap, since its address is the callback's user_info; every path
// disables or releases the tap before freeing it.
void run_tap_thread(TapThreadArgs args) {
    VK_LOG_INFO("🎹 macOS CGEventTap listener starting (raw FFI)...");
    EventTaps& taps = platform::event_taps();
    auto context = std::make_unique<TapContext>(*args.app, args.hotkeys, args.last_event_ms);
    // On failure the flag is cleared and the context freed before the report is sent. ended is set
    // last, so start sees the error and a later join does not block.
    auto fail_start = [&](std::string_view text) {
        VK_LOG_ERROR("❌ {}", text);
        clear_flag_if_current(args.hotkeys, args.generation);
        context.reset();
        (void)std::move(args.ready).send(ReadyReport{std::string(text)});
        args.ended->store(true);
    };
    auto tap = taps.create_tap(platform::TapLocation::hid, platform::TapPlacement::head_insert,
                               platform::TapOptions::active, LISTENER_EVENT_MASK, &tap_callback, context.get());
    if (!tap) return fail_start(TAP_CREATE_FAILED);
    context->tap = tap;
    auto source = taps.create_run_loop_source(*tap, 0);
    // Without a source the tap cannot run, so it is disabled and both references are dropped
    // before reporting.
    if (!source) {
        taps.enable_tap(*tap, false);
        context->tap.reset();
        tap.reset();
        return fail_start(RUN_LOOP_SOURCE_FAILED);
    }
    auto loop = taps.current_run_loop();
    taps.add_source(*loop, *source);
    taps.enable_tap(*tap, true);
    // send consumes the sender; delivered is false when start has already closed its receiver
    // after timing out.
    auto delivered = std::move(args.ready).send(ReadyReport{ListenerInit{tap, loop}});
    // A starter that stopped waiting, or a newer listener, means this tap must
    // not stay active: it would feed the engine beside the installed one.
    const bool late = !delivered || !is_current(args.generation);
    if (late) {
        VK_LOG_WARN("⚠️ hotkey listener thread generation={} is no longer current; releasing its tap",
                    args.generation);
    } else {
        VK_LOG_INFO("✅ macOS CGEventTap listener started (raw FFI, event suppression enabled)");
        // Blocks until stop_run_loop is called on this loop from another thread.
        taps.run_current_loop();
    }
    VK_LOG_INFO("🛑 macOS CGEventTap listener exiting; cleaning resources");
    // The tap is disabled and its source removed before the tap and context are dropped, so the
    // context is freed only after the tap is detached from the loop.
    release_tap(taps, *loop, *source, *tap);
    source.reset();
    context->tap.reset();
    tap.reset();
    context.reset();
    clear_flag_if_current(args.hotkeys, args.generation);
    // Set last, so a join in join_ended or shutdown_listener happens only once this thread has
    // finished all cleanup.
    args.ended->store(true);
}

// Whether the key is part of a registered shortcut: only such keys are named in
// the callback's periodic line, so the log never samples what the user types.
bool key_in_registered_hotkey(const HotkeyEngine& engine, HotkeyKey key) {
    for (const HotkeyConfig& config : engine.configs()) {
        const bool hit = std::visit(
            [&](const auto& spec) {
                using S = std::decay_t<decltype(spec)>;
                // For a combo, a match is its main key or any platform key that one of its
                // modifier names maps to. Other spec kinds match only their canonical key name.
                if constexpr (std::is_same_v<S, ComboSpec>) {
                    if (mapping::name_to_key(spec.key) == key) return true;
                    for (const std::string& m : spec.modifiers) {
                        if (mapping::combo_modifier_keys_for_platform(m).contains(key)) return true;
                    }
                    return false;
                } else {
                    return mapping::canonical_name_to_key(spec.key) == key;
                }
            },
            config.spec);
        if (hit) return true;
    }
    return false;
}

std::string_view type_name(platform::EventType type) {
    switch (type) {
        case platform::EVENT_KEY_DOWN: return "KeyDown";
        case platform::EVENT_KEY_UP: return "KeyUp";
        case platform::EVENT_FLAGS_CHANGED: return "FlagsChanged";
        default: return "Other";
    }
}

}  // namespace

void TapContextDeleter::operator()(TapContext* context) const { delete context; }

// The new context's last-event time starts at the current wall time, so age is measured from
// creation.
TapContextPtr make_tap_context(shell::App& app, const Hotkeys& hotkeys) {
    return TapContextPtr(
        new TapContext(app, hotkeys, std::make_shared<std::atomic<std::uint64_t>>(wall_ms_now(hotkeys))));
}

// Runs on the tap thread for each event. It decides pass or swallow and never blocks on the engine
// lock.
platform::TapVerdict tap_callback(platform::EventType type, const platform::TapEvent& event, void* user_info) {
    using platform::TapVerdict;
    auto* ctx = static_cast<TapContext*>(user_info);
    // The system disables a tap that times out or is switched off by user input; the callback
    // turns it back on at once and passes the event.
    if (type == platform::EVENT_TAP_DISABLED_BY_TIMEOUT || type == platform::EVENT_TAP_DISABLED_BY_USER_INPUT) {
        VK_LOG_WARN("⚠️ CGEventTap disabled by {}, re-enabling...",
                    type == platform::EVENT_TAP_DISABLED_BY_TIMEOUT ? "timeout" : "user_input");
        if (ctx != nullptr && ctx->tap) ctx->taps->enable_tap(*ctx->tap, true);
        return TapVerdict::pass;
    }
    if (ctx == nullptr) return TapVerdict::pass;
    const std::int64_t pid = event.integer_field(platform::FIELD_EVENT_SOURCE_UNIX_PROCESS_ID);
    // A pid of 0 or less is never compared, so events with no source process still reach the
    // engine.
    if (pid > 0 && pid == ctx->own_pid) return TapVerdict::pass;
    if (type == platform::EVENT_LEFT_MOUSE_DOWN || type == platform::EVENT_RIGHT_MOUSE_DOWN ||
        type == platform::EVENT_OTHER_MOUSE_DOWN) {
        return TapVerdict::pass;
    }
    const std::int64_t code = event.integer_field(platform::FIELD_KEYBOARD_EVENT_KEYCODE);
    const bool key_type =
        type == platform::EVENT_KEY_DOWN || type == platform::EVENT_KEY_UP || type == platform::EVENT_FLAGS_CHANGED;
    bool log_due = false;
    if (key_type) {
        // Every key-type event stamps last_event_ms, even one with an unknown code, so status
        // reports age since any keyboard activity.
        const std::int64_t wall = ctx->clock->wall_ms();
        const std::uint64_t now = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
        ctx->last_event_ms->store(now, std::memory_order_relaxed);
        std::uint64_t last = ctx->last_log_ms.load(std::memory_order_relaxed);
        // Example: last=0, now=45000 → 45000 ≥ 30000, so this call logs and the compare-exchange
        // stores 45000. A key at 60000 is not due, because 60000 < 75000. If two callers race,
        // only the one whose compare-exchange wins logs.
        log_due = now >= last + CALLBACK_LOG_INTERVAL_MS && ctx->last_log_ms.compare_exchange_strong(last, now);
    }
    const std::optional<HotkeyKey> key = key_for_code(code);
    if (!key) {
        if (log_due) VK_LOG_INFO("🎹 CGEventTap callback active: event_type={}, keycode=other", type_name(type));
        return TapVerdict::pass;
    }
    KeyEventKind kind = KeyEventKind::Other;
    if (type == platform::EVENT_KEY_DOWN) {
        kind = KeyEventKind::Press;
    } else if (type == platform::EVENT_KEY_UP) {
        kind = KeyEventKind::Release;
    } else if (type == platform::EVENT_FLAGS_CHANGED) {
        // The flags of a modifier change do not say up or down directly. A change counts as a
        // press when the key's group flag is set in the event's flags, otherwise as a release. A
        // code with no group (0) is always a release.
        const std::uint64_t group = platform::modifier_group_flag(code);
        kind = group != 0 && (event.flags() & group) != 0 ? KeyEventKind::Press : KeyEventKind::Release;
    } else {
        return TapVerdict::pass;
    }
    // try_lock keeps the callback from waiting; under contention the event goes through
    // unprocessed.
    auto guard = ctx->engine->engine.try_lock();
    if (!guard) {
        VK_LOG_DEBUG("🔒 HotkeyEngine lock contention, passing event through");
        if (log_due) VK_LOG_INFO("🎹 CGEventTap callback active: event_type={}, keycode=other", type_name(type));
        return TapVerdict::pass;
    }
    HotkeyEngine& engine = **guard;
    if (log_due) {
        if (key_in_registered_hotkey(engine, *key)) {
            VK_LOG_INFO("🎹 CGEventTap callback active: event_type={}, keycode={}", type_name(type), code);
        } else {
            VK_LOG_INFO("🎹 CGEventTap callback active: event_type={}, keycode=other", type_name(type));
        }
    }
    // Modifier state is brought in line with the event's flags before the event itself is
    // processed.
    if (type == platform::EVENT_FLAGS_CHANGED) engine.reconcile_modifier_flags(event.flags(), ctx->outlet, *key);
    const bool consumed = engine.process_event(KeyEvent{kind, *key}, ctx->outlet);
    // The engine lock is released before returning, so it is not held while the system delivers
    // the verdict.
    guard->unlock();
    if (!consumed) return TapVerdict::pass;
    VK_LOG_DEBUG("🔇 Event suppressed: keycode={}, type={}", code, type_name(type));
    return TapVerdict::swallow;
}

// ---------------------------------------------------------------- start, stop, status

Result<void, std::string> start(shell::App& app, const Hotkeys& hotkeys) {
    auto guard = slot().lock();
    if (!guard) return fail(std::string(sync::POISONED_TEXT));
    Slot& s = **guard;
    // Threads retired by earlier starts or stops that have since ended are joined here.
    join_ended(s);
    if (s.shut_down) return fail(std::string(LISTENER_SHUT_DOWN));
    // A running listener is stopped and retired first, while its generation is still current, so
    // it clears the flag before the new one starts.
    if (s.handle) {
        VK_LOG_INFO("🔄 Existing hotkey listener detected; stopping it first");
        ListenerHandle old = std::move(*s.handle);
        s.handle.reset();
        stop_handle_locked(s, std::move(old));
    }
    // Example: GENERATION at 4 → fetch_add returns 4 → this listener is generation 5, and every
    // older thread is now stale.
    const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
    // Every failure path clears listener_running, so start_listener can try again later.
    auto failed = [&](std::string text) -> Result<void, std::string> {
        hotkeys->listener_running.store(false);
        return fail(std::move(text));
    };
    // The frontend sender must be available before any thread is spawned.
    if (auto sender = mapping::mac_deferred_frontend_sender(); !sender) return failed(sender.error());

    auto [ready_tx, ready_rx] = async::oneshot<ReadyReport>();
    auto last_event_ms = std::make_shared<std::atomic<std::uint64_t>>(wall_ms_now(hotkeys));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = thread::Thread::spawn(
        std::string(LISTENER_THREAD_NAME), {},
        [args = TapThreadArgs{&app, hotkeys, last_event_ms, std::move(ready_tx), generation, ended}]() mutable {
            run_tap_thread(std::move(args));
        });
    if (!thread) return failed(std::string(SPAWN_LISTENER_FAILED_PREFIX) + thread.error().text);

    time::Clock& clock = hotkeys->time_source();
    // The two-second deadline is measured on the part's clock.
    auto report = ready_rx.blocking_recv_until(clock, clock.now() + std::chrono::seconds(2));
    if (!report && report.error() == async::RecvTimeoutError::timed_out) {
        // A report that raced in after the deadline is stopped like any retired listener.
        ready_rx.close();
        if (auto late = ready_rx.try_recv(); late && std::holds_alternative<ListenerInit>(*late)) {
            auto& init = std::get<ListenerInit>(*late);
            platform::event_taps().enable_tap(*init.tap, false);
            platform::event_taps().stop_run_loop(*init.run_loop);
        }
    }
    if (!report || std::holds_alternative<std::string>(*report)) {
        // On failure or timeout the thread is retired, not joined, because the slot lock is held.
        retire(s, std::move(*thread), ended);
        if (report) return failed(std::string(LISTENER_INIT_FAILED_PREFIX) + std::get<std::string>(*report));
        return failed(std::string(LISTENER_INIT_TIMEOUT));
    }
    auto& init = std::get<ListenerInit>(*report);
    hotkeys->listener_running.store(true);
    s.handle = ListenerHandle{std::move(*thread), ended, hotkeys, last_event_ms, init.tap, init.run_loop, generation};
    VK_LOG_INFO("✅ hotkey listener lifecycle handle installed");
    return {};
}

// Returns an empty optional when no listener is installed. The age is clamped to 0 when the last
// event is stamped after now, e.g. now=10000 and last=12000 gives 0.
Result<std::optional<ListenerStatus>, std::string> status() {
    auto guard = slot().lock();
    if (!guard) return fail(std::string(sync::POISONED_TEXT));
    const Slot& s = **guard;
    if (!s.handle) return std::optional<ListenerStatus>{};
    const std::uint64_t now = wall_ms_now(s.handle->running);
    const std::uint64_t last = s.handle->last_event_ms->load();
    return std::optional<ListenerStatus>{
        ListenerStatus{platform::event_taps().is_tap_enabled(*s.handle->tap), now > last ? now - last : 0}};
}

Result<void, std::string> reenable() {
    auto guard = slot().lock();
    if (!guard) return fail(std::string(sync::POISONED_TEXT));
    if (!(*guard)->handle) return fail(std::string(LISTENER_NOT_RUNNING));
    // Only the tap is re-enabled; its thread and run loop are left as they are.
    platform::event_taps().enable_tap(*(*guard)->handle->tap, true);
    return {};
}

// ---------------------------------------------------------------- tasks: watchdog and rebuilds

namespace {

// The watchdog and the rebuild schedules, so that the exit can end them. The
// lock is a short section taken with nothing held (state/app_state.hpp's lock
// order).
std::mutex g_tasks_mutex;
// Join handles of spawned listener tasks; finished ones are pruned on each spawn.
std::vector<async::JoinHandle<void>> g_tasks;

void spawn_listener_task(const Hotkeys& hotkeys, async::Task<void> task) {
    // The task is spawned before the mutex is taken; the mutex only guards the pruning and storing
    // of handles.
    auto handle = async::spawn(listener_executor(hotkeys), std::move(task));
    std::lock_guard lock(g_tasks_mutex);
    std::erase_if(g_tasks, [](const async::JoinHandle<void>& h) { return h.is_finished(); });
    g_tasks.push_back(std::move(handle));
}

bool trusted() { return platform::accessibility().is_process_trusted(); }

// Tries once per entry of BOUNDARY_REBUILD_DELAYS_MS, waiting that entry's delay before the
// attempt (a zero delay skips the wait). An attempt is skipped while the process is untrusted.
// Each attempt calls start, which replaces any running listener, and the first success ends the
// task.
async::Task<void> boundary_rebuild(std::string label, shell::App* app, Hotkeys hotkeys) {
    time::Clock& clock = hotkeys->time_source();
    const std::size_t total = BOUNDARY_REBUILD_DELAYS_MS.size();
    for (std::size_t n = 1; n <= total; ++n) {
        const std::uint64_t delay = BOUNDARY_REBUILD_DELAYS_MS[n - 1];
        if (delay != 0) co_await async::sleep_for(clock, std::chrono::milliseconds(delay));
        if (!trusted()) {
            VK_LOG_WARN("⏭️ {} 后 AX 未授权或暂不可用，延迟重试 CGEventTap 重建 ({}/{})", label, n, total);
            continue;
        }
        VK_LOG_INFO("🔁 {} 触发 CGEventTap listener 无条件重建 ({}/{})", label, n, total);
        auto rebuilt = start(*app, hotkeys);
        if (rebuilt) {
            VK_LOG_INFO("✅ {} 后 CGEventTap listener 重建完成", label);
            co_return;
        }
        VK_LOG_ERROR("❌ {} 后 CGEventTap listener 重建失败 ({}/{}): {}", label, n, total, rebuilt.error());
    }
    VK_LOG_ERROR("❌ {} 后 CGEventTap listener 多次重建仍失败", label);
}

async::Task<void> watchdog(shell::App* app, Hotkeys hotkeys) {
    time::Clock& clock = hotkeys->time_source();
    // Ticks every 5 s; MissedTick::delay is the policy for late ticks.
    async::Interval interval(clock, std::chrono::seconds(5), async::MissedTick::delay);
    for (;;) {
        co_await interval.tick();
        // Ticks are skipped while untrusted, when status fails, or when no listener is installed.
        if (!trusted()) continue;
        auto st = status();
        if (!st) {
            VK_LOG_WARN("⚠️ CGEventTap watchdog 查询失败: {}", st.error());
            continue;
        }
        if (!*st) continue;
        VK_LOG_INFO("🩺 CGEventTap watchdog: enabled={}, last_event_age_ms={}", (*st)->enabled,
                    (*st)->last_event_age_ms);
        if ((*st)->enabled) continue;
        VK_LOG_WARN("🚨 CGEventTap watchdog 检测到 tap disabled，尝试 re-enable");
        if (auto r = reenable(); !r) VK_LOG_WARN("⚠️ CGEventTap watchdog re-enable 失败: {}", r.error());
        co_await async::sleep_for(clock, std::chrono::milliseconds(50));
        auto again = status();
        // A failed or empty second status counts as not held, and so leads to a rebuild.
        const bool held = again && *again && (*again)->enabled;
        if (held) {
            VK_LOG_INFO("✅ CGEventTap watchdog re-enable 成功");
            continue;
        }
        VK_LOG_ERROR("⚠️ CGEventTap watchdog re-enable 后仍 disabled，触发 listener 重建");
        if (auto r = start(*app, hotkeys); !r) VK_LOG_ERROR("❌ CGEventTap watchdog 重建 listener 失败: {}", r.error());
    }
}

}  // namespace

void spawn_boundary_rebuild(std::string label, shell::App& app, const Hotkeys& hotkeys) {
    spawn_listener_task(hotkeys, boundary_rebuild(std::move(label), &app, hotkeys));
}

// ---------------------------------------------------------------- boundary notifications

void handle_boundary_event(std::string_view label, shell::App& app, const Hotkeys& hotkeys) {
    // Under the engine lock, the active hotkey ids are collected and then the transient state is
    // reset. The cancelled events are fired after the lock is released. A rebuild is scheduled
    // even when the lock could not be taken.
    VK_LOG_INFO("🌅 收到 macOS 热键边界通知: {}", label);
    auto cancelled = hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& engine) {
        auto ids = engine.active_hotkey_ids();
        engine.reset_transient_state();
        return ids;
    });
    if (!cancelled) {
        VK_LOG_WARN("⚠️ {} 后清理 hotkey transient state 失败: {}", label, cancelled.error().text());
    } else if (!cancelled->empty()) {
        VK_LOG_WARN("🧹 {}: cancelling {} active hotkey(s) after boundary reset", label, cancelled->size());
        const mapping::HotkeyEventObserver observer = hotkeys->hotkey_event_observer.load(std::memory_order_acquire);
        for (const std::string& id : *cancelled) {
            mapping::fire_event(id, ACTION_CANCELLED, app, hotkeys->time_source(), observer);
        }
    } else {
        VK_LOG_INFO("🧹 {}: hotkey transient state cleared", label);
    }
    spawn_boundary_rebuild(std::string(label), app, hotkeys);
}

namespace {

// exchange(true) lets only the first install_boundary_observers call register observers, until
// forget_observers clears it.
std::atomic<bool> INSTALLED{false};

constexpr std::array<std::string_view, 3> WORKSPACE_NOTIFICATIONS = {
    platform::WORKSPACE_DID_WAKE, platform::WORKSPACE_SCREENS_DID_WAKE, platform::WORKSPACE_SESSION_DID_BECOME_ACTIVE};
constexpr std::array<std::string_view, 4> DISTRIBUTED_NOTIFICATIONS = {
    platform::SCREEN_IS_LOCKED, platform::SCREEN_IS_UNLOCKED, platform::SCREENSAVER_DID_START,
    platform::SCREENSAVER_DID_STOP};

void forget_observers() { INSTALLED.store(false); }

}  // namespace

void install_boundary_observers(shell::App& app, const Hotkeys& hotkeys) {
    if (INSTALLED.exchange(true)) return;
    platform::Notifications& centre = platform::notifications();
    // The handler holds the app by pointer and its own copy of hotkeys; each of the seven
    // notifications shares it.
    auto handler = [app = &app, hotkeys](std::string_view name) { handle_boundary_event(name, *app, hotkeys); };
    for (std::string_view name : WORKSPACE_NOTIFICATIONS) {
        // A notification that cannot be observed is logged and skipped; the others are still
        // installed.
        if (auto r = centre.add_workspace_observer(std::string(name), handler); !r) {
            VK_LOG_WARN("⚠️ 无法安装 workspace 通知观察者，跳过 {}: {}", name, r.error().text);
        }
    }
    for (std::string_view name : DISTRIBUTED_NOTIFICATIONS) {
        if (auto r = centre.add_distributed_observer(std::string(name), handler); !r) {
            VK_LOG_WARN("⚠️ 无法获取 distributed notification center，跳过 {}", name);
        }
    }
    VK_LOG_INFO("✅ macOS hotkey boundary observers 已安装: DidWake, ScreensDidWake, SessionDidBecomeActive, "
                "screen lock/unlock, screensaver start/stop");
}

// Task handles are moved out under the mutex and aborted after it is released. The slot is then
// marked shut down, so a concurrent start fails, and the installed handle is stopped. Finally
// every retired thread is joined, which waits for each tap thread to return.
void shutdown_listener() {
    std::vector<async::JoinHandle<void>> tasks;
    {
        std::lock_guard lock(g_tasks_mutex);
        tasks = std::move(g_tasks);
        g_tasks.clear();
    }
    for (auto& task : tasks) task.abort();
    auto guard = slot().lock_ignoring_poison();
    Slot& s = *guard;
    s.shut_down = true;
    if (s.handle) {
        ListenerHandle handle = std::move(*s.handle);
        s.handle.reset();
        stop_handle_locked(s, std::move(handle));
    }
    for (auto& r : s.retired) r.thread.join();
    s.retired.clear();
}

// Besides shutting down, this forgets the observers and clears shut_down, so a following
// application can start a listener and install observers again.
void shutdown_listener_for_next_application() {
    shutdown_listener();
    forget_observers();
    slot().lock_ignoring_poison()->shut_down = false;
}

}  // namespace macos_listener

// ---------------------------------------------------------------- entry points

Result<void, std::string> start_listener(shell::App& app, const Hotkeys& hotkeys) {
    bool expected = false;
    // The flag doubles as a start guard: if it is already true, this returns success without
    // starting a second listener.
    if (!hotkeys->listener_running.compare_exchange_strong(expected, true)) return {};
    auto started = macos_listener::start(app, hotkeys);
    if (!started) {
        hotkeys->listener_running.store(false);
        VK_LOG_ERROR("❌ Failed to start macOS hotkey listener: {}", started.error());
        return started;
    }
    return {};
}

// Stops and retires the installed listener but leaves shut_down unset, so a later start still
// works.
Result<void, std::string> stop_listener() {
    auto guard = macos_listener::slot().lock();
    if (!guard) return fail(std::string(sync::POISONED_TEXT));
    if ((*guard)->handle) {
        macos_listener::ListenerHandle handle = std::move(*(*guard)->handle);
        (*guard)->handle.reset();
        macos_listener::stop_handle_locked(**guard, std::move(handle));
    }
    return {};
}

void spawn_listener_watchdog(shell::App& app, const Hotkeys& hotkeys) {
    // The watchdog's handle is kept with the rebuild tasks, so shutdown_listener aborts it too.
    macos_listener::spawn_listener_task(hotkeys, macos_listener::watchdog(&app, hotkeys));
}

}  // namespace vk::hotkey_engine
