/*
 * Tests the agent-status commands through a simulated settings page. The status command echoes the
 * runtime record. The light test sends one waiting report, reports delivery in that record, and
 * fails with a plain string when no keyboard or writable channel is found. The base fixture resets
 * the process-wide status around each test and feeds the light test from a replaceable
 * observations member. A derived fixture drives the real presence probe instead: it writes shell
 * scripts for the simulated system tools and plugs a simulated vendor HID collection.
 */
#include "app/command_bindings.hpp"

#include "agent_status/pipeline/test_light_link.hpp"
#include "agent_status/runtime_status.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "app/agent_light.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/json/json.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vk::agent_status {
namespace {

class AgentStatusCommands : public ::testing::Test {
protected:
    // The status record is process-wide, so it is reset on both sides of each test; otherwise
    // revisions and sequences would carry over between tests.
    AgentStatusCommands() { testing::reset_runtime_status(); }
    ~AgentStatusCommands() override { testing::reset_runtime_status(); }

    // The keyboards the light test finds: the presence probe's unless a test says otherwise.
    app::LightObservationSource observations = app::probe_light_observations;
    // The binder's lambda calls observations through this at call time, so a test can reassign the
    // member after env is built and the next invoke uses the new source.
    settings::testing::SettingsEnv env{[this](ipc::CommandTable& table) {
        return app::bind_agent_status_commands(table, [this] { return observations(); });
    }};
};

TEST_F(AgentStatusCommands, TheRuntimeStatusThroughThePagePath) {
    auto fresh = env.page().invoke("get_agent_runtime_status");
    ASSERT_TRUE(fresh.ok) << fresh.value;
    EXPECT_EQ(fresh.value,
              R"({"revision":0,"listenerReady":false,"lastState":"idle","lastSource":"","lastEventAtMs":null,)"
              R"("deliveryState":"waiting_event","lastDeliveryTransport":"","lastDeliveryAtMs":null,)"
              R"("lastDeliveryError":"","lastSequence":0,"observedProviders":[]})");

    // Arguments are not looked at; the answer is the record as it is now.
    set_listener_ready(true);
    // Two changes, the listener flag and one observed provider, move the revision from 0 to 2,
    // which the substring check below confirms.
    observe_agent_provider("codex", time::system_clock());
    auto now = env.page().invoke("get_agent_runtime_status", R"({"ignored":1})");
    ASSERT_TRUE(now.ok) << now.value;
    // Comparing with a fresh json::write of the record shows the answer is the record serialised,
    // and that the extra argument object changed nothing.
    EXPECT_EQ(now.value, json::write(get_agent_runtime_status()));
    EXPECT_NE(now.value.find(R"("revision":2,"listenerReady":true)"), std::string::npos) << now.value;
}

TEST_F(AgentStatusCommands, ALightTestWithoutAKeyboardFailsWithTheDeliveryTextAsAPlainString) {
    // An empty observation list means no keyboard was found.
    observations = []() -> async::Task<Result<std::vector<LightLinkObservation>, std::string>> {
        co_return std::vector<LightLinkObservation>{};
    };
    auto answer = env.page().invoke("test_agent_status_light");
    ASSERT_FALSE(answer.ok);
    // The failure comes back as a JSON string literal, not an error object. The agent state stays
    // idle because a failed light test leaves it alone.
    EXPECT_EQ(answer.value, R"("config: 当前没有检测到已连接的 Vellumkey AI，已跳过 Agent 状态灯发送。")");
    EXPECT_EQ(get_agent_runtime_status().lastState, "idle");
}

TEST_F(AgentStatusCommands, ALightTestWritesOneWaitingReportAndLeavesTheAgentsStateAlone) {
    agent_status::testing::FakeLightLink link;
    // One connected observation with a HID collection and no Bluetooth, so the fake link takes the
    // USB report path.
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
    // A pending publish from a running agent is set first, to show that the light test's report
    // leaves the agent's last state and source as they were.
    mark_publish_pending_with_logical_projection(PendingPublish{"claude-code:s1", std::nullopt, {}, 0, 5, AgentState::running},
                                                 LogicalProjection::project, time::system_clock());
    // block_on yields two levels of result: the outer one for the runtime, the inner one for the
    // light test, hence the two assertions below.
    auto runtime = std::move(*async::Runtime::create({.name = "light-test", .threads = 1}));
    auto answer = runtime->block_on(app::test_agent_status_light(link));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    ASSERT_EQ(link.usb_reports.size(), 1u);
    const PendingPublish& sent = link.usb_reports[0];
    const auto bytes = agent_state_usb_feature_report(sent);
    // The sequence fills bytes 5 to 8, least significant byte first. Every other byte is fixed by
    // this expectation.
    const std::array<std::uint8_t, 17> expected{0x12, 0x01, 0x02, 0x00, 0x00,
                                                static_cast<std::uint8_t>(sent.sequence), static_cast<std::uint8_t>(sent.sequence >> 8),
                                                static_cast<std::uint8_t>(sent.sequence >> 16), static_cast<std::uint8_t>(sent.sequence >> 24),
                                                0x40, 0x1F, 0x00, 0x00, 0xE5, 0x7F, 0x0C, 0x41};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ((*answer)->deliveryState, DeliveryState::delivered);
    EXPECT_EQ((*answer)->lastSequence, sent.sequence);
    // State and source still name the agent publish made before the test, not the light test.
    EXPECT_EQ((*answer)->lastState, "running");
    EXPECT_EQ((*answer)->lastSource, "claude-code:s1");
    runtime->shutdown();
}

TEST_F(AgentStatusCommands, ALightTestWhileOneRunsOrWhileFirmwareOwnsTheKeyboardAnswersTheStatusAsItIs) {
    agent_status::testing::FakeLightLink link;
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
    std::promise<void> reached;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    // The fake link parks inside its attempt until released. This holds the first test
    // mid-delivery while the second one is started.
    link.on_attempt = [&] {
        reached.set_value();
        released.wait();
    };
    std::optional<Result<AgentRuntimeStatus, std::string>> first;
    // The first test gets its own thread and runtime because its attempt blocks the thread that
    // runs it.
    std::thread first_test([&] {
        auto runtime = std::move(*async::Runtime::create({.name = "light-test-1", .threads = 1}));
        first = runtime->block_on(app::test_agent_status_light(link)).value();
        runtime->shutdown();
    });
    // Once the attempt has been reached, the record must already show the delivery as pending.
    reached.get_future().wait();
    const AgentRuntimeStatus pending = get_agent_runtime_status();
    ASSERT_EQ(pending.deliveryState, DeliveryState::pending);

    // The second answers at once, with the first one's delivery fields.
    auto runtime = std::move(*async::Runtime::create({.name = "light-test-2", .threads = 1}));
    // The second test must not queue behind the blocked one. It answers the current record, with
    // the first test's sequence, and sends no report of its own.
    auto second = runtime->block_on(app::test_agent_status_light(link));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->deliveryState, DeliveryState::pending);
    EXPECT_EQ((*second)->lastSequence, pending.lastSequence);
    go_on.set_value();
    first_test.join();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->deliveryState, DeliveryState::delivered);
    // Still one report: the concurrent second test wrote nothing.
    EXPECT_EQ(link.usb_reports.size(), 1u);

    // A firmware update owns the keyboard: skipped, the status stays pending.
    link.on_attempt = nullptr;
    // A failed admission makes the test skip the write. It still takes a new sequence, so
    // lastSequence moves on while the state stays pending and no report is added.
    link.admission = Result<DeviceIoHold, std::string>(fail(std::string("firmware_update")));
    auto skipped = runtime->block_on(app::test_agent_status_light(link));
    ASSERT_TRUE(skipped && *skipped);
    EXPECT_EQ((*skipped)->deliveryState, DeliveryState::pending);
    EXPECT_NE((*skipped)->lastSequence, pending.lastSequence);
    EXPECT_EQ(link.usb_reports.size(), 1u);
    runtime->shutdown();
}

