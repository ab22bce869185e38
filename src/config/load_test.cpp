/*
 * Tests the loader against fixture files, both load modes, the Wi-Fi password's round trip through
 * the keychain, and write-back when other writers race with a load. Each test builds a PersistEnv,
 * which gives isolated config and credential paths, a fake keychain whose calls can be failed or
 * preceded by hooks, and helpers to read files and modes. The fixture table drives the migration
 * tests: each input file is loaded strictly, and both the resulting record and the bytes left on
 * disk are compared with the expected file. The mode tests run every arrangement twice, once
 * strict and once lenient, each in a fresh environment.
 */
#include "config/load.hpp"

#include "base/log/log.hpp"
#include "config/credential_file.hpp"
#include "config/persist_test_env.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "config/json_codec.hpp"
#include "config/migrations.hpp"

#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <sstream>

namespace vk::config {
namespace {

using testing::key_of;
using testing::PersistEnv;

// Stands for a link key the load generated, in the expected files.
constexpr std::string_view GENERATED_KEY = "@GENERATED_KEY@";

// Reads in binary so the comparisons are byte for byte; a missing fixture throws rather than
// comparing against an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VK_CONFIG_TESTDATA_DIR) + "/migrations/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not scanned again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One migration fixture: name is the file stem; written_back says whether the load must rewrite
// the file.
struct MigrationCase {
    const char* name;
    bool written_back;
};

// Each file in testdata/migrations: <name>.in.json is loaded; <name>.out.json
// is the migrated record's file, byte for byte; written_back says whether the
// load wrote it (else the file stays as it was).
const MigrationCase MIGRATION_CASES[] = {
    {"01-empty-object", true},
    {"02-current", false},
    {"03-version-missing", true},
    {"04-version-zero", true},
    {"05-correction-alias", true},
    {"06-correction-unknown", true},
    {"07-hotkey-sources-missing", true},
    {"08-link-key-upper-case", true},
    {"09-link-key-kept-with-epoch", false},
    {"10-epoch-zero", true},
    {"11-link-key-missing", true},
    {"12-apple-script-paste", true},
    {"13-retired-platform", true},
    {"14-opacity-above-one", false},
    {"16-microphone-keyboard", true},
    {"17-microphone-auto", true},
    {"18-microphone-unknown", true},
    {"19-microphone-wifi", false},
    {"20-sleep-null", true},
    {"21-sleep-45", true},
    {"22-sleep-never", false},
    {"23-style-white-space", true},
    {"24-duration-too-short", true},
    {"25-duration-too-long", true},
    {"26-edit-equals-unified", true},
    {"27-device-name-legacy", true},
    {"28-device-name-similar", false},
    {"29-legacy-key-layout", true},
    {"30-legacy-key-layout-key8-disabled", true},
    {"31-legacy-key-layout-other-key8", false},
    {"32-keyboard-target-windows", true},
    {"33-array-form", true},
    {"34-legacy-tokens", true},
    {"35-unknown-key", false},
};

// Strict policies make any problem a failed load; warnings from the migrations are captured so
// they stay out of the output.
TEST(LoadMigrations, FixtureTable) {
    log::ScopedCapture quiet(log::Level::warn);
    for (const MigrationCase& c : MIGRATION_CASES) {
        SCOPED_TRACE(c.name);
        PersistEnv env;
        const std::string input = fixture(std::string(c.name) + ".in.json");
        const std::string expected = fixture(std::string(c.name) + ".out.json");
        PersistEnv::write(env.config_path(), input);

        Result<LoadedConfig> loaded = load_config_from_path_with_migration_writer(
            env.config_path(), WriteBackFailure::fail, KeychainFailure::fail);
        ASSERT_TRUE(loaded) << loaded.error().text;
        // The record is compared as the pretty printer writes it, independent of whether the file
        // was written.
        std::string actual = *write_config_pretty(loaded->config);
        const std::string& key = loaded->config.ai_keyboard.speaker_sync_key;
        ASSERT_TRUE(is_valid_speaker_sync_key(key));
        // The placeholder marks a link key the load must invent: it must not appear in the input,
        // and is swapped back so the comparison stays exact.
        if (expected.find(GENERATED_KEY) != std::string::npos) {
            EXPECT_EQ(input.find(key), std::string::npos) << "a new key, not one from the file";
            actual = replace_all(actual, key, GENERATED_KEY);
        }
        EXPECT_EQ(actual, expected);

        const std::optional<std::string> on_disk = PersistEnv::read(env.config_path());
        if (c.written_back) {
            EXPECT_EQ(on_disk, *write_config_pretty(loaded->config));
            // A written-back file must also have mode 0600.
            EXPECT_EQ(PersistEnv::mode_of(env.config_path()), 0600);
        } else {
            EXPECT_EQ(on_disk, input);
        }
        // The basis matches the file whether or not it was rewritten, so a later save compares
        // against what is really there.
        EXPECT_EQ(loaded->basis.bytes, on_disk) << "the basis is what is on disk now";
    }
}


// A NaN opacity is reset to 0.7, but changed stays false, so this alone never triggers a
// write-back.
TEST(LoadMigrations, AnOpacityThatIsNotFiniteBecomesTheDefaultWithoutAWrite) {
    AppConfig config = AppConfig::default_record();
    config.ai_keyboard.speaker_sync_key = key_of('a');
    config.overlay_opacity = std::numeric_limits<double>::quiet_NaN();
    const json::Value raw = json::to_value(config);
    const MigrationOutcome out = apply_migrations(raw, 1, config);
    EXPECT_EQ(config.overlay_opacity, 0.7);
    EXPECT_FALSE(out.changed);
}

// ---- load modes ------------------------------------------------------------------

const std::string OLD_FILE = R"({"config_schema_version": 0})";  // needs a write-back

// One arrangement of a broken environment with the outcomes expected from the strict and the
// lenient load.
struct ModeCase {
    std::string name;
    std::function<void(PersistEnv&)> arrange;
    std::string strict_error_prefix;  // the strict load's error starts with it
    std::string lenient_warning;      // logged by the lenient load
    bool lenient_default = true;      // the lenient load answers the default record
};

// Each case runs in two fresh environments. The strict load must fail with CONFIG_ERROR and leave
// the file as it was. The lenient load must log the warning and, when lenient_default is set,
// answer the default record without touching the file. The link key is copied over because the
// comparison concerns everything else.
TEST(LoadModes, StrictReportsWhatLenientReplacesWithTheDefault) {
    const std::vector<ModeCase> cases = {
        {"unreadable", [](PersistEnv& env) { std::filesystem::create_directories(env.config_path()); },
         "读取配置文件失败 ", "⚠️ 加载配置失败，使用默认配置: 读取配置文件失败 "},
        {"not json", [](PersistEnv& env) { PersistEnv::write(env.config_path(), "{\"a\": "); },
         "配置文件 JSON 无效 ", "⚠️ 加载配置失败，使用默认配置: 配置文件 JSON 无效 "},
        {"not a record", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"platform_url": null})"); },
         "配置文件 JSON 无效 ", "⚠️ 加载配置失败，使用默认配置: 配置文件 JSON 无效 "},
        {"schema null", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": null})"); },
         "配置 schema 版本必须是非负整数", "⚠️ 加载配置失败，使用默认配置: 配置 schema 版本必须是非负整数"},
        {"schema text", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": "1"})"); },
         "配置 schema 版本必须是非负整数", "配置 schema 版本必须是非负整数"},
        {"schema fraction", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": 1.0})"); },
         "配置 schema 版本必须是非负整数", "配置 schema 版本必须是非负整数"},
        {"schema negative", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": -1})"); },
         "配置 schema 版本必须是非负整数", "配置 schema 版本必须是非负整数"},
        {"schema too large", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": 4294967296})"); },
         "配置 schema 版本必须是非负整数", "配置 schema 版本必须是非负整数"},
        {"schema newer", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": 2})"); },
         "配置 schema 版本 2 高于当前支持版本 1，拒绝按旧程序读取", "拒绝按旧程序读取"},
        {"write-back fails",
         [](PersistEnv& env) {
             // The version-0 file needs a write-back, and that save tries to delete the keychain
             // item of the empty Wi-Fi password; failing the delete fails the write, and the
             // lenient load keeps its parsed record.
             PersistEnv::write(env.config_path(), OLD_FILE);
             env.faults().fail("keychain.delete", "", "keychain locked");
         },
         "配置迁移写回失败 ", "⚠️ 配置迁移写回失败，继续使用已解析配置: 删除系统凭据中的键盘 Wi-Fi 密码失败: keychain locked",
         false},
        {"default file cannot be written",
         [](PersistEnv& env) { env.faults().fail("keychain.delete", "", "keychain locked"); },
         "创建默认配置失败 ", "⚠️ 默认配置写入失败，继续使用内存配置: 删除系统凭据中的键盘 Wi-Fi 密码失败: keychain locked",
         false},
        {"keychain unreadable",
         [](PersistEnv& env) {
             // A failed keychain read stops the strict load before any write-back; the lenient
             // load continues with the password unknown.
             PersistEnv::write(env.config_path(), OLD_FILE);
             env.faults().fail("keychain.get", "", "interaction not allowed");
         },
         "读取系统凭据中的键盘 Wi-Fi 密码失败: interaction not allowed",
         "⚠️ 读取系统凭据中的键盘 Wi-Fi 密码失败，本次不覆盖已保存的密码: interaction not allowed", false},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            PersistEnv env;
            c.arrange(env);
            // Taken before the load so that each check can prove nothing on disk changed.
            const std::optional<std::string> before = PersistEnv::read(env.config_path());
            Result<AppConfig> strict = load_config_strict();
            ASSERT_FALSE(strict);
            EXPECT_EQ(strict.error().code, CONFIG_ERROR);
            EXPECT_TRUE(strict.error().text.starts_with(c.strict_error_prefix)) << strict.error().text;
            EXPECT_EQ(PersistEnv::read(env.config_path()), before) << "a failed strict load changes nothing";
        }
        {
            PersistEnv env;
            c.arrange(env);
            const std::optional<std::string> before = PersistEnv::read(env.config_path());
            log::ScopedCapture capture(log::Level::info);
            const AppConfig lenient = load_config();
            EXPECT_TRUE(capture.sink().contains(c.lenient_warning));
            if (c.lenient_default) {
                AppConfig expected = AppConfig::default_record();
                expected.ai_keyboard.speaker_sync_key = lenient.ai_keyboard.speaker_sync_key;
                EXPECT_EQ(lenient, expected);
                EXPECT_EQ(PersistEnv::read(env.config_path()), before) << "never the default over an unusable file";
            }
        }
    }
}

