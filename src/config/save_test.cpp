/*
 * Tests the configuration save and its helpers. Each test builds a fresh PersistEnv, which gives
 * it a home folder, a keychain and a fault injector that records each keychain call and fault
 * point. The central tests follow one save_config call through its steps, in order: the schema
 * guard on the existing file, the keychain update for the Wi-Fi password, serialisation with a
 * read-back size check, and an atomic write through a temp file, a rename and three syncs. Fault
 * plans that crash or fail at the k-th step check what each partial run leaves on disk. Further
 * tests cover the write-back conflict check, stale temp cleanup, no-clobber install and restore,
 * the settings reset and the log summary.
 */
#include "config/save.hpp"

#include "base/fs/fault.hpp"
#include "base/log/log.hpp"
#include "config/credential_file.hpp"
#include "config/persist_test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace vk::config {
namespace {

using testing::key_of;
using testing::PersistEnv;

// A default record with a speaker sync key and a custom style description set, so the saved bytes
// differ from the defaults. The logging test checks that the key built from 'a' never appears in a
// log line.
AppConfig sample_record() {
    AppConfig config = AppConfig::default_record();
    config.ai_keyboard.speaker_sync_key = key_of('a');
    config.custom_style_description = "短句";
    return config;
}

// The exact bytes a successful save must leave on disk. The tests compare the file with this
// pretty form byte for byte.
std::string bytes_of(const AppConfig& config) { return *write_config_pretty(config); }

// With a home folder, the data folder is ".vellum-key" inside it. An empty home makes the path
// relative to the current folder. Neither lookup creates the folder.
TEST(ConfigDataDir, FollowsTheHomeFolderAndFallsBackToTheCurrentFolder) {
    PersistEnv env;
    EXPECT_EQ(get_app_data_dir(), env.home() / ".vellum-key");
    EXPECT_EQ(config_file_path(), env.home() / ".vellum-key" / "config.json");
    env.world().user_folders_sim().set_home({});
    EXPECT_EQ(get_app_data_dir(), fs::Path(".") / ".vellum-key");
    EXPECT_FALSE(std::filesystem::exists(env.data_dir())) << "the lookup creates nothing";
}

// The existing file starts world-readable (0644), so the final 0600 shows that the save sets the
// mode instead of keeping the old one. The second save shows that replacing an earlier save also
// leaves no ".config.json." temp file behind.
TEST(SaveConfig, WritesTheRecordOwnerOnlyAndLeavesNoTemporaryFile) {
    PersistEnv env;
    PersistEnv::write(env.config_path(), "{}", 0644);
    AppConfig config = sample_record();
    ASSERT_TRUE(save_config(config));
    config.onboarding_step = 3;
    ASSERT_TRUE(save_config(config));

    EXPECT_EQ(PersistEnv::read(env.config_path()), bytes_of(config));
    EXPECT_EQ(PersistEnv::mode_of(env.config_path()), 0600);
    EXPECT_TRUE(PersistEnv::names_with_prefix(env.data_dir(), ".config.json.").empty());
}

TEST(SaveConfig, CreatesTheDataFolderOnTheFirstSaveForTheOwnerAlone) {
    PersistEnv env;
    // A 022 umask still lets through group and other bits, so the 0700 folder mode cannot come
    // from the umask. The folder must be created owner-only by the save itself.
    const mode_t umask_was = ::umask(022);
    ASSERT_TRUE(save_config(sample_record()));
    ::umask(umask_was);
    EXPECT_TRUE(PersistEnv::read(env.config_path()).has_value());
    EXPECT_EQ(PersistEnv::mode_of(env.data_dir()), 0700);
}

// What the loader would refuse is never written, so every acknowledged save
// reads back: a user record that makes the file larger than the read limit
// leaves the file and the keychain in their last readable state.
TEST(SaveConfig, ARecordTooLargeToReadBackIsNeverWritten) {
    PersistEnv env;
    const AppConfig good = sample_record();
    ASSERT_TRUE(save_config(good));
    const std::optional<std::string> before = PersistEnv::read(env.config_path());

    AppConfig bad = good;
    // One user_info string field of CONFIG_FILE_MAX_BYTES characters already reaches the limit
    // before the rest of the record is added. The new Wi-Fi password lets the test see whether the
    // keychain was written.
    bad.user_info = UserInfo{"7", "a@b.c", std::string(CONFIG_FILE_MAX_BYTES, 'n'), std::nullopt, false, {}};
    bad.ai_keyboard.wifi_password = "new-wifi-secret";
    Result<void> saved = save_config(bad);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with("配置过大，保存后将无法读取: ")) << saved.error().text.substr(0, 200);
    EXPECT_NE(saved.error().text.find("上限 16777216 字节"), std::string::npos) << saved.error().text.substr(0, 200);
    EXPECT_EQ(PersistEnv::read(env.config_path()), before);
    EXPECT_EQ(env.keychain().peek(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT), std::nullopt)
        << "the keychain step comes after the check";
    // The strict load still succeeds and returns the earlier user_info, so the refused save left
    // the file exactly in its last readable state.
    auto loaded = load_config_strict();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->user_info, good.user_info);

    // Just below the limit the same record is written and reads back.
    bad.user_info->nickname = std::string(CONFIG_FILE_MAX_BYTES - 64 * 1024, 'n');
    // The nickname is 16777216 − 65536 = 16711680 bytes. That leaves 64 KiB for the other fields
    // and the pretty formatting, enough for the file to stay under the limit.
    ASSERT_TRUE(save_config(bad));
    auto reread = load_config_strict();
    ASSERT_TRUE(reread) << reread.error().text;
    EXPECT_EQ(reread->user_info, bad.user_info);
}

