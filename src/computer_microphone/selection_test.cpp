/*
 * Checks device selection against a simulated audio world installed with its own home folder,
 * where each test sets the microphone authorization, plugs simulated input devices and injects
 * faults on enumeration, uid or name reads. The fixture grants the microphone and can plug a
 * standard mix of devices covering duplicates, case-only name differences, missing default
 * configurations, missing uids and output-only devices. Cases compare whole snapshot JSON and
 * individual fields, validation results for candidate ids, resolution results with their fallback
 * warnings, and configuration read from a written file, including a corrupt one.
 */
#include "computer_microphone/selection.hpp"

#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "config/app_config.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vk::computer_microphone {
namespace {

using platform::MicrophoneAuthorization;
using platform::sim::SimInputDevice;

// A null uid models a device whose uid cannot be read; is_default marks the system default input.
SimInputDevice device(std::optional<std::string> uid, std::string name, bool is_default = false) {
    SimInputDevice d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.is_default = is_default;
    return d;
}

// A simulated world with its own home folder (the configuration lives there).
class SelectionTest : public ::testing::Test {
protected:
    // Authorized by default, so the snapshot reports "granted" unless a test changes the
    // authorization.
    SelectionTest() { m_world.audio_devices_sim().set_authorization(MicrophoneAuthorization::authorized); }

    // beta, Alpha, alpha, the default Zed, a second device with beta's uid, one
    // without a default configuration, one without a uid, one without input.
    void plug_the_usual_devices() {
        // Has input but no default configuration: it is listed in snapshots but cannot be chosen
        // or resolved; its padded name checks trimming.
        auto no_default = device("nd", "  No default  ");
        no_default.has_default_config = false;
        auto output_only = device("out", "Speakers");
        output_only.has_input = false;
        // "beta again" shares beta's uid and must be dropped as a duplicate, "Nameless" is skipped
        // for lacking a uid, and "Speakers" for lacking input.
        m_world.audio_devices_sim().set_devices({device("b", "beta"), device("A", "Alpha"), device("a", "alpha"),
                                                 device("z", "Zed", true), device("b", "beta again"), no_default,
                                                 device(std::nullopt, "Nameless"), output_only});
    }

    void write_config(const std::string& text) {
        // The configuration file lives under the installed world's home, where the configuration
        // loader reads it.
        const auto dir = m_installed.home() / ".vellum-key";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(fs::atomic_write(dir / "config.json", text, {}));
    }

