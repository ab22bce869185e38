#include "base/dynlib/dynlib.hpp"

#include <dlfcn.h>

namespace vk::dynlib {
namespace {

// dlerror's text belongs to the calling thread.
std::string last_error(const std::string& fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<Library, std::string> Library::open(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(last_error(soname + ": cannot be opened"));
    return Library(handle, soname);
}

Result<void*, std::string> Library::address(const char* name) const {
    (void)::dlerror();
    void* found = ::dlsym(m_handle, name);
    // A symbol's address is never null for the functions bound here.
    if (found == nullptr) return fail(last_error(m_soname + ": undefined symbol: " + name));
    return found;
}

}  // namespace vk::dynlib
