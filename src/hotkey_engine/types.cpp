#include "hotkey_engine/types.hpp"

namespace vk::hotkey_engine {

const char* sync_status_json_name(HotkeySyncStatus status) {
    switch (status) {
        case HotkeySyncStatus::Applied: return "applied";
        case HotkeySyncStatus::Idempotent: return "idempotent";
        case HotkeySyncStatus::Stale: return "stale";
    }
    return "applied";
}

const char* sync_status_log_name(HotkeySyncStatus status) {
    switch (status) {
        case HotkeySyncStatus::Applied: return "Applied";
        case HotkeySyncStatus::Idempotent: return "Idempotent";
        case HotkeySyncStatus::Stale: return "Stale";
    }
    return "Applied";
}

}  // namespace vk::hotkey_engine
