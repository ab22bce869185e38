#include "base/plist/plist.hpp"

#include "base/dynlib/dynlib.hpp"

#include <plist/plist.h>

#include <memory>

namespace vk::plist {
namespace {

// Every libplist function the program calls.
struct Api {
    decltype(&::plist_new_dict) plist_new_dict = nullptr;
    decltype(&::plist_new_array) plist_new_array = nullptr;
    decltype(&::plist_new_string) plist_new_string = nullptr;
    decltype(&::plist_new_uint) plist_new_uint = nullptr;
    decltype(&::plist_free) plist_free = nullptr;
    decltype(&::plist_array_get_size) plist_array_get_size = nullptr;
    decltype(&::plist_array_get_item) plist_array_get_item = nullptr;
    decltype(&::plist_array_append_item) plist_array_append_item = nullptr;
    decltype(&::plist_dict_get_item) plist_dict_get_item = nullptr;
    decltype(&::plist_dict_set_item) plist_dict_set_item = nullptr;
    decltype(&::plist_get_node_type) plist_get_node_type = nullptr;
    decltype(&::plist_get_string_val) plist_get_string_val = nullptr;
    decltype(&::plist_get_bool_val) plist_get_bool_val = nullptr;
    decltype(&::plist_to_xml) plist_to_xml = nullptr;
    decltype(&::plist_to_bin) plist_to_bin = nullptr;
    decltype(&::plist_from_memory) plist_from_memory = nullptr;
};

Result<std::unique_ptr<Api>, std::string> load() {
    return dynlib::load_table<Api>(PLIST_SONAME, [](dynlib::Binder& bind, Api& api) {
        bind(api.plist_new_dict, "plist_new_dict");
        bind(api.plist_new_array, "plist_new_array");
        bind(api.plist_new_string, "plist_new_string");
        bind(api.plist_new_uint, "plist_new_uint");
        bind(api.plist_free, "plist_free");
        bind(api.plist_array_get_size, "plist_array_get_size");
        bind(api.plist_array_get_item, "plist_array_get_item");
        bind(api.plist_array_append_item, "plist_array_append_item");
        bind(api.plist_dict_get_item, "plist_dict_get_item");
        bind(api.plist_dict_set_item, "plist_dict_set_item");
        bind(api.plist_get_node_type, "plist_get_node_type");
        bind(api.plist_get_string_val, "plist_get_string_val");
        bind(api.plist_get_bool_val, "plist_get_bool_val");
        bind(api.plist_to_xml, "plist_to_xml");
        bind(api.plist_to_bin, "plist_to_bin");
        bind(api.plist_from_memory, "plist_from_memory");
    });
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
// here instead of to the library. Without it an out-parameter is set to
// nothing, as the library does for input it cannot read.
using vk::plist::api;

extern "C" {
plist_t plist_new_dict(void) {
    const auto* f = api();
    return f != nullptr ? f->plist_new_dict() : nullptr;
}
plist_t plist_new_array(void) {
    const auto* f = api();
    return f != nullptr ? f->plist_new_array() : nullptr;
}
plist_t plist_new_string(const char* val) {
    const auto* f = api();
    return f != nullptr ? f->plist_new_string(val) : nullptr;
}
plist_t plist_new_uint(uint64_t val) {
    const auto* f = api();
    return f != nullptr ? f->plist_new_uint(val) : nullptr;
}
void plist_free(plist_t plist) {
    if (const auto* f = api()) f->plist_free(plist);
}
uint32_t plist_array_get_size(plist_t node) {
    const auto* f = api();
    return f != nullptr ? f->plist_array_get_size(node) : 0;
}
plist_t plist_array_get_item(plist_t node, uint32_t n) {
    const auto* f = api();
    return f != nullptr ? f->plist_array_get_item(node, n) : nullptr;
}
void plist_array_append_item(plist_t node, plist_t item) {
    if (const auto* f = api()) f->plist_array_append_item(node, item);
}
plist_t plist_dict_get_item(plist_t node, const char* key) {
    const auto* f = api();
    return f != nullptr ? f->plist_dict_get_item(node, key) : nullptr;
}
void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
    if (const auto* f = api()) f->plist_dict_set_item(node, key, item);
}
plist_type plist_get_node_type(plist_t node) {
    const auto* f = api();
    return f != nullptr ? f->plist_get_node_type(node) : PLIST_NONE;
}
void plist_get_string_val(plist_t node, char** val) {
    if (const auto* f = api()) return f->plist_get_string_val(node, val);
    *val = nullptr;
}
void plist_get_bool_val(plist_t node, uint8_t* val) {
    if (const auto* f = api()) return f->plist_get_bool_val(node, val);
    *val = 0;
}
void plist_to_xml(plist_t plist, char** plist_xml, uint32_t* length) {
    if (const auto* f = api()) return f->plist_to_xml(plist, plist_xml, length);
    *plist_xml = nullptr;
    *length = 0;
}
void plist_to_bin(plist_t plist, char** plist_bin, uint32_t* length) {
    if (const auto* f = api()) return f->plist_to_bin(plist, plist_bin, length);
    *plist_bin = nullptr;
    *length = 0;
}
void plist_from_memory(const char* plist_data, uint32_t length, plist_t* plist) {
    if (const auto* f = api()) return f->plist_from_memory(plist_data, length, plist);
    *plist = nullptr;
}
}
