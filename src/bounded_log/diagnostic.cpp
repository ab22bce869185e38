#include "bounded_log/diagnostic.hpp"

#include "base/async/serial_worker.hpp"
#include "base/log/log.hpp"

namespace vk::bounded_log {

DiagnosticLog::DiagnosticLog(FolderSource folder, time::Clock& clock)
    : m_folder(std::move(folder)), m_clock(&clock) {}

std::string DiagnosticLog::format_line(std::string_view text) const {
    std::string line = "[" + m_clock->local_text_now() + "] ";
    line.reserve(line.size() + text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return line;
}

void DiagnosticLog::write_line(std::string_view text) { write_formatted(format_line(text)); }

void DiagnosticLog::write_formatted(std::string_view line) {
    // Logged after the writer lock is released: the logger takes its own locks.
    if (auto r = try_write_formatted(line); !r) {
        VK_LOG_WARN("{}{}", DIAGNOSTIC_WRITE_FAILED_PREFIX, r.error().text);
    }
}

fs::Result<void> DiagnosticLog::try_write_formatted(std::string_view line) {
    auto slot = m_writer.lock_ignoring_poison();
    std::optional<fs::Result<fs::Path>> folder;
    if (m_folder) folder = m_folder();
    if (slot->has_value() && folder && *folder && **folder != (*slot)->folder) slot->reset();
    if (!slot->has_value()) {
        if (!folder) return std::unexpected(fs::Error::make(fs::ErrorKind::not_found, std::string(NO_DATA_FOLDER_TEXT)));
        if (!*folder) return std::unexpected(folder->error());
        if (auto r = prepare_log_directory(**folder, *m_clock); !r) return r;
        fs::Result<BoundedLogWriter> writer = BoundedLogWriter::create(**folder, DIAGNOSTIC_LOG_POLICY, *m_clock);
        if (!writer) return std::unexpected(writer.error());
        slot->emplace(OpenWriter{std::move(**folder), std::move(*writer)});
    }
    fs::Result<void> written = (*slot)->writer.write_record(line);
    if (!written) slot->reset();
    return written;
}

bool DiagnosticLog::has_writer() { return m_writer.lock_ignoring_poison()->has_value(); }

// ---------------------------------------------------------------- queue

struct DiagnosticLineQueue::Worker {
    async::SerialWorker<std::string> worker;
};

DiagnosticLineQueue::DiagnosticLineQueue(DiagnosticLog& log) : m_log(log) {
    auto worker = async::SerialWorker<std::string>::start({.name = std::string(DIAGNOSTIC_WRITER_THREAD_NAME)},
                                                          [this](std::string line) { write(line); });
    if (worker) {
        m_worker = std::make_unique<Worker>(Worker{std::move(*worker)});
    } else {
        VK_LOG_WARN("diagnostic log writer thread not started, writing directly: {}", worker.error().text);
    }
}

DiagnosticLineQueue::~DiagnosticLineQueue() { stop(); }

void DiagnosticLineQueue::write(const std::string& line) {
    try {
        m_log.write_formatted(line);
    } catch (...) {
        // Out of memory while formatting a warning: the line is given up,
        // the writer carries on.
    }
    m_finished.fetch_add(1, std::memory_order_acq_rel);
}

void DiagnosticLineQueue::post(std::string_view text) {
    std::string line = m_log.format_line(text);
    m_posted.fetch_add(1, std::memory_order_acq_rel);
    if (m_worker) {
        auto sent = m_worker->worker.try_send(std::move(line));
        if (sent) return;
        line = std::move(sent.error().value);
    }
    write(line);  // stopped: on this thread
}

void DiagnosticLineQueue::flush() {
    if (m_worker) m_worker->worker.flush();
}

void DiagnosticLineQueue::stop() {
    if (!m_worker) return;
    m_worker->worker.stop();
    m_worker->worker.join();
}

std::size_t DiagnosticLineQueue::pending() const {
    return static_cast<std::size_t>(m_posted.load(std::memory_order_acquire) - m_finished.load(std::memory_order_acquire));
}

// ---------------------------------------------------------------- pages and process

std::string escape_page_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

DiagnosticLog& process_diagnostic_log() {
    // The process's diagnostic log: its writer slot is the one WRITER every
    // diagnostic line of the process goes through. Never destroyed, so threads
    // may still write while the process exits.
    static auto* const LOG = new DiagnosticLog([] { return log_directory_path(); });
    return *LOG;
}

DiagnosticLineQueue& process_diagnostic_queue() {
    // The process's queue of posted lines, written into LOG by its one
    // background writer; the orderly exit stops the writer (later lines are
    // written directly). Never destroyed, so threads may still post while the
    // process exits and static destruction never joins the writer's thread.
    static auto* const QUEUE = new DiagnosticLineQueue(process_diagnostic_log());
    return *QUEUE;
}

void write_diagnostic_line(std::string_view text) { process_diagnostic_log().write_line(text); }
void post_diagnostic_line(std::string_view text) { process_diagnostic_queue().post(text); }
void flush_diagnostic_lines() { process_diagnostic_queue().flush(); }
void stop_diagnostic_lines() { process_diagnostic_queue().stop(); }

}  // namespace vk::bounded_log
