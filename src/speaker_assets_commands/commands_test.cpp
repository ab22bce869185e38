// The speaker commands over the page path: the application's dispatcher, a
// simulated USB keyboard with the keyboard peer's speaker face, and USB
// presence through the keyboard link's probe and a fake hidutil.
#include "speaker_assets_commands/commands.hpp"

#include "ai_keyboard_connection/connection.hpp"
#include "base/log/log.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/speaker_hid_face.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace vk::speaker_assets_commands {
namespace {

constexpr std::string_view USB_LINE =
    R"({"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42})";

bool bind(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::sync_ai_keyboard_boot_sound>(
        &sync_ai_keyboard_boot_sound, ipc::state<state::AppState>(), ipc::arg<std::string>("preferredDeviceName"),
        ipc::arg<config::SpeakerBootSoundSource>("source"), ipc::arg<std::string>("operationId"));
    all &= table.bind<ipc::Command::read_ai_keyboard_speaker_assets_status>(
        &read_ai_keyboard_speaker_assets_status, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"));
    return all;
}

class SpeakerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        const auto tool = dir.path() / "hidutil";
        platform::sim::testing::write_file(dir.path() / "listing", std::string(USB_LINE) + "\n");
        platform::sim::testing::write_file(tool, "#!/bin/sh\ncat '" + (dir.path() / "listing").string() + "'\n");
        ::chmod(tool.c_str(), 0755);
        env.world().system_tools_sim().set_path(platform::Tool::hidutil, tool);
    }
    void TearDown() override {
        macos_hid_probe::testing::reset_probe_state();
        ai_keyboard_connection::testing::reset_connection_state();
    }

    platform::sim::testing::TempDir dir;
    settings::testing::SettingsEnv env{bind};
    peers::keyboard::SpeakerModel model;
};

TEST_F(SpeakerCommands, AUsbSyncOfThePresetMinimalAndTheStatusReadAfterIt) {
    peers::keyboard::SpeakerHidFace face(env.world().hid_sim(), peers::keyboard::keyboard_usb_info(), model);
    auto r = env.page().invoke(
        "sync_ai_keyboard_boot_sound",
        R"({"preferredDeviceName":"Vellumkey AI","source":{"kind":"preset","id":"minimal"},"operationId":"op-1"})");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_NE(r.value.find(R"("source_name":"极简启动","duration_ms":260,"transport":"usb","bank":0,"generation":1,)"),
              std::string::npos)
        << r.value;
    EXPECT_NE(r.value.find(R"("manifest_bytes":84,"payload_bytes":6416)"), std::string::npos) << r.value;
    ASSERT_TRUE(model.active().bank);
    EXPECT_EQ(model.active().generation, 1U);
    std::ifstream in(env.config_path());
    const std::string config((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(config.find("minimal"), std::string::npos);

    auto status = env.page().invoke("read_ai_keyboard_speaker_assets_status", R"({"preferredDeviceName":"Vellumkey AI"})");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, R"({"transport":"usb","supported":true,"active_bank":0,"generation":1,"bundle_sha256":")" +
                                crypto::hex_lower(model.active().digest) + R"("})");
}

TEST_F(SpeakerCommands, ABadOperationIdIsRefusedBeforeAnyStateChange) {
    log::ScopedCapture log{log::Level::warn};
    const std::string long_id(129, 'a');
    for (const std::string& id : {long_id, std::string("   ")}) {
        auto r = env.page().invoke("sync_ai_keyboard_boot_sound",
                                   R"({"preferredDeviceName":"Vellumkey AI","source":{"kind":"disabled"},"operationId":")" +
                                       id + R"("})");
        // The page gets Config's fixed public form; the text goes to the log.
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.value.find(R"("code":"operation_failed")"), std::string::npos) << r.value;
    }
    EXPECT_TRUE(log.sink().contains(std::string("sync_ai_keyboard_boot_sound failed: config: ") +
                                    std::string(command_text::BAD_OPERATION_ID)));
    EXPECT_EQ(env.state()->speaker_assets_operation->snapshot().revision, 0U);
}

}  // namespace
}  // namespace vk::speaker_assets_commands
