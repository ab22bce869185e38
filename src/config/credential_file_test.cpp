/*
 * Tests the credential format, validation and reconciliation against a simulated per-user
 * environment. It then runs reconciliation in forked processes to check that the lock makes
 * concurrent starts agree on one key. Each test builds its own environment, so file state never
 * carries over between tests. Log capture serves both to check messages and to silence the
 * children.
 */
#include "config/credential_file.hpp"

#include "base/fs/lock.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "config/persist_test_env.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vk::config {
namespace {

using testing::key_of;
using testing::PersistEnv;

// A default configuration with only the keyboard key and epoch replaced.
LoadedConfig loaded_with(const std::string& key, std::uint16_t epoch) {
    LoadedConfig loaded;
    loaded.config = AppConfig::default_record();
    loaded.config.ai_keyboard.speaker_sync_key = key;
    loaded.config.ai_keyboard.speaker_sync_key_epoch = epoch;
    return loaded;
}

// The exact bytes the program writes for a record, so file contents can be compared byte for byte.
std::string credential_bytes(const std::string& key, std::uint16_t epoch, std::uint32_t schema = 1) {
    return write_shared_device_credential(SharedDeviceCredential{schema, key, epoch});
}

TEST(SharedDeviceCredentialFormat, WritesThreeFieldsIndentedAndReadsBothForms) {
    EXPECT_EQ(credential_bytes(key_of('c'), 7),
              "{\n  \"schema_version\": 1,\n  \"speaker_sync_key\": \"" + key_of('c') +
                  "\",\n  \"speaker_sync_key_epoch\": 7\n}");

    // An array with more values than fields is refused, while one with exactly three values is
    // read positionally.
    auto from_array = read_shared_device_credential(*json::parse(R"([1, ")" + key_of('d') + R"(", 2, "extra"])"));
    EXPECT_FALSE(from_array) << "more values than fields";
    from_array = read_shared_device_credential(*json::parse(R"([1, ")" + key_of('d') + R"(", 2])"));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, (SharedDeviceCredential{1, key_of('d'), 2}));

    // Key order does not matter, an unknown key is skipped, and reading does not validate: "k" is
    // accepted here.
    auto with_unknown = read_shared_device_credential(
        *json::parse(R"({"x": 1, "speaker_sync_key_epoch": 2, "speaker_sync_key": "k", "schema_version": 1})"));
    ASSERT_TRUE(with_unknown);
    EXPECT_EQ(with_unknown->speaker_sync_key, "k");

