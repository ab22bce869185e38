// The keyboard page's status read as a command on the real clock, over
// Bluetooth LE and over USB, and the full-size content bundle pushed over
// GATT, with the simulated keyboard answering at once. Reported as
// median_ms / max_ms.

#include "ai_keyboard_content/bundle.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_device/gatt.hpp"
#include "ai_keyboard_management/ble.hpp"
#include "ai_keyboard_management/commands.hpp"
#include "base/async/runtime.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/gatt_management_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/management_model.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace device = vk::ai_keyboard_device;
namespace management = vk::ai_keyboard_management;
namespace kb = vk::peers::keyboard;
using Clock = std::chrono::steady_clock;

// Median is the sorted value at n/2, and the maximum is the last value. With 20 samples, the
// median is index 10.
void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

const std::string HOME = "/tmp/vk-bench-keyboard-management-home";

struct Fixture {
    // Writes a shell script that prints a single device record with the given transport and
    // installs it as the world's hidutil. It then powers on Bluetooth and adds the keyboard
    // peripheral.
    explicit Fixture(std::string_view transport) {
        std::filesystem::create_directories(HOME);
        const auto hidutil = std::filesystem::path(HOME) / "hidutil";
        {
            std::ofstream out(hidutil);
            out << "#!/bin/sh\necho '{\"type\":\"device\",\"VendorID\":12346,\"ProductID\":4102,\"Transport\":\"" << transport
                << "\",\"Product\":\"Vellumkey AI\",\"IORegistryEntryID\":42}'\n";
        }
        ::chmod(hidutil.c_str(), 0755);
        world.system_tools_sim().set_path(vk::platform::Tool::hidutil, hidutil);
        ble.set_state(vk::platform::bt::ManagerState::powered_on);
        ble.add_peripheral(kb::keyboard_gatt_peripheral());
    }
    ~Fixture() { rt->shutdown(); }

    template <class T>
    T run(vk::async::Task<T> task) {
        auto r = rt->block_on(std::move(task));
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }

    vk::platform::sim::World world{vk::platform::sim::World::Options{.home = HOME}};
    vk::platform::ScopedInstall installed{world};
    vk::platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    std::unique_ptr<vk::async::Runtime> rt = std::move(*vk::async::Runtime::create({.name = "bench", .threads = 2}));
    // The manager and the model are declared after the runtime, so the runtime exists when the
    // manager takes its executor.
    std::shared_ptr<device::AiKeyboardDeviceManager> manager = device::AiKeyboardDeviceManager::create(
        {.initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
    std::shared_ptr<kb::ManagementModel> model = std::make_shared<kb::ManagementModel>();
};

// Times one complete status-read command on the real clock. It throws if no status comes back.
double read_once(Fixture& f) {
    const auto start = Clock::now();
    auto read = f.run(management::read_config_status_for_command(
        "Vellumkey AI", management::ManagementContext{f.manager, &vk::time::system_clock()}));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!read || !read->status) throw std::runtime_error("the status read failed");
    return ms;
}

void BM_BluetoothStatusReadCommand(benchmark::State& state) {
    Fixture f("Bluetooth Low Energy");
    // The face serves the shared model over GATT for as long as this benchmark runs.
    kb::GattManagementFace face(f.ble, std::string(kb::KEYBOARD_BLE_UUID), f.model);
    (void)read_once(f);  // the manager meets the keyboard
    std::vector<double> ms;
    for (auto _ : state) ms.push_back(read_once(f));
    report(state, std::move(ms));
}
BENCHMARK(BM_BluetoothStatusReadCommand)->Iterations(20)->Unit(benchmark::kMillisecond);

// No untimed read comes first, so the first USB read is among the timed samples.
void BM_UsbStatusReadCommand(benchmark::State& state) {
    Fixture f("USB");
    // The HID face answers from the same shared model as the Bluetooth face.
    kb::HidFace face(f.world.hid_sim(), kb::keyboard_usb_info());
    face.attach_model(f.model);
    std::vector<double> ms;
    for (auto _ : state) ms.push_back(read_once(f));
    report(state, std::move(ms));
}
BENCHMARK(BM_UsbStatusReadCommand)->Iterations(40)->Unit(benchmark::kMillisecond);

// The largest configuration the content path takes: 64 KiB of fixed texts
// (42 of 1536 bytes and one of 1024) and settings padded to near 16 KiB.
std::string full_size_config() {
    // Keys K1 to K42 hold 384 four-byte characters (1536 bytes) each, and K43 holds 256 characters
    // (1024 bytes).
    std::string keys;
    for (int i = 0; i < 43; ++i) {
        if (i > 0) keys += ",";
        std::string text;
        // Four-byte characters: 1536 bytes are 384 characters, within the per-text count.
        for (int n = 0; n < (i < 42 ? 384 : 256); ++n) text += "\xF0\x9F\x98\x80";
        keys += fmt::format(R"("K{}":{{"press":{{"text":"{}"}}}})", i + 1, text);
    }
    // Only the length of the Wi-Fi SSID varies. The padding is what brings the settings to the
    // size limit.
    auto config = [&](std::size_t pad) {
        return fmt::format(R"({{"schema":"ai_keyboard.v1","wifi_ssid":"{}","profiles":[{{"keys":{{{}}}}}]}})",
                           std::string(pad, 'w'), keys);
    };
    // Binary search for the largest padding the encoder accepts. `low` is an accepted size and
    // `high` a rejected one or the bound, and the search ends when they are one apart.
    std::size_t low = 0;
    std::size_t high = vk::ai_keyboard_content::MAX_BUNDLE_JSON;
    while (low + 1 < high) {
        const std::size_t mid = (low + high) / 2;
        (vk::ai_keyboard_content::encode_with_text_limit(config(mid), vk::ai_keyboard_content::LARGE_TEXT_LIMIT) ? low
                                                                                                                 : high) = mid;
    }
    return config(low);
}

void BM_FullSizeBundleOverGatt(benchmark::State& state) {
    Fixture f("Bluetooth Low Energy");
    // The model reports content support and the large per-text limit, so the keyboard accepts the
    // full-size texts.
    kb::StatusFields s;
    s.content_v1 = true;
    s.fixed_text_max_bytes = vk::ai_keyboard_content::LARGE_TEXT_LIMIT;
    f.model->set_status(s);
    f.model->set_content_store(6, 0, 10);
    kb::GattManagementFace face(f.ble, std::string(kb::KEYBOARD_BLE_UUID), f.model);
    const std::string config = full_size_config();
    std::vector<double> ms;
    std::size_t frames = 0;
    for (auto _ : state) {
        // Acquiring the session happens before the clock starts, so each sample covers only the
        // push.
        auto session = f.run(f.manager->acquire(std::chrono::seconds(15), "Vellumkey AI", "配置", device::keyboard_uuid(2)));
        if (!session) throw std::runtime_error(session.error().error.display_text());
        bool write_started = false;
        const auto start = Clock::now();
        auto pushed = f.run(management::push_config_json_inner("Vellumkey AI", "配置", config, *session, &write_started,
                                                               vk::time::system_clock()));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A push without content proof throws. The frame count comes from the last push.
        if (!pushed || !pushed->content) throw std::runtime_error(pushed ? "no proof" : pushed.error().display_text());
        frames = pushed->chunks;
    }
    // The config size and frame count are reported alongside the timings.
    state.counters["config_bytes"] = static_cast<double>(config.size());
    state.counters["frames"] = static_cast<double>(frames);
    report(state, std::move(ms));
}
// Each push sends the whole bundle, so only three samples are taken.
BENCHMARK(BM_FullSizeBundleOverGatt)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
