/*
 * Exercises the settings service end to end against SettingsEnv, which supplies a runtime, an
 * AppState and a config file. Each case drives the write protocol through its public forms and
 * then checks the file bytes, the stored revision and the running parts. The fixture's run blocks
 * on a task and throws if block_on itself reports a failure, which leaves the protocol's own
 * Result for the case to assert on. stored rereads the file with the same strict loader the
 * protocol uses. Cases cover revision counting and its ceiling, hook order, each failure point, a
 * throwing step, FIFO lock order, sync_runtime_config's effects and a poisoned lock met mid-sync.
 */
#include "settings/service.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "base/log/log.hpp"
#include "base/net/udp_socket.hpp"
#include "config/load.hpp"
#include "settings/messages.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vk::settings {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace service_cases {

using config::AppConfig;
using testing::poison;
using testing::SettingsEnv;

// Sixty-two zeros followed by "1f" make 64 hex digits, which is a key of 32 bytes whose last byte
// is 0x1f; the sync case checks exactly that byte after decoding.
const std::string VALID_KEY = std::string(62, '0') + "1f";

class SettingsServiceTest : public ::testing::Test {
protected:
    // block_on gives a wrapper around the task's own value, and a failure of that wrapper becomes
    // an exception so the case fails loudly; the unwrapped value, usually the protocol's Result,
    // is returned for the case to inspect.
    template <class T>
    T run(async::Task<T> task) {
        auto r = env.runtime().block_on(std::move(task));
        if (!r) throw std::runtime_error("task failed: " + r.error().text);
        return std::move(*r);
    }
    // The stored record, read the way the protocol reads it.
    AppConfig stored() {
        auto c = config::load_config_strict();
        if (!c) throw std::runtime_error(c.error().text);
        return std::move(*c);
    }

    SettingsEnv env;
};

TEST_F(SettingsServiceTest, EachSaveRaisesTheRevisionByOneAndAnEmptyChangeStillRewritesTheFile) {
    // The file carries a key the record does not know, and the first save drops it; that shows a
    // mutation which changes nothing still rewrites the file, while opacity 0.5 comes back
    // unchanged.
    env.write_config(R"({"config_schema_version": 1, "unknown_key": 5, "overlay_opacity": 0.5})");
    auto first = run(persist_config_update(env.state(), [](AppConfig&) {}));
    ASSERT_TRUE(first) << first.error().debug_text();
    // The revision starts at 0 in a fresh environment, so the first save yields 1 both in the
    // result and in the snapshot it carries.
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(first->snapshot.settings_revision, 1u);
    EXPECT_EQ(first->snapshot.overlay_opacity, 0.5);
    EXPECT_EQ(env.config_bytes()->find("unknown_key"), std::string::npos);

    // An empty patch through the page form still runs the whole protocol: the revision moves from
    // 1 to 2, and the stored counter agrees.
    auto second = run(persist_app_settings(env.state(), AppSettingsPatch{}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->settings_revision, 2u);
    EXPECT_EQ(env.revision(), 2u);
}

TEST_F(SettingsServiceTest, AFailedSaveLogsItsCauseAtWarnLevel) {
    std::filesystem::create_directories(env.config_path());  // nothing can replace a folder
    log::ScopedCapture capture(log::Level::warn);
    // Calls the save step directly, outside the protocol and its lock.
    auto saved = save_config_snapshot(AppConfig::default_record());
    ASSERT_FALSE(saved);
    // message() is what a page shows, and it equals that of any config error; the cause appears
    // only in technical_text and in the warn-level log line captured above.
    EXPECT_EQ(saved.error().message(), AppError::config("x").message()) << "the page's text stays the fixed one";
    const std::string cause = "保存配置失败: 保存前读取现有配置失败 " + env.config_path().string() +
                              ": not a regular file: a directory";
    EXPECT_EQ(saved.error().technical_text(), cause);
    EXPECT_TRUE(capture.sink().contains(cause));
}

TEST_F(SettingsServiceTest, TheMutationsValueComesBack) {
    // A Result<std::string> mutation: its value travels through the erased slot and comes back as
    // r->value, while the change it made reaches the file.
    auto r = run(try_persist_config_update(env.state(), [](AppConfig& c) -> Result<std::string, AppError> {
        c.custom_style_description = "x";
        return std::string("value");
    }));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "value");
    EXPECT_EQ(stored().custom_style_description, "x");
}

