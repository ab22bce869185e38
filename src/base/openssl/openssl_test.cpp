#include "base/openssl/openssl.hpp"

#include "base/dynlib/test_support.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <string>

namespace vk::openssl {
namespace {

// This program is not linked with OpenSSL: what it calls goes through the
// definitions that open the libraries on the first call.
TEST(OpenSsl, TheLibrariesAreOpenedByTheFirstCallAndServeTheirFunctions) {
    EXPECT_FALSE(dynlib::testing::is_mapped("libssl.so"));

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, md, &size, EVP_md5(), nullptr), 1);
    EXPECT_TRUE(dynlib::testing::is_mapped("libssl.so"));
    ASSERT_TRUE(loaded()) << loaded().error();
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 15];
    EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_set_default_verify_paths(ctx), 1);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&inner, 0, &outer, 0), 1);
    SSL_set_bio(ssl, inner, inner);
    // The client's hello is written for the peer to read.
    EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
    EXPECT_GT(BIO_ctrl_pending(outer), 0u);
    SSL_free(ssl);
    BIO_free(outer);
    SSL_CTX_free(ctx);
    EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
}  // namespace vk::openssl