// The light test as the settings page runs it, with the presence probe (a fake
// hidutil) finding the keyboard and its vendor collection in the simulated world.
class AgentLightTestOverThePresenceProbe : public AgentStatusCommands {
protected:
    // Connection and probe state are reset on both sides of each test. system_profiler is pointed
    // at a script that exits with status 1.
    AgentLightTestOverThePresenceProbe() {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        tool(platform::Tool::system_profiler, "system_profiler", "exit 1");
    }
    ~AgentLightTestOverThePresenceProbe() override {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
    }
    // Writes a shell script into the temp dir, makes it executable with mode 0755, and points the
    // simulated tool table at it, so the probe runs the script in place of the tool.
    void tool(platform::Tool which, const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        platform::sim::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        env.world().system_tools_sim().set_path(which, path);
    }
    // hidutil lists the keyboard on `transport` ("USB" or "Bluetooth").
    void hidutil_lists(std::string_view transport) {
        // Lists one device as a single-line JSON object. The decimal ids 12346 and 4102 equal
        // 0x303a and 0x1006, the vendor and product ids plugged below, so the listed keyboard and
        // the collection match.
        tool(platform::Tool::hidutil, "hidutil",
             std::string(R"(echo '{"type":"device","VendorID":12346,"ProductID":4102,"Transport":")") +
                 std::string(transport) + R"(","Product":"Vellumkey AI","IORegistryEntryID":42}')");
    }
    // Plugs a simulated USB HID device on usage page 0xff00, which lies in the HID vendor-defined
    // range. The returned handle records the feature reports written to it.
    platform::sim::SimHidDevice plug_vendor_collection() {
        platform::HidDeviceInfo info;
        info.path = "sim:keyboard-usb";
        info.vendor_id = 0x303a;
        info.product_id = 0x1006;
        info.product_string = "Vellumkey AI";
        info.manufacturer_string = "Marrowfen";
        info.usage_page = 0xff00;
        info.usage = 2;
        info.bus_type = platform::HidBusType::usb;
        return env.world().hid_sim().plug(std::move(info));
    }

