/*
 * Runs a scripted HTTPS server on a loopback port for a single host name, with a certificate
 * authority and a leaf certificate generated at start. start builds the identity, listens, spawns
 * the accept loop and runs the io_context on its own thread. Each accepted connection gets a
 * coroutine that handshakes, reads one request, records it, looks up the scripted answer for its
 * exact target and writes it with the chosen framing, pacing and stall. The answers map and the
 * recorded requests are shared with test threads under one mutex, and the condition variable wakes
 * waiters on every new request and every finished answer. stop posts the shutdown onto the io
 * thread and joins it.
 */
#include "tests/peers/platform_server/firmware_face.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

namespace vk::peers::platform_server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so every step below checks the code and quits quietly.
constexpr auto firmware_use_tuple = asio::as_tuple(asio::use_awaitable);

// Lets std::unique_ptr release an OpenSSL object through that library's own free function, so the
// early returns below leak nothing.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

Error tls_error(std::string what) { return Error{"tls", "firmware face certificate: " + std::move(what)}; }

// Runs `write` against a fresh memory BIO and copies out what it wrote; the OpenSSL PEM writers
// return 1 on success, so any other result, or no BIO, is a failure.
Result<std::string> pem_of(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return fail(tls_error("PEM writing failed"));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Adds one v3 extension from its text form, such as "critical,CA:TRUE". The context names the
// issuer so that "keyid:always" can copy the issuer's subject key identifier, and names the
// subject so that "hash" can derive one from the subject's key.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `subject_cn` over `key`, signed by `issuer_key` (the
// issuer's name from `issuer`, or its own name when null).
CertPtr make_certificate(EVP_PKEY* key, const std::string& subject_cn, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& extensions) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    // Sixteen random bytes form the serial; clearing the top bit of the first byte keeps the
    // resulting ASN.1 integer positive.
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return nullptr;
    serial[0] &= 0x7f;
    BnPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3, which the extensions need. Validity runs from one hour
    // before now to one day after, so small clock differences do not reject it. Each step
    // short-circuits on the first failure.
    bool ok = number && X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
              X509_set_pubkey(cert.get(), key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
    // A self-signed certificate is its own issuer for the extension context.
    X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
    for (const auto& [nid, value] : extensions) ok = ok && add_extension(cert.get(), issuer_cert, nid, value);
    // Extensions go in before signing because the signature covers them; any failure discards the
    // half-built certificate.
    ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

// Reason phrase for the status line; a status outside the list still gets a well-formed line with
// a generic phrase.
std::string_view reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

using Stream = ssl::stream<tcp::socket>;

// Heap-held so accept_loop can keep a weak reference for stop to close, while serve's shared
// pointer keeps it alive.
struct Connection {
    Connection(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context) {}
    Stream stream;
};

}  // namespace

// Linear scan in recorded order. Lengths must match first, then ASCII case is folded on both
// sides, so "content-type" finds "Content-Type". No match gives nullopt.
std::optional<std::string> FirmwareRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

// Shared-owned so the io thread, each coroutine and the FirmwareFace handle all keep it alive;
// coroutines take shared_from_this, hence the enable_shared_from_this base.
struct FirmwareFace::Impl : std::enable_shared_from_this<FirmwareFace::Impl> {
    explicit Impl(std::string h) : host(std::move(h)), acceptor(io), context(ssl::context::tls_server) {}

    // Builds a P-256 CA and a leaf for `host` signed by it. Only the leaf and its key are loaded
    // into the TLS context, and the CA is written to a new temporary directory for clients to
    // trust.
    Result<void> make_identity() {
        KeyPtr ca_key(EVP_EC_gen("P-256"));
        KeyPtr leaf_key(EVP_EC_gen("P-256"));
        if (!ca_key || !leaf_key) return fail(tls_error("key generation failed"));
        CertPtr ca = make_certificate(ca_key.get(), "Firmware face test CA", nullptr, ca_key.get(),
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                       {NID_subject_key_identifier, "hash"}});
        if (!ca) return fail(tls_error("building the authority failed"));
        // The leaf's authority key identifier copies the CA's subject key identifier, so the CA
        // must be built with "hash" first. The DNS subject alternative name carries the host name
        // for the client's host-name check.
        CertPtr leaf = make_certificate(leaf_key.get(), host, ca.get(), ca_key.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, "DNS:" + host},
                                         {NID_authority_key_identifier, "keyid:always"}});
        if (!leaf) return fail(tls_error("building the leaf failed"));
        const std::string ca_pem = VK_TRY(pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }));
        const std::string leaf_pem = VK_TRY(pem_of([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); }));
        // The leaf key is written unencrypted (no cipher, no passphrase) so the context can load
        // it without a password callback.
        const std::string key_pem = VK_TRY(pem_of([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }));
        beast::error_code ec;
        // The key is loaded only after the chain loads, so the first error is the one reported.
        context.use_certificate_chain(asio::buffer(leaf_pem), ec);
        if (!ec) context.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
        if (ec) return fail(tls_error("not usable: " + ec.message()));

        // mkdtemp replaces the trailing XXXXXX in place with a unique name, hence the write
        // through data(); it creates the directory with owner-only access.
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-firmware-face-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return fail(tls_error("no folder for the CA file"));
        // Set only once the directory exists, so the destructor removes nothing when creation
        // failed.
        folder = pattern;
        std::ofstream out(folder / "ca.pem", std::ios::binary);
        out << ca_pem;
        if (!out.flush()) return fail(tls_error("cannot write the CA file"));
        return {};
    }

    // Accepts until the acceptor reports an error, which happens once stop closes it. `self` keeps
    // Impl alive as long as the coroutine frame exists.
    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            tcp::socket socket(io);
            auto [ec] = co_await acceptor.async_accept(socket, firmware_use_tuple);
            if (ec) co_return;
            auto connection = std::make_shared<Connection>(std::move(socket), context);
            // Only a weak reference is stored, so finished connections can be freed; stop locks
            // each one to close whatever is still open.
            connections.push_back(connection);
            asio::co_spawn(io, serve(connection), asio::detached);
        }
    }

    // Waits `delay` on the io context; true means carry on. A zero or negative delay returns at
    // once. A wait that fails, or that ends after stop began, returns false so serve abandons the
    // connection.
    asio::awaitable<bool> pause(std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return true;
        asio::steady_timer timer(io, delay);
        auto [ec] = co_await timer.async_wait(firmware_use_tuple);
        co_return !ec && !stopping;
    }

    // `bytes` is taken by value so the buffer lives in the coroutine frame until the write
    // completes.
    asio::awaitable<bool> send(Stream& stream, std::string bytes) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), firmware_use_tuple);
        co_return !ec;
    }

    // Stamps the answer time under the mutex and wakes wait_answered. `index` stays valid because
    // recorded is only appended to.
    void mark_answered(std::size_t index) {
        std::lock_guard lock(mutex);
        recorded[index].answered_at = std::chrono::steady_clock::now();
        changed.notify_all();
    }

    // Serves one request per connection: handshake, read, record, answer, then close. Any failed
    // step just ends the coroutine.
    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::server, firmware_use_tuple);
        if (hec) co_return;  // a client that does not trust the certificate ends here
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        auto [rec, rn] = co_await bhttp::async_read(c->stream, buffer, request, firmware_use_tuple);
        if (rec) co_return;

        FirmwareRequest seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // Targets with no scripted answer fall back to an empty-body 404.
        FirmwareAnswer answer = FirmwareAnswer::status_only(404);
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            // The answer is copied under the lock, so a later serve() call for the same target
            // affects only later requests. The lookup uses the full target, query string included.
            if (auto it = answers.find(seen.target); it != answers.end()) answer = it->second;
            recorded.push_back(std::move(seen));
            index = recorded.size() - 1;
            changed.notify_all();
        }

        // The head delay comes before anything is written, so the client sees no status line until
        // it passes.
        if (!co_await pause(answer.head_delay)) co_return;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason(answer.status));
        for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
        switch (answer.framing) {
            case FirmwareAnswer::Framing::length:
                // declared_length, when set, replaces the true size; a 10-byte body with
                // declared_length 20 announces 20 and sends 10.
                head += fmt::format("Content-Length: {}\r\n", answer.declared_length.value_or(answer.body.size()));
                break;
            case FirmwareAnswer::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
            case FirmwareAnswer::Framing::close: break;
        }
        // Every answer closes the connection, so with Framing::close the body ends at the close.
        head += "Connection: close\r\n\r\n";
        if (!co_await send(c->stream, std::move(head))) co_return;

        // These are the body bytes actually sent. A 10-byte body with stall_after 4 sends 4. A
        // stall_after beyond the body size sends the whole body and still stalls.
        const std::size_t limit = std::min(answer.body.size(), answer.stall_after.value_or(answer.body.size()));
        // piece_bytes 0 sends the whole limit as one piece. The max with 1 keeps the step positive
        // when limit is 0, though the loop then does not run.
        const std::size_t piece = answer.piece_bytes == 0 ? std::max<std::size_t>(limit, 1) : answer.piece_bytes;
        for (std::size_t at = 0; at < limit; at += piece) {
            if (!co_await pause(answer.piece_delay)) co_return;
            std::string bytes = answer.body.substr(at, std::min(piece, limit - at));
            // Each piece becomes one chunk with its size in hex: 26 bytes go out as "1a\r\n", then
            // the bytes, then "\r\n".
            if (answer.framing == FirmwareAnswer::Framing::chunked)
                bytes = fmt::format("{:x}\r\n", bytes.size()) + bytes + "\r\n";
            if (!co_await send(c->stream, std::move(bytes))) co_return;
        }
        // A stall skips the chunked terminator and the close. It marks the answer as written, then
        // reads and discards until the client closes or stop closes the socket.
        if (answer.stall_after) {
            mark_answered(index);
            // Holds the connection until the client leaves or the face stops.
            std::array<char, 256> sink{};
            for (;;) {
                auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(sink), firmware_use_tuple);
                if (ec) co_return;
            }
        }
        // The zero-size chunk ends a chunked body before the answer counts as written.
        if (answer.framing == FirmwareAnswer::Framing::chunked && !co_await send(c->stream, "0\r\n\r\n")) co_return;
        mark_answered(index);
        // close_notify, then the TCP end, so a body that the close delimits ends cleanly.
        asio::steady_timer guard(io, std::chrono::seconds(2));
        // If the TLS shutdown has not finished within two seconds, the timer closes the TCP
        // socket, which fails the pending shutdown and lets the coroutine continue. The handler
        // holds `c`, so the connection lives as long as the handler needs it.
        guard.async_wait([c](const beast::error_code& ec) {
            if (!ec) {
                beast::error_code ignored;
                c->stream.next_layer().close(ignored);
            }
        });
        // The shutdown result is ignored: a client that already left ends the connection as well
        // as a clean close does.
        auto [sec] = co_await c->stream.async_shutdown(firmware_use_tuple);
        (void)sec;
        // Cancelling runs the handler with an error, so the handler does not close the socket; the
        // close below does it directly.
        guard.cancel();
        beast::error_code ignored;
        c->stream.next_layer().close(ignored);
    }

    std::string host;
    asio::io_context io;
    tcp::acceptor acceptor;
    ssl::context context;
    std::filesystem::path folder;
    std::thread thread;
    // Set by stop's posted handler; pause reads it so delayed steps give up after stop.
    bool stopping = false;  // io thread
    std::vector<std::weak_ptr<Connection>> connections;  // io thread

    // Guards answers and recorded, which test threads and the io thread both use; mutable so the
    // const waiters can lock it.
    mutable std::mutex mutex;
    // Notified when a request is recorded and when an answer is marked written.
    mutable std::condition_variable changed;
    // Scripted answers keyed by exact target; std::less<> allows lookups with other string types.
    std::map<std::string, FirmwareAnswer, std::less<>> answers;
    std::vector<FirmwareRequest> recorded;
};

