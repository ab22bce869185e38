#include "transport/tasks/history.hpp"

namespace vk::transport {

namespace {

class StoredFinalHistory final : public FinalHistory {
public:
    Result<storage::HistoryMutationResult, std::string> add(std::string_view text, std::uint64_t duration_ms) override {
        auto added = storage::add_history_entry_internal(text, duration_ms);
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

std::shared_ptr<FinalHistory> stored_final_history() { return std::make_shared<StoredFinalHistory>(); }

}  // namespace vk::transport