TEST_F(SettingsServiceTest, TheRevisionStopsAtTheLargestExactNumberOfThePages) {
    // The counter is set one below the ceiling, so a single save brings it to exactly
    // MAX_SETTINGS_REVISION, which is still allowed.
    env.state()->config->settings_revision.store(MAX_SETTINGS_REVISION - 1);
    auto last = run(persist_config_update(env.state(), [](AppConfig& c) { c.history_hotkey = "F1"; }));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->revision, MAX_SETTINGS_REVISION);

    const auto before = env.config_bytes();
    // At the ceiling the next run is refused with REVISION_EXHAUSTED before any hook or save, so
    // the file bytes and the counter stay as they were.
    auto refused = run(persist_config_update(env.state(), [](AppConfig& c) { c.history_hotkey = "F2"; }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::config(std::string(REVISION_EXHAUSTED)));
    EXPECT_EQ(env.config_bytes(), before);
    EXPECT_EQ(env.revision(), MAX_SETTINGS_REVISION);
}

TEST_F(SettingsServiceTest, AFileOfANewerVersionIsNeitherReadNorWritten) {
    // The strict load refuses schema version 2 with LOAD_FAILED_PREFIX before the mutation is ever
    // called; the file is left byte for byte and the revision stays 0.
    const std::string newer = R"({"config_schema_version": 2, "overlay_opacity": 0.5})";
    env.write_config(newer);
    bool mutated = false;
    auto r = run(persist_config_update(env.state(), [&mutated](AppConfig&) { mutated = true; }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::AppErrorKind::config);
    EXPECT_TRUE(r.error().technical_text().starts_with(LOAD_FAILED_PREFIX)) << r.error().technical_text();
    EXPECT_FALSE(mutated);
    EXPECT_EQ(env.config_bytes(), newer);
    EXPECT_EQ(env.revision(), 0u);

    // The read form uses the same strict load and fails in the same way.
    auto read = run(read_config_under_lock(env.state()));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().technical_text().starts_with(LOAD_FAILED_PREFIX));
}

TEST_F(SettingsServiceTest, CallerStepsRunAroundTheSaveInOrder) {
    std::vector<std::string> seen;
    // Wraps the product's save step so that its place in the order is recorded between the two
    // hooks.
    auto steps = default_protocol_steps();
    auto save = steps.save;
    steps.save = [&seen, save](const AppConfig& c) {
        seen.push_back("save");
        return save(c);
    };
    ConfigHooks hooks;
    // Before the save, the counter is still 0 and the file still holds the old edit hotkey; only
    // the record passed in carries F7.
    hooks.before_save = [&](const AppConfig& c) -> Result<void, AppError> {
        seen.push_back("before revision=" + std::to_string(env.revision()) + " file=" + stored().edit_hotkey +
                       " mutated=" + c.edit_hotkey);
        return {};
    };
    hooks.after_save = [&](const AppConfig&) -> Result<void, AppError> {
        // After the save, the counter is 1 and the file holds F7, but the running platform address
        // is still the old one, because sync_runtime_config runs only after this hook.
        auto url = env.state()->platform->platform_url.lock();
        seen.push_back("after revision=" + std::to_string(env.revision()) + " file=" + stored().edit_hotkey +
                       " synced=" + std::to_string(**url == "wss://new.example"));
        return {};
    };
    auto r = run(update_config_under_lock(
        env.state(), steps,
        [](AppConfig& c) {
            c.edit_hotkey = "F7";
            c.platform_url = "wss://new.example";
        },
        hooks));
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, (std::vector<std::string>{"before revision=0 file=AltGr mutated=F7", "save",
                                              "after revision=1 file=F7 synced=0"}));
    // Once the run finishes, sync has pushed the new address into the running state.
    EXPECT_EQ(**env.state()->platform->platform_url.lock(), "wss://new.example");
}

