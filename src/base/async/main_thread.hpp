#pragma once
// The main-thread loop: the io_context the shell's event loop runs on the
// process's main thread. "Run on the main thread" posts here. Kept free of Asio
// in this header; code that needs the io_context itself includes Asio and uses
// io().

#include <functional>
#include <memory>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace vk::async {

class MainThread {
public:
    MainThread();
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Queues `job` to run on the loop's thread, in posting order. Safe from any
    // thread; jobs posted after stop() are dropped once the loop has ended. A
    // job that throws is reported to the fault hook (vk::async::report_fault)
    // and the loop goes on. Tasks run here through executor_of() (task.hpp).
    void post(std::function<void()> job);
    // Runs `job` at once when called on the loop's thread, else posts it.
    void dispatch(std::function<void()> job);

    // Runs the loop on the calling thread until stop(); the calling thread
    // becomes the main thread. Keeps running while idle.
    void run();
    // Runs ready jobs without blocking; for tests that drive the loop by hand.
    std::size_t poll();
    void stop();
    [[nodiscard]] bool stopped() const;

    // True on the thread inside run() or poll().
    [[nodiscard]] bool is_current() const;

    [[nodiscard]] boost::asio::io_context& io();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vk::async
