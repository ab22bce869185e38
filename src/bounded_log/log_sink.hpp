#pragma once
// The logger's file output: every record of the logging façade becomes one
// record of a bounded writer for "app.log", formatted as
//   [2025-03-07 14:05:09.031 +08:00] [info] message\n
// The sink's own mutex is the logger's output lock; it is taken before the
// writer's log locks.
//
// Start-up (before anything else is logged):
//   vk::bounded_log::init_app_logging();   // level from SPDLOG_LEVEL, app.log as the only output
// A failure keeps the standard-error output and says so at warning level.

#include "base/fs/error.hpp"
#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "bounded_log/writer.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vk::bounded_log {

inline constexpr std::string_view FALLBACK_WARNING_PREFIX =
    "Bounded file logging unavailable; using the process logger fallback: ";
inline constexpr std::string_view APP_LOG_READY_PREFIX = "✅ 日志写入: ";
// Said on standard error when app.log stops taking records, followed by the
// error text.
inline constexpr std::string_view WRITE_FAILED_WARNING_PREFIX =
    "Vellumkey: app.log cannot be written; log records are being lost: ";

// Where the sink says that records are lost: standard error, or a test's.
using WarningOutput = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

class BoundedLogSink final : public log::Sink {
public:
    BoundedLogSink(BoundedLogWriter writer, time::Clock& clock = time::system_clock(),
                   WarningOutput warn = &write_to_stderr);

    // A record that cannot be written is lost. The first loss is said on the
    // warning output; after a write succeeds again, the next loss is said too.
    void write(const log::Record& record) override;
    void flush() override {}

    // The record's text as it goes into the file.
    [[nodiscard]] std::string format(const log::Record& record) const;
    [[nodiscard]] fs::Path live_path();

private:
    std::mutex m_mutex;
    BoundedLogWriter m_writer;
    time::Clock* m_clock;
    WarningOutput m_warn;
    bool m_failing = false;  // under m_mutex
};

// Prepares `folder`, creates the app.log writer and makes it the logger's only
// output. Answers the sink installed.
[[nodiscard]] fs::Result<std::shared_ptr<BoundedLogSink>> install_app_log_sink(
    const fs::Path& folder, time::Clock& clock = time::system_clock());

// The logger step of start-up: the level from SPDLOG_LEVEL (absent or invalid:
// info); then log_directory_path(), install_app_log_sink() and the Info line
// "✅ 日志写入: " + the path of app.log. On failure the standard-error output stays
// and the Warn line FALLBACK_WARNING_PREFIX + error text is logged. Answers the
// path of app.log when the file output is in place.
std::optional<fs::Path> init_app_logging(time::Clock& clock = time::system_clock());
// The same with the log folder from a given source (tests, other processes).
std::optional<fs::Path> init_app_logging(const fs::Result<fs::Path>& folder, time::Clock& clock = time::system_clock());

}  // namespace vk::bounded_log
