#pragma once
// Shared<Part>: the one handle through which a module's part of the shared
// application state is reached. The part is a plain struct the module defines
// in its own folder; its members are the part's locks (sync::Mutex<T> fields,
// each guarding its own data) and the members that guard themselves (atomics,
// async locks, channel ends). Copies of the handle reach the same part.
//
//   struct AuthCache {
//       sync::Mutex<std::optional<std::string>> access_token;
//       std::shared_ptr<async::Mutex<>> refresh_lock = std::make_shared<async::Mutex<>>();
//   };
//   sync::Shared<AuthCache> auth;
//   auth.with_lock(&AuthCache::access_token, [](auto& token) { token.reset(); });   // Result<void, LockError>
//   auth->refresh_lock->lock();                                                       // self-guarding member
//
// with_lock runs the function while it holds the named lock: the guard never
// escapes, and a function that throws leaves the lock poisoned like any holder.

#include "base/result.hpp"
#include "base/sync/mutex.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vk::sync {

template <class Part>
class Shared {
public:
    Shared() : m_part(std::make_shared<Part>()) {}
    // A part built from `args`.
    template <class... A>
    [[nodiscard]] static Shared make(A&&... args) {
        return Shared(std::make_shared<Part>(std::forward<A>(args)...));
    }

    // The part's members; locks are taken through them or with with_lock.
    [[nodiscard]] Part& operator*() const noexcept { return *m_part; }
    [[nodiscard]] Part* operator->() const noexcept { return m_part.get(); }

    // Runs `f` on the data of the lock `member` while holding it; the lock's
    // error (the lock is poisoned) instead, without calling `f`.
    template <class T, class F>
    auto with_lock(Mutex<T> Part::*member, F&& f) const -> Result<std::invoke_result_t<F&, T&>, LockError> {
        using R = std::invoke_result_t<F&, T&>;
        auto guard = ((*m_part).*member).lock();
        if (!guard) return std::unexpected(guard.error());
        if constexpr (std::is_void_v<R>) {
            std::invoke(f, **guard);
            return {};
        } else {
            return std::invoke(f, **guard);
        }
    }

    // The same on the data as a failed holder left it (the lock stays poisoned).
    template <class T, class F>
    auto with_lock_ignoring_poison(Mutex<T> Part::*member, F&& f) const -> std::invoke_result_t<F&, T&> {
        auto guard = ((*m_part).*member).lock_ignoring_poison();
        return std::invoke(f, *guard);
    }

    // A reference that does not keep the part alive: for a thread the part
    // itself owns (through a handle in it), which would otherwise never end.
    class Weak {
    public:
        [[nodiscard]] std::optional<Shared> lock() const {
            if (auto p = m_part.lock()) return Shared(std::move(p));
            return std::nullopt;
        }

    private:
        friend class Shared;
        explicit Weak(std::weak_ptr<Part> p) : m_part(std::move(p)) {}
        std::weak_ptr<Part> m_part;
    };
    [[nodiscard]] Weak weak() const { return Weak(m_part); }

    // True when both handles reach the same part.
    [[nodiscard]] bool operator==(const Shared& other) const noexcept { return m_part == other.m_part; }

private:
    explicit Shared(std::shared_ptr<Part> part) : m_part(std::move(part)) {}
    std::shared_ptr<Part> m_part;
};

}  // namespace vk::sync
