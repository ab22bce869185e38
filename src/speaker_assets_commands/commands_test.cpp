// The speaker commands over the page path: the application's dispatcher, a
// simulated USB keyboard with the keyboard peer's speaker face, the peer's
// speaker service over TCP announced by authenticated heartbeats to the
// program's own keyboard audio listener on loopback, USB presence through the
// keyboard link's probe and a fake hidutil, and the manual clock for every
// wait of the commands.
#include "speaker_assets_commands/commands.hpp"
#include "speaker_assets_commands/carrier.hpp"

#include "ai_keyboard_audio/testing.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "base/crypto/crypto.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "config/json_codec.hpp"
#include "config/load.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_update/control.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/hidapi.hpp"
#include "platform/hidapi/hidapi_library.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"
#include "speaker_assets_import/import.hpp"
#include "speaker_assets_import/test_support.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/speaker_hid_face.hpp"
#include "tests/peers/keyboard/speaker_tcp_face.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace vk::speaker_assets_commands {
namespace {

namespace kb = peers::keyboard;
using namespace std::chrono_literals;
using shell::testing::IpcReply;

constexpr std::string_view USB_LINE =
    R"({"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42})";
constexpr std::string_view READ_ARGS = R"({"preferredDeviceName":"Vellumkey AI"})";

// Registers the two commands that call() invokes by name. Each bind's result is ANDed into `all`,
// so one failed binding makes the whole registration report false. The check command is not bound,
// so only the sync and the status read are reachable through the page here.
bool bind(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::sync_ai_keyboard_boot_sound>(
        &sync_ai_keyboard_boot_sound, ipc::state<state::AppState>(), ipc::arg<std::string>("preferredDeviceName"),
        ipc::arg<config::SpeakerBootSoundSource>("source"), ipc::arg<std::string>("operationId"));
    all &= table.bind<ipc::Command::read_ai_keyboard_speaker_assets_status>(
        &read_ai_keyboard_speaker_assets_status, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"));
    return all;
}

// Builds the sync's arguments. `source` is spliced in as raw JSON, so callers pass object text
// such as MINIMAL. `id` defaults to "op-1". For example, sync_args(MINIMAL, "op-2") gives
// {"preferredDeviceName":...,"source":{"kind":"preset","id":"minimal"},"operationId":"op-2"}.
std::string sync_args(std::string_view source, std::string_view id = "op-1") {
    return R"({"preferredDeviceName":"Vellumkey AI","source":)" + std::string(source) + R"(,"operationId":")" +
           std::string(id) + R"("})";
}
// The preset most syncs here choose. Its result reports 260 ms, an 84-byte manifest and a
// 6416-byte payload.
constexpr std::string_view MINIMAL = R"({"kind":"preset","id":"minimal"})";

