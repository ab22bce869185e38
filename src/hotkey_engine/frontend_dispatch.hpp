#pragma once
// The only road from the recogniser to the pages: a bounded queue of 256
// envelopes and one worker thread, "hotkey-macos-frontend-dispatch", that emits
// "hotkey-event" and "hotkey-capture" to every window in queue order. Producers
// (the event tap among them) never wait: a full queue drops the new event.
//
// The queue and its worker start on first use; the orderly exit stops the
// worker (what is queued is still emitted) and joins it, before the
// application goes away. There is no restart.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "hotkey_engine/frontend.hpp"
#include "hotkey_engine/types.hpp"

namespace vk::shell {
class App;
}

namespace vk::hotkey_engine::mapping {

inline constexpr std::size_t FRONTEND_QUEUE_CAPACITY = 256;
inline constexpr std::string_view FRONTEND_DISPATCH_THREAD_NAME = "hotkey-macos-frontend-dispatch";
inline constexpr std::string_view HOTKEY_EVENT = "hotkey-event";
inline constexpr std::string_view HOTKEY_CAPTURE_EVENT = "hotkey-capture";

// Told of a "hotkey-event" just before the worker emits it, on the worker's
// thread, with the payload's id, action and time stamp: the recording side
// watches the releases it must not rely on the pages alone for. Must return
// at once and never fail.
using HotkeyEventObserver = void (*)(shell::App& app, std::string_view id, std::string_view action,
                                     double timestamp_ms);

// A hotkey event as the producer decided it; the worker turns the wall-clock
// time into timestamp_ms and tells the producer's observer (none: nobody).
struct DeferredHotkeyEvent {
    std::string id;
    std::string action;
    vk::time::WallInstant at;
    HotkeyEventObserver observer = nullptr;
};
using MacDeferredFrontendEvent = std::variant<DeferredHotkeyEvent, CapturedKeyEvent>;

// One queued emission: the application to emit through and the event. The
// application must outlive the envelope (in the product the worker is stopped
// before the application goes).
struct MacDeferredFrontendEnvelope {
    shell::App* app = nullptr;
    MacDeferredFrontendEvent event;
};

// The number of hotkey events the worker has taken; feeds its log line only.
extern std::atomic<std::uint64_t> FIRE_EVENT_COUNT;

// The sending end of the queue (opaque: its type belongs to the async runtime).
class DeferredFrontendSender;

// Starts the queue and its worker on first use; later calls answer what the
// first one stored: the sender, or the text of a failed worker start (never
// retried).
[[nodiscard]] vk::Result<DeferredFrontendSender*, std::string> mac_deferred_frontend_sender();

// Refuses further events, lets the worker emit what is queued and joins it.
// Later events fail as "worker unavailable". Idempotent.
void stop_macos_frontend_dispatch();

// Returns once everything queued so far has been emitted (or the worker has
// ended): before the application that events were queued for goes away.
void flush_macos_frontend_dispatch();

// Offers the event to the queue without waiting. Errors: the failed worker
// start's text; "Mac hotkey frontend dispatch queue is full (capacity=256);
// event dropped fail-closed"; "Mac hotkey frontend dispatch worker unavailable".
vk::Result<void, std::string> defer_macos_frontend_event(shell::App& app, MacDeferredFrontendEvent event);

// Queues one "hotkey-event" stamped with `clock`'s wall time now, of which
// `observer` is told. Never fails: an event that cannot be queued is lost,
// silently.
void fire_event(std::string_view id, std::string_view action, shell::App& app,
                const vk::time::Clock& clock = vk::time::system_clock(), HotkeyEventObserver observer = nullptr);

// The engine's outlet in the product: everything goes through the queue, and
// `observer` is told of each hotkey event.
class AppFrontendOutlet final : public FrontendOutlet {
public:
    explicit AppFrontendOutlet(shell::App& app, const vk::time::Clock& clock = vk::time::system_clock(),
                               HotkeyEventObserver observer = nullptr)
        : m_app(&app), m_clock(&clock), m_observer(observer) {}
    void fire_event(std::string_view id, std::string_view action) override;
    void defer_capture(CapturedKeyEvent event) override;

private:
    shell::App* m_app;
    const vk::time::Clock* m_clock;
    HotkeyEventObserver m_observer;
};

}  // namespace vk::hotkey_engine::mapping
