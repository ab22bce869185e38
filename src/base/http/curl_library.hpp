#pragma once
// libcurl, reached only through here: opened by soname on the first request,
// not linked into the program, so that a start maps neither it nor the thirty
// libraries it brings (TLS, HTTP/2, Kerberos, LDAP …). Every function the
// HTTP client calls is a typed pointer of this table, bound once.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <curl/curl.h>

#include <string>

namespace vk::http {

inline constexpr const char* CURL_SONAME = "libcurl.so.4";

#define VK_CURL_FUNCTIONS(X)    \
    X(curl_global_init)         \
    X(curl_version_info)        \
    X(curl_easy_init)           \
    X(curl_easy_setopt)         \
    X(curl_easy_getinfo)        \
    X(curl_easy_perform)        \
    X(curl_easy_strerror)       \
    X(curl_easy_cleanup)        \
    X(curl_slist_append)        \
    X(curl_slist_free_all)      \
    X(curl_url)                 \
    X(curl_url_set)             \
    X(curl_url_get)             \
    X(curl_url_cleanup)         \
    X(curl_free)                \
    X(curl_multi_init)          \
    X(curl_multi_add_handle)    \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_info_read)     \
    X(curl_multi_strerror)      \
    X(curl_multi_cleanup)

struct Curl {
    VK_CURL_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened, bound and curl_global_init called on the first call, and
// kept for the process. The error is the loader's text for the library or
// the first symbol missing (a later call tries again).
[[nodiscard]] Result<const Curl*, std::string> open_curl();

}  // namespace vk::http
