/*
 * Exercises the recovery reset and the status inspection in a temporary data folder from
 * PersistEnv, with a ManualClock so each backup name carries a known millisecond. Each
 * RecoveryTest points its options at that clock and resets the environment's config path.
 * random_bytes pins the random part of a name, and after_step lets a test write to the active or
 * backup file between steps, acting as another writer. The checks cover the backup's name and
 * mode, the installed defaults, a taken backup name, a readable file put back, writers that act
 * meanwhile and the double inspection.
 */
#include "config/recovery.hpp"

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "config/app_config.hpp"
#include "config/persist_test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace vk::config {
namespace {

using testing::PersistEnv;

// Declares schema version 7, above the supported one, so inspection gives FutureSchema with 7 and
// the reset treats the file as unusable.
constexpr std::string_view FUTURE = R"({"config_schema_version": 7, "input_mode": "auto"})";

// The result is dereferenced unchecked, so these tests rely on serialising their records
// succeeding; the bytes are compared exactly with files on disk.
std::string config_bytes(const AppConfig& c) { return *write_config_pretty(c); }

// Gives 0 when stat fails, so two missing paths would compare equal; callers compare only names
// that both exist.
ino_t inode_of(const fs::Path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RecoveryTest : public ::testing::Test {
protected:
    // Every reset reads this clock and the tests never advance it, so resets within one test share
    // one millisecond.
    RecoveryTest() { options.clock = &clock; }

    Result<ConfigRecoveryOutcome> reset() { return backup_and_reset_incompatible_config_at(env.config_path(), options); }
    // Each test expects none of these after a reset, whether it succeeded or failed.
    std::vector<std::string> prepared_leftovers() {
        return PersistEnv::names_with_prefix(env.data_dir(), RECOVERY_PREPARED_PREFIX);
    }
    // Backups are never removed by the reset, so the count grows with each reset in a test.
    std::vector<std::string> backups() { return PersistEnv::names_with_prefix(env.data_dir(), RECOVERY_BACKUP_PREFIX); }

    PersistEnv env;
    time::ManualClock clock;  // 2025-01-01T00:00:00Z
    RecoveryOptions options;
};

TEST_F(RecoveryTest, AFutureSchemaFileMovesToAPrivateBackupAndTheDefaultsAreInstalled) {
    PersistEnv::write(env.config_path(), std::string(FUTURE), 0644);
    auto r = reset();
    ASSERT_TRUE(r) << r.error().text;
    const std::string name = r->backup_path.filename().string();
    // The manual clock's milliseconds, then 32 lowercase hex digits, two for each of the 16 random
    // bytes.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(config\.recovery-backup-1735689600000-[0-9a-f]{32}\.json)"))) << name;
    EXPECT_EQ(r->backup_path.parent_path(), env.data_dir());
    EXPECT_EQ(PersistEnv::read(r->backup_path), std::string(FUTURE));
    EXPECT_EQ(PersistEnv::mode_of(r->backup_path), 0600u);
    EXPECT_EQ(r->status, ConfigStartupStatus::ready());

    const auto active = PersistEnv::read(env.config_path());
    ASSERT_TRUE(active);
    auto installed = parse_config_text(*active);
    ASSERT_TRUE(installed);
    // The installed record has a random 64-character link key of its own, so that key is copied
    // into the expectation before the bytes are compared.
    AppConfig expected = AppConfig::default_record();  // with a fresh link key of its own
    EXPECT_EQ(installed->ai_keyboard.speaker_sync_key.size(), 64u);
    expected.ai_keyboard.speaker_sync_key = installed->ai_keyboard.speaker_sync_key;
    EXPECT_EQ(*active, config_bytes(expected));
    EXPECT_EQ(PersistEnv::mode_of(env.config_path()), 0600u);
    EXPECT_TRUE(prepared_leftovers().empty());
}

TEST_F(RecoveryTest, BackupNamesAreUniqueAndNeverReused) {
    // A negative time is written as 0, and each byte as two lowercase hex digits in order: {0xab,
    // 0x01} and fourteen zero bytes give "ab01" followed by 28 zeros.
    EXPECT_EQ(recovery_backup_file_name(-5, RecoveryRandom{0xab, 0x01}),
              "config.recovery-backup-0-ab010000000000000000000000000000.json");

    // Two resets in the same millisecond get different random parts.
    PersistEnv::write(env.config_path(), std::string(FUTURE));
    // Both resets fall in the same millisecond, so only the random part keeps the two backup names
    // apart.
    ASSERT_TRUE(reset());
    PersistEnv::write(env.config_path(), std::string(FUTURE), 0644);
    ASSERT_TRUE(reset());
    EXPECT_EQ(backups().size(), 2u);

    // A name that is taken anyway is refused before anything changes.
    const RecoveryRandom fixed{1, 2, 3};
    // Pinned so the backup name is known and can be taken before the reset runs.
    options.random_bytes = [&] { return fixed; };
    const fs::Path taken = env.data_dir() / recovery_backup_file_name(clock.wall_ms(), fixed);
    PersistEnv::write(taken, "someone else's");
    PersistEnv::write(env.config_path(), std::string(FUTURE), 0644);
    auto r = reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "恢复备份目标已存在，拒绝覆盖: " + taken.string());
    // Nothing moved: the active file and the file under the taken name both keep their bytes.
    EXPECT_EQ(PersistEnv::read(env.config_path()), std::string(FUTURE));
    EXPECT_EQ(PersistEnv::read(taken), "someone else's");
    EXPECT_TRUE(prepared_leftovers().empty());
}

TEST_F(RecoveryTest, ABackupThatReadsWellIsPutBackAndNothingIsInstalled) {
    AppConfig mine = AppConfig::default_record();
    mine.onboarding_completed = true;
    // A readable record with onboarding set, so the reset finds the moved file usable and links it
    // back instead of installing defaults.
    PersistEnv::write(env.config_path(), config_bytes(mine));
    auto r = reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "实际备份的配置已可正常读取，已保留并拒绝执行恢复重置");
    ASSERT_EQ(backups().size(), 1u);
    const fs::Path backup = env.data_dir() / backups()[0];
    // The file twice: the active name and the backup name are one file.
    EXPECT_EQ(inode_of(backup), inode_of(env.config_path()));
    EXPECT_EQ(PersistEnv::read(env.config_path()), config_bytes(mine));
    EXPECT_TRUE(prepared_leftovers().empty());
}

