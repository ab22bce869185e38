/*
 * Parses an RFC 3339 date-time: fixed positions for the date and time, then an optional fraction
 * of any length and a required offset. Each field's range is checked, and instant() turns the
 * fields into UTC with std::chrono calendar types.
 */
#include "base/time/rfc3339.hpp"

#include <chrono>

namespace vk::time {

namespace {

std::unexpected<Error> failure(std::string text) { return fail(std::string("rfc3339_invalid"), std::move(text)); }

// Reads exactly count decimal digits starting at at. It fails when the text is too short or any
// character is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int year, unsigned month) {
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be 1 to 12; parse_rfc3339 checks that before calling.
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

}  // namespace

WallInstant Rfc3339DateTime::instant() const {
    using namespace std::chrono;
    const sys_days date{year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}};
    const auto local = date + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanosecond};
    // Subtracting the offset turns local time into UTC: 14:05 at +08:00 is 06:05Z. A second of 60
    // simply adds 60 s, which lands on the next minute's :00.
    return WallInstant(duration_cast<nanoseconds>(local.time_since_epoch() - minutes{offset_minutes}));
}

Result<Rfc3339DateTime> parse_rfc3339(std::string_view text) {
    Rfc3339DateTime out;
    unsigned year = 0;
    // The size check comes before the separator reads, so indexes 4 to 16 exist when they are
    // read.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return failure("not an RFC 3339 date-time");
    out.year = static_cast<int>(year);
    if (!digits(text, 5, 2, out.month) || !digits(text, 8, 2, out.day) || !digits(text, 11, 2, out.hour) ||
        !digits(text, 14, 2, out.minute) || !digits(text, 17, 2, out.second))
        return failure("not an RFC 3339 date-time");
    if (out.month < 1 || out.month > 12) return failure("month out of range");
    if (out.day < 1 || out.day > days_in_month(out.year, out.month)) return failure("day out of range");
    if (out.hour > 23 || out.minute > 59 || out.second > 60) return failure("time out of range");

    std::size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t start = i;
        // Each digit is worth a tenth of the one before: .031 gives 3×10^7 + 1×10^6 = 31,000,000
        // ns. Past nine digits the scale reaches 0, so further digits are consumed but add
        // nothing.
        std::uint32_t scale = 100'000'000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            out.nanosecond += static_cast<std::uint32_t>(text[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return failure("empty fraction");
    }
    if (i >= text.size()) return failure("missing offset");
    if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
    } else if (text[i] == '+' || text[i] == '-') {
        const int sign = text[i] == '-' ? -1 : 1;
        unsigned oh = 0;
        unsigned om = 0;
        // Accepts ±hh:mm only, so "+0800" fails on its missing colon.
        if (!digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' || !digits(text, i + 4, 2, om))
            return failure("invalid offset");
        if (oh > 23 || om > 59) return failure("offset out of range");
        out.offset_minutes = sign * static_cast<int>(oh * 60 + om);
        i += 6;
    } else {
        return failure("missing offset");
    }
    if (i != text.size()) return failure("trailing characters");
    return out;
}

}  // namespace vk::time
