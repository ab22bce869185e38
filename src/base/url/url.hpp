#pragma once
// A URL parser that follows the WHATWG URL Standard's basic parser for the
// special network schemes (http, https, ws, wss, ftp), absolute URLs only:
// leading and trailing C0 controls and spaces trimmed, tabs and newlines
// removed, "\" read as "/", user info split and percent-encoded, the host
// percent-decoded and lower-cased (IPv4 forms normalised), a default port
// dropped, "." and ".." segments (also written "%2e") resolved, path, query and
// fragment percent-encoded as the Standard says.
//
// Stricter than the Standard where the program never needs more: a host that
// is not ASCII after percent-decoding, an IPv6 literal or a label in the
// "xn--" form, another scheme, and text that is not UTF-8 are refused.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::url {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::string path;                   // "/" at least
    std::optional<std::string> query;   // without "?"; "" for a bare "?"
    std::optional<std::string> fragment;

    // The serialised form ("href").
    [[nodiscard]] std::string href() const;
    [[nodiscard]] bool operator==(const Url&) const = default;
};

// Error code "url_invalid" with a short text of what failed.
[[nodiscard]] Result<Url> parse(std::string_view input);

// A query as application/x-www-form-urlencoded: the name-value pairs in
// order, "+" read as a blank, percent escapes decoded, invalid UTF-8 replaced
// by U+FFFD; empty sequences between "&" are skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace vk::url
