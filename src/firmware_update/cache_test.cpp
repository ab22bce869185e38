/*
 * Exercises the cache in a fresh temporary folder per test. persist_verified_bundle writes a
 * bundle built from the test catalog helpers, and fault plans on the "atomic_write" checkpoints
 * watch, fail or crash each of the 28 checkpoints (seven per file, four files), showing that a
 * record appears only beside a complete bundle. The loader, the image reader, the image check and
 * clearing then run against edited, removed or replaced files, and cache_root is checked under a
 * simulated platform. Log captures hold the error and warning lines each case expects.
 */
#include "firmware_update/cache.hpp"

#include "base/fs/fault.hpp"
#include "base/log/log.hpp"
#include "firmware_update/test_catalog.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace cache_cases {

using C = FirmwareUpdateErrorCode;
namespace sfs = std::filesystem;

const FirmwareCatalogConfig CONFIG{std::string(testing::TEST_HOST), ""};

// Reads the whole file as bytes. A missing file gives an empty string, which never equals the
// nonempty bundle contents.
std::string read(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const sfs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}
// Sorted names of a folder's entries. A missing folder yields an empty list, because the
// error_code overload reports the failure instead of throwing.
std::vector<std::string> names(const sfs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
// True for any entry whose name starts with ".tmp", including leftovers the cache keeps, so the
// tests call it only in folders where none were planted.
bool has_temp_file(const sfs::path& folder) {
    for (const std::string& n : names(folder))
        if (n.starts_with(".tmp")) return true;
    return false;
}

class CacheTest : public ::testing::Test {
protected:
    // Each test gets its own folder from mkdtemp. The cache root sits two levels below it, so
    // persist_verified_bundle has to create the missing folders itself.
    void SetUp() override {
        std::string pattern = (sfs::temp_directory_path() / "vk-firmware-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        root = base / "Vellumkey" / "firmware-update-v1";
    }
    void TearDown() override { sfs::remove_all(base); }

    // Builds a 2048-byte image and its manifest text. minimum_app_version is removed unless asked
    // for, so the record then writes it as null. The signature is 88 base64-shaped characters plus
    // a newline and is never verified here; the cache stores it as given.
    VerifiedBundle bundle(std::string_view version = "1.2.3", bool with_minimum = false) const {
        const std::string image = testing::image_bytes(2048);
        testing::JsonText text = testing::manifest_text(testing::TEST_HOST, version, 7, image);
        if (!with_minimum) text.remove("minimum_app_version");
        VerifiedBundle b;
        b.catalog.manifest_bytes = text.text() + "\n";
        b.catalog.manifest_signature_bytes = std::string(86, 'S') + "==\n";
        auto m = json::parse<FirmwareReleaseManifest>(b.catalog.manifest_bytes);
        EXPECT_TRUE(m);
        b.catalog.manifest = m.value_or(FirmwareReleaseManifest{});
        b.image = image;
        return b;
    }

    sfs::path base;
    sfs::path root;
};

TEST_F(CacheTest, TheBundleIsWrittenByteForByteWithTheRecordLast) {
    const VerifiedBundle b = bundle();
    // Step 1000 lies past every checkpoint of one bundle write, so nothing fails and the plan only
    // records the checkpoints passed.
    fs::fault::ScopedPlan watch(1000, fs::fault::Action::fail, "atomic_write");
    ASSERT_TRUE(persist_verified_bundle(root, b));
    EXPECT_EQ(read(root / "pending-image.bin"), b.image);
    EXPECT_EQ(read(root / "pending-manifest.json"), b.catalog.manifest_bytes);
    EXPECT_EQ(read(root / "pending-manifest.sig"), b.catalog.manifest_signature_bytes);
    // The record is printed with two-space indentation and the candidate keys in their described
    // order. The expected digest is computed from the image, so the text follows the helper's
    // bytes.
    EXPECT_EQ(read(root / "resume.json"),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"candidate\": {\n"
              "    \"version\": \"1.2.3\",\n"
              "    \"release_seq\": 7,\n"
              "    \"published_at\": \"2026-03-07T14:05:09+08:00\",\n"
              "    \"image_size\": 2048,\n"
              "    \"image_sha256\": \"" + crypto::hex_lower(crypto::sha256(b.image)) + "\",\n"
              "    \"minimum_app_version\": null,\n"
              "    \"release_notes_zh\": \"修复了问题\",\n"
              "    \"release_notes_en\": \"Fixes\"\n"
              "  }\n"
              "}");
    // Each of the four files, masked to its permission bits, is exactly 0600.
    for (const char* n : {"pending-image.bin", "pending-manifest.json", "pending-manifest.sig", "resume.json"})
        EXPECT_EQ(sfs::status(root / n).permissions() & sfs::perms::all, sfs::perms::owner_read | sfs::perms::owner_write) << n;
    // The order of the writes: the first checkpoint of each file, in turn.
    std::vector<std::string> temps;
    for (const std::string& s : watch.seen())
        if (s == "atomic_write/create_temp") temps.push_back(s);
    // 28 checkpoints in all: seven for each of the four atomic writes, the same count the crash
    // and failure loops below walk through.
    EXPECT_EQ(watch.seen().size(), 28u);
    EXPECT_EQ(temps.size(), 4u);
    EXPECT_EQ(names(root), (std::vector<std::string>{"pending-image.bin", "pending-manifest.json", "pending-manifest.sig",
                                                     "resume.json"}));

    auto record = load_resume_record_untrusted(root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->candidate, FirmwareReleaseCandidate::from_manifest(b.catalog.manifest));
    EXPECT_EQ(read_cached_image(root), b.image);
}

TEST_F(CacheTest, ACrashAtAnyStepNeverLeavesARecordWithoutTheOtherThree) {
    const VerifiedBundle b = bundle();
    // Crashes at each of the 28 checkpoints in turn. The root is removed first so every run starts
    // with no files.
    for (std::size_t step = 0; step < 28; ++step) {
        sfs::remove_all(root);
        log::ScopedCapture quiet;
        {
            fs::fault::ScopedPlan crash(step, fs::fault::Action::crash, "atomic_write");
            EXPECT_FALSE(persist_verified_bundle(root, b)) << step;
            EXPECT_TRUE(crash.fired()) << step;
        }
        // complete is false when any of the three files is missing or partial, since read returns
        // only the bytes it finds.
        const bool complete = read(root / "pending-image.bin") == b.image &&
                              read(root / "pending-manifest.json") == b.catalog.manifest_bytes &&
                              read(root / "pending-manifest.sig") == b.catalog.manifest_signature_bytes;
        if (sfs::exists(root / "resume.json")) {
            EXPECT_TRUE(complete) << step;
        }
        // The loader agrees with the record's presence: whenever a crash left a record behind, the
        // other three files are regular files.
        EXPECT_EQ(load_resume_record_untrusted(root).has_value(), sfs::exists(root / "resume.json")) << step;
        // The next start writes the bundle and clears the killed writes' temporary files.
        ASSERT_TRUE(persist_verified_bundle(root, b)) << step;
        EXPECT_FALSE(has_temp_file(root)) << step;
        EXPECT_TRUE(load_resume_record_untrusted(root)) << step;
    }
}

TEST_F(CacheTest, AFailedStepReportsItsMessageAndLeavesNoTemporaryFile) {
    const VerifiedBundle b = bundle();
    // The seven checkpoints of each file's write.
    const std::pair<std::string_view, std::string_view> steps[] = {
        {messages::CACHE_SAVE_FAILED, "Could not create firmware cache directory: "},
        {messages::CACHE_SAVE_FAILED, "Could not create firmware cache temporary file: "},
        {messages::CACHE_SAVE_FAILED, "Could not write firmware cache: "},
        {messages::CACHE_SYNC_FAILED, "Could not sync firmware cache: "},
        {messages::CACHE_SAVE_FAILED, "Could not persist firmware cache: "},
        {messages::CACHE_SYNC_FAILED, "Could not sync firmware cache: "},
        {messages::CACHE_SYNC_FAILED, "Could not sync firmware cache: "},
    };
    for (std::size_t step = 0; step < 28; ++step) {
        sfs::remove_all(root);
        log::ScopedCapture capture;
        fs::fault::ScopedPlan failing(step, fs::fault::Action::fail, "atomic_write");
        auto r = persist_verified_bundle(root, b);
        ASSERT_FALSE(r) << step;
        // step % 7 picks the checkpoint within one file's write and step / 7 picks the file
        // (image, manifest, signature, record). For example, step 9 is the manifest's write
        // failing at its third checkpoint, which logs "Could not write firmware cache: ".
        const auto& [message, line] = steps[step % 7];
        EXPECT_EQ(r.error(), FirmwareUpdateCommandError::make(C::internal, message)) << step;
        const auto lines = capture.sink().lines();
        // Exactly one error line per failure, from the checkpoint that failed.
        ASSERT_EQ(lines.size(), 1u) << step;
        EXPECT_EQ(lines[0].level, log::Level::error);
        EXPECT_TRUE(lines[0].text.starts_with(line)) << step << ": " << lines[0].text;
        // Even a failure after the temporary file was created leaves no ".tmp" file behind.
        EXPECT_FALSE(has_temp_file(root)) << step;
        // Only a failure after the record's own rename leaves a record, and then a complete bundle.
        EXPECT_EQ(sfs::exists(root / "resume.json"), step >= 25) << step;
    }
}

// A regular file where the last cache folder should be makes the very first checkpoint fail, and
// no temporary file appears in the parent.
TEST_F(CacheTest, AFolderThatCannotBeMadeOrATargetWithoutFolder) {
    sfs::create_directories(base / "Vellumkey");
    write(base / "Vellumkey" / "firmware-update-v1", "a file in the way");
    log::ScopedCapture capture;
    auto r = persist_verified_bundle(root, bundle());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FirmwareUpdateCommandError::make(C::internal, messages::CACHE_SAVE_FAILED));
    EXPECT_TRUE(capture.sink().contains("Could not create firmware cache directory: "));
    EXPECT_FALSE(has_temp_file(base / "Vellumkey"));

    log::ScopedCapture quiet;
    // An empty target has no parent folder. It is refused with its own message before any file
    // work and without a log line.
    auto none = atomic_write("", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), FirmwareUpdateCommandError::make(C::internal, messages::CACHE_NO_PARENT));
    EXPECT_TRUE(quiet.sink().lines().empty());
}

