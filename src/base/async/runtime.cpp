/*
 * Runs async tasks on an io_context, either on worker threads started by create() or, for
 * driven(), on whichever thread calls run_until_idle() and drive_until(). Blocking jobs go to a
 * BlockingPool, whose threads start on demand up to a cap and end after POOL_IDLE_LIMIT without
 * work. Runtime::shutdown aborts every task in the context's TaskRegistry and waits up to 30
 * seconds for them to unwind. It then stops the io_context, joins its threads and shuts the pool
 * down. shared_runtime() creates one runtime for the process on first use.
 */
#include "base/async/runtime.hpp"

#include "base/async/detail/registry.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

namespace vk::async {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- blocking pool

namespace {
// How long an idle pool thread waits for work before it ends (real time; it
// only bounds how many threads stay around).
constexpr auto POOL_IDLE_LIMIT = 10s;
}  // namespace

// A cap of 0 is raised to 1.
BlockingPool::BlockingPool(std::size_t max_threads) : m_max(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        lock.unlock();
        job.drop();
        return;
    }
    m_queue.push_back(std::move(job));
    // Join workers that ended idle, so their threads do not pile up.
    for (auto id : m_exited) {
        // These workers pushed their id just before returning, so join does not wait on work.
        auto it = std::find_if(m_threads.begin(), m_threads.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it != m_threads.end()) {
            it->join();
            m_threads.erase(it);
        }
    }
    m_exited.clear();
    // Enough idle workers, e.g. 2 idle for 2 queued jobs, or no room for another thread: one
    // waiting worker is woken to take the job.
    if (m_idle >= m_queue.size() || m_threads.size() >= m_max) {
        m_cv.notify_one();
        return;
    }
    try {
        m_threads.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
        // No new thread: the job waits for a busy one; with none at all, it fails.
        if (m_threads.empty()) {
            // The job just queued is at the back; it is dropped outside the lock.
            Job j = std::move(m_queue.back());
            m_queue.pop_back();
            lock.unlock();
            j.drop();
        }
    }
}

void BlockingPool::worker() {
    std::unique_lock lock(m_mutex);
    while (true) {
        ++m_idle;
        bool woke = m_cv.wait_for(lock, POOL_IDLE_LIMIT, [&] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_stopping && m_queue.empty()) return;
        // false means POOL_IDLE_LIMIT passed with no job and no stop: the worker records its id
        // for a later submit to join, and ends.
        if (!woke) {
            m_exited.push_back(std::this_thread::get_id());
            return;
        }
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_busy;
        lock.unlock();
        job.run();
        // Destroys the job before retaking the lock, so its destructor runs without m_mutex held.
        job = Job{};
        lock.lock();
        --m_busy;
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);  // not started: they never run
        threads.swap(m_threads);
        m_exited.clear();
    }
    m_cv.notify_all();
    // Dropped and joined outside the lock, because workers need m_mutex to end.
    for (auto& j : dropped) j.drop();
    for (auto& t : threads) t.join();
}

std::size_t BlockingPool::running() const {
    std::lock_guard lock(m_mutex);
    return m_busy;
}

// ---------------------------------------------------------------- runtime

struct Runtime::Impl {
    asio::io_context io;
    // Keeps io.run() on the workers from returning while no handler is pending; shutdown resets
    // it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::mutex shutdown_mutex;
    bool shut_down = false;

    explicit Impl(int concurrency) : io(concurrency), work(io.get_executor()) {}
};

// A driven runtime gets a concurrency hint of 1, because only its caller runs it.
Runtime::Runtime(std::string name, bool driven, std::size_t blocking_threads)
    : m_name(std::move(name)),
      m_driven(driven),
      m_impl(std::make_unique<Impl>(driven ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)),
      m_blocking(blocking_threads) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
    std::size_t n = options.threads;
    // hardware_concurrency() can return 0, so at least one thread is started.
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> rt(new Runtime(options.name, false, options.blocking_threads));
    try {
        for (std::size_t i = 0; i < n; ++i) {
            rt->m_impl->threads.emplace_back([io = &rt->m_impl->io] {
                while (true) {
                    try {
                        // run() returns only once the context is stopped; after a handler throws,
                        // the fault is reported and the thread runs again.
                        io->run();
                        return;
                    } catch (...) {
                        // Tasks catch their own faults; this is a raw handler's.
                        report_fault("runtime", std::current_exception());
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        // Joins the threads already started before the failure is returned.
        rt->shutdown();
        return vk::fail("runtime_create_failed", e.what());
    }
    return rt;
}

std::unique_ptr<Runtime> Runtime::driven(std::string name) {
    return std::unique_ptr<Runtime>(new Runtime(std::move(name), true, 64));
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return m_impl->io.get_executor(); }

std::size_t Runtime::live_tasks() const { return detail::TaskRegistry::of(executor()).live(); }

std::size_t Runtime::run_until_idle() {
    auto& io = m_impl->io;
    std::size_t total = 0;
    while (true) {
        // A stopped io_context runs no handlers until it is restarted.
        if (io.stopped()) io.restart();
        std::size_t n = io.poll();
        total += n;
        // Handlers posted by handlers run too; polling stops only after a poll that ran nothing.
        if (n == 0) break;
    }
    return total;
}

void Runtime::drive_until(const std::function<bool()>& done) {
    auto& io = m_impl->io;
    while (!done()) {
        if (io.stopped()) io.restart();
        run_until_idle();
        if (done()) break;
        // Nothing ready: wait for a handler from another thread.
        io.run_one_for(std::chrono::milliseconds(50));
    }
}

void Runtime::shutdown() {
    std::lock_guard guard(m_impl->shutdown_mutex);
    // Repeat calls, including the destructor's, return here.
    if (m_impl->shut_down) return;
    m_impl->shut_down = true;
    auto& registry = detail::TaskRegistry::of(executor());
    // Tasks are aborted while the io_context still runs, so they can resume and unwind.
    registry.abort_all();
    if (m_driven) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A driven runtime has no threads, so this thread runs the aborted tasks itself, for at
        // most 30 seconds.
        drive_until([&] { return registry.live() == 0 || std::chrono::steady_clock::now() > limit; });
    } else {
        // Aborted tasks resume on the workers to unwind; a task that keeps
        // running without ever suspending again is left to the io_context's
        // destruction.
        registry.wait_empty(std::chrono::seconds(30));
    }
    m_impl->work.reset();
    m_impl->io.stop();
    for (auto& t : m_impl->threads) t.join();
    m_impl->threads.clear();
    m_blocking.shutdown();
}

// ---------------------------------------------------------------- shared runtime

namespace {
std::mutex g_shared_mutex;
Runtime* g_shared = nullptr;  // deliberately leaked: ended by shutdown_shared_runtime()
}  // namespace

Runtime& shared_runtime() {
    std::lock_guard lock(g_shared_mutex);
    // Created on the first call, under g_shared_mutex, so concurrent first calls create one
    // runtime.
    if (!g_shared) {
        auto rt = Runtime::create({.name = "vk-shared"});
        if (!rt) std::terminate();  // no shared runtime, no program
        g_shared = rt->release();
    }
    return *g_shared;
}

void shutdown_shared_runtime() {
    std::lock_guard lock(g_shared_mutex);
    if (g_shared) g_shared->shutdown();
}

}  // namespace vk::async
