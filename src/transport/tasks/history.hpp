#pragma once
// Where an admitted final transcript is stored: FinalHistory in the shell's
// managed state (as std::shared_ptr<FinalHistory>). Without one, the entry is
// skipped like a failed write.

#include "base/result.hpp"
#include "storage/history.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vk::transport {

class FinalHistory {
public:
    virtual ~FinalHistory() = default;
    // Stores the entry; its id, the new total and whether pages must reload.
    [[nodiscard]] virtual Result<storage::HistoryMutationResult, std::string> add(std::string_view text,
                                                                                 std::uint64_t duration_ms) = 0;
    [[nodiscard]] virtual Result<std::vector<storage::DailyStats>, std::string> load_daily_stats() = 0;
};

// The program's: "history.db" in the data folder (blocking database calls).
[[nodiscard]] std::shared_ptr<FinalHistory> stored_final_history();

}  // namespace vk::transport
