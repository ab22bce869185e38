// Whole dictations in-process: the page's runtime actions through the
// application's bindings, the session driver with its streaming steps, the
// computer microphone on a simulated device that plays a WAV file, and the
// real speech connection to the speech-service peer over loopback. The
// recording machinery and the device share one manual clock, so the audio
// captured is exact; the connection runs on real time.

#include "app/command_bindings.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "config/save.hpp"
#include "ipc/dispatch.hpp"
#include "platform/sim/audio_devices_sim.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "recording/control.hpp"
#include "recording/session/session.hpp"
#include "recording/session/streaming.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "storage/history.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"
#include "tests/peers/platform_server/tokens.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"
#include "transport/protocol_audio.hpp"
#include "transport/tasks/history.hpp"
#include "transport/tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::app {
namespace {

using namespace std::chrono_literals;
using peers::speech_service::Action;
using peers::speech_service::Event;
using peers::speech_service::Rule;
using peers::speech_service::SpeechServicePeer;
using peers::speech_service::UpgradeAnswer;
using shell::testing::IpcClient;

// A limit in wall-clock time for the polling helpers. It is unrelated to the manual clock, which
// only moves when a test advances it.
constexpr auto PATIENCE = 15s;

// Polls `pred` every 1 ms of real time until it holds or `limit` has passed. The final call after
// the loop lets a condition that becomes true exactly at the deadline still count.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = PATIENCE) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Records every stored dictation in memory. The mutex is needed because the session stores entries
// from runtime threads while the test reads them.
class FakeHistory final : public transport::FinalHistory {
public:
    Result<storage::HistoryMutationResult, std::string> add(std::string_view text, std::uint64_t duration_ms) override {
        std::lock_guard lock(m_mutex);
        m_added.emplace_back(std::string(text), duration_ms);
        // The counts in the result are the number of entries so far, so a second add returns {2,
        // 2, false, 1}.
        return storage::HistoryMutationResult{m_added.size(), m_added.size(), false, 1};
    }
    Result<std::vector<storage::DailyStats>, std::string> load_daily_stats() override {
        return std::vector<storage::DailyStats>{};
    }
    std::vector<std::pair<std::string, std::uint64_t>> entries() {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so the caller reads a snapshot without holding the lock.
        return m_added;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::uint64_t>> m_added;
};

// A 16 kHz mono float WAV file of `samples`.
void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Four bytes per float sample: the 19,200 samples of voiced_signal give 76,800 data bytes.
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size counts everything after its own 8-byte id and size: 36 more header bytes plus
    // the data.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // Length of the fmt chunk body, followed by the format tag.
    u32(16);
    u16(3);  // IEEE float
    // One channel.
    u16(1);
    u32(16000);
    // The byte rate is 16,000 samples × 4 bytes = 64,000.
    u32(64000);
    // Block alignment of 4 bytes per frame, then 32 bits per sample.
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    // The float samples are written as they lie in memory, directly after the data header.
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

// 1.2 s of a voiced signal that never crosses zero.
std::vector<float> voiced_signal(std::size_t n = 19'200) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The value stays between 0.05 and 0.45 (0.25 ± 0.2), so it is voiced yet never negative.
        // The 220 Hz sine takes i / 16000 as its time in seconds.
        s[i] = 0.25f + 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f);
    }
    return s;
}

class RecordingSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three worker threads for the dispatcher, the connection tasks and the sessions.
        auto rt = async::Runtime::create({.name = "dictation-test", .threads = 3});
        ASSERT_TRUE(rt);
        m_runtime = std::move(*rt);
        auto table = std::make_shared<ipc::CommandTable>();
        // The recording commands are bound with the test's device manager, so keyboard tests can
        // reach the simulated Bluetooth world.
        ASSERT_TRUE(bind_recording_commands(*table, m_devices));
        ASSERT_TRUE(bind_core_commands(*table));
        // Command handlers run on the runtime's executor, not on the thread that invokes them.
        ipc::Dispatcher dispatcher(table, m_runtime->executor());
        // The app is built on the manual clock, which it shares with the recording state set
        // below.
        m_app = std::make_unique<shell::testing::TestApp>(
            [&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); }, std::function<void(shell::Context&)>{},
            shell::testing::TestApp::Plugins::all, &m_clock);
        m_state = std::make_shared<state::AppState>(state::AppState::create(settings::testing::test_sources()));
        // The recording machinery reads this clock, so captured audio follows advance() exactly
        // and not real time.
        m_state->recording->clock.store(&m_clock);
        ASSERT_TRUE(app().manage(m_state));
        // The fake is managed as the final history, so the entries the session stores can be read
        // through m_history.
        ASSERT_TRUE(app().manage(std::shared_ptr<transport::FinalHistory>(m_history)));
        auto services = std::make_shared<transport::ConnectServices>();
        services->executor = m_runtime->executor();
        // Renewing the login always answers false.
        services->renew_login = [](shell::App&, std::int64_t) -> async::Task<Result<bool, std::string>> {
            co_return false;
        };
        services->tasks = std::make_shared<transport::SpeechConnectionTasks>(m_runtime->executor());
        ASSERT_TRUE(app().manage(services));
        (void)m_state->user_settings.with_lock(&state::UserSettings::keyboard,
                                               [](config::AiKeyboardConfig& k) { k.microphone_source = "computer"; });

        // The token expires 30 days (30 × 86,400 s) after the real current time, so it stays valid
        // throughout the test.
        m_token = peers::platform_server::token_expiring_at(std::time(nullptr) + 30 * 86400);
        *m_state->auth->access_token.lock_ignoring_poison() = m_token;
        peers::speech_service::Options options;
        // The peer accepts only this token, the same one placed in the auth state.
        options.tokens = {m_token};
        m_peer = std::make_unique<SpeechServicePeer>(std::move(options));
        ASSERT_TRUE(m_peer->start());
        *m_state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(m_peer->port());
        // Every final result of a session is answered.
        Rule answer;
        // The rule fires on each stream_end message and answers with an stt_final carrying the
        // same session id.
        answer.on.type = "stream_end";
        answer.send = {Action::text(R"({"type":"stt_final","session_id":${session_id},"text":"hello world"})")};
        m_peer->add_rule(std::move(answer));

        // The two windows: "main" is the page allowed to start sessions, and "waveform" is the
        // overlay, used to check events and refusals.
        m_main = std::make_unique<IpcClient>(app(), "main");
        m_overlay = std::make_unique<IpcClient>(app(), "waveform");
        // The WAV is written into the app's home, and wav_source reads it back.
        m_wav = m_app->home() / "voiced.wav";
        write_float_wav(m_wav, m_signal);
    }
    void TearDown() override {
        // The transport is closed and the workers are cancelled before the runtime shuts down.
        // Workers that wait on the manual clock only finish if it moves, so the loop advances it
        // in 100 ms steps for at most 20 s of real time. Finished workers are then reaped.
        if (m_app) {
            transport::disconnect_transport(app());
            m_state->recording->audio_workers.cancel();
            m_state->computer_microphone->capture_workers.cancel();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while ((m_state->recording->audio_workers.has_live_workers() ||
                    m_state->computer_microphone->capture_workers.has_live_workers()) &&
                   std::chrono::steady_clock::now() < deadline) {
                m_clock.advance(100ms);
                std::this_thread::sleep_for(5ms);
            }
            m_state->recording->audio_workers.reap_finished();
            m_state->computer_microphone->capture_workers.reap_finished();
        }
        // The runtime is shut down before the clients, the app and the peer are destroyed.
        if (m_runtime) m_runtime->shutdown();
        m_main.reset();
        m_overlay.reset();
        m_app.reset();
        m_peer.reset();
    }

    shell::App& app() { return m_app->app(); }
    // The simulated audio devices of the app's world.
    platform::sim::AudioDevicesSim& mic() { return m_app->world().audio_devices_sim(); }

    // The default microphone at 16 kHz mono, playing `source` from the clock's now.
    void install_mic(platform::sim::SimSource source) {
        // set_devices replaces the whole list, so this microphone becomes the only input device.
        platform::sim::SimInputDevice device;
        device.uid = "mic";
        device.name = "Desk Mic";
        device.is_default = true;
        device.sample_rate = 16000;
        device.source = std::move(source);
        mic().set_devices({device});
    }
    platform::sim::SimSource wav_source() {
        auto pcm = platform::sim::read_wav_file(m_wav.string());
        // Throws rather than asserting, because the result is used as a value by the caller.
        if (!pcm) throw std::runtime_error("wav: " + pcm.error());
        return platform::sim::SimSource::audio(std::move(*pcm));
    }
    void write_config(bool streaming) {
        // Only the streaming flag differs from the default record.
        config::AppConfig record = config::AppConfig::default_record();
        record.streaming_enabled = streaming;
        auto saved = config::save_config(record);
        if (!saved) throw std::runtime_error("config: " + saved.error().text);
    }

    // The connection is up, its reader and writer running; the peer's number of it.
    std::uint64_t connect() {
        // Remembers the newest connection the peer knows of (0 when there is none), so the one
        // opened by the reconnect can be told apart from it.
        const auto before = m_peer->open_connections();
        const std::uint64_t known = before.empty() ? 0 : before.back();
        transport::request_transport_reconnect(app(), "test");
        std::uint64_t connection = 0;
        // This is EXPECT_TRUE, not ASSERT, so on a timeout the test goes on and connect() returns
        // 0.
        EXPECT_TRUE(eventually([&] {
            auto lease = transport::get_transport_connection_lease(*m_state->transport);
            auto open = m_peer->open_connections();
            // The connection counts as ready only when all of these hold: a lease exists, the peer
            // has a newer connection, and the transport's reader task is running.
            if (!lease || open.empty() || open.back() == known ||
                !m_state->transport->reader_task.lock_ignoring_poison()->has_value()) {
                return false;
            }
            connection = open.back();
            return true;
        })) << "not connected";
        return connection;
    }

    shell::testing::IpcReply action(std::string_view args) { return m_main->invoke("dispatch_runtime_action", args); }
    // Starts a voice session through the page; its id.
    std::uint64_t start_voice() {
        // The reply carries the session id as a JSON string. A missing or non-string id throws.
        // std::stoull also throws if the text is not a number.
        const auto reply = action(R"({"action":"start_voice"})");
        EXPECT_TRUE(reply.ok) << reply.value;
        auto value = json::parse(reply.value);
        if (!value || !value->find("session_id") || !value->find("session_id")->if_string()) {
            throw std::runtime_error("no session id: " + reply.value);
        }
        return std::stoull(std::string(*value->find("session_id")->if_string()));
    }
    void stop_active() {
        const auto reply = action(R"({"action":"stop_active"})");
        EXPECT_TRUE(reply.ok) << reply.value;
    }
    std::string status() { return m_main->invoke("get_recording_status").value; }
    // A substring match on the status JSON, so any extra fields do not matter.
    bool listening() { return status().find(R"("type":"Listening")") != std::string::npos; }

    // Advances the shared clock in steps of `step`, letting the session keep up.
    void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 20ms) {
        // The clock moves in whole steps, each followed by 1 ms of real time for the session's
        // threads. A total that is not a multiple of the step overshoots: 50 ms in 20 ms steps
        // moves the clock 60 ms.
        for (auto done = 0ms; done < total; done += step) {
            m_clock.advance(step);
            std::this_thread::sleep_for(1ms);
        }
    }

    std::vector<Event> peer_events(std::uint64_t connection) {
        // Only text and binary messages on the given connection are kept; every other kind of peer
        // event is dropped.
        std::vector<Event> out;
        for (auto& e : m_peer->events())
            if (e.connection == connection && (e.kind == Event::Kind::text || e.kind == Event::Kind::binary)) {
                out.push_back(std::move(e));
            }
        return out;
    }
    bool peer_has_text(std::uint64_t connection, std::string_view fragment) {
        return eventually([&] {
            for (const auto& e : peer_events(connection))
                if (e.kind == Event::Kind::text && e.text.find(fragment) != std::string::npos) return true;
            return false;
        });
    }
    std::size_t binary_count(std::uint64_t connection) {
        std::size_t n = 0;
        for (const auto& e : peer_events(connection)) n += e.kind == Event::Kind::binary ? 1 : 0;
        return n;
    }
    std::vector<std::string> payloads(IpcClient& page, std::string_view name) {
        // Pending events are delivered first. The list holds every event received under that name
        // so far, not only new ones.
        page.pump();
        std::vector<std::string> out;
        for (const auto& e : page.events(name)) out.push_back(e.payload);
        return out;
    }
    bool wait_page_event(std::string_view name, std::size_t n = 1) {
        // Waits until at least `n` events of that name have reached the main page.
        return eventually([&] { return payloads(*m_main, name).size() >= n; });
    }
    // The session's "config" text as the start command builds it.
    std::string expected_config(std::uint64_t id, bool streaming) {
        // Uses the current processing and dictionary settings with the remaining arguments fixed,
        // so the result matches the session's first text message only while the settings stay
        // unchanged.
        state::ProcessingSettings processing = *m_state->user_settings->processing.lock_ignoring_poison();
        state::DictionarySettings dictionary = *m_state->user_settings->dictionary.lock_ignoring_poison();
        return recording::session::build_ws_config_snapshot(id, processing, dictionary, "", std::nullopt,
                                                            std::nullopt, streaming, false,
                                                            transport::protocol::SessionMode::voice, true)
            .config_message();
    }

    // The one manual clock shared by the app, the recording state and, in the keyboard tests, the
    // keyboard audio and the GATT face.
    time::ManualClock m_clock;
    // The Bluetooth microphone's GATT manager: it keeps the adapters of the
    // first world it meets, so each test's world gets a fresh one.
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> m_devices =
        ai_keyboard_device::AiKeyboardDeviceManager::create();
    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<shell::testing::TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    // The test keeps its own pointer so it can read the entries after the app has been given the
    // history.
    std::shared_ptr<FakeHistory> m_history = std::make_shared<FakeHistory>();
    std::string m_token;
    std::unique_ptr<SpeechServicePeer> m_peer;
    std::unique_ptr<IpcClient> m_main;
    std::unique_ptr<IpcClient> m_overlay;
    // 19,200 samples, which is 1.2 s at 16 kHz.
    std::vector<float> m_signal = voiced_signal();
    std::filesystem::path m_wav;
};

