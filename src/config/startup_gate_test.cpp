/*
 * Tests the start-up gate: the JSON form of statuses, byte classification, the full start-up load
 * against many kinds of file, and the read-only probe. Each load or probe case builds a fresh
 * PersistEnv, so the configuration path, data folder, keychain and injected faults start from a
 * known state. Cases check the returned status and also what is left on disk, whether that is an
 * unchanged file, a rewritten one, or no stray probe file. Log capture checks exact error-level
 * lines, because the loader logs some failures and stays quiet on others.
 */
#include "config/startup_gate.hpp"

#include "base/log/log.hpp"
#include "config/persist_test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace vk::config {
namespace {

using testing::key_of;
using testing::PersistEnv;

// Shared expected statuses; equality compares every field, including the found version, which
// these leave empty.
const ConfigStartupStatus READY = ConfigStartupStatus::ready();
const ConfigStartupStatus INVALID = ConfigStartupStatus::recovery_required(ConfigRecoveryReason::InvalidConfig);
const ConfigStartupStatus STORAGE = ConfigStartupStatus::recovery_required(ConfigRecoveryReason::StorageUnavailable);
// A FutureSchema status carrying the found version v, as classify builds it.
ConfigStartupStatus future(std::uint32_t v) {
    return ConfigStartupStatus::recovery_required(ConfigRecoveryReason::FutureSchema, v);
}

// Keys must come out in declaration order, with a missing reason or found version written as null
// rather than omitted.
TEST(ConfigStartupStatusJson, KeysInOrderWithNulls) {
    EXPECT_EQ(write_config_startup_status(READY),
              R"({"state":"ready","reason":null,"supported_schema_version":1,"found_schema_version":1,)"
              R"("runtime_profile":"production"})");
    EXPECT_EQ(write_config_startup_status(future(7)),
              R"({"state":"recovery_required","reason":"future_schema","supported_schema_version":1,)"
              R"("found_schema_version":7,"runtime_profile":"production"})");
    EXPECT_EQ(write_config_startup_status(STORAGE),
              R"({"state":"recovery_required","reason":"storage_unavailable","supported_schema_version":1,)"
              R"("found_schema_version":null,"runtime_profile":"production"})");
}

TEST(ConfigStartupStatusFromBytes, ClassifiesFiles) {
    // Boundary cases: 4294967295 is the largest uint32 and counts as a future version, while
    // 4294967296 does not fit and is invalid. A string, null, fraction or negative version is
    // invalid, and so is a wrongly typed field of the record itself.
    const std::vector<std::pair<std::string, ConfigStartupStatus>> cases = {
        {"{}", READY},
        {R"({"config_schema_version": 0})", READY},
        {R"({"config_schema_version": 1, "option_of_a_newer_version": 3})", READY},
        {R"([1, "raw", "", true, null, null, null, null, null])", READY},
        {R"({"config_schema_version": 7})", future(7)},
        {R"({"config_schema_version": 4294967295})", future(4294967295U)},
        {R"({"config_schema_version": 4294967296})", INVALID},
        {R"({"config_schema_version": "1"})", INVALID},
        {R"({"config_schema_version": null})", INVALID},
        {R"({"config_schema_version": 1.0})", INVALID},
        {R"({"config_schema_version": -1})", INVALID},
        {R"({"platform_url": null})", INVALID},
        {R"({"max_recording_duration_secs": 12.5})", INVALID},
        {"not json", INVALID},
        {"", INVALID},
    };
    for (const auto& [bytes, status] : cases) {
        SCOPED_TRACE(bytes);
        // SCOPED_TRACE labels any failure with the input bytes.
        EXPECT_EQ(config_startup_status_from_bytes(bytes), status);
    }
}

// A missing file is loaded, written out in the pretty form of the returned record, and the
// reconciliation creates the credential file.
TEST(LoadStartupConfig, AMissingFileIsCreatedAndReady) {
    PersistEnv env;
    auto [config, status] = load_startup_config();
    EXPECT_EQ(status, READY);
    ASSERT_TRUE(config);
    EXPECT_EQ(PersistEnv::read(env.config_path()), *write_config_pretty(*config));
    EXPECT_TRUE(PersistEnv::read(env.credential_path()).has_value()) << "the credential was reconciled";
}

TEST(LoadStartupConfig, ClassifiesAndLogsUnusableFiles) {
    struct Case {
        std::string name;
        std::function<void(PersistEnv&)> arrange;
        ConfigStartupStatus status;
        // Expected prefix of the single error-level line; the full line must continue with the
        // path and ": ".
        std::string logged;  // empty: nothing at error level
    };
    // Future and malformed schema versions log nothing at error level. Invalid JSON, an invalid
    // record, an unreadable path (a directory) and a failed write-back each log exactly one error
    // line.
    const std::vector<Case> cases = {
        {"future", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": 7})"); },
         future(7), ""},
        {"schema text", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"config_schema_version": "1"})"); },
         INVALID, ""},
        {"not json", [](PersistEnv& env) { PersistEnv::write(env.config_path(), "{oops"); }, INVALID,
         "配置启动检查发现无效 JSON "},
        {"not a record", [](PersistEnv& env) { PersistEnv::write(env.config_path(), R"({"onboarding_step": 256})"); },
         INVALID, "配置启动检查无法解析当前 schema "},
        {"unreadable", [](PersistEnv& env) { std::filesystem::create_directories(env.config_path()); }, STORAGE,
         "配置启动检查无法读取 "},
        {"write-back fails",
         [](PersistEnv& env) {
             // Version 0 forces a migration, and the keychain.delete fault makes its write-back
             // fail, so the status is STORAGE.
             PersistEnv::write(env.config_path(), R"({"config_schema_version": 0})");
             env.faults().fail("keychain.delete", "", "keychain locked");
         },
         STORAGE, "配置启动检查无法完成持久化加载 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistEnv env;
        c.arrange(env);
        const std::optional<std::string> before = PersistEnv::read(env.config_path());
        log::ScopedCapture capture(log::Level::trace);
        auto [config, status] = load_startup_config();
        EXPECT_EQ(status, c.status);
        EXPECT_FALSE(config.has_value());
        // Even in the migrating case the file keeps its original bytes, because the write-back
        // failed.
        EXPECT_EQ(PersistEnv::read(env.config_path()), before) << "the file is left as it was";
        std::vector<std::string> errors;
        for (const auto& line : capture.sink().lines())
            if (line.level == log::Level::error) errors.push_back(line.text);
        if (c.logged.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1U);
            // Checks the log format: prefix, then the configuration path, then ": " and the
            // detail.
            EXPECT_TRUE(errors[0].starts_with(c.logged + env.config_path().string() + ": ")) << errors[0];
        }
    }
}

