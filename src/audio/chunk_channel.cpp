/*
 * Adapts the sending handle of the bounded chunk queue to ChunkSink: each send reserves a slot
 * without waiting, then sends through that reservation.
 */
#include "audio/chunk_channel.hpp"

#include "base/async/channel.hpp"

namespace vk::audio {
namespace {

class ChannelChunkSink final : public ChunkSink {
public:
    explicit ChannelChunkSink(ChunkSender sender) : m_sender(std::move(sender)) {}

    SendOutcome try_send(const AudioChunk& chunk) override {
        auto permit = m_sender.try_reserve();
        if (!permit) {
            // Any reservation error other than full is reported as closed.
            return permit.error() == async::TryReserveError::full ? SendOutcome::full : SendOutcome::closed;
        }
        std::move(*permit).send(chunk);
        return SendOutcome::sent;
    }

private:
    ChunkSender m_sender;
};

}  // namespace

std::shared_ptr<ChunkSink> make_chunk_sink(ChunkSender sender) {
    return std::make_shared<ChannelChunkSink>(std::move(sender));
}

}  // namespace vk::audio
