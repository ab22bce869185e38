/*
 * Exercises the bounded log in real temporary folders: cutting at character boundaries, refusing
 * invalid policies, the exact byte count at which rotation starts, and shifting, cutting and
 * pruning archives. It also covers hourly maintenance, folder preparation and the byte-sink forms.
 * Timed cases use a ManualClock and set modification times directly. Fault cases arm an
 * fs::fault::ScopedPlan on FAULT_PROCEDURE to crash or fail a rotation, then check that a later
 * create cleans up and writing resumes. Most cases use SMALL_APP, whose caps are 64 bytes per
 * file, four files and 40 bytes per record.
 */
#include "bounded_log/writer.hpp"

#include "base/fs/fault.hpp"
#include "base/time/manual_clock.hpp"
#include "bounded_log/maintenance.hpp"
#include "bounded_log/test_support.hpp"
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vk::bounded_log {
namespace {

using testing::file_exists;
using testing::put;
using testing::set_mtime;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

// Same names as the real policy, so the temp-file cleanup applies, but small.
constexpr BoundedLogPolicy SMALL_APP{"app.log", 64, 4, 40, LOG_RETENTION};

// Lists the names ending in ".tmp" directly in the folder, to check whether a rotation temp
// survived.
std::vector<std::string> temp_files(const fs::Path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

TEST(CutRecord, KeepsRecordsUpToTheCapAndCutsLongerOnesOnACharacterBoundary) {
    const std::string exact(65'536, 'a');
    EXPECT_EQ(cut_record(exact, 65'536).kept.size(), 65'536u);
    EXPECT_FALSE(cut_record(exact, 65'536).marked);

    const std::string over(65'537, 'a');
    const CutRecord c = cut_record(over, 65'536);
    EXPECT_TRUE(c.marked);
    // 65,537 bytes exceed the 65,536 cap, so 65,536 − 34 marker bytes = 65,502 are kept and size()
    // is back at the cap.
    EXPECT_EQ(c.kept.size(), 65'502u);
    EXPECT_EQ(c.size(), 65'536u);

    // "€" (3 bytes) straddles byte 65,502: the whole character goes.
    std::string straddle(65'501, 'a');
    straddle += "\xE2\x82\xAC";
    straddle += std::string(100, 'b');
    const CutRecord s = cut_record(straddle, 65'536);
    EXPECT_TRUE(s.marked);
    EXPECT_EQ(s.kept, std::string(65'501, 'a'));

    struct Small {
        std::string record;
        std::uint64_t cap;
        std::string kept;
        bool marked;
    };
    // Caps around the 34-byte marker. Cap 35 leaves 35 − 34 = 1 byte plus the marker. Cap 34 is
    // not above the marker, so the result is a plain prefix. A two-byte é is never split.
    const std::vector<Small> small = {
        {std::string(36, 'x'), 35, "x", true},          // just above the marker size: one byte and the marker
        {std::string(36, 'x'), 34, std::string(34, 'x'), false},  // at most 34: a plain prefix
        {"a\xC3\xA9z", 2, "a", false},                    // é does not fit in 2 bytes
        {"\xC3\xA9\xC3\xA9", 1, "", false},               // nothing fits
    };
    for (const Small& t : small) {
        const CutRecord r = cut_record(t.record, t.cap);
        EXPECT_EQ(r.kept, t.kept) << t.cap;
        EXPECT_EQ(r.marked, t.marked) << t.cap;
    }
}

TEST(BoundedLogPolicy, InvalidPoliciesAreRefused) {
    TempDir dir;
    EXPECT_TRUE(APP_LOG_POLICY.is_valid());
    EXPECT_TRUE(DIAGNOSTIC_LOG_POLICY.is_valid());
    EXPECT_TRUE(INSTALLER_LOG_POLICY.is_valid());
    // Each entry breaks one rule: an empty name, a zero file cap, a zero file count, a zero record
    // cap, or a record cap above the file cap.
    const std::vector<BoundedLogPolicy> invalid = {
        {"", 10, 2, 5, LOG_RETENTION},  {"x.log", 0, 2, 1, LOG_RETENTION}, {"x.log", 10, 0, 5, LOG_RETENTION},
        {"x.log", 10, 2, 0, LOG_RETENTION}, {"x.log", 10, 2, 11, LOG_RETENTION},
    };
    for (const BoundedLogPolicy& p : invalid) {
        auto w = BoundedLogWriter::create(dir.path(), p);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, fs::ErrorKind::invalid_input);
        EXPECT_EQ(w.error().text, INVALID_POLICY_TEXT);
    }
    // The lock file is absent, so the policy was refused before the folder was locked.
    EXPECT_FALSE(file_exists(dir.path() / LOCK_FILE_NAME));
}

TEST(BoundedLogWriter, RecordsAreAppendedWholeAndCutRecordsEndWithTheMarker) {
    TempDir dir;
    auto w = BoundedLogWriter::create(dir.path(), APP_LOG_POLICY);
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_TRUE(file_exists(dir.path() / LOCK_FILE_NAME));
    ASSERT_TRUE(w->write_record(""));
    EXPECT_FALSE(file_exists(dir.path() / "app.log"));  // an empty record touches nothing

    ASSERT_TRUE(w->write_record("one\n"));
    std::string big(70'000, 'z');
    big += "\n";
    ASSERT_TRUE(w->write_record(big));
    const std::string content = slurp(dir.path() / "app.log");
    // 70,001 bytes exceed the app policy's record cap, so 65,502 'z' plus the marker follow the
    // first record; the input's own line feed is among the dropped bytes.
    EXPECT_EQ(content, "one\n" + std::string(65'502, 'z') + "\n[Vellumkey: log entry truncated]\n");
}

TEST(BoundedLogWriter, RotatesOnlyWhenTheRecordWouldPassTheCap) {
    // 10,485,000 + 760 = 10,485,760 lands exactly on the app cap and appends, while 761 passes it
    // and rotates. The seeded file is within the cap, so archive 1 receives it whole.
    for (const std::size_t record_size : {760u, 761u}) {
        SCOPED_TRACE(record_size);
        TempDir dir;
        std::string live(10'485'000, 'o');
        for (std::size_t i = 99; i < live.size(); i += 100) live[i] = '\n';
        ASSERT_EQ(live.size(), 10'485'000u);
        put(dir.path() / "app.log", live);
        auto w = BoundedLogWriter::create(dir.path(), APP_LOG_POLICY);
        ASSERT_TRUE(w);
        const std::string record(record_size, 'r');
        ASSERT_TRUE(w->write_record(record));
        if (record_size == 760) {
            EXPECT_FALSE(file_exists(dir.path() / "app.log.1"));
            EXPECT_EQ(std::filesystem::file_size(dir.path() / "app.log"), 10'485'760u);
        } else {
            EXPECT_EQ(slurp(dir.path() / "app.log.1"), live);
            EXPECT_EQ(slurp(dir.path() / "app.log"), record);
        }
    }
}

TEST(BoundedLogWriter, EmptyOrMissingLiveFileTakesAnyRecordWithoutRotation) {
    // File and record caps are both 10. A 10-byte record fills the file exactly, whether it
    // started empty or missing, and the next byte rotates.
    constexpr BoundedLogPolicy tight{"app.log", 10, 3, 10, LOG_RETENTION};
    for (const bool empty_file : {true, false}) {
        TempDir dir;
        if (empty_file) put(dir.path() / "app.log", "");
        auto w = BoundedLogWriter::create(dir.path(), tight);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write_record("0123456789"));
        EXPECT_FALSE(file_exists(dir.path() / "app.log.1"));
        ASSERT_TRUE(w->write_record("x"));  // now the file is full: rotate first
        EXPECT_EQ(slurp(dir.path() / "app.log.1"), "0123456789");
        EXPECT_EQ(slurp(dir.path() / "app.log"), "x");
    }
}

// With four files the archives are 1 to 3: app.log.3 is dropped, the missing app.log.2 is skipped,
// app.log.1 moves to 2, and the 59-byte live file becomes archive 1.
TEST(BoundedLogWriter, RotationSkipsAMissingArchiveAndDropsTheOldest) {
    TempDir dir;
    put(dir.path() / "app.log", "live-1\nlive-2\n");
    put(dir.path() / "app.log.1", "one\n");
    put(dir.path() / "app.log.3", "three\n");
    auto w = BoundedLogWriter::create(dir.path(), SMALL_APP);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_record(std::string(39, 'n') + "\n"));  // 14 + 40 fits
    ASSERT_TRUE(w->write_record("tail\n"));                      // 54 + 5 fits
    ASSERT_TRUE(w->write_record(std::string(9, 'q') + "\n"));   // 59 + 10 > 64: rotate
    EXPECT_EQ(slurp(dir.path() / "app.log.1"), "live-1\nlive-2\n" + std::string(39, 'n') + "\ntail\n");
    EXPECT_EQ(slurp(dir.path() / "app.log.2"), "one\n");
    EXPECT_FALSE(file_exists(dir.path() / "app.log.3"));
    EXPECT_EQ(slurp(dir.path() / "app.log"), std::string(9, 'q') + "\n");
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(BoundedLogWriter, OversizedArchivesAreCutBackToTheirNewestLines) {
    TempDir dir;
    put(dir.path() / "app.log.1", std::string(100, 'a') + "\nkeep-1\nkeep-2\n");  // last 64 bytes: cut at first LF
    put(dir.path() / "app.log.2", std::string(200, 'b'));                       // no line feed at all
    put(dir.path() / "app.log.3", std::string(64, 'c'));                        // exactly the cap
    auto w = BoundedLogWriter::create(dir.path(), SMALL_APP);
    ASSERT_TRUE(w);
    const std::string one = slurp(dir.path() / "app.log.1");
    EXPECT_EQ(one, "keep-1\nkeep-2\n");
    // With no line feed in its tail, archive 2 is replaced by an empty file rather than removed.
    EXPECT_TRUE(file_exists(dir.path() / "app.log.2"));
    EXPECT_EQ(slurp(dir.path() / "app.log.2"), "");
    EXPECT_EQ(slurp(dir.path() / "app.log.3"), std::string(64, 'c'));
}

TEST(BoundedLogWriter, ArchivesExactlyFourteenDaysOldArePrunedYoungerAndFutureOnesKept) {
    TempDir dir;
    time::ManualClock clock;
    const time::WallInstant now = clock.wall_now();
    for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) put(dir.path() / name, "x\n");
    set_mtime(dir.path() / "app.log", now - 400 * 24h);  // the live file is never pruned
    set_mtime(dir.path() / "app.log.1", now - LOG_RETENTION);
    set_mtime(dir.path() / "app.log.2", now - LOG_RETENTION + 1ms);
    set_mtime(dir.path() / "app.log.3", now + 1h);
    // Preparation prunes at an age of at least LOG_RETENTION. Archive 1, exactly at the limit,
    // goes; archive 2, 1 ms short, stays; archive 3, dated in the future, has no age and stays.
    ASSERT_TRUE(prepare_log_directory(dir.path(), clock));
    EXPECT_TRUE(file_exists(dir.path() / "app.log"));
    EXPECT_FALSE(file_exists(dir.path() / "app.log.1"));
    EXPECT_TRUE(file_exists(dir.path() / "app.log.2"));
    EXPECT_TRUE(file_exists(dir.path() / "app.log.3"));
}

TEST(BoundedLogWriter, MaintenanceRunsAtMostHourlyBetweenRotations) {
    TempDir dir;
    time::ManualClock clock;
    auto w = BoundedLogWriter::create(dir.path(), SMALL_APP, clock);
    ASSERT_TRUE(w);
    // The expired archive is added after create, so only write-time maintenance can remove it.
    put(dir.path() / "app.log.2", "old\n");
    set_mtime(dir.path() / "app.log.2", clock.wall_now() - LOG_RETENTION);

    ASSERT_TRUE(w->write_record("a\n"));
    EXPECT_TRUE(file_exists(dir.path() / "app.log.2"));  // created just now: no maintenance yet
    // 1 ms short of the interval: maintenance is not yet due.
    clock.advance(MAINTENANCE_INTERVAL - 1ms);
    ASSERT_TRUE(w->write_record("b\n"));
    EXPECT_TRUE(file_exists(dir.path() / "app.log.2"));
    // Now exactly MAINTENANCE_INTERVAL after creation, so this write prunes first; the three
    // 2-byte records stay far below the cap.
    clock.advance(1ms);
    ASSERT_TRUE(w->write_record("c\n"));
    EXPECT_FALSE(file_exists(dir.path() / "app.log.2"));
    EXPECT_EQ(slurp(dir.path() / "app.log"), "a\nb\nc\n");
}

TEST(PrepareLogDirectory, RemovesLeftoverRotationTempsAndBringsEveryPolicyWithinBounds) {
    TempDir dir;
    put(dir.path() / ".diagnostic.log.rotate-99-7.tmp", "partial");
    put(dir.path() / ".app.log.rotate-1-2.tmp", "partial");
    put(dir.path() / ".app.log.3.rotate-1-4.tmp", "partial copy into an archive");
    put(dir.path() / ".app.log.x.rotate-1-4.tmp", "not an archive name");
    put(dir.path() / ".other.rotate-1-1.tmp", "not ours");
    put(dir.path() / ".installer.log.rotate-1-3.tmp.keep", "not a temp name");
    std::filesystem::create_directory(dir.path() / ".app.log.rotate-5-5.tmp");  // not a regular file
    // The installer log grows until it is just over 1,048,576 bytes, so preparation must rotate it
    // and archive only a line-aligned tail no larger than that.
    std::string installer;
    while (installer.size() <= 1'048'576) installer += "installer line " + std::to_string(installer.size()) + "\n";
    put(dir.path() / "installer.log", installer);

    ASSERT_TRUE(prepare_log_directory(dir.path()));
    EXPECT_FALSE(file_exists(dir.path() / ".diagnostic.log.rotate-99-7.tmp"));
    EXPECT_FALSE(file_exists(dir.path() / ".app.log.rotate-1-2.tmp"));
    EXPECT_FALSE(file_exists(dir.path() / ".app.log.3.rotate-1-4.tmp"));
    // These survive: ".x" is no archive number, ".other" belongs to no managed policy, ".tmp.keep"
    // does not end in ".tmp", and the directory is not a regular file.
    EXPECT_TRUE(file_exists(dir.path() / ".app.log.x.rotate-1-4.tmp"));
    EXPECT_TRUE(file_exists(dir.path() / ".other.rotate-1-1.tmp"));
    EXPECT_TRUE(file_exists(dir.path() / ".installer.log.rotate-1-3.tmp.keep"));
    EXPECT_TRUE(file_exists(dir.path() / ".app.log.rotate-5-5.tmp"));

    EXPECT_EQ(slurp(dir.path() / "installer.log"), "");
    const std::string archived = slurp(dir.path() / "installer.log.1");
    EXPECT_LE(archived.size(), 1'048'576u);
    EXPECT_TRUE(installer.ends_with(archived));
    EXPECT_TRUE(archived.starts_with("installer line "));  // begins at a line start
    // Preparation does not create a live file that was missing.
    EXPECT_FALSE(file_exists(dir.path() / "app.log"));
}

TEST(BoundedLogWriter, ByteSinkFormsWriteOneRecordPerCall) {
    TempDir dir;
    auto w = BoundedLogWriter::create(dir.path(), SMALL_APP);  // records cut at 40 bytes
    ASSERT_TRUE(w);
    const std::string long_text(50, 'L');
    // 50 bytes go over the 40-byte cap, so 40 − 34 = 6 'L' plus the marker are written, yet 50 is
    // reported.
    auto n = w->write(long_text);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 50u);  // the whole input counts as written although it was cut
    ASSERT_TRUE(w->write_all(""));
    EXPECT_EQ(slurp(dir.path() / "app.log"), std::string(6, 'L') + std::string(TRUNCATION_MARKER));

    TempDir dir2;
    // A 1000-byte file cap keeps these records from rotating.
    auto v = BoundedLogWriter::create(dir2.path(), BoundedLogPolicy{"app.log", 1000, 2, 40, LOG_RETENTION});
    ASSERT_TRUE(v);
    const std::vector<std::string_view> buffers = {"", "first|", "second|"};
    // Only "first|" is written and its 6 bytes reported; "second|" is left unwritten.
    auto first = v->write_vectored(buffers);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 6u);
    EXPECT_EQ(slurp(dir2.path() / "app.log"), "first|");
    const std::vector<std::string_view> two_long = {std::string_view(long_text), "", std::string_view(long_text)};
    // Each non-empty buffer becomes its own cut record; the empty middle one writes nothing.
    ASSERT_TRUE(v->write_all_vectored(two_long));
    const std::string marked = std::string(6, 'L') + std::string(TRUNCATION_MARKER);
    EXPECT_EQ(slurp(dir2.path() / "app.log"), "first|" + marked + marked);
    EXPECT_TRUE(v->flush());
}

// The files as a reader after a crash at any rotation step may find them.
struct Snapshot {
    // Content by file name, only for the live file and archives that exist.
    std::map<std::string, std::string> files;
};

Snapshot snapshot(const fs::Path& folder) {
    Snapshot s;
    for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) {
        if (file_exists(folder / name)) s.files[name] = slurp(folder / name);
    }
    return s;
}

TEST(BoundedLogWriter, ACrashAfterAnyRotationStepLeavesOldOrCompleteNewFiles) {
    const std::string live = "live-a\nlive-b\nlive-c\nlive-d\nlive-e\n";
    const std::map<std::string, std::string> before = {
        {"app.log", live}, {"app.log.1", "one\n"}, {"app.log.2", "two\n"}, {"app.log.3", "three\n"}};
    const std::set<std::string> complete_contents = {live, "one\n", "two\n", "three\n", ""};
    bool saw_leftover_temp = false;
    std::size_t crashes = 0;
    // Each k arms a crash plan for the rotation checkpoints. The loop ends at the first k whose
    // plan never fires, when the whole write succeeds.
    for (std::size_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        TempDir dir;
        for (const auto& [name, bytes] : before) put(dir.path() / name, bytes);
        auto w = BoundedLogWriter::create(dir.path(), SMALL_APP);
        ASSERT_TRUE(w);
        const std::string record = std::string(39, 'r') + "\n";  // 35 + 40 > 64: rotates first
        {
            fs::fault::ScopedPlan plan(k, fs::fault::Action::crash, std::string(FAULT_PROCEDURE));
            auto r = w->write_record(record);
            if (!plan.fired()) {
                ASSERT_TRUE(r);
                break;
            }
            ASSERT_FALSE(r);
            EXPECT_TRUE(fs::fault::is_crash(r.error()));
        }
        ++crashes;
        const Snapshot after = snapshot(dir.path());
        // Every surviving file holds one complete earlier content or is empty, so a partly written
        // file never appears under a log name.
        for (const auto& [name, bytes] : after.files) {
            EXPECT_TRUE(complete_contents.contains(bytes)) << name << ": " << bytes;
        }
        // The live lines are in the live file or already in archive 1.
        const bool live_kept = after.files.contains("app.log") && after.files.at("app.log") == live;
        const bool archived = after.files.contains("app.log.1") && after.files.at("app.log.1") == live;
        EXPECT_TRUE(live_kept || archived);
        // Newer archives are never lost before the oldest is the only one dropped.
        std::size_t found_one = 0;
        // "one\n" exists exactly once, because the shift renames it rather than copying it, and it
        // is not the oldest archive that gets dropped.
        for (const auto& [name, bytes] : after.files) found_one += bytes == "one\n";
        EXPECT_EQ(found_one, 1u);
        // Only a crash between creating the temp and the rename leaves a temp, and at least one k
        // must do so.
        saw_leftover_temp = saw_leftover_temp || !temp_files(dir.path()).empty();

        // The next preparation removes the temp file and writing goes on.
        auto again = BoundedLogWriter::create(dir.path(), SMALL_APP);
        ASSERT_TRUE(again);
        EXPECT_TRUE(temp_files(dir.path()).empty());
        ASSERT_TRUE(again->write_record(record));
        EXPECT_TRUE(slurp(dir.path() / "app.log").ends_with(record));
    }
    EXPECT_EQ(crashes, 8u);  // drop, two shifts, temp create/write/sync, rename, truncate
    EXPECT_TRUE(saw_leftover_temp);
}

TEST(BoundedLogWriter, AFailedCopyStepRemovesItsTempFileAndKeepsTheArchive) {
    TempDir dir;
    put(dir.path() / "app.log.1", std::string(100, 'a') + "\nnewest\n");
    // Normalising archive 1 copies it onto itself; fail the copy after the temp file is written.
    {
        // A fail plan, not a crash, takes the abandon path, which closes and removes the temp. The
        // create fails with the archive unchanged, and the next create cuts it to "newest\n".
        fs::fault::ScopedPlan plan(1, fs::fault::Action::fail, std::string(FAULT_PROCEDURE));
        auto w = BoundedLogWriter::create(dir.path(), SMALL_APP);
        EXPECT_TRUE(plan.fired());
        EXPECT_FALSE(w);
    }
    EXPECT_TRUE(temp_files(dir.path()).empty());
    EXPECT_EQ(slurp(dir.path() / "app.log.1"), std::string(100, 'a') + "\nnewest\n");
    ASSERT_TRUE(BoundedLogWriter::create(dir.path(), SMALL_APP));
    EXPECT_EQ(slurp(dir.path() / "app.log.1"), "newest\n");
}

TEST(ReplaceWithBoundedTail, NeedsAParentFolderAndNamesTempsAfterTheDestination) {
    TempDir dir;
    put(dir.path() / "src.log", "x\n");
    // "/" has no parent folder, so the copy is refused.
    auto r = replace_with_bounded_tail(dir.path() / "src.log", fs::Path("/"), 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, fs::ErrorKind::invalid_input);
    EXPECT_EQ(r.error().text, NO_PARENT_TEXT);
    EXPECT_EQ(rotation_temp_name("app.log", 812, 3), ".app.log.rotate-812-3.tmp");
    // Two calls in a row from one thread get consecutive numbers.
    const std::uint64_t a = next_rotation_temp_sequence();
    EXPECT_EQ(next_rotation_temp_sequence(), a + 1);
}

TEST(LogDirectoryPath, IsLogsInTheApplicationDataFolder) {
    TempDir dir;
    // Only home() is overridden, so the rest of UserFolders, app_data_dir included, comes from the
    // base class.
    struct Folders final : platform::UserFolders {
        std::filesystem::path h;
        std::filesystem::path home() override { return h; }
    } folders;
    folders.h = dir.path();
    auto p = log_directory_path(folders);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(*p, dir.path() / "Library" / "Application Support" / "Vellumkey" / "logs");
    EXPECT_TRUE(std::filesystem::is_directory(*p));
    // An empty home yields not_found.
    folders.h.clear();
    auto none = log_directory_path(folders);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, fs::ErrorKind::not_found);
    EXPECT_EQ(none.error().text, NO_DATA_FOLDER_TEXT);
}

}  // namespace
}  // namespace vk::bounded_log
