#include "base/async/detail/park.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace vk::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Parked::Impl {
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
    std::move_only_function<void(error_code)> handler;
};

Parked::Parked(std::span<WaitSource* const> sources)
    : m_impl(std::make_unique<Impl>()), m_sources(sources.begin(), sources.end()) {}
Parked::~Parked() = default;

asio::any_io_executor Parked::executor() const { return m_impl->ex; }

namespace {

// Runs on the task's executor: resumes the task.
void complete(const ParkedPtr& p, error_code ec) {
    if (p->m_impl->slot.is_connected()) p->m_impl->slot.clear();
    auto handler = std::move(p->m_impl->handler);
    handler(ec);
}

void finish(const ParkedPtr& p) {
    std::unique_lock lock(p->m_subscribing);
    for (std::size_t i = 0; i < p->m_sources.size(); ++i) {
        if (i != p->m_winner) p->m_sources[i]->unsubscribe(*p);
    }
    lock.unlock();
    if (p->m_cancel_requested) {
        p->m_sources[p->m_winner]->abandon(*p);
        complete(p, asio::error::operation_aborted);
    } else {
        complete(p, {});
    }
}

void on_cancel(const ParkedPtr& p) {
    p->m_cancel_requested = true;
    int expected = Parked::WAITING;
    if (!p->m_state.compare_exchange_strong(expected, Parked::CANCELLED, std::memory_order_acq_rel)) {
        return;  // a wake won; finish() sees the request and gives its hand-off back
    }
    {
        std::lock_guard lock(p->m_subscribing);
        for (auto* s : p->m_sources) s->unsubscribe(*p);
    }
    asio::post(p->m_impl->ex, [p] { complete(p, asio::error::operation_aborted); });
}

}  // namespace

bool Parked::wake(std::size_t slot) noexcept {
    int expected = WAITING;
    if (!m_state.compare_exchange_strong(expected, WOKEN, std::memory_order_acq_rel)) return false;
    m_winner = slot;
    asio::post(m_impl->ex, [p = shared_from_this()] { finish(p); });
    return true;
}

asio::awaitable<std::size_t> park(std::span<WaitSource* const> sources) {
    auto p = std::make_shared<Parked>(sources);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [&p](auto handler) {
            p->m_impl->ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            p->m_impl->handler = std::move(handler);
            std::lock_guard lock(p->m_subscribing);
            if (slot.is_connected()) {
                p->m_impl->slot = slot;
                slot.assign([weak = std::weak_ptr<Parked>(p)](asio::cancellation_type) {
                    if (auto q = weak.lock()) on_cancel(q);
                });
            }
            for (std::size_t i = 0; i < p->m_sources.size(); ++i) p->m_sources[i]->subscribe(p, i);
        },
        asio::use_awaitable);
    co_return p->m_winner;
}

asio::awaitable<void> park(WaitSource& source) {
    WaitSource* one[] = {&source};
    co_await park(std::span<WaitSource* const>(one));
}

namespace {
thread_local bool t_realtime = false;
}  // namespace

bool on_realtime_thread() noexcept { return t_realtime; }
void set_realtime_thread(bool on) noexcept { t_realtime = on; }

}  // namespace vk::async::detail
