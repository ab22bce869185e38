#pragma once
// Locks that own their data and are poisoned by a failed holder.
//
// A guard that is destroyed by stack unwinding (an exception escaping the code
// that held it: a fault) marks its lock poisoned, because the data may have
// been left half-changed. Later lockers get a poisoned error (or, where the
// caller says so, the data as it is) until someone clears the poison.
//
// Forms: lock (waits), try_lock (never waits), lock_polled (tries every
// interval on a vk::time::Clock until a timeout), each with a policy for a
// poisoned lock.
//
// These are thread locks: a guard may be moved, but must be released on the
// thread that took it (tasks that hold a lock across a suspension use the
// async runtime's locks instead).

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vk::sync {

// The product's texts for lock failures, in one place.
inline constexpr std::string_view POISONED_TEXT = "poisoned lock: another task failed inside";
inline constexpr std::string_view WOULD_BLOCK_TEXT = "try_lock failed because the operation would block";
inline constexpr std::string_view TIMED_OUT_TEXT = "timed out waiting for the lock";
// What safe_lock() puts before the lock error's text.
inline constexpr std::string_view MUTEX_POISONED_PREFIX = "mutex poisoned: ";

struct LockError {
    enum class Kind { poisoned, would_block, timed_out };
    Kind kind;

    [[nodiscard]] std::string_view text() const {
        switch (kind) {
            case Kind::poisoned: return POISONED_TEXT;
            case Kind::would_block: return WOULD_BLOCK_TEXT;
            case Kind::timed_out: return TIMED_OUT_TEXT;
        }
        return POISONED_TEXT;
    }
    [[nodiscard]] std::string_view code() const {
        switch (kind) {
            case Kind::poisoned: return "poisoned";
            case Kind::would_block: return "would_block";
            case Kind::timed_out: return "timed_out";
        }
        return "poisoned";
    }
    [[nodiscard]] bool is_poisoned() const { return kind == Kind::poisoned; }
    [[nodiscard]] bool operator==(const LockError&) const = default;

    explicit operator vk::Error() const { return vk::Error{std::string(code()), std::string(text())}; }
};

// What a locker does with a poisoned lock.
enum class Poison {
    report,  // fail with LockError::Kind::poisoned (the lock is not held)
    ignore,  // take the lock and the data as they are; the lock stays poisoned
};

namespace detail {

// Poisons `flag` if the guard is going away because of an exception that was
// not yet in flight when it was made.
class PoisonOnUnwind {
public:
    PoisonOnUnwind() = default;
    explicit PoisonOnUnwind(std::atomic<bool>* flag) : m_flag(flag), m_exceptions(std::uncaught_exceptions()) {}
    PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
        : m_flag(std::exchange(other.m_flag, nullptr)), m_exceptions(other.m_exceptions) {}
    PoisonOnUnwind& operator=(PoisonOnUnwind&& other) noexcept {
        m_flag = std::exchange(other.m_flag, nullptr);
        m_exceptions = other.m_exceptions;
        return *this;
    }
    // Call before releasing the lock.
    void done() {
        if (m_flag != nullptr && std::uncaught_exceptions() > m_exceptions) {
            m_flag->store(true, std::memory_order_release);
        }
        m_flag = nullptr;
    }

private:
    std::atomic<bool>* m_flag = nullptr;
    int m_exceptions = 0;
};

// The polling loop shared by both lock kinds: try, and while busy sleep
// `interval` until `timeout` has passed since the first try.
template <class Guard, class TryLock>
Result<Guard, LockError> poll_lock(time::Clock& clock, time::Duration interval, time::Duration timeout,
                                   TryLock try_lock) {
    const time::Instant start = clock.now();
    for (;;) {
        Result<Guard, LockError> r = try_lock();
        if (r || r.error().kind != LockError::Kind::would_block) return r;
        if (clock.now() - start >= timeout) return fail(LockError{LockError::Kind::timed_out});
        clock.sleep_for(interval);
    }
}

// The exclusive guard of both lock kinds: access to the data, release on
// destruction, and poisoning when destroyed by unwinding.
template <class M, class T>
class UniqueGuard {
public:
    UniqueGuard(UniqueGuard&&) noexcept = default;
    UniqueGuard& operator=(UniqueGuard&& other) noexcept {
        if (this != &other) {
            release();
            m_value = std::exchange(other.m_value, nullptr);
            m_lock = std::move(other.m_lock);
            m_poison = std::move(other.m_poison);
        }
        return *this;
    }
    ~UniqueGuard() { release(); }

    [[nodiscard]] T& operator*() const { return *m_value; }
    [[nodiscard]] T* operator->() const { return m_value; }
    [[nodiscard]] T& get() const { return *m_value; }
    [[nodiscard]] bool owns_lock() const { return m_lock.owns_lock(); }

    // Releases early (a normal release: never poisons).
    void unlock() {
        m_poison = {};
        release();
    }

    // For the lock types only.
    UniqueGuard(T* value, std::unique_lock<M> lock, std::atomic<bool>* poisoned)
        : m_value(value), m_lock(std::move(lock)), m_poison(poisoned) {}

private:
    void release() {
        if (m_lock.owns_lock()) {
            m_poison.done();
            m_lock.unlock();
        }
    }
    T* m_value = nullptr;
    std::unique_lock<M> m_lock;
    PoisonOnUnwind m_poison;
};

}  // namespace detail

template <class T = std::monostate>
class Mutex {
public:
    using Guard = detail::UniqueGuard<std::mutex, T>;

    Mutex() = default;
    explicit Mutex(T value) : m_value(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits for the lock.
    [[nodiscard]] Result<Guard, LockError> lock(Poison poison = Poison::report) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return admit(std::move(lock), poison);
    }

    // The lock and the data whatever state a failed holder left them in.
    [[nodiscard]] Guard lock_ignoring_poison() {
        return Guard(&m_value, std::unique_lock<std::mutex>(m_mutex), &m_poisoned);
    }

    // Never waits: would_block while another holder has it.
    [[nodiscard]] Result<Guard, LockError> try_lock(Poison poison = Poison::report) {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return fail(LockError{LockError::Kind::would_block});
        return admit(std::move(lock), poison);
    }

    // Tries; while busy sleeps `interval` on `clock` and tries again; fails with
    // timed_out once `timeout` has passed since the first try.
    [[nodiscard]] Result<Guard, LockError> lock_polled(time::Clock& clock, time::Duration interval,
                                                       time::Duration timeout, Poison poison = Poison::report) {
        return detail::poll_lock<Guard>(clock, interval, timeout, [&] { return try_lock(poison); });
    }

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }
    // After a caller has repaired or accepted the data.
    void clear_poison() { m_poisoned.store(false, std::memory_order_release); }

private:
    Result<Guard, LockError> admit(std::unique_lock<std::mutex> lock, Poison poison) {
        if (poison == Poison::report && is_poisoned()) return fail(LockError{LockError::Kind::poisoned});
        return Guard(&m_value, std::move(lock), &m_poisoned);
    }

    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value{};
};

