#include "base/http/curl_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::http {
namespace {

Result<std::unique_ptr<Curl>, std::string> load() {
    auto c = VK_TRY(dynlib::load_table<Curl>(CURL_SONAME, [](dynlib::Binder& bind, Curl& api) {
        bind(api.curl_global_init, "curl_global_init");
        bind(api.curl_version_info, "curl_version_info");
        bind(api.curl_easy_init, "curl_easy_init");
        bind(api.curl_easy_setopt, "curl_easy_setopt");
        bind(api.curl_easy_getinfo, "curl_easy_getinfo");
        bind(api.curl_easy_perform, "curl_easy_perform");
        bind(api.curl_easy_strerror, "curl_easy_strerror");
        bind(api.curl_easy_cleanup, "curl_easy_cleanup");
        bind(api.curl_slist_append, "curl_slist_append");
        bind(api.curl_slist_free_all, "curl_slist_free_all");
        bind(api.curl_url, "curl_url");
        bind(api.curl_url_set, "curl_url_set");
        bind(api.curl_url_get, "curl_url_get");
        bind(api.curl_url_cleanup, "curl_url_cleanup");
        bind(api.curl_free, "curl_free");
        bind(api.curl_multi_init, "curl_multi_init");
        bind(api.curl_multi_add_handle, "curl_multi_add_handle");
        bind(api.curl_multi_remove_handle, "curl_multi_remove_handle");
        bind(api.curl_multi_perform, "curl_multi_perform");
        bind(api.curl_multi_poll, "curl_multi_poll");
        bind(api.curl_multi_info_read, "curl_multi_info_read");
        bind(api.curl_multi_strerror, "curl_multi_strerror");
        bind(api.curl_multi_cleanup, "curl_multi_cleanup");
    }));
    (void)c->curl_global_init(CURL_GLOBAL_DEFAULT);
    return c;
}

}  // namespace

Result<const Curl*, std::string> open_curl() {
    static dynlib::Loaded<Curl> curl(&load);
    return curl.get();
}

}  // namespace vk::http