// The digest as the sync result writes it: 32 numbers.
std::string digest_numbers(const kb::Digest& d) {
    // Writes each digest byte in decimal, with a comma before every byte but the first. A digest
    // starting 0x0a,0xff gives "[10,255,...". The status read instead writes the same digest as
    // lowercase hex.
    std::string out = "[";
    for (std::size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + std::to_string(d[i]);
    return out + "]";
}

// One operation state event as "<revision> <phase> <transport:channel phase|-> <stage|->".
std::string describe(const std::string& payload) {
    // The patterns are static, so they compile once. `head` only matches a payload that starts
    // with the revision followed by the phase.
    static const std::regex head(R"re(^\{"revision":(\d+),"phase":"(\w+)")re");
    static const std::regex channel(R"re("channel":\{"transport":"(\w+)","phase":"(\w+)"\})re");
    static const std::regex stage(R"re("stage":"(\w+)")re");
    std::smatch m;
    std::string out;
    if (std::regex_search(payload, m, head)) out = m[1].str() + " " + m[2].str();
    // A missing channel or stage is written as "-". So the first event of a USB sync reads "1
    // running - checking_device", and the closing one reads "12 succeeded - complete".
    out += std::regex_search(payload, m, channel) ? " " + m[1].str() + ":" + m[2].str() : std::string(" -");
    out += std::regex_search(payload, m, stage) ? " " + m[1].str() : std::string(" -");
    return out;
}

// One simulated world per test: the settings environment with its page, the fake hidutil in a
// temporary directory, the keyboard audio listener on the manual clock, and one speaker model
// shared by the USB face and the Wi-Fi service.
class SpeakerCommands : public ::testing::Test {
protected:
    SpeakerCommands() {
        // Connection and probe state are process-wide. The constructor and the destructor both
        // reset them, so links and probe results from one test never reach the next.
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        // The fake hidutil is a shell script that cats the listing file. Later set_usb calls
        // therefore change what it reports without rewriting the tool.
        const auto tool = dir.path() / "hidutil";
        // Every test starts with the keyboard listed on USB. Wi-Fi tests turn this off first.
        set_usb(true);
        platform::sim::testing::write_file(tool, "#!/bin/sh\ncat '" + (dir.path() / "listing").string() + "'\n");
        ::chmod(tool.c_str(), 0755);
        // Points the simulated system tools at the script, so the keyboard link's probe runs it
        // when it looks for USB presence.
        env.world().system_tools_sim().set_path(platform::Tool::hidutil, tool);
        // The listener's waits run on the manual clock, so listen() and call() can move its
        // deadlines.
        audio->clock = &clock;
        audio->bind_address = net::IPV4_LOOPBACK;
        // Installs this listener as the application's keyboard audio, which is the one the
        // commands' carrier choice consults.
        env.state()->keyboard_audio = audio;
    }
    ~SpeakerCommands() override {
        // Stops the listener before the process-wide state is reset, so none of its threads still
        // report heartbeats into the next test.
        audio->shutdown();
        macos_hid_probe::testing::reset_probe_state();
        ai_keyboard_connection::testing::reset_connection_state();
    }

    // What the fake hidutil lists: the keyboard on USB, or nothing.
    void set_usb(bool present) {
        // An empty listing means hidutil finds no keyboard on USB.
        platform::sim::testing::write_file(dir.path() / "listing", present ? std::string(USB_LINE) + "\n" : "");
    }

    // The keyboard's Wi-Fi microphone in the configuration: its network, the
    // audio host 127.0.0.1 at `port`, and the speaker sync key and epoch.
    void configure_keyboard(std::uint16_t port) {
        // Starts from the default record, so only the keyboard microphone fields differ.
        // write_config stores it where config::load_config reads it.
        config::AppConfig c = config::AppConfig::default_record();
        c.ai_keyboard.wifi_ssid = "Workshop";
        c.ai_keyboard.audio_host = "127.0.0.1";
        c.ai_keyboard.audio_port = port;
        // The key and epoch come from the same credentials the simulated keyboard signs with, so
        // its heartbeats authenticate.
        c.ai_keyboard.speaker_sync_key = ai_keyboard_audio::testing::key_hex(credentials);
        c.ai_keyboard.speaker_sync_key_epoch = credentials.epoch;
        env.write_config(c);
    }

    // The keyboard audio listener on loopback with the speaker sync credentials.
    std::uint16_t listen() {
        const std::uint16_t port = ai_keyboard_audio::testing::free_port();
        configure_keyboard(port);
        // Reads the credentials back from the stored configuration, so the listener and the peer
        // agree exactly as they would after a real load.
        ai_keyboard_audio::configure_speaker_sync_credentials(*audio, config::load_config().ai_keyboard);
        // The listener start runs on its own thread because it sleeps on the manual clock for
        // LISTENER_SETTLE. The loop advances the clock only once a new deadline is pending beyond
        // the `before` count, and gives up after 10 real seconds.
        std::atomic<bool> done{false};
        Result<void, error::AppError> started;
        const std::size_t before = clock.pending();
        std::thread t([&] {
            started = ai_keyboard_audio::ensure_udp_listener(*audio, port);
            done.store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            if (clock.pending() > before) clock.advance(ai_keyboard_audio::LISTENER_SETTLE);
            std::this_thread::sleep_for(1ms);
        }
        // Joined before `started` is read, so the thread's write is visible.
        t.join();
        // EXPECT rather than ASSERT, because this helper returns a value. The port comes back even
        // if the start failed.
        EXPECT_TRUE(started);
        return port;
    }

    // The keyboard on Wi-Fi: its speaker service, and heartbeats that announce
    // it Ready to the listener, again on each new listener epoch.
    struct WifiKeyboard {
        // The face sends to the listener's port on loopback. The service serves the fixture's
        // shared model with keys taken from the fixture's credentials.
        WifiKeyboard(SpeakerCommands& t, std::uint16_t listener_port, bool announce = true)
            : test(t), face({net::IPV4_LOOPBACK, listener_port}), service(t.model, keys_of(t.credentials)) {
            // Each new listener epoch the service reports triggers a heartbeat with the new keys.
            // That heartbeat is what lets a Wi-Fi reopen find the keyboard again after a break.
            service.on_epoch_change([this](const kb::SpeakerServiceKeys& k) { heartbeat(k); });
            // With announce false, the test sends the first heartbeat itself, for example only
            // once the listener is active.
            if (announce) heartbeat(service.keys());
        }
        static kb::SpeakerServiceKeys keys_of(const kb::WifiCredentials& c) {
            return {c.key, c.epoch, c.device_identity, c.listener_epoch_nonce};
        }
        void heartbeat(const kb::SpeakerServiceKeys& k) {
            // Heartbeats can come from the test thread and from the service's epoch callback. The
            // lock keeps each credential change paired with its own send.
            std::lock_guard lock(mutex);
            face.set_credentials(kb::WifiCredentials{k.key, k.key_epoch, k.identity, k.epoch_nonce});
            // With ready false, the keyboard announces its speaker as not ready; WhatEndsAWifiSync
            // uses this for its busy case.
            face.send_heartbeat({.speaker_ready = ready, .speaker_port = service.port()});
            // Counted only after the send, so call() waiting for seen >= sent means every
            // heartbeat sent has been processed.
            test.heartbeats_sent.fetch_add(1);
        }
        SpeakerCommands& test;
        bool ready = true;
        std::mutex mutex;
        // The service goes first: its thread may still announce a new epoch
        // through the face until it has stopped.
        kb::WifiFace face;
        kb::SpeakerTcpService service;
    };

    // The listener's count of heartbeats received, read under its runtime lock.
    std::uint64_t heartbeats_seen() { return audio->runtime.lock_ignoring_poison()->wifi_control_heartbeat_count; }
    // Polls in real time for up to 10 s. It returns false on timeout so that callers can ASSERT on
    // it.
    bool wait_heartbeats(std::uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (heartbeats_seen() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The page's call. Meanwhile the manual clock moves to the next deadline
    // whenever the command sleeps in one of its own short steps (the 50 ms
    // carrier wait, the 250 ms reopen) and every heartbeat sent, and at least
    // `heartbeats` in all, has reached the listener; the links' own limits
    // (a second and more) never pass on their own. An idle USB worker waits
    // for its next request in short slices too, and on a busy machine the
    // request can take many of them to come; so the clock moves by less than
    // a status read's limit in all, and a test that wants a limit passed
    // moves the clock itself.
    IpcReply call(std::string_view command, std::string args, std::uint64_t heartbeats = 0,
                  const std::function<void()>& on_wait = {}) {
        // The invoke runs on its own thread so this one can drive the manual clock. `command` and
        // `args` are captured by value, and the page reply waits up to 60 real seconds.
        auto pending = std::async(std::launch::async, [&, command, args] { return env.page().invoke(command, args, 60s); });
        // Sets the upper bound for the clock. Starting at t, no deadline at or after t+19 s is
        // ever advanced to, so call() alone cannot pass a status read's 20 s limit.
        const time::Instant latest = clock.now() + STATUS_READ_LIMIT - 1s;
        while (pending.wait_for(0ms) != std::future_status::ready) {
            const auto next = clock.next_deadline();
            // Only deadlines at most REOPEN_STEP away and before `latest` are taken. Longer waits,
            // such as the links' own limits, stay pending until a test moves the clock.
            if (next && *next - clock.now() <= REOPEN_STEP && *next < latest) {
                // on_wait runs at each short wait, before the heartbeat check. That is where tests
                // send a first heartbeat or plug in USB.
                if (on_wait) on_wait();
                const std::uint64_t seen = heartbeats_seen();
                // Advances only when at least `heartbeats` have arrived and no heartbeat already
                // sent is still in flight. Otherwise it sleeps 1 ms and looks again.
                if (seen >= heartbeats && seen >= heartbeats_sent.load()) {
                    clock.advance_to(*next);
                    continue;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        // Delivers queued window events, so state_events() sees everything this call published.
        env.page().pump();
        return pending.get();
    }
    IpcReply sync(std::string_view source = MINIMAL, std::uint64_t heartbeats = 0) {
        return call("sync_ai_keyboard_boot_sound", sync_args(source), heartbeats);
    }
    IpcReply read_status(std::uint64_t heartbeats = 0) {
        return call("read_ai_keyboard_speaker_assets_status", std::string(READ_ARGS), heartbeats);
    }

    // Describes each delivered sync-state event in delivery order. Tests call clear_events() first
    // when they want only one call's events.
    [[nodiscard]] std::vector<std::string> state_events() {
        std::vector<std::string> out;
        for (const auto& e : env.page().events(speaker_assets_operation::SYNC_STATE_CHANGED_EVENT)) {
            out.push_back(describe(e.payload));
        }
        return out;
    }
    [[nodiscard]] std::string state_json() {
        // The operation state as it stands now, written directly rather than taken from events.
        return speaker_assets_operation::write_operation_state_json(env.state()->speaker_assets_operation->snapshot());
    }
    // A revision of 0 means no operation state change has been published.
    [[nodiscard]] std::uint64_t revision() { return env.state()->speaker_assets_operation->snapshot().revision; }

    // Declared before env and audio, so it is destroyed after them; audio holds a pointer to it.
    time::ManualClock clock;
    platform::sim::testing::TempDir dir;
    // env is constructed with bind, so its dispatcher knows the two commands.
    settings::testing::SettingsEnv env{bind};
    ai_keyboard_audio::KeyboardAudio audio;
    kb::WifiCredentials credentials = ai_keyboard_audio::testing::peer_credentials();
    // Atomic because heartbeats are also sent from the service's epoch callback thread.
    std::atomic<std::uint64_t> heartbeats_sent{0};
    // The USB face and the Wi-Fi service both act on this model. Tests move a fresh model into it
    // to start from a keyboard with no sync.
    kb::SpeakerModel model;
};

// ---------------------------------------------------------------- USB

TEST_F(SpeakerCommands, AUsbSyncOfThePresetMinimalAndTheStatusReadAfterIt) {
    // While `face` lives, the simulated HID layer shows the keyboard on USB with its speaker face
    // on `model`.
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    auto r = sync();
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(model.active().bank);
    // The flat result: source name and length, then transport, bank, generation, the digest as
    // numbers, and the manifest and payload sizes.
    EXPECT_EQ(r.value, R"({"source_name":"极简启动","duration_ms":260,"transport":"usb","bank":0,"generation":1,)"
                       R"("bundle_sha256":)" + digest_numbers(model.active().digest) +
                           R"(,"manifest_bytes":84,"payload_bytes":6416})");
    // The revision rises by one per published change. The channel goes from connecting to
    // connected before the transaction stages start. The final event drops the channel and keeps
    // the stage at complete.
    EXPECT_EQ(state_events(), (std::vector<std::string>{
                                  "1 running - checking_device",
                                  "2 running usb:connecting checking_device",
                                  "3 running usb:connected checking_device",
                                  "4 running usb:connected checking_device",
                                  "5 running usb:connected starting",
                                  "6 running usb:connected manifest",
                                  "7 running usb:connected payload",
                                  "8 running usb:connected payload",
                                  "9 running usb:connected committing",
                                  "10 running usb:connected verifying",
                                  "11 running usb:connected complete",
                                  "12 succeeded - complete",
                              }));
    // On success the preset is stored as the enabled, opening and last synced source, with sound
    // on.
    const auto minimal = config::SpeakerBootSoundSource::preset("minimal");
    const config::AppConfig stored = config::load_config();
    EXPECT_EQ(stored.speaker_boot_sound.enabled_source, minimal);
    EXPECT_EQ(stored.speaker_boot_sound.opening_source, minimal);
    EXPECT_EQ(stored.speaker_boot_sound.last_synced_source, minimal);
    EXPECT_TRUE(stored.speaker_boot_sound.sound_enabled);
    // Exactly one settings-changed event is sent for the stored choice.
    EXPECT_EQ(env.page().events("app-settings-changed").size(), 1U);

    // The status read after the sync reports the same bank, generation and digest, with the digest
    // written as hex here.
    auto status = read_status();
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, R"({"transport":"usb","supported":true,"active_bank":0,"generation":1,"bundle_sha256":")" +
                                crypto::hex_lower(model.active().digest) + R"("})");
    // The read records itself in the operation state as last_device_status with source
    // status_read, and clears status_read_in_flight.
    EXPECT_NE(state_json().find(R"("status_read_in_flight":false,"last_device_status":{"status":)" + status.value +
                                R"(,"source":"status_read")"),
              std::string::npos)
        << state_json();
}

// An id of 128 bytes, the OPERATION_ID_LIMIT, is still accepted.
// ABadOperationIdIsRefusedBeforeAnyStateChange shows 129 refused.
TEST_F(SpeakerCommands, TheSilentChoiceInstallsAnEmptyBundleUnderAnIdOf128Bytes) {
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    const std::string id(128, 'x');
    auto r = call("sync_ai_keyboard_boot_sound", sync_args(R"({"kind":"disabled"})", id));
    ASSERT_TRUE(r.ok) << r.value;
    // The silent choice reports a length of 0 under the generic name.
    EXPECT_NE(r.value.find(R"({"source_name":"开机音效","duration_ms":0,"transport":"usb","bank":0,"generation":1,)"),
              std::string::npos)
        << r.value;
    // An empty bundle: a 32-byte manifest and no payload.
    EXPECT_NE(r.value.find(R"("manifest_bytes":32,"payload_bytes":0})"), std::string::npos) << r.value;
    const config::AppConfig stored = config::load_config();
    // Storing the silent choice turns sound off and sets the opening source to disabled, while
    // enabled_source holds the default source.
    EXPECT_FALSE(stored.speaker_boot_sound.sound_enabled);
    EXPECT_EQ(stored.speaker_boot_sound.opening_source, config::SpeakerBootSoundSource::disabled());
    EXPECT_EQ(stored.speaker_boot_sound.enabled_source, config::SpeakerBootSoundSource::default_source());
}

TEST_F(SpeakerCommands, AFileTheImportRefusesReachesThePageInItsOwnWords) {
    // A path that cannot be opened. No USB face is set up here, and the refusal comes back in the
    // import's own sentence.
    auto r = call("sync_ai_keyboard_boot_sound", sync_args(R"({"kind":"file","path":"/nonexistent/boot.wav"})"));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"({"kind":"Config","code":"operation_failed","message":")"
                       R"(无法打开这个音频文件，请确认文件仍在原位置并且可以读取"})");
    // Other Config refusals keep the generic message.
    auto bad = call("sync_ai_keyboard_boot_sound", sync_args(R"({"kind":"disabled"})", "   "));
    ASSERT_FALSE(bad.ok);
    // Comparing against any Config error works because the public JSON of such an error does not
    // carry its own text.
    EXPECT_EQ(bad.value, error::to_ipc_json(error::AppError::config("x")));
}

TEST_F(SpeakerCommands, WithoutTheDecoderAWavAndAVoicePresetAreRefusedAsSuchAndTheKeyboardAndSettingsStayAsTheyWere) {
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    const auto wav = dir.path() / "boot.wav";
    // A 48 kHz mono signed 16-bit WAV with two samples.
    speaker_assets_import::testing::write_file(
        wav, speaker_assets_import::testing::wav_bytes(48000, 1, speaker_assets_import::testing::WavFormat::s16, {1, 2}));
    const config::AppConfig before = config::load_config();
    constexpr std::string_view said = "这台电脑缺少音频解码组件，无法读取音频，请重新安装 App 后重试";

    // Hides the decoder library for this scope, so both choices below fail when they are decoded.
    dynlib::testing::HiddenLibrary hide(speaker_assets_import::system_decoder_libraries().avcodec);
    // A file and a voice preset both go through decoding, and both give the same sentence.
    for (const std::string& source :
         {R"({"kind":"file","path":")" + wav.string() + R"("})", std::string(R"({"kind":"preset","id":"tarnwick"})")}) {
        auto r = call("sync_ai_keyboard_boot_sound", sync_args(source));
        ASSERT_FALSE(r.ok) << source;
        EXPECT_EQ(r.value, R"({"kind":"Config","code":"operation_failed","message":")" + std::string(said) + R"("})")
            << source;
        // The failed operation state carries the same sentence in its error.
        EXPECT_NE(state_json().find(R"("error":{"code":"operation_failed","message":")" + std::string(said) + R"("})"),
                  std::string::npos)
            << state_json();
    }
    // Neither refusal reached the keyboard or the stored settings.
    EXPECT_FALSE(model.active().bank);
    EXPECT_TRUE(config::load_config() == before);
}

TEST_F(SpeakerCommands, WithoutHidapiAUsbSyncAndStatusReadSayTheComponentIsMissing) {
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    const config::AppConfig before = config::load_config();
    constexpr std::string_view said =
        "这台电脑缺少连接键盘所需的组件，无法通过 USB 同步或读取键盘音效。请重新安装 App 后重试。";
    const std::string answer = R"({"kind":"Config","code":"operation_failed","message":")" + std::string(said) + R"("})";

    // Switches from the simulated HID layer to the hidapi backend, so hiding hidapi's library
    // makes the USB link fail to open.
    env.world().use_hid_backend(&platform::hidapi_hid());
    {
        // hidapi is hidden only inside this block, and the backend is switched back after it.
        dynlib::testing::HiddenLibrary hide(platform::hidapi::HIDAPI_SONAME);
        auto r = sync();
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, answer);
        EXPECT_NE(state_json().find(R"("error":{"code":"operation_failed","message":")" + std::string(said) + R"("})"),
                  std::string::npos)
            << state_json();
        // The status read gets the same component-missing answer as the sync.
        auto status = read_status();
        ASSERT_FALSE(status.ok);
        EXPECT_EQ(status.value, answer);
    }
    env.world().use_hid_backend(nullptr);
    EXPECT_FALSE(model.active().bank);
    EXPECT_TRUE(config::load_config() == before);
}

