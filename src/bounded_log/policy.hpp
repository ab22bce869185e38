#pragma once
// The limits one managed log file is kept within: the live file and its
// numbered archives (1 the newest) never exceed max_file_bytes, at most
// max_files files exist (the live file included), one record is at most
// max_record_bytes, and archives untouched for `retention` are deleted.

#include "base/time/clock.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vk::bounded_log {

struct BoundedLogPolicy {
    // Name of the live file inside the log folder; archives are file_name + "." + n.
    // A view of static text: policies are constants.
    std::string_view file_name;
    std::uint64_t max_file_bytes = 0;
    std::uint64_t max_files = 0;
    // Truncation marker included.
    std::uint64_t max_record_bytes = 0;
    time::Duration retention{};

    // A non-empty name, max_file_bytes > 0, max_files > 0 and
    // 1 <= max_record_bytes <= max_file_bytes.
    [[nodiscard]] constexpr bool is_valid() const {
        return !file_name.empty() && max_file_bytes > 0 && max_files > 0 && max_record_bytes >= 1 &&
               max_record_bytes <= max_file_bytes;
    }
};

inline constexpr time::Duration LOG_RETENTION = std::chrono::seconds(1'209'600);  // 14 days

inline constexpr BoundedLogPolicy APP_LOG_POLICY{"app.log", 10'485'760, 4, 65'536, LOG_RETENTION};
inline constexpr BoundedLogPolicy DIAGNOSTIC_LOG_POLICY{"diagnostic.log", 5'242'880, 3, 65'536, LOG_RETENTION};
// Never appended to by the application; only kept within its limits.
inline constexpr BoundedLogPolicy INSTALLER_LOG_POLICY{"installer.log", 1'048'576, 2, 65'536, LOG_RETENTION};

// In the order the folder preparation applies them.
inline constexpr BoundedLogPolicy MANAGED_LOG_POLICIES[] = {APP_LOG_POLICY, DIAGNOSTIC_LOG_POLICY,
                                                             INSTALLER_LOG_POLICY};

}  // namespace vk::bounded_log
