#pragma once
// The strict check of the partner's authorization address the platform server
// hands out before the program opens it in the browser: https on the
// partner's host and port 443, no user info, the one authorize path, no
// fragment, and exactly the five parameters of an authorization-code request
// with this program's callback.

#include "base/result.hpp"
#include "base/url/url.hpp"

#include <string>
#include <string_view>

namespace vk::rivivariz {

inline constexpr std::string_view AUTHORIZATION_URL_MALFORMED = "RiviVariz 授权地址格式异常";
inline constexpr std::string_view AUTHORIZATION_URL_UNSAFE = "RiviVariz 授权地址未通过安全校验";
inline constexpr std::string_view AUTHORIZATION_PARAMETERS_UNSAFE = "RiviVariz 授权参数未通过安全校验";

struct AuthorizationHosts {
    // The partner's authorization host (lower case).
    std::string authorization_host;
    // The maker's web host of the callback "https://<host>/auth/rivivariz/callback".
    std::string web_host;
};

// The build's hosts (build settings).
[[nodiscard]] AuthorizationHosts configured_authorization_hosts();

// The parsed address, or one of the three messages above.
[[nodiscard]] Result<url::Url, std::string> validate_authorization_url(std::string_view text,
                                                                      const AuthorizationHosts& hosts);

}  // namespace vk::rivivariz
