/*
 * Tests the lazily opened libplist: nothing is mapped before the first call, and a dictionary
 * holding a string and an array round-trips through both XML and binary form. It also checks that
 * unreadable input reads as a null node and that a one-value XML document reads back as a boolean.
 */
#include "base/plist/plist.hpp"

#include "base/dynlib/test_support.hpp"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <string>

namespace vk::plist {
namespace {

// Copies a node's string into a std::string and frees the library's buffer with std::free; when
// the call leaves the pointer null, the result is an empty string.
std::string string_of(plist_t node) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

// This program is not linked with libplist: what it calls goes through the
// definitions that open the library on the first call.
TEST(Plist, TheLibraryIsOpenedByTheFirstCallAndReadsWhatItWrites) {
    // This must come before any libplist call in the process, or the library is already mapped.
    EXPECT_FALSE(dynlib::testing::is_mapped("libplist"));
    plist_t dict = plist_new_dict();
    ASSERT_NE(dict, nullptr);
    EXPECT_TRUE(dynlib::testing::is_mapped("libplist"));
    ASSERT_TRUE(loaded()) << loaded().error();
    plist_dict_set_item(dict, "Label", plist_new_string("com.vellumkey.test"));
    plist_t args = plist_new_array();
    plist_array_append_item(args, plist_new_string("/bin/true"));
    plist_array_append_item(args, plist_new_uint(7));
    plist_dict_set_item(dict, "ProgramArguments", args);

    for (bool binary : {false, true}) {
        char* data = nullptr;
        std::uint32_t length = 0;
        if (binary) {
            plist_to_bin(dict, &data, &length);
        } else {
            plist_to_xml(dict, &data, &length);
        }
        ASSERT_NE(data, nullptr);
        plist_t read = nullptr;
        plist_from_memory(data, length, &read);
        // The buffer is freed before the read tree is examined, which relies on plist_from_memory
        // keeping no pointers into data.
        std::free(data);
        ASSERT_NE(read, nullptr) << (binary ? "binary" : "xml");
        EXPECT_EQ(plist_get_node_type(read), PLIST_DICT);
        EXPECT_EQ(string_of(plist_dict_get_item(read, "Label")), "com.vellumkey.test");
        plist_t list = plist_dict_get_item(read, "ProgramArguments");
        ASSERT_EQ(plist_array_get_size(list), 2u);
        EXPECT_EQ(string_of(plist_array_get_item(list, 0)), "/bin/true");
        EXPECT_EQ(plist_get_node_type(plist_array_get_item(list, 1)), PLIST_UINT);
        // A key that was never set gives a null node, not an error.
        EXPECT_EQ(plist_dict_get_item(read, "RunAtLoad"), nullptr);
        plist_free(read);
    }
    plist_free(dict);

    plist_t garbage = nullptr;
    // 19 is the length of the text, so no terminating null is passed.
    plist_from_memory("not a property list", 19, &garbage);
    EXPECT_EQ(garbage, nullptr);
    plist_t yes = nullptr;
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><true/></plist>)";
    plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &yes);
    ASSERT_NE(yes, nullptr);
    std::uint8_t value = 0;
    plist_get_bool_val(yes, &value);
    EXPECT_EQ(value, 1);
    plist_free(yes);
}

}  // namespace
}  // namespace vk::plist
