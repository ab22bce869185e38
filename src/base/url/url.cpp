/*
 * Parses absolute URLs for a fixed set of schemes. The input is checked as UTF-8, trimmed and
 * stripped of tabs and newlines, then scanned once through scheme, authority, path, query and
 * fragment. Each part is percent-encoded with its own set. Hosts are lowercased and checked, and
 * turned into dotted IPv4 when they end in a number; dot segments in the path are resolved. href
 * joins the parts back into text, and parse_form_urlencoded separately splits a query-style body
 * into decoded name-value pairs.
 */
#include "base/url/url.hpp"

#include "base/text/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace vk::url {

namespace {

std::unexpected<Error> failure(std::string text) { return fail(std::string("url_invalid"), std::move(text)); }

struct Scheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};
// These are the only schemes parse accepts. A port equal to the listed default is dropped from the
// result.
constexpr std::array<Scheme, 5> SPECIAL{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Rejects a lead byte that fits no 1- to 4-byte pattern, a sequence cut short by the end, a bad
// continuation byte, an overlong form, a value past U+10FFFF, and a surrogate.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::array<std::uint32_t, 4> MIN{0, 0x80, 0x800, 0x10000};
        if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The Standard's percent-encode sets, for one byte of UTF-8.
enum class Set { userinfo, path, query, special_query, fragment };

bool in_set(unsigned char c, Set set) {
    // Every byte of a multibyte UTF-8 character is at least 0x80, so non-ASCII text is always
    // encoded byte by byte. For example, é becomes %C3%A9.
    if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything past "~"
    const auto is = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case Set::fragment: return is(" \"<>`");
        case Set::query: return is(" \"#<>");
        case Set::special_query: return is(" \"#<>'");
        case Set::path: return is(" \"#<>?`{}");
        case Set::userinfo: return is(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void encode_into(std::string& out, char c, Set set) {
    const auto b = static_cast<unsigned char>(c);
    // '%' is in none of the sets, so an escape already present in the input passes through
    // unchanged.
    if (!in_set(b, set)) {
        out += c;
        return;
    }
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    out += '%';
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only '%' followed by two hex digits is decoded, so "%4a" becomes "J". A stray or short
        // '%' is kept as written.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv4 --------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading "0", hex with "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // Only the hex branch can leave nothing, so a bare "0x" counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        if (radix == 10 && is_digit(c)) d = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Clamping at 2^32 keeps long inputs from wrapping and still fails every range check in
        // parse_ipv4.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
    }
    return value;
}

// Always returns at least one part. A trailing dot yields a final empty part, so "a.b." gives a, b
// and "".
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether the host is read as IPv4 by its last label, ignoring one trailing dot.
// "example.com" is not read as IPv4. "foo.0x10" is, because 0x10 is a number, and it then fails in
// parse_ipv4.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // An all-digit label counts even when it is not a valid number. "09" is not valid octal, so
    // such a host fails in parse_ipv4 instead of passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure("IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return failure("IPv4 address part is not a number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return failure("IPv4 address part out of range");
    const std::size_t n = numbers.size();
    std::uint64_t limit = 1;
    // limit is 256^(5-n), because the last of n parts fills the remaining 5-n bytes. "127.1" has n
    // = 2, so the 1 may reach 256^3 - 1; it sits in the low three bytes, giving 127.0.0.1.
    for (std::size_t i = 0; i < 5 - n; ++i) limit *= 256;
    if (numbers.back() >= limit) return failure("IPv4 address out of range");
    std::uint64_t address = numbers.back();
    // Leading parts take the high bytes in order: part i is shifted left by 8 × (3 - i).
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// ---- host ----------------------------------------------------------------------

Result<std::string> parse_host(std::string_view input) {
    if (input.empty()) return failure("empty host");
    if (input.front() == '[') return failure("IPv6 hosts are not supported");
    // Decoding comes before the checks, so an encoded forbidden character such as %2F is still
    // refused. Any '%' left after decoding is forbidden as well.
    const std::string decoded = percent_decode(input);
    std::string ascii;
    for (char c : decoded) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) return failure("host is not ASCII");
        ascii += lower(c);
    }
    // Forbidden domain code points.
    for (char c : ascii) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return failure("forbidden code point in host");
    }
    if (ascii.empty()) return failure("empty host");
    for (std::string_view label : split_dots(ascii))
        if (label.starts_with("xn--")) return failure("punycode host labels are not supported");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// The path buffer holds segments as encoded, and '%' is never encoded, so "%2e" reaches these
// checks as written.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string Url::href() const {
    std::string out = scheme + "://";
    // Credentials appear when either part is set. A password alone yields ":secret@" with an empty
    // user.
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ':';
            out += password;
        }
        out += '@';
    }
    out += host;
    // port holds a value only when it differed from the scheme default, so a default port never
    // reappears here.
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

