// The Bluetooth LE library over the simulated world answering at once: a
// notification from the delegate queue to a stream reader at 10,000 a second,
// a write with response, and a connect with discovery of a one-service
// peripheral. Latencies are reported as median_us / p99_us counters.

#include "tidewire/tidewire.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "platform/sim/world.hpp"

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tidewire::Uuid;
namespace api = tidewire::api;

// KBD names the peripheral in its spec and in every later notify, drop and set_system_connected
// call, so all of them address the same simulated device.
constexpr std::string_view KBD = "5a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view SVC = "7d2f4d10-6f6b-4a2d-8b01-6d4653320001";
// Appends n as two zero-padded digits to a fixed prefix, so chr(6) ends in "...6d4653320006"; n
// from 2 to 8 gives seven distinct characteristic identifiers.
std::string chr(int n) { return fmt::format("7d2f4d10-6f6b-4a2d-8b01-6d46533200{:02}", n); }
Uuid U(std::string_view text) { return *Uuid::parse(text); }

// Sender and reader both take their times from this steady clock, so subtracting one from the
// other gives a latency in nanoseconds.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Takes the samples by value so it can sort them in place; with 2,000 samples the median is index
// 1,000 and p99 is index 1,980, with 50 samples p99 is index 49 (the last), and with no samples no
// counters are set.
void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A connected world with the keyboard-like peripheral and the library on a
// two-thread runtime.
struct Fixture {
    // The members are initialised in declaration order (world, install, ble, rt) before this body
    // runs, so the simulated radio and the runtime already exist here.
    Fixture() {
        ble.set_state(vk::platform::bt::ManagerState::powered_on);
        vk::platform::sim::BlePeripheralSpec spec{.uuid = std::string(KBD), .name = "Vellumkey AI", .connected = true};
        vk::platform::sim::BleServiceSpec service{.uuid = std::string(SVC)};
        for (int n = 2; n <= 8; ++n) {
            // Characteristic 6 gets a different property mask from the others; it is the one the
            // notification benchmark subscribes to.
            service.characteristics.push_back({.uuid = chr(n), .properties = n == 6 ? 0x10u : 0x0au,
                                               .value = vk::platform::bt::Bytes{0}});
        }
        spec.services.push_back(std::move(service));
        ble.add_peripheral(std::move(spec));
        // Uses the first adapter reported; at(0) throws if the list is empty.
        auto adapters = run(tidewire::Manager().adapters());
        adapter.emplace(adapters->at(0));
        // retrieve() reads adapter, so the adapter has to be in place before this line.
        peripheral.emplace(retrieve());
    }
    // The destructor body runs before any member is destroyed, so the runtime stops while the
    // peripheral and adapter it serves are still alive.
    ~Fixture() { rt->shutdown(); }

    template <class T>
    T run(vk::async::Task<T> task) {
        // Throws on a failure of the outer result only; the returned value may itself be a result,
        // which callers such as retrieve and connect check.
        auto r = rt->block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().text);
        return std::move(*r);
    }
    tidewire::Peripheral retrieve() {
        auto published = run(adapter->retrieve_connected_peripherals_with_publication({U(SVC)}));
        if (!published) throw std::runtime_error(published.error().display());
        // Returns the first peripheral the adapter now lists; if there are none, the loop does not
        // run and the throw below is reached.
        for (auto& p : adapter->peripherals()) return p;
        throw std::runtime_error("not retrieved");
    }
    void connect() {
        auto connected = run(peripheral->connect_with_services({U(SVC)}));
        if (!connected) throw std::runtime_error(connected.error().display());
    }
    api::Characteristic characteristic(int n) const {
        for (const auto& c : peripheral->characteristics()) {
            // Linear search comparing parsed identifiers; a characteristic that is not found
            // throws.
            if (c.uuid == U(chr(n))) return c;
        }
        throw std::runtime_error("no characteristic");
    }

    vk::platform::sim::World world{vk::platform::sim::World::Options{.home = "/tmp/vk-bench-tidewire-home"}};
    vk::platform::ScopedInstall installed{world};
    vk::platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    std::unique_ptr<vk::async::Runtime> rt = std::move(*vk::async::Runtime::create({.name = "bench", .threads = 2}));
    std::optional<tidewire::Adapter> adapter;
    std::optional<tidewire::Peripheral> peripheral;
};