TEST_F(RecordingSessionTest, ADictationStreamsTheMicrophoneAndEndsWithTheResult) {
    const std::uint64_t connection = connect();
    install_mic(wav_source());
    const std::uint64_t id = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    // The default microphone is installed only after the connection is up, so the session's audio
    // starts from the current clock time.
    ASSERT_TRUE(peer_has_text(connection, R"("type":"stream_start")")) << "bound on the first tick";

    // The WAV, then silence up to a whole number of chunks: 40 chunks of 512.
    advance(1280ms);
    // 1,280 ms at 16 kHz is 20,480 samples, which makes 40 chunks of 512. The WAV's 19,200 samples
    // fill the first 37.5 chunks, and silence fills the last 1,280.
    ASSERT_TRUE(eventually([&] { return binary_count(connection) == 40; })) << binary_count(connection);
    stop_active();
    ASSERT_TRUE(wait_page_event("stt-final"));
    ASSERT_TRUE(wait_page_event("speech-ended"));
    ASSERT_TRUE(eventually([&] { return status() == R"({"type":"Idle"})"; })) << status();

    const auto events = peer_events(connection);
    // 43 = the config message + stream_start + 40 audio chunks + stream_end.
    ASSERT_EQ(events.size(), 43u);
    EXPECT_EQ(events[0].text, expected_config(id, true));
    EXPECT_EQ(events[1].text, R"({"type":"stream_start","session_id":)" + std::to_string(id) +
                                  R"(,"mode":"voice","original_text":null,"selection_metadata":null})");
    std::vector<std::uint8_t> pcm;
    for (std::size_t i = 2; i < 42; ++i) {
        ASSERT_EQ(events[i].kind, Event::Kind::binary) << i;
        EXPECT_TRUE(events[i].well_formed);
        EXPECT_EQ(events[i].session_id, id);
        // 512 samples × 2 bytes of 16-bit PCM per chunk.
        ASSERT_EQ(events[i].payload.size(), 1024u) << "a 1,036-byte frame";
        pcm.insert(pcm.end(), events[i].payload.begin(), events[i].payload.end());
    }
    EXPECT_EQ(events[42].text, R"({"type":"stream_end","session_id":)" + std::to_string(id) + "}");
    const std::vector<std::uint8_t> expected = transport::protocol::pcm16le_from_samples(m_signal);
    // 40 × 1,024 = 40,960 bytes arrived. The WAV accounts for 19,200 × 2 = 38,400 of them.
    ASSERT_EQ(pcm.size(), 40u * 1024u);
    // std::mismatch runs over the expected bytes only, so this compares the first 38,400 received
    // bytes.
    const auto differs = std::mismatch(expected.begin(), expected.end(), pcm.begin());
    EXPECT_EQ(differs.first, expected.end()) << "the WAV's samples, in order; first difference at byte "
                                             << (differs.first - expected.begin());
    // The remaining 2,560 bytes must all be zero.
    EXPECT_TRUE(std::all_of(pcm.begin() + static_cast<std::ptrdiff_t>(expected.size()), pcm.end(),
                            [](std::uint8_t b) { return b == 0; }))
        << "then silence";

    const std::string session = R"({"session_id":)" + std::to_string(id) + "}";
    // Both windows receive speech-started with the same payload.
    EXPECT_EQ(payloads(*m_main, "speech-started"), std::vector<std::string>{session});
    EXPECT_EQ(payloads(*m_overlay, "speech-started"), std::vector<std::string>{session});
    EXPECT_EQ(payloads(*m_main, "speech-ended"), std::vector<std::string>{session});
    EXPECT_TRUE(payloads(*m_main, "stt-error").empty());
    // The entry is stored after the final went out.
    ASSERT_TRUE(eventually([&] { return m_history->entries().size() == 1; }));
    // The stored duration is the 1,280 ms of clock time that passed while recording.
    EXPECT_EQ(m_history->entries()[0].second, 1280u);
}