TEST_F(SettingsServiceTest, FailuresLeaveWhatTheyMust) {
    // Keeps the running address so the case can show later that failed runs leave it alone.
    auto original_url = **env.state()->platform->platform_url.lock();
    (void)stored();  // a new file is created on the first load
    const auto before = env.config_bytes();

    // A mutation that fails: nothing saved, no hook run.
    bool hook_ran = false;
    ConfigHooks hooks;
    hooks.before_save = [&](const AppConfig&) -> Result<void, AppError> {
        hook_ran = true;
        return {};
    };
    // The mutation edits the record and then fails: its own error comes back unchanged, and
    // before_save never runs.
    auto refused = run(try_persist_config_update(
        env.state(),
        [](AppConfig& c) -> Result<void, AppError> {
            c.platform_url = "wss://lost.example";
            return std::unexpected(AppError::auth("no"));
        },
        hooks));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::auth("no"));
    EXPECT_FALSE(hook_ran);

    // A step before the save that fails: nothing saved.
    ConfigHooks failing_before;
    failing_before.before_save = [](const AppConfig&) -> Result<void, AppError> {
        return std::unexpected(AppError::config("keychain"));
    };
    failing_before.on_save_failure = [&](const AppConfig&) { hook_ran = true; };
    // before_save fails, so nothing is saved and the counter stays 0; on_save_failure is not
    // called, because it answers only a failed save.
    auto r = run(persist_config_update(
        env.state(), [](AppConfig& c) { c.platform_url = "wss://lost.example"; }, failing_before));
    ASSERT_FALSE(r);
    EXPECT_EQ(env.config_bytes(), before);
    EXPECT_EQ(env.revision(), 0u);
    EXPECT_FALSE(hook_ran);  // the save never ran

    // A failed save: the revision and the running parts keep their values.
    auto steps = default_protocol_steps();
    // A save step that always fails, so only the failure path after a successful before_save is
    // exercised.
    steps.save = [](const AppConfig&) -> Result<void, AppError> {
        return std::unexpected(AppError::config(std::string(SAVE_FAILED_PREFIX) + "disk full"));
    };
    // What the step before it did is undone under the lock.
    std::vector<std::string> undo_log;
    ConfigHooks undo;
    undo.before_save = [&](const AppConfig&) -> Result<void, AppError> {
        undo_log.push_back("before");
        return {};
    };
    // The undo receives the mutated record and runs while the write lock is still held, as the
    // expected locked=1 below shows.
    undo.on_save_failure = [&](const AppConfig& c) {
        undo_log.push_back("undo " + c.platform_url + " locked=" +
                           std::to_string(env.state()->config->write_lock->is_locked()));
    };
    auto unsaved = run(update_config_under_lock(env.state(), steps,
                                                [](AppConfig& c) { c.platform_url = "wss://lost.example"; }, undo));
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(undo_log, (std::vector<std::string>{"before", "undo wss://lost.example locked=1"}));
    EXPECT_EQ(unsaved.error().technical_text(), "保存配置失败: disk full");
    // A failed save neither raises the counter nor re-synchronises, so the running address is
    // still the original.
    EXPECT_EQ(env.revision(), 0u);
    EXPECT_EQ(**env.state()->platform->platform_url.lock(), original_url);

    // A step after the save that fails: the file and the revision stay, the
    // running parts are not re-synchronised.
    ConfigHooks failing_after;
    failing_after.after_save = [](const AppConfig&) -> Result<void, AppError> {
        return std::unexpected(AppError::config("cache"));
    };
    // after_save fails after the save, so the file already holds the new address and the counter
    // is 1; the error returns before sync, so the running address is unchanged.
    auto half = run(persist_config_update(
        env.state(), [](AppConfig& c) { c.platform_url = "wss://saved.example"; }, failing_after));
    ASSERT_FALSE(half);
    EXPECT_EQ(stored().platform_url, "wss://saved.example");
    EXPECT_EQ(env.revision(), 1u);
    EXPECT_EQ(**env.state()->platform->platform_url.lock(), original_url);
}

TEST_F(SettingsServiceTest, AStepThatThrowsEndsTheRunAndFreesTheLock) {
    // A no-op fault hook keeps the thrown exception from being reported as a fault, and only for
    // this one run, since the hook is cleared right after.
    async::set_fault_hook([](const async::Fault&) {});
    auto r = run(persist_config_update(env.state(), [](AppConfig&) -> void { throw std::runtime_error("boom"); }));
    async::set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    // The exception becomes an internal error whose text carries the exception's message.
    EXPECT_EQ(r.error(), AppError::internal("settings update failed: boom"));
    EXPECT_EQ(env.revision(), 0u);
    // The lock is free and the counter has not moved, and a further update succeeds, so the
    // aborted run held nothing back.
    EXPECT_FALSE(env.state()->config->write_lock->is_locked());
    EXPECT_TRUE(run(persist_config_update(env.state(), [](AppConfig&) {})));
}