TEST_F(SpeakerCommands, ABadOperationIdIsRefusedBeforeAnyStateChange) {
    // Captures warnings, because the refusal's text goes to the log and not to the page.
    log::ScopedCapture log{log::Level::warn};
    // One id one byte over the 128 limit, and one made only of spaces.
    for (const std::string& id : {std::string(129, 'a'), std::string("   ")}) {
        auto r = call("sync_ai_keyboard_boot_sound", sync_args(R"({"kind":"disabled"})", id));
        // The page gets Config's fixed public form; the text goes to the log.
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.value.find(R"("code":"operation_failed")"), std::string::npos) << r.value;
    }
    // Refusals are logged as "<command> failed: config: <text>".
    EXPECT_TRUE(log.sink().contains(std::string("sync_ai_keyboard_boot_sound failed: config: ") +
                                    std::string(command_text::BAD_OPERATION_ID)));
    // No revision and no event: the id is checked before the operation state is touched.
    EXPECT_EQ(revision(), 0U);
    EXPECT_TRUE(state_events().empty());
}

TEST_F(SpeakerCommands, FirmwareWorkRefusesBothCommandsUntouched) {
    log::ScopedCapture log{log::Level::warn};
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    auto& update = env.state()->firmware_update->state;
    auto& recovery = env.state()->firmware_recovery->state;
    // Each entry pairs a setter that turns one kind of firmware work on or off with the text both
    // commands are refused with during that work.
    const std::pair<std::function<void(bool)>, std::string_view> work[] = {
        {[&](bool on) {
             // Sets the phase directly under the state lock; it is back at idle after each kind of
             // work.
             update.lock_ignoring_poison()->snapshot.phase =
                 on ? firmware_update::FirmwareUpdatePhase::downloading : firmware_update::FirmwareUpdatePhase::idle;
         },
         "键盘正在更新，请等待更新完成后再试。"},
        {[&](bool on) {
             recovery.lock_ignoring_poison()->snapshot.phase =
                 on ? firmware_recovery::FirmwareRecoveryPhase::writing : firmware_recovery::FirmwareRecoveryPhase::idle;
         },
         "键盘正在进行一次性升级，请等待升级完成后再试。"},
    };
    for (const auto& [set, text] : work) {
        set(true);
        // Both commands are tried during each kind of work, each with its own arguments.
        for (const std::string_view command : {"sync_ai_keyboard_boot_sound", "read_ai_keyboard_speaker_assets_status"}) {
            const auto r = call(command, command == "sync_ai_keyboard_boot_sound" ? sync_args(MINIMAL) : std::string(READ_ARGS));
            ASSERT_FALSE(r.ok) << command;
            EXPECT_TRUE(log.sink().contains(std::string(command) + " failed: config: " + std::string(text))) << text;
        }
        set(false);
    }
    // Nothing was touched: no revision, no request to the USB face, and no configuration written.
    EXPECT_EQ(revision(), 0U);
    EXPECT_EQ(face.requests(), 0U);
    EXPECT_FALSE(env.config_bytes());
}

