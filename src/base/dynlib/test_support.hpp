#pragma once
// For the tests of a library opened on first use: whether this process has a
// shared object whose path holds `name` mapped now, and a library hidden for
// a test's scope.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vk::dynlib {
namespace detail {
void hide_library(const std::string& soname, bool hidden);
}  // namespace detail

namespace testing {

// For its scope, `soname` is opened under a name no library has, as if the
// library were not installed, also by the callers that loaded it before.
class HiddenLibrary {
public:
    explicit HiddenLibrary(std::string soname) : m_soname(std::move(soname)) { detail::hide_library(m_soname, true); }
    ~HiddenLibrary() { detail::hide_library(m_soname, false); }
    HiddenLibrary(const HiddenLibrary&) = delete;
    HiddenLibrary& operator=(const HiddenLibrary&) = delete;

private:
    std::string m_soname;
};

inline bool is_mapped(std::string_view name) {
    std::ifstream in("/proc/self/maps");
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(name) != std::string::npos;
}

}  // namespace testing
}  // namespace vk::dynlib