// Each value carries its sequence number and send time; the reader records
// arrival minus send. The simulated system reads the characteristic's value
// when its callback runs, so a callback that ran late reports a newer value
// (counted as skipped_by_system); lag_reports counts the library's own
// lagged-reader warnings.
void BM_NotificationToStream(benchmark::State& state) {
    // Collects warn-level log lines so that the library's lag warnings can be counted once the run
    // has finished.
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    Fixture f;
    f.connect();
    const auto c = f.characteristic(6);
    // At one value every 100 µs, 20,000 values take about two seconds.
    constexpr int COUNT = 20'000;
    std::vector<double> latencies;
    latencies.reserve(COUNT);
    std::atomic<int> received{0};
    std::atomic<int> out_of_order{0};
    auto stream = std::make_shared<tidewire::NotificationStream>(f.peripheral->notifications());
    if (!f.run(f.peripheral->subscribe(c))) throw std::runtime_error("subscribe");
    for (auto _ : state) {
        // The coroutine lambda captures nothing and takes its state as parameters, because
        // parameters are copied into the coroutine frame and so outlive the temporary lambda.
        auto reader = f.rt->spawn([](std::shared_ptr<tidewire::NotificationStream> s, std::vector<double>* out,
                                     std::atomic<int>* n, std::atomic<int>* disorder) -> vk::async::Task<void> {
            std::int64_t expected = 0;
            while (expected < COUNT) {
                auto v = co_await s->next();
                if (!v) co_return;
                const std::int64_t arrived = now_ns();
                std::int64_t seq = 0;
                std::int64_t sent = 0;
                // Bytes 0–7 hold the sequence number and bytes 8–15 the send time, mirroring the
                // layout the sender writes below.
                std::memcpy(&seq, v->value.data(), 8);
                std::memcpy(&sent, v->value.data() + 8, 8);
                if (seq < expected) continue;  // the same value again
                // For example, with expected 5 and seq 8, three values were overwritten before
                // delivery, so the count rises by 3 and expected becomes 9.
                if (seq != expected) disorder->fetch_add(static_cast<int>(seq - expected));
                expected = seq + 1;
                out->push_back(static_cast<double>(arrived - sent) / 1000.0);
                n->fetch_add(1);
            }
        }(stream, &latencies, &received, &out_of_order));
        // Paced at 10,000 a second.
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < COUNT; ++i) {
            // Sleeping until an absolute deadline keeps the schedule from drifting when one send
            // runs late.
            std::this_thread::sleep_until(start + std::chrono::microseconds(100 * i));
            vk::platform::bt::Bytes value(16);
            const std::int64_t sent = now_ns();
            std::memcpy(value.data(), &i, 8);
            std::memcpy(value.data() + 8, &sent, 8);
            f.ble.notify(KBD, chr(6), std::move(value));
        }
        (void)reader.wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["per_second"] = COUNT / seconds;
    }
    state.counters["skipped_by_system"] = out_of_order.load();
    std::size_t lags = 0;
    // Each captured line that contains "lagged" adds one.
    for (const auto& line : capture.sink().lines()) lags += line.text.find("lagged") != std::string::npos;
    state.counters["lag_reports"] = static_cast<double>(lags);
    report(state, std::move(latencies));
}
BENCHMARK(BM_NotificationToStream)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteWithResponse(benchmark::State& state) {
    Fixture f;
    f.connect();
    const auto c = f.characteristic(3);
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The time includes the block_on round trip through the runtime and is recorded before the
        // result is checked.
        auto written = f.run(f.peripheral->write(c, {1, 2, 3, 4}, api::WriteType::WithResponse));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!written) throw std::runtime_error(written.error().display());
    }
    report(state, std::move(us));
}
BENCHMARK(BM_WriteWithResponse)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Each round retires the instance (a drop), retrieves the next one and
// measures its connect with discovery alone.
void BM_ConnectWithDiscovery(benchmark::State& state) {
    Fixture f;
    std::vector<double> us;
    for (auto _ : state) {
        state.PauseTiming();
        // In the first round the fixture's peripheral has not yet connected and has no services,
        // so there is nothing to drop.
        if (!f.peripheral->services().empty()) {
            const auto token = f.peripheral->lifecycle_token();
            f.ble.drop(KBD);
            while (f.peripheral->lifecycle_token() == token) std::this_thread::sleep_for(std::chrono::microseconds(50));
            // Makes the peripheral connected at the system level again, so that retrieve() finds
            // it.
            f.ble.set_system_connected(KBD, true);
            f.peripheral.emplace(f.retrieve());
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        f.connect();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, std::move(us));
}
BENCHMARK(BM_ConnectWithDiscovery)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
