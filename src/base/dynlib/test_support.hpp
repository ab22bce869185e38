#pragma once
// For the tests of a library opened on first use: whether this process has a
// shared object whose path holds `name` mapped now.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vk::dynlib::testing {

inline bool is_mapped(std::string_view name) {
    std::ifstream in("/proc/self/maps");
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(name) != std::string::npos;
}

}  // namespace vk::dynlib::testing
