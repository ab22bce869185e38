/*
 * Drives the firmware update commands through a test app's page client, in a build with no release
 * key. The fixture binds only the update commands into a fresh table and serves the shell's invoke
 * handler through a dispatcher on a two-thread runtime. It also gives the app a ready AppState to
 * manage. The test reads the state, runs a check and a start, reads the state again, and confirms
 * that a second window is refused.
 */
#include "app/command_bindings.hpp"

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/json/parse.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::app {
namespace {

// The firmware update commands over the page path in a build without a
// release key: nothing is checked or begun, and the page is told why.
class FirmwareCommands : public ::testing::Test {
protected:
    // Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions cannot be used
    // inside a constructor.
    FirmwareCommands() {
        auto rt = async::Runtime::create({.name = "firmware-commands", .threads = 2});
        EXPECT_TRUE(rt);
        runtime = std::move(*rt);
        auto table = std::make_shared<ipc::CommandTable>();
        EXPECT_TRUE(bind_firmware_update_commands(*table));
        ipc::Dispatcher dispatcher(table, runtime->executor());
        test = std::make_unique<shell::testing::TestApp>(
            [&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        EXPECT_TRUE(test->app().manage(state::testing::ready_state()));
        page = std::make_unique<shell::testing::IpcClient>(test->app(), "main");
    }
    // Stops the runtime first, then releases the page client before the test app it was opened on.
    ~FirmwareCommands() override {
        runtime->shutdown();
        page.reset();
        test.reset();
    }

    std::unique_ptr<async::Runtime> runtime;
    std::unique_ptr<shell::testing::TestApp> test;
    std::unique_ptr<shell::testing::IpcClient> page;
};

// The untouched snapshot, compared as an exact string. Any change to key order or to a default
// value breaks both comparisons below.
constexpr std::string_view INITIAL =
    R"({"revision":0,"operation_id":0,"configured":false,"catalog_profile":"production",)"
    R"("catalog_channel":"stable","phase":"idle","candidate":null,"completed_bytes":0,"total_bytes":0,)"
    R"("cached_bundle_available":false,"resumable":false,"official_repair_available":false,"message":"",)"
    R"("error":null})";

TEST_F(FirmwareCommands, WithoutAReleaseKeyTheStateStaysInitialAndTheStartIsRefused) {
    auto state = page->invoke("get_ai_keyboard_firmware_update_state");
    ASSERT_TRUE(state.ok) << state.value;
    EXPECT_EQ(state.value, INITIAL);

    // The check succeeds at the IPC level even without a key. It answers with configured false and
    // a routine probe that was not run, even though probeDevice is true.
    auto check = page->invoke("check_ai_keyboard_firmware_update",
                              R"({"currentFirmware":"2.0.0-idf-v2-ota-v1","preferredDeviceName":"Vellumkey AI",)"
                              R"("probeDevice":true,"requestId":"r1"})");
    ASSERT_TRUE(check.ok) << check.value;
    auto checked = json::parse(check.value);
    ASSERT_TRUE(checked);
    const json::Value* configured = checked->find("configured");
    const json::Value* probe = checked->find("routine_probe");
    ASSERT_TRUE(configured && probe) << check.value;
    EXPECT_EQ(json::write(*configured), "false");
    EXPECT_EQ(json::write(*probe), R"({"outcome":"not_checked"})");

    // The digest argument is 64 characters long, the length of a hex-encoded SHA-256 digest.
    auto start = page->invoke("start_ai_keyboard_firmware_update",
                              R"({"expectedVersion":"2.1.0","expectedReleaseSeq":21,"expectedImageSha256":")" +
                                  std::string(64, 'a') +
                                  R"(","preferredDeviceName":"Vellumkey AI","currentFirmware":"2.0.0-idf-v2-ota-v1"})");
    // Unlike the check, the start fails the call itself and returns a not_configured error record.
    ASSERT_FALSE(start.ok);
    EXPECT_EQ(start.value, R"({"code":"not_configured","message":"当前 App 尚未配置键盘固件发布公钥，已拒绝检查和写入。"})");

    auto after = page->invoke("get_ai_keyboard_firmware_update_state");
    EXPECT_EQ(after.value, INITIAL) << "the refusal leaves revision 0";
    // Another window may not drive the update.
    shell::testing::IpcClient overlay(test->app(), "waveform");
    // The waveform window is refused even for the read-only state query.
    EXPECT_FALSE(overlay.invoke("get_ai_keyboard_firmware_update_state").ok);
}

}  // namespace
}  // namespace vk::app
