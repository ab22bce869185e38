#include "base/plist/plist.hpp"

#include "base/dynlib/dynlib.hpp"

#include <plist/plist.h>

#include <memory>

namespace vk::plist {
namespace {

// Every libplist function the program calls, one line each:
// X(return type, name, parameters, arguments, what it answers without the
// library). Without it an out-parameter is set to nothing, as the library
// does for input it cannot read. The table's members, their binding and the
// definitions below that forward to them are all made from this list.
#define VK_PLIST_FUNCTIONS(X)                                                                                          \
    X(plist_t, plist_new_dict, (), (), nullptr)                                                                        \
    X(plist_t, plist_new_array, (), (), nullptr)                                                                       \
    X(plist_t, plist_new_string, (const char* val), (val), nullptr)                                                    \
    X(plist_t, plist_new_uint, (uint64_t val), (val), nullptr)                                                         \
    X(void, plist_free, (plist_t plist), (plist), void())                                                              \
    X(uint32_t, plist_array_get_size, (plist_t node), (node), 0)                                                       \
    X(plist_t, plist_array_get_item, (plist_t node, uint32_t n), (node, n), nullptr)                                   \
    X(void, plist_array_append_item, (plist_t node, plist_t item), (node, item), void())                               \
    X(plist_t, plist_dict_get_item, (plist_t node, const char* key), (node, key), nullptr)                             \
    X(void, plist_dict_set_item, (plist_t node, const char* key, plist_t item), (node, key, item), void())             \
    X(plist_type, plist_get_node_type, (plist_t node), (node), PLIST_NONE)                                             \
    X(void, plist_get_string_val, (plist_t node, char** val), (node, val), (void)(*val = nullptr))                     \
    X(void, plist_get_bool_val, (plist_t node, uint8_t* val), (node, val), (void)(*val = 0))                           \
    X(void, plist_to_xml, (plist_t plist, char** plist_xml, uint32_t* length), (plist, plist_xml, length),             \
      (void)(*plist_xml = nullptr, *length = 0))                                                                       \
    X(void, plist_to_bin, (plist_t plist, char** plist_bin, uint32_t* length), (plist, plist_bin, length),             \
      (void)(*plist_bin = nullptr, *length = 0))                                                                       \
    X(void, plist_from_memory, (const char* plist_data, uint32_t length, plist_t* plist), (plist_data, length, plist), \
      (void)(*plist = nullptr))

#define VK_PLIST_MEMBER(ret, name, params, args, otherwise) VK_DYNLIB_MEMBER(name)
#define VK_PLIST_BIND(ret, name, params, args, otherwise) VK_DYNLIB_BIND(name)

struct Api {
    VK_PLIST_FUNCTIONS(VK_PLIST_MEMBER)
};

Result<std::unique_ptr<Api>, std::string> load() {
    return dynlib::load_table<Api>(PLIST_SONAME,
                                   [](dynlib::Binder& bind, Api& table) { VK_PLIST_FUNCTIONS(VK_PLIST_BIND) });
}

dynlib::Loaded<Api>& table() {
    static dynlib::Loaded<Api> api(&load);
    return api;
}

// The bound table, or null when the library cannot be opened.
const Api* api() { return table().find(); }

}  // namespace

Result<void, std::string> loaded() { return table().status(); }

}  // namespace vk::plist

// The functions themselves, under libplist's names, so that the callers link
// here instead of to the library.
using vk::plist::api;

#define VK_PLIST_FORWARD(ret, name, params, args, otherwise) \
    ret name params {                                        \
        if (const auto* f = api()) return f->name args;      \
        return otherwise;                                    \
    }

extern "C" {
VK_PLIST_FUNCTIONS(VK_PLIST_FORWARD)
}