// On a missing file the lenient load writes the default record, logs no summary and seeds the
// credential file with schema 1, the new key and epoch 1; a later strict load reads the same
// record back and does log the summary.
TEST(LoadModes, AMissingFileIsCreatedWithTheDefaultRecord) {
    PersistEnv env;
    log::ScopedCapture capture(log::Level::info);
    const AppConfig config = load_config();
    EXPECT_EQ(config.hotkey_mode, HotkeyMode::Toggle);
    EXPECT_EQ(PersistEnv::read(env.config_path()), *write_config_pretty(config));
    EXPECT_TRUE(capture.sink().contains("配置文件不存在，使用默认配置"));
    EXPECT_FALSE(capture.sink().contains("✅ 加载配置")) << "no summary on this path";
    // The credential file was seeded from the new record.
    EXPECT_EQ(PersistEnv::read(env.credential_path()),
              write_shared_device_credential({1, config.ai_keyboard.speaker_sync_key, 1}));

    capture.sink().clear();
    EXPECT_EQ(load_config_strict(), config);
    EXPECT_TRUE(capture.sink().contains("✅ 加载配置: token_present=false"));
}

// A credential file of a newer schema fails only the strict load; the lenient load logs it and
// keeps the key of the fixture, key_of('a').
TEST(LoadModes, ACredentialFaultFailsOnlyTheStrictLoad) {
    PersistEnv env;
    PersistEnv::write(env.config_path(), fixture("02-current.in.json"));
    PersistEnv::write(env.credential_path(), write_shared_device_credential({2, key_of('b'), 1}));
    Result<AppConfig> strict = load_config_strict();
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().text, "共享设备凭据 schema 2 高于当前支持版本 1，拒绝覆盖");

    log::ScopedCapture capture(log::Level::warn);
    const AppConfig lenient = load_config();
    EXPECT_EQ(lenient.ai_keyboard.speaker_sync_key, key_of('a'));
    EXPECT_TRUE(capture.sink().contains("共享键盘设备认证身份协调失败，保留当前配置: 共享设备凭据 schema 2"));
}

