/*
 * Runs one io_context as the main-thread loop. post wraps each job so that a throw is reported
 * instead of escaping run(). run and poll store the running thread in an atomic owner, which
 * is_current compares and dispatch uses to run a job inline. A work guard keeps run() going while
 * the queue is empty, and stop() drops it and stops the io_context.
 */
#include "base/async/main_thread.hpp"

#include "base/async/task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <optional>

namespace vk::async {

struct MainThread::Impl {
    // A concurrency hint of 1, because only one thread runs this loop.
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::atomic<std::thread::id> owner{};
};

MainThread::MainThread() : m_impl(std::make_unique<Impl>()) {}
MainThread::~MainThread() = default;

void MainThread::post(std::function<void()> job) {
    // A job that throws is a fault: reported, and the loop goes on.
    boost::asio::post(m_impl->io, [job = std::move(job)] {
        try {
            job();
        } catch (...) {
            report_fault("main-thread", std::current_exception());
        }
    });
}

void MainThread::dispatch(std::function<void()> job) {
    if (is_current()) {
        job();
    } else {
        post(std::move(job));
    }
}

void MainThread::run() {
    m_impl->owner.store(std::this_thread::get_id());
    m_impl->io.run();
    m_impl->owner.store(std::thread::id{});
}

std::size_t MainThread::poll() {
    // exchange keeps the previous owner and restores it afterwards, so a poll() nested inside
    // run() leaves is_current() true.
    auto previous = m_impl->owner.exchange(std::this_thread::get_id());
    // A stopped io_context runs nothing until it is restarted, so this lets poll() work after
    // stop() or after run() has ended.
    if (m_impl->io.stopped()) m_impl->io.restart();
    std::size_t n = m_impl->io.poll();
    m_impl->owner.store(previous);
    return n;
}

void MainThread::stop() {
    m_impl->work.reset();
    m_impl->io.stop();
}

bool MainThread::stopped() const { return m_impl->io.stopped(); }

bool MainThread::is_current() const { return m_impl->owner.load() == std::this_thread::get_id(); }

boost::asio::io_context& MainThread::io() { return m_impl->io; }

}  // namespace vk::async
