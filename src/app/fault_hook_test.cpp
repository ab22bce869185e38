#include "app/fault_hook.hpp"

#include "base/log/log.hpp"
#include "bounded_log/test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <exception>
#include <memory>

namespace vk::app {
namespace {

// The log failing while an uncaught fault is reported (its sink already torn
// down at exit, say) ends the process with the fault's code, not with a stack
// overflow from reporting the log's failure over and over.
TEST(FaultHook, AFaultWhileReportingAFaultEndsTheProcessWithTheFaultCode) {
    bounded_log::testing::TempDir home;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("HOME", home.path().c_str(), 1);
            struct FailingSink final : log::Sink {
                void write(const log::Record&) override { std::terminate(); }
            };
            log::set_level(log::Level::error);
            log::set_sink(std::make_shared<FailingSink>());
            install_panic_hook();
            std::terminate();
        },
        ::testing::ExitedWithCode(FAULT_EXIT_CODE), "");
}

}  // namespace
}  // namespace vk::app