TEST_F(SettingsServiceTest, WaitingWritersAreServedInArrivalOrderWithoutLostUpdates) {
    // A driven runtime advances only when told to, which lets the case place each writer in the
    // lock's queue one at a time.
    auto driven = async::Runtime::driven("settings-fifo");
    // Holding the write lock first makes every writer below wait instead of running.
    auto held = env.state()->config->write_lock->try_lock();
    ASSERT_TRUE(held);
    constexpr int WRITERS = 8;
    std::vector<async::JoinHandle<Result<Persisted<std::monostate>, AppError>>> writers;
    for (int i = 0; i < WRITERS; ++i) {
        writers.push_back(driven->spawn(persist_config_update(env.state(), [i](AppConfig& c) {
            c.custom_style_description += static_cast<char>('a' + i);
        })));
        driven->run_until_idle();  // this writer now waits for the lock
    }
    // Releasing the lock lets the queued writers run in arrival order.
    held->unlock();
    for (int i = 0; i < WRITERS; ++i) {
        auto r = driven->block_on(writers[i].join());
        // Every layer must succeed: the blocking wait, the join and the update's own Result.
        ASSERT_TRUE(r && *r && **r);
        // Writer i is served i-th, so it gets revision i + 1, and the appended letters spell a to
        // h in order.
        EXPECT_EQ((**r)->revision, static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(stored().custom_style_description, "abcdefgh");

    // The same on a threaded runtime, all at once: every change survives.
    std::vector<async::JoinHandle<Result<Persisted<std::monostate>, AppError>>> racing;
    // Sixteen writers run at once on the threaded runtime, and each appends one x; all sixteen
    // plus the earlier eight appear in the text and in the counter, 24 in all.
    for (int i = 0; i < 16; ++i) {
        racing.push_back(env.runtime().spawn(
            persist_config_update(env.state(), [](AppConfig& c) { c.custom_style_description += "x"; })));
    }
    for (auto& h : racing) {
        auto o = h.wait();
        ASSERT_TRUE(o && *o);
    }
    EXPECT_EQ(stored().custom_style_description, "abcdefgh" + std::string(16, 'x'));
    EXPECT_EQ(env.revision(), static_cast<std::uint64_t>(WRITERS + 16));
    driven->shutdown();
}

TEST_F(SettingsServiceTest, SyncPushesTheSavedRecordIntoTheRunningParts) {
    auto& s = *env.state();
    // Both policy bits are set beforehand, so the result shows which bit sync owns.
    s.hotkeys->enter_action_policy->store(hotkey_engine::ENTER_POLICY_SETTING_BIT | hotkey_engine::ENTER_POLICY_BUSY_BIT);
    **s.auth->access_token.lock() = "access";
    **s.auth->refresh_token.lock() = "refresh";

    AppConfig c = AppConfig::default_record();
    c.enter_stops_recording = false;
    c.input_mode = text_injection::InputMode::SimulatedTyping;
    c.platform_url = "wss://synced.example";
    config::UserInfo user;
    user.user_id = "7";
    user.email = "u@example.com";
    c.user_info = user;
    c.ai_keyboard.device_name = "Desk";
    c.ai_keyboard.speaker_sync_key = VALID_KEY;
    c.ai_keyboard.speaker_sync_key_epoch = 3;
    c.correction_mode = "tidy";
    const std::uint64_t processing_revision = (*s.user_settings->processing.lock())->revision;
    ASSERT_TRUE(sync_runtime_config(s, c));

    // enter_stops_recording false clears bit 0 only, and the busy bit set earlier remains.
    EXPECT_EQ(s.hotkeys->enter_action_policy->load(), hotkey_engine::ENTER_POLICY_BUSY_BIT);
    {
        auto p = s.user_settings->processing.lock();
        // The record's "tidy" arrives in the running processing settings as "smart", and because
        // their content changed, their revision rises by one.
        EXPECT_EQ((*p)->correction_mode, "smart");
        EXPECT_EQ((*p)->revision, processing_revision + 1);
    }
    EXPECT_EQ(**s.user_settings->input_mode.lock(), text_injection::InputMode::SimulatedTyping);
    EXPECT_EQ((*s.user_settings->keyboard.lock())->device_name, "Desk");
    EXPECT_EQ(**s.auth->user.lock(), c.user_info);
    EXPECT_EQ(**s.platform->platform_url.lock(), "wss://synced.example");
    // The account's tokens are not the record's to change.
    EXPECT_EQ(**s.auth->access_token.lock(), "access");
    EXPECT_EQ(**s.auth->refresh_token.lock(), "refresh");
    {
        auto audio = s.keyboard_audio->runtime.lock();
        ASSERT_TRUE((*audio)->speaker_sync_key.has_value());
        // VALID_KEY decodes to 32 bytes whose last byte is 0x1f; the epoch is copied, and the
        // route generation stands at 2 after this change.
        EXPECT_EQ((*(*audio)->speaker_sync_key)[31], 0x1f);
        EXPECT_EQ((*audio)->speaker_sync_key_epoch, 3u);
        EXPECT_EQ((*audio)->route_generation, 2u);
    }

    // The same content again: neither revision moves; the busy bit is left alone.
    c.enter_stops_recording = true;
    // Clearing the policy to 0 and syncing with enter_stops_recording true sets bit 0 alone, so
    // sync writes the setting bit and never the busy bit.
    s.hotkeys->enter_action_policy->store(0);
    ASSERT_TRUE(sync_runtime_config(s, c));
    EXPECT_EQ(s.hotkeys->enter_action_policy->load(), hotkey_engine::ENTER_POLICY_SETTING_BIT);
    // With the same processing content and the same key, neither the processing revision nor the
    // route generation moves.
    EXPECT_EQ((*s.user_settings->processing.lock())->revision, processing_revision + 1);
    EXPECT_EQ((*s.keyboard_audio->runtime.lock())->route_generation, 2u);

    // Signed out and an unusable link key.
    c.user_info.reset();
    // Sixty-four 'g' characters are not hex, so the key cannot be decoded: the running key is
    // cleared, its epoch drops to 0 and the route generation rises to 3.
    c.ai_keyboard.speaker_sync_key = std::string(64, 'g');
    ASSERT_TRUE(sync_runtime_config(s, c));
    // With user_info reset, the running signed-in user becomes empty too.
    EXPECT_EQ(**s.auth->user.lock(), std::nullopt);
    auto audio = s.keyboard_audio->runtime.lock();
    EXPECT_FALSE((*audio)->speaker_sync_key.has_value());
    EXPECT_EQ((*audio)->speaker_sync_key_epoch, 0u);
    EXPECT_EQ((*audio)->route_generation, 3u);
}

TEST_F(SettingsServiceTest, ASaveThatConfiguresTheKeyboardMicrophoneStartsItsControlListener) {
    auto& s = *env.state();
    // Binds the listener to loopback, so the case needs no outside network.
    s.keyboard_audio->bind_address = net::IPV4_LOOPBACK;
    log::ScopedCapture capture(log::Level::info);
    AppConfig c = AppConfig::default_record();
    c.ai_keyboard.wifi_ssid = "Home";
    c.ai_keyboard.audio_host = "   ";
    // The port the system gave a socket bound to port 0 serves as the configured audio port.
    c.ai_keyboard.audio_port = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0)->local_port();
    ASSERT_TRUE(sync_runtime_config(s, c));
    // A host made only of spaces counts as blank, so sync does not start the listener even though
    // a Wi-Fi name is set.
    EXPECT_FALSE(ai_keyboard_audio::speaker_wifi_listener_is_active(*s.keyboard_audio)) << "a blank host";

    c.ai_keyboard.audio_host = "192.168.1.20";
    ASSERT_TRUE(sync_runtime_config(s, c));
    // A real host address starts the listener, and its readiness log line names the configured
    // port.
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda Wi-Fi control listener ready on UDP " +
                                        std::to_string(c.ai_keyboard.audio_port)));
    EXPECT_TRUE(ai_keyboard_audio::speaker_wifi_listener_is_active(*s.keyboard_audio));

    // No longer configured: the running listener stays.
    c.ai_keyboard.wifi_ssid.clear();
    ASSERT_TRUE(sync_runtime_config(s, c));
    // Clearing the Wi-Fi name does not stop a listener that is already running, so the case shuts
    // it down itself.
    EXPECT_TRUE(ai_keyboard_audio::speaker_wifi_listener_is_active(*s.keyboard_audio));
    s.keyboard_audio->shutdown();
}

TEST_F(SettingsServiceTest, APoisonedRuntimeLockStopsTheSyncAfterTheSave) {
    // Poisons the input-mode lock, which sync reaches after the processing settings and before the
    // keyboard record.
    poison(env.state()->user_settings->input_mode);
    auto r = run(persist_config_update(env.state(), [](AppConfig& c) {
        c.correction_mode = "custom";
        c.ai_keyboard.device_name = "Unsynced";
    }));
    ASSERT_FALSE(r);
    // The error names the poisoned lock, yet the save and the revision raise had already happened.
    EXPECT_EQ(r.error(), AppError::config("mutex poisoned: poisoned lock: another task failed inside"));
    EXPECT_EQ(stored().correction_mode, "custom");
    EXPECT_EQ(env.revision(), 1u);
    // Steps before the poisoned lock stay done: the processing settings took the new mode, while
    // the keyboard record, which comes after it, never got the new device name.
    EXPECT_EQ((*env.state()->user_settings->processing.lock())->correction_mode, "custom");
    EXPECT_NE((*env.state()->user_settings->keyboard.lock())->device_name, "Unsynced");
}

}  // namespace service_cases
}  // namespace
}  // namespace vk::settings
