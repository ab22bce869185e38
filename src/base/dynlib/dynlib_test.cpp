/*
 * Tests the loader against libm, the system math library, and against a counting loader: opening
 * and typed binding, the errors for a missing library or symbol, building a table with
 * `load_table`, `Loaded` keeping one table and retrying failed loads, and `HiddenLibrary` making a
 * loaded library fail for a scope.
 */
#include "base/dynlib/dynlib.hpp"

#include "base/dynlib/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vk::dynlib {
namespace {

TEST(Dynlib, ALibraryOpensAndItsFunctionsBindTyped) {
    auto libm = Library::open("libm.so.6");
    ASSERT_TRUE(libm) << libm.error();
    EXPECT_EQ(libm->soname(), "libm.so.6");
    // The pointers take the exact type of the library functions, so the Binder's template deduces
    // `F` from them.
    decltype(&::cos) cosine = nullptr;
    decltype(&::hypot) hypotenuse = nullptr;
    Binder bind(*libm);
    bind(cosine, "cos");
    bind(hypotenuse, "hypot");
    ASSERT_TRUE(bind.result()) << bind.result().error();
    // Both results are exact in binary floating point, so equality is a fair check: cos(0) is 1
    // and hypot(3, 4) is 5.
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(hypotenuse(3.0, 4.0), 5.0);
}

TEST(Dynlib, AMissingLibraryOrSymbolIsAnErrorNamingIt) {
    auto missing = Library::open("libvk-no-such-library.so.1");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("libvk-no-such-library.so.1"), std::string::npos) << missing.error();

    auto libm = Library::open("libm.so.6");
    ASSERT_TRUE(libm) << libm.error();
    decltype(&::cos) first = nullptr;
    decltype(&::cos) absent = nullptr;
    decltype(&::cos) after = nullptr;
    Binder bind(*libm);
    bind(first, "cos");
    bind(absent, "vk_no_such_function");
    // `sin` exists in libm, but the Binder has already stopped at the missing symbol before it.
    bind(after, "sin");
    ASSERT_FALSE(bind.result());
    EXPECT_NE(bind.result().error().find("vk_no_such_function"), std::string::npos) << bind.result().error();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(absent, nullptr);
    // Nothing is bound after the first missing symbol.
    EXPECT_EQ(after, nullptr);
}

struct Maths {
    decltype(&::cos) cosine = nullptr;
    decltype(&::sin) sine = nullptr;
};

TEST(Dynlib, ATableIsFilledFromItsLibraryOrIsTheFirstError) {
    auto both = [](Binder& bind, Maths& m) {
        bind(m.cosine, "cos");
        bind(m.sine, "sin");
    };
    auto maths = load_table<Maths>("libm.so.6", both);
    ASSERT_TRUE(maths) << maths.error();
    EXPECT_EQ((*maths)->cosine(0.0), 1.0);
    EXPECT_EQ((*maths)->sine(0.0), 0.0);

    auto no_library = load_table<Maths>("libvk-no-such-library.so.1", both);
    ASSERT_FALSE(no_library);
    EXPECT_NE(no_library.error().find("libvk-no-such-library.so.1"), std::string::npos) << no_library.error();

    // The library opens but the second symbol is missing, so the error names that symbol and no
    // table is returned.
    auto no_symbol = load_table<Maths>("libm.so.6", [](Binder& bind, Maths& m) {
        bind(m.cosine, "cos");
        bind(m.sine, "vk_no_such_function");
    });
    ASSERT_FALSE(no_symbol);
    EXPECT_NE(no_symbol.error().find("vk_no_such_function"), std::string::npos) << no_symbol.error();
}

struct Table {
    int value = 0;
};
// State shared by `load_counted` across the test; `g_fails` starts true, so the first loads fail
// until the test clears it.
int g_loads = 0;
bool g_fails = true;

Result<std::unique_ptr<Table>, std::string> load_counted() {
    ++g_loads;
    if (g_fails) return fail(std::string("not yet"));
    return std::make_unique<Table>(Table{g_loads});
}

TEST(Dynlib, ATableIsLoadedOnceAndAFailedLoadIsTriedAgain) {
    Loaded<Table> table(&load_counted);
    EXPECT_EQ(g_loads, 0);
    auto first = table.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "not yet");
    EXPECT_EQ(table.find(), nullptr);
    ASSERT_FALSE(table.status());
    EXPECT_EQ(table.status().error(), "not yet");
    // get(), find() and the two status() calls each ran a load, because a failed load is not kept:
    // four loads.
    EXPECT_EQ(g_loads, 4);
    g_fails = false;
    auto second = table.get();
    ASSERT_TRUE(second) << second.error();
    auto third = table.get();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*second, *third);
    EXPECT_EQ(table.find(), *third);
    EXPECT_TRUE(table.status());
    // The first load that succeeded was the fifth, so the table holds 5.
    EXPECT_EQ((*third)->value, 5);
    // The later calls reuse the stored table, so no load ran after the fifth.
    EXPECT_EQ(g_loads, 5);
}

Result<std::unique_ptr<Maths>, std::string> load_maths() {
    return load_table<Maths>("libm.so.6", [](Binder& bind, Maths& m) {
        bind(m.cosine, "cos");
        bind(m.sine, "sin");
    });
}

TEST(Dynlib, AHiddenLibraryFailsToLoadEvenWhereItWasLoadedAndServesAgainAfter) {
    Loaded<Maths> maths(&load_maths);
    auto before = maths.get();
    ASSERT_TRUE(before) << before.error();
    {
        testing::HiddenLibrary hide("libm.so.6");
        // While a library is hidden, get() loads again, and the open of the substituted name fails
        // even though the table was loaded before.
        auto hidden = maths.get();
        ASSERT_FALSE(hidden);
        // The substituted name ends with the real soname, so the loader's error still contains it.
        EXPECT_NE(hidden.error().find("libm.so.6"), std::string::npos) << hidden.error();
        EXPECT_FALSE(Library::open("libm.so.6"));
        // Hiding is per soname: other libraries still open.
        EXPECT_TRUE(Library::open("libc.so.6"));
    }
    auto after = maths.get();
    ASSERT_TRUE(after) << after.error();
    // After the hiding ends, get() returns the table kept from the first load, the same pointer as
    // before.
    EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace vk::dynlib
