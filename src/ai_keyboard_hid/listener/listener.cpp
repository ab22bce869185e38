/*
 * Keeps the keyboard's app-command collection open on a reader thread and passes what it reads to
 * a delivery thread. Each reader session takes the USB-management lock, opens the best collection
 * and reads in 100 ms cycles. A session ends on a stop, on a pending management request, on a read
 * error or on a better transport; between sessions the reader either waits out a jittered back-off
 * or polls until management requests drain. A process-wide Listener holds the start flags, the
 * stop flag and the stop sender that spawn and stop share. Stopping sets the flag, drops the
 * sender, interrupts the delivery queue, then joins both threads.
 */
#include "ai_keyboard_hid/listener/listener.hpp"

#include "ai_keyboard_hid/usb_management.hpp"
#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/thread/thread.hpp"
#include "host_actions/host_actions.hpp"
#include "hotkey_engine/registration.hpp"
#include "input/final_delivery.hpp"
#include "platform/hid.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

namespace vk::ai_keyboard_hid {

namespace {

using error::AppError;
using namespace std::chrono_literals;

// The back-off starts at 250 ms and never exceeds 2000 ms, even after jitter.
constexpr std::uint64_t BASE_DELAY_MS = 250;
constexpr std::uint64_t MAX_DELAY_MS = 2000;

// The reader's waits (back-off, yield) end at their deadline or at once when
// the listener is told to stop: the stop sends on, or drops, the sender.
using StopSender = async::OneshotSender<std::monostate>;
using StopReceiver = async::OneshotReceiver<std::monostate>;

// Waits until `deadline` on `clock`; false when stopped first.
bool wait_unless_stopped(StopReceiver& stop, time::Clock& clock, time::Instant deadline) {
    // A sent value or a dropped sender both end the wait early; only `timed_out` counts as a full
    // wait.
    auto woken = stop.blocking_recv_until(clock, deadline);
    return !woken && woken.error() == async::RecvTimeoutError::timed_out;
}

// The listener's threads; never destroyed (the flags outlive every thread).
struct Listener {
    // listener_started guards against a second spawn. delivery_started is kept apart because a
    // reader that fails to start leaves the delivery thread running, and the next spawn must not
    // start a second one.
    std::atomic<bool> listener_started{false};
    std::atomic<bool> delivery_started{false};
    std::atomic<bool> stop{false};
    // The optional lets stop drop the sender, which ends any oneshot wait at once; each spawn puts
    // a fresh one here.
    std::optional<StopSender> stop_sender;
    thread::Thread reader;
    thread::Thread delivery;
};

Listener& listener() {
    // Built on the first call and deliberately leaked, so the function-local static is initialised
    // once even when threads race.
    static auto* const LISTENER = new Listener();
    return *LISTENER;
}

std::uint64_t system_random() {
    // One engine, seeded once from random_device and shared by every caller; the mutex serialises
    // the draws.
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return engine();
}

// Handles what relay_routed_user_input hands back: config acks are recorded, invalid reports are
// logged, and any other alternative is dropped.
void log_routed(RoutedHidInput rest) {
    if (const auto* ack = std::get_if<routed::ConfigAck>(&rest)) {
        record_hid_config_ack(ack->ack);
    } else if (const auto* invalid = std::get_if<routed::Invalid>(&rest)) {
        VK_LOG_WARN("⚠️ RE Dedizoda app-command report ignored: {}", invalid->error);
    }
}

// A non-zero count means a management operation is waiting for the USB channel.
bool requests_pending() { return usb_management_requests().load() != 0; }

// `attempt` counts sessions that ended idle or in error since the last long session. A Reconnect
// starts the next session at once without counting, and a Yield polls every 20 ms until no request
// is pending. Idle and errors wait out reconnect_delay.
void reader_loop(StopReceiver stop, const ListenerEnvironment& env) {
    VK_LOG_INFO("🎛️ RE Dedizoda app-command listener started");
    auto& self = listener();
    time::Clock& clock = *env.clock;
    std::uint32_t attempt = 0;
    while (!self.stop.load()) {
        SessionOutcome outcome = run_app_command_hid_session(attempt, clock, self.stop);
        // This check keeps a stop that arrived during the session from being logged or backed off
        // as a failure.
        if (self.stop.load()) break;
        if (outcome && *outcome == SessionEnd::Reconnect) continue;
        if (outcome && *outcome == SessionEnd::Yield) {
            // The body is empty on purpose: the condition both sleeps and tests. A stop makes the
            // wait return false, and the outer loop then sees the flag.
            while (requests_pending() && wait_unless_stopped(stop, clock, clock.now() + YIELD_POLL)) {
            }
            continue;
        }
        if (!outcome) VK_LOG_WARN("⚠️ RE Dedizoda app-command listener session ended: {}", outcome.error().display_text());
        // Tests supply env.random to make the jitter repeatable; otherwise the shared engine
        // supplies it.
        const auto delay = reconnect_delay(attempt, env.random ? env.random() : system_random());
        // This increment saturates instead of wrapping. The log shows the value after it, so the
        // first back-off is announced as attempt 1.
        if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
        VK_LOG_DEBUG("RE Dedizoda app-command listener retrying in {} ms (attempt {})",
                     std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), attempt);
        (void)wait_unless_stopped(stop, clock, clock.now() + delay);
    }
}

void delivery_loop(shell::App* app) {
    auto& self = listener();
    auto& queue = app_command_delivery();
    while (true) {
        // Blocks until commands arrive or the stop flag is set and the queue is interrupted;
        // commands are delivered batch by batch in arrival order.
        auto commands = queue.take_all_or_stop(self.stop);
        if (!commands) return;
        for (const auto& command : *commands) deliver_app_command(*app, command);
    }
}

std::optional<std::string> start_named(thread::Thread& slot, std::string_view name, thread::Thread::Body body,
                                       const ListenerEnvironment& env) {
    // A test hook can name a failure for a thread; that thread is then never spawned and the text
    // is returned as if the spawn had failed.
    if (env.thread_start_failure) {
        if (auto failure = env.thread_start_failure(name)) return failure;
    }
    auto spawned = thread::Thread::spawn(std::string(name), {}, std::move(body));
    if (!spawned) return spawned.error().text;
    // `slot` is written only after a successful spawn, so a failure leaves the earlier thread
    // object untouched.
    slot = std::move(*spawned);
    return std::nullopt;
}

}  // namespace