// Only a JSON integer strictly above the supported version 1 blocks the save, including one too
// long for any integer type. Null, a string, 2.0, a negative number, a non-object, unparsable text
// and an empty file are all overwritten as if the guard found no version.
TEST(SaveConfig, SchemaGuardRefusesOnlyANewerVersion) {
    struct Case {
        std::string existing;
        std::optional<std::string> refused_version;
    };
    const std::vector<Case> cases = {
        {R"({"config_schema_version": 2})", "2"},
        {R"({"config_schema_version": 7, "correction_mode": 5})", "7"},
        {R"({"config_schema_version": 123456789012345678901234567890})", "123456789012345678901234567890"},
        {R"({"config_schema_version": 1})", std::nullopt},
        {R"({"config_schema_version": 0})", std::nullopt},
        {R"({"config_schema_version": null})", std::nullopt},
        {R"({"config_schema_version": "2"})", std::nullopt},
        {R"({"config_schema_version": 2.0})", std::nullopt},
        {R"({"config_schema_version": -2})", std::nullopt},
        {R"([2])", std::nullopt},
        {"not json at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        // A fresh environment per case, so one case's file, keychain items and fault log cannot
        // affect the next.
        PersistEnv env;
        PersistEnv::write(env.config_path(), c.existing);
        const AppConfig config = sample_record();
        Result<void> saved = save_config(config);
        if (c.refused_version) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().code, CONFIG_ERROR);
            EXPECT_EQ(saved.error().text,
                      "现有配置 schema 版本 " + *c.refused_version + " 高于当前支持版本 1，拒绝旧程序覆盖");
            EXPECT_EQ(PersistEnv::read(env.config_path()), c.existing);
            EXPECT_EQ(env.faults().count("keychain.set") + env.faults().count("keychain.delete"), 0U)
                << "refused before the keychain step";
        } else {
            ASSERT_TRUE(saved) << saved.error().text;
            EXPECT_EQ(PersistEnv::read(env.config_path()), bytes_of(config));
        }
    }
}

TEST(SaveConfig, AnUnreadableExistingFileStopsTheSave) {
    PersistEnv env;
    std::filesystem::create_directories(env.config_path());  // a folder where the file should be
    // A missing file does not stop the first save (see the folder-creation test), but a read error
    // does: the save fails and the message names the path.
    Result<void> saved = save_config(sample_record());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with("保存前读取现有配置失败 " + env.config_path().string() + ": "))
        << saved.error().text;
}