TEST_F(RecordingSessionTest, WithStreamingOffTheRecordingTravelsAsOneWavFile) {
    write_config(false);
    // The file is the session's end: the result answers it.
    m_peer->clear_rules();
    Rule answer;
    answer.on.type = "audio";
    answer.send = {Action::text(R"({"type":"stt_final","session_id":${session_id},"text":"hello world"})")};
    m_peer->add_rule(std::move(answer));
    const std::uint64_t connection = connect();
    install_mic(wav_source());
    const std::uint64_t id = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    // Only the config message is waited for here, because with streaming off no stream_start is
    // expected.
    ASSERT_TRUE(peer_has_text(connection, R"("type":"config")"));
    // Exactly the 1.2 s of the WAV, so the upload holds the signal and no added silence.
    advance(1200ms);
    stop_active();
    ASSERT_TRUE(wait_page_event("stt-final"));
    ASSERT_TRUE(wait_page_event("speech-ended"));

    const auto events = peer_events(connection);
    // Only two messages: the config and a single binary upload.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, expected_config(id, false));
    ASSERT_EQ(events[1].kind, Event::Kind::binary);
    EXPECT_EQ(events[1].session_id, id);
    // A 44-byte WAV header plus 19,200 samples × 2 bytes.
    ASSERT_EQ(events[1].payload.size(), 44u + 38'400u);
    auto wav = recording::session::samples_to_wav(m_signal, 16000);
    ASSERT_TRUE(wav);
    EXPECT_EQ(events[1].payload, *wav);
    // The entry is stored after the final went out.
    ASSERT_TRUE(eventually([&] { return m_history->entries().size() == 1; }));
    // The duration is the 1,200 ms the clock was advanced.
    EXPECT_EQ(m_history->entries()[0].second, 1200u);
}

TEST_F(RecordingSessionTest, SilenceWithStreamingOffIsNoSpeech) {
    write_config(false);
    const std::uint64_t connection = connect();
    // The microphone plays only silence, so the session has no active speech to send.
    install_mic(platform::sim::SimSource::silence());
    const std::uint64_t id = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    advance(600ms);
    stop_active();
    ASSERT_TRUE(wait_page_event("speech-ended"));
    // A single no_speech error, whose metadata counts 0 ms and 0 samples of active speech.
    const auto errors = payloads(*m_main, "stt-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], R"({"code":"recognition_failed","message":"没有识别出有效内容。请重新说一遍。","metadata":)"
                         R"({"active_speech_ms":0,"active_speech_samples":0,"reason":"no_speech"},"session_id":)" +
                             std::to_string(id) + R"(,"text":"没有识别出有效内容。请重新说一遍。"})");
    // No audio was uploaded, and speech-started was never sent to the page.
    EXPECT_EQ(binary_count(connection), 0u);
    EXPECT_TRUE(payloads(*m_main, "speech-started").empty());
    ASSERT_TRUE(eventually([&] { return status() == R"({"type":"Idle"})"; }));
}

TEST_F(RecordingSessionTest, AReplacedConnectionGetsTheAnnouncementAndTheBufferedAudioFirst) {
    const std::uint64_t first = connect();
    install_mic(wav_source());
    const std::uint64_t id = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    ASSERT_TRUE(peer_has_text(first, R"("type":"stream_start")"));
    // 640 ms is 10,240 samples, which makes 20 chunks of 512 on the first connection.
    advance(640ms);
    ASSERT_TRUE(eventually([&] { return binary_count(first) == 20; }));

    // A new connection; the audio captured meanwhile waits for the next tick.
    const std::uint64_t second = connect();
    // A new peer connection number shows that the reconnect really replaced the link.
    ASSERT_NE(second, first);
    // Smaller steps of 10 ms give the session 64 chances to catch up while it moves to the second
    // connection.
    advance(640ms, 10ms);
    ASSERT_TRUE(eventually([&] { return binary_count(second) == 20; })) << binary_count(second);
    stop_active();
    ASSERT_TRUE(wait_page_event("stt-final"));

    const auto events = peer_events(second);
    // 23 = config + stream_start + 20 chunks + stream_end. The new connection gets the session's
    // announcement again before any audio.
    ASSERT_EQ(events.size(), 23u);
    EXPECT_EQ(events[0].text, expected_config(id, true));
    EXPECT_NE(events[1].text.find(R"("type":"stream_start")"), std::string::npos);
    std::vector<std::uint8_t> pcm;
    // The first connection's 20 chunks followed by the second's 20 must rebuild the signal in
    // order. Any chunk lost or repeated at the switch would shift the bytes.
    for (const auto& e : peer_events(first))
        if (e.kind == Event::Kind::binary) pcm.insert(pcm.end(), e.payload.begin(), e.payload.end());
    for (std::size_t i = 2; i < 22; ++i) {
        ASSERT_EQ(events[i].kind, Event::Kind::binary) << i;
        pcm.insert(pcm.end(), events[i].payload.begin(), events[i].payload.end());
    }
    EXPECT_NE(events[22].text.find(R"("type":"stream_end")"), std::string::npos);
    const std::vector<std::uint8_t> expected = transport::protocol::pcm16le_from_samples(m_signal);
    // 40 chunks in total, as in the single-connection dictation, so none was dropped or
    // duplicated.
    ASSERT_EQ(pcm.size(), 40u * 1024u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pcm.begin())) << "no chunk lost or repeated";
}

TEST_F(RecordingSessionTest, NoConnectionFailsTheSessionOnceAfterFiveSeconds) {
    // Every WebSocket upgrade stalls, so no connection is ever opened; connect() is deliberately
    // not called here.
    m_peer->set_upgrades({UpgradeAnswer::stall()});
    install_mic(wav_source());
    const std::uint64_t id = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    // At 4.8 s of clock time there is still no error.
    advance(4800ms, 100ms);
    EXPECT_TRUE(payloads(*m_main, "stt-error").empty());
    // After 400 ms more the clock stands at 5.2 s, past the 5 s limit, and the session ends.
    advance(400ms, 100ms);
    ASSERT_TRUE(wait_page_event("speech-ended"));
    // Two further seconds must not bring a second error; only one is reported.
    advance(2s, 100ms);
    const auto errors = payloads(*m_main, "stt-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], R"({"code":"service_timeout","message":"连接语音服务超时。请检查网络后重试。","session_id":)" +
                             std::to_string(id) + R"(,"text":"连接语音服务超时。请检查网络后重试。"})");
    ASSERT_TRUE(eventually([&] { return status() == R"({"type":"Idle"})"; })) << status();
}

TEST_F(RecordingSessionTest, AWithheldResultEndsTheWaitOnceAfterFifteenSeconds) {
    // With no rules the peer never answers, so the session waits for a result that does not come.
    m_peer->clear_rules();
    const std::uint64_t connection = connect();
    install_mic(wav_source());
    const std::uint64_t id = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    advance(1280ms);
    stop_active();
    ASSERT_TRUE(peer_has_text(connection, R"("type":"stream_end")"));
    // After stream_end, 14.8 s of clock time gives no error yet. Another 0.3 s, 15.1 s in all,
    // must end the wait.
    advance(14800ms, 100ms);
    EXPECT_TRUE(payloads(*m_main, "stt-error").empty());
    advance(300ms, 100ms);
    ASSERT_TRUE(wait_page_event("speech-ended"));
    // Two more seconds check that the time-out is reported only once.
    advance(2s, 100ms);
    const auto errors = payloads(*m_main, "stt-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], R"({"code":"recognition_timeout","message":"识别等待超时。请重新录音。","session_id":)" +
                             std::to_string(id) + R"(,"text":"识别等待超时。请重新录音。"})");
    ASSERT_TRUE(eventually([&] { return status() == R"({"type":"Idle"})"; })) << status();
}

// A link that takes the audio and then says nothing, not even a pong: the
// time-out ends it at once, so the next dictation finds a fresh connection
// and its result, instead of waiting out another 15 s on the dead one.
TEST_F(RecordingSessionTest, ATimeOutOnALinkSilentSinceTheEndOfStreamEndsIt) {
    const std::uint64_t dead = connect();
    // The peer stops reading this connection, so nothing sent on it gets a reply.
    m_peer->perform({Action::stop_reading().on(dead)});
    install_mic(wav_source());
    const std::uint64_t first = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    advance(1280ms);
    stop_active();
    // The peer reads nothing, so the clock moves until the wait has ended. On
    // a busy machine the wait can begin after many steps, so the steps stop
    // at a real-time limit, not after so much of the clock.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (payloads(*m_main, "stt-error").empty() && std::chrono::steady_clock::now() < give_up) advance(100ms, 100ms);
    // Exactly one recognition_timeout, for the first session.
    ASSERT_TRUE(wait_page_event("speech-ended"));
    const auto errors = payloads(*m_main, "stt-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], R"({"code":"recognition_timeout","message":"识别等待超时。请重新录音。","session_id":)" +
                             std::to_string(first) + R"(,"text":"识别等待超时。请重新录音。"})");
    ASSERT_TRUE(eventually([&] { return status() == R"({"type":"Idle"})"; })) << status();
    // No websocket-error reached the main page.
    EXPECT_TRUE(payloads(*m_main, "websocket-error").empty()) << "the session heard of it, not the pages";

    // The dead link is replaced without connect() being called here.
    ASSERT_TRUE(eventually([&] {
        auto open = m_peer->open_connections();
        return !open.empty() && open.back() != dead && transport::get_transport_connection_lease(*m_state->transport) &&
               m_state->transport->reader_task.lock_ignoring_poison()->has_value();
    })) << "a fresh connection";
    // The newest connection is the fresh one that the second session will use.
    const std::uint64_t fresh = m_peer->open_connections().back();
    const std::uint64_t second = start_voice();
    ASSERT_TRUE(eventually([&] { return listening(); }));
    advance(1280ms);
    stop_active();
    ASSERT_TRUE(peer_has_text(fresh, R"("type":"stream_end")"));
    // The default rule answers the stream_end on the fresh connection without the clock having to
    // move.
    ASSERT_TRUE(wait_page_event("stt-final")) << "the result, without the clock moving";
    EXPECT_NE(payloads(*m_main, "stt-final")[0].find(R"("session_id":)" + std::to_string(second)), std::string::npos);
    // Still exactly one error, the first session's.
    EXPECT_EQ(payloads(*m_main, "stt-error").size(), 1u);
}

TEST_F(RecordingSessionTest, TheStartsAreTheMainPagesAlone) {
    // The overlay window may not start a session through dispatch_runtime_action, and the refusal
    // names the window.
    auto refused = m_overlay->invoke("dispatch_runtime_action", R"({"action":"start_voice"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.find("is not allowed from window `waveform`"), std::string::npos) << refused.value;
    // Calling start_recording directly is refused as well, and the status stays Idle.
    refused = m_overlay->invoke("start_recording");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(status(), R"({"type":"Idle"})");
}


// ---------------------------------------------------------------- the keyboard's microphone

// A dictation whose preference is the keyboard: its Wi-Fi face over loopback
// (answering and streaming a 1 kHz tone at once) or its Bluetooth face on the
// simulated world, the computer microphone playing the voiced WAV, which
// never crosses zero.
class KeyboardMicrophoneSessionTest : public RecordingSessionTest {
protected:
    void SetUp() override {
        // The base setup runs first, so the state exists before the keyboard audio is pointed at
        // the manual clock and the loopback address.
        RecordingSessionTest::SetUp();
        ai_keyboard_connection::testing::reset_connection_state();
        m_state->keyboard_audio->clock = &m_clock;
        m_state->keyboard_audio->bind_address = net::IPV4_LOOPBACK;
        // Binding port 0 lets the OS pick a free UDP port. The probe socket closes when SetUp
        // returns, leaving the number for the keyboard listener and the Wi-Fi face.
        auto probe = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
        ASSERT_TRUE(probe);
        m_port = probe->local_port();
    }
    void TearDown() override {
        // The faces are dropped first, then the keyboard audio is shut down and the connection
        // state is reset, and only then does the base teardown run.
        m_wifi.reset();
        m_gatt.reset();
        if (m_state) m_state->keyboard_audio->shutdown();
        ai_keyboard_connection::testing::reset_connection_state();
        RecordingSessionTest::TearDown();
    }

    void prefer(std::string source) {
        (void)m_state->user_settings.with_lock(&state::UserSettings::keyboard, [&](config::AiKeyboardConfig& k) {
            k.microphone_source = source;
            k.wifi_ssid = "Desk";
            k.audio_host = "127.0.0.1";
            k.audio_port = m_port;
        });
    }
    // The keyboard's UDP listener, as a settings save starts it.
    void listen() {
        // The listener start runs on its own thread because it may wait on the manual clock. This
        // thread advances the clock by LISTENER_SETTLE per pass until the start returns.
        std::atomic<bool> done{false};
        Result<void, error::AppError> listening;
        std::thread t([&] {
            listening = ai_keyboard_audio::ensure_udp_listener(*m_state->keyboard_audio, m_port);
            done.store(true);
        });
        while (!done.load()) {
            m_clock.advance(ai_keyboard_audio::LISTENER_SETTLE);
            std::this_thread::sleep_for(1ms);
        }
        t.join();
        // On failure the listener's error text is shown.
        ASSERT_TRUE(listening) << listening.error().display_text();
    }
    // The keyboard on Wi-Fi: heartbeats, every command answered, a tone
    // streamed from its Start until its Stop.
    void keyboard_on_wifi() {
        // The listener is started before the face, so its traffic has somewhere to go.
        listen();
        m_wifi.emplace(net::Ipv4Endpoint{net::IPV4_LOOPBACK, m_port});
        m_wifi->on_command([this](const peers::keyboard::ReceivedDatagram& d) {
            // Action 1 (Start) streams a tone for the session named in the command. Each frame's
            // sample offset is its sequence number × 320.
            if (d.action == 1) {
                m_wifi->stream(d.session_id, [](std::uint32_t seq) { return peers::keyboard::tone_frame(1000, seq * 320ull); });
            }
            // Action 2 (Stop) ends the stream.
            if (d.action == 2) m_wifi->stop_stream();
        });
        m_wifi->start_traffic({});
        // Waits until the keyboard audio runtime has a route to the keyboard.
        ASSERT_TRUE(runtime_holds([](const ai_keyboard_audio::KeyboardAudioRuntime& rt) { return rt.route.has_value(); }));
    }
    bool runtime_holds(const std::function<bool(const ai_keyboard_audio::KeyboardAudioRuntime&)>& pred) {
        return eventually([&] { return pred(*m_state->keyboard_audio->runtime.lock_ignoring_poison()); });
    }
    // The keyboard on Bluetooth, which the system sees online.
    void keyboard_on_bluetooth() {
        // The adapter is powered on and the keyboard's GATT peripheral added before the face
        // attaches to them.
        auto& ble = m_app->world().bluetooth_sim();
        ble.set_state(platform::bt::ManagerState::powered_on);
        ble.add_peripheral(peers::keyboard::keyboard_gatt_peripheral());
        m_gatt.emplace(ble, m_clock, m_runtime->executor());
        // A script in the app's home stands in for hidutil. It prints one device record, and the
        // path of the hidutil tool is pointed at it.
        const auto hidutil = m_app->home() / "hidutil";
        platform::sim::testing::write_file(
            hidutil,
            "#!/bin/sh\necho '{\"type\":\"device\",\"VendorID\":14850,\"ProductID\":1584,\"Transport\":"
            "\"Bluetooth Low Energy\",\"Product\":\"Vellumkey AI\",\"IORegistryEntryID\":43}'\n");
        ::chmod(hidutil.c_str(), 0755);
        m_app->world().system_tools_sim().set_path(platform::Tool::hidutil, hidutil);
        (void)m_runtime->block_on(ai_keyboard_connection::observe_ai_keyboard_connection("Vellumkey AI"));
        ASSERT_EQ(ai_keyboard_connection::bluetooth_microphone_admission("Vellumkey AI"),
                  ai_keyboard_connection::BluetoothMicrophoneAdmission::Admitted);
    }
    // Moves the clock in 10 ms steps, each with a moment of real time, until `done`.
    bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        // The limit counts clock time: 5,000 ms is 500 steps, each with 2 ms of real time. `done`
        // is checked before each step.
        for (auto spent = 0ms; spent < limit; spent += 10ms) {
            if (done()) return true;
            m_clock.advance(10ms);
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }
    std::string snapshot() { return m_main->invoke("get_runtime_snapshot").value; }
    // The PCM the speech service received, as samples.
    std::vector<std::int16_t> received_pcm(std::uint64_t connection) {
        std::vector<std::int16_t> out;
        for (const auto& e : peer_events(connection)) {
            if (e.kind != Event::Kind::binary) continue;
            for (std::size_t i = 0; i + 1 < e.payload.size(); i += 2) {
                // Two bytes make one little-endian int16 sample. A trailing odd byte is dropped.
                out.push_back(static_cast<std::int16_t>(e.payload[i] | (e.payload[i + 1] << 8)));
            }
        }
        return out;
    }
    void finish_dictation() {
        stop_active();
        // Up to 20 s of clock time for the session to stop and return to Idle.
        ASSERT_TRUE(advance_until([&] { return status() == R"({"type":"Idle"})"; }, 20s)) << status();
    }

    std::uint16_t m_port = 0;
    std::optional<peers::keyboard::WifiFace> m_wifi;
    std::optional<peers::keyboard::BleAudioFace> m_gatt;
};

TEST_F(KeyboardMicrophoneSessionTest, AWifiKeyboardThatAnswersCarriesTheDictation) {
    // The keyboard must be listening and routed before the preference points at it.
    keyboard_on_wifi();
    prefer("wifi");
    const std::uint64_t connection = connect();
    install_mic(wav_source());
    const std::uint64_t id = start_voice();
    // The Start crosses a real socket: time moves on once it is confirmed and
    // the first packet has arrived.
    ASSERT_TRUE(m_wifi->wait_for_commands(1));
    // Waits for the Start to be acknowledged and for the first tone packets to be routed.
    ASSERT_TRUE(runtime_holds([](const ai_keyboard_audio::KeyboardAudioRuntime& rt) {
        return !rt.acknowledgements.empty() && rt.routed_packets > 0;
    }));
    ASSERT_TRUE(advance_until([&] { return listening(); }));
    const std::string routed = snapshot();
    // The snapshot reports the keyboard as both the preferred and the effective source, with no
    // fallback reason.
    EXPECT_NE(routed.find(R"("preferred_microphone_source":"wifi","effective_microphone_source":"wifi",)"
                          R"("microphone_fallback_reason":null)"),
              std::string::npos)
        << routed;
    ASSERT_TRUE(advance_until([&] { return binary_count(connection) >= 5; }, 10s)) << binary_count(connection);
    const auto pcm = received_pcm(connection);
    std::size_t crossings = 0;
    // Counts sign changes between neighbouring samples. The computer's signal never goes below
    // zero and gives none, so more than one crossing per 32 samples can only come from the tone.
    for (std::size_t i = 1; i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    EXPECT_GT(crossings, pcm.size() / 32) << "the keyboard's 1 kHz tone, not the computer's signal";
    finish_dictation();
    EXPECT_NE(status().find("Idle"), std::string::npos);
    // The Stop crosses the socket after the session is Idle.
    ASSERT_TRUE(eventually([&] { return m_wifi->commands().size() >= 2; })) << m_wifi->commands().size();
    const auto commands = m_wifi->commands();
    EXPECT_EQ(commands.front().action, 1);
    EXPECT_EQ(commands.front().session_id, id);
    EXPECT_EQ(commands.back().action, 2) << "the keyboard is stopped at the end";
}

TEST_F(KeyboardMicrophoneSessionTest, WithoutTheKeyboardTheComputerTakesOverSilently) {
    // Wi-Fi is preferred, but no keyboard face or listener exists.
    prefer("wifi");
    const std::uint64_t connection = connect();
    install_mic(wav_source());
    (void)start_voice();
    ASSERT_TRUE(advance_until([&] { return listening(); }));
    const std::string routed = snapshot();
    // The session falls back to the computer microphone and reports wifi_not_ready as the reason.
    EXPECT_NE(routed.find(R"("preferred_microphone_source":"wifi","effective_microphone_source":"computer",)"
                          R"("microphone_fallback_reason":"wifi_not_ready")"),
              std::string::npos)
        << routed;
    // The fallback raises no error on the page, and audio still flows.
    EXPECT_TRUE(payloads(*m_main, "stt-error").empty()) << "nothing is shown for the keyboard";
    ASSERT_TRUE(advance_until([&] { return binary_count(connection) >= 5; }, 10s));
    finish_dictation();
}

TEST_F(KeyboardMicrophoneSessionTest, ABluetoothKeyboardOnlineCarriesTheDictation) {
    keyboard_on_bluetooth();
    prefer("bluetooth");
    const std::uint64_t connection = connect();
    install_mic(wav_source());
    (void)start_voice();
    // The GATT face counts writes by command: 1 is the Start, and 2 below is the Finish.
    ASSERT_TRUE(eventually([&] { return m_gatt->count(1) >= 1; })) << "Start written";
    ASSERT_TRUE(advance_until([&] { return listening(); }));
    const std::string routed = snapshot();
    // The snapshot shows Bluetooth as both the preferred and the effective source.
    EXPECT_NE(routed.find(R"("preferred_microphone_source":"bluetooth","effective_microphone_source":"bluetooth",)"
                          R"("microphone_fallback_reason":null)"),
              std::string::npos)
        << routed;
    ASSERT_TRUE(advance_until([&] { return binary_count(connection) >= 3; }, 10s)) << binary_count(connection);
    finish_dictation();
    // Finish is written by the time the session is Idle.
    EXPECT_GE(m_gatt->count(2), 1u) << "Finish written at the end";
}

}  // namespace
}  // namespace vk::app
