#pragma once
// Where an admitted final transcript is stored: FinalHistory in the shell's
// managed state (as std::shared_ptr<FinalHistory>). Without one, the entry is
// skipped like a failed write.
//
// The entry is handed over only after "stt-final" has gone to the pages, and
// the reader does not wait for it: another program holding history.db locked
// must not delay the text. The writes run on the blocking pool one after the
// other, in the order handed over; each stored entry is announced with
// "history-changed", then "daily-stats-updated". A failed write is skipped
// (the store logs it).

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "storage/history.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::transport {

class FinalHistory {
public:
    virtual ~FinalHistory() = default;
    // Stores the entry; its id, the new total and whether pages must reload.
    [[nodiscard]] virtual Result<storage::HistoryMutationResult, std::string> add(std::string_view text,
                                                                                 std::uint64_t duration_ms) = 0;
    [[nodiscard]] virtual Result<std::vector<storage::DailyStats>, std::string> load_daily_stats() = 0;

private:
    friend void hand_off_final_history(shell::App& app, const async::Executor& executor, std::string text,
                                       std::uint64_t duration_ms);
    friend struct HandOffDrain;
    struct Pending {
        std::string text;
        std::uint64_t duration_ms = 0;
    };
    std::mutex m_hand_off_mutex;
    std::deque<Pending> m_pending;
    bool m_draining = false;
};

// Entries waiting beyond this many (a file locked for minutes) are dropped
// with a warning, newest first.
inline constexpr std::size_t FINAL_HISTORY_MAX_PENDING = 64;

// Queues the entry and, when no write runs, starts one on `executor`.
void hand_off_final_history(shell::App& app, const async::Executor& executor, std::string text,
                            std::uint64_t duration_ms);

// The program's: "history.db" in the data folder (blocking database calls; a
// locked file is waited for and tried again for up to two minutes).
[[nodiscard]] std::shared_ptr<FinalHistory> stored_final_history();

}  // namespace vk::transport