    auto missing = read_shared_device_credential(*json::parse(R"({"schema_version": 1, "speaker_sync_key": "k"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "missing field `speaker_sync_key_epoch`");
    // A JSON string is the wrong type, and the error names the record.
    auto wrong_type = read_shared_device_credential(*json::parse("\"text\""));
    ASSERT_FALSE(wrong_type);
    EXPECT_NE(wrong_type.error().text.find("struct SharedDeviceCredential"), std::string::npos);
}

TEST(SharedDeviceCredentialFormat, Validity) {
    // Each false case breaks one rule: upper-case digits, 63 characters, a key from key_of('g'),
    // epoch 0, or schema 0.
    EXPECT_TRUE(is_valid_credential({1, key_of('0'), 1}));
    EXPECT_FALSE(is_valid_credential({1, std::string(64, 'F'), 1})) << "upper case";
    EXPECT_FALSE(is_valid_credential({1, std::string(63, 'a'), 1}));
    EXPECT_FALSE(is_valid_credential({1, key_of('g'), 1}));
    EXPECT_FALSE(is_valid_credential({1, key_of('a'), 0}));
    EXPECT_FALSE(is_valid_credential({0, key_of('a'), 1}));
}

TEST(ReconcileCredential, SeedsAMissingFileWithoutWritingTheConfiguration) {
    PersistEnv env;
    log::ScopedCapture capture(log::Level::info);
    LoadedConfig loaded = loaded_with(key_of('a'), 3);
    ASSERT_TRUE(reconcile_shared_device_credential(env.config_path(), loaded));

    // The seed is byte-identical to the writer's output and gets mode 0600, and the lock file is
    // left in place after the call.
    EXPECT_EQ(PersistEnv::read(env.credential_path()), credential_bytes(key_of('a'), 3));
    EXPECT_EQ(PersistEnv::mode_of(env.credential_path()), 0600);
    EXPECT_TRUE(std::filesystem::exists(env.credential_dir() / "keyboard-device-credential.v1.lock"));
    // Seeding never writes the configuration.
    EXPECT_FALSE(std::filesystem::exists(env.config_path()));
    EXPECT_TRUE(capture.sink().contains("已建立正式版与开发版共用的键盘设备认证身份: " + env.credential_path().string()));
    // No captured log line may contain the key.
    for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.text.find(key_of('a')), std::string::npos);
}

TEST(ReconcileCredential, AdoptsAValidFileAndSavesTheConfiguration) {
    PersistEnv env;
    const std::string file = credential_bytes(key_of('b'), 9);
    PersistEnv::write(env.credential_path(), file, 0600);
    log::ScopedCapture capture(log::Level::info);
    LoadedConfig loaded = loaded_with(key_of('a'), 3);
    // The valid file wins over the configuration's key and is left untouched, and the
    // configuration file is written with the adopted values.
    ASSERT_TRUE(reconcile_shared_device_credential(env.config_path(), loaded));

    EXPECT_EQ(loaded.config.ai_keyboard.speaker_sync_key, key_of('b'));
    EXPECT_EQ(loaded.config.ai_keyboard.speaker_sync_key_epoch, 9);
    EXPECT_EQ(PersistEnv::read(env.credential_path()), file);
    EXPECT_EQ(PersistEnv::read(env.config_path()), *write_config_pretty(loaded.config));
    EXPECT_TRUE(capture.sink().contains("当前运行配置已采用共享键盘设备认证身份: " + env.config_path().string()));
}

TEST(ReconcileCredential, AnEqualFileChangesNothing) {
    PersistEnv env;
    const std::string file = credential_bytes(key_of('a'), 3);
    PersistEnv::write(env.credential_path(), file, 0600);
    // An unchanged modification time shows the credential file was not rewritten.
    const auto before = std::filesystem::last_write_time(env.credential_path());
    LoadedConfig loaded = loaded_with(key_of('a'), 3);
    ASSERT_TRUE(reconcile_shared_device_credential(env.config_path(), loaded));
    EXPECT_EQ(PersistEnv::read(env.credential_path()), file);
    EXPECT_EQ(std::filesystem::last_write_time(env.credential_path()), before);
    EXPECT_FALSE(std::filesystem::exists(env.config_path()));
    EXPECT_TRUE(PersistEnv::names_with_prefix(env.credential_dir(), ".config.json.").empty());
}

TEST(ReconcileCredential, AnInvalidFileIsRewrittenFromTheConfiguration) {
    // One case for each way a file can be invalid: upper-case key, epoch 0, schema 0, a missing
    // field, broken JSON, empty text and an empty array.
    const std::vector<std::string> invalid = {
        credential_bytes(std::string(64, 'B'), 3),
        credential_bytes(key_of('b'), 0),
        credential_bytes(key_of('b'), 3, 0),
        R"({"schema_version": 1, "speaker_sync_key": ")" + key_of('b') + "\"}",
        "{not json",
        "",
        "[]",
    };
    for (const std::string& bytes : invalid) {
        SCOPED_TRACE(bytes);
        PersistEnv env;
        // Written with mode 0644, so the check below proves that the rewrite sets 0600.
        PersistEnv::write(env.credential_path(), bytes, 0644);
        log::ScopedCapture capture(log::Level::info);
        LoadedConfig loaded = loaded_with(key_of('a'), 3);
        ASSERT_TRUE(reconcile_shared_device_credential(env.config_path(), loaded));
        // Every case is rewritten from the configuration and logs the warning, and the
        // configuration stays unwritten.
        EXPECT_EQ(PersistEnv::read(env.credential_path()), credential_bytes(key_of('a'), 3));
        EXPECT_EQ(PersistEnv::mode_of(env.credential_path()), 0600);
        EXPECT_EQ(loaded.config.ai_keyboard.speaker_sync_key, key_of('a'));
        EXPECT_TRUE(capture.sink().contains("共享设备凭据无效，将从当前配置恢复: " + env.credential_path().string()));
        EXPECT_FALSE(std::filesystem::exists(env.config_path()));
    }
}

