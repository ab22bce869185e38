#include "base/http/curl_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::http {
namespace {

Result<std::unique_ptr<Curl>, std::string> load() {
    const auto lib = VK_TRY(dynlib::Library::open(CURL_SONAME));
    auto c = std::make_unique<Curl>();
    dynlib::Binder bind(lib);
    bind(c->curl_global_init, "curl_global_init");
    bind(c->curl_version_info, "curl_version_info");
    bind(c->curl_easy_init, "curl_easy_init");
    bind(c->curl_easy_setopt, "curl_easy_setopt");
    bind(c->curl_easy_getinfo, "curl_easy_getinfo");
    bind(c->curl_easy_perform, "curl_easy_perform");
    bind(c->curl_easy_strerror, "curl_easy_strerror");
    bind(c->curl_easy_cleanup, "curl_easy_cleanup");
    bind(c->curl_slist_append, "curl_slist_append");
    bind(c->curl_slist_free_all, "curl_slist_free_all");
    bind(c->curl_url, "curl_url");
    bind(c->curl_url_set, "curl_url_set");
    bind(c->curl_url_get, "curl_url_get");
    bind(c->curl_url_cleanup, "curl_url_cleanup");
    bind(c->curl_free, "curl_free");
    bind(c->curl_multi_init, "curl_multi_init");
    bind(c->curl_multi_add_handle, "curl_multi_add_handle");
    bind(c->curl_multi_remove_handle, "curl_multi_remove_handle");
    bind(c->curl_multi_perform, "curl_multi_perform");
    bind(c->curl_multi_poll, "curl_multi_poll");
    bind(c->curl_multi_info_read, "curl_multi_info_read");
    bind(c->curl_multi_strerror, "curl_multi_strerror");
    bind(c->curl_multi_cleanup, "curl_multi_cleanup");
    VK_TRY(bind.result());
    (void)c->curl_global_init(CURL_GLOBAL_DEFAULT);
    return c;
}

}  // namespace

Result<const Curl*, std::string> open_curl() {
    static dynlib::Loaded<Curl> curl(&load);
    return curl.get();
}

}  // namespace vk::http
