#pragma once
// Which platform addresses the settings accept. The address receives the login
// password, the session tokens and the speech connection's bearer token, so
// only a secure WebSocket address is taken; a plain one only when its host is
// this computer (development against a local server).

#include <string_view>

namespace vk::settings {

// What a refused address answers. The address receives the login password and
// the tokens: only a secure address, or a plain one on this computer for
// development.
inline constexpr std::string_view PLATFORM_URL_REFUSED =
    "平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）";

enum class PlatformUrlCheck : unsigned char {
    accepted,
    refused,
};

// `url` as it will be stored (already trimmed). Accepted: "wss://" followed by
// a host (a name, a dotted IPv4 address or a bracketed IPv6 address), an
// optional port and an optional path, query or fragment; "ws://" the same but
// only for the hosts 127.0.0.0/8, [::1] and "localhost". No user name or
// password part, no blanks or control characters anywhere.
[[nodiscard]] PlatformUrlCheck check_platform_url(std::string_view url);
// Why check_platform_url refuses `url`, in a few words that never repeat the
// address (it may hold a password part); empty when it is accepted.
[[nodiscard]] std::string_view platform_url_refusal(std::string_view url);

}  // namespace vk::settings