// For example, attempt 0 gives d = 250 and j = 250 × 13108 / 65536 = 50, so the range is 200–300.
// Attempt 3 gives 250 × 8 = 2000 and j = 400, so 1600 to min(2400, 2000) = 2000. From attempt 4
// the factor 16 is above 2000 / 250 = 8, so d stays at 2000.
time::Duration reconnect_delay(std::uint32_t attempt, std::uint64_t random) {
    std::uint64_t d = MAX_DELAY_MS;
    // Limiting the shift keeps `1 << attempt` well defined for attempts as high as 0xFFFFFFFF,
    // which then keep the 2000 ms cap.
    if (attempt < 63) {
        const std::uint64_t factor = std::uint64_t{1} << attempt;
        if (factor <= MAX_DELAY_MS / BASE_DELAY_MS) d = std::min(BASE_DELAY_MS * factor, MAX_DELAY_MS);
    }
    // 13108 / 65536 is just over 0.2, so j is a fifth of d rounded down.
    const std::uint64_t j = d * 13108 / 65536;
    const std::uint64_t low = d > j ? d - j : 0;
    const std::uint64_t high = std::min(d + j, MAX_DELAY_MS);
    // The range is closed: random 0 gives `low`, random high − low gives `high`, and high − low +
    // 1 wraps back to `low`.
    return std::chrono::milliseconds(low + random % (high - low + 1));
}