TEST(ReconcileCredential, RefusesANewerSchemaAndChangesNeitherFile) {
    // Any schema above 1 is refused, whether the other fields are well formed, of other types, or
    // absent as in [2].
    const std::vector<std::string> newer = {
        credential_bytes(key_of('b'), 3, 2),
        // A newer format may change the fields as well; it is still not ours to overwrite.
        R"({"schema_version": 2, "speaker_sync_key": {"v": 1}, "speaker_sync_key_epoch": "x"})",
        R"([2])",
    };
    for (const std::string& bytes : newer) {
        SCOPED_TRACE(bytes);
        PersistEnv env;
        PersistEnv::write(env.credential_path(), bytes, 0600);
        // A configuration file of "{}" lets the test prove that it is left byte for byte.
        PersistEnv::write(env.config_path(), "{}");
        LoadedConfig loaded = loaded_with(key_of('a'), 3);
        const AppConfig before = loaded.config;
        Result<void> r = reconcile_shared_device_credential(env.config_path(), loaded);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "共享设备凭据 schema 2 高于当前支持版本 1，拒绝覆盖");
        EXPECT_EQ(PersistEnv::read(env.credential_path()), bytes);
        EXPECT_EQ(PersistEnv::read(env.config_path()), "{}");
        EXPECT_EQ(loaded.config, before);
        // The lock was released: the next reconciliation does not hang.
        fs::LockFile lock = *fs::LockFile::open(env.credential_dir() / "keyboard-device-credential.v1.lock");
        EXPECT_TRUE(lock.try_lock());
    }
}

TEST(ReconcileCredential, RefusesWithoutAUsableKeyOrHomeFolder) {
    PersistEnv env;
    // Upper-case, empty and zero-epoch inputs are each refused with the same error.
    for (auto [key, epoch] : {std::pair{std::string(64, 'A'), 1}, std::pair{std::string(), 1},
                              std::pair{key_of('a'), 0}}) {
        LoadedConfig loaded = loaded_with(key, static_cast<std::uint16_t>(epoch));
        Result<void> r = reconcile_shared_device_credential(env.config_path(), loaded);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "当前配置没有可用于建立共享设备身份的有效认证凭据");
    }
    // The precondition fails before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(env.credential_dir()));

    // With no home folder there is no credential path at all.
    env.world().user_folders_sim().set_home({});
    LoadedConfig loaded = loaded_with(key_of('a'), 1);
    Result<void> r = reconcile_shared_device_credential(env.config_path(), loaded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "无法定位当前用户的数据目录");
}

TEST(ReconcileCredential, AFailedAdoptionSaveKeepsTheConfigurationAsLoaded) {
    PersistEnv env;
    PersistEnv::write(env.credential_path(), credential_bytes(key_of('b'), 9), 0600);
    PersistEnv::write(env.config_path(), R"({"config_schema_version": 5})");  // refused by the save
    LoadedConfig loaded = loaded_with(key_of('a'), 3);
    loaded.basis.bytes = R"({"config_schema_version": 5})";
    // The credential is valid and differs, so adoption is tried. The write-back then fails, and
    // the key and epoch return to their loaded values.
    ASSERT_FALSE(reconcile_shared_device_credential(env.config_path(), loaded));
    EXPECT_EQ(loaded.config.ai_keyboard.speaker_sync_key, key_of('a'));
    EXPECT_EQ(loaded.config.ai_keyboard.speaker_sync_key_epoch, 3);
}

// ---- two processes -------------------------------------------------------------

enum ChildExit { SEEDED = 10, ADOPTED = 11, FAILED = 12 };

// Runs one reconciliation in a forked process and reports what it did.
[[noreturn]] void reconcile_in_child(const fs::Path& credential, const fs::Path& config, const std::string& key,
                                     std::uint16_t epoch, int ready_fd, int go_fd) {
    // The ready pipe tells the parent the child has started. The go pipe blocks the child until
    // the parent closes its write end.
    if (ready_fd >= 0) {
        (void)::write(ready_fd, "r", 1);
    }
    if (go_fd >= 0) {
        char c;
        (void)::read(go_fd, &c, 1);
    }
    LoadedConfig loaded = loaded_with(key, epoch);
    Result<void> r = reconcile_shared_device_credential_at(credential, config, loaded);
    // _exit skips static destructors and atexit handlers in the forked copy of the test process.
    // The exit code reports failure, or whether the child kept its own key (seeded) or took
    // another (adopted).
    if (!r) ::_exit(FAILED);
    ::_exit(loaded.config.ai_keyboard.speaker_sync_key == key ? SEEDED : ADOPTED);
}

