/*
 * Checks that parse_rfc3339 reads fields and instants correctly, accepts the extreme value of each
 * field, and refuses malformed or out-of-range text.
 */
#include "base/time/rfc3339.hpp"

#include <gtest/gtest.h>

namespace vk::time {
namespace {

TEST(Rfc3339, ReadsTheFieldsAndTheInstant) {
    auto t = parse_rfc3339("2026-03-07T14:05:09.031+08:00");
    ASSERT_TRUE(t);
    // The fields are given in declaration order; 480 is +08:00 expressed in minutes.
    EXPECT_EQ(*t, (Rfc3339DateTime{2026, 3, 7, 14, 5, 9, 31'000'000, 480}));
    EXPECT_EQ(to_unix_ms(t->instant()), 1772863509031);

    // Twelve fraction digits with lower-case t and z. Only the first nine count, giving
    // 123,456,789 ns.
    auto z = parse_rfc3339("1970-01-01t00:00:00.123456789123z");
    ASSERT_TRUE(z);
    EXPECT_EQ(to_unix_ns(z->instant()), 123456789);
    auto west = parse_rfc3339("1970-01-01T00:00:00-23:59");
    ASSERT_TRUE(west);
    // Local midnight at -23:59 is 23 h 59 min after the epoch in UTC.
    EXPECT_EQ(to_unix_ms(west->instant()), (23 * 60 + 59) * 60'000);
}

TEST(Rfc3339, AcceptsTheEdgesOfEachField) {
    // All accepted: a leap second on a leap day, a century leap year, the largest offset, year 0,
    // the offset -00:00, and a fraction of zeros.
    for (const char* text : {"2024-02-29T23:59:60Z", "2000-02-29T00:00:00Z", "2026-12-31T23:59:59.9+23:59",
                             "0000-01-01T00:00:00-00:00", "2026-04-30T12:00:00.000000Z"})
        EXPECT_TRUE(parse_rfc3339(text)) << text;
}

TEST(Rfc3339, RefusesWhatIsNotADateTimeWithOffset) {
    for (const char* text : {
             "2026-03-07T14:05:09",          // no offset
             "2026-03-07 14:05:09Z",         // space instead of T
             "2026-03-07",                   // date only
             "2023-02-29T00:00:00Z",         // not a leap year
             "1900-02-29T00:00:00Z",         // century, not a leap year
             "2026-04-31T00:00:00Z",         // April has 30 days
             "2026-13-01T00:00:00Z",         // month
             "2026-00-01T00:00:00Z",
             "2026-01-00T00:00:00Z",         // day
             "2026-01-01T24:00:00Z",         // hour
             "2026-01-01T00:60:00Z",         // minute
             "2026-01-01T00:00:61Z",         // second
             "2026-01-01T00:00:00.Z",        // empty fraction
             "2026-01-01T00:00:00+24:00",    // offset hour
             "2026-01-01T00:00:00+08:60",    // offset minute
             "2026-01-01T00:00:00+0800",     // offset without colon
             "2026-01-01T00:00:00Z ",        // trailing space
             "26-01-01T00:00:00Z",
             "2026-1-01T00:00:00Z",
             "+2026-01-01T00:00:00Z",
             "",
         })
        EXPECT_FALSE(parse_rfc3339(text)) << text;
}

}  // namespace
}  // namespace vk::time
