/*
 * Parses and orders semantic versions, and parses and formats RFC 3339 release dates. Version
 * parsing first strips build metadata after '+', then takes the dot-separated pre-release after
 * the first '-', and requires three numeric core parts without leading zeros. Comparison goes by
 * major, minor and patch, then by the pre-release rules. Date parsing reads fixed positions,
 * checks calendar and clock ranges, takes an optional fraction, and requires Z or a ±HH:MM offset.
 * It keeps both the UTC instant and the offset, so formatting reproduces the original local time
 * and zone.
 */
#include "shell/updater/updater.hpp"

#include <charconv>
#include <cstdio>
#include <chrono>

namespace vk::shell::updater {

namespace {

// An empty string is not all digits, so an empty part never counts as a number.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Accepts only ASCII letters, digits and '-', and refuses an empty part, so "1.2.3-" and "a..b"
// both fail.
bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "0" is accepted but "01" is refused. from_chars fails on values above the 64-bit range, which
// also gives nullopt.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Always returns at least one part. An empty input gives one empty part, and "a..b" or a trailing
// separator gives empty parts that the callers then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return parts;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (prerelease.empty() != other.prerelease.empty())
        return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Only positions present in both lists are compared here; a longer list is settled after the
    // loop.
    for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
        const auto a = numeric(prerelease[i]);
        const auto b = numeric(other.prerelease[i]);
        // Two numbers compare by value, so 2 ranks below 11 even though "11" sorts first as text.
        if (a && b) {
            if (auto c = *a <=> *b; c != 0) return c;
        } else if (a || b) {
            // Numeric identifiers rank below alphanumeric ones.
            return a ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = prerelease[i].compare(other.prerelease[i]); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // When all shared identifiers are equal, more identifiers rank higher: alpha < alpha.1.
    return prerelease.size() <=> other.prerelease.size();
}

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    // The original text, in quotes, for every error message.
    const std::string quoted = "'" + std::string(text) + "'";
    std::string_view rest = text;
    // '+' is looked for first, so a '-' inside build metadata, as in "1.2.3+a-b", is not taken as
    // a pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto part : split(rest.substr(plus + 1), '.'))
            if (!identifier_chars(part)) return std::unexpected("version " + quoted + " has invalid build metadata");
        rest = rest.substr(0, plus);
    }
    SemanticVersion v;
    // Splits at the first '-' only. A later '-' belongs to an identifier, so "1.0.0-x-y" has the
    // single pre-release identifier "x-y".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass numeric, which refuses "01" and values too
            // large for 64 bits.
            if (!identifier_chars(part) || (all_digits(part) && !numeric(part)))
                return std::unexpected("version " + quoted + " has an invalid pre-release");
            v.prerelease.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return std::unexpected("version " + quoted + " is not MAJOR.MINOR.PATCH");
    const auto major = numeric(core[0]);
    const auto minor = numeric(core[1]);
    const auto patch = numeric(core[2]);
    // A leading 'v', a space or a leading zero makes numeric fail here.
    if (!major || !minor || !patch) return std::unexpected("version " + quoted + " is not MAJOR.MINOR.PATCH");
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// ---------------------------------------------------------------- RFC 3339

namespace {

// Reads exactly count digits starting at at, and returns nullopt if the text is too short or any
// character is not a digit.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

}  // namespace

Result<ReleaseDate, std::string> parse_rfc3339(std::string_view s) {
    const auto bad = [&] { return std::unexpected("release date '" + std::string(s) + "' is not RFC 3339"); };
    // Fields sit at fixed offsets in YYYY-MM-DDTHH:MM:SS. Because every digits call must succeed,
    // the text has at least 19 characters whenever the separator checks run, so their indexes stay
    // in range.
    const auto year = digits(s, 0, 4);
    const auto month = digits(s, 5, 2);
    const auto day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2);
    const auto minute = digits(s, 14, 2);
    const auto second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return bad();
    using namespace std::chrono;
    // year_month_day::ok refuses a month of 13, a day of 0, and the 29th of February in a non-leap
    // year.
    const year_month_day ymd{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                             std::chrono::day(*day)};
    // 60 is a leap second; the epoch count has none, so it is refused.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return bad();
    // Parsing continues right after the seconds.
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first fraction digit is worth 100 ms, so ".5" gives 500,000,000 ns. After nine
        // digits the scale reaches 0, so further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            nanos += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot with no digits after it is refused.
        if (at == start) return bad();
    }
    int offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        // Hours are read after the sign, minutes three places later, and the colon is expected
        // between them. "+0800" fails because the minute read runs past the end.
        const auto oh = digits(s, at + 1, 2);
        const auto om = digits(s, at + 4, 2);
        if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return bad();
        // Gives seconds east of UTC: "+08:00" is 28800 and "-03:30" is -12600.
        offset = static_cast<int>(*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return bad();
    }
    // Any text left after the zone is refused.
    if (at != s.size()) return bad();
    // The fields are first read as if they were UTC. Subtracting the offset gives the real
    // instant: 22:05:09 at +08:00 less 28800 s is 14:05:09 UTC.
    const auto local = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(nanos);
    return ReleaseDate{time::WallInstant(local - seconds(offset)), offset};
}

Result<std::string, std::string> format_rfc3339(const ReleaseDate& date) {
    // Rebuilds the local fields from the instant at the stored offset, so the output shows the
    // same wall time as the input.
    const time::LocalDateTime t = time::civil_time(date.at, date.utc_offset_seconds);
    // The year must fit the four-digit field the format requires.
    if (t.year < 0 || t.year > 9999) return std::unexpected("year " + std::to_string(t.year) + " is out of range");
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(t.year), t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string out = text;
    // The fraction is written as nine digits, then trailing zeros are dropped: 500,000,000 ns
    // becomes ".5". A zero fraction is left out entirely.
    if (t.nanosecond != 0) {
        std::snprintf(text, sizeof text, ".%09u", t.nanosecond);
        std::string fraction = text;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    // A zero offset is written as "Z", so an input of "+00:00" formats back as "Z".
    out += date.utc_offset_seconds == 0 ? std::string("Z") : time::offset_text(date.utc_offset_seconds);
    return out;
}

}  // namespace vk::shell::updater