TEST(SaveConfig, ACrashAfterAnyStepLeavesTheOldOrTheCompleteNewFile) {
    const std::string old_bytes = R"({"onboarding_step": 1})";
    const AppConfig config = sample_record();
    const std::string new_bytes = bytes_of(config);

    std::vector<std::string> steps;
    // k counts fault points from 0. The loop runs once per point and ends at the first run in
    // which the plan never fires, so a new step in the save gets its own crash run here
    // automatically.
    for (std::size_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        PersistEnv env;
        PersistEnv::write(env.config_path(), old_bytes, 0644);
        fs::fault::ScopedPlan plan(k, fs::fault::Action::crash);
        Result<void> saved = save_config(config);
        const std::optional<std::string> now = PersistEnv::read(env.config_path());
        // A plan that never fired means the save reached its end. The points that run passed are
        // the full step list checked after the loop.
        if (!plan.fired()) {
            ASSERT_TRUE(saved) << saved.error().text;
            EXPECT_EQ(now, new_bytes);
            steps = plan.seen();
            break;
        }
        EXPECT_FALSE(saved);
        ASSERT_TRUE(now == old_bytes || now == new_bytes);
        // The mode shows which file survived: the old one keeps its 0644, and the renamed new one
        // carries 0600.
        EXPECT_EQ(PersistEnv::mode_of(env.config_path()), now == new_bytes ? 0600 : 0644);
        // A crash after the temp file is created can leave it behind. It must already be
        // owner-only, so that a partial record is never readable by others.
        for (const std::string& leftover : PersistEnv::names_with_prefix(env.data_dir(), ".config.json."))
            EXPECT_EQ(PersistEnv::mode_of(env.data_dir() / leftover), 0600);
    }
    // Schema guard, keychain, bytes, then the durable write with three flushes:
    // the file's data, the file under its new name, and the folder.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "save_config/schema_guard", "save_config/keychain", "save_config/serialise",
                         "atomic_write/create_parent", "atomic_write/create_temp", "atomic_write/write",
                         "atomic_write/sync", "atomic_write/rename", "atomic_write/sync_renamed",
                         "atomic_write/sync_folder"}));
}

TEST(SaveConfig, AFailureBeforeTheRenameRemovesTheTemporaryFile) {
    const std::string old_bytes = R"({"onboarding_step": 1})";
    // Indices 0 to 6 are schema_guard through atomic_write/sync in the step list above. A plain
    // failure at any of them must leave the old file and remove any temp file.
    for (std::size_t k = 0; k < 7; ++k) {  // up to and including "atomic_write/sync"
        SCOPED_TRACE(k);
        PersistEnv env;
        PersistEnv::write(env.config_path(), old_bytes);
        fs::fault::ScopedPlan plan(k, fs::fault::Action::fail);
        EXPECT_FALSE(save_config(sample_record()));
        ASSERT_TRUE(plan.fired());
        EXPECT_EQ(PersistEnv::read(env.config_path()), old_bytes);
        EXPECT_TRUE(PersistEnv::names_with_prefix(env.data_dir(), ".config.json.").empty());
    }
}

// The password goes to the keychain, and the file keeps an empty "wifi_password" string, so the
// key is present on disk without the secret.
TEST(SaveConfig, KeepsTheWifiPasswordInTheKeychain) {
    PersistEnv env;
    AppConfig config = sample_record();
    config.ai_keyboard.wifi_password = "hunter2-密码";
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(env.keychain().peek(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT), "hunter2-密码");
    const std::string text = *PersistEnv::read(env.config_path());
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find(R"("wifi_password": "")"), std::string::npos);

    // Unknown (the load could not read the keychain): the item stays.
    config.ai_keyboard.wifi_password.clear();
    ASSERT_TRUE(save_config_to_path(env.config_path(), config, SecretState::unknown));
    EXPECT_EQ(env.keychain().peek(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT), "hunter2-密码");

    // Known to be empty: the user cleared it.
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(env.keychain().peek(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT), std::nullopt);
    ASSERT_TRUE(save_config(config)) << "no item to delete is fine";
}

// Each case plants a keychain failure on the Wi-Fi account. A non-empty password goes through the
// set path and an empty one through the delete path. Either way the error is the matching prefix
// followed by the injected text, and the file stays "{}".
TEST(SaveConfig, AKeychainFailureFailsTheSaveAndLeavesTheFile) {
    struct Case {
        std::string password;
        std::string operation;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"pw", "keychain.set", "保存键盘 Wi-Fi 密码到系统凭据失败: "},
        {"", "keychain.delete", "删除系统凭据中的键盘 Wi-Fi 密码失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        PersistEnv env;
        PersistEnv::write(env.config_path(), "{}");
        env.faults().fail(c.operation, std::string(WIFI_PASSWORD_KEYCHAIN_ACCOUNT), "keychain locked");
        AppConfig config = sample_record();
        config.ai_keyboard.wifi_password = c.password;
        Result<void> saved = save_config(config);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text, c.prefix + "keychain locked");
        EXPECT_EQ(PersistEnv::read(env.config_path()), "{}");
    }
}

