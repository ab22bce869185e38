/*
 * select polls every branch through the same three calls: enabled() says whether it still takes
 * part, poll() checks without waiting and returns the output only when ready, and source() is the
 * wait point to park on. select_rounds keeps the branches in its coroutine frame, polls one round
 * from a start index, returns the first ready output as a variant, and otherwise parks on the
 * sources of the enabled branches and starts a new round. The branch adapters hold pointers to
 * receivers, intervals and handles, so those must outlive the select.
 */
#pragma once
// select: waits for the first of several branches and yields its output as a
// std::variant (index = branch position). Order per round:
//  - SelectOrder::biased: branches are tried in the order listed;
//  - SelectOrder::random: the round starts at a branch chosen uniformly at
//    random and goes on in order, so a busy branch cannot starve the others.
// Selecting is readiness-based: only the winning branch takes anything (an
// item, a tick), so the losers lose nothing.
//
//   auto r = co_await select(SelectOrder::random, recv(audio_rx), recv_some(fatal_rx),
//                            until(clock, deadline), tick(interval));
//   switch (r.index()) { case 0: auto& chunk = std::get<0>(r); ... }

#include "base/async/broadcast.hpp"
#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/detail/park.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/async/watch.hpp"

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

namespace vk::async {

enum class SelectOrder { biased, random };

namespace detail {

// Uniform in [0, n), from a per-thread generator.
std::size_t random_index(std::size_t n);
// Uniform in [0, n), from the caller's generator.
std::size_t random_index(std::minstd_rand& generator, std::size_t n);

// Receive from an MPSC channel: the next item, or nullopt once it is closed.
template <class Rx>
class RecvBranch {
public:
    using output = std::optional<typename decltype(std::declval<Rx&>().try_recv())::value_type>;
    // Keeps a pointer only; the receiver must outlive the select.
    explicit RecvBranch(Rx& rx) : m_rx(&rx) {}
    bool enabled() const { return true; }
    // The output is optional<T>, wrapped in the ready optional: an item gives an engaged inner
    // value, a closed channel an empty inner one, and an empty channel means not ready.
    std::optional<output> poll() {
        auto r = m_rx->try_recv();
        std::optional<output> out;
        if (r) {
            out.emplace(std::in_place, std::move(*r));
        } else if (r.error() == TryRecvError::closed) {
            // Engaged outer, empty inner: the closed report counts as ready and can win the round.
            out.emplace();
        }
        return out;
    }
    WaitSource& source() { return m_rx->source(); }

private:
    Rx* m_rx;
};

// Receive items only: a closed channel disables the branch.
template <class Rx>
class RecvSomeBranch {
public:
    using output = typename decltype(std::declval<Rx&>().try_recv())::value_type;
    explicit RecvSomeBranch(Rx& rx) : m_rx(&rx) {}
    bool enabled() const { return m_open; }
    // Once the channel reports closed, m_open turns false, so later rounds skip this branch and do
    // not park on it; this poll returns nothing.
    std::optional<output> poll() {
        auto r = m_rx->try_recv();
        if (r) return std::optional<output>(std::move(*r));
        if (r.error() == TryRecvError::closed) m_open = false;
        return std::nullopt;
    }
    WaitSource& source() { return m_rx->source(); }

private:
    Rx* m_rx;
    bool m_open = true;
};

template <class T>
class BroadcastBranch {
public:
    using output = Result<T, BroadcastRecvError>;
    explicit BroadcastBranch(BroadcastReceiver<T>& rx) : m_rx(&rx) {}
    bool enabled() const { return true; }
    std::optional<output> poll() {
        auto r = m_rx->try_recv();
        // Only an empty receiver means not ready; any other error is returned as the branch's
        // output so the caller sees it.
        if (!r && r.error().kind == BroadcastRecvError::Kind::empty) return std::nullopt;
        return std::optional<output>(std::move(r));
    }
    WaitSource& source() { return m_rx->source(); }

private:
    BroadcastReceiver<T>* m_rx;
};

template <class T>
class OneshotBranch {
public:
    using output = Result<T, OneshotError>;
    explicit OneshotBranch(OneshotReceiver<T>& rx) : m_rx(&rx) {}
    bool enabled() const { return true; }
    std::optional<output> poll() {
        auto r = m_rx->try_recv();
        // As with broadcast: only empty means not ready, any other error is the branch's output.
        if (!r && r.error() == OneshotError::empty) return std::nullopt;
        return std::optional<output>(std::move(r));
    }
    WaitSource& source() { return m_rx->source(); }

private:
    OneshotReceiver<T>* m_rx;
};

template <class T>
class ChangedBranch {
public:
    using output = bool;  // false: the sender is gone
    explicit ChangedBranch(WatchReceiver<T>& rx) : m_rx(&rx) {}
    bool enabled() const { return true; }
    std::optional<output> poll() {
        // A change is checked before the sender's absence, so a last value sent just before the
        // sender went still reports true first; borrow_and_update marks it seen so the next round
        // does not report it again.
        if (m_rx->has_changed()) {
            (void)m_rx->borrow_and_update();
            return true;
        }
        if (m_rx->sender_gone()) return false;
        return std::nullopt;
    }
    WaitSource& source() { return m_rx->source(); }

private:
    WatchReceiver<T>* m_rx;
};

class UntilBranch {
public:
    using output = time::Instant;  // the deadline
    // Owns its deadline source, built with the branch, so the timer lives in select's frame for as
    // long as the branch does.
    UntilBranch(time::Clock& clock, time::Instant deadline)
        : m_source(std::make_unique<DeadlineSource>(clock, deadline)) {}
    bool enabled() const { return true; }
    std::optional<output> poll() {
        // Once expired the branch stays ready; each poll returns the same deadline.
        if (m_source->expired()) return m_source->deadline();
        return std::nullopt;
    }
    WaitSource& source() { return *m_source; }

private:
    std::unique_ptr<DeadlineSource> m_source;
};

class TickBranch {
public:
    using output = time::Instant;  // the tick's scheduled instant
    explicit TickBranch(Interval& interval) : m_interval(&interval) {}
    bool enabled() const { return true; }
    // Polling takes the due tick; since a round stops at the first ready branch, branches after
    // the winner are never polled and keep their ticks.
    std::optional<output> poll() { return m_interval->try_tick(); }
    WaitSource& source() { return m_interval->source(); }

private:
    Interval* m_interval;
};

template <class T>
class JoinBranch {
public:
    using output = Result<T, TaskError>;
    explicit JoinBranch(JoinHandle<T>& h) : m_handle(&h) {}
    bool enabled() const { return true; }
    // Ready only once the task has finished; the join result then carries its value or TaskError.
    std::optional<output> poll() { return m_handle->try_join(); }
    WaitSource& source() { return m_handle->source(); }

private:
    JoinHandle<T>* m_handle;
};

class CancelledBranch {
public:
    using output = std::monostate;
    // Keeps its own copy of the token, so the branch does not depend on the caller's token object.
    explicit CancelledBranch(const CancelToken& token) : m_token(token) {}
    bool enabled() const { return true; }
    std::optional<output> poll() {
        if (m_token.is_cancelled()) return std::monostate{};
        return std::nullopt;
    }
    WaitSource& source() { return m_token.source(); }

private:
    CancelToken m_token;
};

}  // namespace detail

// ---------------------------------------------------------------- branches

template <class T>
detail::RecvBranch<BoundedReceiver<T>> recv(BoundedReceiver<T>& rx) {
    return detail::RecvBranch<BoundedReceiver<T>>(rx);
}
template <class T>
detail::RecvBranch<UnboundedReceiver<T>> recv(UnboundedReceiver<T>& rx) {
    return detail::RecvBranch<UnboundedReceiver<T>>(rx);
}
template <class T>
detail::RecvSomeBranch<BoundedReceiver<T>> recv_some(BoundedReceiver<T>& rx) {
    return detail::RecvSomeBranch<BoundedReceiver<T>>(rx);
}
template <class T>
detail::RecvSomeBranch<UnboundedReceiver<T>> recv_some(UnboundedReceiver<T>& rx) {
    return detail::RecvSomeBranch<UnboundedReceiver<T>>(rx);
}
template <class T>
detail::BroadcastBranch<T> recv(BroadcastReceiver<T>& rx) {
    return detail::BroadcastBranch<T>(rx);
}
template <class T>
detail::OneshotBranch<T> recv(OneshotReceiver<T>& rx) {
    return detail::OneshotBranch<T>(rx);
}
template <class T>
detail::ChangedBranch<T> changed(WatchReceiver<T>& rx) {
    return detail::ChangedBranch<T>(rx);
}
inline detail::UntilBranch until(time::Clock& clock, time::Instant deadline) { return {clock, deadline}; }
// The deadline is fixed from clock.now() when the branch is built, not when select starts polling.
inline detail::UntilBranch after(time::Clock& clock, time::Duration d) { return {clock, clock.now() + d}; }
inline detail::TickBranch tick(Interval& interval) { return detail::TickBranch(interval); }
template <class T>
detail::JoinBranch<T> join(JoinHandle<T>& handle) {
    return detail::JoinBranch<T>(handle);
}
inline detail::CancelledBranch cancelled(const CancelToken& token) { return detail::CancelledBranch(token); }

// ---------------------------------------------------------------- select

namespace detail {

// `generator` null: biased when `order` says so, else the per-thread generator.
template <class... Branches>
Task<std::variant<typename Branches::output...>> select_rounds(SelectOrder order, std::minstd_rand* generator,
                                                               Branches... branches) {
    constexpr std::size_t N = sizeof...(Branches);
    static_assert(N > 0, "select needs a branch");
    using Out = std::variant<typename Branches::output...>;
    // The branches move into the coroutine frame, so their state (a disabled recv_some, a deadline
    // source) persists across rounds.
    std::tuple<Branches...> bs(std::move(branches)...);
    while (true) {
        // A new start is drawn for every round; with N = 5 and start 3 the round polls 3, 4, 0, 1,
        // 2.
        const std::size_t start = generator != nullptr         ? random_index(*generator, N)
                                  : order == SelectOrder::biased ? 0
                                                                 : random_index(N);
        std::optional<Out> out;
        bool any_enabled = false;
        // A templated lambda, so each branch is handled with its own type and the output goes into
        // the variant alternative at its own index I.
        auto poll_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            auto& b = std::get<I>(bs);
            if (!b.enabled()) return;
            auto v = b.poll();
            if (v) {
                out.emplace(std::in_place_index<I>, std::move(*v));
            } else if (b.enabled()) {
                any_enabled = true;
            }
        };
        // Stops at the first ready branch, so the branches after it are not polled and lose
        // nothing.
        for (std::size_t k = 0; k < N && !out; ++k) {
            const std::size_t idx = (start + k) % N;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((I == idx ? poll_one(std::integral_constant<std::size_t, I>{}) : void()), ...);
            }(std::make_index_sequence<N>{});
        }
        if (out) co_return std::move(*out);
        // Nothing ready and nothing left to wait on would park forever, so select throws; inside a
        // task this becomes a fault.
        if (!any_enabled) throw std::logic_error("select: every branch is disabled");
        // Gathers the sources of the enabled branches only, so n may be less than N.
        std::array<detail::WaitSource*, N> sources{};
        std::size_t n = 0;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((std::get<I>(bs).enabled() ? (void)(sources[n++] = &std::get<I>(bs).source()) : void()), ...);
        }(std::make_index_sequence<N>{});
        // Wakes when any gathered source signals; the loop then polls a fresh round, which may
        // again find nothing ready and park once more.
        co_await park(std::span<WaitSource* const>(sources.data(), n));
    }
}

}  // namespace detail

template <class... Branches>
Task<std::variant<typename Branches::output...>> select(SelectOrder order, Branches... branches) {
    return detail::select_rounds(order, nullptr, std::move(branches)...);
}

// SelectOrder::random with the round starts drawn from `generator`, so that a
// seeded generator makes the choices repeatable; it must outlive the select.
template <class... Branches>
Task<std::variant<typename Branches::output...>> select(std::minstd_rand& generator, Branches... branches) {
    return detail::select_rounds(SelectOrder::random, &generator, std::move(branches)...);
}

}  // namespace vk::async