FirmwareFace::FirmwareFace(std::string host) : m_impl(std::make_shared<Impl>(std::move(host))) {}

// stop runs first so no coroutine is still using the context; then the CA directory is removed,
// with errors ignored.
FirmwareFace::~FirmwareFace() {
    stop();
    std::error_code ignored;
    if (!m_impl->folder.empty()) std::filesystem::remove_all(m_impl->folder, ignored);
}

// The identity must exist before listening, so a failure leaves no socket open. Port 0 lets the
// system pick a free port, which port() reports.
Result<void> FirmwareFace::start() {
    VK_TRY(m_impl->make_identity());
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) m_impl->acceptor.bind(endpoint, ec);
    if (!ec) m_impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error{"io_error", "firmware face cannot listen: " + ec.message()});
    // The accept loop is queued before the thread starts, so run() has work and does not return at
    // once.
    asio::co_spawn(m_impl->io, m_impl->accept_loop(), asio::detached);
    // The thread holds its own shared pointer to Impl.
    m_impl->thread = std::thread([impl = m_impl] { impl->io.run(); });
    return {};
}

// A face that was never started, or was already stopped, has no joinable thread, so repeat calls
// return at once. The shutdown is posted so that stopping and connections are touched only on the
// io thread.
void FirmwareFace::stop() {
    if (!m_impl->thread.joinable()) return;
    asio::post(m_impl->io, [impl = m_impl] {
        impl->stopping = true;
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& weak : impl->connections)
            if (auto c = weak.lock()) c->stream.next_layer().close(ignored);
        // With every socket closed the connections' tasks end and run() returns.
    });
    m_impl->thread.join();
}

