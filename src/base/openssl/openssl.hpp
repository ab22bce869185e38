#pragma once
// OpenSSL, opened on first use. The TLS of the speech connection (Boost.Asio's
// SSL streams, which call OpenSSL by name from their headers) and the MD5 of
// the flasher reach libssl and libcrypto through the definitions in
// openssl.cpp: each function the program calls is defined there under its
// own name and forwards to the library, which is opened by soname on the first
// call, its functions bound into typed pointers and checked once. So no start
// of the program maps OpenSSL, whose loading (some 20,000 relocations) is the
// largest part of a short process's start.
//
// When the libraries cannot be opened, every function answers its type's zero
// (so no SSL context is made and no connection starts) and loaded() says why.

#include "base/result.hpp"

#include <openssl/opensslv.h>

#include <string>

namespace vk::openssl {

// The sonames of the OpenSSL this program was compiled against.
#define VK_OPENSSL_TEXT_OF_(value) #value
#define VK_OPENSSL_TEXT_OF(value) VK_OPENSSL_TEXT_OF_(value)
inline constexpr const char* SSL_SONAME = "libssl.so." VK_OPENSSL_TEXT_OF(OPENSSL_SHLIB_VERSION);
inline constexpr const char* CRYPTO_SONAME = "libcrypto.so." VK_OPENSSL_TEXT_OF(OPENSSL_SHLIB_VERSION);

// Opens the libraries if that has not happened yet; the loader's text when
// they or one of the functions are missing.
[[nodiscard]] Result<void, std::string> loaded();

}  // namespace vk::openssl
