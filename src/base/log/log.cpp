/*
 * Holds process-wide logging state: a level in an atomic and a replaceable sink in an atomic
 * shared_ptr. write() filters by level, loads the sink once, builds a Record from the caller's
 * views and hands it to the sink, swallowing any exception. The default sink prints to stderr
 * through spdlog. The level can be read from an environment variable holding comma-separated
 * items. CaptureSink gathers records in memory under a mutex, and ScopedCapture installs one, then
 * restores the previous sink and level on destruction.
 */
#include "base/log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

namespace vk::log {
namespace {

// Relaxed ordering is enough because no other data is published together with the level.
std::atomic<Level> g_level{Level::info};

// The default sink: one line per record on stderr, through spdlog.
class StderrSink final : public Sink {
public:
    StderrSink() : m_logger(std::make_shared<spdlog::logger>(std::string(LOGGER_NAME),
                                                             std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
        // spdlog itself filters nothing; enabled() filters before a record reaches the sink.
        m_logger->set_level(spdlog::level::trace);
        m_logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    }
    void write(const Record& record) override {
        if (record.target.empty()) {
            // Passing record.time stamps the line with the moment write() built the record.
            m_logger->log(record.time, spdlog::source_loc{}, to_spdlog(record.level), record.message);
        } else {
            m_logger->log(record.time, spdlog::source_loc{}, to_spdlog(record.level), record_text(record));
        }
    }
    void flush() override { m_logger->flush(); }

private:
    static spdlog::level::level_enum to_spdlog(Level level) {
        switch (level) {
            case Level::trace: return spdlog::level::trace;
            case Level::debug: return spdlog::level::debug;
            case Level::info: return spdlog::level::info;
            case Level::warn: return spdlog::level::warn;
            case Level::error: return spdlog::level::err;
            case Level::off: return spdlog::level::off;
        }
        return spdlog::level::info;
    }
    std::shared_ptr<spdlog::logger> m_logger;
};

std::shared_ptr<Sink> default_sink() {
    // A function-local static is built once on first use, and every later set_sink(nullptr) shares
    // it.
    static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
    return sink;
}

std::atomic<std::shared_ptr<Sink>>& sink_slot() {
    // The slot starts out holding the default sink.
    static std::atomic<std::shared_ptr<Sink>> slot{default_sink()};
    return slot;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::off: return "off";
    }
    return "info";
}

// Input is trimmed and matched without regard to case: " Warning " gives warn, "critical" maps to
// error, and unknown text gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
    text = trim(text);
    if (iequals(text, "trace")) return Level::trace;
    if (iequals(text, "debug")) return Level::debug;
    if (iequals(text, "info")) return Level::info;
    if (iequals(text, "warn") || iequals(text, "warning")) return Level::warn;
    if (iequals(text, "error") || iequals(text, "err") || iequals(text, "critical")) return Level::error;
    if (iequals(text, "off")) return Level::off;
    return std::nullopt;
}

// Example, with N standing for LOGGER_NAME: "debug,error" gives error, because the last valid bare
// item wins; "warn, N=trace" gives trace, because an item naming this logger beats any bare item
// wherever it stands. Items naming other loggers and unparsable items are ignored. A null, empty
// or entirely unparsable text gives info.
Level level_from_env_text(const char* text) {
    if (text == nullptr) return Level::info;
    std::string_view rest(text);
    std::optional<Level> bare;
    std::optional<Level> named;
    while (true) {
        auto comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (auto eq = item.find('='); eq != std::string_view::npos) {
            if (trim(item.substr(0, eq)) == LOGGER_NAME) {
                if (auto l = parse_level(item.substr(eq + 1))) named = l;
            }
        } else if (auto l = parse_level(item)) {
            bare = l;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (named) return *named;
    if (bare) return *bare;
    return Level::info;
}

void init_level_from_env() { set_level(level_from_env_text(std::getenv(LEVEL_ENV_VAR))); }

void set_level(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level level() { return g_level.load(std::memory_order_relaxed); }
bool enabled(Level level) {
    Level current = g_level.load(std::memory_order_relaxed);
    // A record passes when its level is at or above the current level in enum order; off on either
    // side suppresses it.
    return level != Level::off && current != Level::off && level >= current;
}

// Passing nullptr restores the default sink instead of storing an empty pointer.
void set_sink(std::shared_ptr<Sink> sink) { sink_slot().store(sink ? std::move(sink) : default_sink()); }
std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

void flush() {
    if (auto sink = current_sink()) sink->flush();
}

std::string record_text(const Record& record) {
    // With a target the result is "target: message"; without one it is the message alone.
    if (record.target.empty()) return std::string(record.message);
    std::string text;
    text.reserve(record.target.size() + 2 + record.message.size());
    text.append(record.target).append(": ").append(record.message);
    return text;
}

void write(Level level, std::string_view message) { write(level, {}, message); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    // The local shared_ptr copy keeps the sink alive for the whole call, even if another thread
    // swaps it out in the meantime.
    auto sink = current_sink();
    if (!sink) return;
    // The Record only views the caller's strings, which stay valid only during this call; a sink
    // that keeps them must copy, as CaptureSink does.
    Record record{level, std::chrono::system_clock::now(), message, target};
    try {
        sink->write(record);
    } catch (...) {
        // A failing sink must never take its caller down.
    }
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(m_mutex);
    // The views are copied into owned strings here because the caller's strings do not outlive
    // write().
    m_lines.push_back(Line{record.level, std::string(record.message), std::string(record.target)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
    std::lock_guard lock(m_mutex);
    // Returning a copy taken under the lock leaves the caller a snapshot that is unaffected by
    // later writes.
    return m_lines;
}

bool CaptureSink::contains(std::string_view fragment) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_lines.begin(), m_lines.end(),
                       [&](const Line& l) { return l.text.find(fragment) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

// The previous sink and level are saved before the new ones are installed. The destructor restores
// them unconditionally, so nested captures must end in reverse order of creation.
ScopedCapture::ScopedCapture(Level level)
    : m_sink(std::make_shared<CaptureSink>()), m_previous(current_sink()), m_previous_level(vk::log::level()) {
    set_sink(m_sink);
    set_level(level);
}

ScopedCapture::~ScopedCapture() {
    set_sink(m_previous);
    set_level(m_previous_level);
}

}  // namespace vk::log