    platform::sim::testing::InstalledWorld m_installed;
    platform::sim::World& m_world = m_installed.world();
};

ComputerMicrophoneSelection chosen(std::string id, std::optional<std::string> name = std::nullopt) {
    return {std::move(id), std::move(name)};
}

TEST_F(SelectionTest, SnapshotListsUsableInputsOnceDefaultFirstThenByLowerCasedName) {
    plug_the_usual_devices();
    // An empty selection means system-default mode and an empty test state means inactive.
    auto snapshot = build_snapshot({}, {});
    ASSERT_TRUE(snapshot) << snapshot.error();
    auto entry = [](std::string id, std::string name, bool is_default = false) {
        return fmt::format(R"({{"id":"coreaudio:{}","name":"{}","is_system_default":{},"is_communications_default":false}})",
                           id, name, is_default);
    };
    // Expected order: the default Zed first, then Alpha before alpha by enumeration order (both
    // sort as "alpha"), then beta and the trimmed "No default".
    EXPECT_EQ(snapshot_json(*snapshot),
              R"({"permission_status":"granted","selection_mode":"system_default","selected_device_id":null,)"
              R"("selected_device_name":null,"selected_device_available":true,"effective_device_id":"coreaudio:z",)"
              R"("effective_device_name":"Zed","fallback_reason":null,"devices":[)" +
                  entry("z", "Zed", true) + "," + entry("A", "Alpha") + "," + entry("a", "alpha") + "," +
                  entry("b", "beta") + "," + entry("nd", "No default") +
                  R"(],"test":{"active":false,"session_id":null,"device_id":null,"device_name":null}})");

    // A chosen device in the list is the effective one; an unplugged one keeps
    // its stored id and name and falls back to the default.
    auto found = build_snapshot(chosen("coreaudio:a", "alpha"), {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->selection_mode, "explicit");
    EXPECT_TRUE(found->selected_device_available);
    EXPECT_EQ(found->effective_device_id, "coreaudio:a");
    EXPECT_EQ(found->fallback_reason, std::nullopt);

    ComputerMicrophoneTestState test{true, 7, "coreaudio:z", "Zed"};
    // The test state is copied into the snapshot unchanged, whatever the device selection.
    auto gone = build_snapshot(chosen("coreaudio:usb", "USB Mic"), test);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->selected_device_id, "coreaudio:usb");
    EXPECT_EQ(gone->selected_device_name, "USB Mic");
    EXPECT_FALSE(gone->selected_device_available);
    EXPECT_EQ(gone->effective_device_id, "coreaudio:z");
    EXPECT_EQ(gone->fallback_reason, "selected_device_unavailable");
    EXPECT_EQ(gone->test, test);
}

TEST_F(SelectionTest, SnapshotWithoutDevicesOrEnumeration) {
    // Restricted authorization reports "denied"; with no devices plugged the list is empty and no
    // effective device exists.
    m_world.audio_devices_sim().set_authorization(MicrophoneAuthorization::restricted);
    auto empty = build_snapshot(chosen("coreaudio:x"), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->devices.empty());
    EXPECT_EQ(empty->effective_device_id, std::nullopt);
    EXPECT_EQ(empty->effective_device_name, std::nullopt);
    EXPECT_EQ(empty->permission_status, "denied");

    m_world.audio_devices_sim().set_devices({device("z", "Zed", true)});
    // A fault on enumeration fails the snapshot even though a usable default exists.
    m_world.faults().fail("audio.devices", "", "enumeration broke");
    auto failed = build_snapshot({}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Unable to enumerate computer input devices");
}

TEST_F(SelectionTest, DisplayNamesAreTrimmedWithAFallback) {
    // Tabs count as whitespace when trimming; an all-space name falls back to DEFAULT_DEVICE_NAME.
    m_world.audio_devices_sim().set_devices({device("a", "  Desk Mic \t"), device("b", "   ")});
    auto all = platform::audio_devices().devices();
    ASSERT_TRUE(all);
    EXPECT_EQ(device_display_name((*all)[0]), "Desk Mic");
    EXPECT_EQ(device_display_name((*all)[1]), "Input device");
    log::ScopedCapture capture;
    // A failed name read on device "a" also falls back, and it is the only case that logs.
    m_world.faults().fail("audio.name", "a", "no description");
    EXPECT_EQ(device_display_name((*all)[0]), "Input device");
    EXPECT_TRUE(capture.sink().contains("Unable to read computer microphone description: no description"));
}

TEST_F(SelectionTest, ValidatingANewChoice) {
    plug_the_usual_devices();
    struct Case {
        std::string id;
        Result<std::pair<std::string, std::string>, std::string> expected;
    };
    const Case cases[] = {
        {"coreaudio:A", std::pair<std::string, std::string>{"coreaudio:A", "Alpha"}},
        {"no colon", fail(std::string("Invalid computer microphone device ID"))},
        {"alsa:A", fail(std::string("Invalid computer microphone device ID"))},
        {"coreaudio:missing", fail(std::string("The selected computer microphone is unavailable"))},
        {"coreaudio:nd", fail(std::string("The selected computer microphone is unavailable"))},
        {"coreaudio:out", fail(std::string("The selected computer microphone is unavailable"))},
        // The host parses in any case, but the stored id must be the device's own.
        {"CoreAudio:A", fail(std::string("The selected microphone ID did not round-trip through the audio host"))},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_explicit_selection(c.id), c.expected) << c.id;

    // The device is still found by uid lookup, but reading its uid for the identity fails, which
    // gives the stable-id text.
    m_world.faults().fail("audio.uid", "A", "uid unreadable");
    EXPECT_EQ(validate_explicit_selection("coreaudio:A"), fail(std::string("The selected microphone has no stable device ID")));
}

TEST_F(SelectionTest, ResolvingForCaptureFallsBackToTheSystemDefault) {
    plug_the_usual_devices();
    struct Case {
        ComputerMicrophoneSelection selection;
        std::string name;
        std::optional<std::string> stable_id;
        std::optional<std::string_view> fallback;
        bool uses_default;
    };
    const Case cases[] = {
        {{}, "Zed", "coreaudio:z", std::nullopt, true},
        {chosen("coreaudio:A"), "Alpha", "coreaudio:A", std::nullopt, false},
        {chosen("COREAUDIO:a"), "alpha", "coreaudio:a", std::nullopt, false},
        {chosen("coreaudio:usb", "USB Mic"), "Zed", "coreaudio:z", "selected_device_unavailable", true},
        {chosen("coreaudio:nd"), "Zed", "coreaudio:z", "selected_device_unavailable", true},
        {chosen("garbage"), "Zed", "coreaudio:z", "selected_device_unavailable", true},
    };
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        auto resolved = resolve_input_device(c.selection);
        ASSERT_TRUE(resolved) << c.selection.device_id.value_or("default");
        EXPECT_EQ(resolved->name, c.name);
        EXPECT_EQ(resolved->stable_id, c.stable_id);
        EXPECT_EQ(resolved->fallback_reason, c.fallback);
        EXPECT_EQ(resolved->uses_system_default, c.uses_default);
        // Dropping the 10 characters of "coreaudio:" leaves the uid, checking that the opened
        // device is the one named by stable_id.
        EXPECT_EQ(resolved->device->uid(), c.stable_id->substr(10));
        EXPECT_EQ(resolved->config.sample_rate, 48000u);
        // The warning is logged exactly in the cases that fall back from an explicit choice.
        EXPECT_EQ(capture.sink().contains("Configured computer microphone is unavailable; using the current system default"),
                  c.fallback.has_value());
    }
}

TEST_F(SelectionTest, NoUsableMicrophoneIsReportedByPermission) {
    // The only device lacks a default configuration, so resolution has no usable device whatever
    // the authorization.
    auto no_default = device("z", "Zed", true);
    no_default.has_default_config = false;
    m_world.audio_devices_sim().set_devices({no_default});
    const std::pair<MicrophoneAuthorization, error::UserFacingErrorCode> cases[] = {
        {MicrophoneAuthorization::denied, error::UserFacingErrorCode::mic_permission_denied},
        {MicrophoneAuthorization::restricted, error::UserFacingErrorCode::mic_permission_denied},
        {MicrophoneAuthorization::authorized, error::UserFacingErrorCode::mic_not_found},
        {MicrophoneAuthorization::not_determined, error::UserFacingErrorCode::mic_not_found},
    };
    for (auto [authorization, code] : cases) {
        m_world.audio_devices_sim().set_authorization(authorization);
        auto resolved = resolve_input_device(chosen("coreaudio:z"));
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code(), code);
        // The technical detail names the missing device whatever code the permission chose.
        EXPECT_NE(resolved.error().technical_detail().find("no usable computer input device"), std::string::npos);
    }
}

TEST_F(SelectionTest, TheStoredChoiceIsReadTrimmedAndABrokenFileMeansTheDefault) {
    plug_the_usual_devices();
    config::AppConfig config;
    // Padding is trimmed and an all-space name becomes absent, matching a selection with no stored
    // name.
    config.computer_microphone_device_id = "  coreaudio:A ";
    config.computer_microphone_device_name = "   ";
    EXPECT_EQ(ComputerMicrophoneSelection::from_config(config), chosen("coreaudio:A"));
    config.computer_microphone_device_id = " ";
    EXPECT_FALSE(ComputerMicrophoneSelection::from_config(config).is_explicit());

    // Written as a file so resolve_configured_input_device goes through the real configuration
    // load.
    write_config(R"({"computer_microphone_device_id": "coreaudio:A", "computer_microphone_device_name": "Alpha"})");
    auto resolved = resolve_configured_input_device();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->stable_id, "coreaudio:A");

    // Unparsable JSON loads as defaults, so resolution uses the system default Zed instead of
    // failing.
    write_config("{ not json");
    resolved = resolve_configured_input_device();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->stable_id, "coreaudio:z");
    EXPECT_TRUE(resolved->uses_system_default);
}

}  // namespace
}  // namespace vk::computer_microphone
