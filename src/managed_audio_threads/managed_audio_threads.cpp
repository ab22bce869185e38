/*
 * Implements admission, reaping, liveness and cancelling over one mutex-guarded vector of
 * AudioWorker entries that every copy of the registry shares. spawn wraps the body so that the
 * thread itself sets its WorkerEnd flags, and pushes the entry while still holding the lock.
 * reap_finished reads those flags to pull ended entries out under the lock, then joins them after
 * releasing it. A poisoned lock makes spawn fail, makes reap and cancel do nothing, and makes
 * liveness report true.
 */
#include "managed_audio_threads/managed_audio_threads.hpp"

#include "base/log/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace vk::managed_audio_threads {

namespace {

// Marks the body's end on every road out of it; an escaping exception is a
// panic, handed on to the thread's fault hook.
WorkerBody recording_end(std::shared_ptr<WorkerEnd> end, WorkerBody body) {
    // mutable is needed because a move_only_function's unqualified call operator is non-const, so
    // body() cannot be called from a const lambda.
    return [end = std::move(end), body = std::move(body)]() mutable {
        try {
            body();
        } catch (...) {
            // panicked is stored before finished, so any reader whose acquire load sees finished
            // also sees panicked; the rethrow passes the exception on to the thread's fault
            // handling.
            end->panicked.store(true, std::memory_order_release);
            end->finished.store(true, std::memory_order_release);
            throw;
        }
        // Reached only on a normal return; this release store pairs with the acquire load in
        // finished().
        end->finished.store(true, std::memory_order_release);
    };
}

bool finished(const AudioWorker& worker) { return worker.end->finished.load(std::memory_order_acquire); }

}  // namespace

ManagedAudioThreads::ManagedAudioThreads(std::size_t slot_limit) : m_shared(std::make_shared<Shared>(slot_limit)) {}

Result<void, std::string> ManagedAudioThreads::spawn(std::uint64_t session_id, std::string name, CancelHook cancel,
                                                     WorkerBody body) const {
    auto guard = m_shared->workers.lock();
    // On refusal the hook and body are destroyed with the parameters, unrun.
    if (!guard) return fail(std::string(text::POISONED));
    std::vector<AudioWorker>& list = **guard;
    const std::size_t limit = m_shared->slot_limit;
    // Finished but unreaped entries still fill slots, so a caller must run reap_finished to free
    // them.
    if (list.size() >= limit) {
        VK_LOG_WARN("Audio worker admission busy: session={} worker={} occupied={} limit={}", session_id, name,
                    list.size(), limit);
        return fail(fmt::format(fmt::runtime(text::BUSY), limit));
    }
    auto end = std::make_shared<WorkerEnd>();
    // The thread starts under the lock, and reaping needs that lock, so a body that ends at once
    // is still pushed before any reap can look for it.
    auto thread = thread::Thread::spawn(name, {.stack_size = AUDIO_WORKER_STACK_BYTES},
                                        recording_end(end, std::move(body)));
    // Nothing is pushed; the wrapped body and the cancel hook are destroyed without running.
    if (!thread) return fail(fmt::format(fmt::runtime(text::SPAWN_FAILED), thread.error().text));
    list.push_back(AudioWorker{std::move(*thread), std::move(cancel), session_id, std::move(end)});
    VK_LOG_INFO("Audio worker registered: session={} worker={} occupied={} limit={}", session_id, name, list.size(),
                limit);
    return {};
}

void ManagedAudioThreads::reap_finished() const {
    // Ended entries are collected here so the joins below run without the registry's mutex held.
    std::vector<AudioWorker> done;
    {
        auto guard = m_shared->workers.lock();
        if (!guard) return;
        std::vector<AudioWorker>& list = **guard;
        std::size_t i = 0;
        // Swap-removal, which does not keep list order. For [A done, B, C done]: A is taken and C
        // moves to 0, giving [C, B]. C is taken and B moves to 0, giving [B]. B is live, so i
        // becomes 1 and the loop stops.
        while (i < list.size()) {
            if (!finished(list[i])) {
                ++i;
                continue;
            }
            done.push_back(std::move(list[i]));
            // The last entry moves into the freed place and is examined next.
            if (i + 1 != list.size()) list[i] = std::move(list.back());
            list.pop_back();
        }
    }
    for (AudioWorker& worker : done) {
        // The name is read before the join, with a fixed fallback for an empty name.
        const std::string name = worker.thread.name().empty() ? std::string(text::UNNAMED) : worker.thread.name();
        worker.thread.join();
        if (worker.end->panicked.load(std::memory_order_acquire)) {
            VK_LOG_ERROR("Audio worker panicked: session={}", worker.session_id);
        }
        VK_LOG_INFO("Audio worker reaped after exit: session={} worker={}", worker.session_id, name);
        // The hook is dropped here, before the entry itself is destroyed at the end of the
        // function.
        worker.cancel = nullptr;
    }
}

bool ManagedAudioThreads::has_live_workers() const {
    auto guard = m_shared->workers.lock();
    // A poisoned registry counts as live, so loops waiting on this keep spinning until the poison
    // is cleared.
    if (!guard) return true;
    for (const AudioWorker& worker : **guard) {
        if (!finished(worker)) return true;
    }
    return false;
}

void ManagedAudioThreads::cancel(std::optional<std::uint64_t> session_id) const {
    auto guard = m_shared->workers.lock();
    if (!guard) return;
    for (const AudioWorker& worker : **guard) {
        if (session_id && worker.session_id != *session_id) continue;
        // Runs under the mutex, in list order; empty hooks are skipped.
        if (worker.cancel) worker.cancel();
    }
}

}  // namespace vk::managed_audio_threads
