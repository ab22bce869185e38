/*
 * Queues admitted final transcripts for storage and drains the queue one entry at a time on the
 * blocking pool. hand_off_final_history appends to the queue under the FinalHistory mutex and
 * starts a drain only when none is running. HandOffDrain::run takes entries in order through next.
 * After each stored entry it emits "history-changed" and then the daily stats. m_draining is
 * guarded by the same mutex as the queue, so at most one drain runs, and Running clears the flag
 * however a drain ends. StoredFinalHistory is the implementation that writes to the storage layer.
 */
#include "transport/tasks/history.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <utility>

namespace vk::transport {

namespace {

// Turns storage errors into their chain text, so callers see one string.
class StoredFinalHistory final : public FinalHistory {
public:
    Result<storage::HistoryMutationResult, std::string> add(std::string_view text, std::uint64_t duration_ms) override {
        // Writes through the process-wide history environment, and retries as the retrying call
        // does.
        auto added = storage::add_history_entry_retrying(storage::HistoryEnv::process(), text, duration_ms);
        if (!added) return fail(added.error().chain_text());
        return std::move(*added);
    }
    Result<std::vector<storage::DailyStats>, std::string> load_daily_stats() override {
        auto stats = storage::load_daily_stats();
        if (!stats) return fail(stats.error().chain_text());
        return std::move(*stats);
    }
};

}  // namespace

struct HandOffDrain {
    // Clears the drain flag however the drain ends (a fault or an abort as
    // well), unless it ended by finding the queue empty, which clears it under
    // the same lock as the test: a later hand-off then starts the next drain.
    struct Running {
        FinalHistory& history;
        bool ended = false;
        // Runs when run's frame is destroyed, including by an abort. It clears the flag only when
        // next did not already clear it.
        ~Running() {
            if (ended) return;
            std::lock_guard lock(history.m_hand_off_mutex);
            history.m_draining = false;
        }
    };

    // An empty queue clears the flag under the same lock that found it empty. A hand-off that
    // comes after the lock is released then sees no drain running and spawns a new one.
    static std::optional<FinalHistory::Pending> next(Running& running) {
        FinalHistory& history = running.history;
        std::lock_guard lock(history.m_hand_off_mutex);
        if (history.m_pending.empty()) {
            history.m_draining = false;
            running.ended = true;
            return std::nullopt;
        }
        FinalHistory::Pending pending = std::move(history.m_pending.front());
        history.m_pending.pop_front();
        return pending;
    }

    // Holds the shared_ptr, so the FinalHistory stays alive for the whole drain.
    static async::Task<void> run(shell::App& app, std::shared_ptr<FinalHistory> history) {
        Running running{*history};
        while (auto pending = next(running)) {
            // A failed or faulted job is no entry: nothing to announce.
            auto add = async::run_blocking(
                [history, entry = std::move(*pending)] { return history->add(entry.text, entry.duration_ms); },
                [](std::string text) { return text; });
            auto added = co_await std::move(add);
            // A failed write emits neither event, and the drain moves on to the next entry.
            if (!added) continue;
            (void)app.emit(storage::HISTORY_CHANGED_EVENT, json::write(storage::HistoryChangeEvent::added(*added)));
            // The stats are reloaded after every stored entry. If that load fails, only the stats
            // event is skipped.
            auto load = async::run_blocking([history] { return history->load_daily_stats(); },
                                            [](std::string text) { return text; });
            auto stats = co_await std::move(load);
            if (stats) (void)app.emit(storage::DAILY_STATS_UPDATED_EVENT, json::write(*stats));
        }
    }
};

void hand_off_final_history(shell::App& app, const async::Executor& executor, std::string text,
                            std::uint64_t duration_ms) {
    auto history = app.state<FinalHistory>();
    // Without a FinalHistory in the app's state, the text is not stored.
    if (!history) return;
    {
        std::lock_guard lock(history->m_hand_off_mutex);
        // When the queue is full, the new entry is the one dropped. The entries already waiting
        // keep their order.
        if (history->m_pending.size() >= FINAL_HISTORY_MAX_PENDING) {
            VK_LOG_WARN("history entry dropped: {} entries already wait for the store, text_bytes={}",
                        history->m_pending.size(), text.size());
            return;
        }
        history->m_pending.push_back({std::move(text), duration_ms});
        // A running drain will take the new entry from the queue.
        if (history->m_draining) return;
        history->m_draining = true;
    }
    // Spawned after the lock is released, and given the moved shared_ptr.
    async::spawn_detached(executor, HandOffDrain::run(app, std::move(history)));
}

std::shared_ptr<FinalHistory> stored_final_history() { return std::make_shared<StoredFinalHistory>(); }

}  // namespace vk::transport