TEST_F(SpeakerCommands, ASyncAndAReadExcludeEachOther) {
    log::ScopedCapture log{log::Level::warn};
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    // Invokes directly rather than through call(), so the clock does not move. It checks that the
    // refusal text is logged and that the revision is unchanged.
    auto refused = [&](std::string_view command, std::string args, std::string_view text) {
        const std::uint64_t before = revision();
        const auto r = env.page().invoke(command, args, 30s);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_TRUE(log.sink().contains(std::string(command) + " failed: config: " + std::string(text))) << text;
        EXPECT_EQ(revision(), before) << text;
    };

    // A sync whose third exchange waits for its answer.
    face.hold(3);
    // Called directly: nothing on the USB path waits on the clock, and time
    // must not pass while an answer is held.
    auto running = std::async(std::launch::async, [&] {
        // Runs on its own thread so this one can watch the face's request count.
        return env.page().invoke("sync_ai_keyboard_boot_sound", sync_args(MINIMAL), 60s);
    });
    // A real-time bound on waiting for the held exchange.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (face.requests() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The sync is now waiting on its third exchange.
    ASSERT_EQ(face.requests(), 3U);
    // While a sync runs, a second sync and a status read are each refused in their own words.
    refused("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, "op-2"), "已有音效同步正在进行，请等待完成后再重新同步");
    refused("read_ai_keyboard_speaker_assets_status", std::string(READ_ARGS), "音效正在同步，请等待完成后再读取键盘状态");
    face.release();
    const auto done = running.get();
    ASSERT_TRUE(done.ok) << done.value;
    // After release the sync completes, and the operation state shows op-1 succeeded.
    EXPECT_NE(state_json().find(R"("phase":"succeeded","operation_id":"op-1")"), std::string::npos) << state_json();

    // A read holding its first exchange.
    const std::size_t sent = face.requests();
    // Holds the next request, which is the read's first exchange.
    face.hold(static_cast<unsigned>(sent + 1));
    auto reading = std::async(std::launch::async, [&] {
        return env.page().invoke("read_ai_keyboard_speaker_assets_status", READ_ARGS, 60s);
    });
    while (face.requests() <= sent && std::chrono::steady_clock::now() < deadline + 20s) std::this_thread::sleep_for(1ms);
    // While a read runs, a sync and a second read are each refused in their own words.
    refused("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, "op-3"), "正在读取键盘音效状态，请等待完成后再同步");
    refused("read_ai_keyboard_speaker_assets_status", std::string(READ_ARGS), "键盘音效状态正在读取，请稍后再试");
    face.release();
    EXPECT_TRUE(reading.get().ok);
    // A status read does not replace the operation record: the phase and id are still those of
    // op-1's sync.
    EXPECT_NE(state_json().find(R"("phase":"succeeded","operation_id":"op-1")"), std::string::npos) << state_json();
}

// A sync whose task is aborted midway still ends its operation, as failed
// with the interruption's text, and lets the keyboard go.
TEST_F(SpeakerCommands, AnAbortedSyncEndsItsOperationAsInterrupted) {
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    face.hold(4);
    // A context as the main window would send it, so the command can be spawned without the
    // dispatcher.
    const ipc::CommandContext context{&env.app(), ipc::Command::sync_ai_keyboard_boot_sound, "main"};
    // Spawned on the runtime to get a handle the test can abort while an exchange is held.
    auto handle = env.runtime().spawn(sync_ai_keyboard_boot_sound(context, env.state(), "Vellumkey AI",
                                                                  config::SpeakerBootSoundSource::preset("minimal"),
                                                                  "op-cut"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (face.requests() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(face.requests(), 4U);
    handle.abort();
    // The failed ending is published asynchronously after the abort. The loop waits for both a
    // revision of at least 5 and the failed phase, within the same deadline.
    while (revision() < 5 || env.state()->speaker_assets_operation->snapshot().phase !=
                                 speaker_assets_operation::SpeakerAssetsOperationPhase::failed) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    // Releases the held answer only after the failed state is observed.
    face.release();
    EXPECT_NE(state_json().find(R"("error":{"code":"operation_failed","message":")" +
                                std::string(command_text::INTERRUPTED) + R"("})"),
              std::string::npos)
        << state_json();
    // An interrupted sync stores no configuration.
    EXPECT_FALSE(env.config_bytes());
    // The USB management channel is free again: the next sync goes through.
    kb::SpeakerModel next;
    // A fresh model, so the next sync installs into a keyboard with no bundle.
    model = std::move(next);
    // Succeeds only if the aborted task let go of the USB management channel.
    const auto r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, "op-next"));
    EXPECT_TRUE(r.ok) << r.value;
}

// Each exchange of a USB sync broken in turn: the device unplugs, the sync
// fails with the mapped code, the configuration stays as it was, and the
// keyboard keeps its sound unless the Commit had taken effect.
TEST_F(SpeakerCommands, AUsbSyncInterruptedAtEachExchange) {
    // One scripted break: which exchange (opcode and its nth occurrence), what the model does
    // there, the error code expected on the page, and whether the keyboard's active sound should
    // have changed.
    struct Case {
        std::uint8_t opcode;
        unsigned nth;
        kb::SpeakerModel::Action action;
        std::string_view code;
        bool installed;
    };
    using A = kb::SpeakerModel::Action;
    namespace op = kb::speaker_op;
    // Only a break after a Commit, or on the CURRENT_ACTIVE that follows it, leaves a changed
    // sound. The last case answers Begin with an integrity-error status instead of breaking, which
    // maps to operation_failed rather than a transfer failure.
    const Case cases[] = {
        {op::CAPABILITIES, 1, A::break_before, "speaker_transfer_failed", false},
        {op::CURRENT_ACTIVE, 1, A::break_before, "speaker_transfer_failed", false},
        {op::BEGIN, 1, A::break_before, "speaker_transfer_failed", false},
        {op::QUERY, 1, A::break_after, "speaker_transfer_failed", false},
        {op::DATA, 1, A::break_before, "speaker_transfer_failed", false},
        {op::DATA, 3, A::break_after, "speaker_transfer_failed", false},
        {op::COMMIT, 1, A::break_before, "speaker_transfer_failed", false},
        {op::COMMIT, 1, A::break_after, "speaker_transfer_failed", true},
        {op::CURRENT_ACTIVE, 2, A::break_before, "speaker_transfer_failed", true},
        {op::BEGIN, 1, A::status, "operation_failed", false},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode) << " nth " << c.nth);
        kb::SpeakerModel keyboard;
        kb::SpeakerModel::Script script{.match = {.opcode = c.opcode, .nth = c.nth}, .action = c.action};
        // Only the status case sets a reply status on its script.
        if (c.action == A::status) script.status = kb::speaker_status::INTEGRITY_ERROR;
        keyboard.script(script);
        const auto before = keyboard.active();
        // Cleared so that the last event read below belongs to this case.
        env.page().clear_events();
        const std::string id = "op-" + std::to_string(++n);
        IpcReply r;
        {
            // The face lives only for the call, so the device is gone before the next case sets up
            // its own.
            kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), keyboard);
            r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, id));
        }
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.value.find(R"("code":")" + std::string(c.code) + '"'), std::string::npos) << r.value;
        const auto last = state_events().back();
        EXPECT_NE(last.find(" failed "), std::string::npos) << last;
        EXPECT_NE(state_json().find(R"("error":{"code":")" + std::string(c.code) + '"'), std::string::npos)
            << state_json();
        // Compares the active sound with the one before the sync against the case's expectation.
        EXPECT_EQ(keyboard.active() != before, c.installed);
        // No failed case writes the configuration.
        EXPECT_FALSE(env.config_bytes());
    }
}

