/*
 * Shared one-shot reply state: each TidewireReply holder counts itself in m_answering under the
 * state's mutex, and TidewireFuture takes the stored reply out. Storing a reply marks the state
 * answered, unlocks any attached GATT-operation guard and wakes parked waiters. If the count
 * reaches zero with no reply stored, the last holder stores Err "Channel closed".
 */
#include "tidewire/src/corebluetooth/future.hpp"

#include <fmt/core.h>

#include <stdexcept>
#include <utility>

namespace tidewire::corebluetooth {

// The final else is reached only by reply::Err, the last alternative the earlier branches leave.
std::string debug(const CoreBluetoothReply& reply) {
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, reply::AdapterState>) {
                return fmt::format("AdapterState({})", r.state);
            } else if constexpr (std::is_same_v<R, reply::ScanPublication>) {
                return fmt::format("ScanPublication(ScanPublication {{ retrieval_generation: {}, public_generation: {} }})",
                                   r.publication.retrieval_generation, r.publication.public_generation);
            } else if constexpr (std::is_same_v<R, reply::ReadResult>) {
                return "ReadResult(" + api::debug_bytes(r.value) + ")";
            } else if constexpr (std::is_same_v<R, reply::Connected>) {
                std::string services;
                for (const auto& s : r.services) {
                    if (!services.empty()) services += ", ";
                    services += s.uuid.to_string();
                }
                return "Connected({" + services + "})";
            } else if constexpr (std::is_same_v<R, reply::State>) {
                return fmt::format("State({})", r.state);
            } else if constexpr (std::is_same_v<R, reply::Ok>) {
                return "Ok";
            } else {
                return fmt::format("Err(\"{}\")", r.text);
            }
        },
        reply);
}

void TidewireFutureState::set_reply_locked(CoreBluetoothReply reply) {
    // Refused only while a reply is still stored; once try_take has emptied the slot, a later
    // reply is accepted.
    if (m_reply) throw std::logic_error(std::string(SET_REPLY_TWICE));
    m_reply = std::move(reply);
    m_answered = true;
    // The guard is moved out and the optional cleared before unlocking, so the state never holds a
    // guard that was already released.
    if (m_guard) {
        auto guard = std::move(*m_guard);
        m_guard.reset();
        guard.unlock();
    }
    m_waiters.wake_all_locked();
}

TidewireReply::TidewireReply(std::shared_ptr<TidewireFutureState> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->m_answering;
}

TidewireReply::TidewireReply(const TidewireReply& o) : m_state(o.m_state) {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->m_answering;
}

// By-value argument plus swap: the old state goes to o, whose destructor drops it.
TidewireReply& TidewireReply::operator=(TidewireReply o) noexcept {
    std::swap(m_state, o.m_state);
    return *this;
}

TidewireReply::~TidewireReply() { drop(); }

void TidewireReply::drop() noexcept {
    // Emptying m_state first makes a second drop (set_reply, then the destructor) a no-op.
    auto state = std::move(m_state);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    // E.g. two copies: the first drop takes the count from 2 to 1 and stores nothing, the second
    // takes it from 1 to 0 and stores Err.
    if (--state->m_answering == 0 && !state->m_answered) {
        state->set_reply_locked(reply::Err{std::string(CHANNEL_CLOSED)});
    }
}

void TidewireReply::set_reply(CoreBluetoothReply reply) && {
    // If set_reply_locked throws, drop() is skipped and the destructor releases this reference
    // later.
    auto state = m_state;
    {
        std::lock_guard lock(state->mutex);
        state->set_reply_locked(std::move(reply));
    }
    drop();
}

bool TidewireReply::attach_completion_guard(CompletionGuard guard) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->m_answered || m_state->m_guard) return false;
    m_state->m_guard.emplace(std::move(guard));
    return true;
}

TidewireFuture::TidewireFuture() : m_state(std::make_shared<TidewireFutureState>()) {}

TidewireReply TidewireFuture::reply_handle() const { return TidewireReply(m_state); }

std::optional<CoreBluetoothReply> TidewireFuture::try_take() const {
    std::lock_guard lock(m_state->mutex);
    // Moving from an optional leaves it engaged, hence the explicit reset.
    auto out = std::move(m_state->m_reply);
    m_state->m_reply.reset();
    return out;
}

vk::async::Task<CoreBluetoothReply> TidewireFuture::wait() const {
    // The coroutine frame keeps its own copy, so the state outlives the caller's future while the
    // task is suspended.
    const TidewireFuture self = *this;
    while (true) {
        // The reply is taken only after the task resumes, so a wait abandoned while parked leaves
        // the reply stored.
        auto taken = self.try_take();
        if (taken) co_return std::move(*taken);
        co_await vk::async::detail::park(self.m_state->m_source);
    }
}

}  // namespace tidewire::corebluetooth
