/*
 * Tests for the logging façade. They check how SPDLOG_LEVEL text maps to a level, that
 * init_level_from_env reads the real variable, and that records below the level never reach the
 * sink. They also check that ScopedCapture puts the previous sink back, that a targeted record
 * keeps its target apart from its text, and that a record below the level is never formatted.
 * Every test that changes the level or sink does so inside a ScopedCapture, so the global state is
 * restored when the test ends.
 */
#include "base/log/log.hpp"

#include <gtest/gtest.h>

using vk::log::Level;

TEST(LogLevelTest, EnvironmentTextRules) {
    struct Case {
        const char* text;
        Level expected;
    };
    // Each case is parsed on its own; nullptr stands for the variable being unset, and the stream
    // message prints "(unset)" for it.
    const Case cases[] = {
        {nullptr, Level::info},
        {"", Level::info},
        {"debug", Level::debug},
        {"TRACE", Level::trace},
        {" warn ", Level::warn},
        {"warning", Level::warn},
        {"error", Level::error},
        {"critical", Level::error},
        {"off", Level::off},
        {"verbose", Level::info},            // unreadable: default
        {"info,other=trace", Level::info},   // another logger's directive is ignored
        {"warn,vellumkey=debug", Level::debug},
        {"vellumkey=trace", Level::trace},
        {"vellumkey=loud,error", Level::error},  // a bad directive is skipped, the rest holds
        {"=,,", Level::info},
        {"debug,error", Level::error},  // the last bare level wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vk::log::level_from_env_text(c.text), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST(LogLevelTest, InitReadsTheEnvironment) {
    // The capture is held only so that its destructor puts back the level the environment calls
    // change; its sink is never read here.
    vk::log::ScopedCapture capture;  // restores the level afterwards
    ::setenv(vk::log::LEVEL_ENV_VAR, "warn", 1);
    vk::log::init_level_from_env();
    EXPECT_EQ(vk::log::level(), Level::warn);
    ::unsetenv(vk::log::LEVEL_ENV_VAR);
    vk::log::init_level_from_env();
    // With the variable removed, the level falls back to Info, not to the Warn set just before.
    EXPECT_EQ(vk::log::level(), Level::info);
}

TEST(LogSinkTest, RecordsAtOrAboveTheLevelReachTheSink) {
    // At Info, the Debug record below is dropped before formatting, so exactly two lines are
    // expected.
    vk::log::ScopedCapture capture(Level::info);
    VK_LOG_DEBUG("hidden {}", 1);
    VK_LOG_INFO("shown key={} len={}", "x", 3);
    VK_LOG_ERROR("failed");
    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "shown key=x len=3");
    EXPECT_EQ(lines[0].level, Level::info);
    EXPECT_EQ(lines[1].level, Level::error);

    // Off is above Error, so even an error record is dropped; the capture's destructor restores
    // the earlier level afterwards.
    vk::log::set_level(Level::off);
    VK_LOG_ERROR("silenced");
    EXPECT_EQ(capture.sink().lines().size(), 2u);
}

TEST(LogSinkTest, ScopedCaptureRestoresThePreviousSink) {
    auto before = vk::log::current_sink();
    {
        vk::log::ScopedCapture capture;
        // A new CaptureSink is installed, so the pointer differs from the one saved before the
        // scope.
        EXPECT_NE(vk::log::current_sink(), before);
    }
    EXPECT_EQ(vk::log::current_sink(), before);
}

namespace {
// Points at a counter that the formatter below raises each time the value is formatted, which
// shows whether the log call formatted it.
struct Counted {
    int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Counted> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const Counted& c, format_context& ctx) const {
        ++*c.formatted;
        return fmt::format_to(ctx.out(), "counted");
    }
};

TEST(LogSinkTest, TargetedRecordsKeepTheirTargetApartAndFormatOnlyWhenOn) {
    vk::log::ScopedCapture capture(Level::debug);
    int formatted = 0;
    // Trace is below the capture's Debug level, so emit_to returns before vformat and the counter
    // stays at zero.
    VK_LOG_TARGET(Level::trace, "tidewire::corebluetooth::central_delegate", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0) << "a record below the level is never formatted";
    VK_LOG_TARGET(Level::warn, "tidewire::corebluetooth::internal", "stale {}", Counted{&formatted});
    VK_LOG_INFO("plain");
    EXPECT_EQ(formatted, 1);

    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "stale counted");
    EXPECT_EQ(lines[0].target, "tidewire::corebluetooth::internal");
    // VK_LOG_INFO carries no target, so the captured line's target is empty.
    EXPECT_EQ(lines[1].target, "");

    const auto now = std::chrono::system_clock::now();
    // With target "a::b" and message "m", record_text joins them as "a::b: m"; without a target it
    // is "m" alone.
    EXPECT_EQ(vk::log::record_text({Level::info, now, "m", "a::b"}), "a::b: m");
    EXPECT_EQ(vk::log::record_text({Level::info, now, "m"}), "m");
}