// Reads the bound port from the acceptor; it is 0 before start and after stop closes the acceptor.
std::uint16_t FirmwareFace::port() const {
    beast::error_code ec;
    const auto endpoint = m_impl->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

const std::string& FirmwareFace::host() const { return m_impl->host; }
std::filesystem::path FirmwareFace::ca_file() const { return m_impl->folder / "ca.pem"; }
// Calls port() each time, so before start the port part is 0.
std::string FirmwareFace::connect_to() const { return fmt::format("{}:443:127.0.0.1:{}", m_impl->host, port()); }

// Replaces any earlier answer for the same target; connections already past the lookup keep the
// old one.
void FirmwareFace::serve(std::string target, FirmwareAnswer answer) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->answers.insert_or_assign(std::move(target), std::move(answer));
}

// Returns a copy taken under the lock, in arrival order.
std::vector<FirmwareRequest> FirmwareFace::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

// Matches the full target exactly, query string included.
std::vector<FirmwareRequest> FirmwareFace::requests_to(std::string_view target) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<FirmwareRequest> out;
    for (const auto& r : m_impl->recorded)
        if (r.target == target) out.push_back(r);
    return out;
}

// Recounts the requests whose target equals `target` on every wake-up; returns false if the count
// is still short when the timeout ends.
bool FirmwareFace::wait_for(std::string_view target, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_impl->recorded.begin(), m_impl->recorded.end(),
                                                      [&](const FirmwareRequest& r) { return r.target == target; })) >=
               count;
    });
}

// Only the first request recorded for `target` decides. It returns true once that request has
// answered_at, even if later requests to the same target are still running.
bool FirmwareFace::wait_answered(std::string_view target, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] {
        for (const FirmwareRequest& r : m_impl->recorded)
            if (r.target == target) return r.answered_at.has_value();
        return false;
    });
}

}  // namespace vk::peers::platform_server
