/*
 * Defines each OpenSSL function the program calls under its own C name and forwards the call to
 * libssl or libcrypto, which are opened at run time rather than linked. Two X-macro lists drive
 * everything: one expansion declares the pointer members of Api, another binds them by name in
 * load, and a third emits the extern "C" forwarders. Every forwarder and loaded() go through
 * table(), whose one static holder is built around load on first use, so no library is touched
 * before the first call. When loading fails, api() is null and each forwarder answers its return
 * type's zero through none().
 */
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

// Every OpenSSL function the program calls, one line each, a list for each
// library: X(return type, name, parameters, arguments). The table's members,
// their binding and the definitions below that forward to them are all made
// from these lists.
#define VK_LIBSSL_FUNCTIONS(X)                                                                                   \
    X(long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))                \
    X(void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))                                                                 \
    X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx))                                      \
    X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))                                     \
    X(int, SSL_CTX_load_verify_locations, (SSL_CTX* ctx, const char* file, const char* path), (ctx, file, path)) \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))                                               \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* data), (ctx, data))                     \
    X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx))                                              \
    X(int, SSL_CTX_set_ex_data, (SSL_CTX* ctx, int idx, void* data), (ctx, idx, data))                           \
    X(uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t options), (ctx, options))                           \
    X(int, SSL_accept, (SSL* ssl), (ssl))                                                                        \
    X(int, SSL_connect, (SSL* ssl), (ssl))                                                                       \
    X(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                        \
    X(void, SSL_free, (SSL* ssl), (ssl))                                                                         \
    X(int, SSL_get_error, (const SSL* ssl, int ret), (ssl, ret))                                                 \
    X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                             \
    X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())                                                           \
    X(int, SSL_get_shutdown, (const SSL* ssl), (ssl))                                                            \
    X(SSL_verify_cb, SSL_get_verify_callback, (const SSL* ssl), (ssl))                                           \
    X(int, SSL_get_verify_mode, (const SSL* ssl), (ssl))                                                         \
    X(SSL*, SSL_new, (SSL_CTX* ctx), (ctx))                                                                      \
    X(int, SSL_read, (SSL* ssl, void* buffer, int size), (ssl, buffer, size))                                    \
    X(void, SSL_set_bio, (SSL* ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))                                    \
    X(int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))                                   \
    X(void, SSL_set_verify, (SSL* ssl, int mode, SSL_verify_cb callback), (ssl, mode, callback))                 \
    X(int, SSL_shutdown, (SSL* ssl), (ssl))                                                                      \
    X(int, SSL_write, (SSL* ssl, const void* buffer, int size), (ssl, buffer, size))                             \
    X(const SSL_METHOD*, TLS_client_method, (), ())                                                              \
    X(const SSL_METHOD*, TLS_method, (), ())                                                                     \
    X(const SSL_METHOD*, TLS_server_method, (), ())

// The libcrypto list, in the same form. An entry may wrap onto two lines, but its last two fields
// must still be the parenthesized parameter and argument lists, because the forwarder pastes them
// after the name, once as a declaration and once as a call.
#define VK_LIBCRYPTO_FUNCTIONS(X)                                                                              \
    X(long, BIO_ctrl, (BIO* bio, int cmd, long larg, void* parg), (bio, cmd, larg, parg))                      \
    X(size_t, BIO_ctrl_pending, (BIO* bio), (bio))                                                             \
    X(int, BIO_free, (BIO* bio), (bio))                                                                        \
    X(int, BIO_new_bio_pair, (BIO** bio1, size_t size1, BIO** bio2, size_t size2), (bio1, size1, bio2, size2)) \
    X(int, BIO_read, (BIO* bio, void* data, int size), (bio, data, size))                                      \
    X(int, BIO_write, (BIO* bio, const void* data, int size), (bio, data, size))                               \
    X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))                           \
    X(void, ERR_clear_error, (), ())                                                                           \
    X(unsigned long, ERR_get_error, (), ())                                                                    \
    X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                               \
    X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                            \
    X(int, EVP_Digest, (const void* data, size_t count, unsigned char* md, unsigned int* size,                 \
      const EVP_MD* type, ENGINE* impl), (data, count, md, size, type, impl))                                  \
    X(const EVP_MD*, EVP_md5, (), ())                                                                          \
    X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                              \
    X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                                 \
    X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))                     \
    X(int, X509_check_host, (X509* x, const char* name, size_t length, unsigned int flags, char** peername),   \
      (x, name, length, flags, peername))                                                                      \
    X(int, X509_check_ip_asc, (X509* x, const char* address, unsigned int flags), (x, address, flags))

