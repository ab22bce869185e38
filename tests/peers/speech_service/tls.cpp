/*
 * Makes a throwaway self-signed certificate with OpenSSL and runs a TLS front for the speech peer.
 * For each connection, the front completes the server handshake, opens a plain TCP connection to
 * the inner endpoint and copies bytes both ways, using one coroutine per direction. The Impl is
 * held by shared_ptr, and every coroutine keeps it alive through shared_from_this. The two copy
 * coroutines of a connection share one Pipe, so its sockets live until both have ended. Nothing is
 * accepted until the io_context runs, and close() ends only the accept loop.
 */
#include "tests/peers/speech_service/tls.hpp"

#include "tests/peers/speech_service/tls_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <functional>
#include <memory>

namespace vk::peers::speech_service {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as tuple members instead of exceptions, so each coroutine branches on the error
// code itself.
constexpr auto tls_use_tuple = asio::as_tuple(asio::use_awaitable);

// Lets unique_ptr call an OpenSSL free function, so every object is released on each early return.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Error tls_error(std::string what) { return Error{"tls", "test certificate: " + std::move(what)}; }

// BIO_get_mem_data gives a pointer into the BIO's own buffer, so the string is copied out before
// the BIO is freed at scope end.
Result<std::string> pem_of(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return fail(tls_error("PEM writing failed"));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The context names the certificate as both subject and issuer, as a self-signed one needs; the
// "hash" key identifier is taken from the certificate's public key, so it must be set first.
bool add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Linger on with a zero timeout makes close send a TCP reset instead of a FIN; errors are ignored
// because the socket may already be closed.
void reset_socket(tcp::socket& socket) {
    boost::beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// stream_truncated means the client dropped TCP without a TLS close_notify; it is treated like a
// plain end of stream.
bool orderly_end(const boost::beast::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// One client connection: the TLS side and the plain one behind it.
struct Pipe {
    // `inner` stays unconnected until serve connects it to the peer's plain listener.
    Pipe(tcp::socket socket, ssl::context& context, asio::io_context& io)
        : outer(std::move(socket), context), inner(io) {}
    ssl::stream<tcp::socket> outer;
    tcp::socket inner;
};

// An orderly end is passed on as one, anything else as a reset.
asio::awaitable<void> client_to_peer(std::shared_ptr<Pipe> p) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await p->outer.async_read_some(asio::buffer(buffer), tls_use_tuple);
        if (ec) {
            boost::beast::error_code ignored;
            // Only the send side is shut, so the peer sees end of stream while the other direction
            // keeps copying.
            if (orderly_end(ec)) p->inner.shutdown(tcp::socket::shutdown_send, ignored);
            else reset_socket(p->inner);
            co_return;
        }
        // Exactly the `n` bytes just read are written; if the peer cannot take them, the client is
        // reset so it does not wait for an answer.
        auto [wec, wn] = co_await asio::async_write(p->inner, asio::buffer(buffer.data(), n), tls_use_tuple);
        if (wec) {
            reset_socket(p->outer.next_layer());
            co_return;
        }
    }
}

// The peer's orderly end reaches the client as the end of the TCP stream
// (without close_notify: a second TLS operation may not run beside the read).
asio::awaitable<void> peer_to_client(std::shared_ptr<Pipe> p) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [ec, n] = co_await p->inner.async_read_some(asio::buffer(buffer), tls_use_tuple);
        if (ec) {
            boost::beast::error_code ignored;
            // A TCP-level half-close only; Asio's TLS shutdown would write a close_notify
            // alongside the read still running in client_to_peer.
            if (ec == asio::error::eof) p->outer.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
            else reset_socket(p->outer.next_layer());
            co_return;
        }
        // Writing to the ssl::stream encrypts the bytes before they reach the client's socket.
        auto [wec, wn] = co_await asio::async_write(p->outer, asio::buffer(buffer.data(), n), tls_use_tuple);
        if (wec) {
            reset_socket(p->inner);
            co_return;
        }
    }
}

}  // namespace

