/*
 * Keeps a table of live tasks, keyed by their CompletionCore, for each Asio execution context, so
 * a runtime can abort them all and wait for the table to empty.
 */
#include "base/async/detail/registry.hpp"

#include "base/async/task.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace vk::async::detail {

TaskRegistry& TaskRegistry::of(const Executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    return boost::asio::use_service<TaskRegistry>(ctx);
}

void TaskRegistry::add(const std::shared_ptr<CompletionCore>& core) {
    std::lock_guard lock(m_mutex);
    m_tasks.emplace(core.get(), core);
}

void TaskRegistry::remove(CompletionCore* core) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.erase(core);
    }
    // Wakes wait_empty, which rechecks the table.
    m_cv.notify_all();
}

void TaskRegistry::abort_all() {
    std::vector<std::shared_ptr<CompletionCore>> live;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [key, weak] : m_tasks) {
            if (auto c = weak.lock()) live.push_back(std::move(c));
        }
    }
    // Strong references are gathered under the lock and request_abort is called after releasing
    // it; entries whose task is already gone are skipped.
    for (auto& c : live) c->request_abort();
}

std::size_t TaskRegistry::live() const {
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

bool TaskRegistry::wait_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_tasks.empty(); });
}

}  // namespace vk::async::detail