// Both adapters keep only the entry's name, which is all the dynlib macros are given; the return
// type and the parameter lists matter only to the forwarders.
#define VK_OPENSSL_MEMBER(ret, name, params, args) VK_DYNLIB_MEMBER(name)
#define VK_OPENSSL_BIND(ret, name, params, args) VK_DYNLIB_BIND(name)

// One pointer member per entry of both lists, so a single table serves functions from two
// libraries.
struct Api {
    VK_LIBSSL_FUNCTIONS(VK_OPENSSL_MEMBER)
    VK_LIBCRYPTO_FUNCTIONS(VK_OPENSSL_MEMBER)
};

// Opens both libraries and binds each list against the library that exports it. Every step passes
// through VK_TRY, so the first library or function that cannot be found ends load with that error
// instead of returning the table.
Result<std::unique_ptr<Api>, std::string> load() {
    // libssl brings libcrypto; both are opened by name all the same, each for
    // its own functions.
    const auto ssl = VK_TRY(dynlib::Library::open(SSL_SONAME));
    const auto crypto = VK_TRY(dynlib::Library::open(CRYPTO_SONAME));
    auto api = std::make_unique<Api>();
    // The expanded entries form the lambda's whole body and work through its `bind` and `table`
    // parameters.
    VK_TRY(dynlib::bind_table(ssl, *api,
                              [](dynlib::Binder& bind, Api& table) { VK_LIBSSL_FUNCTIONS(VK_OPENSSL_BIND) }));
    VK_TRY(dynlib::bind_table(crypto, *api,
                              [](dynlib::Binder& bind, Api& table) { VK_LIBCRYPTO_FUNCTIONS(VK_OPENSSL_BIND) }));
    return api;
}

// One holder for the process. A function-local static is constructed on the first call, and that
// construction is thread-safe, so forwarders racing on their first use share one holder.
dynlib::Loaded<Api>& table() {
    static dynlib::Loaded<Api> api(&load);
    return api;
}

// The bound table, or null when the libraries cannot be opened.
const Api* api() { return table().find(); }

// What a function answers without the library: its type's zero (null, 0).
template <class T>
T none() {
    // if constexpr drops the return for void functions such as SSL_free. Otherwise
    // value-initialization gives null for pointers (SSL_CTX_new, TLS_client_method, the
    // SSL_verify_cb of SSL_get_verify_callback) and 0 for integers, which status-returning calls
    // such as SSL_CTX_set_default_verify_paths use to report failure.
    if constexpr (!std::is_void_v<T>) return T{};
}

}  // namespace

// Asks the same holder the forwarders use, so its answer matches what they see.
Result<void, std::string> loaded() { return table().status(); }

}  // namespace vk::openssl

// The functions themselves, under OpenSSL's names, so that the headers that
// call them (Asio's among them) link here instead of to the libraries.
using vk::openssl::api;
using vk::openssl::none;

// What a function does: call the library's, or answer its type's zero without it.
#define VK_OPENSSL_FORWARD(ret, name, params, args)       \
    ret name params {                                     \
        const auto* f = api();                            \
        return f != nullptr ? f->name args : none<ret>(); \
    }

extern "C" {
// C linkage keeps the names unmangled so they match the OpenSSL headers' declarations. Because
// those headers are included above, an entry whose types differ from its declaration fails to
// compile. Each forwarder asks api() on every call rather than caching the pointer.
VK_LIBSSL_FUNCTIONS(VK_OPENSSL_FORWARD)
VK_LIBCRYPTO_FUNCTIONS(VK_OPENSSL_FORWARD)
}
