/*
 * Breaks a sink's app.log in two ways and checks that lost records are reported once per run of
 * failures. It also checks that the log and lock files are created with owner-only permissions.
 */
#include "bounded_log/log_sink.hpp"

#include "base/time/manual_clock.hpp"
#include "bounded_log/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vk::bounded_log {
namespace {

using testing::slurp;
using testing::TempDir;

mode_t mode_of(const fs::Path& path) {
    struct stat st {};
    // lstat reports on a symlink itself rather than its target. A failed call answers 0, which no
    // expectation here matches.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

// An app.log that stops taking records says so once on standard error, and
// once more only after it took records again and then failed again.
TEST(BoundedLogSink, LostRecordsAreSaidOncePerFailure) {
    struct Case {
        const char* name;
        std::function<void(const fs::Path&)> break_file;
        std::string error_text;
    };
    const std::vector<Case> cases = {
        {"a directory in its place", [](const fs::Path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
        {"a full device", [](const fs::Path& p) { ASSERT_EQ(::symlink("/dev/full", p.c_str()), 0); },
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        time::ManualClock clock;
        std::vector<std::string> warnings;
        BoundedLogSink sink(*BoundedLogWriter::create(dir.path(), APP_LOG_POLICY, clock), clock,
                            [&](std::string_view line) { warnings.emplace_back(line); });
        const fs::Path live = sink.live_path();
        const auto record = [](std::string text) {
            return log::Record{log::Level::info, std::chrono::system_clock::now(), std::move(text)};
        };

        sink.write(record("before"));
        EXPECT_EQ(mode_of(live), 0600U) << "the log can hold what the user said";
        EXPECT_EQ(mode_of(dir.path() / std::string(LOCK_FILE_NAME)), 0600U);
        // The file is removed so that break_file can put something else at the live path.
        std::filesystem::remove(live);

        c.break_file(live);
        for (int i = 0; i < 5; ++i) sink.write(record("lost"));
        // Five failing writes in a row yield exactly one warning.
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0], std::string(WRITE_FAILED_WARNING_PREFIX) + c.error_text);

        // With the broken entry gone, the writer can create the file again and the success clears
        // the failing state.
        std::filesystem::remove(live);  // writes recover
        sink.write(record("after"));
        sink.write(record("again"));
        EXPECT_EQ(warnings.size(), 1U);
        const std::string content = slurp(live);
        EXPECT_NE(content.find("] [info] after\n"), std::string::npos) << content;
        EXPECT_TRUE(content.ends_with("] [info] again\n")) << content;

        std::filesystem::remove(live);
        c.break_file(live);
        sink.write(record("lost again"));
        sink.write(record("lost again"));
        // A new run of failures after the recovery warns once more, so the count goes from one to
        // two.
        EXPECT_EQ(warnings.size(), 2U);
    }
}

}  // namespace
}  // namespace vk::bounded_log
