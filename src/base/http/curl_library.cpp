/*
 * Binds the libcurl function table on the first open_curl call and keeps the loaded table in a
 * function-local static for every later call.
 */
#include "base/http/curl_library.hpp"

#include <memory>

namespace vk::http {
namespace {

Result<std::unique_ptr<Curl>, std::string> load() {
    auto c = VK_TRY(dynlib::load_table<Curl>(CURL_SONAME, VK_DYNLIB_BIND_ALL(VK_CURL_FUNCTIONS)));
    (void)c->curl_global_init(CURL_GLOBAL_DEFAULT);
    return c;
}

}  // namespace

Result<const Curl*, std::string> open_curl() {
    static dynlib::Loaded<Curl> curl(&load);
    return curl.get();
}

}  // namespace vk::http
