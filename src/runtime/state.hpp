#pragma once
// The runtime module's part of the shared application state (reached through
// sync::Shared<RuntimePart>): the runtime snapshot, whose only writer is the
// coordinator, the coordinator's handle, and the enter-action policy cell the
// coordinator keeps in step (the hotkey engine's). The snapshot is a cell of
// its own: the coordinator's thread shares it, and the part owns that thread
// through the handle, so the thread must not own the part.

#include "base/sync/mutex.hpp"
#include "hotkey_engine/engine.hpp"
#include "runtime/queue.hpp"
#include "runtime/snapshot.hpp"

#include <memory>
#include <optional>

namespace vk::runtime {

using SnapshotCell = std::shared_ptr<sync::Mutex<RuntimeSnapshot>>;

struct RuntimePart {
    SnapshotCell snapshot = std::make_shared<sync::Mutex<RuntimeSnapshot>>();
    hotkey_engine::EnterActionPolicyCell enter_action_policy = std::make_shared<std::atomic<std::uint8_t>>(0);
    // The coordinator's handle while it runs (coordinator.hpp).
    sync::Mutex<std::optional<RuntimeCoordinatorHandle>> coordinator;
};

}  // namespace vk::runtime