// The shared file's key b replaces the fixture's key, and the config file is rewritten to hold it.
TEST(LoadModes, AdoptsTheSharedKeyOnLoad) {
    PersistEnv env;
    PersistEnv::write(env.config_path(), fixture("02-current.in.json"));
    PersistEnv::write(env.credential_path(), write_shared_device_credential({1, key_of('b'), 6}));
    Result<AppConfig> strict = load_config_strict();
    ASSERT_TRUE(strict) << strict.error().text;
    EXPECT_EQ(strict->ai_keyboard.speaker_sync_key, key_of('b'));
    EXPECT_EQ(PersistEnv::read(env.config_path()), *write_config_pretty(*strict));
}

// ---- secrets -----------------------------------------------------------------------

TEST(LoadSecrets, TheWifiPasswordComesFromTheKeychainUnlessTheFileHoldsOne) {
    PersistEnv env;
    PersistEnv::write(env.config_path(), fixture("02-current.in.json"));
    // The current fixture holds no password, so the loader asks the keychain.
    env.keychain().put("Vellumkey", "ai_keyboard.wifi_password", "from-keychain");
    EXPECT_EQ(load_config_strict()->ai_keyboard.wifi_password, "from-keychain");

    // An older file kept it in its text: that value wins, and the write-back
    // moves it into the keychain and out of the file.
    std::string legacy = fixture("04-version-zero.in.json");
    // A password in the file's text is used without asking the keychain; the migration write-back
    // then stores it in the keychain and removes it from the file.
    legacy = replace_all(legacy, R"("wifi_password": "")", R"("wifi_password": "from-file")");
    PersistEnv::write(env.config_path(), legacy);
    env.faults().clear_calls();
    EXPECT_EQ(load_config_strict()->ai_keyboard.wifi_password, "from-file");
    EXPECT_EQ(env.faults().count("keychain.get"), 0U);
    EXPECT_EQ(env.keychain().peek("Vellumkey", "ai_keyboard.wifi_password"), "from-file");
    EXPECT_EQ(PersistEnv::read(env.config_path())->find("from-file"), std::string::npos);

    // The keychain value is read again on each load, so a changed item shows up in the next
    // record.
    std::filesystem::remove(env.config_path());
    env.keychain().put("Vellumkey", "ai_keyboard.wifi_password", "x");
    PersistEnv::write(env.config_path(), fixture("02-current.in.json"));
    EXPECT_EQ(load_config_strict()->ai_keyboard.wifi_password, "x");
}

