#pragma once
// Every task spawned on an execution context is listed in that context's
// TaskRegistry, so that shutting a runtime down can abort what still runs on
// it and wait until it has unwound.

#include "base/async/task_fwd.hpp"

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace vk::async::detail {

class TaskRegistry final : public boost::asio::execution_context::service {
public:
    using key_type = TaskRegistry;
    static inline boost::asio::execution_context::id id;

    explicit TaskRegistry(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}
    static TaskRegistry& of(const Executor& ex);

    void add(const std::shared_ptr<CompletionCore>& core);
    void remove(CompletionCore* core);
    void abort_all();
    [[nodiscard]] std::size_t live() const;
    // Waits (really) until no task is left or `limit` passes.
    bool wait_empty(std::chrono::milliseconds limit);

private:
    void shutdown() override {}
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::unordered_map<CompletionCore*, std::weak_ptr<CompletionCore>> m_tasks;
};

}  // namespace vk::async::detail
