#pragma once
// Async locks that own their data: Mutex<T> and RwLock<T>. FIFO-fair (see
// Semaphore). Each has an awaiting, a try and a deadline form. Guards are
// movable values: move one into another task and the lock is released where
// that task drops it, on any thread. The *_owned forms make the guard keep
// the lock alive too (the lock must then be held by std::shared_ptr).
//
// An RwLock write guard takes every permit at once and gives them all back
// together; try_write() is the "all permits, without waiting" form.

#include "base/async/semaphore.hpp"
#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace vk::async {

namespace detail {

// A held share of a semaphore: `n` permits, released on destruction.
template <class Ref>
class BasicGuard {
public:
    BasicGuard(BasicGuard&& o) noexcept
        : m_sem(std::exchange(o.m_sem, nullptr)), m_n(o.m_n), m_ref(o.m_ref), m_owner(std::move(o.m_owner)) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            m_sem = std::exchange(o.m_sem, nullptr);
            m_n = o.m_n;
            m_ref = o.m_ref;
            m_owner = std::move(o.m_owner);
        }
        return *this;
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() { unlock(); }

    Ref& operator*() const { return *m_ref; }
    Ref* operator->() const { return m_ref; }
    [[nodiscard]] bool holds() const { return m_sem != nullptr; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
        if (!m_sem) return;
        std::exchange(m_sem, nullptr)->release(m_n);
        m_owner.reset();
    }

    BasicGuard(Semaphore& sem, std::size_t n, Ref* ref, std::shared_ptr<void> owner)
        : m_sem(&sem), m_n(n), m_ref(ref), m_owner(std::move(owner)) {}

private:
    Semaphore* m_sem;
    std::size_t m_n;
    Ref* m_ref;
    std::shared_ptr<void> m_owner;
};

}  // namespace detail

template <class T = std::monostate>
class Mutex : public std::enable_shared_from_this<Mutex<T>> {
public:
    using Guard = detail::BasicGuard<T>;

    Mutex() = default;
    explicit Mutex(T value) : m_value(std::move(value)) {}

    Task<Guard> lock() {
        co_await m_sem.acquire(1);
        co_return make(nullptr);
    }
    std::optional<Guard> try_lock() {
        if (!m_sem.try_acquire(1)) return std::nullopt;
        return make(nullptr);
    }
    Task<std::optional<Guard>> lock_until(time::Clock& clock, time::Instant deadline) {
        const bool acquired = co_await m_sem.acquire_until(1, clock, deadline);
        if (!acquired) co_return std::nullopt;
        co_return make(nullptr);
    }
    Task<std::optional<Guard>> lock_for(time::Clock& clock, time::Duration d) {
        return lock_until(clock, clock.now() + d);
    }

    // Owned forms: the guard keeps this mutex alive.
    Task<Guard> lock_owned() {
        auto self = this->shared_from_this();
        co_await m_sem.acquire(1);
        co_return make(std::move(self));
    }
    std::optional<Guard> try_lock_owned() {
        auto self = this->shared_from_this();
        if (!m_sem.try_acquire(1)) return std::nullopt;
        return make(std::move(self));
    }
    Task<std::optional<Guard>> lock_owned_until(time::Clock& clock, time::Instant deadline) {
        auto self = this->shared_from_this();
        const bool acquired = co_await m_sem.acquire_until(1, clock, deadline);
        if (!acquired) co_return std::nullopt;
        co_return make(std::move(self));
    }
    Task<std::optional<Guard>> lock_owned_for(time::Clock& clock, time::Duration d) {
        return lock_owned_until(clock, clock.now() + d);
    }

    [[nodiscard]] bool is_locked() const { return m_sem.available() == 0; }

private:
    Guard make(std::shared_ptr<void> owner) { return Guard(m_sem, 1, &m_value, std::move(owner)); }
    Semaphore m_sem{1};
    T m_value{};
};

