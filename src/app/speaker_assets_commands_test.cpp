/*
 * Tests the speaker-asset commands as the page invokes them through the table that
 * bind_speaker_assets_commands fills. SpeakerAssetsCommands wraps a settings test environment and
 * reads the polled sync and channel states as raw JSON. Its tests cover the preset list, checking
 * a chosen sound source, the revision and event for each accepted state change, and how the Wi-Fi
 * channel state follows heartbeats on a manual clock. SpeakerKeyboardCommands resets the
 * connection and probe state around each test and points hidutil at a script that exits at once,
 * so the sync and the status read find no keyboard.
 */
#include "app/command_bindings.hpp"

#include "base/json/json.hpp"

#include "ai_keyboard_audio/testing.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"
#include "speaker_assets_import/test_support.hpp"
#include "speaker_assets_operation/control.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <functional>

namespace vk::speaker_assets_operation {
namespace {

class SpeakerAssetsCommands : public ::testing::Test {
protected:
    // Each test gets a fresh environment with only the speaker-asset commands bound.
    settings::testing::SettingsEnv env{app::bind_speaker_assets_commands};

    // Both helpers return the answer text and record a non-fatal failure if the command errors, so
    // the caller still compares the text.
    std::string sync_state() {
        auto r = env.page().invoke("get_ai_keyboard_speaker_assets_sync_state");
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
    std::string channel_state() {
        auto r = env.page().invoke("get_ai_keyboard_speaker_assets_channel_state");
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
};

TEST_F(SpeakerAssetsCommands, ThePresetListThroughThePagePath) {
    auto r = env.page().invoke("list_ai_keyboard_boot_sound_presets");
    ASSERT_TRUE(r.ok) << r.value;
    // Compared as exact JSON, so field order, the single default entry and each duration are all
    // fixed.
    EXPECT_EQ(r.value,
              R"([{"id":"tarnwick","name":"Tarnwick","description":"Tarnwick 品牌开机提示","duration_ms":1724,"is_default":true},)"
              R"({"id":"tarnwick_ai_hardware","name":"来 Tarnwick 学 AI 硬件","description":"完整、明确的 AI 硬件语音提示","duration_ms":2795,"is_default":false},)"
              R"({"id":"bug_again","name":"又来写 bug 了","description":"轻松、有趣的开发者语音提示","duration_ms":2142,"is_default":false},)"
              R"({"id":"crystal","name":"晶亮启动","description":"清晰、轻快的双音提示","duration_ms":620,"is_default":false},)"
              R"({"id":"soft","name":"柔和启动","description":"较轻柔、不过分打扰的提示","duration_ms":760,"is_default":false},)"
              R"({"id":"minimal","name":"极简启动","description":"短促、明确的单音提示","duration_ms":260,"is_default":false}])");
}

TEST_F(SpeakerAssetsCommands, AChoiceIsCheckedAsTheSyncReadsItWithTheSyncsRefusals) {
    namespace fixture = speaker_assets_import::testing;
    fixture::TempFolder dir;
    // 24000 frames at 48000 Hz, mono 16-bit, is the 500 ms the check reports.
    fixture::write_file(dir / "tone.wav",
                        fixture::wav_bytes(48000, 1, fixture::WavFormat::s16, fixture::tone_s16(48000, 1, 24000, 440)));
    // A .wav name holding plain text, a valid header with no samples, and an empty mp3 each
    // trigger a different refusal.
    fixture::write_file(dir / "notes.wav", "not a sound, only words\n");
    fixture::write_file(dir / "empty.wav", fixture::wav_bytes(48000, 1, fixture::WavFormat::s16, {}));
    fixture::write_file(dir / "zeros.mp3", "");
    // Resizing to 2 << 30 bytes makes a sparse 2048 MB file, above the 128 MB limit, without
    // writing its contents.
    std::filesystem::resize_file(dir / "zeros.mp3", std::uint64_t{2} << 30);  // sparse
    // Wraps a path in the command's argument object, with the path JSON-escaped.
    const auto file = [](const std::filesystem::path& path) {
        return R"({"source":{"kind":"file","path":)" + json::write(path.string()) + "}}";
    };
    const auto refused = [](std::string_view kind, std::string_view message) {
        // Doubled braces are fmt's escape for literal braces in the error object.
        return fmt::format(R"({{"kind":"{}","code":"operation_failed","message":"{}"}})", kind, message);
    };
    struct Case {
        std::string args;
        bool ok;
        std::string answer;
    };
    // A nonexistent file and a directory both get the cannot-open refusal; a disabled source is
    // accepted with a zero duration.
    const Case cases[] = {
        {file(dir / "tone.wav"), true, R"({"source_name":"tone.wav","duration_ms":500})"},
        {R"({"source":{"kind":"preset","id":"minimal"}})", true, R"({"source_name":"极简启动","duration_ms":260})"},
        {R"({"source":{"kind":"disabled"}})", true, R"({"source_name":"开机音效","duration_ms":0})"},
        // The sync's own sentences: what is wrong with the file and what to choose instead.
        {file(dir / "notes.wav"), false,
         refused("Config", "无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件")},
        {file(dir / "empty.wav"), false, refused("Config", "这个音频文件没有可播放内容，请选择其他文件")},
        {file(dir / "zeros.mp3"), false,
         refused("Config", "这个音频文件有 2048 MB，超过了开机音文件的上限 128 MB。请选择一个较短的音频文件。")},
        {file(dir / "gone.wav"), false, refused("Config", "无法打开这个音频文件，请确认文件仍在原位置并且可以读取")},
        {file(dir.path()), false, refused("Config", "无法打开这个音频文件，请确认文件仍在原位置并且可以读取")},
    };
    for (const Case& c : cases) {
        auto r = env.page().invoke("check_ai_keyboard_boot_sound_source", c.args);
        EXPECT_EQ(r.ok, c.ok) << c.args;
        EXPECT_EQ(r.value, c.answer) << c.args;
    }
}

TEST_F(SpeakerAssetsCommands, EveryAppliedChangeReachesThePageAsThePolledState) {
    EXPECT_EQ(sync_state(),
              R"({"revision":0,"phase":"idle","operation_id":null,"source":null,"channel":null,"progress":null,)"
              R"("result":null,"error":null,"status_read_in_flight":false,"last_device_status":null})");

    SpeakerAssetsOperationControl& control = *env.state()->speaker_assets_operation;
    using Change = std::function<std::optional<SpeakerAssetsOperationState>()>;
    // Each pair holds a change and whether it should apply. Repeating the same channel phase,
    // another operation id, progress after the failure, and a second status-read finish all return
    // nullopt.
    const std::vector<std::pair<Change, bool>> changes = {
        {[&] {
             auto s = control.begin_sync("op-7", config::SpeakerBootSoundSource::preset("soft"));
             return s ? std::optional(*s) : std::nullopt;
         },
         true},
        {[&] { return control.update_channel("op-7", SpeakerAssetsTransportKind::usb, SpeakerAssetsChannelPhase::connecting); }, true},
        {[&] { return control.update_channel("op-7", SpeakerAssetsTransportKind::usb, SpeakerAssetsChannelPhase::connecting); }, false},
        {[&] { return control.update_progress("op-7", SpeakerAssetsSyncStage::starting, 0, 100); }, true},
        {[&] { return control.update_progress("op-other", SpeakerAssetsSyncStage::payload, 50, 100); }, false},
        {[&] {
             return control.finish_failure("op-7", {error::UserFacingErrorCode::speaker_carrier_unavailable, "未找到键盘"});
         },
         true},
        {[&] { return control.update_progress("op-7", SpeakerAssetsSyncStage::payload, 100, 100); }, false},
        {[&] {
             auto s = control.begin_status_read();
             return s ? std::optional(*s) : std::nullopt;
         },
         true},
        {[&] { return control.finish_status_read_with(std::nullopt); }, true},
        {[&] { return control.finish_status_read_with(std::nullopt); }, false},
    };
    std::uint64_t revision = 0;
    std::size_t emitted = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        std::optional<SpeakerAssetsOperationState> applied = changes[i].first();
        ASSERT_EQ(applied.has_value(), changes[i].second) << "change " << i;
        if (!applied) continue;
        // Each applied change raises the revision by exactly one; a rejected change leaves it
        // alone.
        EXPECT_EQ(applied->revision, ++revision) << "change " << i;
        emit_operation_state(env.app(), *applied);
        ++emitted;
        auto event = env.page().wait_event("speaker-assets-sync-state-changed");
        ASSERT_TRUE(event) << "change " << i;
        // The emitted event's payload must equal what a poll returns right after it.
        EXPECT_EQ(event->payload, sync_state()) << "change " << i;
        // Clearing events makes the next wait_event see only the next emission.
        env.page().clear_events();
    }
    // Six of the ten changes apply, so the final revision is 6, and the phase stays failed after
    // the status read.
    EXPECT_EQ(emitted, 6u);
    EXPECT_NE(sync_state().find(R"("revision":6,"phase":"failed")"), std::string::npos) << sync_state();
}

TEST_F(SpeakerAssetsCommands, TheWifiChannelFollowsTheListenerAndTheKeyboardsHeartbeats) {
    namespace audio = ai_keyboard_audio;
    audio::testing::Link link;  // a control on a manual clock, listening on loopback
    // The link's control replaces the state's keyboard audio, so the channel-state command reads
    // it.
    env.state()->keyboard_audio = link.control;
    const auto credentials = audio::testing::peer_credentials();
    link.configure(credentials);
    EXPECT_EQ(channel_state(), R"("listener_inactive")");

    const std::uint16_t port = audio::testing::free_port();
    ASSERT_TRUE(link.ensure(port));
    EXPECT_EQ(channel_state(), R"("heartbeat_missing")");

    audio::testing::peer::WifiFace face({net::IPV4_LOOPBACK, port});
    // A heartbeat without credentials moves the channel only to heartbeat_only. After credentials,
    // speaker_ready decides between busy and ready.
    face.send_heartbeat({});  // a route without the speaker endpoint
    ASSERT_TRUE(link.wait_heartbeats(1));
    EXPECT_EQ(channel_state(), R"("heartbeat_only")");

    face.set_credentials(credentials);
    face.send_heartbeat({.speaker_ready = false});
    ASSERT_TRUE(link.wait_heartbeats(2));
    EXPECT_EQ(channel_state(), R"("busy")");
    face.send_heartbeat({.speaker_ready = true, .speaker_port = 5000});
    ASSERT_TRUE(link.wait_heartbeats(3));
    EXPECT_EQ(channel_state(), R"("ready")");

    // After 13 s on the manual clock readiness has lapsed but a heartbeat still counts. A further
    // 18 s, 31 s since the last one, makes it heartbeat_missing.
    link.clock.advance(std::chrono::seconds(13));
    EXPECT_EQ(channel_state(), R"("heartbeat_only")");
    link.clock.advance(std::chrono::seconds(18));
    EXPECT_EQ(channel_state(), R"("heartbeat_missing")");
    // Shutting the control down returns the channel to listener_inactive.
    link.control->shutdown();
    EXPECT_EQ(channel_state(), R"("listener_inactive")");
}

// The two keyboard commands as the page meets them through the program's own
// binding table, with no keyboard anywhere (hidutil lists nothing and no
// Wi-Fi microphone is configured): each runs as a task to its handler's own
// answer, and arguments the reader refuses reach no handler.
class SpeakerKeyboardCommands : public ::testing::Test {
protected:
    // Writes a hidutil script that exits 0 with no output, makes it executable and points the
    // simulated system tools at it, so probing finds no device.
    SpeakerKeyboardCommands() {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        const auto tool = dir.path() / "hidutil";
        platform::sim::testing::write_file(tool, "#!/bin/sh\nexit 0\n");
        ::chmod(tool.c_str(), 0755);
        env.world().system_tools_sim().set_path(platform::Tool::hidutil, tool);
    }
    // Resets again so no connection or probe state reaches the next test.
    ~SpeakerKeyboardCommands() override {
        macos_hid_probe::testing::reset_probe_state();
        ai_keyboard_connection::testing::reset_connection_state();
    }