TEST_F(RecoveryTest, AWriterThatTakesTheActiveNameMeanwhileIsNeverReplaced) {
    AppConfig theirs = AppConfig::default_record();
    theirs.onboarding_completed = true;
    struct Case {
        std::string written;
        bool succeeds;
    };
    // A readable record written meanwhile makes the reset succeed with that file active; a file of
    // schema 9 makes it fail with the original kept as the only backup.
    for (const Case& c : {Case{config_bytes(theirs), true}, Case{R"({"config_schema_version": 9})", false}}) {
        log::ScopedCapture capture;
        PersistEnv::write(env.config_path(), std::string(FUTURE));
        // Writes the active name once the original is under the backup name, so the no-overwrite
        // install finds the name taken.
        options.after_step = [&](RecoveryStep s) {
            if (s == RecoveryStep::moved) PersistEnv::write(env.config_path(), c.written);
        };
        auto r = reset();
        EXPECT_EQ(PersistEnv::read(env.config_path()), c.written);
        EXPECT_TRUE(prepared_leftovers().empty());
        if (c.succeeds) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(PersistEnv::read(r->backup_path), std::string(FUTURE));
            EXPECT_TRUE(capture.sink().contains("配置恢复安装返回错误，但活动配置已验证 Ready，将按已提交处理: "));
            // Removed so that the next case sees exactly one backup.
            std::filesystem::remove(r->backup_path);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text.starts_with("恢复配置未安装，且活动路径仍不可用（可能有较新写入者抢先）: "))
                << r.error().text;
            EXPECT_NE(r.error().text.find("; 原配置无覆盖恢复结果: Some("), std::string::npos) << r.error().text;
            ASSERT_EQ(backups().size(), 1u);
            EXPECT_EQ(PersistEnv::read(env.data_dir() / backups()[0]), std::string(FUTURE));
        }
    }
}

TEST_F(RecoveryTest, ABackupChangedBeforeItIsClassifiedIsRefusedAndPutBack) {
    PersistEnv::write(env.config_path(), std::string(FUTURE));
    // Appends a space once the backup was secured and read, so the second read differs from the
    // first; the changed file is then linked back under the active name.
    options.after_step = [&](RecoveryStep s) {
        if (s != RecoveryStep::secured) return;
        std::ofstream(env.data_dir() / backups().at(0), std::ios::app) << " ";
    };
    auto r = reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "恢复备份在分类前被并发修改，已拒绝安装重置配置；活动路径无覆盖恢复结果: None");
    EXPECT_EQ(PersistEnv::read(env.config_path()), std::string(FUTURE) + " ");
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_TRUE(prepared_leftovers().empty());
}

// With no active file the move to the backup name fails; the error names both paths and nothing is
// created at the active name.
TEST_F(RecoveryTest, AMissingActiveFileCannotBeMoved) {
    std::filesystem::create_directories(env.data_dir());
    // Pinned so the expected backup path can be built from the same bytes.
    const RecoveryRandom fixed{};
    options.random_bytes = [&] { return fixed; };
    auto r = reset();
    ASSERT_FALSE(r);
    const fs::Path backup = env.data_dir() / recovery_backup_file_name(clock.wall_ms(), fixed);
    EXPECT_TRUE(r.error().text.starts_with("无覆盖转移活动配置到恢复备份失败 " + env.config_path().string() + " -> " +
                                           backup.string() + ": "))
        << r.error().text;
    EXPECT_TRUE(prepared_leftovers().empty());
    EXPECT_FALSE(std::filesystem::exists(env.config_path()));
}

// With no file at the path, each of the two inspections logs one unreadable line, and the reprobe
// logs that it will look once more.
TEST(RecoveryInspect, AnUnreadableFileIsLookedAtTwice) {
    PersistEnv env;
    log::ScopedCapture capture;
    const auto status = reprobe_config_status_after_ambiguous_install(env.config_path());
    EXPECT_EQ(status, ConfigStartupStatus::recovery_required(ConfigRecoveryReason::StorageUnavailable));
    std::size_t unreadable = 0;
    for (const auto& line : capture.sink().lines())
        if (line.text.starts_with("配置恢复提交后无法复核 " + env.config_path().string() + ": ")) ++unreadable;
    EXPECT_EQ(unreadable, 2u);
    EXPECT_TRUE(capture.sink().contains("配置恢复首次提交复核不可用，将再次只读探测 " + env.config_path().string()));

    PersistEnv::write(env.config_path(), std::string(FUTURE));
    EXPECT_EQ(inspect_config_status_from_path(env.config_path()),
              ConfigStartupStatus::recovery_required(ConfigRecoveryReason::FutureSchema, 7));
}

}  // namespace
}  // namespace vk::config
