/*
 * Hands one request to the worker over a copy of the shared request channel, and turns a closed
 * channel into a channel-closed error.
 */
#include "tidewire/src/corebluetooth/internal.hpp"

namespace tidewire::corebluetooth {

vk::async::Task<Result<void>> send_request(const RequestSender& sender, CoreBluetoothMessage message) {
    RequestSender tx = sender;
    auto sent = co_await tx.send(std::move(message));
    if (!sent) co_return std::unexpected(Error::channel_closed());
    co_return Result<void>{};
}

}  // namespace tidewire::corebluetooth
