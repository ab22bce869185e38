/*
 * Tests VK_TRY through small helpers that each return either a value or an error. Callers built on
 * them show that the value is yielded and that execution stops at the first failure. They also
 * show that void results and move-only values pass through, and that an error type with only an
 * explicit conversion is converted on the way out.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

vk::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return vk::fail("not_digit", std::string("not a digit: ") + c);
    return c - '0';
}

vk::Result<int> sum_two(char a, char b, int* reached) {
    // When parse_digit fails the function returns here, so for 'x' the counter stays 0.
    int x = VK_TRY(parse_digit(a));
    ++*reached;
    // For '1' and 'y' the first increment has run, so the counter is 1 when the error propagates.
    int y = VK_TRY(parse_digit(b));
    ++*reached;
    return x + y;
}

vk::Result<void> check_positive(int v) {
    if (v <= 0) return vk::fail("not_positive", "value must be positive");
    return {};
}

vk::Result<int> doubled_if_positive(int v) {
    // A Result<void> yields nothing; this only returns early when v <= 0.
    VK_TRY(check_positive(v));
    return v * 2;
}

struct OtherError {
    int code;
};

vk::Result<std::unique_ptr<int>, OtherError> make_owned(bool ok) {
    if (!ok) return std::unexpected(OtherError{7});
    return std::make_unique<int>(5);
}

vk::Result<int, OtherError> deref_owned(bool ok) {
    // The unique_ptr is moved out of the result, and OtherError{7} passes through unchanged
    // because both results share the error type.
    std::unique_ptr<int> p = VK_TRY(make_owned(ok));
    return *p + 1;
}

// An error that becomes the generic one only when asked to.
struct NarrowError {
    std::string what;
    // Because this conversion is explicit, VK_TRY has to construct vk::Error from the error rather
    // than convert it implicitly; the last test's static_assert checks this.
    explicit operator vk::Error() const { return vk::Error{"narrow", what}; }
};

vk::Result<int, NarrowError> narrow(bool ok) {
    if (!ok) return std::unexpected(NarrowError{"lost"});
    return 1;
}

vk::Result<int> widened(bool ok) {
    // narrow(false) leaves as Error{"narrow", "lost"}.
    int v = VK_TRY(narrow(ok));
    return v + 1;
}

}  // namespace

TEST(ResultTest, TryYieldsValueAndStopsAtFirstError) {
    int reached = 0;
    auto ok = sum_two('3', '4', &reached);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(reached, 2);

    reached = 0;
    auto first_bad = sum_two('x', '4', &reached);
    ASSERT_FALSE(first_bad);
    EXPECT_EQ(first_bad.error().code, "not_digit");
    EXPECT_EQ(first_bad.error().text, "not a digit: x");
    EXPECT_EQ(reached, 0);

    reached = 0;
    auto second_bad = sum_two('1', 'y', &reached);
    ASSERT_FALSE(second_bad);
    EXPECT_EQ(second_bad.error().text, "not a digit: y");
    EXPECT_EQ(reached, 1);
}

TEST(ResultTest, TryOnVoidResultAndMoveOnlyValues) {
    EXPECT_EQ(doubled_if_positive(4).value(), 8);
    auto bad = doubled_if_positive(0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (vk::Error{"not_positive", "value must be positive"}));

    EXPECT_EQ(deref_owned(true).value(), 6);
    auto other = deref_owned(false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, 7);
}

TEST(ResultTest, TryConvertsTheErrorExplicitly) {
    EXPECT_EQ(widened(true).value(), 2);
    auto bad = widened(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (vk::Error{"narrow", "lost"}));
    static_assert(!std::is_convertible_v<NarrowError, vk::Error>);
}