// What a folder holds, entry by entry, to show that nothing was changed.
std::vector<std::string> folder_state(const fs::Path& folder) {
    // Each entry becomes name, type, size and modification time, so any created, removed or
    // touched entry changes the list.
    std::vector<std::string> out;
    const std::vector<fs::DirEntry> entries = fs::list_directory(folder).value();
    for (const fs::DirEntry& e : entries) {
        const fs::Metadata m = fs::symlink_metadata(e.path).value();
        out.push_back(e.name + " " + std::to_string(static_cast<int>(m.type)) + " " + std::to_string(m.size) + " " +
                      std::to_string(m.modified_unix_ns));
    }
    return out;
}

// A file of another kind, or a huge one, in place of config.json is refused at
// once (never read or waited on) and names its reason; nothing is touched.
TEST(LoadStartupConfig, OddFilesInPlaceOfTheConfigurationGoToRecoveryAtOnce) {
    struct Case {
        std::string name;
        std::function<void(const fs::Path&)> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const fs::Path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file: a FIFO"},
        {"symlink to /dev/zero", [](const fs::Path& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file: a character device"},
        {"directory", [](const fs::Path& p) { std::filesystem::create_directories(p); },
         "not a regular file: a directory"},
        {"over the size bound",
         [](const fs::Path& p) {
             PersistEnv::write(p, "{}");
             // The file is resized past the limit without writing data, so the case does not need
             // that many real bytes on disk.
             std::filesystem::resize_file(p, CONFIG_FILE_MAX_BYTES + 1);  // sparse
         },
         "file larger than the limit of 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistEnv env;
        std::filesystem::create_directories(env.data_dir());
        // Every case puts its odd entry exactly where config.json should be.
        c.arrange(env.config_path());
        const std::vector<std::string> before = folder_state(env.data_dir());
        log::ScopedCapture capture(log::Level::warn);
        // The one-second bound shows the read neither blocks on an unopened FIFO nor streams from
        // /dev/zero.
        const auto started = std::chrono::steady_clock::now();
        auto [config, status] = load_startup_config();
        EXPECT_EQ(status, STORAGE);
        EXPECT_FALSE(config.has_value());
        // The probe must reach the same verdict on the same file.
        EXPECT_EQ(probe_config_startup_status(), STORAGE);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        // The reason text from the read failure must appear after the path, so each kind of entry
        // is named.
        EXPECT_TRUE(capture.sink().contains("配置启动检查无法读取 " + env.config_path().string() + ": " + c.reason));
        // Neither the load nor the probe may add, remove or touch anything in the data folder.
        EXPECT_EQ(folder_state(env.data_dir()), before);
    }
}

TEST(LoadStartupConfig, AnOlderFileIsMigratedAndReady) {
    PersistEnv env;
    // Migrating from version 0 rewrites "light" as "smart", and the migrated record is written
    // back.
    PersistEnv::write(env.config_path(), R"({"config_schema_version": 0, "correction_mode": "light"})");
    auto [config, status] = load_startup_config();
    EXPECT_EQ(status, READY);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->correction_mode, "smart");
    EXPECT_EQ(PersistEnv::read(env.config_path()), *write_config_pretty(*config));
}

TEST(LoadStartupConfig, AnUnreadableKeychainOrCredentialDoesNotHoldStartUpBack) {
    PersistEnv env;
    PersistEnv::write(env.config_path(), R"({"config_schema_version": 0})");
    env.keychain().put("Vellumkey", "ai_keyboard.wifi_password", "keep-me");
    // The keychain.get fault makes the stored Wi-Fi password unreadable for this load.
    env.faults().fail("keychain.get", "", "interaction not allowed", 1);
    // A credential file with schema 3 makes the reconciliation fail; start-up only warns and stays
    // ready.
    PersistEnv::write(env.credential_path(), R"({"schema_version": 3})");
    log::ScopedCapture capture(log::Level::warn);
    auto [config, status] = load_startup_config();
    EXPECT_EQ(status, READY);
    ASSERT_TRUE(config);
    // The password the load could not read must survive untouched.
    EXPECT_EQ(env.keychain().peek("Vellumkey", "ai_keyboard.wifi_password"), "keep-me");
    EXPECT_TRUE(capture.sink().contains("共享键盘设备认证身份协调失败，保留当前配置: 共享设备凭据 schema 3"));
}

// ---- the read-only probe -----------------------------------------------------------

TEST(ProbeConfigStartupStatus, AMissingFileIsReadyAndNothingIsCreated) {
    PersistEnv env;
    std::filesystem::create_directories(env.data_dir());
    // The probe must not create config.json or leave its probe file in the data folder.
    EXPECT_EQ(probe_config_startup_status(), READY);
    EXPECT_TRUE(std::filesystem::is_empty(env.data_dir()));

    // Nor when the data folder itself is missing: the next start creates both.
    std::filesystem::remove(env.data_dir());
    EXPECT_EQ(probe_config_startup_status(), READY);
    EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
    // With the data folder gone, the probe runs in the home folder above it and must clean up
    // there as well.
    EXPECT_TRUE(PersistEnv::names_with_prefix(env.home(), ".config.startup-probe.").empty());
}

TEST(ProbeConfigStartupStatus, ClassifiesWithoutWriting) {
    PersistEnv env;
    // A load would migrate this version 0 file; the probe must leave its bytes as they are and
    // create no credential file.
    PersistEnv::write(env.config_path(), R"({"config_schema_version": 0})");  // would migrate on a load
    EXPECT_EQ(probe_config_startup_status(), READY);
    EXPECT_EQ(PersistEnv::read(env.config_path()), R"({"config_schema_version": 0})");
    EXPECT_FALSE(std::filesystem::exists(env.credential_path()));

    PersistEnv::write(env.config_path(), R"({"config_schema_version": 9})");
    EXPECT_EQ(probe_config_startup_status(), future(9));
    PersistEnv::write(env.config_path(), "[");
    EXPECT_EQ(probe_config_startup_status(), INVALID);

    std::filesystem::remove(env.config_path());
    // A directory in the file's place cannot be read, so the probe reports STORAGE and warns with
    // its own prefix.
    std::filesystem::create_directories(env.config_path());
    log::ScopedCapture capture(log::Level::warn);
    EXPECT_EQ(probe_config_startup_status(), STORAGE);
    EXPECT_TRUE(capture.sink().contains("配置启动只读复核无法读取 " + env.config_path().string() + ": "));
}

// A folder in which nothing can be created. Permission bits do not bind root,
// so as root the probe runs in a child that has given up its privileges.
TEST(ProbeConfigStartupStatus, AReadOnlyFolderIsStorageUnavailableAlthoughTheFileReads) {
    PersistEnv env;
    // The file itself is readable, so only the folder check can fail.
    PersistEnv::write(env.config_path(), "{}", 0644);
    // Parent folders are opened up so an unprivileged child can still reach the data folder, which
    // is then made read-only.
    for (const fs::Path& p : {env.root(), env.home()}) ::chmod(p.c_str(), 0755);
    ::chmod(env.data_dir().c_str(), 0555);

    // Exit codes carry the child's verdict back to the parent process.
    enum { READY_EXIT = 20, STORAGE_EXIT = 21, OTHER_EXIT = 22 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, the child gives up its privileges before probing. If that fails, the child
        // reports OTHER_EXIT and the test fails rather than passing vacuously.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(OTHER_EXIT);
        log::ScopedCapture quiet(log::Level::off);
        // _exit ends the child without running the parent's test framework or static teardown a
        // second time.
        const ConfigStartupStatus status = probe_config_startup_status_at(env.config_path());
        ::_exit(status == READY ? READY_EXIT : status == STORAGE ? STORAGE_EXIT : OTHER_EXIT);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    // The folder refusal must win over the readable, ready file.
    EXPECT_EQ(WEXITSTATUS(wstatus), STORAGE_EXIT);
    EXPECT_EQ(PersistEnv::read(env.config_path()), "{}");
    ::chmod(env.data_dir().c_str(), 0755);
    // Even the failed attempt must leave no probe file behind.
    EXPECT_TRUE(PersistEnv::names_with_prefix(env.data_dir(), ".config.startup-probe.").empty());

    // The same folder made writable again passes.
    EXPECT_EQ(probe_config_startup_status_at(env.config_path()), READY);
}

}  // namespace
}  // namespace vk::config