// ---------------------------------------------------------------- Wi-Fi

// The listener is not running yet: the carrier choice starts it from the
// configuration and waits for the keyboard's first heartbeat.
TEST_F(SpeakerCommands, AWifiSyncOnTheHeartbeatsEndpointAndTheStatusReadAfterIt) {
    // No USB listing, so only Wi-Fi can carry this sync.
    set_usb(false);
    const std::uint16_t port = ai_keyboard_audio::testing::free_port();
    configure_keyboard(port);
    // Not announced at construction. The first heartbeat is sent from on_wait once the carrier
    // choice has started the listener.
    WifiKeyboard keyboard(*this, port, false);
    // Requiring one heartbeat keeps the clock from passing the carrier waits until the listener
    // has processed it.
    auto r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL), 1, [&] {
        if (heartbeats_sent.load() == 0 && ai_keyboard_audio::speaker_wifi_listener_is_active(*audio)) {
            keyboard.heartbeat(keyboard.service.keys());
        }
    });
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, R"({"source_name":"极简启动","duration_ms":260,"transport":"wifi","bank":0,"generation":1,)"
                       R"("bundle_sha256":)" + digest_numbers(model.active().digest) +
                           R"(,"manifest_bytes":84,"payload_bytes":6416})");
    const auto events = state_events();
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[1], "2 running wifi:connecting checking_device");
    EXPECT_EQ(events[2], "3 running wifi:connected checking_device");
    // The last event's revision equals the event count, since revisions here start at 1 and each
    // event is one revision.
    EXPECT_EQ(events.back(), std::to_string(events.size()) + " succeeded - complete");
    EXPECT_EQ(keyboard.service.connections(), 1U);

    auto status = read_status();
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, R"({"transport":"wifi","supported":true,"active_bank":0,"generation":1,"bundle_sha256":")" +
                                crypto::hex_lower(model.active().digest) + R"("})");
}

// Each kind of Wi-Fi break once: the link is opened again on the keyboard's
// new listener epoch and the sync goes on where it was.
TEST_F(SpeakerCommands, EachWifiRecoveryRunsOnceAndTheSyncGoesOn) {
    namespace op = kb::speaker_op;
    using R = kb::SpeakerRecordScript;
    // block_1_records is how often block 1 is requested: 23 normally, and 24 in the payload case,
    // where the break cut one record of that block.
    struct Case {
        std::string_view name;
        std::optional<kb::SpeakerReplyScript> reply;
        std::optional<R> record;
        std::string_view line;
        std::size_t block_1_records = 23;
    };
    // connect fails the first reply with a scripted status; preflight closes the link before the
    // first record; payload closes it in the middle of the 43rd record, a DATA record.
    const Case cases[] = {
        {"connect", kb::SpeakerReplyScript{kb::SpeakerReplyScript::Kind::status, 4}, std::nullopt,
         "首次连接键盘 Wi-Fi 音效通道失败，正在重新发现并鉴权（连接恢复 1/1）："},
        {"preflight", std::nullopt, R{.nth = 1, .action = R::Action::close_before},
         "读取键盘音效版本时 Wi-Fi 中断，正在建立新链路（状态恢复 1/1）："},
        {"payload", std::nullopt, R{.nth = 43, .action = R::Action::close_mid_payload, .opcode = op::DATA},
         "键盘音效同步 Wi-Fi 链路中断，正在建立新链路并继续同一音效包（传输恢复 1/1）：", 24},
    };
    set_usb(false);
    // One listener for all cases; each case brings its own keyboard on the same port.
    const std::uint16_t port = listen();
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture log{log::Level::info};
        kb::SpeakerModel fresh;
        // A fresh model per case, so generation and request counts start from zero.
        model = std::move(fresh);
        env.page().clear_events();
        WifiKeyboard keyboard(*this, port);
        if (c.reply) keyboard.service.script_reply(*c.reply);
        if (c.record) keyboard.service.script_record(*c.record);
        const std::uint64_t first = heartbeats_sent.load();
        // Waits until the listener has seen the announcing heartbeat before the sync starts.
        ASSERT_TRUE(wait_heartbeats(first));
        // Record breaks lead to a new listener epoch, whose heartbeat must arrive before the clock
        // moves. The connect case waits only for the first heartbeat.
        const auto r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, "op-" + std::to_string(++n)),
                            c.reply ? first : first + 1);
        ASSERT_TRUE(r.ok) << r.value;
        // Each recovery logs its own line, marked as the only attempt of its kind.
        EXPECT_TRUE(log.sink().contains(c.line));
        // Two connections: the original link and the reopened one.
        EXPECT_EQ(keyboard.service.connections(), 2U);
        const auto events = state_events();
        bool saw_recovering = false;
        // Every recovering event is directly followed by a connected one.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            if (events[i].find("wifi:recovering") == std::string::npos) continue;
            saw_recovering = true;
            EXPECT_NE(events[i + 1].find("wifi:connected"), std::string::npos) << events[i + 1];
        }
        EXPECT_TRUE(saw_recovering);
        // Generation 1: the sync installed once despite the break.
        EXPECT_EQ(model.active().generation, 1U);
        // Block 0 went over once; block 1 once more only where the break cut it.
        EXPECT_EQ(model.block_requests(0), 41U);
        EXPECT_EQ(model.block_requests(1), c.block_1_records);
    }
}


