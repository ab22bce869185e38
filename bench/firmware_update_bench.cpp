// One whole firmware install of a 3 MiB image (89,878 writes) over the
// simulated USB link, with the keyboard answering each request after 0 or
// 1 ms. Counters: the host's own cost per request (the time beyond what the
// keyboard spent waiting), the total and the keyboard's delays in seconds,
// and the progress calls.
#include "base/crypto/crypto.hpp"
#include "base/time/clock.hpp"
#include "firmware_update/transfer.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/firmware_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace {

using namespace vk;

void BM_InstallThreeMebibytes(benchmark::State& state) {
    // Arg 0 or 1 becomes the keyboard's per-request delay of 0 or 1 ms.
    const auto round_trip = std::chrono::milliseconds(state.range(0));
    firmware_update::VerifiedBundle bundle;
    bundle.image.resize(3u * 1024 * 1024);
    // The i / 4096 term shifts the byte pattern every 4 KiB, so blocks differ from one another.
    for (std::size_t i = 0; i < bundle.image.size(); ++i) bundle.image[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    bundle.catalog.manifest.version = "3.0.0";
    // 30 is above the unit's running and minimum sequence of 10, set below.
    bundle.catalog.manifest.release_seq = 30;
    // Size and SHA-256 are derived from the image itself, so the manifest agrees with the bytes
    // sent.
    bundle.catalog.manifest.image_size = static_cast<std::uint32_t>(bundle.image.size());
    bundle.catalog.manifest.image_sha256 = crypto::hex_lower(crypto::sha256(bundle.image));

    const auto home = std::filesystem::temp_directory_path() / "vk-bench-firmware-home";
    for (auto _ : state) {
        // Each iteration gets a fresh simulated world over the same home folder.
        platform::sim::World world(platform::sim::World::Options{.home = home});
        platform::ScopedInstall install(world);
        peers::keyboard::FirmwareUnit unit;
        unit.running_sequence = 10;
        unit.minimum_sequence = 10;
        peers::keyboard::FirmwareFace face(world.hid_sim(), peers::keyboard::keyboard_usb_info(), unit);
        peers::keyboard::FirmwareScript script;
        script.round_trip = round_trip;
        script.reboot_off = std::chrono::milliseconds(100);
        face.set_script(script);

        std::atomic<bool> cancel{false};
        std::size_t progress_calls = 0;
        // Up to the reboot: the time and requests of the conversation itself,
        // without the wait for the rebooted keyboard.
        std::chrono::steady_clock::time_point rebooting{};
        std::size_t requests_before_reboot = 0;
        time::Duration delay_before_reboot{0};
        // Runs on each phase report. The rebooting phase snapshots the time, the request count and
        // the accumulated delay, which splits the conversation from the reboot wait.
        const firmware_update::TransferProgressSink progress = [&](firmware_update::FirmwareUpdatePhase phase,
                                                                   std::uint32_t, std::string_view) {
            ++progress_calls;
            if (phase == firmware_update::FirmwareUpdatePhase::rebooting) {
                rebooting = std::chrono::steady_clock::now();
                requests_before_reboot = face.requests().size();
                delay_before_reboot = face.delay_spent();
            }
        };
        const auto start = std::chrono::steady_clock::now();
        auto result = firmware_update::transfer_firmware("Vellumkey AI", bundle, &cancel, progress, {});
        // total includes the wait for the rebooted keyboard, which conversation leaves out.
        const auto total = std::chrono::steady_clock::now() - start;
        // Any outcome other than Installed, including an error, stops the benchmark after this
        // iteration.
        if (!result || *result != firmware_update::TransferOutcome::Installed) {
            state.SkipWithError("the install did not complete");
            break;
        }
        // Time from the start to the reboot report; the keyboard's delays up to then are
        // subtracted below.
        const double conversation = std::chrono::duration<double>(rebooting - start).count();
        const double conversation_delays = std::chrono::duration<double>(delay_before_reboot).count();
        // Counts all requests, including any after the reboot, unlike requests_before_reboot.
        state.counters["requests"] = static_cast<double>(face.requests().size());
        state.counters["total_s"] = std::chrono::duration<double>(total).count();
        state.counters["peer_delay_s"] = std::chrono::duration<double>(face.delay_spent()).count();
        // Host cost per request. For example, a 92.7 s conversation with 89.9 s of keyboard delay
        // over 90,000 requests gives 2.8e6 / 90,000 ≈ 31 µs.
        state.counters["host_us_per_request"] =
            (conversation - conversation_delays) * 1e6 / static_cast<double>(requests_before_reboot);
        state.counters["progress_calls"] = static_cast<double>(progress_calls);
    }
}
// One install per argument; the counters hold that run's values.
BENCHMARK(BM_InstallThreeMebibytes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