TEST_F(CacheTest, OnlyTheLeftoversOfKilledWritesAreRemoved) {
    // Only names made of ".tmp" and exactly six letters or digits count as leftovers: .tmpAb3x9Z
    // and .tmp000000 go. .tmp12345 (five), .tmp1234567 (seven), .tmp12-456 (a dash), the folder
    // .tmpdir123 and names without the leading dot all stay.
    sfs::create_directories(root / ".tmpdir123");
    for (const char* n : {".tmpAb3x9Z", ".tmp000000", ".tmp12345", ".tmp1234567", ".tmp12-456", "notes.txt", "tmpabcdef"})
        write(root / n, "x");
    ASSERT_TRUE(persist_verified_bundle(root, bundle()));
    EXPECT_EQ(names(root), (std::vector<std::string>{".tmp12-456", ".tmp12345", ".tmp1234567", ".tmpdir123", "notes.txt",
                                                     "pending-image.bin", "pending-manifest.json",
                                                     "pending-manifest.sig", "resume.json", "tmpabcdef"}));
}

TEST_F(CacheTest, TheLoaderGivesNoneForAnythingButACompleteStrictRecord) {
    // with_minimum keeps minimum_app_version in the record, so the "no minimum" case has a key to
    // delete.
    const VerifiedBundle b = bundle("1.2.3", true);
    struct Case {
        const char* label;
        std::function<void(const sfs::path&)> change;
        bool loads;
    };
    // Replaces the first occurrence in the written record. The assertion fails the test when the
    // text is absent, so a layout change cannot pass silently as an untouched record.
    const auto edit_record = [](const sfs::path& root, std::string from, std::string to) {
        std::string text = read(root / "resume.json");
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        write(root / "resume.json", text);
    };
    // The candidate is read leniently, so an extra key or a missing minimum still loads. The top
    // level, the digest key, the size limit and the three companion files are strict.
    const Case cases[] = {
        {"as written", [](const sfs::path&) {}, true},
        {"an extra key in the candidate",
         [&](const sfs::path& r) { edit_record(r, "\"version\"", "\"channel\": \"stable\", \"version\""); }, true},
        {"no minimum in the candidate",
         [&](const sfs::path& r) { edit_record(r, "\"minimum_app_version\": \"1.2.0\",", ""); }, true},
        {"schema 2", [&](const sfs::path& r) { edit_record(r, "\"schema_version\": 1", "\"schema_version\": 2"); }, false},
        {"an extra top-level key",
         [&](const sfs::path& r) { edit_record(r, "\"schema_version\": 1", "\"schema_version\": 1, \"x\": 0"); }, false},
        {"a repeated top-level key",
         [&](const sfs::path& r) { edit_record(r, "\"schema_version\": 1", "\"schema_version\": 1, \"schema_version\": 1"); },
         false},
        {"a candidate without its digest",
         [&](const sfs::path& r) { edit_record(r, "\"image_sha256\"", "\"image_sha\""); }, false},
        {"not JSON", [](const sfs::path& r) { write(r / "resume.json", "{"); }, false},
        {"too large", [](const sfs::path& r) { write(r / "resume.json", std::string(256 * 1024 + 1, ' ')); }, false},
        {"a FIFO",
         [](const sfs::path& r) {
             // The record must be a regular file; a FIFO in its place loads none.
             sfs::remove(r / "resume.json");
             ASSERT_EQ(::mkfifo((r / "resume.json").c_str(), 0600), 0);
         },
         false},
        {"no image", [](const sfs::path& r) { sfs::remove(r / "pending-image.bin"); }, false},
        {"no manifest", [](const sfs::path& r) { sfs::remove(r / "pending-manifest.json"); }, false},
        {"a folder in place of the signature",
         [](const sfs::path& r) {
             // A folder under the signature's name fails the regular-file check just as a missing
             // file does.
             sfs::remove(r / "pending-manifest.sig");
             sfs::create_directory(r / "pending-manifest.sig");
         },
         false},
        {"no record", [](const sfs::path& r) { sfs::remove(r / "resume.json"); }, false},
    };
    // Each case starts from a freshly written bundle, so one case's edits never reach the next.
    for (const Case& c : cases) {
        sfs::remove_all(root);
        ASSERT_TRUE(persist_verified_bundle(root, b));
        c.change(root);
        auto record = load_resume_record_untrusted(root);
        EXPECT_EQ(record.has_value(), c.loads) << c.label;
        if (record) {
            EXPECT_EQ(record->candidate.version, "1.2.3") << c.label;
        }
    }
    // A root that does not exist gives none.
    EXPECT_FALSE(load_resume_record_untrusted(base / "nowhere"));
}