// A Commit whose answer went down with the link is settled on the new one:
// found in effect, the sync ends without another Begin; not found, the same
// plan runs again from the Begin and only blocks the keyboard lacks are sent.
TEST_F(SpeakerCommands, ACommitLostWithTheLinkIsSettledOnTheNewOne) {
    namespace op = kb::speaker_op;
    using R = kb::SpeakerRecordScript;
    set_usb(false);
    const std::uint16_t port = listen();
    // Takes its value in the applied pass and is used in the not-applied pass.
    std::size_t begins = 0;
    // applied closes the link after the Commit record; not applied closes it before.
    for (const bool applied : {true, false}) {
        SCOPED_TRACE(applied ? "applied" : "not applied");
        log::ScopedCapture log{log::Level::info};
        kb::SpeakerModel fresh;
        model = std::move(fresh);
        WifiKeyboard keyboard(*this, port);
        keyboard.service.script_record(
            {.nth = 1, .action = applied ? R::Action::close_after : R::Action::close_before, .opcode = op::COMMIT});
        const std::uint64_t first = heartbeats_sent.load();
        ASSERT_TRUE(wait_heartbeats(first));
        const auto r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, applied ? "op-a" : "op-b"), first + 1);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_NE(r.value.find(R"("transport":"wifi","bank":0,"generation":1,"bundle_sha256":)" +
                               digest_numbers(model.active().digest)),
                  std::string::npos)
            << r.value;
        // Only the not-applied pass logs that the new link did not find the Commit in effect and
        // resumes the same plan.
        EXPECT_EQ(log.sink().contains("新 Wi-Fi 链路未发现本次 COMMIT 已生效，将以同一计划查询进度并续传"), !applied);
        // The Begin went out once, or once more on the new link; the Commit
        // that never arrived (not applied) reached the keyboard only then.
        if (applied) begins = model.requests(op::BEGIN);
        // Not applied runs a second Begin on the new link, doubling the count from the applied
        // pass.
        EXPECT_EQ(model.requests(op::BEGIN), applied ? begins : 2 * begins);
        // The Commit reaches the keyboard once either way.
        EXPECT_EQ(model.requests(op::COMMIT), 1U);
        // The block counts show no block was sent twice.
        EXPECT_EQ(model.block_requests(0), 41U);
        EXPECT_EQ(model.block_requests(1), 23U);
        EXPECT_EQ(keyboard.service.connections(), 2U);
    }
}

// What ends a Wi-Fi sync: a second break, a reopen that only finds the
// failed link's listener epoch (with and without a Commit in doubt), an
// endpoint that stays busy, and no endpoint at all.
TEST_F(SpeakerCommands, WhatEndsAWifiSync) {
    namespace op = kb::speaker_op;
    using R = kb::SpeakerRecordScript;
    // keep_epoch makes the service keep its listener epoch after a break. ready false announces
    // the speaker as not ready, and announce false sends no heartbeat. waited_9s says whether the
    // sync spent 9 s or more of manual time.
    struct Case {
        std::string_view name;
        std::vector<R> records;
        bool keep_epoch = false;
        bool ready = true;
        bool announce = true;
        std::string_view code;
        bool waited_9s = false;
        bool installed = false;
    };
    // The first case breaks twice on DATA records, and both commit-related cases keep the epoch.
    // Only the commit-in-doubt case leaves a bank installed.
    const Case cases[] = {
        {"second break",
         {R{.nth = 43, .action = R::Action::close_mid_payload, .opcode = op::DATA},
          R{.nth = 50, .action = R::Action::close_before, .opcode = op::DATA}},
         false, true, true, "speaker_transfer_failed"},
        {"old epoch only", {R{.nth = 1, .action = R::Action::close_before}}, true, true, true,
         "speaker_wifi_recovery_failed", true},
        {"commit in doubt", {R{.nth = 1, .action = R::Action::close_after, .opcode = op::COMMIT}}, true, true, true,
         "speaker_commit_outcome_unknown", true, true},
        {"busy", {}, false, false, true, "speaker_wifi_busy", true},
        {"no endpoint", {}, false, true, false, "speaker_carrier_unavailable", true},
    };
    set_usb(false);
    const std::uint16_t port = listen();
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kb::SpeakerModel fresh;
        model = std::move(fresh);
        // An endpoint of the case before ages out first.
        clock.advance(13s);
        WifiKeyboard keyboard(*this, port, false);
        keyboard.ready = c.ready;
        keyboard.service.keep_epoch_on_break(c.keep_epoch);
        for (const R& r : c.records) keyboard.service.script_record(r);
        if (c.announce) keyboard.heartbeat(keyboard.service.keys());
        // Waits until every heartbeat sent so far has been processed.
        ASSERT_TRUE(wait_heartbeats(heartbeats_sent.load()));
        const time::Instant start = clock.now();
        // Called without a heartbeat count, so the clock moves as soon as all heartbeats sent have
        // arrived.
        const auto r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL, "op-" + std::to_string(++n)));
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.value.find(R"("code":")" + std::string(c.code) + '"'), std::string::npos) << r.value;
        EXPECT_NE(state_json().find(R"("phase":"failed")"), std::string::npos) << state_json();
        // Whether at least 9 s of short waits passed. Of the five cases, only the second break
        // ends without such a wait.
        EXPECT_EQ(clock.now() - start >= 9s, c.waited_9s);
        EXPECT_EQ(model.active().bank.has_value(), c.installed);
        // A busy or unannounced keyboard is never connected to.
        if (!c.ready || !c.announce) {
            EXPECT_EQ(keyboard.service.connections(), 0U);
        }
    }
    // No failing case records a synced source.
    EXPECT_EQ(config::load_config().speaker_boot_sound.last_synced_source, std::nullopt);
}