SessionOutcome run_app_command_hid_session(std::uint32_t& attempt, time::Clock& clock, const std::atomic<bool>& stop) {
    // Checked again after the lock is taken, so a management request that registered while this
    // thread waited for the lock is served first.
    if (requests_pending()) return SessionEnd::Yield;
    auto lock = usb_management_lock().lock();
    if (!lock) return fail(AppError::config("Vellumkey AI app-command HID 通道锁已损坏"));
    if (requests_pending()) return SessionEnd::Yield;

    auto context = platform::hid().create_context();
    if (!context) return fail(AppError::config("初始化 RE Dedizoda HID 监听失败: " + context.error().text));
    (*context)->set_open_exclusive(platform::HidExclusive::off);
    auto opened = open_ai_keyboard_hid_matching(**context, is_ai_keyboard_app_command_control, PREFERRED_HID_NAME,
                                                APP_COMMAND_LISTENER_LABEL);
    // No keyboard is found: the partial fixed text is dropped, and Idle makes the reader back off
    // and count the attempt.
    if (!opened) {
        reset_live_fixed_text_assembler();
        return SessionEnd::Idle;
    }
    const AppCommandHidTransport transport = opened->transport;
    const auto opened_at = clock.now();
    auto last_refresh = opened_at;
    std::array<std::uint8_t, 65> buffer{};
    while (true) {
        // Checked before every read, so a management request or a stop waits at most one 100 ms
        // read cycle.
        if (requests_pending() || stop.load()) return SessionEnd::Yield;
        auto read = opened->device->read_timeout(buffer, READ_TIMEOUT);
        // An unplugged device shows up here. The error ends the session, and the reader logs it
        // and backs off.
        if (!read) {
            reset_live_fixed_text_assembler();
            return fail(AppError::config("读取 RE Dedizoda app-command HID 失败: " + read.error().text));
        }
        // After 5 s on one open session, even one that has read nothing, the next back-off starts
        // again at 250 ms.
        if (clock.now() - opened_at >= ATTEMPT_RESET_AFTER) attempt = 0;
        if (*read > 0) {
            // Only the `*read` bytes actually received are routed, not the whole 65-byte buffer.
            auto routed = route_live_hid_input(std::span<const std::uint8_t>(buffer.data(), *read));
            if (!routed) {
                VK_LOG_WARN("⚠️ RE Dedizoda app-command report ignored: {}", routed.error());
            } else {
                log_routed(relay_routed_user_input(std::move(*routed)));
            }
        }
        // Refreshes the device list at most once per 750 ms of the clock, between reads.
        if (clock.now() - last_refresh < REFRESH_INTERVAL) continue;
        last_refresh = clock.now();
        // A failed refresh keeps the current session; it is logged at debug level only.
        if (auto refreshed = (*context)->refresh(); !refreshed) {
            VK_LOG_DEBUG("RE Dedizoda HID transport refresh failed; keeping current {}: {}", transport_debug(transport),
                         refreshed.error().text);
            continue;
        }
        const auto best = preferred_app_command_hid_transport((*context)->devices(), PREFERRED_HID_NAME);
        if (!best) continue;
        const AppCommandHidTransport next = transport_of(best->bus_type);
        // USB wins over anything else. Bluetooth replaces only an Other transport and never a USB
        // one, so a session on USB is never left for Bluetooth here.
        const bool to_usb = next == AppCommandHidTransport::Usb && transport != AppCommandHidTransport::Usb;
        const bool to_bluetooth = next == AppCommandHidTransport::Bluetooth && transport == AppCommandHidTransport::Other;
        if (to_usb || to_bluetooth) {
            VK_LOG_INFO("🔄 RE Dedizoda app-command transport changed: {} -> {}", transport_debug(transport),
                        transport_debug(next));
            // A text half-assembled on the old transport is dropped, so its remaining chunks
            // arriving on the new transport are reported as out of order.
            reset_live_fixed_text_assembler();
            return SessionEnd::Reconnect;
        }
    }
}

// Each branch fetches AppState itself; when it is missing, the command is logged and dropped. Any
// alternative other than the three handled does nothing.
void deliver_app_command(shell::App& app, const AppCommand& command) {
    if (const auto* hotkey = std::get_if<app_command::Hotkey>(&command)) {
        const std::string_view action = hotkey->released ? "released" : "pressed";
        auto state = app.state<state::AppState>();
        if (!state) {
            VK_LOG_WARN("⚠️ RE Dedizoda hotkey injection failed: {}", "application state unavailable");
            return;
        }
        if (auto injected = hotkey_engine::inject_hardware_hotkey(app, state->hotkeys, hotkey->name, action)) {
            VK_LOG_INFO("✅ RE Dedizoda hotkey injected: hotkey={} action={}", hotkey->name, action);
        } else {
            VK_LOG_WARN("⚠️ RE Dedizoda hotkey injection failed: {}", injected.error());
        }
    } else if (const auto* fixed = std::get_if<app_command::FixedText>(&command)) {
        auto state = app.state<state::AppState>();
        if (!state) {
            VK_LOG_WARN("⚠️ RE Dedizoda fixed text injection failed: {}", "application state unavailable");
            return;
        }
        if (auto injected = input::inject_text_simple_with_state(*state, fixed->text)) {
            VK_LOG_INFO("✅ RE Dedizoda fixed text injected: chars={} bytes={}", text::code_point_count(fixed->text),
                        fixed->text.size());
        } else {
            VK_LOG_WARN("⚠️ RE Dedizoda fixed text injection failed: {}", injected.error().display_text());
        }
    } else if (const auto* action = std::get_if<app_command::HostAction>(&command)) {
        host_actions::execute_host_action(app, action->id);
    }
}