template <class T = std::monostate>
class RwLock : public std::enable_shared_from_this<RwLock<T>> {
public:
    // Readers that may hold the lock at once; a writer takes all of them.
    static constexpr std::size_t MAX_READERS = std::size_t{1} << 30;
    using ReadGuard = detail::BasicGuard<const T>;
    using WriteGuard = detail::BasicGuard<T>;

    RwLock() = default;
    explicit RwLock(T value) : m_value(std::move(value)) {}

    Task<ReadGuard> read() { return read_impl(nullptr); }
    std::optional<ReadGuard> try_read() { return try_impl<ReadGuard>(1, nullptr); }
    Task<std::optional<ReadGuard>> read_until(time::Clock& c, time::Instant d) { return until_impl<ReadGuard>(1, c, d, nullptr); }
    Task<std::optional<ReadGuard>> read_for(time::Clock& c, time::Duration d) { return read_until(c, c.now() + d); }

    Task<WriteGuard> write() { return write_impl(nullptr); }
    // All permits, without waiting.
    std::optional<WriteGuard> try_write() { return try_impl<WriteGuard>(MAX_READERS, nullptr); }
    Task<std::optional<WriteGuard>> write_until(time::Clock& c, time::Instant d) {
        return until_impl<WriteGuard>(MAX_READERS, c, d, nullptr);
    }
    Task<std::optional<WriteGuard>> write_for(time::Clock& c, time::Duration d) { return write_until(c, c.now() + d); }

    // Owned forms: the guard keeps this lock alive.
    Task<ReadGuard> read_owned() { return read_impl(this->shared_from_this()); }
    std::optional<ReadGuard> try_read_owned() { return try_impl<ReadGuard>(1, this->shared_from_this()); }
    Task<std::optional<ReadGuard>> read_owned_until(time::Clock& c, time::Instant d) {
        return until_impl<ReadGuard>(1, c, d, this->shared_from_this());
    }
    Task<std::optional<ReadGuard>> read_owned_for(time::Clock& c, time::Duration d) { return read_owned_until(c, c.now() + d); }
    Task<WriteGuard> write_owned() { return write_impl(this->shared_from_this()); }
    std::optional<WriteGuard> try_write_owned() { return try_impl<WriteGuard>(MAX_READERS, this->shared_from_this()); }
    Task<std::optional<WriteGuard>> write_owned_until(time::Clock& c, time::Instant d) {
        return until_impl<WriteGuard>(MAX_READERS, c, d, this->shared_from_this());
    }
    Task<std::optional<WriteGuard>> write_owned_for(time::Clock& c, time::Duration d) {
        return write_owned_until(c, c.now() + d);
    }

    // Free read permits right now (MAX_READERS when nobody holds the lock).
    [[nodiscard]] std::size_t available_permits() const { return m_sem.available(); }

private:
    template <class G>
    G make(std::size_t n, std::shared_ptr<void> owner) {
        if constexpr (std::is_same_v<G, ReadGuard>) {
            return G(m_sem, n, static_cast<const T*>(&m_value), std::move(owner));
        } else {
            return G(m_sem, n, &m_value, std::move(owner));
        }
    }
    Task<ReadGuard> read_impl(std::shared_ptr<void> owner) {
        co_await m_sem.acquire(1);
        co_return make<ReadGuard>(1, std::move(owner));
    }
    Task<WriteGuard> write_impl(std::shared_ptr<void> owner) {
        co_await m_sem.acquire(MAX_READERS);
        co_return make<WriteGuard>(MAX_READERS, std::move(owner));
    }
    template <class G>
    std::optional<G> try_impl(std::size_t n, std::shared_ptr<void> owner) {
        if (!m_sem.try_acquire(n)) return std::nullopt;
        return make<G>(n, std::move(owner));
    }
    template <class G>
    Task<std::optional<G>> until_impl(std::size_t n, time::Clock& clock, time::Instant deadline, std::shared_ptr<void> owner) {
        const bool acquired = co_await m_sem.acquire_until(n, clock, deadline);
        if (!acquired) co_return std::nullopt;
        co_return make<G>(n, std::move(owner));
    }

    mutable Semaphore m_sem{MAX_READERS};
    T m_value{};
};

}  // namespace vk::async
