#pragma once
// A mailbox between threads: producers put items from any thread, a plain
// thread waits for them and takes them out. It keeps every item in order
// (MailboxKeep::all: a queue its taker empties in batches) or only the newest
// (MailboxKeep::latest: a put replaces what was not taken yet, so a slow
// taker only ever sees the latest state). SerialWorker is the primitive when
// the mailbox and its thread belong together; a Mailbox serves where the
// items outlive any one taker.
//
//   async::Mailbox<Report> latest(async::MailboxKeep::latest);
//   latest.put(report);                               // any thread, never waits
//   while (auto next = latest.take()) send(*next);   // until close()
//
// close() ends every wait for good; wake() makes the waits of take_all_unless
// look at their stop condition again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vk::async {

enum class MailboxKeep : std::uint8_t { all, latest };

template <class T>
class Mailbox {
public:
    explicit Mailbox(MailboxKeep keep) : m_keep(keep) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Stores `item` and wakes a waiting taker; false (the item dropped) once closed.
    bool put(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            if (m_keep == MailboxKeep::latest) m_items.clear();
            m_items.push_back(std::move(item));
        }
        m_changed.notify_one();
        return true;
    }

    // Blocks until an item is there and takes the oldest; none once closed
    // (even with items left).
    [[nodiscard]] std::optional<T> take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed || !m_items.empty(); });
        if (m_closed) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    // Blocks until something is there and takes all of it, in order; none as
    // soon as `stop()` holds or the mailbox is closed. `stop` is checked under
    // the mailbox's lock at every wake: set its condition, then call wake().
    template <class Stop>
    [[nodiscard]] std::optional<std::deque<T>> take_all_unless(Stop stop) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed || !m_items.empty() || stop(); });
        if (m_closed || stop()) return std::nullopt;
        return std::exchange(m_items, {});
    }

    // Takes what is there without waiting.
    [[nodiscard]] std::deque<T> try_take_all() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_items, {});
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    // Wakes every taker to look at its stop condition again.
    void wake() {
        { std::lock_guard lock(m_mutex); }
        m_changed.notify_all();
    }
    // Ends every wait, now and later; later puts are dropped.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    const MailboxKeep m_keep;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace vk::async