void spawn_app_command_listener(shell::App& app, ListenerEnvironment environment) {
    auto& self = listener();
    // exchange(true) lets only one caller go on until the flag is cleared again by a failed start
    // or by stop.
    if (self.listener_started.exchange(true)) return;
    if (environment.clock == nullptr) environment.clock = &time::system_clock();
    // The stop flag is cleared and a new oneshot is made because the previous stop dropped its
    // sender for good.
    self.stop.store(false);
    auto [stop_sender, stop_receiver] = async::oneshot<std::monostate>();
    self.stop_sender.emplace(std::move(stop_sender));
    if (!self.delivery_started.exchange(true)) {
        if (auto failed =
                start_named(self.delivery, DELIVERY_THREAD_NAME, [app = &app] { delivery_loop(app); }, environment)) {
            // Both flags are cleared so that a later spawn tries the full start again.
            self.listener_started.store(false);
            self.delivery_started.store(false);
            VK_LOG_WARN("⚠️ RE Dedizoda app-command delivery thread failed to start: {}", *failed);
            return;
        }
    }
    if (auto failed = start_named(
            self.reader, LISTENER_THREAD_NAME,
            [stop = std::move(stop_receiver), environment]() mutable { reader_loop(std::move(stop), environment); },
            environment)) {
        // delivery_started stays set here, since the delivery thread, if it started, keeps
        // running.
        self.listener_started.store(false);
        VK_LOG_WARN("⚠️ RE Dedizoda app-command listener failed to start: {}", *failed);
    }
}

void stop_app_command_listener() {
    auto& self = listener();
    // The order matters: the flag first, so both loops see it, then waking the reader's wait and
    // the delivery queue, and only then the joins. The flags are cleared last, so a spawn can
    // start both threads again.
    self.stop.store(true);
    self.stop_sender.reset();  // dropped: the reader's wait ends now
    app_command_delivery().interrupt();
    // The join returns only after the reader's current timed read has ended.
    if (self.reader.joinable()) self.reader.join();
    if (self.delivery.joinable()) self.delivery.join();
    self.listener_started.store(false);
    self.delivery_started.store(false);
}

bool app_command_listener_running() { return listener().listener_started.load(); }

ai_keyboard_error::AiKeyboardCommandError keyboard_device_io_blocked(ai_keyboard_error::AiKeyboardOperation operation,
                                                                     state::DeviceIoRefusal blocker) {
    using namespace ai_keyboard_error;
    const std::string_view label = state::device_io_refusal_label(blocker);
    VK_LOG_INFO("RE Dedizoda device I/O deferred operation={} blocker={}", operation_log_name(operation), label);
    AiKeyboardCommandError error;
    error.operation = operation;
    error.transport = std::nullopt;
    error.code = AiKeyboardErrorCode::ManagementBusy;
    error.message = state::device_io_refusal_message(blocker);
    error.recovery = AiKeyboardRecoveryAction::Retry;
    // A status read has no effect to report (None); every other operation is reported as
    // NotStarted, because nothing was sent.
    error.effect = operation == AiKeyboardOperation::ReadStatus ? AiKeyboardEffectState::None
                                                                : AiKeyboardEffectState::NotStarted;
    error.safe_to_retry = true;
    error.diagnostic = "keyboard device I/O admission rejected by " + std::string(label);
    return error;
}

}  // namespace vk::ai_keyboard_hid
