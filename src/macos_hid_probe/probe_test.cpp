// The probe against fake hidutil tools and this test program started in the
// enumeration mode (its main serves the flag first).
#include "macos_hid_probe/probe.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "base/time/slow_clock.hpp"
#include "macos_hid_native/helper_mode.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// The test binary doubles as the native helper. When started with the helper flag, it installs a
// simulated world built from the environment that producer_command passes, and serves the flag
// before gtest starts. It returns 99 if the helper CLI did not handle the arguments.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (vk::macos_hid_native::is_helper_invocation(args)) {
        static vk::platform::sim::World world(vk::platform::sim::World::options_from_environment());
        vk::platform::install(&world);
        if (auto code = vk::macos_hid_native::try_handle_macos_hid_helper_cli(args)) return *code;
        return 99;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace vk::macos_hid_probe {
namespace {

using namespace std::chrono_literals;

// A file that does not exist reads as empty text, so hidutil_starts() reports 0 before any start.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The simulated device the helper enumerates when hidutil rejects NDJSON. USB_LINE is the record
// expected for it.
platform::HidDeviceInfo usb_keyboard() {
    platform::HidDeviceInfo info;
    info.path = "usb-1";
    info.vendor_id = 0x303A;
    info.product_id = 0x1006;
    info.product_string = "Vellumkey AI";
    info.manufacturer_string = "Vellumkey";
    info.usage_page = 0xFF00;
    info.usage = 2;
    info.bus_type = platform::HidBusType::usb;
    return info;
}

using time::SlowClock;

// The probe state is process-wide, so it is reset both before and after each test to keep
// capability and reapers from leaking between tests.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_probe_state();
        runtime = async::Runtime::create({.name = "probe-test", .threads = 2}).value();
    }
    void TearDown() override {
        runtime->shutdown();
        testing::reset_probe_state();
    }

    // A fake hidutil: the shell script `body` in the test's folder. Every
    // start appends a line to the "starts" file.
    void fake_hidutil(const std::string& body) {
        const auto path = dir / "hidutil";
        platform::sim::testing::write_file(
            path, "#!/bin/sh\necho started >> '" + (dir / "starts").string() + "'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        installed.world().system_tools_sim().set_path(platform::Tool::hidutil, path);
    }
    // Each start of the fake script appends one line, so the number of lines is the number of
    // starts.
    std::size_t hidutil_starts() {
        const std::string text = read_file(dir / "starts");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // One query on the slow clock; the listing the parser saw, or the error.
    Result<std::string, std::string> query() {
        auto seen = std::make_shared<std::string>();
        ListingParser parser = [seen](const std::string& text) -> std::optional<std::string> {
            *seen = text;
            return std::nullopt;
        };
        auto done = runtime->block_on(query_listing(std::move(parser), slow));
        if (!done) return fail(done.error().text);
        if (*done) return fail(**done);
        return *seen;
    }

    SlowClock slow;
    time::ManualClock manual;
    platform::sim::testing::InstalledWorld installed;
    platform::sim::testing::TempDir dir_holder;
    // dir binds to dir_holder's path, which works because dir_holder is declared first and is
    // therefore constructed first.
    const std::filesystem::path& dir = dir_holder.path();
    std::unique_ptr<async::Runtime> runtime;
};

// Same values as usb_keyboard, in decimal, with the trailing line feed the records carry.
constexpr std::string_view USB_LINE =
    R"({"type":"device","VendorID":12346,"ProductID":4102,"PrimaryUsagePage":65280,"PrimaryUsage":2,)"
    R"("Transport":"USB","Product":"Vellumkey AI","Manufacturer":"Vellumkey","IORegistryEntryID":4294967297})"
    "\n";

// The size check pins the matching argument's text. The script writes each argument on its own
// line, so the file shows exactly what hidutil received.
TEST_F(ProbeTest, HidutilOutputGoesToTheParserWithItsArguments) {
    EXPECT_EQ(HIDUTIL_MATCHING.size(), 129u);
    fake_hidutil("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "args").string() + "'; done\nprintf '{\"type\":\"device\"}\\n'");
    auto listing = query();
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(*listing, "{\"type\":\"device\"}\n");
    EXPECT_EQ(read_file(dir / "args"), "list\n--ndjson\n--matching\n" + std::string(HIDUTIL_MATCHING) + "\n");
    EXPECT_EQ(testing::current_capability(), Capability::Supported);
}

// Covers both leads with both quote styles. For each, the state is reset and one query must return
// the helper's line, log exactly one capability change at info, and leave Unsupported set, so the
// second query adds no hidutil start.
TEST_F(ProbeTest, ARejectionSwitchesToTheHelperForGood) {
    (void)installed.world().hid_sim().plug(usb_keyboard());
    const std::string rejections[] = {"hidutil: unknown option '--ndjson'", "hidutil: unrecognized option '--ndjson'",
                                      "hidutil: unknown option `--ndjson'", "hidutil: unrecognized option `--ndjson'"};
    for (const std::string& rejection : rejections) {
        testing::reset_probe_state();
        std::filesystem::remove(dir / "starts");
        platform::sim::testing::write_file(dir / "rejection", rejection + "\n");
        fake_hidutil("cat '" + (dir / "rejection").string() + "' >&2; exit 1");
        log::ScopedCapture capture(log::Level::info);
        auto first = query();
        ASSERT_TRUE(first) << rejection << ": " << first.error();
        EXPECT_EQ(*first, USB_LINE) << "the helper answered in the same query";
        EXPECT_EQ(testing::current_capability(), Capability::Unsupported);
        std::size_t info_lines = 0;
        for (const auto& line : capture.sink().lines()) {
            if (line.level == log::Level::info && line.text.find("HID capability") != std::string::npos) {
                ++info_lines;
                EXPECT_NE(line.text.find("capability=Unsupported"), std::string::npos) << line.text;
            }
        }
        EXPECT_EQ(info_lines, 1u);
        auto second = query();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(hidutil_starts(), 1u) << "the next query starts the helper directly";
    }
}

// Three near-misses stay exit errors: the rejection text with stdout output, the same text after a
// SIGKILL (exit=None), and other text whose tab is blanked and whose trailing newlines are
// trimmed. None of them changes the capability.
TEST_F(ProbeTest, ARejectionWithOutputOrAfterASignalIsAnExitError) {
    fake_hidutil("echo \"hidutil: unknown option '--ndjson'\" >&2; echo x; exit 1");
    EXPECT_EQ(query().error(), "[MAC_HID_NDJSON_EXIT] exit=Some(1); hidutil: unknown option '--ndjson'");
    fake_hidutil("echo \"hidutil: unknown option '--ndjson'\" >&2; kill -9 $$");
    EXPECT_EQ(query().error(), "[MAC_HID_NDJSON_EXIT] exit=None; hidutil: unknown option '--ndjson'");
    fake_hidutil("printf 'bad\\tthing\\n\\n' >&2; exit 3");
    EXPECT_EQ(query().error(), "[MAC_HID_NDJSON_EXIT] exit=Some(3); bad thing");
    EXPECT_EQ(testing::current_capability(), Capability::Unknown);
}

// 1,048,576 stdout bytes pass and one more fails. 4,097 stderr bytes exceed the 4,096 cap. A lone
// 0xFF byte passes collection but fails UTF-8 validation.
TEST_F(ProbeTest, OutputCaps) {
    fake_hidutil("head -c 1048576 /dev/zero | tr '\\0' ' '");
    EXPECT_TRUE(query()) << "exactly the cap is read";
    fake_hidutil("head -c 1048577 /dev/zero | tr '\\0' ' '");
    EXPECT_EQ(query().error(), "[MAC_HID_OUTPUT] phase=NDJSON output exceeds byte limit");
    fake_hidutil("head -c 4097 /dev/zero | tr '\\0' ' ' >&2");
    EXPECT_EQ(query().error(), "[MAC_HID_OUTPUT] phase=NDJSON output exceeds byte limit");
    fake_hidutil("printf '\\377\\n'");
    EXPECT_EQ(query().error(), "[MAC_HID_NDJSON_ENCODING] invalid utf-8 sequence of 1 bytes from index 0");
}

// Advancing the manual clock to 1 ms short of the budget must leave the query running; the final
// millisecond ends it with a timeout. The background reaper count then has to fall to zero, so the
// killed sleep is reaped.
TEST_F(ProbeTest, AHangEndsAtTheBudgetAndLeavesNoZombie) {
    fake_hidutil("exec sleep 30");
    // On the manual clock, the budget runs out only once hidutil has started,
    // however late a loaded machine starts it.
    auto querying = runtime->spawn(
        query_listing([](const std::string&) -> std::optional<std::string> { return std::nullopt; }, manual));
    const auto started = std::chrono::steady_clock::now() + 20s;
    while (hidutil_starts() == 0 && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(hidutil_starts(), 1u);
    manual.advance(QUERY_BUDGET - 1ms);
    // A short real wait, only for a query that ends a millisecond early to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(querying.is_finished());
    manual.advance(1ms);
    const auto done = querying.wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, std::optional<std::string>("[MAC_HID_TIMEOUT] phase=NDJSON"));
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (process::background_reaper_pending() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(process::background_reaper_pending(), 0u);
}

// A missing hidutil is a spawn error and never counts as a rejection. The warning count shows how
// last_error suppresses repeats, and how a success clears it.
TEST_F(ProbeTest, AMissingHidutilIsASpawnErrorLoggedOnce) {
    installed.world().system_tools_sim().set_path(platform::Tool::hidutil, dir / "no-such-hidutil");
    log::ScopedCapture capture(log::Level::warn);
    for (int i = 0; i < 10; ++i) {
        auto error = query().error();
        EXPECT_TRUE(error.starts_with("[MAC_HID_SPAWN] phase=NDJSON ")) << error;
    }
    EXPECT_EQ(capture.sink().lines().size(), 1u) << "the same error warns once";
    EXPECT_EQ(testing::current_capability(), Capability::Unknown) << "only a rejection switches producers";
    fake_hidutil("true");
    EXPECT_TRUE(query());
    installed.world().system_tools_sim().set_path(platform::Tool::hidutil, dir / "no-such-hidutil");
    (void)query();
    EXPECT_EQ(capture.sink().lines().size(), 2u) << "after a success the error warns again";
}

// Scripted runs on the manual clock.
class ScriptedRunner final : public Runner {
public:
    explicit ScriptedRunner(time::ManualClock& clock) : m_clock(clock), m_process(clock) {}
    std::function<async::Task<Result<ProbeOutput, std::string>>(ProbeProducer)> ndjson;
    async::Task<Result<ProbeOutput, std::string>> run(ProbeState& state, time::Instant deadline,
                                                       ProbeProducer producer) override {
        if (producer == ProbeProducer::Ndjson) {
            auto out = co_await ndjson(producer);
            co_return out;
        }
        auto out = co_await m_process.run(state, deadline, producer);
        co_return out;
    }

private:
    time::ManualClock& m_clock;
    ProcessRunner m_process;
};

// The first query holds the lock through a 3 s scripted sleep. After 2 s, the queued second query
// hits its lock deadline. Then a scripted rejection that itself takes the whole 2 s leaves the
// native run no budget, yet the switch is still recorded.
TEST_F(ProbeTest, QueuedPastTheDeadlineAndARejectionAtTheBudgetsEnd) {
    time::ManualClock clock;
    ScriptedRunner slow(clock);
    slow.ndjson = [&clock](ProbeProducer) -> async::Task<Result<ProbeOutput, std::string>> {
        co_await async::sleep_for(clock, 3s);
        co_return ProbeOutput{"", "", 0, true};
    };
    ListingParser parser = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    auto first = runtime->spawn(query_with_runner(slow, parser, clock));
    // Waiting for the first query's sleep to register with the clock ensures it holds the lock
    // before the second query starts queueing.
    ASSERT_TRUE(clock.wait_for_pending(1, 30s));
    auto second = runtime->spawn(query_with_runner(slow, parser, clock));
    ASSERT_TRUE(clock.wait_for_pending(2, 30s));
    clock.advance(2s);
    EXPECT_EQ(second.wait().value(), std::optional<std::string>("[MAC_HID_QUEUE_TIMEOUT] waiting for prior query"));
    clock.advance(1s);
    EXPECT_EQ(first.wait().value(), std::nullopt);

    ScriptedRunner late(clock);
    late.ndjson = [&clock](ProbeProducer) -> async::Task<Result<ProbeOutput, std::string>> {
        clock.advance(2s);
        co_return ProbeOutput{"", "hidutil: unknown option '--ndjson'\n", 1, false};
    };
    auto rejected = runtime->block_on(query_with_runner(late, parser, clock));
    EXPECT_EQ(rejected.value(), std::optional<std::string>("[MAC_HID_TIMEOUT] phase=NATIVE budget exhausted before spawn"));
    EXPECT_EQ(testing::current_capability(), Capability::Unsupported) << "already learned for the next query";
}

TEST(ProbeTexts, RecognisedRejectionsAndDiagnostics) {
    auto output = [](std::string err, std::optional<std::int32_t> code = 1, std::string out = "") {
        return ProbeOutput{std::move(out), std::move(err), code, false};
    };
    // Surrounding whitespace is trimmed away. Another option, other quotes, a signal exit with no
    // code, and invalid UTF-8 in stderr are all rejected.
    EXPECT_TRUE(is_ndjson_unsupported(output("  hidutil: unknown option '--ndjson'\n")));
    EXPECT_FALSE(is_ndjson_unsupported(output("hidutil: unknown option '--json'")));
    EXPECT_FALSE(is_ndjson_unsupported(output("hidutil: unknown option \"--ndjson\"")));
    EXPECT_FALSE(is_ndjson_unsupported(output("hidutil: unknown option '--ndjson'", std::nullopt)));
    EXPECT_FALSE(is_ndjson_unsupported(output("hidutil: unknown option '--ndjson'\xff")));
    EXPECT_EQ(diagnostic_text("a\x01" "b\xc2\x85" "c\xff"), "a b c\xef\xbf\xbd");
    EXPECT_EQ(diagnostic_text(std::string(600, 'x')).size(), 512u);
    EXPECT_EQ(exit_error(ProbeProducer::Native, output("")), "[MAC_HID_NATIVE_EXIT] exit=Some(1); ");
}

}  // namespace
}  // namespace vk::macos_hid_probe
