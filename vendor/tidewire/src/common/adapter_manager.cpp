/*
 * Keeps the peripheral handles in eight shards keyed by a hash seeded once per process. Each shard
 * has its own shared mutex, so operations on ids in different shards do not contend. The top byte
 * of the hash picks the shard, while each shard's unordered_map uses the full hash for its
 * buckets. emit removes a disconnected id from its shard before the event is broadcast.
 */
#include "tidewire/src/common/adapter_manager.hpp"

#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"

#include <cstring>
#include <mutex>
#include <utility>

namespace tidewire::common {

namespace {

std::uint64_t process_hash_seed() {
    // A function-local static is initialised once, even under concurrent first calls. So every
    // hash in the process uses the same seed, and equal ids always land in the same shard and
    // bucket.
    static const std::uint64_t seed = [] {
        const auto bytes = vk::crypto::random_array<8>();
        std::uint64_t out = 0;
        std::memcpy(&out, bytes.data(), sizeof out);
        return out;
    }();
    return seed;
}

}  // namespace

std::size_t SeededIdHash::operator()(const api::PeripheralId& id) const noexcept {
    // FNV-1a from the seed, then a finaliser so that every bit of the seed
    // reaches the low bits the shard and bucket choices use.
    std::uint64_t h = process_hash_seed() ^ 1469598103934665603ull;
    for (std::uint8_t b : id.uuid.bytes) h = (h ^ b) * 1099511628211ull;
    // This shift-multiply-shift step spreads the high bits of the FNV state downward, so the low
    // bits also depend on every input byte and on the seed.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

AdapterManager::AdapterManager()
    : m_central_events(vk::async::broadcast<api::CentralEvent>(CENTRAL_EVENT_CAPACITY).first) {}

AdapterManager::Shard& AdapterManager::shard(const api::PeripheralId& id) {
    // Shifting by 56 leaves the top 8 bits (0 to 255), and % 8 maps them to a shard. For example,
    // a top byte of 0xa3 (163) selects shard 3. Using the high bits keeps the shard choice
    // independent of the low bits the buckets use.
    return m_shards[(SeededIdHash{}(id) >> 56) % SHARDS];
}

const AdapterManager::Shard& AdapterManager::shard(const api::PeripheralId& id) const {
    return m_shards[(SeededIdHash{}(id) >> 56) % SHARDS];
}

void AdapterManager::add_peripheral(corebluetooth::Peripheral peripheral) {
    const api::PeripheralId id = peripheral.id();
    Shard& s = shard(id);
    std::unique_lock lock(s.mutex);
    // insert_or_assign overwrites a handle already stored under the same id instead of keeping the
    // old one.
    s.map.insert_or_assign(id, std::move(peripheral));
}

std::optional<corebluetooth::Peripheral> AdapterManager::peripheral(const api::PeripheralId& id) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    // The handle is returned by value from inside the shared lock, so the caller keeps its copy
    // after the lock is released.
    return it->second;
}

std::vector<corebluetooth::Peripheral> AdapterManager::peripherals() const {
    std::vector<corebluetooth::Peripheral> out;
    for (const Shard& s : m_shards) {
        std::shared_lock lock(s.mutex);
        // Shards are locked one after another. The result is therefore not a single snapshot
        // across shards, and an insert into a shard already visited is missed.
        for (const auto& [_, p] : s.map) out.push_back(p);
    }
    return out;
}

void AdapterManager::emit(api::CentralEvent event) {
    if (const auto* gone = std::get_if<api::DeviceDisconnected>(&event)) {
        std::optional<corebluetooth::Peripheral> removed;
        Shard& s = shard(gone->id);
        {
            std::unique_lock lock(s.mutex);
            auto it = s.map.find(gone->id);
            if (it != s.map.end()) {
                removed.emplace(std::move(it->second));
                s.map.erase(it);
            }
        }
        // The map's handle is dropped outside the shard's lock.
    }
#pragma GCC diagnostic push
// GCC 12 reports the event a failed send hands back as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    auto sent = m_central_events.send(std::move(event));
    // A failed send hands the event back in error(), which is why it can still be described in the
    // log.
    if (!sent) {
        // Nothing in the program subscribes: every event ends here.
        VK_LOG_TARGET(vk::log::Level::trace, ADAPTER_MANAGER_TARGET, "Lost central event, while nothing subscribed: {}",
                      api::debug(sent.error()));
    }
#pragma GCC diagnostic pop
}

}  // namespace tidewire::common