// A stored login token item and legacy token fields in the record must both survive untouched.
// Every keychain call the save makes names only the Wi-Fi account, and the written file contains
// no "token" text at all.
TEST(SaveConfig, NeverTouchesTheSessionTokenItems) {
    PersistEnv env;
    env.keychain().put("Vellumkey", "auth.jwt_token", "login-token");
    AppConfig config = sample_record();
    config.jwt_token = "legacy-token";
    config.refresh_token = "legacy-refresh";
    ASSERT_TRUE(save_config(config));
    config.jwt_token.reset();
    config.refresh_token.reset();
    ASSERT_TRUE(save_config(config));

    EXPECT_EQ(env.keychain().peek("Vellumkey", "auth.jwt_token"), "login-token");
    EXPECT_EQ(env.keychain().peek("Vellumkey", "auth.refresh_token"), std::nullopt);
    for (const auto& call : env.faults().calls()) {
        if (call.operation.starts_with("keychain.")) {
            EXPECT_EQ(call.subject, WIFI_PASSWORD_KEYCHAIN_ACCOUNT);
        }
    }
    EXPECT_EQ(PersistEnv::read(env.config_path())->find("token"), std::string::npos);
}

TEST(SaveConfig, LogsTheSummaryWithoutSecrets) {
    PersistEnv env;
    // Captures lines at info level and above. The summary must report token_present=true, while no
    // captured line contains either secret or the sync key.
    log::ScopedCapture capture(log::Level::info);
    AppConfig config = sample_record();
    config.jwt_token = "secret-token";
    config.ai_keyboard.wifi_password = "secret-pw";
    ASSERT_TRUE(save_config(config));
    ASSERT_TRUE(capture.sink().contains("💾 配置已保存: token_present=true"));
    for (const auto& line : capture.sink().lines()) {
        EXPECT_EQ(line.text.find("secret"), std::string::npos);
        EXPECT_EQ(line.text.find(key_of('a')), std::string::npos);
    }
}

// The basis holds the bytes the record was loaded from. A write-back is skipped when the file on
// disk no longer matches them. After writing, the basis becomes the new bytes, so the next
// write-back compares against those.
TEST(WriteBack, WritesOnlyOverTheFileTheRecordCameFrom) {
    PersistEnv env;
    PersistEnv::write(env.config_path(), "{}");
    LoadedConfig loaded{sample_record(), SecretState::known, FileBasis{"{}"}};
    ASSERT_EQ(write_back_config(env.config_path(), loaded), WriteBackOutcome::written);
    EXPECT_EQ(loaded.basis.bytes, bytes_of(loaded.config));
    EXPECT_EQ(PersistEnv::read(env.config_path()), loaded.basis.bytes);

    // Someone saved in between: the older record must not replace it.
    PersistEnv::write(env.config_path(), R"({"onboarding_step": 4})");
    loaded.config.onboarding_step = 9;
    ASSERT_EQ(write_back_config(env.config_path(), loaded), WriteBackOutcome::skipped_changed);
    EXPECT_EQ(PersistEnv::read(env.config_path()), R"({"onboarding_step": 4})");

    // A record made for a missing file is not written over one that appeared.
    LoadedConfig fresh{sample_record(), SecretState::known, FileBasis{std::nullopt}};
    // A basis with no bytes stands for a file that did not exist. It matches only while the file
    // is absent, which is why the same call succeeds once the file is removed.
    ASSERT_EQ(write_back_config(env.config_path(), fresh), WriteBackOutcome::skipped_changed);
    std::filesystem::remove(env.config_path());
    ASSERT_EQ(write_back_config(env.config_path(), fresh), WriteBackOutcome::written);
}

// Neither "/" nor an empty path has a parent folder, so both writes are refused with the path in
// the message. restore_backup_noclobber checks its target the same way.
TEST(AtomicWrite, APathWithoutParentFolderIsRefused) {
    PersistEnv env;
    for (const fs::Path& path : {fs::Path("/"), fs::Path()}) {
        Result<void> written = write_file_atomically(path, "x");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text, "配置路径缺少父目录: " + path.string());
    }
    Result<void> restored = restore_backup_noclobber(env.root() / "b", "/");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().text, "配置路径缺少父目录: /");
}

