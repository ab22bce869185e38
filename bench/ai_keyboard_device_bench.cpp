// Keyboard GATT session acquisition over the simulated world answering at
// once: with the session cached, and the first one of a manager (platform
// start, publication, connect with discovery). Reported as median_us / p99_us.

#include "ai_keyboard_device/device_manager.hpp"

#include "base/async/runtime.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

namespace device = vk::ai_keyboard_device;
using Clock = std::chrono::steady_clock;

// Median is the sorted value at n/2, and p99 is at n·99/100 capped at n−1. With 500 samples these
// are indices 250 and 495; with 20 samples they are 10 and 19.
void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Members initialize in declaration order: world, install, Bluetooth sim, then runtime. The body
// can therefore power the adapter on and add the keyboard peripheral before any manager exists.
struct Fixture {
    Fixture() {
        ble.set_state(vk::platform::bt::ManagerState::powered_on);
        ble.add_peripheral(vk::peers::keyboard::keyboard_gatt_peripheral());
    }
    // Shuts the runtime down before the members are destroyed.
    ~Fixture() { rt->shutdown(); }

    // Each call creates a fresh manager on the fixture's runtime with bridge mode off.
    std::shared_ptr<device::AiKeyboardDeviceManager> manager() {
        return device::AiKeyboardDeviceManager::create(
            {.initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
    }
    double acquire(const std::shared_ptr<device::AiKeyboardDeviceManager>& m) {
        const auto start = Clock::now();
        // The timing spans the whole blocking acquisition with a 15 s limit. A failed acquisition
        // throws and aborts the benchmark.
        auto r = rt->block_on(m->acquire(std::chrono::seconds(15), "", "状态读取", device::keyboard_uuid(3)));
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!r || !*r) throw std::runtime_error("acquisition failed");
        return us;
    }

    vk::platform::sim::World world{vk::platform::sim::World::Options{.home = "/tmp/vk-bench-keyboard-device-home"}};
    vk::platform::ScopedInstall installed{world};
    vk::platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    std::unique_ptr<vk::async::Runtime> rt = std::move(*vk::async::Runtime::create({.name = "bench", .threads = 2}));
};

void BM_AcquireCachedSession(benchmark::State& state) {
    Fixture f;
    auto m = f.manager();
    // The first acquisition is untimed, so every timed one reuses the cached session.
    f.acquire(m);
    std::vector<double> us;
    for (auto _ : state) us.push_back(f.acquire(m));
    report(state, std::move(us));
}
BENCHMARK(BM_AcquireCachedSession)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Each manager starts its own worker (which lives on), so the rounds are few.
void BM_AcquireFirstSession(benchmark::State& state) {
    Fixture f;
    std::vector<double> us;
    // A new manager per iteration makes each sample the full first acquisition.
    for (auto _ : state) us.push_back(f.acquire(f.manager()));
    report(state, std::move(us));
}
BENCHMARK(BM_AcquireFirstSession)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