Result<TlsIdentity> make_test_identity(std::string_view ip_address) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(tls_error("key generation failed"));
    CertPtr cert(X509_new());
    if (!cert) return fail(tls_error("no certificate"));
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return fail(tls_error("no random serial"));
    // The 16 random bytes are read as a big-endian number; clearing the top bit keeps the DER
    // serial positive.
    serial[0] &= 0x7f;  // positive
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    const std::string ip(ip_address);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The chain stops at the first failing call. Version value 2 means X.509 v3. Validity runs
    // from 3600 s before now to 86400 s after. The issuer is set to the subject name, which makes
    // the certificate self-signed.
    const bool built =
        number && X509_set_version(cert.get(), 2) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        add_extension(cert.get(), NID_subject_alt_name, "IP:" + ip) &&
        add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
        add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
        add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!built) return fail(tls_error("building the certificate failed"));
    TlsIdentity identity;
    // VK_TRY hands a PEM writing failure back as this function's error.
    identity.certificate_pem = VK_TRY(pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
    identity.private_key_pem = VK_TRY(pem_of([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }));
    return identity;
}

// ---------------------------------------------------------------- the peer's TLS side

struct TlsFront::Impl : std::enable_shared_from_this<TlsFront::Impl> {
    explicit Impl(asio::io_context& i) : io(i), acceptor(i), context(ssl::context::tls_server) {}

    // Holding `self` keeps Impl alive after TlsFront is destroyed. The loop ends when close()
    // makes the pending accept fail.
    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            tcp::socket socket(io);
            auto [ec] = co_await acceptor.async_accept(socket, tls_use_tuple);
            if (ec) co_return;  // closed
            // Each connection runs in its own detached coroutine, so a slow handshake does not
            // hold up the next accept.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    // serve spawns the client-to-peer copy and runs the peer-to-client copy itself; the shared
    // Pipe outlives whichever one finishes first.
    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        auto pipe = std::make_shared<Pipe>(std::move(socket), context, io);
        // A client that does not trust the certificate gives up here.
        auto [hec] = co_await pipe->outer.async_handshake(ssl::stream_base::server, tls_use_tuple);
        // On a failed handshake the Pipe, and with it the socket, is dropped when this coroutine
        // returns.
        if (hec) co_return;
        auto [cec] = co_await pipe->inner.async_connect(inner, tls_use_tuple);
        if (cec) {
            // If the plain listener cannot be reached, the client is reset rather than left on an
            // idle TLS session.
            reset_socket(pipe->outer.next_layer());
            co_return;
        }
        asio::co_spawn(io, client_to_peer(pipe), asio::detached);
        co_await peer_to_client(pipe);
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    ssl::context context;
    tcp::endpoint inner;
};

// The certificate and key are loaded before binding, so a bad identity fails without opening a
// port. Port 0 lets the system pick a free port.
Result<std::unique_ptr<TlsFront>> TlsFront::start(asio::io_context& io, const TlsIdentity& identity,
                                                  tcp::endpoint inner) {
    auto impl = std::make_shared<Impl>(io);
    impl->inner = inner;
    boost::beast::error_code ec;
    impl->context.use_certificate_chain(asio::buffer(identity.certificate_pem), ec);
    if (!ec) impl->context.use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem, ec);
    if (ec) return fail(tls_error("not usable: " + ec.message()));
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error{"io_error", "speech peer cannot listen for TLS: " + ec.message()});
    asio::co_spawn(io, impl->accept_loop(), asio::detached);
    return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::TlsFront(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TlsFront::~TlsFront() = default;

// Reads back the system-chosen port; 0 when the acceptor has no local endpoint, for example after
// close().
std::uint16_t TlsFront::port() const {
    boost::beast::error_code ec;
    const auto endpoint = m_impl->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

// Only the listening socket is closed; connections already piped keep running until their peers
// end them.
void TlsFront::close() {
    boost::beast::error_code ignored;
    m_impl->acceptor.close(ignored);
}

}  // namespace vk::peers::speech_service
