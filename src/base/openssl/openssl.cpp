#include "base/openssl/openssl.hpp"

#include "base/dynlib/dynlib.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace vk::openssl {
namespace {

// Every OpenSSL function the program calls, bound from the two libraries.
struct Api {
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
    decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
    decltype(&::SSL_CTX_get_default_passwd_cb_userdata) SSL_CTX_get_default_passwd_cb_userdata = nullptr;
    decltype(&::SSL_CTX_get_ex_data) SSL_CTX_get_ex_data = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
    decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
    decltype(&::SSL_CTX_set_default_passwd_cb_userdata) SSL_CTX_set_default_passwd_cb_userdata = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
    decltype(&::SSL_CTX_set_ex_data) SSL_CTX_set_ex_data = nullptr;
    decltype(&::SSL_CTX_set_options) SSL_CTX_set_options = nullptr;
    decltype(&::SSL_accept) SSL_accept = nullptr;
    decltype(&::SSL_connect) SSL_connect = nullptr;
    decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
    decltype(&::SSL_free) SSL_free = nullptr;
    decltype(&::SSL_get_error) SSL_get_error = nullptr;
    decltype(&::SSL_get_ex_data) SSL_get_ex_data = nullptr;
    decltype(&::SSL_get_ex_data_X509_STORE_CTX_idx) SSL_get_ex_data_X509_STORE_CTX_idx = nullptr;
    decltype(&::SSL_get_shutdown) SSL_get_shutdown = nullptr;
    decltype(&::SSL_get_verify_callback) SSL_get_verify_callback = nullptr;
    decltype(&::SSL_get_verify_mode) SSL_get_verify_mode = nullptr;
    decltype(&::SSL_new) SSL_new = nullptr;
    decltype(&::SSL_read) SSL_read = nullptr;
    decltype(&::SSL_set_bio) SSL_set_bio = nullptr;
    decltype(&::SSL_set_ex_data) SSL_set_ex_data = nullptr;
    decltype(&::SSL_set_verify) SSL_set_verify = nullptr;
    decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
    decltype(&::SSL_write) SSL_write = nullptr;
    decltype(&::TLS_client_method) TLS_client_method = nullptr;
    decltype(&::TLS_method) TLS_method = nullptr;
    decltype(&::TLS_server_method) TLS_server_method = nullptr;
    decltype(&::BIO_ctrl) BIO_ctrl = nullptr;
    decltype(&::BIO_ctrl_pending) BIO_ctrl_pending = nullptr;
    decltype(&::BIO_free) BIO_free = nullptr;
    decltype(&::BIO_new_bio_pair) BIO_new_bio_pair = nullptr;
    decltype(&::BIO_read) BIO_read = nullptr;
    decltype(&::BIO_write) BIO_write = nullptr;
    decltype(&::CRYPTO_free) CRYPTO_free = nullptr;
    decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
    decltype(&::ERR_get_error) ERR_get_error = nullptr;
    decltype(&::ERR_lib_error_string) ERR_lib_error_string = nullptr;
    decltype(&::ERR_reason_error_string) ERR_reason_error_string = nullptr;
    decltype(&::EVP_Digest) EVP_Digest = nullptr;
    decltype(&::EVP_md5) EVP_md5 = nullptr;
    decltype(&::X509_STORE_CTX_get_current_cert) X509_STORE_CTX_get_current_cert = nullptr;
    decltype(&::X509_STORE_CTX_get_error_depth) X509_STORE_CTX_get_error_depth = nullptr;
    decltype(&::X509_STORE_CTX_get_ex_data) X509_STORE_CTX_get_ex_data = nullptr;
    decltype(&::X509_check_host) X509_check_host = nullptr;
    decltype(&::X509_check_ip_asc) X509_check_ip_asc = nullptr;
};

Result<std::unique_ptr<Api>, std::string> load() {
    // libssl brings libcrypto; both are opened by name all the same, each for
    // its own functions.
    const auto ssl = VK_TRY(dynlib::Library::open(SSL_SONAME));
    const auto crypto = VK_TRY(dynlib::Library::open(CRYPTO_SONAME));
    auto api = std::make_unique<Api>();
    dynlib::Binder from_ssl(ssl);
    from_ssl(api->SSL_CTX_ctrl, "SSL_CTX_ctrl");
    from_ssl(api->SSL_CTX_free, "SSL_CTX_free");
    from_ssl(api->SSL_CTX_get_default_passwd_cb_userdata, "SSL_CTX_get_default_passwd_cb_userdata");
    from_ssl(api->SSL_CTX_get_ex_data, "SSL_CTX_get_ex_data");
    from_ssl(api->SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
    from_ssl(api->SSL_CTX_new, "SSL_CTX_new");
    from_ssl(api->SSL_CTX_set_default_passwd_cb_userdata, "SSL_CTX_set_default_passwd_cb_userdata");
    from_ssl(api->SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
    from_ssl(api->SSL_CTX_set_ex_data, "SSL_CTX_set_ex_data");
    from_ssl(api->SSL_CTX_set_options, "SSL_CTX_set_options");
    from_ssl(api->SSL_accept, "SSL_accept");
    from_ssl(api->SSL_connect, "SSL_connect");
    from_ssl(api->SSL_ctrl, "SSL_ctrl");
    from_ssl(api->SSL_free, "SSL_free");
    from_ssl(api->SSL_get_error, "SSL_get_error");
    from_ssl(api->SSL_get_ex_data, "SSL_get_ex_data");
    from_ssl(api->SSL_get_ex_data_X509_STORE_CTX_idx, "SSL_get_ex_data_X509_STORE_CTX_idx");
    from_ssl(api->SSL_get_shutdown, "SSL_get_shutdown");
    from_ssl(api->SSL_get_verify_callback, "SSL_get_verify_callback");
    from_ssl(api->SSL_get_verify_mode, "SSL_get_verify_mode");
    from_ssl(api->SSL_new, "SSL_new");
    from_ssl(api->SSL_read, "SSL_read");
    from_ssl(api->SSL_set_bio, "SSL_set_bio");
    from_ssl(api->SSL_set_ex_data, "SSL_set_ex_data");
    from_ssl(api->SSL_set_verify, "SSL_set_verify");
    from_ssl(api->SSL_shutdown, "SSL_shutdown");
    from_ssl(api->SSL_write, "SSL_write");
    from_ssl(api->TLS_client_method, "TLS_client_method");
    from_ssl(api->TLS_method, "TLS_method");
    from_ssl(api->TLS_server_method, "TLS_server_method");
    VK_TRY(from_ssl.result());
    dynlib::Binder from_crypto(crypto);
    from_crypto(api->BIO_ctrl, "BIO_ctrl");
    from_crypto(api->BIO_ctrl_pending, "BIO_ctrl_pending");
    from_crypto(api->BIO_free, "BIO_free");
    from_crypto(api->BIO_new_bio_pair, "BIO_new_bio_pair");
    from_crypto(api->BIO_read, "BIO_read");
    from_crypto(api->BIO_write, "BIO_write");
    from_crypto(api->CRYPTO_free, "CRYPTO_free");
    from_crypto(api->ERR_clear_error, "ERR_clear_error");
    from_crypto(api->ERR_get_error, "ERR_get_error");
    from_crypto(api->ERR_lib_error_string, "ERR_lib_error_string");
    from_crypto(api->ERR_reason_error_string, "ERR_reason_error_string");
    from_crypto(api->EVP_Digest, "EVP_Digest");
    from_crypto(api->EVP_md5, "EVP_md5");
    from_crypto(api->X509_STORE_CTX_get_current_cert, "X509_STORE_CTX_get_current_cert");
    from_crypto(api->X509_STORE_CTX_get_error_depth, "X509_STORE_CTX_get_error_depth");
    from_crypto(api->X509_STORE_CTX_get_ex_data, "X509_STORE_CTX_get_ex_data");
    from_crypto(api->X509_check_host, "X509_check_host");
    from_crypto(api->X509_check_ip_asc, "X509_check_ip_asc");
    VK_TRY(from_crypto.result());
    return api;
}

dynlib::Loaded<Api>& table() {
    static dynlib::Loaded<Api> api(&load);
    return api;
}

// The bound table, or null when the libraries cannot be opened.
const Api* api() { return table().find(); }

// What a function answers without the library: its type's zero (null, 0).
template <class T>
T none() {
    if constexpr (!std::is_void_v<T>) return T{};
}

}  // namespace

Result<void, std::string> loaded() { return table().status(); }

}  // namespace vk::openssl

// The functions themselves, under OpenSSL's names, so that the headers that
// call them (Asio's among them) link here instead of to the libraries.
using vk::openssl::api;
using vk::openssl::none;

extern "C" {
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_ctrl(ctx, cmd, larg, parg) : none<long>();
}
void SSL_CTX_free(SSL_CTX* ctx) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_free(ctx) : none<void>();
}
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_get_default_passwd_cb_userdata(ctx) : none<void*>();
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_get_ex_data(ctx, idx) : none<void*>();
}
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* file, const char* path) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_load_verify_locations(ctx, file, path) : none<int>();
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_new(method) : none<SSL_CTX*>();
}
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* data) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_set_default_passwd_cb_userdata(ctx, data) : none<void>();
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_set_default_verify_paths(ctx) : none<int>();
}
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_set_ex_data(ctx, idx, data) : none<int>();
}
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t options) {
    const auto* f = api();
    return f != nullptr ? f->SSL_CTX_set_options(ctx, options) : none<uint64_t>();
}
int SSL_accept(SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_accept(ssl) : none<int>();
}
int SSL_connect(SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_connect(ssl) : none<int>();
}
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
    const auto* f = api();
    return f != nullptr ? f->SSL_ctrl(ssl, cmd, larg, parg) : none<long>();
}
void SSL_free(SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_free(ssl) : none<void>();
}
int SSL_get_error(const SSL* ssl, int ret) {
    const auto* f = api();
    return f != nullptr ? f->SSL_get_error(ssl, ret) : none<int>();
}
void* SSL_get_ex_data(const SSL* ssl, int idx) {
    const auto* f = api();
    return f != nullptr ? f->SSL_get_ex_data(ssl, idx) : none<void*>();
}
int SSL_get_ex_data_X509_STORE_CTX_idx(void) {
    const auto* f = api();
    return f != nullptr ? f->SSL_get_ex_data_X509_STORE_CTX_idx() : none<int>();
}
int SSL_get_shutdown(const SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_get_shutdown(ssl) : none<int>();
}
SSL_verify_cb SSL_get_verify_callback(const SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_get_verify_callback(ssl) : none<SSL_verify_cb>();
}
int SSL_get_verify_mode(const SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_get_verify_mode(ssl) : none<int>();
}
SSL* SSL_new(SSL_CTX* ctx) {
    const auto* f = api();
    return f != nullptr ? f->SSL_new(ctx) : none<SSL*>();
}
int SSL_read(SSL* ssl, void* buffer, int size) {
    const auto* f = api();
    return f != nullptr ? f->SSL_read(ssl, buffer, size) : none<int>();
}
void SSL_set_bio(SSL* ssl, BIO* rbio, BIO* wbio) {
    const auto* f = api();
    return f != nullptr ? f->SSL_set_bio(ssl, rbio, wbio) : none<void>();
}
int SSL_set_ex_data(SSL* ssl, int idx, void* data) {
    const auto* f = api();
    return f != nullptr ? f->SSL_set_ex_data(ssl, idx, data) : none<int>();
}
void SSL_set_verify(SSL* ssl, int mode, SSL_verify_cb callback) {
    const auto* f = api();
    return f != nullptr ? f->SSL_set_verify(ssl, mode, callback) : none<void>();
}
int SSL_shutdown(SSL* ssl) {
    const auto* f = api();
    return f != nullptr ? f->SSL_shutdown(ssl) : none<int>();
}
int SSL_write(SSL* ssl, const void* buffer, int size) {
    const auto* f = api();
    return f != nullptr ? f->SSL_write(ssl, buffer, size) : none<int>();
}
const SSL_METHOD* TLS_client_method(void) {
    const auto* f = api();
    return f != nullptr ? f->TLS_client_method() : none<const SSL_METHOD*>();
}
const SSL_METHOD* TLS_method(void) {
    const auto* f = api();
    return f != nullptr ? f->TLS_method() : none<const SSL_METHOD*>();
}
const SSL_METHOD* TLS_server_method(void) {
    const auto* f = api();
    return f != nullptr ? f->TLS_server_method() : none<const SSL_METHOD*>();
}
long BIO_ctrl(BIO* bio, int cmd, long larg, void* parg) {
    const auto* f = api();
    return f != nullptr ? f->BIO_ctrl(bio, cmd, larg, parg) : none<long>();
}
size_t BIO_ctrl_pending(BIO* bio) {
    const auto* f = api();
    return f != nullptr ? f->BIO_ctrl_pending(bio) : none<size_t>();
}
int BIO_free(BIO* bio) {
    const auto* f = api();
    return f != nullptr ? f->BIO_free(bio) : none<int>();
}
int BIO_new_bio_pair(BIO** bio1, size_t size1, BIO** bio2, size_t size2) {
    const auto* f = api();
    return f != nullptr ? f->BIO_new_bio_pair(bio1, size1, bio2, size2) : none<int>();
}
int BIO_read(BIO* bio, void* data, int size) {
    const auto* f = api();
    return f != nullptr ? f->BIO_read(bio, data, size) : none<int>();
}
int BIO_write(BIO* bio, const void* data, int size) {
    const auto* f = api();
    return f != nullptr ? f->BIO_write(bio, data, size) : none<int>();
}
void CRYPTO_free(void* ptr, const char* file, int line) {
    const auto* f = api();
    return f != nullptr ? f->CRYPTO_free(ptr, file, line) : none<void>();
}
void ERR_clear_error(void) {
    const auto* f = api();
    return f != nullptr ? f->ERR_clear_error() : none<void>();
}
unsigned long ERR_get_error(void) {
    const auto* f = api();
    return f != nullptr ? f->ERR_get_error() : none<unsigned long>();
}
const char* ERR_lib_error_string(unsigned long e) {
    const auto* f = api();
    return f != nullptr ? f->ERR_lib_error_string(e) : none<const char*>();
}
const char* ERR_reason_error_string(unsigned long e) {
    const auto* f = api();
    return f != nullptr ? f->ERR_reason_error_string(e) : none<const char*>();
}
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl) {
    const auto* f = api();
    return f != nullptr ? f->EVP_Digest(data, count, md, size, type, impl) : none<int>();
}
const EVP_MD* EVP_md5(void) {
    const auto* f = api();
    return f != nullptr ? f->EVP_md5() : none<const EVP_MD*>();
}
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
    const auto* f = api();
    return f != nullptr ? f->X509_STORE_CTX_get_current_cert(ctx) : none<X509*>();
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
    const auto* f = api();
    return f != nullptr ? f->X509_STORE_CTX_get_error_depth(ctx) : none<int>();
}
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) {
    const auto* f = api();
    return f != nullptr ? f->X509_STORE_CTX_get_ex_data(ctx, idx) : none<void*>();
}
int X509_check_host(X509* x, const char* name, size_t length, unsigned int flags, char** peername) {
    const auto* f = api();
    return f != nullptr ? f->X509_check_host(x, name, length, flags, peername) : none<int>();
}
int X509_check_ip_asc(X509* x, const char* address, unsigned int flags) {
    const auto* f = api();
    return f != nullptr ? f->X509_check_ip_asc(x, address, flags) : none<int>();
}
}
