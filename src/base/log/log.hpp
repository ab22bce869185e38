#pragma once
// The logging façade. Modules log with VK_LOG_INFO("x={} y={}", x, y) and never
// include spdlog. Output goes to one replaceable sink (stderr by default; the
// application installs its bounded file writer). Never log a secret, a token,
// a password, a transcript or clipboard text: log lengths instead.

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// The name this program's records carry; also the target name accepted in
// "name=level" directives of SPDLOG_LEVEL.
inline constexpr std::string_view LOGGER_NAME = "vellumkey";
inline constexpr const char* LEVEL_ENV_VAR = "SPDLOG_LEVEL";

[[nodiscard]] std::string_view level_name(Level level);
// One level word, case-insensitive: trace, debug, info, warn/warning, error, critical, off.
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);
// A whole SPDLOG_LEVEL value: comma-separated directives, each a bare level or
// "name=level". A bare level sets the default; "vellumkey=level" overrides it;
// directives for other names and unreadable directives are ignored. Absent
// text, or text with no usable directive, gives Info.
[[nodiscard]] Level level_from_env_text(const char* text);

// Sets the level from the environment variable.
void init_level_from_env();
void set_level(Level level);
[[nodiscard]] Level level();
[[nodiscard]] bool enabled(Level level);

struct Record {
    Level level;
    std::chrono::system_clock::time_point time;
    std::string_view message;
    // The module the record comes from ("tidewire::corebluetooth::peripheral"),
    // or empty: most records carry none.
    std::string_view target = {};
};

// The record's text as sinks write it: "<target>: <message>" when a target is
// set, else the message alone.
[[nodiscard]] std::string record_text(const Record& record);

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// Installs the sink every record goes to; nullptr restores the stderr sink.
void set_sink(std::shared_ptr<Sink> sink);
[[nodiscard]] std::shared_ptr<Sink> current_sink();
void flush();

void write(Level level, std::string_view message);
void write(Level level, std::string_view target, std::string_view message);

// Records every line it is given; for tests.
class CaptureSink final : public Sink {
public:
    struct Line {
        Level level;
        std::string text;  // the message, without the target
        std::string target;
    };
    void write(const Record& record) override;
    [[nodiscard]] std::vector<Line> lines() const;
    [[nodiscard]] bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Installs a CaptureSink (and a level) for the life of the object, restoring the
// previous sink and level afterwards.
class ScopedCapture {
public:
    explicit ScopedCapture(Level level = Level::trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    [[nodiscard]] CaptureSink& sink() { return *m_sink; }

private:
    std::shared_ptr<CaptureSink> m_sink;
    std::shared_ptr<Sink> m_previous;
    Level m_previous_level;
};

namespace detail {
template <class... Args>
void emit(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    write(level, fmt::vformat(format, fmt::make_format_args(args...)));
}
// The text is formatted only when the level is on.
template <class... Args>
void emit_to(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    write(level, target, fmt::vformat(format, fmt::make_format_args(args...)));
}
}  // namespace detail

}  // namespace vk::log

#define VK_LOG_TRACE(...) ::vk::log::detail::emit(::vk::log::Level::trace, __VA_ARGS__)
#define VK_LOG_DEBUG(...) ::vk::log::detail::emit(::vk::log::Level::debug, __VA_ARGS__)
#define VK_LOG_INFO(...) ::vk::log::detail::emit(::vk::log::Level::info, __VA_ARGS__)
#define VK_LOG_WARN(...) ::vk::log::detail::emit(::vk::log::Level::warn, __VA_ARGS__)
#define VK_LOG_ERROR(...) ::vk::log::detail::emit(::vk::log::Level::error, __VA_ARGS__)

// The same with a target: VK_LOG_TARGET(Level::trace, "tidewire::corebluetooth::internal", "x={}", x).
#define VK_LOG_TARGET(level, target, ...) ::vk::log::detail::emit_to(level, target, __VA_ARGS__)
