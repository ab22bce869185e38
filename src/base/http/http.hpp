#pragma once
// vk::http: one HTTP(S) request at a time over libcurl, for the platform's REST
// calls and downloads. Each request gets its own easy handle on a blocking-pool
// thread; the whole-request deadline runs on a vk::time clock (so a test's
// manual clock drives it) and aborts the transfer from curl's progress
// callback. Certificates and host names are checked against the system's store,
// plus a CA file that tests may add.
//
// Error texts name what went wrong, never the URL, host or port: "connection
// refused", "request timed out", "TLS handshake failed: <reason>", … Headers
// are never logged; a header marked sensitive (a bearer) is also kept out of
// every error text.
//
//   http::Request r{.method = http::Method::post, .url = url, .body = text};
//   r.headers.push_back({"Content-Type", "application/json"});
//   auto task = http::send(std::move(r));
//   Result<http::Response, http::Error> out = co_await std::move(task);

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <functional>
#include <span>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::async {
class BlockingPool;
class CancelToken;
}  // namespace vk::async

namespace vk::http {

// del: DELETE, without a body.
enum class Method : std::uint8_t { get, post, put, del };

struct Header {
    std::string name;
    std::string value;
    // Never logged nor put in a text (an "Authorization" bearer).
    bool sensitive = false;
};

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = 16u * 1024u * 1024u;

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    // Sent for post and put (also when empty).
    std::string body;
    // From the start of the connection until the whole body has been read.
    time::Duration timeout = DEFAULT_TIMEOUT;
    // A larger body ends the transfer with "response too large".
    std::size_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
};

enum class ErrorKind : std::uint8_t {
    client,     // the client could not be set up (no handle, a header it refuses)
    url,        // malformed URL or a scheme other than http and https
    resolve,    // name resolution
    connect,    // connection refused or unreachable
    tls,        // handshake or certificate
    timeout,    // the whole-request deadline passed
    cancelled,  // the caller went away
    transfer,   // sending or receiving failed, or the connection closed early
    too_large,  // the body passed max_response_bytes
};

struct Error {
    ErrorKind kind = ErrorKind::transfer;
    std::string text;
    // Set when libcurl itself cannot be opened (a client error): the program
    // is missing a part, which no network or retry mends.
    bool library_missing = false;
    [[nodiscard]] bool operator==(const Error&) const = default;
};

struct Response {
    unsigned status = 0;
    // Names as the server wrote them, in order.
    std::vector<Header> headers;
    std::string body;
    // Set when the status line and headers arrived but the body did not come
    // whole (time-out, dropped connection, too large); `body` holds what came.
    std::optional<Error> body_error;

    [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// What every request of the process uses: the clock of its deadlines and an
// extra CA file (tests that serve TLS add their own authority). Process-wide;
// tests replace it for a scope.
struct Environment {
    time::Clock* clock = nullptr;  // null: the system clock
    std::optional<std::string> extra_ca_file;
    // Where connections to a host and port go instead ("host:443:127.0.0.1:40123",
    // curl's connect-to form): the URL, the TLS name and the certificate check
    // stay those of the host, so a test serves a name on loopback.
    std::vector<std::string> connect_to = {};
};
[[nodiscard]] Environment environment();
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(Environment env);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    Environment m_previous;
};

// The whole exchange on the calling thread (a blocking call: never on a
// runtime thread). A cancelled token ends it with ErrorKind::cancelled.
[[nodiscard]] Result<Response, Error> perform(const Request& request, const async::CancelToken& cancel);

// perform() on the blocking pool (the shared runtime's by default); an aborted
// caller cancels the transfer.
[[nodiscard]] async::Task<Result<Response, Error>> send(Request request);
[[nodiscard]] async::Task<Result<Response, Error>> send(Request request, async::BlockingPool& pool);

// ---- Streamed GETs ------------------------------------------------------------
//
// GETs over https only, run together on one libcurl multi handle on the
// calling thread (a blocking call): no redirects followed, connecting within
// the connect time-out, the whole group within `timeout` on the environment's
// clock. Each transfer's sink learns the status and the declared length before
// any body byte, then gets the body chunk by chunk and may stop the transfer at
// either point. The first transfer that fails or is stopped ends the others at
// once; `cancelled` is asked at least every 100 ms.

struct StreamHead {
    unsigned status = 0;
    // Content-Length as declared; none when absent or unreadable.
    std::optional<std::uint64_t> content_length;
};

enum class StreamStep : std::uint8_t { proceed, stop };

class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual StreamStep on_head(const StreamHead& head) = 0;
    virtual StreamStep on_chunk(std::string_view bytes) = 0;
};

struct StreamGet {
    std::string url;
    std::vector<Header> headers;
    StreamSink* sink = nullptr;
};

struct StreamOptions {
    time::Duration connect_timeout = std::chrono::seconds(10);
    time::Duration timeout = DEFAULT_TIMEOUT;
    std::string user_agent;
    // True: stop every transfer now. Asked at least every `poll_interval` (100 ms at most).
    std::function<bool()> cancelled;
    time::Duration poll_interval = std::chrono::milliseconds(100);
};

enum class StreamEnd : std::uint8_t {
    complete,   // the whole body arrived
    stopped,    // the sink stopped it
    failed,     // `error` says why
    cancelled,  // `cancelled` said so
    abandoned,  // another transfer of the group failed or was stopped first
};

struct StreamOutcome {
    StreamEnd end = StreamEnd::abandoned;
    std::optional<Error> error;
    // The status line and headers had arrived (a failure after this one lies in the body).
    bool head_seen = false;
};

// Whether this build's HTTP library can run streamed GETs (https support).
[[nodiscard]] Result<void, Error> streaming_available();

// One outcome per GET, in order. An error for the whole group (no multi
// handle, an option refused) comes back as every transfer failed with it.
[[nodiscard]] std::vector<StreamOutcome> get_streamed(std::span<const StreamGet> gets, const StreamOptions& options);

// The standard reason phrase of a status (RFC 9110), or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(unsigned status);
// "502 Bad Gateway", "599 <unknown status code>".
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace vk::http
