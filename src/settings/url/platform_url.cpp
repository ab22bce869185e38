#include "settings/url/platform_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace vk::settings {

namespace {

constexpr std::string_view SECURE_SCHEME = "wss://";
constexpr std::string_view PLAIN_SCHEME = "ws://";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// A decimal number without leading zeros ("0" itself allowed) up to `max`.
// Leading zeros are refused because resolvers read them as octal.
std::optional<std::uint32_t> strict_decimal(std::string_view s, std::uint32_t max) {
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

// Four dotted decimal parts 0..255; the first part, or none.
std::optional<std::uint32_t> ipv4_first_octet(std::string_view host) {
    std::optional<std::uint32_t> first;
    std::size_t parts = 0;
    while (true) {
        const std::size_t dot = host.find('.');
        const auto part = strict_decimal(host.substr(0, dot), 255);
        if (!part) return std::nullopt;
        if (parts == 0) first = part;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    if (parts != 4) return std::nullopt;
    return first;
}

// Labels of letters, digits and inner hyphens, 1 to 63 characters each.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_ascii_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

struct Host {
    enum class Kind : unsigned char { name, ipv4, ipv6 } kind = Kind::name;
    bool loopback = false;
};

std::optional<Host> parse_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        for (char c : inner)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        in6_addr addr{};
        if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
        return Host{Host::Kind::ipv6, std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0};
    }
    if (const auto first = ipv4_first_octet(host)) return Host{Host::Kind::ipv4, *first == 127};
    // All-numeric names are addresses in a form resolvers read differently
    // ("127.1", "2130706433"); they are no host names.
    bool has_letter = false;
    for (char c : host)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) has_letter = true;
    if (!has_letter || !is_host_name(host)) return std::nullopt;
    return Host{Host::Kind::name, equals_ascii_nocase(host, "localhost")};
}

}  // namespace

std::string_view platform_url_refusal(std::string_view url) {
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '\\') return "blank, control or backslash character";
    }
    bool secure = false;
    if (url.starts_with(SECURE_SCHEME)) {
        secure = true;
        url.remove_prefix(SECURE_SCHEME.size());
    } else if (url.starts_with(PLAIN_SCHEME)) {
        url.remove_prefix(PLAIN_SCHEME.size());
    } else {
        return "scheme is not wss:// or ws://";
    }

    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return "user name or password part";

    std::string_view host = authority;
    // The port follows the last colon outside an IPv6 address's brackets.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const auto port = strict_decimal(authority.substr(colon + 1), 65535);
        if (!port || *port == 0) return "invalid port";
        host = authority.substr(0, colon);
    }
    const auto parsed = parse_host(host);
    if (!parsed) return "invalid host";
    if (!secure && !parsed->loopback) return "ws:// to a host other than this computer";
    return {};
}

PlatformUrlCheck check_platform_url(std::string_view url) {
    return platform_url_refusal(url).empty() ? PlatformUrlCheck::accepted : PlatformUrlCheck::refused;
}

}  // namespace vk::settings
