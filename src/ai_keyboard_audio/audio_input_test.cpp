/*
 * Tests for the Wi-Fi keyboard audio input, run against a `Link` listening on a free loopback port
 * and a fake keyboard face that has already been heard once through a heartbeat. Each test starts
 * inputs with `start` and drives the wait-for-packet coroutine on a driven runtime through
 * `wait_packet`, which steps the link's clock. Together they check that only one input holds the
 * microphone at a time, that detaching is tied to the attached stream id, how chunks are routed,
 * how prebuffer seeding ages out, and how the first-packet wait succeeds, times out or fails.
 */
#include "ai_keyboard_audio/audio_input.hpp"

#include "ai_keyboard_audio/testing.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace vk::ai_keyboard_audio {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace audio_input_cases {

using namespace std::chrono_literals;
using testing::Link;
using testing::free_port;
namespace peer = peers::keyboard;

constexpr std::uint64_t SESSION = 5;

class Input : public ::testing::Test {
protected:
    Input() {
        port = free_port();
        // The listener is started once here, so each later `start` on this port reuses it instead
        // of binding again.
        EXPECT_TRUE(link.ensure(port));  // later starts reuse it
        face = std::make_unique<peer::WifiFace>(net::Ipv4Endpoint{net::IPV4_LOOPBACK, port});
        face->send_heartbeat({});
        // The heartbeat is awaited so that the link knows the face before any input starts.
        EXPECT_TRUE(link.wait_heartbeats(1));
    }
    // Shutting the driven runtime down ends the coroutines still spawned on it before the link and
    // face go away.
    ~Input() override { runtime->shutdown(); }

    // A refused start throws, so a test that expects success fails loudly and does not go on with
    // an empty result.
    KeyboardAudioInput start(std::uint64_t session = SESSION, bool seed = false) {
        auto input = start_keyboard_audio_input(link.control, port, session, seed);
        if (!input) throw std::runtime_error(input.error().debug_text());
        return std::move(*input);
    }
    Result<void, error::AppError> wait_packet(time::Duration wait, const std::function<void()>& meanwhile = {}) {
        auto h = runtime->spawn(wait_for_keyboard_audio_session_packet(link.control, SESSION, wait));
        // Running until idle lets the wait register on the link before `meanwhile` sends or
        // changes anything.
        runtime->run_until_idle();
        if (meanwhile) meanwhile();
        // Steps the clock 10 ms at a time, at most 10000 steps (100 s of clock time), so timeouts
        // fire on the test's clock and not the wall clock.
        for (int i = 0; i < 10000 && !h.is_finished(); ++i) link.clock.advance(10ms, runtime->settler());
        auto r = h.wait();
        // A join failure of the spawned task becomes an internal error, so it cannot be mistaken
        // for the wait's own Audio error.
        if (!r) return std::unexpected(error::AppError::internal(r.error().text));
        return std::move(*r);
    }

    Link link;
    std::unique_ptr<async::Runtime> runtime = async::Runtime::driven("input-test");
    std::uint16_t port = 0;
    std::unique_ptr<peer::WifiFace> face;
};

TEST_F(Input, OneInputAtATimeAndADroppedInputDetachesItself) {
    vk::log::ScopedCapture capture(vk::log::Level::info);
    std::optional<KeyboardAudioInput> first(start());
    EXPECT_EQ(first->stream_id(), 1u);
    EXPECT_EQ(first->sample_rate(), 16000u);
    auto second = start_keyboard_audio_input(link.control, port, SESSION + 1, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), error::AppError::audio("Wi-Fi 键盘麦克风录音 无法开始：另一 Vellumkey 进程正在使用键盘麦克风"));
    // The refused second start left the first input's session 5 attached.
    EXPECT_EQ(link.lock()->active_session, SESSION) << "nothing of the refused one stays attached";
    // While an input is attached, app updates are blocked; dropping it lifts the block below.
    EXPECT_EQ(link.control->blocks_app_update(), true);

    first.reset();
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda audio input stream 1 session=5 detached reason=drop"));
    EXPECT_EQ(link.control->blocks_app_update(), false);
    // Dropping the input also released the process's hold on the microphone lease file.
    EXPECT_FALSE(keyboard_microphone_lease::held_in_process(*keyboard_microphone_lease::default_lease_path()));

    // A stale input changes nothing: another stream is attached since.
    KeyboardAudioInput a = start(SESSION);
    {
        auto rt = link.lock();
        // A stream id of 99 stands for another stream having attached since, so detaching `a`
        // (stream 2) must change nothing.
        rt->stream_id = 99;
    }
    capture.sink().clear();
    a.detach("recording_pause");
    EXPECT_TRUE(link.lock()->chunk_sender != nullptr);
    EXPECT_FALSE(capture.sink().contains("detached"));
    link.lock()->stream_id = a.stream_id();
    a.detach("recording_pause");
    EXPECT_EQ(link.lock()->chunk_sender, nullptr);
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda audio input stream 2 session=5 detached reason=recording_pause"));
}

