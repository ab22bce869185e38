#pragma once
// The signed-in user as "config.json" keeps it under "user_info".

#include <optional>
#include <string>
#include <vector>

namespace vk::config {

struct UserInfo {
    // A JSON number on reading is kept as its decimal text.
    std::string user_id;
    // Also read from the older key "mobile"; never written under that name.
    std::string email;
    std::optional<std::string> nickname;    // written as null when absent
    std::optional<std::string> avatar_url;  // written as null when absent
    bool email_verified = false;
    std::vector<std::string> auth_providers;

    [[nodiscard]] bool operator==(const UserInfo&) const = default;
};

}  // namespace vk::config
