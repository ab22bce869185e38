// Costs of the async runtime's hot paths: one bounded-channel item between
// two threads, and an uncontended async-mutex lock/unlock.

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"

#include <benchmark/benchmark.h>

#include <thread>

using namespace vk::async;

namespace {

constexpr int BATCH = 100'000;

Task<long> drain(BoundedReceiver<int> rx) {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
}

// Producer: a task on one runtime awaiting send(); consumer: a task on another.
void BM_BoundedSendRecvTaskToTask(benchmark::State& state) {
    auto producer_rt = Runtime::create({.threads = 1});
    auto consumer_rt = Runtime::create({.threads = 1});
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = bounded<int>(capacity);
        auto consumer = (*consumer_rt)->spawn(drain(std::move(rx)));
        auto producer = (*producer_rt)->spawn([](BoundedSender<int> tx) -> Task<void> {
            for (int i = 0; i < BATCH; ++i) (void)co_await tx.send(i);
        }(std::move(tx)));
        (void)producer.wait();
        benchmark::DoNotOptimize(consumer.wait());
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_BoundedSendRecvTaskToTask)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Producer: a plain (real-time marked) thread spinning on try_send, as the
// audio callback does; consumer: a task on a runtime.
void BM_BoundedTrySendFromThread(benchmark::State& state) {
    auto consumer_rt = Runtime::create({.threads = 1});
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = bounded<int>(capacity);
        auto consumer = (*consumer_rt)->spawn(drain(std::move(rx)));
        std::thread producer([tx = std::move(tx)]() mutable {
            RealtimeScope realtime;
            for (int i = 0; i < BATCH; ++i) {
                while (!tx.try_send(i)) std::this_thread::yield();
            }
        });
        producer.join();
        benchmark::DoNotOptimize(consumer.wait());
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_BoundedTrySendFromThread)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// One task locking and unlocking a free mutex.
void BM_AsyncMutexUncontended(benchmark::State& state) {
    auto rt = Runtime::driven();
    Mutex<long> mutex{0};
    for (auto _ : state) {
        (void)rt->block_on([](Mutex<long>& m) -> Task<void> {
            for (int i = 0; i < BATCH; ++i) {
                auto g = co_await m.lock();
                ++*g;
            }
        }(mutex));
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_AsyncMutexUncontended)->Unit(benchmark::kMillisecond);

// The same with try_lock (no coroutine frame for the acquire).
void BM_AsyncMutexTryLock(benchmark::State& state) {
    Mutex<long> mutex{0};
    for (auto _ : state) {
        auto g = mutex.try_lock();
        ++**g;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncMutexTryLock);

}  // namespace
