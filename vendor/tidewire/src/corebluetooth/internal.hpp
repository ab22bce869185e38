#pragma once
// The worker's requests: one message per operation, each carrying the reply
// handle of the caller's TidewireFuture where the caller waits for an answer.

#include "tidewire/api.hpp"
#include "tidewire/error.hpp"
#include "tidewire/src/corebluetooth/future.hpp"

#include "base/async/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tidewire::corebluetooth {

inline constexpr std::size_t REQUEST_CHANNEL_CAPACITY = 256;

// What a connect discovers before it completes.
struct ConnectionDiscoveryPlan {
    // In the caller's order; absent means every service. Never empty when present.
    std::optional<std::vector<Uuid>> services;
    bool discover_descriptors = false;
};

namespace message {
struct GetAdapterState {
    TidewireReply future;
};
struct StartDiscovery {
    std::vector<Uuid> filter;  // may be empty
    TidewireReply future;
    std::uint64_t retrieval_generation = 0;
    bool scan = false;
};
struct StopDiscovery {};
struct ConnectPeripheral {
    Uuid peripheral;
    std::uint64_t lifecycle_token = 0;
    ConnectionDiscoveryPlan plan;
    TidewireReply future;
};
struct DisconnectPeripheral {
    Uuid peripheral;
    std::uint64_t lifecycle_token = 0;
    TidewireReply future;
};
// A characteristic request's target.
struct CharacteristicTarget {
    Uuid peripheral;
    std::uint64_t lifecycle_token = 0;
    Uuid service;
    Uuid characteristic;
};
struct ReadValue {
    CharacteristicTarget target;
    TidewireReply future;
};
struct WriteValue {
    CharacteristicTarget target;
    api::Bytes data;
    api::WriteType write_type = api::WriteType::WithResponse;
    TidewireReply future;
};
struct Subscribe {
    CharacteristicTarget target;
    TidewireReply future;
};
struct Unsubscribe {
    CharacteristicTarget target;
    TidewireReply future;
};
struct IsConnected {
    Uuid peripheral;
    std::uint64_t lifecycle_token = 0;
    TidewireReply future;
};
struct ReadDescriptorValue {
    CharacteristicTarget target;
    Uuid descriptor;
    TidewireReply future;
};
struct WriteDescriptorValue {
    CharacteristicTarget target;
    Uuid descriptor;
    api::Bytes data;
    TidewireReply future;
};
}  // namespace message

// Kinds in this order (the index is the kind number).
using CoreBluetoothMessage =
    std::variant<message::GetAdapterState, message::StartDiscovery, message::StopDiscovery,
                 message::ConnectPeripheral, message::DisconnectPeripheral, message::ReadValue, message::WriteValue,
                 message::Subscribe, message::Unsubscribe, message::IsConnected, message::ReadDescriptorValue,
                 message::WriteDescriptorValue>;

using RequestSender = vk::async::BoundedSender<CoreBluetoothMessage>;
using RequestReceiver = vk::async::BoundedReceiver<CoreBluetoothMessage>;

// Sends one request on a clone of `sender`, waiting while the channel is full.
// Fails with Other "Channel closed" when the worker's receiver is gone; the
// message (and the reply handle in it) is dropped then.
vk::async::Task<Result<void>> send_request(const RequestSender& sender, CoreBluetoothMessage message);

}  // namespace tidewire::corebluetooth
