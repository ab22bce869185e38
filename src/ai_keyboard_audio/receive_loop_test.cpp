/*
 * Drives the real listener thread through the testing Link over loopback UDP, with test keyboard
 * faces sending heartbeats, acknowledgements and audio. Runtime state is inspected under its lock.
 * Route establishes a route with one legacy heartbeat and then attaches a bounded chunk channel by
 * hand under SESSION. Every send is followed by a wait on the listener's heartbeat, audio or state
 * counters, so assertions see settled state. The cases cover sequence placement, silence caps,
 * prebuffer trimming, session filtering, error text, channel backpressure, acknowledgement
 * retention, route generations, a poisoned lock and allocation-free packet handling.
 */
#include "ai_keyboard_audio/testing.hpp"

#include "base/async/channel.hpp"
#include "base/log/log.hpp"
#include "base/sync/testing.hpp"

#include <atomic>
#include <numeric>

namespace vk_test {
// Set and read by the allocation test at the end, which counts allocations on the listener thread
// while g_counting is true.
extern std::atomic<bool> g_counting;
extern std::atomic<std::size_t> g_listener_allocations;
}  // namespace vk_test

namespace vk::ai_keyboard_audio {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace receive_loop_cases {

using testing::Link;
using testing::free_port;
namespace peer = peers::keyboard;

constexpr std::uint64_t SESSION = 77;

// A keyboard on a route, a listener and a recording stream attached by hand.
struct Route {
    // capacity is the chunk channel's size in chunks. The first heartbeat is awaited so a route
    // exists before any audio; without one, audio is counted but never delivered.
    Route(std::size_t capacity = 500) {
        port = free_port();
        EXPECT_TRUE(link.ensure(port));
        face = std::make_unique<peer::WifiFace>(net::Ipv4Endpoint{net::IPV4_LOOPBACK, port});
        face->send_heartbeat({});
        EXPECT_TRUE(link.wait_heartbeats(1));
        auto [tx, rx] = async::bounded<audio::AudioChunk>(capacity);
        chunks.emplace(std::move(rx));
        auto g = link.lock();
        g->chunk_sender = std::make_shared<ChunkSender>(std::move(tx));
        g->stream_id = 1;
        g->active_session = SESSION;
    }

    // Packet `seq` of the session, every sample `value`, sent and waited for.
    void audio(std::uint32_t seq, std::uint32_t capture_ms, std::int16_t value, std::uint64_t session = SESSION) {
        const std::vector<std::int16_t> samples(320, value);
        const std::uint64_t seen = link.audio_seen();
        face->send(peer::audio_packet(session, seq, capture_ms, samples));
        // Waiting for the listener's audio count to pass its previous value means the packet has
        // been fully handled when this returns.
        ASSERT_TRUE(link.wait_audio(seen + 1));
    }
    // The samples delivered since the last call.
    std::vector<float> delivered() {
        std::vector<float> out;
        while (auto c = chunks->try_recv()) out.insert(out.end(), c->begin(), c->end());
        taken += out.size();
        return out;
    }
    // Every sample handed to the stream so far, pending ones included.
    std::size_t total() {
        (void)delivered();
        // Adds samples still short of a 512-sample chunk, so the total covers everything handed to
        // the stream.
        return taken + link.lock()->pending_samples.size();
    }
    std::size_t taken = 0;

