#pragma once
// The diagnostic log ("diagnostic.log"): one line per call, "[" + local time
// + "] " + the caller's text + "\n", written through a lazily created bounded
// writer. Writing never fails towards the caller: a failure is logged at
// warning level as "Diagnostic log write failed: " + the error's text, the
// writer is dropped, and the next line creates a new one (which prepares the
// whole folder again).
//
//   vk::bounded_log::write_diagnostic_line("text_delivery.v1 platform=macos session=7 stage=paste result=ok");
//
// write_diagnostic_line blocks for the file work and the lock waits (up to
// about 4 s when another process holds the folder lock). Callers that must not
// wait, such as the pages' write_diagnostic_log command on the main thread,
// post_diagnostic_line() instead: the line is stamped at once and written by
// one ordered background writer.

#include "base/fs/error.hpp"
#include "base/fs/fs.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "bounded_log/writer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::bounded_log {

inline constexpr std::string_view DIAGNOSTIC_WRITE_FAILED_PREFIX = "Diagnostic log write failed: ";

// The diagnostic log of one folder source. The process has one (below); tests
// make their own with a temporary folder and a manual clock.
class DiagnosticLog {
public:
    // Where the log folder is; asked for every line, so that a writer open in
    // another folder (a test's earlier home) is replaced by one in the current
    // folder. While the source fails, an open writer stays in use.
    using FolderSource = std::function<fs::Result<fs::Path>()>;

    explicit DiagnosticLog(FolderSource folder, time::Clock& clock = time::system_clock());
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // "[2025-03-07 14:05:09.031 +08:00] " + text + "\n", stamped now.
    [[nodiscard]] std::string format_line(std::string_view text) const;
    // Formats and writes; never fails towards the caller.
    void write_line(std::string_view text);
    // Writes an already formatted line; failures are logged as described above.
    void write_formatted(std::string_view line);
    // The same, reporting the error instead of logging it (the writer is still
    // dropped after a failed write).
    fs::Result<void> try_write_formatted(std::string_view line);

    [[nodiscard]] bool has_writer();
    [[nodiscard]] time::Clock& clock() const { return *m_clock; }

private:
    FolderSource m_folder;
    time::Clock* m_clock;
    struct OpenWriter {
        fs::Path folder;
        BoundedLogWriter writer;
    };
    // Waited for without limit, so lines of several threads go out one after the other.
    sync::Mutex<std::optional<OpenWriter>> m_writer;
};

// The OS name of the diagnostic log's background writer.
inline constexpr std::string_view DIAGNOSTIC_WRITER_THREAD_NAME = "diagnostic-log";

// One background thread that writes posted lines to a DiagnosticLog in the
// order they were posted, with the same formatting (stamped at post time) and
// the same failure logging as a direct write. Once stopped (or when its thread
// could not start) a posted line is written on the posting thread instead, so
// no line is lost.
class DiagnosticLineQueue {
public:
    explicit DiagnosticLineQueue(DiagnosticLog& log);
    // Writes what is still queued, then stops the thread.
    ~DiagnosticLineQueue();
    DiagnosticLineQueue(const DiagnosticLineQueue&) = delete;
    DiagnosticLineQueue& operator=(const DiagnosticLineQueue&) = delete;

    // Never blocks on the log's locks (while the thread runs).
    void post(std::string_view text);
    // Waits until every line posted before the call has been written or given up.
    void flush();
    // Writes what is still queued and joins the thread. Idempotent.
    void stop();
    // Lines posted and not yet finished.
    [[nodiscard]] std::size_t pending() const;

private:
    struct Worker;
    void write(const std::string& line);

    DiagnosticLog& m_log;
    std::atomic<std::uint64_t> m_posted{0};
    std::atomic<std::uint64_t> m_finished{0};
    std::unique_ptr<Worker> m_worker;  // last: stopped and joined before the rest goes
};

// In text that comes from the pages, CR and LF become the two-character
// escapes "\r" and "\n", so a page cannot forge further diagnostic records;
// every other byte stays as it is.
[[nodiscard]] std::string escape_page_text(std::string_view text);

// The process's diagnostic log: folder from log_directory_path(), the system clock.
[[nodiscard]] DiagnosticLog& process_diagnostic_log();
// Its background writer (started on first use).
[[nodiscard]] DiagnosticLineQueue& process_diagnostic_queue();

// process_diagnostic_log().write_line(text).
void write_diagnostic_line(std::string_view text);
// process_diagnostic_queue().post(text).
void post_diagnostic_line(std::string_view text);
// Waits for the posted lines; exit paths call it so no posted line is lost.
void flush_diagnostic_lines();
// Writes the posted lines and joins the background writer (the orderly
// exit's last step); later lines are written directly.
void stop_diagnostic_lines();

}  // namespace vk::bounded_log