Result<Url> parse(std::string_view raw) {
    if (!valid_utf8(raw)) return failure("not UTF-8");
    // Trim C0 controls and spaces, then drop every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    // Scheme.
    if (input.empty() || !is_alpha(input[0])) return failure("missing scheme");
    std::size_t i = 0;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        url.scheme += lower(input[i++]);
    if (i >= input.size() || input[i] != ':') return failure("missing scheme");
    ++i;
    const Scheme* scheme = nullptr;
    for (const Scheme& s : SPECIAL)
        if (s.name == url.scheme) scheme = &s;
    if (scheme == nullptr) return failure("unsupported scheme");

    // Any run of slashes (either kind) before the authority.
    while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;

    // Authority: up to the first "/", "\", "?" or "#".
    std::size_t end = i;
    while (end < input.size() && std::string_view("/\\?#").find(input[end]) == std::string_view::npos) ++end;
    // Zero or more slashes of either kind were skipped above, so "http:h" and "http:\\h" reach the
    // same authority.
    std::string_view authority = std::string_view(input).substr(i, end - i);
    i = end;
    // The last '@' splits credentials from host, so an '@' inside the credentials stays there,
    // encoded as %40.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return failure("credentials without a host");
        bool in_password = false;
        for (char c : credentials) {
            // The first ':' separates user from password. Any later ':' belongs to the password
            // and is encoded as %3A.
            if (c == ':' && !in_password) {
                in_password = true;
                continue;
            }
            encode_into(in_password ? url.password : url.username, c, Set::userinfo);
        }
    }
    std::string_view host_text = authority;
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        const std::string_view port_text = authority.substr(colon + 1);
        if (host_text.empty()) return failure("empty host");
        if (!port_text.empty()) {
            if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return failure("invalid port");
            std::uint64_t port = 0;
            for (char c : port_text) {
                port = port * 10 + static_cast<std::uint64_t>(c - '0');
                // Checked after each digit so a long run cannot overflow; "65536" fails at its
                // last digit.
                if (port > 65535) return failure("port out of range");
            }
            if (port != scheme->default_port) url.port = static_cast<std::uint16_t>(port);
        }
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(std::move(host).error());
    url.host = std::move(*host);

    // Path.
    std::vector<std::string> segments;
    if (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
    std::string buffer;
    for (;; ++i) {
        const bool at_end = i >= input.size();
        const char c = at_end ? '\0' : input[i];
        const bool separator = !at_end && (c == '/' || c == '\\');
        // A segment ends at a slash or at the end of the path. ".." removes the previous segment
        // and "." is dropped. At the end of the path either one leaves an empty last segment, so
        // "/a/b/.." gives "/a/" and "/a/./b" gives "/a/b".
        if (at_end || separator || c == '?' || c == '#') {
            if (is_double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                if (!separator) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!separator) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            // Only a slash continues the loop. The end, '?' or '#' leaves i on that character for
            // the query and fragment steps.
            if (!separator) break;
            continue;
        }
        encode_into(buffer, c, Set::path);
    }
    std::string path;
    for (const std::string& s : segments) {
        path.push_back('/');
        path.append(s);
    }
    if (path.empty()) path.push_back('/');
    url.path = std::move(path);

    // Query and fragment.
    if (i < input.size() && input[i] == '?') {
        ++i;
        // The query runs to the first '#'. Every accepted scheme uses the special-query set, which
        // also encodes the single quote.
        std::string query;
        while (i < input.size() && input[i] != '#') encode_into(query, input[i++], Set::special_query);
        url.query = std::move(query);
    }
    if (i < input.size() && input[i] == '#') {
        ++i;
        std::string fragment;
        while (i < input.size()) encode_into(fragment, input[i++], Set::fragment);
        url.fragment = std::move(fragment);
    }
    return url;
}

// Splits on '&' and turns '+' into a space before percent-decoding, so "%2B" still yields '+'. For
// example, "a=1&&b=x+y%2B" gives (a, "1") and (b, "x y+"); a sequence without '=' gets an empty
// value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    // The <= lets the text after the last '&' be read. An empty input or a trailing '&' gives one
    // empty sequence, which is skipped.
    while (at <= input.size()) {
        std::size_t end = input.find('&', at);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view sequence = input.substr(at, end - at);
        at = end + 1;
        if (sequence.empty()) continue;
        const std::size_t eq = sequence.find('=');
        std::string name(sequence.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        out.emplace_back(text::decode_utf8_lossy(percent_decode(name)), text::decode_utf8_lossy(percent_decode(value)));
    }
    return out;
}

}  // namespace vk::url
