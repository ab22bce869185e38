#pragma once
// For the tests of the Bluetooth audio link and stream: the simulated world
// over a fresh home (the microphone lease's folder) on a manual clock, the
// keyboard's GATT face with its Bluetooth audio face, a GATT manager and a
// stream slot of the test's own, and a driven runtime with waits bounded in
// real time.

#include "ai_keyboard_audio/ble/link.hpp"
#include "ai_keyboard_device/threads_testing.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vk::ai_keyboard_audio::ble::testing {

namespace kb = peers::keyboard;
using namespace std::chrono_literals;

class BleAudioTest : public ::testing::Test {
protected:
    BleAudioTest() { ble.set_state(platform::bt::ManagerState::powered_on); }
    ~BleAudioTest() override {
        // A failing test shows what the stream logged.
        if (HasFailure()) {
            for (const auto& l : capture.sink().lines()) std::fprintf(stderr, "  log: %s\n", l.text.c_str());
        }
        face.reset();
        rt->shutdown();
    }

    // The keyboard with its audio face.
    void add_keyboard(kb::BleAudioScript script = {}, kb::GattFaceOptions gatt = {}) {
        ble.add_peripheral(kb::keyboard_gatt_peripheral(std::move(gatt)));
        face.emplace(ble, clock, rt->executor(), std::move(script));
    }

    // Runs the runtime and the simulated system's queues until nothing is left
    // to do and the threads of the test (the Bluetooth library's worker among
    // them) have come to rest.
    void settle() {
        threads.settle([this] {
            ble.settle();
            return rt->run_until_idle() != 0;
        });
    }
    // Drives the runtime until `done` holds (at most 20 s of real time).
    bool eventually(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            ble.settle();
            if (rt->run_until_idle() == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void advance(time::Duration d) {
        clock.advance(d, [this] { settle(); });
        settle();
    }
    // Moves the clock in steps of `step`, running `each` after every step.
    void advance_in(time::Duration total, time::Duration step, const std::function<void()>& each = {}) {
        for (time::Duration done{}; done < total; done += step) {
            advance(step);
            if (each) each();
        }
    }
    template <class T>
    T run(async::Task<T> task) {
        auto h = rt->spawn(std::move(task));
        settle();
        if (!eventually([&] { return h.is_finished(); })) throw std::runtime_error("task still running");
        auto r = h.try_join();
        if (!r || !*r) throw std::runtime_error("task failed");
        return std::move(r->value());
    }

    [[nodiscard]] std::size_t lines(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture.sink().lines()) n += l.text.find(text) != std::string::npos;
        return n;
    }

    ai_keyboard_device::testing::ThreadsAtRest threads;
    log::ScopedCapture capture{log::Level::trace};
    time::ManualClock clock;
    platform::sim::testing::InstalledWorld installed{&clock};
    platform::sim::BluetoothSim& ble = installed.world().bluetooth_sim();
    std::unique_ptr<async::Runtime> rt = async::Runtime::driven("ble-audio");
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices =
        ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
    std::shared_ptr<async::Mutex<>> owner = std::make_shared<async::Mutex<>>();
    BleAudioEnvironment env{rt->executor(), &clock, devices, owner, 7};
    std::optional<kb::BleAudioFace> face;
};

}  // namespace vk::ai_keyboard_audio::ble::testing
