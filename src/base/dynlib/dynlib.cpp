#include "base/dynlib/dynlib.hpp"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>

namespace vk::dynlib {
namespace {

// The libraries a test has hidden, by soname, each with its count of holders.
std::atomic<int> g_hidden_count{0};
std::mutex g_hidden_lock;
std::map<std::string, int, std::less<>>& hidden_sonames() {
    static std::map<std::string, int, std::less<>> sonames;
    return sonames;
}

// The name to open for `soname`: a name no library has while a test hides it.
std::string name_to_open(const std::string& soname) {
    if (g_hidden_count.load(std::memory_order_acquire) == 0) return soname;
    std::lock_guard guard(g_hidden_lock);
    return hidden_sonames().contains(soname) ? "libvk-absent-" + soname : soname;
}

// dlerror's text belongs to the calling thread.
std::string last_error(const std::string& fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

namespace detail {

bool libraries_hidden() { return g_hidden_count.load(std::memory_order_acquire) != 0; }

void hide_library(const std::string& soname, bool hidden) {
    std::lock_guard guard(g_hidden_lock);
    auto& sonames = hidden_sonames();
    if (hidden) {
        ++sonames[soname];
        g_hidden_count.fetch_add(1, std::memory_order_release);
    } else if (auto it = sonames.find(soname); it != sonames.end()) {
        if (--it->second == 0) sonames.erase(it);
        g_hidden_count.fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace detail

Result<Library, std::string> Library::open(const std::string& soname) {
    const std::string name = name_to_open(soname);
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(last_error(name + ": cannot be opened"));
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
