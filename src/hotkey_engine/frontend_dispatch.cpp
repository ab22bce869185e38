#include "hotkey_engine/frontend_dispatch.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "hotkey_engine/json_codec.hpp"
#include "shell/shell.hpp"

namespace vk::hotkey_engine::mapping {

std::atomic<std::uint64_t> FIRE_EVENT_COUNT{0};

class DeferredFrontendSender {
public:
    explicit DeferredFrontendSender(vk::async::BoundedSender<MacDeferredFrontendEnvelope> tx) : m_tx(std::move(tx)) {}
    vk::async::BoundedSender<MacDeferredFrontendEnvelope>& tx() { return m_tx; }

private:
    vk::async::BoundedSender<MacDeferredFrontendEnvelope> m_tx;
};

namespace {

// The queue's failure texts.
constexpr std::string_view SPAWN_FAILED = "spawn Mac hotkey frontend dispatch worker failed: {}";
constexpr std::string_view QUEUE_FULL = "Mac hotkey frontend dispatch queue is full (capacity={}); event dropped fail-closed";
constexpr std::string_view WORKER_UNAVAILABLE = "Mac hotkey frontend dispatch worker unavailable";

void dispatch_one(MacDeferredFrontendEnvelope& envelope) {
    shell::App& app = *envelope.app;
    if (auto* hotkey = std::get_if<DeferredHotkeyEvent>(&envelope.event)) {
        const std::uint64_t n = FIRE_EVENT_COUNT.fetch_add(1, std::memory_order_relaxed) + 1;
        const double timestamp_ms = hotkey_timestamp_ms(hotkey->at);
        VK_LOG_INFO("🔥 fire_event #{}: id={}, action={} @{}ms", n, hotkey->id, hotkey->action, timestamp_ms);
        const HotkeyEvent payload{std::move(hotkey->id), std::move(hotkey->action), timestamp_ms};
        (void)app.emit(HOTKEY_EVENT, vk::json::write(payload));
    } else {
        (void)app.emit(HOTKEY_CAPTURE_EVENT, vk::json::write(std::get<CapturedKeyEvent>(envelope.event)));
    }
}

vk::async::Task<void> dispatch_loop(vk::async::BoundedReceiver<MacDeferredFrontendEnvelope> rx) {
    while (auto envelope = co_await rx.recv()) {
        // One bad envelope must not end the only road to the pages.
        try {
            dispatch_one(*envelope);
        } catch (...) {
            VK_LOG_ERROR("💥 Mac hotkey frontend dispatch panicked; worker remains active");
        }
    }
}

struct SenderCell {
    std::optional<DeferredFrontendSender> sender;
    std::string error;
};

SenderCell* start_worker() {
    auto [tx, rx] = vk::async::bounded<MacDeferredFrontendEnvelope>(FRONTEND_QUEUE_CAPACITY);
    auto* cell = new SenderCell;
    try {
        std::thread worker([rx = std::move(rx)]() mutable {
            auto runtime = vk::async::Runtime::driven(std::string(FRONTEND_DISPATCH_THREAD_NAME));
            (void)runtime->block_on(dispatch_loop(std::move(rx)));
        });
        worker.detach();
        cell->sender.emplace(std::move(tx));
    } catch (const std::system_error& e) {
        cell->error = fmt::format(fmt::runtime(SPAWN_FAILED), e.what());
    }
    return cell;
}

}  // namespace

vk::Result<DeferredFrontendSender*, std::string> mac_deferred_frontend_sender() {
    // Kept until exit on purpose: the worker runs as long as the process, and a
    // destroyed cell would race it during static destruction.
    static SenderCell* const CELL = start_worker();
    if (!CELL->sender) return std::unexpected(CELL->error);
    return &*CELL->sender;
}

vk::Result<void, std::string> defer_macos_frontend_event(shell::App& app, MacDeferredFrontendEvent event) {
    auto sender = mac_deferred_frontend_sender();
    if (!sender) return std::unexpected(std::move(sender).error());
    auto sent = (*sender)->tx().try_send(MacDeferredFrontendEnvelope{&app, std::move(event)});
    if (sent) return {};
    if (sent.error().is_full()) return std::unexpected(fmt::format(fmt::runtime(QUEUE_FULL), FRONTEND_QUEUE_CAPACITY));
    return std::unexpected(std::string(WORKER_UNAVAILABLE));
}

void fire_event(std::string_view id, std::string_view action, shell::App& app, const vk::time::Clock& clock) {
    const auto at = clock.wall_now();
    (void)defer_macos_frontend_event(app, DeferredHotkeyEvent{std::string(id), std::string(action), at});
}

void AppFrontendOutlet::fire_event(std::string_view id, std::string_view action) {
    mapping::fire_event(id, action, *m_app, *m_clock);
}

void AppFrontendOutlet::defer_capture(CapturedKeyEvent event) {
    (void)defer_macos_frontend_event(*m_app, std::move(event));
}

}  // namespace vk::hotkey_engine::mapping
