/*
 * Tests the foreground hand-over against a simulated workspace and a manual clock. The fixture
 * finds the bundle by stepping three parents up from the executable path. It records diagnostic
 * lines under a mutex because the time-out threads also write them. Its destructor stops the
 * time-out threads, so none outlives the fence and clock it points at.
 */
#include "agent_status/pipeline/handoff.hpp"

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;
using platform::sim::OpenAnswer;

class Handoff : public ::testing::Test {
protected:
    Handoff() {
        launch.current_executable = [this]() -> Result<std::filesystem::path, std::string> { return exe; };
        launch.app_bundle_of = [](const std::filesystem::path& e) -> Result<std::filesystem::path, std::string> {
            // Three parent steps take the executable inside Contents/MacOS up to the .app
            // directory.
            return e.parent_path().parent_path().parent_path();
        };
        launch.diagnostic = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        launch.clock = &clock;
    }
    ~Handoff() override { stop_foreground_handoff_timeouts(); }

    std::vector<std::string> diagnostics() {
        std::lock_guard lock(mutex);
        return lines;
    }
    platform::sim::LaunchServicesSim& services() { return world.world().launch_services_sim(); }

    time::ManualClock clock;
    platform::sim::testing::InstalledWorld world{&clock};
    std::filesystem::path exe = "/Applications/Vellumkey.app/Contents/MacOS/vellumkey";
    SuccessorLaunch launch;
    ForegroundHandoffFence fence;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(Handoff, OneLaunchAtATimeWithTheSuccessorsOpenConfiguration) {
    // held keeps the completion back until release_held_opens, so the second spawn still finds the
    // fence active.
    services().set_open_answer(OpenAnswer::held);
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));  // ignored while the first is in flight
    const auto opens = services().opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, "/Applications/Vellumkey.app");
    platform::OpenConfiguration expected;
    expected.activates = true;
    expected.creates_new_application_instance = true;
    expected.allows_running_application_substitution = false;
    expected.adds_to_recent_items = false;
    EXPECT_EQ(opens[0].configuration, expected);
    // The completion reports an application, so the fence stays held and only the success
    // diagnostic is written.
    services().release_held_opens();
    EXPECT_TRUE(fence.active());  // the successor is expected to take over
    EXPECT_EQ(diagnostics(), (std::vector<std::string>{"LaunchServices started foreground successor without Bridge argv"}));
}

TEST_F(Handoff, AFailedCompletionReleasesTheFenceAndTheNextReopenTriesAgain) {
    // With this answer the completion fails at once, so the fence is already free when
    // spawn_foreground_successor returns.
    services().set_open_answer(OpenAnswer::error);
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));
    EXPECT_FALSE(fence.active());
    EXPECT_EQ(diagnostics().back(),
              "LaunchServices could not start foreground Vellumkey: The application cannot be opened. "
              "(domain=NSOSStatusErrorDomain, code=-10827); foreground retry fence released");
    services().set_open_answer(OpenAnswer::neither);
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));
    EXPECT_EQ(services().opens().size(), 2u);
    EXPECT_EQ(diagnostics().back(),
              "LaunchServices returned neither a foreground application nor an error; foreground retry fence released");

    // A refused executable fails before anything opens and leaves the fence free.
    launch.app_bundle_of = [](const std::filesystem::path&) -> Result<std::filesystem::path, std::string> {
        return fail(std::string("refused"));
    };
    // The refusal comes from app_bundle_of inside attempt, before any time-out thread or open; the
    // failure of attempt releases the token.
    EXPECT_EQ(spawn_foreground_successor(fence, launch).error(), "refused");
    EXPECT_FALSE(fence.active());
}

TEST_F(Handoff, ALaunchNobodyAnswersIsReleasedAfterTwentySecondsAndAStaleTokenNeverReleasesANewerOne) {
    log::ScopedCapture capture;
    // never leaves the completion unsent, so only the time-out thread can release the fence.
    services().set_open_answer(OpenAnswer::never);
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));
    // 19 s is one second short of FOREGROUND_HANDOFF_TIMEOUT, which is measured from the launch.
    clock.advance(19s);
    // A short real wait, only for a release a second early to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fence.active());
    // A spawn while the fence is held still succeeds but opens nothing.
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));  // still fenced
    EXPECT_EQ(services().opens().size(), 1u);
    clock.advance(1s);
    // A real-time bound on waiting for the time-out thread, which checks the manual clock every 2
    // ms.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The line is written after the release.
    while (diagnostics().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(fence.active());
    EXPECT_EQ(diagnostics(), (std::vector<std::string>{"Vuvor Eriroz foreground handoff timed out; retry fence released"}));
    EXPECT_TRUE(capture.sink().contains("Vuvor Eriroz foreground handoff timed out; Reopen may retry"));

    // The next reopen launches again, under the next token; the first one's
    // token no longer releases anything.
    ASSERT_TRUE(spawn_foreground_successor(fence, launch));
    EXPECT_EQ(services().opens().size(), 2u);
    EXPECT_TRUE(fence.active());
    // Token 1 belonged to the timed-out launch; the current launch holds 2.
    EXPECT_FALSE(fence.release_if_current(1));
    EXPECT_TRUE(fence.active());
    EXPECT_TRUE(fence.release_if_current(2));
}

// Token 1 comes first, begin fails while that token is held, and after its release the next token
// is 2.
TEST(HandoffFence, TokensAreNeverZero) {
    ForegroundHandoffFence fence;
    const auto first = fence.begin();
    EXPECT_EQ(first, 1u);
    EXPECT_FALSE(fence.begin());
    EXPECT_TRUE(fence.release_if_current(1));
    EXPECT_EQ(fence.begin(), 2u);
}

}  // namespace
}  // namespace vk::agent_status
