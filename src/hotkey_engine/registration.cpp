/*
 * Feeds the hotkey engine from outside the event tap: a revisioned desired state of shortcuts, the
 * switch into and out of capture mode, and hotkeys that a hardware keyboard injects by name. Each
 * entry point locks the engine through the shared Hotkeys part. Registration and capture start the
 * listener only after that lock is released, and only when the process has accessibility trust.
 * Native key events are kept in one process-wide record with their clock time, and an injected
 * hotkey that matches that record within 120 ms is dropped. A thread-local flag stops events
 * driven by injection from being recorded as native.
 */
#include "hotkey_engine/registration.hpp"

#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/mapping.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace vk::hotkey_engine {

std::string revision_conflict_text(std::uint64_t revision) {
    return fmt::format("hotkey revision conflict at {}: equal revisions must carry the same desired state", revision);
}

namespace {

// A poisoned engine mutex is reported with the shared poison text, so callers and tests can
// compare it with sync::POISONED_TEXT.
std::string poisoned() { return std::string(sync::POISONED_TEXT); }

bool ax_trusted() { return platform::accessibility().is_process_trusted(); }

}  // namespace

// ---------------------------------------------------------------- desired state

Result<HotkeySyncResult, std::string> sync_hotkey_registration(std::uint64_t revision, bool enabled,
                                                               std::vector<HotkeyConfig> configs, shell::App& app,
                                                               const Hotkeys& hotkeys) {
    HotkeySyncResult result;
    {
        // The lock is taken before any argument check, so a poisoned engine fails first, even for
        // revision 0.
        auto guard = hotkeys->engine.lock();
        if (!guard) return fail(poisoned());
        HotkeyEngine& engine = **guard;
        if (revision == 0) return fail(std::string(REVISION_ZERO));
        if (!enabled && !configs.empty()) return fail(std::string(DISABLED_WITH_CONFIGS));
        const std::uint64_t applied = engine.applied_revision();
        // With applied revision 5: request 3 is Stale and changes nothing; 5 with the same enabled
        // flag and configs is Idempotent; 5 with different ones is a conflict error; 7 replaces
        // the state and becomes Applied.
        if (revision < applied) {
            result.status = HotkeySyncStatus::Stale;
        } else if (revision == applied) {
            if (engine.enabled() != enabled || engine.configs() != configs) return fail(revision_conflict_text(revision));
            result.status = HotkeySyncStatus::Idempotent;
        } else {
            // Replacing the configs also resets the transient state.
            engine.apply_registration(revision, enabled, std::move(configs));
            result.status = HotkeySyncStatus::Applied;
        }
        // These values are copied while the lock is still held, so the reply and the log line
        // describe one consistent engine state.
        result.requestedRevision = revision;
        result.appliedRevision = engine.applied_revision();
        result.enabled = engine.enabled();
        result.configCount = engine.configs().size();
    }
    // The engine is unlocked first: a start holds the listener slot for up to 2 s.
    if (result.status != HotkeySyncStatus::Stale && result.enabled) {
        // The new revision is already applied when this fails. Resending it is therefore
        // Idempotent and reaches this check again.
        if (!ax_trusted()) return fail(std::string(SAVED_BUT_UNTRUSTED));
        VK_TRY(start_listener(app, hotkeys));
    }
    VK_LOG_INFO("🔄 快捷键 desired state 已同步: requested_revision={} applied_revision={} enabled={} configs={} status={}",
                result.requestedRevision, result.appliedRevision, result.enabled, result.configCount,
                sync_status_log_name(result.status));
    return result;
}

// ---------------------------------------------------------------- capture mode

namespace {

// The transient state is cleared and the mode is flipped inside one lock hold, so no key event can
// run between the two steps.
Result<void, std::string> switch_capture(const Hotkeys& hotkeys, bool on) {
    auto switched = hotkeys.with_lock(&HotkeyPart::engine, [&](HotkeyEngine& engine) {
        engine.reset_transient_state();
        engine.set_capture_mode(on);
    });
    // with_lock yields a falsy result only when the engine mutex is poisoned.
    if (!switched) return fail(poisoned());
    return {};
}

}  // namespace

// Order: trust check, then listener start, then the mode flip. If trust is missing or the listener
// fails to start, capture mode is never turned on.
Result<void, std::string> start_hotkey_capture(shell::App& app, const Hotkeys& hotkeys) {
    if (!ax_trusted()) return fail(std::string(CAPTURE_UNTRUSTED));
    VK_TRY(start_listener(app, hotkeys));
    VK_TRY(switch_capture(hotkeys, true));
    VK_LOG_INFO("🎯 快捷键录入模式已启动");
    return {};
}

// Only the mode is switched off; the listener is left as it is.
Result<void, std::string> stop_hotkey_capture(const Hotkeys& hotkeys) {
    VK_TRY(switch_capture(hotkeys, false));
    VK_LOG_INFO("⏹️ 快捷键录入模式已停止");
    return {};
}

// ---------------------------------------------------------------- hardware hotkeys

