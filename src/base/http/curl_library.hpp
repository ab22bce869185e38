#pragma once
// libcurl, reached only through here: opened by soname on the first request,
// not linked into the program, so that a start maps neither it nor the thirty
// libraries it brings (TLS, HTTP/2, Kerberos, LDAP …). Every function the
// HTTP client calls is a typed pointer of this table, bound once.

#include "base/result.hpp"

#include <curl/curl.h>

#include <string>

namespace vk::http {

inline constexpr const char* CURL_SONAME = "libcurl.so.4";

struct Curl {
    decltype(&::curl_global_init) curl_global_init = nullptr;
    decltype(&::curl_version_info) curl_version_info = nullptr;
    decltype(&::curl_easy_init) curl_easy_init = nullptr;
    decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
    decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
    decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
    decltype(&::curl_slist_append) curl_slist_append = nullptr;
    decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
    decltype(&::curl_url) curl_url = nullptr;
    decltype(&::curl_url_set) curl_url_set = nullptr;
    decltype(&::curl_url_get) curl_url_get = nullptr;
    decltype(&::curl_url_cleanup) curl_url_cleanup = nullptr;
    decltype(&::curl_free) curl_free = nullptr;
    decltype(&::curl_multi_init) curl_multi_init = nullptr;
    decltype(&::curl_multi_add_handle) curl_multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) curl_multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) curl_multi_perform = nullptr;
    decltype(&::curl_multi_poll) curl_multi_poll = nullptr;
    decltype(&::curl_multi_info_read) curl_multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) curl_multi_strerror = nullptr;
    decltype(&::curl_multi_cleanup) curl_multi_cleanup = nullptr;
};

// The table, opened, bound and curl_global_init called on the first call, and
// kept for the process. The error is the loader's text for the library or
// the first symbol missing (a later call tries again).
[[nodiscard]] Result<const Curl*, std::string> open_curl();

}  // namespace vk::http