TEST_F(Input, TheAttachedStreamGetsTheSessionsChunks) {
    KeyboardAudioInput input = start();
    auto rx = input.take_receiver();
    ASSERT_TRUE(rx);
    for (std::uint32_t seq = 1; seq <= 4; ++seq) {
        // Four packets of 320 samples make 1280 samples in all; they come out as two full
        // 512-sample chunks (1024), and the remaining 256 samples do not yet form a chunk.
        face->send(peer::audio_packet(SESSION, seq, seq * 20, std::vector<std::int16_t>(320, 3276)));
    }
    ASSERT_TRUE(link.wait_audio(4));
    std::size_t samples = 0;
    while (auto chunk = rx->try_recv()) {
        samples += chunk->size();
        // Samples are normalised by dividing by 32767, so 3276 becomes about 0.1.
        EXPECT_FLOAT_EQ((*chunk)[0], 3276.0f / 32767.0f);
    }
    EXPECT_EQ(samples, 1024u);
}

TEST_F(Input, SeedingTakesThePrebufferOnlyWhenItsLastPacketIsAtMostTwoSecondsOld) {
    // With 1100 prebuffered samples, a 1500 ms age is within the 2 s freshness limit: two
    // 512-sample chunks and 76 pending samples. A 2500 ms age seeds nothing, and the prebuffer is
    // emptied either way.
    for (const auto& [age, chunks, pending] : {std::tuple{1500ms, 2u, 76u}, std::tuple{2500ms, 0u, 0u}}) {
        {
            auto rt = link.lock();
            rt->prebuffer.assign(1100, 0.25f);
            rt->last_packet_session = SESSION;
            rt->last_packet_at = link.clock.now() - age;
        }
        KeyboardAudioInput input = start(SESSION, /*seed=*/true);
        auto rx = input.take_receiver();
        std::size_t got = 0;
        while (auto c = rx->try_recv()) got += c->size() == 512 ? 1 : 0;
        EXPECT_EQ(got, chunks);
        auto rt = link.lock();
        EXPECT_EQ(rt->pending_samples.size(), pending);
        EXPECT_TRUE(rt->prebuffer.empty());
        rt.unlock();
        input.detach("test");
    }
}

TEST_F(Input, TheFirstPacketWaitSucceedsOnAnyRoutedPacketAndExplainsATimeOut) {
    std::optional<KeyboardAudioInput> input(start());
    auto rx = input->take_receiver();
    EXPECT_EQ(wait_packet(1s, [&] {
                  face->send(peer::audio_packet(SESSION, 1, 20, std::vector<std::int16_t>(320, 0)));
                  ASSERT_TRUE(link.wait_audio(1));
              }),
              (Result<void, error::AppError>{}));

    input.reset();
    KeyboardAudioInput again = start();
    // A packet of session 12 counts as received but is ignored, so the link now holds 2 packets, 1
    // of them ignored, while the wait for session 5 runs out after 1500 ms.
    face->send(peer::audio_packet(SESSION + 7, 1, 20, std::vector<std::int16_t>(320, 0)));
    ASSERT_TRUE(link.wait_audio(2));
    const auto r = wait_packet(1500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              error::AppError::audio(fmt::format(
                  "键盘麦克风已启动，但 1500 ms 内没有收到当前录音会话的音频包。App 当前收到 2 个包，忽略 1 个包，序号缺口 0 个，"
                  "最近会话：12，最近来源：{}。请确认键盘连接 2.4GHz Wi-Fi，并与电脑处于同一网络（电脑可使用同一路由器的 5GHz "
                  "Wi-Fi 或网线），上位机地址/端口已同步，或切回电脑麦克风。",
                  face->endpoint().text())));
}

TEST_F(Input, AListenerThatDiesDuringTheWaitFailsItWithItsText) {
    KeyboardAudioInput input = start();
    const auto r = wait_packet(5s, [&] {
        link.clock.advance(100ms, runtime->settler());
        auto rt = link.lock();
        // Marking the listener thread finished and refreshing its health makes the pending wait
        // fail with the listener-ended text before its 5 s are up.
        rt->listener_thread->finished->store(true);
        refresh_listener_health(*link.control, *rt);
    });
    EXPECT_EQ(r, std::unexpected(error::AppError::audio("App UDP 监听任务已结束，请重新启动测试")));
}

}  // namespace audio_input_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio
