#pragma once
// One-shot replies from the worker. A request carries a TidewireReply (the
// answering side's reference to a shared TidewireFutureState); the caller
// awaits the TidewireFuture of the same state. The answering side stores
// exactly one reply, which releases the GATT-operation guard attached to the
// state and wakes the waiting task. When the last answering-side reference
// goes away without a reply (a request dropped in the channel, a pending
// slot cleared), the state answers Err "Channel closed" itself: no future
// stays pending and no guard stays held.

#include "tidewire/api.hpp"
#include "tidewire/error.hpp"

#include "base/async/detail/park.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace tidewire::corebluetooth {

namespace reply {
struct AdapterState {
    std::int64_t state;  // the raw manager state
    bool operator==(const AdapterState&) const = default;
};
struct ScanPublication {
    api::ScanPublication publication;
    bool operator==(const ScanPublication&) const = default;
};
struct ReadResult {
    api::Bytes value;
    bool operator==(const ReadResult&) const = default;
};
struct Connected {
    std::set<api::Service> services;
    bool operator==(const Connected&) const = default;
};
struct State {
    std::int64_t state;  // the raw peripheral state: 0 disconnected ... 3 disconnecting
    bool operator==(const State&) const = default;
};
struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Err {
    std::string text;
    bool operator==(const Err&) const = default;
};
}  // namespace reply

using CoreBluetoothReply = std::variant<reply::AdapterState, reply::ScanPublication, reply::ReadResult,
                                        reply::Connected, reply::State, reply::Ok, reply::Err>;
// "AdapterState(5)", "ReadResult([1, 2])", "Err(\"text\")", ...
[[nodiscard]] std::string debug(const CoreBluetoothReply& reply);

inline constexpr std::string_view SET_REPLY_TWICE = "set_reply_msg called multiple times on the same future.";

// The guard of a peripheral's GATT-operation lock.
using CompletionGuard = vk::async::Mutex<>::Guard;

class TidewireFutureState {
public:
    TidewireFutureState() = default;
    TidewireFutureState(const TidewireFutureState&) = delete;
    TidewireFutureState& operator=(const TidewireFutureState&) = delete;
    // A guard still attached (the state dropped unanswered) is released here.
    ~TidewireFutureState() = default;

private:
    friend class TidewireFuture;
    friend class TidewireReply;

    // With `mutex` held: stores the reply (a reply not yet taken is a fault),
    // releases the guard, wakes the waiter.
    void set_reply_locked(CoreBluetoothReply reply);

    std::mutex mutex;
    std::optional<CoreBluetoothReply> m_reply;
    bool m_answered = false;
    std::optional<CompletionGuard> m_guard;
    std::size_t m_answering = 0;
    vk::async::detail::WaitList m_waiters;
    std::function<bool()> m_ready = [this] { return m_reply.has_value(); };
    vk::async::detail::ListSource m_source{mutex, m_waiters, m_ready};
};

// The answering side. Copies are further holders of the same state.
class TidewireReply {
public:
    TidewireReply(const TidewireReply& o);
    TidewireReply(TidewireReply&& o) noexcept = default;
    TidewireReply& operator=(TidewireReply o) noexcept;
    ~TidewireReply();

    // Answers the request and lets go of this reference. A second reply while
    // the first is still stored is a fault (std::logic_error).
    void set_reply(CoreBluetoothReply reply) &&;
    // Attaches the GATT-operation guard; refused (false, the guard is
    // released) once a reply was stored or a guard is attached already.
    bool attach_completion_guard(CompletionGuard guard);
    // Whether both refer to one state.
    [[nodiscard]] bool same_state(const TidewireReply& o) const { return m_state == o.m_state; }

private:
    friend class TidewireFuture;
    explicit TidewireReply(std::shared_ptr<TidewireFutureState> state);
    void drop() noexcept;
    std::shared_ptr<TidewireFutureState> m_state;
};

class TidewireFuture {
public:
    // A fresh, empty state.
    TidewireFuture();

    // A reference to the state for the request.
    [[nodiscard]] TidewireReply reply_handle() const;
    // The reply; waits until one is stored. Cancel-safe: a wait given up
    // (a time-out) leaves the state as it was, and a later wait gets the reply.
    vk::async::Task<CoreBluetoothReply> wait() const;
    // The reply if one is stored (taken out; the slot is empty again).
    [[nodiscard]] std::optional<CoreBluetoothReply> try_take() const;

private:
    std::shared_ptr<TidewireFutureState> m_state;
};

}  // namespace tidewire::corebluetooth