    Link link;
    std::uint16_t port = 0;
    std::unique_ptr<peer::WifiFace> face;
    std::optional<async::BoundedReceiver<audio::AudioChunk>> chunks;
};

// Same divisor as the listener's conversion, so comparisons are exact.
float level(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }

// The samples as runs of (value, count).
std::vector<std::pair<float, std::size_t>> runs(const std::vector<float>& s) {
    std::vector<std::pair<float, std::size_t>> out;
    for (float f : s) {
        // Consecutive equal values extend the current run.
        if (!out.empty() && out.back().first == f) {
            ++out.back().second;
        } else {
            out.emplace_back(f, 1);
        }
    }
    return out;
}

TEST(KeyboardUdpReceiveLoop, SequenceGapsInsertSilenceAndStaleOrRepeatedPacketsAreDropped) {
    Route r;
    r.audio(7, 140, 1000);
    r.audio(8, 160, 2000);
    // Capture times 160 to 200 give (40 - 20) × 16 = 320 samples, equal to the one missing packet,
    // so the silence is 320.
    r.audio(10, 200, 3000);  // Gap, missing 1
    {
        auto g = r.link.lock();
        EXPECT_EQ(g->sequence_gap_packets, 1u);
        EXPECT_EQ(g->routed_packets, 3u);
        // 1280 samples were handed over and two 512-sample chunks left, so 256 remain pending.
        EXPECT_EQ(g->pending_samples.size(), 4 * 320 - 1024);
    }
    using Runs = std::vector<std::pair<float, std::size_t>>;
    // The two chunks hold 1024 samples: two packets, the silence, and the first 64 samples of
    // packet 10.
    EXPECT_EQ(runs(r.delivered()), (Runs{{level(1000), 320}, {level(2000), 320}, {0.0f, 320}, {level(3000), 64}}));

    r.audio(11, 220, 4000);
    r.audio(12, 240, 5000);
    r.audio(10, 260, 6000);  // OutOfOrder
    r.audio(12, 260, 7000);  // Duplicate
    // Capture time 9999 would mean seconds of silence if a Reset consulted the clock.
    r.audio(0, 9999, 8000);  // Reset: delivered, and never silence for its capture time
    auto g = r.link.lock();
    EXPECT_EQ(g->out_of_order_packets, 1u);
    EXPECT_EQ(g->sequence_resets, 1u);
    // The out-of-order packet and the duplicate.
    EXPECT_EQ(g->ignored_packets, 2u);
    EXPECT_EQ(g->sequence_gap_packets, 1u);
    EXPECT_EQ(g->routed_packets, 6u);
    EXPECT_EQ(g->last_delivered_sequence, 0u);
    // All eight were well formed and from the route, so all count, though only six were routed.
    EXPECT_EQ(g->packets, 8u);
    EXPECT_EQ(g->bytes, 8u * 640);
    EXPECT_EQ(g->last_peer, r.face->endpoint());
    EXPECT_EQ(g->prebuffer.size(), 7u * 320) << "six delivered packets and one packet of silence";
}

TEST(KeyboardUdpReceiveLoop, SilenceIsCappedAtTwoSecondsAndTheCaptureClockCounts) {
    Route r;
    r.audio(5, 100, 1);
    // 394 × 320 samples is capped at 32000. The capture times are only 20 ms apart, so the clock
    // adds nothing.
    r.audio(400, 120, 2);  // 394 missing: capped at 32000
    {
        auto g = r.link.lock();
        EXPECT_EQ(g->sequence_gap_packets, 394u);
        // 32640 samples were written and trimmed to 32000, so the front is still silence and the
        // back is packet 400.
        EXPECT_EQ(g->prebuffer.size(), 32000u);
        EXPECT_EQ(g->prebuffer.back(), level(2));
        EXPECT_EQ(g->prebuffer.front(), 0.0f);
    }
    // The stream side is not trimmed, so it received all 32640 samples.
    EXPECT_EQ(r.total(), 320 + 32000 + 320u);

    // In order, 25 ms apart: no silence; 26 ms: 6 ms of it (96 samples).
    r.audio(401, 145, 3);
    EXPECT_EQ(r.total(), 320 + 32000 + 2 * 320u);
    r.audio(402, 171, 4);
    EXPECT_EQ(r.total(), 320 + 32000 + 3 * 320u + 96);
    // A capture clock that runs backwards inserts nothing.
    r.audio(403, 100, 5);
    EXPECT_EQ(r.total(), 320 + 32000 + 4 * 320u + 96);
}

// 101 packets of 320 overflow 32000 by one packet, so packet 1 is dropped and packet 2 is at the
// front.
TEST(KeyboardUdpReceiveLoop, ThePrebufferKeepsTheNewestTwoSeconds) {
    Route r;
    for (std::uint32_t seq = 1; seq <= 101; ++seq) r.audio(seq, seq * 20, static_cast<std::int16_t>(seq));
    auto g = r.link.lock();
    ASSERT_EQ(g->prebuffer.size(), 32000u);
    EXPECT_EQ(g->prebuffer.front(), level(2));
    EXPECT_EQ(g->prebuffer.back(), level(101));
}

TEST(KeyboardUdpReceiveLoop, OtherSessionsAndUnattachedAudioAreOnlyCounted) {
    Route r;
    // Counted as a well-formed packet and its session recorded, but not routed.
    r.audio(1, 20, 9, SESSION + 1);
    {
        auto g = r.link.lock();
        EXPECT_EQ(g->ignored_packets, 1u);
        EXPECT_EQ(g->packets, 1u);
        EXPECT_EQ(g->routed_packets, 0u);
        EXPECT_EQ(g->last_packet_session, SESSION + 1);
        // Detaching clears the active session, so even SESSION audio is then ignored and the
        // prebuffer stays empty.
        g->detach_stream();
    }
    r.audio(2, 40, 9);
    EXPECT_EQ(r.link.lock()->ignored_packets, 2u);
    EXPECT_TRUE(r.link.lock()->prebuffer.empty());
}

TEST(KeyboardUdpReceiveLoop, ABadPacketSetsTheErrorOnlyForAnAttachedStreamAndNeverEndsTheLoop) {
    Route r;
    // The first byte is changed so the magic check fails.
    auto bad = peer::audio_packet(SESSION, 1, 20, std::vector<std::int16_t>(320, 0));
    bad[0] = 'X';
    const std::uint64_t seen = r.link.audio_seen();
    r.face->send(bad);
    ASSERT_TRUE(r.link.wait_audio(seen + 1));
    EXPECT_EQ(r.link.lock()->last_error, "键盘麦克风 UDP 包格式不正确：packet magic mismatch");
    r.audio(1, 20, 5);
    EXPECT_EQ(r.link.lock()->routed_packets, 1u);

    // Without an attached stream a bad packet leaves last_error unset.
    r.link.lock()->detach_stream();
    r.link.lock()->last_error.reset();
    const std::uint64_t before = r.link.audio_seen();
    r.face->send(bad);
    ASSERT_TRUE(r.link.wait_audio(before + 1));
    EXPECT_FALSE(r.link.lock()->last_error.has_value());
}

TEST(KeyboardUdpReceiveLoop, AClosedQueueDetachesTheStreamAndAFullOneLosesChunks) {
    // A channel that holds a single chunk.
    Route r(1);
    r.audio(1, 20, 1);
    r.audio(2, 40, 1);  // 640 samples: one chunk queued
    r.audio(3, 60, 1);
    // 1280 samples make a second chunk, which finds the first still queued and is dropped.
    r.audio(4, 80, 1);  // the second chunk finds the queue full
    EXPECT_EQ(r.link.lock()->chunk_sender != nullptr, true);
    EXPECT_EQ(r.delivered().size(), 512u);

    // Dropping the receiver lets the next chunk send find it gone.
    r.chunks.reset();
    r.audio(5, 100, 1);
    r.audio(6, 120, 1);
    auto g = r.link.lock();
    EXPECT_EQ(g->chunk_sender, nullptr);
    EXPECT_FALSE(g->active_session.has_value());
    EXPECT_FALSE(g->stream_id.has_value());
    // Detaching also resets routed_packets and clears pending samples.
    EXPECT_EQ(g->routed_packets, 0u);
    EXPECT_TRUE(g->pending_samples.empty());
    EXPECT_FALSE(g->prebuffer.empty()) << "the prebuffer stays";
}

TEST(KeyboardUdpReceiveLoop, AcknowledgementsAreKeptFromTheRouteOnlyNewestEight) {
    Route r;
    const std::uint64_t generation = r.link.lock()->route_generation;
    // Same address, different port from the route: its acknowledgement is refused because the
    // whole endpoint must match.
    peer::WifiFace other({net::IPV4_LOOPBACK, r.port});
    auto command = [](std::uint32_t seq) { return build_control_command(ControlAction::keepalive, SESSION, seq, nullptr); };
    other.send(peer::acknowledgement(command(100), 0, nullptr));
    // Nine acknowledgements with a limit of eight keep sequences 2 to 9.
    for (std::uint32_t seq = 1; seq <= 9; ++seq) r.face->send(peer::acknowledgement(command(seq), 0, nullptr));
    ASSERT_TRUE(r.link.wait([](const KeyboardAudioRuntime& rt) {
        return !rt.acknowledgements.empty() && rt.acknowledgements.back().sequence == 9;
    }));
    auto g = r.link.lock();
    ASSERT_EQ(g->acknowledgements.size(), 8u);
    EXPECT_EQ(g->acknowledgements.front().sequence, 2u);
    for (const auto& ack : g->acknowledgements) {
        EXPECT_NE(ack.sequence, 100u) << "another port is not the route";
        EXPECT_EQ(ack.route_generation, generation);
        EXPECT_EQ(ack.sender, r.face->endpoint());
        // Keepalive travels as action 3.
        EXPECT_EQ(ack.action, 3);
    }
}

// Counts generations across legacy, authenticated and changed routes. Once authenticated, refused
// heartbeats are not counted, and audio is accepted only from the route's address. A listener
// restart keeps the authenticated state until the credentials change.
TEST(KeyboardUdpReceiveLoop, EachRouteChangeOpensAGenerationAndForgedSendersAreRefused) {
    Link link;
    const std::uint16_t port = free_port();
    auto c = testing::peer_credentials();
    link.configure(c);
    ASSERT_TRUE(link.ensure(port));
    peer::WifiFace a({net::IPV4_LOOPBACK, port});
    peer::WifiFace b({net::IPV4_LOOPBACK, port});
    auto generation = [&] { return link.lock()->route_generation; };
    const std::uint64_t g0 = generation();

    a.send_heartbeat({});  // legacy
    ASSERT_TRUE(link.wait_heartbeats(1));
    EXPECT_EQ(generation(), g0 + 1);
    a.send_heartbeat({});
    ASSERT_TRUE(link.wait_heartbeats(2));
    EXPECT_EQ(generation(), g0 + 1) << "the same sender keeps its generation";
    b.send_heartbeat({});
    ASSERT_TRUE(link.wait_heartbeats(3));
    EXPECT_EQ(generation(), g0 + 2);
    EXPECT_EQ(link.lock()->route, b.endpoint());

    b.set_credentials(c);
    // Same endpoint as before, but now authenticated, which differs from the legacy route and
    // opens a generation.
    b.send_heartbeat({.signed_control = true});
    ASSERT_TRUE(link.wait_heartbeats(4));
    EXPECT_EQ(generation(), g0 + 3) << "authenticated now";
    b.send_heartbeat({.signed_control = true});
    ASSERT_TRUE(link.wait_heartbeats(5));
    EXPECT_EQ(generation(), g0 + 3);
    {
        auto g = link.lock();
        EXPECT_TRUE(g->route_authenticated);
        EXPECT_TRUE(g->signed_control_required);
        EXPECT_EQ(g->route_key_epoch, 7);
    }
    // Only the signed-control bit changed.
    b.send_heartbeat({.signed_control = false});
    ASSERT_TRUE(link.wait_heartbeats(6));
    EXPECT_EQ(generation(), g0 + 4) << "the signed-control bit is part of the route";

    // An invalid extension and a legacy heartbeat are refused once authenticated.
    b.send_heartbeat({}, peer::HeartbeatFault::bad_tag);
    a.send_heartbeat({});
    // A different device is refused too.
    peer::WifiFace intruder({net::IPV4_LOOPBACK, port});
    auto other_device = c;
    other_device.device_identity[0] ^= 0xFF;
    intruder.set_credentials(other_device);
    intruder.send_heartbeat({});
    // If any of the three refused heartbeats had been counted, this one would not be the seventh.
    b.send_heartbeat({});  // a marker that the three before were handled
    ASSERT_TRUE(link.wait_heartbeats(7));
    EXPECT_EQ(link.lock()->route, b.endpoint());
    EXPECT_EQ(link.lock()->wifi_control_heartbeat_count, 7u);

    // Audio from another address than the route's is refused, whatever its port.
    peer::WifiFace forged({net::IPV4_LOOPBACK, port}, net::Ipv4Address{127, 0, 0, 2});
    forged.send(peer::audio_packet(SESSION, 1, 20, std::vector<std::int16_t>(320, 1)));
    ASSERT_TRUE(link.wait_audio(1));
    {
        auto g = link.lock();
        EXPECT_EQ(g->packets, 0u);
        EXPECT_EQ(g->ignored_packets, 1u);
        EXPECT_FALSE(g->last_peer.has_value());
    }
    // Same address as the route's endpoint but another port, so it is accepted.
    a.send(peer::audio_packet(SESSION, 1, 20, std::vector<std::int16_t>(320, 1)));  // same address, other port
    ASSERT_TRUE(link.wait_audio(2));
    EXPECT_EQ(link.lock()->packets, 1u);

    // A listener restart forgets the route, but not that it was authenticated.
    link.lock()->port = 0;  // forces a restart on the same port
    ASSERT_TRUE(link.ensure(port));
    a.send_heartbeat({});
    // A two-byte datagram falls through to the audio path. Waiting for it proves the legacy
    // heartbeat before it was handled and refused.
    a.send(std::vector<std::uint8_t>{'V', 'K'});  // a marker that the heartbeat was handled
    ASSERT_TRUE(link.wait_audio(1));
    EXPECT_FALSE(link.lock()->route.has_value());
    EXPECT_EQ(link.lock()->wifi_control_heartbeat_count, 7u);

    // New credentials accept a legacy keyboard again.
    c.key[0] ^= 1;
    // Changed credentials lift the refusal of legacy heartbeats.
    link.configure(c);
    a.send_heartbeat({});
    ASSERT_TRUE(link.wait_heartbeats(8));
    EXPECT_EQ(link.lock()->route, a.endpoint());
    EXPECT_FALSE(link.lock()->route_authenticated);
}

TEST(KeyboardUdpReceiveLoop, APoisonedLockDropsControlDatagramsAndEndsTheThreadOnAudio) {
    Route r;
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    // Every later lock attempt in the listener fails.
    sync::testing::poison(r.link.control->runtime);
    // Dropped without being counted, so the count stays at the 1 from Route's setup.
    r.face->send_heartbeat({});
    r.face->send(peer::audio_packet(SESSION, 1, 20, std::vector<std::int16_t>(320, 1)));
    ASSERT_TRUE(r.link.wait([](const KeyboardAudioRuntime& rt) { return rt.listener_thread->is_finished(); }));
    EXPECT_TRUE(capture.sink().contains("键盘麦克风测试状态更新失败: poisoned lock: another task failed inside"));
    r.link.control->runtime.clear_poison();
    EXPECT_EQ(r.link.lock()->wifi_control_heartbeat_count, 1u);
    // The thread ended through the audio path, not the socket-error path, so active was never
    // cleared.
    EXPECT_TRUE(r.link.lock()->active) << "found by the next health refresh";
}

TEST(KeyboardUdpReceiveLoop, TheListenerThreadAllocatesNothingPerPacket) {
    Route r;
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint32_t seq = 1; seq <= 400; ++seq) {
        packets.push_back(peer::audio_packet(SESSION, seq, seq * 20, std::vector<std::int16_t>(320, 7)));
    }
    // The first packets settle the buffers.
    for (std::size_t i = 0; i < 20; ++i) r.face->send(packets[i]);
    ASSERT_TRUE(r.link.wait_audio(20));
    vk_test::g_listener_allocations.store(0);
    vk_test::g_counting.store(true);
    for (std::size_t i = 20; i < packets.size(); ++i) {
        r.face->send(packets[i]);
        if (i % 50 == 0) {
            // Waiting every 50 packets keeps the socket's queue from overflowing and losing
            // datagrams.
            ASSERT_TRUE(r.link.wait_audio(i));  // keeps the socket's queue short
        }
        // Draining every 100 packets keeps the 500-chunk channel from filling, so no chunk is
        // dropped.
        if (i % 100 == 0) (void)r.delivered();
    }
    ASSERT_TRUE(r.link.wait_audio(packets.size()));
    vk_test::g_counting.store(false);
    EXPECT_EQ(vk_test::g_listener_allocations.load(), 0u);
    EXPECT_EQ(r.link.lock()->routed_packets, packets.size());
}

}  // namespace receive_loop_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio
