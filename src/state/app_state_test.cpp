/*
 * Tests of building the shared application state: AppState::create is fed sources whose startup
 * config, device identifier, dictionary words and session tokens are fixed lambdas, and the
 * handles it fills are inspected. They cover copying and normalising the loaded configuration, the
 * fallback to the default record in recovery, handles shared between copies of the state, and
 * readiness under a poisoned lock. AdmissionTest drives keyboard device I/O admission on a driven
 * runtime while firmware phases are set by hand. The last tests use the product's default sources
 * over a persistence environment to check token migration into the keychain and the stored
 * dictionary.
 */
#include "state/app_state.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "config/persist_test_env.hpp"
#include "runtime/coordinator.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vk::state {
namespace {

using testing::poison;

// Each lambda captures its values by copy, so every call returns the same config, status,
// identifier and words. The session tokens come from the config's own legacy jwt_token and
// refresh_token fields.
AppStateSources sources(std::optional<config::AppConfig> config, config::ConfigStartupStatus status,
                        std::optional<std::string> device_id = "DEV-1", std::vector<std::string> words = {}) {
    return {
        .startup_config = [=] { return std::pair{config, status}; },
        .device_id = [=] { return device_id; },
        .dictionary_words = [=] { return words; },
        .session_tokens =
            [](const config::AppConfig& c) {
                // Stands for the keychain: the legacy values as the items.
                return auth::SessionTokens{c.jwt_token, c.refresh_token};
            },
    };
}

TEST(AppStateCreate, CopiesTheLoadedConfiguration) {
    config::AppConfig c;
    c.platform_url = "wss://example.test";
    c.jwt_token = "tok";
    c.refresh_token = "ref";
    config::UserInfo user;
    user.user_id = "42";
    c.user_info = user;
    c.input_mode = text_injection::InputMode::ClipboardPaste;
    c.correction_mode = "tidy";
    c.custom_style_description = " \t简洁 \n";
    c.post_process.remove_filler_words = true;
    c.enter_stops_recording = false;
    c.ai_keyboard.speaker_sync_key_epoch = 9;

    // The capture must start before create, because the device identifier line is logged while the
    // state is built.
    log::ScopedCapture capture;
    const AppState s = AppState::create(sources(c, config::ConfigStartupStatus::ready(), "DEV-1", {"alpha", "beta"}));
    EXPECT_TRUE(s.is_config_ready());
    EXPECT_TRUE(capture.sink().contains("🆔 设备唯一标识符 (Hardware UUID): DEV-1"));
    EXPECT_EQ(*s.platform->platform_url.lock_ignoring_poison(), "wss://example.test");
    EXPECT_EQ(*s.platform->device_id.lock_ignoring_poison(), "DEV-1");
    EXPECT_EQ(*s.auth->access_token.lock_ignoring_poison(), "tok");
    EXPECT_EQ(*s.auth->refresh_token.lock_ignoring_poison(), "ref");
    EXPECT_EQ(s.auth->user.lock_ignoring_poison()->value().user_id, "42");
    EXPECT_EQ(*s.user_settings->input_mode.lock_ignoring_poison(), text_injection::InputMode::ClipboardPaste);
    EXPECT_EQ(s.user_settings->keyboard.lock_ignoring_poison()->speaker_sync_key_epoch, 9u);
    const ProcessingSettings p = *s.user_settings->processing.lock_ignoring_poison();
    // The processing settings are derived rather than copied: the mode given as "tidy" is expected
    // back as "smart", and the style description loses its surrounding space, tab and newline.
    EXPECT_EQ(p.correction_mode, "smart");
    EXPECT_EQ(p.custom_style_description, "简洁");
    EXPECT_TRUE(p.post_process.remove_filler_words);
    EXPECT_EQ(p.revision, 0u);
    const DictionarySettings d = *s.user_settings->dictionary.lock_ignoring_poison();
    EXPECT_EQ(d.words, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(d.revision, 0u);
    // With enter_stops_recording false the policy word is 0. The recovery test expects
    // ENTER_POLICY_SETTING_BIT from the default record instead.
    EXPECT_EQ(s.hotkeys->enter_action_policy->load(), 0);
    // The hotkey engine reads the very same policy flags.
    EXPECT_EQ(s.hotkeys->engine.lock_ignoring_poison()->enter_action_policy(), s.hotkeys->enter_action_policy);
    EXPECT_EQ(*s.runtime->snapshot->lock_ignoring_poison(), runtime::RuntimeSnapshot{});
    EXPECT_FALSE(s.runtime->coordinator.lock_ignoring_poison()->has_value());
    // Fixed worker slot limits: 8 audio workers for recording and 2 capture workers for the
    // computer microphone.
    EXPECT_EQ(s.recording->audio_workers.slot_limit(), 8u);
    EXPECT_EQ(s.computer_microphone->capture_workers.slot_limit(), 2u);
    EXPECT_TRUE(std::holds_alternative<recording::Idle>(*s.recording->state.lock_ignoring_poison()));
    EXPECT_EQ(s.transport->snapshot.lock_ignoring_poison()->status, transport::TransportStatus::disconnected);
}

// With no config and a recovery-required status, the state is built from
// AppConfig::default_record(). A missing device identifier becomes "UNKNOWN-DEVICE", both in the
// state and in the log line.
TEST(AppStateCreate, RecoveryRunsOnDefaultsAndAnUnreadableIdIsUnknown) {
    const auto status = config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::FutureSchema, 7);
    log::ScopedCapture capture;
    const AppState s = AppState::create(sources(std::nullopt, status, std::nullopt));
    EXPECT_FALSE(s.is_config_ready());
    EXPECT_EQ(*s.config->startup_status.lock_ignoring_poison(), status);
    EXPECT_EQ(*s.platform->device_id.lock_ignoring_poison(), "UNKNOWN-DEVICE");
    EXPECT_TRUE(capture.sink().contains("🆔 设备唯一标识符 (Hardware UUID): UNKNOWN-DEVICE"));
    const config::AppConfig defaults = config::AppConfig::default_record();
    EXPECT_EQ(*s.platform->platform_url.lock_ignoring_poison(), defaults.platform_url);
    EXPECT_EQ(s.hotkeys->enter_action_policy->load(), hotkey_engine::ENTER_POLICY_SETTING_BIT);
    EXPECT_FALSE(s.auth->access_token.lock_ignoring_poison()->has_value());
    // A fresh keyboard record (its link key is new each time, so not compared).
    EXPECT_FALSE(s.user_settings->keyboard.lock_ignoring_poison()->speaker_sync_key.empty());
}

// The members of AppState are handles, so a copy shares them. Writes made through b are seen
// through a, and the pointer comparisons at the end check that the handles are the same objects,
// not equal copies.
TEST(AppStateCreate, CopiesShareEveryHandle) {
    const AppState a = AppState::create(sources(config::AppConfig{}, config::ConfigStartupStatus::ready()));
    AppState b = a;
    b.config->settings_revision.fetch_add(1);
    *b.platform->platform_url.lock_ignoring_poison() = "wss://other.test";
    // replace_words with words that differ from the empty list raises the dictionary revision from
    // 0 to 1.
    b.user_settings->dictionary.lock_ignoring_poison()->replace_words({"w"});
    EXPECT_EQ(a.config->settings_revision.load(), 1u);
    EXPECT_EQ(*a.platform->platform_url.lock_ignoring_poison(), "wss://other.test");
    EXPECT_EQ(a.user_settings->dictionary.lock_ignoring_poison()->revision, 1u);
    EXPECT_EQ(a.device_io, b.device_io);
    EXPECT_EQ(a.recording, b.recording);
    EXPECT_EQ(a.firmware_update, b.firmware_update);
}

TEST(AppStateCreate, PoisonedStatusIsNotReady) {
    const AppState s = AppState::create(sources(config::AppConfig{}, config::ConfigStartupStatus::ready()));
    EXPECT_TRUE(s.is_config_ready());
    // poison leaves the startup_status mutex poisoned by unwinding a guard during an exception.
    // The stored status is still ready, yet is_config_ready is expected to report false.
    poison(s.config->startup_status);
    EXPECT_FALSE(s.is_config_ready());
}

// replace_words returns the resulting revision. The revision goes up only when the new list
// differs from the current one element by element, so order, count and letter case all count as
// changes.
TEST(DictionarySettings, ReplaceWordsRaisesOnlyOnChange) {
    DictionarySettings d;
    struct Step {
        std::vector<std::string> words;
        std::uint64_t revision;
    };
    const Step steps[] = {
        {{}, 0},                     // same (empty) list
        {{"a", "b"}, 1},
        {{"a", "b"}, 1},             // same words, same order
        {{"b", "a"}, 2},             // another order
        {{"b", "a", "a"}, 3},        // one more word
        {{"b", "A", "a"}, 4},        // byte for byte
    };
    for (const auto& step : steps) {
        EXPECT_EQ(d.replace_words(step.words), step.revision);
        EXPECT_EQ(d.words, step.words);
    }
}

// from_config turns a description of only spaces into "", takes its revision from the argument,
// and turns an unknown correction mode into "raw". has_same_content compares everything except the
// revision.
TEST(ProcessingSettings, ContentIgnoresTheRevision) {
    config::AppConfig c;
    c.custom_style_description = "   ";
    const auto a = ProcessingSettings::from_config(c, 0);
    EXPECT_EQ(a.custom_style_description, "");
    auto b = ProcessingSettings::from_config(c, 5);
    EXPECT_EQ(b.revision, 5u);
    EXPECT_TRUE(a.has_same_content(b));
    b.post_process.punctuation_style = post_process::PunctuationStyle::english;
    EXPECT_FALSE(a.has_same_content(b));
    c.correction_mode = "nonsense";
    EXPECT_EQ(ProcessingSettings::from_config(c, 0).correction_mode, "raw");
}

// ---------------------------------------------------------------- admission

class AdmissionTest : public ::testing::Test {
protected:
    // Shuts the driven runtime down after every test, including one that stopped at a failed
    // assertion.
    void TearDown() override { m_runtime->shutdown(); }