TEST_F(CacheTest, TheCachedImageIsCheckedAgainstTheManifest) {
    const VerifiedBundle b = bundle();
    EXPECT_TRUE(verify_image(b.catalog, b.image));
    std::string changed = b.image;
    // Flipping one bit keeps the length at 2048, so only the digest differs. One byte more or less
    // is reported as a length error even though the digest also changes, so length is checked
    // first.
    changed[1000] ^= 0x01;
    struct Case {
        std::string image;
        std::string_view reason;
    };
    for (const Case& c : {Case{changed, reasons::IMAGE_DIGEST}, Case{b.image + "x", reasons::IMAGE_LENGTH},
                          Case{b.image.substr(1), reasons::IMAGE_LENGTH}}) {
        log::ScopedCapture capture;
        auto r = verify_image(b.catalog, c.image);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), FirmwareUpdateCommandError::make(C::catalog_invalid, messages::CATALOG_INVALID));
        EXPECT_TRUE(capture.sink().contains("Firmware catalog rejected: " + std::string(c.reason)));
    }
    // An image of the right content for an older release fails against a newer manifest.
    VerifiedBundle newer = bundle("1.2.4");
    // The manifest claims 2049 bytes, so the 2048-byte image fails on length.
    newer.catalog.manifest.image_size = 2049;
    EXPECT_FALSE(verify_image(newer.catalog, b.image));

    // The cached image is read back only when it can be an image.
    ASSERT_TRUE(persist_verified_bundle(root, b));
    EXPECT_EQ(read_cached_image(root), b.image);
    // One byte over MAX_IMAGE_SIZE (3,145,729 bytes) is not read back.
    write(root / "pending-image.bin", std::string(MAX_IMAGE_SIZE + 1, 'i'));
    EXPECT_FALSE(read_cached_image(root));
    sfs::remove(root / "pending-image.bin");
    EXPECT_FALSE(read_cached_image(root));
}

TEST_F(CacheTest, ClearingRemovesTheFourFilesRecordFirst) {
    log::ScopedCapture capture;
    // Clearing a root that was never created logs nothing, because missing files are not errors.
    clear_cached_bundle(root);
    EXPECT_TRUE(capture.sink().lines().empty());

    ASSERT_TRUE(persist_verified_bundle(root, bundle()));
    // Files the cache does not own survive clearing.
    write(root / "notes.txt", "kept");
    clear_cached_bundle(root);
    EXPECT_EQ(names(root), std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(capture.sink().lines().empty());

    // A file that cannot be removed is logged and the others still go.
    ASSERT_TRUE(persist_verified_bundle(root, bundle()));
    sfs::remove(root / "pending-manifest.json");
    // A nonempty folder at the manifest's path cannot be removed. That single failure is one
    // warning, and the record, image and signature are still removed.
    sfs::create_directories(root / "pending-manifest.json" / "inside");
    clear_cached_bundle(root);
    EXPECT_FALSE(sfs::exists(root / "resume.json"));
    EXPECT_FALSE(sfs::exists(root / "pending-image.bin"));
    EXPECT_FALSE(sfs::exists(root / "pending-manifest.sig"));
    const auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_TRUE(lines[0].text.starts_with("Could not remove completed firmware cache " +
                                          (root / "pending-manifest.json").string() + ": "));
}

TEST(FirmwareCacheRoot, TheUsersCachesFolderOrTheTemporaryFolder) {
    {
        // With a simulated home folder, the root is that home's Library/Caches folder followed by
        // the cache's own two folders.
        platform::sim::World world(platform::sim::World::Options{.home = "/tmp/vk-firmware-home"});
        platform::ScopedInstall install(world);
        EXPECT_EQ(cache_root(), sfs::path("/tmp/vk-firmware-home/Library/Caches/Vellumkey/firmware-update-v1"));
        EXPECT_EQ(cache_record_path(cache_root()),
                  sfs::path("/tmp/vk-firmware-home/Library/Caches/Vellumkey/firmware-update-v1/resume.json"));
    }
    // After the simulated platform is uninstalled, and only if no real one is installed, the root
    // falls back to the system temporary folder.
    if (!platform::installed()) {
        EXPECT_EQ(cache_root(), sfs::temp_directory_path() / "Vellumkey" / "firmware-update-v1");
    }
}

}  // namespace cache_cases
}  // namespace
}  // namespace vk::firmware_update
