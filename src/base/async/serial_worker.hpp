#pragma once
// One thread that handles items one after the other, in the order they were
// queued, and that its owner stops and joins: the program's worker primitive
// for plain threads (a coordinator, a dispatch queue, a background writer).
//
//   auto worker = vk::async::SerialWorker<std::string>::start(
//       {.name = "diagnostic-log", .capacity = std::nullopt},
//       [&](std::string line) { write(line); });
//   if (!worker) return fail(worker.error());       // the thread did not start
//   auto tx = worker->sender();                      // copyable, any thread
//   (void)tx.try_send("one line");                   // never waits
//   worker->flush();                                 // everything before is handled
//   worker->stop();                                  // refuses new items, works off the rest
//   worker->join();                                  // (the destructor does both)
//
// The queue is bounded (try_send refuses when full, blocking_send waits for
// room) or unbounded (try_send refuses only once stopped). The thread
// carries `name` as its OS name. A handler that throws is a fault: it goes to
// the fault hook, the worker ends, and what was still queued is dropped
// (sends fail from then on, flush() returns).

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "base/thread/thread.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vk::async {

struct SerialWorkerOptions {
    // The thread's name (the OS keeps thread::os_name of it).
    std::string name;
    // A bounded queue of this many items; unbounded when unset.
    std::optional<std::size_t> capacity = std::nullopt;
    thread::SpawnOptions thread = {};
};

template <class T>
class SerialWorker {
    struct Flushed {};
    // An item, or a flush marker answered when the thread reaches it.
    struct Entry {
        std::optional<T> item;
        std::optional<OneshotSender<Flushed>> flushed;
    };
    using Tx = std::variant<BoundedSender<Entry>, UnboundedSender<Entry>>;
    using Rx = std::variant<BoundedReceiver<Entry>, UnboundedReceiver<Entry>>;

public:
    using Handler = std::move_only_function<void(T)>;

    // The producers' end: copyable, usable from any thread. A sender does not
    // keep the worker running; stop() ends it regardless.
    class Sender {
    public:
        // Never waits. "full" (bounded queue) or "closed" (stopped) hands the item back.
        Result<void, TrySendError<T>> try_send(T item) {
            return std::visit(
                [&](auto& tx) -> Result<void, TrySendError<T>> {
                    auto r = send_now(tx, Entry{std::move(item), std::nullopt});
                    if (r) return {};
                    const auto reason = r.error().is_full() ? TrySendError<T>::Reason::full : TrySendError<T>::Reason::closed;
                    return std::unexpected(TrySendError<T>{reason, std::move(*r.error().value.item)});
                },
                m_tx);
        }
        // Plain threads outside a runtime: waits for room in a bounded queue
        // (never waits on an unbounded one). Fails, handing the item back, once stopped.
        Result<void, SendError<T>> blocking_send(T item) {
            auto r = send_waiting(Entry{std::move(item), std::nullopt});
            if (r) return {};
            return std::unexpected(SendError<T>{std::move(*r.error().value.item)});
        }
        [[nodiscard]] bool is_closed() const {
            return std::visit([](const auto& tx) { return tx.is_closed(); }, m_tx);
        }

    private:
        friend class SerialWorker;
        explicit Sender(Tx tx) : m_tx(std::move(tx)) {}

        static Result<void, TrySendError<Entry>> send_now(BoundedSender<Entry>& tx, Entry e) {
            return tx.try_send(std::move(e));
        }
        static Result<void, TrySendError<Entry>> send_now(UnboundedSender<Entry>& tx, Entry e) {
            auto r = tx.send(std::move(e));
            if (r) return {};
            return std::unexpected(TrySendError<Entry>{TrySendError<Entry>::Reason::closed, std::move(r.error().value)});
        }
        Result<void, SendError<Entry>> send_waiting(Entry e) {
            if (auto* bounded = std::get_if<BoundedSender<Entry>>(&m_tx)) return bounded->blocking_send(std::move(e));
            return std::get<UnboundedSender<Entry>>(m_tx).send(std::move(e));
        }