int wait_exit(pid_t pid) {
    int status = 0;
    // A failure to reap the child, or an abnormal end, gives -1, which matches no ChildExit value.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ReconcileCredentialProcesses, AWaitingProcessAdoptsWhatTheLockHolderWrote) {
    PersistEnv env;
    log::ScopedCapture quiet(log::Level::off);
    std::filesystem::create_directories(env.credential_dir());
    fs::LockFile lock_file = *fs::LockFile::open(env.credential_dir() / "keyboard-device-credential.v1.lock");
    // The parent takes the lock first, so the child must block inside reconciliation.
    fs::FileLockGuard held = *lock_file.lock();

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const fs::Path child_config = env.data_dir() / "config.json";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // reconcile_in_child never returns, so the child cannot fall through into the parent's
        // code.
        reconcile_in_child(env.credential_path(), child_config, key_of('c'), 1, ready[1], -1);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // The child is now inside the reconciliation, waiting for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    // WNOHANG returns 0 while the child is still running, that is, blocked on the lock.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child must wait for the lock";
    EXPECT_FALSE(std::filesystem::exists(env.credential_path()));

    // Meanwhile this process seeds the file, as another installation would.
    ASSERT_TRUE(write_file_atomically(env.credential_path(), credential_bytes(key_of('d'), 5)));
    ASSERT_TRUE(held.unlock());

    // The adopter writes its configuration with the adopted values.
    EXPECT_EQ(wait_exit(child), ADOPTED);
    EXPECT_EQ(PersistEnv::read(env.credential_path()), credential_bytes(key_of('d'), 5));
    auto saved = parse_config_text(*PersistEnv::read(child_config));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ai_keyboard.speaker_sync_key, key_of('d'));
    EXPECT_EQ(saved->ai_keyboard.speaker_sync_key_epoch, 5);
}

TEST(ReconcileCredentialProcesses, TwoProcessesStartingTogetherEndWithOneKey) {
    log::ScopedCapture quiet(log::Level::off);
    // Twelve rounds give the race several chances to interleave differently.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        PersistEnv env;
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const fs::Path config_a = env.data_dir() / "a" / "config.json";
        // Each child has its own configuration folder, so the adopter's file and the seeder's file
        // can be told apart.
        const fs::Path config_b = env.data_dir() / "b" / "config.json";
        pid_t a = ::fork();
        ASSERT_GE(a, 0);
        if (a == 0) {
            ::close(go[1]);
            reconcile_in_child(env.credential_path(), config_a, key_of('a'), 2, -1, go[0]);
        }
        pid_t b = ::fork();
        ASSERT_GE(b, 0);
        if (b == 0) {
            ::close(go[1]);
            reconcile_in_child(env.credential_path(), config_b, key_of('b'), 3, -1, go[0]);
        }
        ::close(go[0]);
        ::close(go[1]);  // both children read end-of-file and start at once

        const int exit_a = wait_exit(a);
        const int exit_b = wait_exit(b);
        // Whichever child takes the lock first seeds; the other must then find that valid file and
        // adopt it, so both never seed.
        ASSERT_TRUE((exit_a == SEEDED && exit_b == ADOPTED) || (exit_a == ADOPTED && exit_b == SEEDED))
            << exit_a << " " << exit_b;
        const bool a_seeded = exit_a == SEEDED;
        const std::string key = a_seeded ? key_of('a') : key_of('b');
        const std::uint16_t epoch = a_seeded ? 2 : 3;
        EXPECT_EQ(PersistEnv::read(env.credential_path()), credential_bytes(key, epoch));
        const fs::Path& adopter_config = a_seeded ? config_b : config_a;
        const fs::Path& seeder_config = a_seeded ? config_a : config_b;
        auto saved = parse_config_text(*PersistEnv::read(adopter_config));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->ai_keyboard.speaker_sync_key, key);
        EXPECT_EQ(saved->ai_keyboard.speaker_sync_key_epoch, epoch);
        // The seeder never writes its configuration, as in the single-process seeding test.
        EXPECT_FALSE(std::filesystem::exists(seeder_config));
    }
}

}  // namespace
}  // namespace vk::config
