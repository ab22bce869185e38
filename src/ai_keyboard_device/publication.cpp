// Publishing the keyboards the system holds connected: they do not advertise,
// so each adapter retrieves them by the management service before a search.
// One publication task per manager; one still running at a deadline is
// inherited by the next transaction, which drains it and starts a fresh one.

#include "ai_keyboard_device/internal.hpp"

#include "base/log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace vk::ai_keyboard_device {

namespace {

// Reported as a timeout, and the publication stays registered, so a later transaction waits on the
// same task instead of starting another.
AiKeyboardAcquireError still_publishing() {
    return AiKeyboardAcquireError::timeout(AppError::config(
        "RE Dedizoda 系统连接正在向 App 管理通道发布；当前就绪期限内尚未完成，后续显式操作会继续等待同一任务"));
}

// Runs apart from the transaction that spawns it. It touches no manager state and only maps a
// retrieval failure to a config AppError with the library's text appended.
async::Task<Result<void, AppError>> spawn_scan_publication_task(tidewire::Adapter adapter, Uuid service) {
    std::vector<Uuid> services{service};
    auto published = co_await adapter.retrieve_connected_peripherals_with_publication(std::move(services));
    if (!published) {
        co_return std::unexpected(AppError::config("检索并发布 RE Dedizoda 蓝牙设备失败: " + published.error().display()));
    }
    VK_LOG_INFO("RE Dedizoda connected-peripheral publication completed retrieval_generation={} public_generation={}",
                published->retrieval_generation, published->public_generation);
    co_return Result<void, AppError>{};
}

// Only logs the inherited outcome. Its result is dropped, and the caller's own fresh retrieval
// decides what this transaction reports.
void log_inherited_scan_publication(const PendingScanPublication& inherited) {
    if (const auto* aborted = std::get_if<PublicationTask::Aborted>(&inherited.state)) {
        VK_LOG_INFO("Discarding aborted inherited RE Dedizoda publication before a fresh retrieval: {}", aborted->join_error);
    } else if (const auto* failed = std::get_if<PublicationTask::Failed>(&inherited.state)) {
        VK_LOG_INFO("Discarding failed inherited RE Dedizoda publication before a fresh retrieval: {}",
                    failed->failure.display_text());
    } else if (std::holds_alternative<PublicationTask::Succeeded>(inherited.state)) {
        VK_LOG_DEBUG("Drained inherited RE Dedizoda connected-peripheral publication adapter={} service={}",
                     inherited.adapter_index + 1, inherited.service.to_string());
    } else {
        // Reached only if the inherited state is still Running after its wait reported completion.
        throw std::logic_error("inherited publication was drained before replacement");
    }
}

// Maps the finished state to the acquisition error: a failed retrieval becomes unavailable (both
// flags set), and an aborted task becomes other.
Result<void, AiKeyboardAcquireError> scan_publication_result(const PublicationTask::State& state) {
    if (std::holds_alternative<PublicationTask::Succeeded>(state)) return {};
    if (const auto* failed = std::get_if<PublicationTask::Failed>(&state)) {
        VK_LOG_INFO("RE Dedizoda connected-peripheral publication failed: {}", failed->failure.display_text());
        return std::unexpected(AiKeyboardAcquireError::unavailable(failed->failure));
    }
    if (const auto* aborted = std::get_if<PublicationTask::Aborted>(&state)) {
        return std::unexpected(
            AiKeyboardAcquireError::other(AppError::config("RE Dedizoda 蓝牙设备发布任务异常结束: " + aborted->join_error)));
    }
    // A Running state here means the wait returned true before the task ended.
    throw std::logic_error("registered scan publication waiter returned before completion");
}

}  // namespace

async::Task<Result<void, AiKeyboardAcquireError>> await_scan_publication(std::shared_ptr<AiKeyboardDeviceManager> manager,
                                                                         time::Instant deadline, std::size_t adapter_index,
                                                                         tidewire::Adapter adapter, Uuid service) {
    time::Clock& clock = manager->clock();
    const std::size_t n = adapter_index + 1;
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    // The slot lock is held for the whole call, including both waits. Concurrent transactions
    // therefore queue here and find either an empty slot or a task left by one that timed out.
    auto slot = co_await manager->pending_scan_publication.lock();
    // Installs a Running entry together with the adapter and service it serves. The spawned task
    // runs on this coroutine's executor and may outlive this call.
    auto start = [&] {
        auto task = async::spawn(executor, spawn_scan_publication_task(adapter, service));
        // Built in place: GCC 12 sees a moved-from variant's string as maybe
        // uninitialized here.
        slot->emplace();
        (*slot)->state.emplace<PublicationTask::Running>(PublicationTask::Running{std::move(task)});
        (*slot)->adapter_index = adapter_index;
        (*slot)->service = service;
    };
    // An entry found at this point belongs to an earlier transaction that ran out of time. It is
    // drained first, within this deadline, and then replaced by a fresh retrieval.
    if (*slot) {
        // When the deadline has already passed, the inherited task stays registered and running
        // for the next transaction.
        if (clock.now() >= deadline) co_return std::unexpected(still_publishing());
        const time::Duration left = deadline - clock.now();
        const bool drained = co_await await_pending_task<AppError>(clock, (*slot)->state, left);
        if (!drained) co_return std::unexpected(still_publishing());
        // Moved out and the slot emptied before start(), which emplaces into the same optional.
        PendingScanPublication inherited = std::move(**slot);
        slot->reset();
        log_inherited_scan_publication(inherited);
        start();
        VK_LOG_INFO("Starting a fresh RE Dedizoda connected-peripheral retrieval after draining an inherited publication "
                    "adapter={} service={}",
                    n, service.to_string());
        VK_LOG_DEBUG("Joining the existing RE Dedizoda connected-peripheral publication adapter={} service={}", n,
                     service.to_string());
    } else {
        VK_LOG_INFO("Starting one owned RE Dedizoda connected-peripheral publication adapter={} service={}", n,
                    service.to_string());
        start();
    }
    // Checked again because draining may have used up the deadline; in that case the fresh task is
    // kept in the slot.
    if (clock.now() >= deadline) co_return std::unexpected(still_publishing());
    const time::Duration left = deadline - clock.now();
    // For example, with the deadline 2 s away and a retrieval that needs 5 s, the wait ends false.
    // The task keeps running in the slot, and the next transaction takes the inherited branch
    // above.
    const bool finished = co_await await_pending_task<AppError>(clock, (*slot)->state, left);
    if (!finished) {
        VK_LOG_INFO("RE Dedizoda connected-peripheral publication is still running after the current readiness deadline; "
                    "retaining it for the next explicit transaction");
        co_return std::unexpected(still_publishing());
    }
    if (!*slot) throw std::logic_error("completed scan publication remains registered until consumed");
    // Consumed here so the slot is empty for the next transaction; a failure is reported once and
    // not replayed.
    PendingScanPublication done = std::move(**slot);
    slot->reset();
    co_return scan_publication_result(done.state);
}

}  // namespace vk::ai_keyboard_device
