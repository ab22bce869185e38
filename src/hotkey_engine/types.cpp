/*
 * Converts wall-clock instants to hotkey event timestamps and maps sync statuses to their JSON and
 * log names.
 */
#include "hotkey_engine/types.hpp"

namespace vk::hotkey_engine {

double hotkey_timestamp_ms(vk::time::WallInstant at) {
    const std::int64_t ns = at.time_since_epoch().count();
    if (ns < 0) return 0.0;
    // Whole seconds and the leftover nanoseconds are converted apart; example: 1'500'000'000 ns
    // gives (1 + 0.5) × 1000 = 1500.0 ms.
    const std::int64_t seconds = ns / 1'000'000'000;
    const std::int64_t nanos = ns % 1'000'000'000;
    return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

namespace {
struct SyncStatusNames {
    const char* json;
    const char* log;
};
// Indexed by the enum's integer value, so the rows must keep the order Applied, Idempotent, Stale.
constexpr SyncStatusNames SYNC_STATUS_NAMES[] = {
    {"applied", "Applied"},
    {"idempotent", "Idempotent"},
    {"stale", "Stale"},
};
}  // namespace

const char* sync_status_json_name(HotkeySyncStatus status) { return SYNC_STATUS_NAMES[static_cast<int>(status)].json; }
const char* sync_status_log_name(HotkeySyncStatus status) { return SYNC_STATUS_NAMES[static_cast<int>(status)].log; }

}  // namespace vk::hotkey_engine