    // dir is declared before env, so it is built first and destroyed last.
    platform::sim::testing::TempDir dir;
    settings::testing::SettingsEnv env{app::bind_speaker_assets_commands};
};

TEST_F(SpeakerKeyboardCommands, TheSyncAndTheStatusReadAnswerFromTheirHandlers) {
    constexpr std::string_view NO_CARRIER =
        R"({"kind":"UserFacing","code":"speaker_carrier_unavailable","message":"未检测到可用的 USB 或 Wi-Fi 音效通道。请连接 USB，或重新同步键盘网络设置后重试。"})";
    // Both commands run as tasks, hence the 30-second wait. With no carrier, each fails with the
    // same user-facing error.
    const auto synced = env.page().invoke(
        "sync_ai_keyboard_boot_sound",
        R"({"preferredDeviceName":"Vellumkey AI","source":{"kind":"preset","id":"crystal"},"operationId":"page-1"})",
        std::chrono::seconds(30));
    ASSERT_FALSE(synced.ok);
    EXPECT_EQ(synced.value, NO_CARRIER);
    auto state = env.page().invoke("get_ai_keyboard_speaker_assets_sync_state");
    // The sync's begin and failure raise the revision to 2.
    EXPECT_NE(state.value.find(R"("revision":2,"phase":"failed","operation_id":"page-1")"), std::string::npos)
        << state.value;
    EXPECT_NE(state.value.find(R"("error":{"code":"speaker_carrier_unavailable")"), std::string::npos) << state.value;

    const auto status = env.page().invoke("read_ai_keyboard_speaker_assets_status",
                                          R"({"preferredDeviceName":"Vellumkey AI"})", std::chrono::seconds(30));
    ASSERT_FALSE(status.ok);
    EXPECT_EQ(status.value, NO_CARRIER);
    state = env.page().invoke("get_ai_keyboard_speaker_assets_sync_state");
    // The status read's begin and finish raise it to 4, which makes four state-change events in
    // all.
    EXPECT_NE(state.value.find(R"("revision":4,"phase":"failed")"), std::string::npos) << state.value;
    EXPECT_NE(state.value.find(R"("status_read_in_flight":false,"last_device_status":null})"), std::string::npos)
        << state.value;
    EXPECT_EQ(env.page().events(SYNC_STATE_CHANGED_EVENT).size(), 4U);
}

TEST_F(SpeakerKeyboardCommands, ArgumentsTheReaderRefusesReachNoHandler) {
    // The reader refuses each set and names the offending key: no source, an unknown kind, a
    // source given as a plain string, and a numeric operationId.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"preferredDeviceName":"Vellumkey AI","operationId":"page-1"})", "source"},
        {R"({"preferredDeviceName":"Vellumkey AI","source":{"kind":"tune"},"operationId":"page-1"})", "source"},
        {R"({"preferredDeviceName":"Vellumkey AI","source":"minimal","operationId":"page-1"})", "source"},
        {R"({"preferredDeviceName":"Vellumkey AI","source":{"kind":"disabled"},"operationId":7})", "operationId"},
    };
    for (const auto& [args, key] : cases) {
        const auto r = env.page().invoke("sync_ai_keyboard_boot_sound", args);
        ASSERT_FALSE(r.ok) << args;
        EXPECT_NE(r.value.find("invalid args `" + std::string(key) + "` for command `sync_ai_keyboard_boot_sound`: "),
                  std::string::npos)
            << r.value;
    }
    const auto read = env.page().invoke("read_ai_keyboard_speaker_assets_status", "{}");
    ASSERT_FALSE(read.ok);
    EXPECT_NE(read.value.find("invalid args `preferredDeviceName` for command `read_ai_keyboard_speaker_assets_status`: "),
              std::string::npos)
        << read.value;
    // Revision 0 and no events show that no handler ran.
    EXPECT_EQ(env.state()->speaker_assets_operation->snapshot().revision, 0U);
    EXPECT_TRUE(env.page().events(SYNC_STATE_CHANGED_EVENT).empty());
}

}  // namespace
}  // namespace vk::speaker_assets_operation