// A reader-writer lock that owns its data. Only a writer that fails poisons it
// (readers cannot have changed the data).
template <class T>
class RwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&&) noexcept = default;
        [[nodiscard]] const T& operator*() const { return m_rw->m_value; }
        [[nodiscard]] const T* operator->() const { return &m_rw->m_value; }
        [[nodiscard]] const T& get() const { return m_rw->m_value; }
        void unlock() { m_lock.unlock(); }

    private:
        friend class RwLock;
        ReadGuard(const RwLock* rw, std::shared_lock<std::shared_mutex> lock) : m_rw(rw), m_lock(std::move(lock)) {}
        const RwLock* m_rw;
        std::shared_lock<std::shared_mutex> m_lock;
    };

    using WriteGuard = detail::UniqueGuard<std::shared_mutex, T>;

    RwLock() = default;
    explicit RwLock(T value) : m_value(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    [[nodiscard]] Result<ReadGuard, LockError> read(Poison poison = Poison::report) const {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (poison == Poison::report && is_poisoned()) return fail(LockError{LockError::Kind::poisoned});
        return ReadGuard(this, std::move(lock));
    }
    [[nodiscard]] Result<ReadGuard, LockError> try_read(Poison poison = Poison::report) const {
        std::shared_lock<std::shared_mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return fail(LockError{LockError::Kind::would_block});
        if (poison == Poison::report && is_poisoned()) return fail(LockError{LockError::Kind::poisoned});
        return ReadGuard(this, std::move(lock));
    }
    [[nodiscard]] Result<ReadGuard, LockError> read_polled(time::Clock& clock, time::Duration interval,
                                                           time::Duration timeout,
                                                           Poison poison = Poison::report) const {
        return detail::poll_lock<ReadGuard>(clock, interval, timeout, [&] { return try_read(poison); });
    }

    [[nodiscard]] Result<WriteGuard, LockError> write(Poison poison = Poison::report) {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (poison == Poison::report && is_poisoned()) return fail(LockError{LockError::Kind::poisoned});
        return WriteGuard(&m_value, std::move(lock), &m_poisoned);
    }
    [[nodiscard]] Result<WriteGuard, LockError> try_write(Poison poison = Poison::report) {
        std::unique_lock<std::shared_mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return fail(LockError{LockError::Kind::would_block});
        if (poison == Poison::report && is_poisoned()) return fail(LockError{LockError::Kind::poisoned});
        return WriteGuard(&m_value, std::move(lock), &m_poisoned);
    }
    [[nodiscard]] Result<WriteGuard, LockError> write_polled(time::Clock& clock, time::Duration interval,
                                                             time::Duration timeout, Poison poison = Poison::report) {
        return detail::poll_lock<WriteGuard>(clock, interval, timeout, [&] { return try_write(poison); });
    }

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }
    void clear_poison() { m_poisoned.store(false, std::memory_order_release); }

private:
    mutable std::shared_mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value{};
};

// Locks and turns a poisoned lock into the error "mutex poisoned: " followed
// by the lock error's text, which callers wrap in their own errors.
template <class T>
[[nodiscard]] Result<typename Mutex<T>::Guard> safe_lock(Mutex<T>& mutex) {
    auto guard = mutex.lock();
    if (!guard) {
        return fail("poisoned", std::string(MUTEX_POISONED_PREFIX) + std::string(guard.error().text()));
    }
    return std::move(*guard);
}

}  // namespace vk::sync