// The fault hits only the first keychain read (count 1). The lenient load returns an empty
// password yet still writes its migration back, and the stored item survives because its value was
// unknown.
TEST(LoadSecrets, AnUnreadableKeychainNeverCostsTheSavedPassword) {
    PersistEnv env;
    env.keychain().put("Vellumkey", "ai_keyboard.wifi_password", "keep-me");
    PersistEnv::write(env.config_path(), OLD_FILE);  // the lenient load writes this back
    env.faults().fail("keychain.get", "ai_keyboard.wifi_password", "interaction not allowed", 1);
    const AppConfig lenient = load_config();
    EXPECT_EQ(lenient.ai_keyboard.wifi_password, "");
    EXPECT_NE(PersistEnv::read(env.config_path()), OLD_FILE) << "the migration was written back";
    EXPECT_EQ(env.keychain().peek("Vellumkey", "ai_keyboard.wifi_password"), "keep-me");
    // Once the keychain answers again the password is back.
    EXPECT_EQ(load_config_strict()->ai_keyboard.wifi_password, "keep-me");
}

// Tokens come only from the legacy file. Its write-back strips them, so the second load has none
// and no keychain call touches an auth item.
TEST(LoadSecrets, TokensAreOnlyLegacyValuesOfTheFile) {
    PersistEnv env;
    env.keychain().put("Vellumkey", "auth.jwt_token", "keychain-token");
    PersistEnv::write(env.config_path(), fixture("34-legacy-tokens.in.json"));
    Result<AppConfig> first = load_config_strict();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->jwt_token, "legacy-access");
    EXPECT_EQ(first->refresh_token, "legacy-refresh");
    EXPECT_EQ(PersistEnv::read(env.config_path())->find("legacy-"), std::string::npos);

    Result<AppConfig> second = load_config_strict();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->jwt_token, std::nullopt) << "the account subsystem owns the keychain items";
    for (const auto& call : env.faults().calls()) EXPECT_FALSE(call.subject.starts_with("auth."));
    EXPECT_EQ(env.keychain().peek("Vellumkey", "auth.jwt_token"), "keychain-token");
}