    // Holds the tool scripts for the fixture's lifetime.
    platform::sim::testing::TempDir dir;
};

TEST_F(AgentLightTestOverThePresenceProbe, AUsbKeyboardGetsTheWaitingReportAndTheStatusSaysDelivered) {
    hidutil_lists("USB");
    auto keyboard = plug_vendor_collection();
    auto answer = env.page().invoke("test_agent_status_light");
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto status = get_agent_runtime_status();
    // The command answers the record serialised. State and source stay as reset, because the light
    // test publishes no agent state.
    EXPECT_EQ(answer.value, json::write(status));
    EXPECT_EQ(status.deliveryState, DeliveryState::delivered);
    EXPECT_EQ(status.lastDeliveryTransport, "usb_hid");
    EXPECT_EQ(status.lastState, "idle");
    EXPECT_EQ(status.lastSource, "");
    // The simulated collection receives exactly one feature report, with the same layout as in the
    // fake-link test, carrying the record's sequence.
    const auto reports = keyboard.feature_reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::uint32_t seq = status.lastSequence;
    EXPECT_EQ(reports[0], (platform::sim::HidBytes{0x12, 0x01, 0x02, 0x00, 0x00, static_cast<std::uint8_t>(seq),
                                                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq >> 16),
                                                   static_cast<std::uint8_t>(seq >> 24), 0x40, 0x1F, 0x00, 0x00, 0xE5, 0x7F,
                                                   0x0C, 0x41}));
}

// The keyboard holds the feature write; the runtime's only worker must stay
// free to run other tasks meanwhile.
TEST_F(AgentLightTestOverThePresenceProbe, TheUsbWriteLeavesTheRuntimesWorkerFree) {
    using namespace std::chrono_literals;
    hidutil_lists("USB");
    auto keyboard = plug_vendor_collection();
    std::promise<void> writing;
    std::atomic<bool> reported{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler blocks the writing thread until released, for at most 30 s. The exchange sets
    // the promise only on the first report, since a promise can be set once.
    keyboard.on_feature_report([&](const platform::sim::HidBytes&) {
        if (!reported.exchange(true)) writing.set_value();
        (void)released.wait_for(30s);  // bounds a failure only
    });
    auto runtime = std::move(*async::Runtime::create({.name = "light-one-worker", .threads = 1}));
    const std::shared_ptr<KeyboardLightLink> link = app::application_light_link(nullptr);
    auto light = runtime->spawn(app::test_agent_status_light(*link));
    ASSERT_EQ(writing.get_future().wait_for(30s), std::future_status::ready);

    // A second task on the same single-worker runtime must finish while the write is still held.
    // If the write ran on that worker, this loop would run out its 10 s deadline and the check
    // would fail.
    auto other = runtime->spawn([]() -> async::Task<int> { co_return 7; }());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!other.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(other.is_finished()) << "the worker waited on the keyboard";
    release.set_value();

    // wait() yields the runtime's result wrapping the test's result, which is why the message
    // below picks from two error sources.
    auto answer = light.wait();
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : answer.error().text);
    EXPECT_EQ((*answer)->deliveryState, DeliveryState::delivered);
    EXPECT_EQ((*answer)->lastDeliveryTransport, "usb_hid");
    EXPECT_EQ(other.wait().value(), 7);
    // The handler captures locals by reference, so it is removed before they go out of scope.
    keyboard.on_feature_report(nullptr);
    runtime->shutdown();
}

TEST_F(AgentLightTestOverThePresenceProbe, TheProbesAnswersDecideTheFailureText) {
    struct Case {
        std::string hidutil;  // empty: the keyboard on USB
        std::string error;
    };
    const std::vector<Case> cases = {
        // Nothing listed: no keyboard.
        {"exit 0", R"("config: 当前没有检测到已连接的 Vellumkey AI，已跳过 Agent 状态灯发送。")"},
        // Listed on USB, but the vendor collection cannot be opened.
        {"", R"("config: 系统检测到 Vellumkey AI USB 连接，但没有可写入的 Agent 状态 HID 通道。")"},
        // The probe itself fails: its text behind the connection-check text.
        {"echo broken >&2; exit 3",
         R"("config: 无法确认 Agent 状态灯的实体键盘连接: [MAC_HID_NDJSON_EXIT] exit=Some(3); broken")"},
    };
    // State is reset for every case so that each case starts the way a fresh test would.
    for (const Case& c : cases) {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        // An empty string means listing the keyboard on USB. No collection is plugged, so there is
        // no writable channel.
        if (c.hidutil.empty()) {
            hidutil_lists("USB");
        } else {
            tool(platform::Tool::hidutil, "hidutil", c.hidutil);
        }
        auto answer = env.page().invoke("test_agent_status_light");
        ASSERT_FALSE(answer.ok) << c.hidutil;
        // Each failure is a plain JSON string. When the probe itself fails, its exit text follows
        // the connection-check text.
        EXPECT_EQ(answer.value, c.error) << c.hidutil;
    }
}

}  // namespace
}  // namespace vk::agent_status