    // These helpers write the phase straight into the snapshot to simulate firmware work without
    // running any.
    void set_update(firmware_update::FirmwareUpdatePhase phase) {
        m_state.firmware_update->state.lock_ignoring_poison()->snapshot.phase = phase;
    }
    void set_recovery(firmware_recovery::FirmwareRecoveryPhase phase) {
        m_state.firmware_recovery->state.lock_ignoring_poison()->snapshot.phase = phase;
    }
    // Drives the runtime until `h` ends (a wake may reach the runtime from
    // the thread that released the lock a moment later).
    template <class H>
    void drive(H& h) {
        // The 20-second limit makes a lost wake fail the test instead of hanging it. The 1 ms
        // sleep leaves time for a wake coming from another thread.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!h.is_finished() && std::chrono::steady_clock::now() < limit) {
            m_runtime->run_until_idle();
            if (!h.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Each acquisition is a separate task, and its outcome is either a DeviceIoGuard or a
    // DeviceIoRefusal.
    async::JoinHandle<Result<DeviceIoGuard, DeviceIoRefusal>> start_acquire() {
        return m_runtime->spawn(m_state.keyboard_device_io_admission().acquire());
    }

    // m_state is declared before m_runtime, so the runtime is destroyed first.
    AppState m_state = AppState::create(sources(config::AppConfig{}, config::ConfigStartupStatus::ready()));
    std::unique_ptr<async::Runtime> m_runtime = async::Runtime::driven("admission");
};

TEST_F(AdmissionTest, GrantsASharedGuardWhileNoFirmwareWorkRuns) {
    auto first = start_acquire();
    auto second = start_acquire();
    m_runtime->run_until_idle();
    auto a = first.try_join();
    auto b = second.try_join();
    // Each level of the joined value is checked in turn, ending with the granted guard.
    ASSERT_TRUE(a && *a && **a);
    ASSERT_TRUE(b && *b && **b);
    // Shared: a firmware update cannot take the lock while they are held.
    EXPECT_FALSE(m_state.device_io->lock->try_write());
    a->value().value().unlock();
    b->value().value().unlock();
    EXPECT_TRUE(m_state.device_io->lock->try_write());
}

// A write lock is held throughout, so an acquisition that did not refuse at once would stay
// pending. When both firmware flows are active, the table expects the update to be named.
TEST_F(AdmissionTest, ActiveFirmwareWorkRefusesAtOnce) {
    using U = firmware_update::FirmwareUpdatePhase;
    using R = firmware_recovery::FirmwareRecoveryPhase;
    // The update holds the lock for its transfer: the refusal does not wait for it.
    auto held = m_state.device_io->lock->try_write();
    ASSERT_TRUE(held);
    struct Case {
        U update;
        R recovery;
        std::optional<DeviceIoRefusal> refusal;
    };
    const Case cases[] = {
        {U::transferring, R::idle, DeviceIoRefusal::firmware_update},
        {U::cancelling, R::writing, DeviceIoRefusal::firmware_update},  // the update is named first
        {U::failed, R::awaiting_confirmation, DeviceIoRefusal::firmware_recovery},
        {U::bootstrap_required, R::blocked, DeviceIoRefusal::firmware_recovery},
        {U::idle, R::succeeded, DeviceIoRefusal::firmware_recovery},
    };
    for (const auto& c : cases) {
        set_update(c.update);
        set_recovery(c.recovery);
        auto h = start_acquire();
        m_runtime->run_until_idle();
        auto out = h.try_join();
        ASSERT_TRUE(out && *out);
        ASSERT_FALSE(**out);
        EXPECT_EQ((*out)->error(), c.refusal);
    }
    // Phases that leave device I/O free: the caller waits for the held lock.
    set_update(U::succeeded);
    set_recovery(R::reboot_confirmed);
    auto waiting = start_acquire();
    m_runtime->run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    held->unlock();
    drive(waiting);
    auto out = waiting.try_join();
    ASSERT_TRUE(out && *out && **out);
}

// A caller passes the firmware check and then waits on a held write lock. Firmware work starts
// while it waits, and the lock is released. The caller must check again after getting the guard,
// refuse, and release the guard. Both firmware flows are tried in turn, each starting from idle
// phases.
TEST_F(AdmissionTest, FirmwareStartRacingAWaitingCallerWins) {
    using R = firmware_recovery::FirmwareRecoveryPhase;
    using U = firmware_update::FirmwareUpdatePhase;
    for (bool recovery : {true, false}) {
        set_update(U::idle);
        set_recovery(R::idle);
        // Someone holds the lock exclusively while the caller passes its first check.
        auto held = m_state.device_io->lock->try_write();
        ASSERT_TRUE(held);
        auto waiting = start_acquire();
        m_runtime->run_until_idle();
        EXPECT_FALSE(waiting.is_finished());
        // Firmware work takes over device I/O before the caller gets the guard.
        if (recovery) set_recovery(R::inspecting);
        else set_update(U::waiting_for_device);
        held->unlock();
        drive(waiting);
        auto out = waiting.try_join();
        ASSERT_TRUE(out && *out);
        ASSERT_FALSE(**out);
        EXPECT_EQ((*out)->error(),
                  recovery ? DeviceIoRefusal::firmware_recovery : DeviceIoRefusal::firmware_update);
        // The guard it obtained was given back.
        EXPECT_TRUE(m_state.device_io->lock->try_write());
    }
}

// Poisoned firmware state mutexes are still read for their current phase. is_active sees
// verifying, and device_io_state reports erasing as holding device I/O and logs at least one line.
TEST_F(AdmissionTest, PoisonedFirmwareLocksAreReadAsTheyAre) {
    poison(m_state.firmware_update->state);
    set_update(firmware_update::FirmwareUpdatePhase::verifying);
    EXPECT_TRUE(m_state.firmware_update->is_active());
    poison(m_state.firmware_recovery->state);
    set_recovery(firmware_recovery::FirmwareRecoveryPhase::erasing);
    // The capture starts after the locks are poisoned, so only lines logged by device_io_state are
    // counted.
    log::ScopedCapture capture;
    EXPECT_TRUE(m_state.firmware_recovery->device_io_state().holds_device_io);
    EXPECT_FALSE(capture.sink().lines().empty());
    EXPECT_EQ(device_io_refusal_label(DeviceIoRefusal::firmware_recovery), "firmware_recovery");
    EXPECT_EQ(device_io_refusal_message(DeviceIoRefusal::firmware_update), "键盘正在更新，请等待更新完成后再试。");
}

}  // namespace
}  // namespace vk::state

namespace vk::state {
namespace {

// The product's token source over a simulated keychain and a real file.
TEST(AppStateCreate, TheSessionComesFromTheKeychainAndLegacyTokensMoveThere) {
    // Cases: legacy tokens with an empty keychain move into it; existing items win over legacy
    // tokens; a file without a user deletes the items; a config at schema version 2 needs
    // recovery, so the items and the file's tokens stay as they are. Outside recovery, the file is
    // expected to lose its jwt_token key.
    const std::string user = R"("user_info":{"user_id":"u1","email":"a@b.c"})";
    struct Case {
        std::string name;
        std::string file;
        std::optional<std::string> item_access, item_refresh;
        std::optional<std::string> token, refresh;
        std::optional<std::string> after_access, after_refresh;
        bool file_keeps_tokens;
    };
    const Case cases[] = {
        {"legacy tokens, empty keychain", R"({"config_schema_version":1,"jwt_token":"la","refresh_token":"lr",)" + user + "}",
         {}, {}, "la", "lr", "la", "lr", false},
        {"items present, legacy ignored", R"({"config_schema_version":1,"jwt_token":"la",)" + user + "}", "ia", "ir",
         "ia", "ir", "ia", "ir", false},
        {"no user: items deleted", R"({"config_schema_version":1})", "ia", "ir", {}, {}, {}, {}, false},
        {"recovery required: items kept", R"({"config_schema_version":2,"jwt_token":"la",)" + user + "}", "ia", "ir",
         {}, {}, "ia", "ir", true},
    };
    for (const Case& c : cases) {
        config::testing::PersistEnv env;
        // A fresh PersistEnv per case isolates the config file and the simulated keychain.
        config::testing::PersistEnv::write(env.config_path(), c.file, 0600);
        if (c.item_access) env.keychain().put("Vellumkey", "auth.jwt_token", *c.item_access);
        if (c.item_refresh) env.keychain().put("Vellumkey", "auth.refresh_token", *c.item_refresh);
        AppStateSources product = default_sources();
        // Only the device identifier is replaced, so create does not read a hardware identifier;
        // every other source is the product's.
        product.device_id = [] { return std::optional<std::string>("DEV"); };
        const AppState s = AppState::create(product);
        EXPECT_EQ(*s.auth->access_token.lock_ignoring_poison(), c.token) << c.name;
        EXPECT_EQ(*s.auth->refresh_token.lock_ignoring_poison(), c.refresh) << c.name;
        EXPECT_EQ(env.keychain().peek("Vellumkey", "auth.jwt_token"), c.after_access) << c.name;
        EXPECT_EQ(env.keychain().peek("Vellumkey", "auth.refresh_token"), c.after_refresh) << c.name;
        // A missing file reads as "", which contains no jwt_token key.
        const auto bytes = config::testing::PersistEnv::read(env.config_path()).value_or("");
        EXPECT_EQ(bytes.find("\"jwt_token\"") != std::string::npos, c.file_keeps_tokens) << c.name << ": " << bytes;
    }
}

// Without a file the dictionary is empty. With the stored text, CR LF, the blank line and the
// surrounding spaces are dropped, the repeated word is kept, and the revision starts at 0.
TEST(AppStateCreate, TheProductSourcesInstallTheStoredDictionaryAtRevisionZero) {
    config::testing::PersistEnv env;
    AppStateSources product = default_sources();
    product.device_id = [] { return std::optional<std::string>("DEV"); };
    EXPECT_TRUE(AppState::create(product).user_settings->dictionary.lock_ignoring_poison()->words.empty()) << "no file";

    config::testing::PersistEnv::write(env.data_dir() / "dictionary.json", R"({"text":" 甲 \r\n\n乙\n甲"})", 0600);
    const AppState s = AppState::create(product);
    auto dictionary = s.user_settings->dictionary.lock_ignoring_poison();
    EXPECT_EQ(dictionary->words, (std::vector<std::string>{"甲", "乙", "甲"}));
    EXPECT_EQ(dictionary->revision, 0u);
}

}  // namespace
}  // namespace vk::state
