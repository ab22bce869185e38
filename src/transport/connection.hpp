#pragma once
// The operations on the speech connection's record (TransportControl): the
// published snapshot and the connection lease a recording session sends
// through (requests and disconnects: connect/connect.hpp). Each takes the record (the
// application state's transport part); those that tell the pages also take the
// application handle.

#include "error/app_error.hpp"
#include "transport/control.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vk::shell {
class App;
}

namespace vk::transport {

inline constexpr std::string_view TRANSPORT_STATE_CHANGED_EVENT = "transport-state-changed";
inline constexpr std::string_view LOG_MUTATION_LOCK_POISONED = "transport mutation lock poisoned";
inline constexpr std::string_view LOG_SNAPSHOT_LOCK_POISONED = "transport snapshot lock poisoned";

// {"status":…,"error_code":…,"last_error":…}
[[nodiscard]] std::string snapshot_json(const TransportSnapshot& snapshot);

// The caller holds mutation_lock. Stores the snapshot when it differs, always
// hands it to the watch, and emits "transport-state-changed" when it changed.
void publish_snapshot_locked(shell::App& app, TransportControl& control, const TransportSnapshot& snapshot);
// Publishes only while `generation` is the current one; false otherwise (and
// on a poisoned mutation lock), the snapshot dropped.
bool publish_snapshot_for_generation(shell::App& app, TransportControl& control, std::uint64_t generation,
                                     const TransportSnapshot& snapshot);

[[nodiscard]] std::optional<TransportSnapshot> current_transport_snapshot(TransportControl& control);
// A poisoned snapshot lock is the Network error "mutex poisoned: " + the lock's text.
[[nodiscard]] Result<TransportSnapshot, error::AppError> get_transport_snapshot(TransportControl& control);

// Takes each task handle out of its slot (writer, then reader) and aborts it,
// and drops the link probe; a poisoned slot is skipped. The caller holds
// mutation_lock.
void abort_spawned_tasks(TransportControl& control);

[[nodiscard]] std::optional<OutgoingSender> get_transport_sender(TransportControl& control);
// Under mutation_lock: the generation, then copies of the installed sender and
// closed flag; none when a slot is empty or a lock poisoned. The flag is not read.
[[nodiscard]] std::optional<TransportConnectionLease> get_transport_connection_lease(TransportControl& control);
// True only while the lease's generation is current, its sender feeds the
// installed queue, its flag is the installed flag, and that flag reads false.
[[nodiscard]] bool transport_connection_lease_is_current(TransportControl& control, const TransportConnectionLease& lease);

namespace detail {
// A borrowed callable; the step runs before the call returns.
class StepRef {
public:
    template <class F>
    explicit StepRef(F& f)
        : m_object(&f), m_call([](void* o, OutgoingSender& s) { (*static_cast<F*>(o))(s); }) {}
    void operator()(OutgoingSender& sender) const { m_call(m_object, sender); }

private:
    void* m_object;
    void (*m_call)(void*, OutgoingSender&);
};
// Runs the step under mutation_lock, sender and liveness when the lease is current.
bool run_if_current(TransportControl& control, const TransportConnectionLease& lease, StepRef step);
}  // namespace detail

// Runs `step(lease.sender)` while the three locks are held and the lease is
// current, so what the step enqueues lands on the connection current at that
// instant; none (the step dropped unrun) otherwise.
template <class Step>
auto with_current_transport_connection(TransportControl& control, const TransportConnectionLease& lease, Step&& step)
    -> std::optional<std::invoke_result_t<Step&, OutgoingSender&>> {
    using R = std::invoke_result_t<Step&, OutgoingSender&>;
    static_assert(!std::is_void_v<R>, "a send step answers whether it succeeded");
    std::optional<R> out;
    auto run = [&](OutgoingSender& sender) { out.emplace(step(sender)); };
    detail::run_if_current(control, lease, detail::StepRef(run));
    return out;
}

}  // namespace vk::transport
