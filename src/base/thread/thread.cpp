/*
 * Starts and owns the program's pthreads and manages their OS names. spawn first asks a
 * process-wide list of test scopes whether the name should fail; otherwise it hands a heap Start
 * (name and body) to thread_entry, which takes it over, names itself, runs the body and passes any
 * escaping exception to the fault hook. A Thread is joined by its destructor or by move
 * assignment, and a move clears the source's joinable flag, so one handle is never joined twice.
 * The naming helpers cut names with os_name and read them back from pthread or from
 * /proc/self/task.
 */
#include "base/thread/thread.hpp"

#include "base/fault/fault.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vk::thread {

namespace {

// Builds the Error that spawn returns for an errno value, with code "thread_spawn" and the
// strerror_r text.
Error spawn_error(int err) {
    char buffer[256];
    return Error{"thread_spawn", strerror_r(err, buffer, sizeof buffer)};
}

// The newest live SpawnFailureForTest scopes, oldest first.
struct FailureSeam {
    std::mutex mutex;
    // Each entry pairs the scope's address, used only to find the entry again on removal, with its
    // own copy of the prefix and errno.
    std::vector<std::pair<const SpawnFailureForTest*, std::pair<std::string, int>>> scopes;
};
// A function-local static, so the seam exists on first use whatever order static objects are built
// in.
FailureSeam& failure_seam() {
    static FailureSeam seam;
    return seam;
}

// Walks from the newest scope back, so the newest match wins: with "rec-" → EAGAIN pushed before
// "rec-s" → ENOMEM, "rec-s1" gets ENOMEM. Returns 0, which is not an errno, when nothing matches.
int injected_failure(std::string_view name) {
    auto& seam = failure_seam();
    std::lock_guard lock(seam.mutex);
    for (auto it = seam.scopes.rbegin(); it != seam.scopes.rend(); ++it) {
        if (name.starts_with(it->second.first)) return it->second.second;
    }
    return 0;
}

struct Start {
    std::string name;
    Thread::Body body;
};

void* thread_entry(void* arg) {
    // Owning Start here frees the name and body when the thread ends, whether the body returns or
    // throws.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    (void)set_current_name(start->name);
    try {
        start->body();
    } catch (...) {
        fault::report_fault("thread", std::current_exception());
    }
    return nullptr;
}

}  // namespace

std::string os_name(std::string_view name) {
    // A name of at most 15 bytes is kept whole; "runtime-coordinator" (19 bytes) starts with cut =
    // 15.
    if (name.size() <= OS_NAME_BYTES) return std::string(name);
    std::size_t cut = OS_NAME_BYTES;
    // Back off over continuation bytes (10xxxxxx) so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

bool set_current_name(std::string_view name) {
    const std::string kept = os_name(name);
    // Cutting first matters because Linux refuses a name longer than 15 bytes instead of
    // shortening it.
    return pthread_setname_np(pthread_self(), kept.c_str()) == 0;
}

std::string current_name() {
    char buffer[64] = {};
    // On failure the caller gets an empty string instead of an error.
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

std::vector<std::string> process_thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form means an unreadable /proc/self/task yields an empty list instead of
    // throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        // A thread that ended while we looked has no comm any more.
        if (std::getline(in, name)) names.push_back(std::move(name));
    }
    return names;
}

std::size_t listed_threads_once(std::string_view name, std::size_t expected, std::chrono::milliseconds limit) {
    // Counting by os_name(name) matches what the kernel lists, since comm holds at most 15 bytes.
    const std::string listed_as = os_name(name);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto names = process_thread_names();
        const auto n = static_cast<std::size_t>(std::count(names.begin(), names.end(), listed_as));
        // The count is returned as it stands at the deadline too, so the caller must compare it
        // with `expected`.
        if (n == expected || std::chrono::steady_clock::now() >= deadline) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<Thread> Thread::spawn(std::string name, SpawnOptions options, Body body) {
    // The injected failure is checked before any pthread call, so a refused spawn allocates
    // nothing and `body` is destroyed when spawn returns.
    if (const int injected = injected_failure(name); injected != 0) return fail(spawn_error(injected));
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(spawn_error(rc));
    int rc = 0;
    // A refused stack size leaves rc nonzero, which skips pthread_create while still destroying
    // attr below.
    if (options.stack_size) rc = pthread_attr_setstacksize(&attr, *options.stack_size);
    // Start stays owned here until pthread_create succeeds; on any failure it is freed with the
    // body, which never runs.
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    pthread_t handle{};
    if (rc == 0) rc = pthread_create(&handle, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(spawn_error(rc));
    start.release();  // the thread owns it now
    // Named from here too, so the name is listed as soon as spawn returns
    // (the thread names itself before its body runs).
    (void)pthread_setname_np(handle, os_name(name).c_str());
    return Thread(handle, std::move(name));
}

Thread::~Thread() { join(); }

Thread::Thread(Thread&& o) noexcept
    : m_handle(o.m_handle), m_joinable(std::exchange(o.m_joinable, false)), m_name(std::move(o.m_name)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // Joining first may block until the previously held body ends.
        join();
        m_handle = o.m_handle;
        m_joinable = std::exchange(o.m_joinable, false);
        m_name = std::move(o.m_name);
    }
    return *this;
}

void Thread::join() {
    if (!m_joinable) return;
    // Checked before pthread_join so a self-join aborts with the thread's name instead of blocking
    // or failing unnoticed.
    if (is_current()) {
        std::fprintf(stderr, "thread %s joins itself\n", m_name.c_str());
        std::abort();
    }
    pthread_join(m_handle, nullptr);
    m_joinable = false;
}

// The handle of a default-made or already joined Thread is never compared.
bool Thread::is_current() const { return m_joinable && pthread_equal(m_handle, pthread_self()) != 0; }

SpawnFailureForTest::SpawnFailureForTest(std::string name_prefix, int error)
    : m_prefix(std::move(name_prefix)), m_error(error) {
    auto& seam = failure_seam();
    std::lock_guard lock(seam.mutex);
    seam.scopes.push_back({this, {m_prefix, m_error}});
}

SpawnFailureForTest::~SpawnFailureForTest() {
    auto& seam = failure_seam();
    std::lock_guard lock(seam.mutex);
    // Removal goes by address, so two scopes with the same prefix and error can still be told
    // apart and may end in any order.
    std::erase_if(seam.scopes, [this](const auto& s) { return s.first == this; });
}

}  // namespace vk::thread