namespace {

// key_name holds the canonical name from mapping::key_to_name, and action holds the recorder's
// action text. `at` is read from the part's clock.
struct RecentNativeKeyEvent {
    std::string key_name;
    std::string action;
    time::Instant at;
};

// RECENT_NATIVE_KEY_EVENT: the process's last native key event seen by the
// recogniser, so a hardware hotkey's duplicate is told apart; lives until the
// process ends.
sync::Mutex<std::optional<RecentNativeKeyEvent>>& recent_native_key_event() {
    // Allocated with new and never deleted, so the record outlives static destruction and stays
    // usable until the process ends.
    static auto* const RECENT_NATIVE_KEY_EVENT = new sync::Mutex<std::optional<RecentNativeKeyEvent>>();
    return *RECENT_NATIVE_KEY_EVENT;
}

// Set only while inject_hardware_hotkey runs process_event on this thread. Any recorder call made
// on this thread during that time is ignored.
thread_local bool HARDWARE_HOTKEY_INJECTION_ACTIVE = false;

// Every injection first sleeps for HARDWARE_SETTLE on the part's clock. A native event that
// arrives in that sleep can then be seen by the duplicate check.
constexpr auto HARDWARE_SETTLE = std::chrono::milliseconds(40);
constexpr auto NATIVE_DUPLICATE_WINDOW = std::chrono::milliseconds(120);

}  // namespace

// Keeps only the latest event; each call overwrites the one before it. Keys without a name and a
// poisoned record lock are skipped silently.
void record_native_key_event(HotkeyKey key, std::string_view action, const time::Clock& clock) {
    if (HARDWARE_HOTKEY_INJECTION_ACTIVE) return;
    const std::string_view name = mapping::key_to_name(key);
    if (name.empty()) return;
    auto guard = recent_native_key_event().lock();
    if (!guard) return;
    **guard = RecentNativeKeyEvent{std::string(name), std::string(action), clock.now()};
}

Result<void, std::string> inject_hardware_hotkey(shell::App& app, const Hotkeys& hotkeys, std::string_view name,
                                                 std::string_view action) {
    time::Clock& clock = hotkeys->time_source();
    // The sleep comes before any validation, so unknown names and actions also fail only after 40
    // ms.
    clock.sleep_for(HARDWARE_SETTLE);
    const std::optional<HotkeyKey> key = mapping::name_to_key(name);
    // The duplicate check runs only for a name that resolves. The canonical name is compared, so
    // an alias that maps to the same key still matches the record.
    if (key) {
        const std::string_view canonical = mapping::key_to_name(*key);
        bool duplicate = false;
        if (auto guard = recent_native_key_event().lock(); guard && (*guard)->has_value()) {
            const RecentNativeKeyEvent& recent = ***guard;
            // A negative age means the record is newer than `now`; such a record is never treated
            // as a duplicate.
            const auto age = clock.now() - recent.at;
            // Example: native press at t, injection starts at t+30 ms, the 40 ms sleep ends at
            // t+70, and 70 ≤ 120 so it is skipped. Started at t+200 instead, the age is 240 and
            // the event is injected. The action text must match exactly, so "down" never equals a
            // recorded "pressed".
            duplicate = recent.key_name == canonical && recent.action == action && age >= time::Duration::zero() &&
                        age <= NATIVE_DUPLICATE_WINDOW;
        }
        if (duplicate) {
            VK_LOG_INFO("🎛️ RE Dedizoda hardware hotkey bridge skipped: native event already arrived hotkey={} "
                        "action={}",
                        name, action);
            return {};
        }
    }
    if (!key) return fail(std::string(HARDWARE_UNKNOWN_KEY_PREFIX) + std::string(name));
    KeyEventKind kind = KeyEventKind::Other;
    // Both the short forms and the engine's own action texts are accepted, compared
    // case-sensitively. Any other action fails without touching the engine.
    if (action == "down" || action == ACTION_PRESSED) {
        kind = KeyEventKind::Press;
    } else if (action == "up" || action == ACTION_RELEASED) {
        kind = KeyEventKind::Release;
    } else {
        return fail(std::string(HARDWARE_UNKNOWN_ACTION_PREFIX) + std::string(action));
    }
    auto guard = hotkeys->engine.lock();
    if (!guard) return fail(poisoned());
    // The outlet carries the observer registered on the part, so hotkey events from injection
    // reach the same observer as native ones.
    mapping::AppFrontendOutlet outlet(app, clock, hotkeys->hotkey_event_observer.load(std::memory_order_acquire));
    // The previous value is saved and restored instead of being reset to false, so a nested
    // injection on this thread does not clear the flag early.
    const bool previous = std::exchange(HARDWARE_HOTKEY_INJECTION_ACTIVE, true);
    const bool consumed = (*guard)->process_event(KeyEvent{kind, *key}, outlet);
    HARDWARE_HOTKEY_INJECTION_ACTIVE = previous;
    // Whether the engine consumed the event is only logged; success is returned either way.
    VK_LOG_INFO("🎛️ RE Dedizoda hardware hotkey injected: hotkey={} action={} consumed={}", name, action, consumed);
    return {};
}

}  // namespace vk::hotkey_engine