TEST_F(SpeakerCommands, WithoutAConfiguredKeyboardMicrophoneThereIsNoWait) {
    // No configuration is written, so no keyboard microphone is configured.
    set_usb(false);
    const time::Instant start = clock.now();
    const auto r = sync();
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.find(R"("code":"speaker_carrier_unavailable")"), std::string::npos) << r.value;
    // The clock did not move: the sync gives up without a carrier wait.
    EXPECT_EQ(clock.now(), start);
    // The carrier choice did not start the listener either.
    EXPECT_FALSE(ai_keyboard_audio::speaker_wifi_listener_is_active(*audio));
}

TEST_F(SpeakerCommands, AKeyboardPluggedInDuringTheWifiWaitIsSyncedOverUsb) {
    set_usb(false);
    // The listener is running, but no keyboard announces itself on it.
    listen();
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    // on_wait plugs the keyboard in during the Wi-Fi wait, and the sync then goes over USB.
    const auto r = call("sync_ai_keyboard_boot_sound", sync_args(MINIMAL), 0, [&] { set_usb(true); });
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_NE(r.value.find(R"("transport":"usb")"), std::string::npos) << r.value;
    EXPECT_GT(face.requests(), 0U);
}

// ---------------------------------------------------------------- status read

TEST_F(SpeakerCommands, TheStatusReadPrefersUsbAndShowsAKeyboardWithoutABundle) {
    // The keyboard is reachable on Wi-Fi and, from the next line, on USB too.
    WifiKeyboard keyboard(*this, listen());
    ASSERT_TRUE(wait_heartbeats(1));
    kb::SpeakerHidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), model);
    const auto r = read_status();
    ASSERT_TRUE(r.ok) << r.value;
    // A keyboard without a bundle: null bank, generation 0, and a digest of 64 zero hex digits.
    EXPECT_EQ(r.value, R"({"transport":"usb","supported":true,"active_bank":null,"generation":0,"bundle_sha256":")" +
                           std::string(64, '0') + R"("})");
    // With USB present, the Wi-Fi service is never connected.
    EXPECT_EQ(keyboard.service.connections(), 0U);
}

TEST_F(SpeakerCommands, AStatusReadBrokenOnWifiIsReadAgainOnTheNewEpochOnce) {
    using R = kb::SpeakerRecordScript;
    set_usb(false);
    const std::uint16_t port = listen();
    {
        log::ScopedCapture log{log::Level::warn};
        WifiKeyboard keyboard(*this, port);
        // The first record is closed before it is answered, so the read breaks once.
        keyboard.service.script_record({.nth = 1, .action = R::Action::close_before});
        ASSERT_TRUE(wait_heartbeats(1));
        // Two heartbeats: the announce and the one for the new epoch the break causes.
        const auto r = read_status(2);
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_NE(r.value.find(R"({"transport":"wifi","supported":true,"active_bank":null)"), std::string::npos);
        EXPECT_TRUE(log.sink().contains("读取音效状态时已建立的 Wi-Fi listener epoch 中断，等待新世代："));
        // Read again on a second connection.
        EXPECT_EQ(keyboard.service.connections(), 2U);
    }
    // Ages out the first keyboard's endpoint before the second one announces.
    clock.advance(13s);
    WifiKeyboard keyboard(*this, port);
    // Two breaks in a row: the single re-read breaks too, and the read fails.
    keyboard.service.script_record({.nth = 1, .action = R::Action::close_before});
    keyboard.service.script_record({.nth = 2, .action = R::Action::close_before});
    ASSERT_TRUE(wait_heartbeats(heartbeats_sent.load()));
    const auto r = read_status(heartbeats_sent.load() + 1);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.find(R"("code":"speaker_transfer_failed")"), std::string::npos) << r.value;
    // status_read_in_flight is cleared even when the read fails.
    EXPECT_NE(state_json().find(R"("status_read_in_flight":false)"), std::string::npos) << state_json();
}

TEST_F(SpeakerCommands, AStatusReadPast20sEndsAndKeepsTheLastDeviceStatus) {
    using R = kb::SpeakerRecordScript;
    log::ScopedCapture log{log::Level::warn};
    set_usb(false);
    WifiKeyboard keyboard(*this, listen());
    ASSERT_TRUE(wait_heartbeats(1));
    // A first successful read leaves a last_device_status to keep.
    ASSERT_TRUE(read_status().ok);
    const std::string before = state_json();
    // The state's tail from last_device_status onward, compared after the timed-out read.
    const auto kept = before.substr(before.find(R"("last_device_status")"));

    // Holds the second record from now on, so the read stops in the middle.
    keyboard.service.script_record({.nth = static_cast<unsigned>(keyboard.service.records() + 2), .action = R::Action::hold});
    env.page().clear_events();
    auto pending = std::async(std::launch::async, [&] {
        return env.page().invoke("read_ai_keyboard_speaker_assets_status", READ_ARGS, 60s);
    });
    // Waits until the service holds that record.
    ASSERT_TRUE(keyboard.service.wait_for_holding());
    // Invoked directly, so only this line moves the clock, by exactly the 20 s limit.
    clock.advance(STATUS_READ_LIMIT);
    const auto r = pending.get();
    // Releases the held record only after the read has given up.
    keyboard.service.release();
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(log.sink().contains(std::string("read_ai_keyboard_speaker_assets_status failed: config: ") +
                                    std::string(command_text::STATUS_READ_TIMEOUT)));
    env.page().pump();
    const auto events = env.page().events(speaker_assets_operation::SYNC_STATE_CHANGED_EVENT);
    // Exactly two events: the read starting, with in-flight true, and the read ending, with
    // in-flight false.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_NE(events[0].payload.find(R"("status_read_in_flight":true)"), std::string::npos);
    EXPECT_NE(events[1].payload.find(R"("status_read_in_flight":false)"), std::string::npos);
    // The timed-out read leaves the earlier last_device_status as it was.
    EXPECT_EQ(state_json().substr(state_json().find(R"("last_device_status")")), kept);
}

}  // namespace
}  // namespace vk::speaker_assets_commands