        Tx m_tx;
    };

    // Starts the thread. Fails with the thread's spawn error (code
    // "thread_spawn", the system's text); the handler is then dropped unused.
    [[nodiscard]] static Result<SerialWorker> start(SerialWorkerOptions options, Handler handler) {
        auto [tx, rx] = make_queue(options.capacity);
        auto receiver = std::make_shared<Rx>(std::move(rx));
        auto thread = thread::Thread::spawn(options.name, options.thread,
                                            [receiver, handler = std::move(handler)]() mutable {
                                                run(*receiver, handler);
                                            });
        if (!thread) return std::unexpected(std::move(thread).error());
        return SerialWorker(Sender(std::move(tx)), std::move(receiver), std::move(*thread));
    }

    // Stops and joins.
    ~SerialWorker() {
        stop();
        join();
    }
    SerialWorker(SerialWorker&&) noexcept = default;
    SerialWorker& operator=(SerialWorker&& o) noexcept {
        if (this != &o) {
            stop();
            join();
            m_sender = std::move(o.m_sender);
            m_receiver = std::move(o.m_receiver);
            m_thread = std::move(o.m_thread);
        }
        return *this;
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    [[nodiscard]] Sender sender() const { return m_sender; }
    Result<void, TrySendError<T>> try_send(T item) { return m_sender.try_send(std::move(item)); }
    Result<void, SendError<T>> blocking_send(T item) { return m_sender.blocking_send(std::move(item)); }

    // Blocks until every item queued before the call has been handled, or the
    // worker has ended. Plain threads only, never from the handler itself.
    void flush() {
        auto [done, wait] = oneshot<Flushed>();
        if (!m_sender.send_waiting(Entry{std::nullopt, std::move(done)})) return;
        (void)wait.blocking_recv();
    }

    // Refuses new items from now on; the thread handles what is queued and
    // ends. Idempotent, any thread (the handler included).
    void stop() {
        if (!m_receiver) return;
        std::visit([](auto& rx) { rx.close(); }, *m_receiver);
    }
    // Waits for the thread's end (after stop(), or after a fault ended it).
    // Never from the handler itself.
    void join() { m_thread.join(); }

    [[nodiscard]] bool joinable() const { return m_thread.joinable(); }
    [[nodiscard]] bool is_stopped() const { return m_sender.is_closed(); }
    [[nodiscard]] const std::string& name() const { return m_thread.name(); }

private:
    SerialWorker(Sender sender, std::shared_ptr<Rx> receiver, thread::Thread thread)
        : m_sender(std::move(sender)), m_receiver(std::move(receiver)), m_thread(std::move(thread)) {}

    static std::pair<Tx, Rx> make_queue(std::optional<std::size_t> capacity) {
        if (capacity) {
            auto [tx, rx] = bounded<Entry>(*capacity);
            return {Tx(std::move(tx)), Rx(std::move(rx))};
        }
        auto [tx, rx] = unbounded<Entry>();
        return {Tx(std::move(tx)), Rx(std::move(rx))};
    }

    static void run(Rx& receiver, Handler& handler) {
        // However the loop ends (stopped, or a fault in the handler), later
        // sends fail and queued flush markers are answered by being dropped.
        struct Closer {
            Rx& rx;
            ~Closer() {
                std::visit(
                    [](auto& r) {
                        r.close();
                        while (r.try_recv()) {
                        }
                    },
                    rx);
            }
        } closer{receiver};
        while (auto entry = std::visit([](auto& rx) { return rx.blocking_recv(); }, receiver)) {
            if (entry->flushed) {
                (void)std::move(*entry->flushed).send(Flushed{});
                continue;
            }
            handler(std::move(*entry->item));
        }
    }

    Sender m_sender;
    std::shared_ptr<Rx> m_receiver;
    thread::Thread m_thread;
};

}  // namespace vk::async
