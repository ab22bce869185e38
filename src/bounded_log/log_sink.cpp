/*
 * Formats logger records as stamped lines and appends them to a bounded app.log writer. Each write
 * holds the sink's mutex, and a flag under it turns a run of failures into a single warning.
 * Start-up reads the level from the environment, prepares the folder, creates the writer and
 * installs the sink, then logs either the ready line or a fallback warning.
 */
#include "bounded_log/log_sink.hpp"

#include <cstdio>

namespace vk::bounded_log {

void write_to_stderr(std::string_view line) {
    // The precision argument prints exactly the view's bytes, so the view need not end with a NUL.
    // The flush makes the warning visible at once.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// Only a pointer to the clock is kept, so the clock must outlive the sink.
BoundedLogSink::BoundedLogSink(BoundedLogWriter writer, time::Clock& clock, WarningOutput warn)
    : m_writer(std::move(writer)), m_clock(&clock), m_warn(std::move(warn)) {}

std::string BoundedLogSink::format(const log::Record& record) const {
    // The record's time point is converted to a nanosecond wall instant for the clock's local-time
    // text.
    const auto at = time::WallInstant{
        std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch())};
    std::string out = "[" + m_clock->to_local(at).text() + "] [" + std::string(log::level_name(record.level)) + "] ";
    // The reserve covers the target, ": ", the message and the newline.
    out.reserve(out.size() + record.target.size() + 2 + record.message.size() + 1);
    if (!record.target.empty()) out.append(record.target).append(": ");
    out.append(record.message);
    out.push_back('\n');
    return out;
}

void BoundedLogSink::write(const log::Record& record) {
    // The text is formatted before the lock is taken, so the lock only covers the write and the
    // flag.
    const std::string text = format(record);
    std::lock_guard lock(m_mutex);
    fs::Result<void> written = m_writer.write_all(text);
    if (written) {
        m_failing = false;
        return;
    }
    // Only the first failure after a success warns. A success clears the flag, so the next failure
    // warns again.
    if (m_failing) return;
    m_failing = true;
    if (m_warn) m_warn(std::string(WRITE_FAILED_WARNING_PREFIX) + written.error().text);
}

fs::Path BoundedLogSink::live_path() {
    std::lock_guard lock(m_mutex);
    return m_writer.live_path();
}

fs::Result<std::shared_ptr<BoundedLogSink>> install_app_log_sink(const fs::Path& folder, time::Clock& clock) {
    if (auto r = prepare_log_directory(folder, clock); !r) return std::unexpected(r.error());
    fs::Result<BoundedLogWriter> writer = BoundedLogWriter::create(folder, APP_LOG_POLICY, clock);
    if (!writer) return std::unexpected(writer.error());
    auto sink = std::make_shared<BoundedLogSink>(std::move(*writer), clock);
    // From here on the logger writes only to this sink.
    log::set_sink(sink);
    return sink;
}

std::optional<fs::Path> init_app_logging(const fs::Result<fs::Path>& folder, time::Clock& clock) {
    log::init_level_from_env();
    fs::Result<std::shared_ptr<BoundedLogSink>> sink =
        folder ? install_app_log_sink(*folder, clock)
               : fs::Result<std::shared_ptr<BoundedLogSink>>(std::unexpected(folder.error()));
    if (!sink) {
        // This warning goes through the sink that was current before, since none was installed.
        VK_LOG_WARN("{}{}", FALLBACK_WARNING_PREFIX, sink.error().text);
        return std::nullopt;
    }
    fs::Path path = (*sink)->live_path();
    // The ready line already goes through the new sink, so a level above Info drops it.
    VK_LOG_INFO("{}{}", APP_LOG_READY_PREFIX, path.string());
    return path;
}

std::optional<fs::Path> init_app_logging(time::Clock& clock) { return init_app_logging(log_directory_path(), clock); }

}  // namespace vk::bounded_log
