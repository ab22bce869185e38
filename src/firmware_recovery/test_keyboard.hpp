/*
 * Sets up a simulated keyboard before each test. The serial face gets the test loader and is
 * attached under two port names with a default vendor id. Its flash is laid out as a legacy
 * keyboard, and an operation is begun. inspect puts the face back into download mode, connects,
 * and hands the connection, the release's bundle and the operation id to the inspection under
 * test; commands lists what the face recorded.
 */
#pragma once
// For the tests: a keyboard in download mode on a pseudo-terminal (the serial
// face with the test loader, under the names a system gives one USB port),
// the flash of a legacy keyboard, the recovery control and a release.

#include "esp_flasher/test_support.hpp"
#include "firmware_recovery/inspection.hpp"
#include "firmware_recovery/test_bootstrap.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_recovery::testing {

using peers::keyboard::SerialChip;
using peers::keyboard::SerialFace;
using peers::keyboard::SerialRecord;
using peers::keyboard::SerialScript;

// ---- a keyboard in download mode on a pseudo-terminal

class KeyboardFixture : public ::testing::Test {
public:
    void SetUp() override {
        control->loader = esp_flasher::testing::test_loader();
        attach("/dev/cu.usbmodem1101", *face);
        attach("/dev/tty.usbmodem1101", *face);
        lay_out_flash(*face);
        op = begin();
    }

    // ASSERT_TRUE returns only from attach on failure, not from SetUp, so SetUp goes on laying out
    // flash after a failed attach.
    void attach(const std::string& name, const SerialFace& f, std::optional<std::uint16_t> vid = 0x303A) {
        ASSERT_TRUE(world.serial_sim().attach({name, vid, f.slave_path()}));
    }

    // The legacy layout, the release's second allowed image, kept ranges with contents.
    void lay_out_flash(SerialFace& f) {
        f.put_flash(0x8000, partition_table(expected_legacy_partitions()));
        // The second allowed legacy image sits at 0x10000, the address legacy_json lists, so
        // inspection finds a recognised official program.
        f.put_flash(0x10000, to_vector(release.legacy[1].bytes));
        f.put_flash(0x9000, to_vector(bytes_of(0x6000, 21)));
        f.put_flash(0xF000, to_vector(bytes_of(0x800, 22)));
        f.put_flash(0x310000, to_vector(bytes_of(0x20000, 23)));
        f.put_flash(0x3A0000 + 0x1000, to_vector(bytes_of(0x100, 24)));
    }

    std::uint64_t begin() {
        // fetch_add returns the previous generation, so the id is the new one: from 0 the first id
        // is 1, and the snapshot records it.
        const std::uint64_t id = control->io_generation.fetch_add(1) + 1;
        auto guard = control->lock_state();
        guard->snapshot.operation_id = id;
        guard->snapshot.phase = FirmwareRecoveryPhase::waiting_for_boot;
        return id;
    }

    VerifiedBootstrapBundle bundle() const {
        const std::string text = release.manifest().text();
        auto manifest = json::parse<BootstrapManifest>(text);
        EXPECT_TRUE(manifest);
        // The bundle is parsed straight from the unsigned manifest text, with segments paired with
        // the release's bytes in manifest order; no signature is checked.
        VerifiedBootstrapBundle out{*manifest, {}};
        for (std::size_t i = 0; i < 4; ++i) {
            const BootstrapSegment& s = manifest->segments[i];
            out.segments.push_back({s.name, s.sha256, s.url, s.address, s.size, to_vector(release.segments[i])});
        }
        return out;
    }

    FirmwareResult<FirmwareRecoverySession> inspect(
        std::optional<firmware_update::FirmwareRepairAuthorization> authorization = std::nullopt) {
        // Re-entering download mode on each call lets one test inspect several times; a connection
        // error is returned unchanged.
        face->reenter_download_mode();
        auto connection = connect_recovery_flasher(control->loader);
        if (!connection) return std::unexpected(connection.error());
        return inspect_connected_recovery_device(std::move(*connection), bundle(), std::move(authorization), control, op);
    }

    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const SerialRecord& r : face->records()) out.push_back(r.command);
        return out;
    }

    platform::sim::testing::TempDir dir;
    platform::sim::World world{platform::sim::World::Options{.home = dir.path()}};
    platform::ScopedInstall installed{world};
    std::unique_ptr<SerialFace> face = esp_flasher::testing::start_face();
    sync::Shared<FirmwareRecoveryControl> control;
    BootstrapRelease release;
    std::uint64_t op = 0;
};

}  // namespace vk::firmware_recovery::testing