// ---- concurrent writers --------------------------------------------------------------

TEST(LoadWriteBack, IsSkippedWhenTheFileChangedSinceItWasRead) {
    // The hook rewrites the file between the load's read and its write-back; the write-back must
    // notice the changed bytes, log that it skipped, and leave the newer file.
    PersistEnv env;
    PersistEnv::write(env.config_path(), OLD_FILE);
    const std::string newer = fixture("02-current.in.json");
    // Another writer saves while this load runs (between its read and its write-back).
    env.faults().before("keychain.get", "ai_keyboard.wifi_password",
                        [&] { PersistEnv::write(env.config_path(), newer); });
    log::ScopedCapture capture(log::Level::info);
    Result<LoadedConfig> loaded = load_config_from_path_with_migration_writer(
        env.config_path(), WriteBackFailure::fail, KeychainFailure::fail);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(PersistEnv::read(env.config_path()), newer);
    EXPECT_TRUE(capture.sink().contains("配置文件在读取后已被更新，跳过写回: "));
}

// Over 20 rounds a lenient load races a save of a record whose onboarding_step differs each round.
// The credential file is seeded with the fixture's key so reconciliation keeps the saved record
// unchanged. The save must always be the last word on disk.
TEST(LoadWriteBack, ConcurrentLenientLoadsAndSavesNeverLoseTheSavedRecord) {
    PersistEnv env;
    PersistEnv::write(env.credential_path(), write_shared_device_credential({1, key_of('a'), 1}));
    log::ScopedCapture quiet(log::Level::off);
    for (int round = 0; round < 20; ++round) {
        PersistEnv::write(env.config_path(), OLD_FILE);
        AppConfig saved = *parse_config_text(fixture("02-current.in.json"));
        saved.onboarding_step = static_cast<std::uint8_t>(round + 1);
        std::thread reader([&] { (void)load_config(); });
        ASSERT_TRUE(save_config(saved));
        reader.join();
        // Whatever order they ran in, the file holds the saved record or the
        // reader's migration of the old file followed by the save, never the
        // migration over the save.
        EXPECT_EQ(PersistEnv::read(env.config_path()), *write_config_pretty(saved)) << round;
    }
}

}  // namespace
}  // namespace vk::config
