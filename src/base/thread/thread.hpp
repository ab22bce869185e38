#pragma once
// Threads of the program. Each is owned by a Thread that joins it (none is
// ever detached, so nothing runs on after its owner is gone) and carries an OS
// name, so that a stack dump or a thread listing says which worker is which.
//
//   auto worker = vk::thread::Thread::spawn("runtime-coordinator", {}, [] { ... });
//   if (!worker) return fail(worker.error());   // the system's text
//   ...
//   worker->join();                              // or let the destructor do it
//
// An exception escaping the body is a fault: it is handed to the fault hook
// (origin "thread") and the thread ends.

#include "base/result.hpp"

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::thread {

// What Linux keeps of a thread's name, in bytes.
inline constexpr std::size_t OS_NAME_BYTES = 15;

// `name` as the OS will keep it: cut to OS_NAME_BYTES at a UTF-8 character boundary.
[[nodiscard]] std::string os_name(std::string_view name);
// Names the calling thread (cut as os_name does). False when the OS refused.
bool set_current_name(std::string_view name);
// The calling thread's name, read back from the OS.
[[nodiscard]] std::string current_name();
// The names of every thread of this process as the OS lists them (one entry
// per thread, so a name can appear more than once).
[[nodiscard]] std::vector<std::string> process_thread_names();
// How many threads of this process the OS lists under `name` (cut as os_name
// does), once that is `expected` or when `limit` has passed. A joined thread
// can stay listed for a moment while the kernel finishes its exit, so a
// check that a thread has gone waits for it to go.
[[nodiscard]] std::size_t listed_threads_once(std::string_view name, std::size_t expected,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));

struct SpawnOptions {
    // The thread's stack in bytes; the system's default when unset.
    std::optional<std::size_t> stack_size = std::nullopt;
};

class Thread {
public:
    using Body = std::move_only_function<void()>;

    // Not a thread; joinable() is false.
    Thread() = default;
    // Starts `body` on a new thread named `name` (the full name stays readable
    // through name(); the OS keeps os_name(name)). Fails with the system's text
    // when the thread cannot be started (code "thread_spawn"); `body` is then
    // destroyed without running.
    [[nodiscard]] static Result<Thread> spawn(std::string name, SpawnOptions options, Body body);

    // Joins.
    ~Thread();
    Thread(Thread&& o) noexcept;
    // Joins the thread held before.
    Thread& operator=(Thread&& o) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits for the body's end; nothing to do when not joinable. A thread
    // joining itself is a programming error and aborts.
    void join();
    [[nodiscard]] bool joinable() const { return m_joinable; }
    // True on the thread itself.
    [[nodiscard]] bool is_current() const;
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    Thread(pthread_t handle, std::string name) : m_handle(handle), m_joinable(true), m_name(std::move(name)) {}

    pthread_t m_handle{};
    bool m_joinable = false;
    std::string m_name;
};

// Test seam: while one is alive, spawning a thread whose name starts with
// `name_prefix` fails with `error` (an errno value) as if the system had
// refused it. Scopes nest; the newest matching one wins.
class SpawnFailureForTest {
public:
    explicit SpawnFailureForTest(std::string name_prefix, int error);
    ~SpawnFailureForTest();
    SpawnFailureForTest(const SpawnFailureForTest&) = delete;
    SpawnFailureForTest& operator=(const SpawnFailureForTest&) = delete;

private:
    std::string m_prefix;
    int m_error;
};

}  // namespace vk::thread