// Only one entry is removed: a regular file named ".config.json." plus six characters and two
// minutes old. A three- or seven-character suffix, a folder, a symlink, the config itself and a
// 30-second-old temp file all stay.
TEST(StaleTempFiles, OnlyOldTemporaryFilesOfAKilledSaveAreRemoved) {
    PersistEnv env;
    const fs::Path dir = env.data_dir();
    PersistEnv::write(dir / "config.json", "{}");
    // A fixed clock of 1.8 × 10^9 seconds, expressed in nanoseconds. All ages are set relative to
    // it, so the result does not depend on the real time.
    const std::int64_t now = std::int64_t{1'800'000'000} * 1'000'000'000;
    const auto set_age = [&](const std::string& name, std::chrono::seconds age) {
        const std::int64_t at = now - std::chrono::nanoseconds(age).count();
        // Access and modification times are both set. AT_SYMLINK_NOFOLLOW dates the link itself
        // rather than the config.json it points to.
        const timespec times[2] = {{at / 1'000'000'000, at % 1'000'000'000}, {at / 1'000'000'000, at % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    for (const char* name : {".config.json.Ab3xY9", ".config.json.young1", ".config.json.abc", ".config.json.toolong"})
        PersistEnv::write(dir / name, "partial");
    std::filesystem::create_directory(dir / ".config.json.folder");
    ASSERT_EQ(::symlink("config.json", (dir / ".config.json.link01").c_str()), 0);
    for (const char* name : {".config.json.Ab3xY9", ".config.json.abc", ".config.json.toolong", ".config.json.folder",
                             ".config.json.link01", "config.json"})
        set_age(name, std::chrono::minutes(2));
    set_age(".config.json.young1", std::chrono::seconds(30));  // a save that may still be running

    EXPECT_EQ(remove_stale_temp_files(dir, now), 1U);
    std::vector<std::string> left = PersistEnv::names_with_prefix(dir, "");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".config.json.abc", ".config.json.folder", ".config.json.link01",
                                              ".config.json.toolong", ".config.json.young1", "config.json"}));
    // A missing folder is not an error: the count is 0.
    EXPECT_EQ(remove_stale_temp_files(env.root() / "missing", now), 0U);
}

// Install moves the prepared file into place only while the target is absent; otherwise both files
// stay as they were. Restore works the same way, but the backup survives as a second name of the
// same file.
TEST(NoClobber, InstallAndRestoreNeverReplaceAnExistingFile) {
    PersistEnv env;
    const fs::Path dir = env.data_dir();
    const fs::Path target = dir / "config.json";
    const fs::Path prepared = dir / ".config.recovery.abcdef";
    const fs::Path backup = dir / "config.recovery-backup-1-0.json";
    PersistEnv::write(prepared, "prepared", 0600);
    PersistEnv::write(target, "newer writer");

    Result<void> installed = persist_prepared_noclobber(prepared, target);
    ASSERT_FALSE(installed);
    EXPECT_EQ(PersistEnv::read(target), "newer writer");
    EXPECT_EQ(PersistEnv::read(prepared), "prepared");

    std::filesystem::remove(target);
    ASSERT_TRUE(persist_prepared_noclobber(prepared, target));
    EXPECT_EQ(PersistEnv::read(target), "prepared");
    EXPECT_FALSE(std::filesystem::exists(prepared));

    PersistEnv::write(backup, "backup", 0600);
    Result<void> restored = restore_backup_noclobber(backup, target);
    ASSERT_FALSE(restored);
    EXPECT_EQ(PersistEnv::read(target), "prepared");
    EXPECT_EQ(PersistEnv::read(backup), "backup");

    std::filesystem::remove(target);
    ASSERT_TRUE(restore_backup_noclobber(backup, target));
    EXPECT_EQ(PersistEnv::read(target), "backup");
    EXPECT_EQ(PersistEnv::read(backup), "backup");
    EXPECT_TRUE(std::filesystem::equivalent(target, backup)) << "two names of one file";
}

TEST(SyncFileAtPath, ReportsAMissingPath) {
    PersistEnv env;
    // The home folder exists, so syncing it succeeds even though it is a folder. Only the missing
    // path fails.
    EXPECT_TRUE(sync_file_at_path(env.home()));
    EXPECT_FALSE(sync_file_at_path(env.home() / "missing"));
}

// Preferences go back to their defaults. The account fields, platform URL, onboarding progress, a
// valid speaker key with its epoch, and the last synced boot sound stay. The expected record also
// keeps streaming off and post_process apart from remove_voice_terminal_period, and it marks the
// legacy settings migration as done.
TEST(ResetUserSettings, RestoresDefaultsAndKeepsAccountAndPairing) {
    AppConfig config = sample_record();
    config.correction_mode = "smart";
    config.custom_style_description = "x";
    config.streaming_enabled = false;
    config.computer_microphone_device_id = "mic";
    config.computer_microphone_device_name = "Mic";
    config.jwt_token = "t";
    config.user_info = UserInfo{"42", "a@b.c", std::nullopt, std::nullopt, true, {}};
    config.remembered_login_email = "a@b.c";
    config.platform_url = "wss://elsewhere.invalid";
    config.overlay_position = OverlayPosition::Top;
    config.input_mode = InputMode::ClipboardPaste;
    config.unified_hotkey = "F5";
    config.edit_hotkey = "";
    config.history_hotkey = "F6";
    config.overlay_opacity = 0.2;
    config.max_recording_duration_secs = 60;
    config.post_process.remove_voice_terminal_period = true;
    config.hotkey_mode = HotkeyMode::Hold;
    config.ai_keyboard.enabled = true;
    config.ai_keyboard.wifi_ssid = "lab";
    config.ai_keyboard.speaker_sync_key_epoch = 4;
    config.speaker_boot_sound.record_successful_sync(SpeakerBootSoundSource::file("/a.wav"));
    config.onboarding_completed = true;
    config.onboarding_step = 5;

    AppConfig reset = config;
    reset_user_settings(reset);

    AppConfig expected = AppConfig::default_record();
    expected.streaming_enabled = false;
    expected.jwt_token = config.jwt_token;
    expected.user_info = config.user_info;
    expected.remembered_login_email = config.remembered_login_email;
    expected.platform_url = config.platform_url;
    expected.onboarding_completed = true;
    expected.onboarding_step = 5;
    expected.post_process = config.post_process;
    expected.post_process.remove_voice_terminal_period = false;
    expected.legacy_webview_settings_migration_completed = true;
    expected.speaker_boot_sound.last_synced_source = SpeakerBootSoundSource::file("/a.wav");
    expected.ai_keyboard.speaker_sync_key = key_of('a');
    expected.ai_keyboard.speaker_sync_key_epoch = 4;
    EXPECT_EQ(reset, expected);

    // A key that is not valid, or epoch 0, is not kept.
    for (auto [key, epoch] : {std::pair{std::string(64, 'A'), 4}, std::pair{key_of('b'), 0}}) {
        AppConfig other = config;
        other.ai_keyboard.speaker_sync_key = key;
        other.ai_keyboard.speaker_sync_key_epoch = static_cast<std::uint16_t>(epoch);
        reset_user_settings(other);
        EXPECT_NE(other.ai_keyboard.speaker_sync_key, key);
        EXPECT_TRUE(is_valid_speaker_sync_key(other.ai_keyboard.speaker_sync_key));
        EXPECT_EQ(other.ai_keyboard.speaker_sync_key_epoch, 1);
    }
}

// The summary shows presence flags instead of secrets and names the microphone only as "explicit".
// ai_keyboard_keys counts the profiles: the default record has eight, and clearing them gives
// zero.
TEST(ConfigSummary, ListsFourteenPairsInOrder) {
    AppConfig config = AppConfig::default_record();
    config.jwt_token = "t0ken";
    config.user_info = UserInfo{"1", "me@example.com", std::nullopt, std::nullopt, false, {}};
    config.remembered_login_email = "me@example.com";
    config.platform_url = "wss://p.invalid";
    config.computer_microphone_device_id = "usb-1";
    config.ai_keyboard.device_name = "Desk";
    EXPECT_EQ(log_config_summary(config),
              "token_present=true, refresh_token_present=false, user_info_present=true, "
              "remembered_login_present=true, remember_login_password=false, platform_url='wss://p.invalid', "
              "input_mode=Auto, hotkey_mode=Toggle, max_recording_duration_secs=180, "
              "computer_microphone_selection=explicit, onboarding_completed=false, ai_keyboard_enabled=false, "
              "ai_keyboard_device='Desk', ai_keyboard_keys=8");
    config.ai_keyboard.profiles.clear();
    EXPECT_TRUE(log_config_summary(config).ends_with("ai_keyboard_keys=0"));
}

}  // namespace
}  // namespace vk::config
