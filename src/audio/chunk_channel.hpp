#pragma once
// The chunk queue of a capture stream is the runtime's bounded channel of
// AudioChunk (capacity COMPUTER_CHUNK_QUEUE_CAPACITY for the computer
// microphone). This header names it without pulling the channel, and Asio,
// into its includers; whoever creates the queue includes
// "base/async/channel.hpp" and calls vk::async::bounded<AudioChunk>(n).

#include "audio/audio_chunk.hpp"
#include "audio/capture_pipeline.hpp"

#include <memory>

namespace vk::async {
template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
}  // namespace vk::async

namespace vk::audio {

using ChunkSender = async::BoundedSender<AudioChunk>;
using ChunkReceiver = async::BoundedReceiver<AudioChunk>;

// A ChunkSink over one sending handle of the queue: reserves a slot without
// waiting and sends through the reservation. Real-time safe.
[[nodiscard]] std::shared_ptr<ChunkSink> make_chunk_sink(ChunkSender sender);

}  // namespace vk::audio
