/*
 * Carries hotkey and capture events from their producers to the pages through one process-wide
 * serial worker. Producers call fire_event or defer_macos_frontend_event. These fetch the lazily
 * started sender from dispatch_cell and try_send an envelope without blocking. The worker runs
 * dispatch_guarded on each envelope in queue order, which logs, tells the observer and emits. Stop
 * and flush take the same stop_mutex, so they never run against the worker at once. The once_flag
 * lets whichever of start or stop comes first decide whether the worker ever exists.
 */
#include "hotkey_engine/frontend_dispatch.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/async/serial_worker.hpp"
#include "base/log/log.hpp"
#include "hotkey_engine/json_codec.hpp"
#include "shell/shell.hpp"

namespace vk::hotkey_engine::mapping {

// Incremented with relaxed ordering; its value only numbers the log lines, so no other memory is
// ordered by it.
std::atomic<std::uint64_t> FIRE_EVENT_COUNT{0};

using DispatchWorker = vk::async::SerialWorker<MacDeferredFrontendEnvelope>;

// Wraps the runtime's sender so the header can keep its type opaque; callers reach it through
// tx().
class DeferredFrontendSender {
public:
    explicit DeferredFrontendSender(DispatchWorker::Sender tx) : m_tx(std::move(tx)) {}
    DispatchWorker::Sender& tx() { return m_tx; }

private:
    DispatchWorker::Sender m_tx;
};

namespace {

// The queue's failure texts.
constexpr std::string_view SPAWN_FAILED = "spawn Mac hotkey frontend dispatch worker failed: {}";
constexpr std::string_view QUEUE_FULL = "Mac hotkey frontend dispatch queue is full (capacity={}); event dropped fail-closed";
constexpr std::string_view WORKER_UNAVAILABLE = "Mac hotkey frontend dispatch worker unavailable";

void dispatch_one(MacDeferredFrontendEnvelope& envelope) {
    shell::App& app = *envelope.app;
    if (auto* hotkey = std::get_if<DeferredHotkeyEvent>(&envelope.event)) {
        // fetch_add returns the old value, so adding 1 makes the first event log as #1.
        const std::uint64_t n = FIRE_EVENT_COUNT.fetch_add(1, std::memory_order_relaxed) + 1;
        // Converted once, so the log line, the observer and the page payload all carry the same
        // number.
        const double timestamp_ms = hotkey_timestamp_ms(hotkey->at);
        VK_LOG_INFO("🔥 fire_event #{}: id={}, action={} @{}ms", n, hotkey->id, hotkey->action, timestamp_ms);
        // id and action are moved out of the envelope here, so from this line on they are read
        // only through payload.
        const HotkeyEvent payload{std::move(hotkey->id), std::move(hotkey->action), timestamp_ms};
        // Told first: whatever happens to the emit, the native side knows.
        if (hotkey->observer != nullptr) hotkey->observer(app, payload.id, payload.action, timestamp_ms);
        (void)app.emit(HOTKEY_EVENT, vk::json::write(payload));
    } else {
        (void)app.emit(HOTKEY_CAPTURE_EVENT, vk::json::write(std::get<CapturedKeyEvent>(envelope.event)));
    }
}

void dispatch_guarded(MacDeferredFrontendEnvelope envelope) {
    // One bad envelope must not end the only road to the pages.
    try {
        dispatch_one(envelope);
    } catch (...) {
        VK_LOG_ERROR("💥 Mac hotkey frontend dispatch panicked; worker remains active");
    }
}

// The queue's worker, started on first use and stopped by
// stop_macos_frontend_dispatch() (or, as a last resort, when the process's
// statics go). The sender stays valid after the stop and reports the worker
// unavailable.
struct DispatchCell {
    std::once_flag started;
    std::optional<DispatchWorker> worker;
    std::optional<DeferredFrontendSender> sender;
    std::string error;
    std::mutex stop_mutex;
};

// Function-local static, so the cell is built on the first call from whichever thread gets there
// first.
DispatchCell& dispatch_cell() {
    static DispatchCell cell;
    return cell;
}

// Runs only under call_once. On failure sender stays empty and error keeps the text every later
// caller gets back, since the flag is already spent.
void start_worker(DispatchCell& cell) {
    auto worker = DispatchWorker::start(
        {.name = std::string(FRONTEND_DISPATCH_THREAD_NAME), .capacity = FRONTEND_QUEUE_CAPACITY}, dispatch_guarded);
    if (!worker) {
        cell.error = fmt::format(fmt::runtime(SPAWN_FAILED), worker.error().text);
        return;
    }
    // The sender is taken from the worker before the worker is moved into the cell.
    cell.sender.emplace(worker->sender());
    cell.worker.emplace(std::move(*worker));
}

}  // namespace

vk::Result<DeferredFrontendSender*, std::string> mac_deferred_frontend_sender() {
    auto& cell = dispatch_cell();
    std::call_once(cell.started, [&] { start_worker(cell); });
    // An empty sender means either the start failed or the stop claimed the once_flag first; both
    // paths leave their text in error.
    if (!cell.sender) return std::unexpected(cell.error);
    return &*cell.sender;
}

void stop_macos_frontend_dispatch() {
    auto& cell = dispatch_cell();
    // Never started: it is not started after the stop either.
    std::call_once(cell.started, [&] { cell.error = std::string(WORKER_UNAVAILABLE); });
    std::lock_guard lock(cell.stop_mutex);
    if (!cell.worker) return;
    cell.worker->stop();
    cell.worker->join();
}

void flush_macos_frontend_dispatch() {
    auto& cell = dispatch_cell();
    std::lock_guard lock(cell.stop_mutex);
    if (cell.worker) cell.worker->flush();
}

vk::Result<void, std::string> defer_macos_frontend_event(shell::App& app, MacDeferredFrontendEvent event) {
    auto sender = mac_deferred_frontend_sender();
    if (!sender) return std::unexpected(std::move(sender).error());
    // try_send never blocks; the envelope keeps only a pointer to app, which must still be alive
    // when the worker reaches it.
    auto sent = (*sender)->tx().try_send(MacDeferredFrontendEnvelope{&app, std::move(event)});
    if (sent) return {};
    // Only a full queue gets its own text; every other send failure is reported as the worker
    // being unavailable.
    if (sent.error().is_full()) return std::unexpected(fmt::format(fmt::runtime(QUEUE_FULL), FRONTEND_QUEUE_CAPACITY));
    return std::unexpected(std::string(WORKER_UNAVAILABLE));
}

void fire_event(std::string_view id, std::string_view action, shell::App& app, const vk::time::Clock& clock,
                HotkeyEventObserver observer) {
    // The time is read here, on the producer's thread, so time spent waiting in the queue does not
    // shift the stamp.
    const auto at = clock.wall_now();
    (void)defer_macos_frontend_event(app, DeferredHotkeyEvent{std::string(id), std::string(action), at, observer});
}

// Forwards to the free function with the clock and observer stored at construction; any queueing
// failure is dropped there.
void AppFrontendOutlet::fire_event(std::string_view id, std::string_view action) {
    mapping::fire_event(id, action, *m_app, *m_clock, m_observer);
}

void AppFrontendOutlet::defer_capture(CapturedKeyEvent event) {
    (void)defer_macos_frontend_event(*m_app, std::move(event));
}

}  // namespace vk::hotkey_engine::mapping
