/*
 * A WebSocket client. It turns a ws or wss URL and a token into an upgrade request, opens TCP (and
 * TLS for wss) on a fresh strand, performs the HTTP upgrade and wraps the stream in a Connection
 * used through send and receive halves. Every stream operation is moved onto that strand by
 * on_strand, so a writer task and a reader task can share one stream. Reads pass through a Watched
 * layer whose FrameWatch parses the raw frames and keeps the server's last close frame, so a close
 * code Beast rejects still reaches the receiver. Pings, pongs and messages queue in arrival order
 * and come out one per receive; once reading fails, every later receive returns the same ending
 * result.
 */
#include "transport/ws/client.hpp"

#include "base/http/http.hpp"
#include "base/openssl/openssl.hpp"
#include "settings/url/platform_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <deque>

namespace vk::transport::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<async::Executor>;

namespace {

// Awaited operations complete with a tuple holding the error code instead of throwing, so each
// step can test ec and turn it into a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one read of a message's payload takes at most.
constexpr std::size_t READ_PART_BYTES = 64 * 1024;

// Awaits `op` run on `strand`, passing the caller's cancellation on. Asio's own
// forwarding of a cancellation to a coroutine spawned on another executor
// posts a pointer into the caller's slot, which is gone once the coroutine has
// finished and the caller resumed; here the signal is shared with every
// pending delivery and the emission happens on the strand itself.
template <class T>
asio::awaitable<T, async::Executor> on_strand(Strand strand, asio::awaitable<T, async::Executor> op) {
    // Shared because both the slot handler and each dispatched emission hold it; the signal lives
    // until the last pending emission has run.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    // With no slot connected on the caller, nothing is forwarded and op runs until it finishes by
    // itself.
    if (caller.is_connected()) {
        caller.assign([strand, signal](asio::cancellation_type type) {
            // The emission is dispatched so that the signal fires on the same strand the spawned
            // coroutine runs on.
            asio::dispatch(strand, [signal, type] { signal->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(strand, std::move(op),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

// Tab (9) is allowed; every other C0 control byte and DEL is refused, so CR and LF cannot reach a
// header value.
bool is_control_byte(unsigned char c) { return (c <= 8) || (c >= 10 && c <= 31) || c == 127; }

// Builds the Host header value: host "::1", port 8080 gives "[::1]:8080"; host "h", port 443,
// secure gives just "h", since the default port is left out.
std::string authority_host_header(const UpgradeRequest& r) {
    // Any colon marks an IPv6 literal, because build_ws_auth_request has already split the port
    // off unbracketed hosts.
    const bool v6 = r.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + r.host + "]" : r.host;
    const std::uint16_t default_port = r.secure ? 443 : 80;
    if (r.port != default_port) host += ":" + std::to_string(r.port);
    return host;
}

// Short fixed texts: nothing here names the address.
std::string failure_text(const beast::error_code& ec) {
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::connection_reset) return "connection reset";
    if (ec == asio::error::timed_out) return "connection timed out";
    if (ec == asio::error::operation_aborted) return "cancelled";
    if (ec == websocket::error::message_too_big) return "message too big";
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated ||
        ec == websocket::error::closed) {
        return "connection closed";
    }
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data || ec == asio::error::no_recovery) {
        return "name resolution failed";
    }
    return ec.message();
}

// Watches the bytes the server sends, after the HTTP response that upgraded
// the connection, frame by frame, and keeps the last close frame as it was:
// the client refuses a close code that may not appear on the wire without
// telling it, but the service sends some (401).
class FrameWatch {
public:
    // code stays empty when the close payload is shorter than two bytes; reason is whatever
    // follows the code.
    struct Close {
        std::optional<std::uint16_t> code;
        std::string reason;
    };

    // A state machine kept across calls, so the response or a frame header may be split between
    // reads at any byte.
    void feed(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            switch (m_phase) {
                case Phase::http:
                    // m_tail holds the last four bytes seen; the blank line CR LF CR LF that ends
                    // the HTTP response headers starts frame parsing.
                    m_tail = (m_tail << 8) | p[i++];
                    if (m_tail == 0x0d0a0d0a) begin_frame();
                    break;
                case Phase::header:
                    // 14 bytes is the largest header: 2 fixed, 8 extended length, 4 masking key.
                    m_head[m_head_len++] = p[i++];
                    header_byte();
                    break;
                case Phase::payload: {
                    // k is bounded by both the frame's remaining payload and the bytes left in
                    // this chunk, so it fits in size_t.
                    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, n - i));
                    if (m_is_close) {
                        // Only close payloads are kept, and only up to 125 bytes; the payloads of
                        // other frames are skipped over.
                        for (std::size_t j = 0; j < k && m_payload.size() < MAX_CONTROL_PAYLOAD; ++j) {
                            // The masking key byte is picked by payload position modulo 4; an
                            // unmasked frame uses key 0, which leaves each byte as it is.
                            const unsigned char key = m_masked ? m_head[m_mask_at + (m_payload.size() % 4)] : 0;
                            m_payload.push_back(static_cast<char>(p[i + j] ^ key));
                        }
                    }
                    i += k;
                    m_remaining -= k;
                    if (m_remaining == 0) end_frame();
                    break;
                }
            }
        }
    }

    [[nodiscard]] const std::optional<Close>& last_close() const { return m_last_close; }
    // Past the HTTP response: what is read now is frames.
    [[nodiscard]] bool in_frames() const { return m_phase != Phase::http; }

private:
    static constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
    enum class Phase : std::uint8_t { http, header, payload };

    void begin_frame() {
        m_phase = Phase::header;
        m_head_len = 0;
    }
    void header_byte() {
        // header_byte runs after every header byte and returns until enough bytes are there to
        // decide the header's full size.
        if (m_head_len < 2) return;
        const unsigned len7 = m_head[1] & 0x7f;
        // A 7-bit length of 126 means a 16-bit length follows, 127 a 64-bit one; e.g. 0x88 0x7e
        // 0x01 0x00 is a close frame with a 256-byte payload.
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        m_masked = (m_head[1] & 0x80) != 0;
        const std::size_t need = 2 + ext + (m_masked ? 4 : 0);
        if (m_head_len < need) return;
        std::uint64_t length = len7;
        if (ext > 0) {
            length = 0;
            // The extended length is big-endian.
            for (std::size_t k = 0; k < ext; ++k) length = (length << 8) | m_head[2 + k];
        }
        m_mask_at = 2 + ext;
        m_is_close = (m_head[0] & 0x0f) == 0x8;
        m_payload.clear();
        m_remaining = length;
        // A frame with no payload ends here, so an empty close frame records a Close without a
        // code.
        if (length == 0) {
            end_frame();
        } else {
            m_phase = Phase::payload;
        }
    }
    void end_frame() {
        // Each close frame replaces any earlier one.
        if (m_is_close) {
            Close close;
            if (m_payload.size() >= 2) {
                // The code is big-endian: bytes 0x01 0x91 give 401.
                close.code = static_cast<std::uint16_t>((static_cast<unsigned char>(m_payload[0]) << 8) |
                                                        static_cast<unsigned char>(m_payload[1]));
                close.reason = m_payload.substr(2);
            }
            m_last_close = std::move(close);
        }
        m_is_close = false;
        begin_frame();
    }

    // Starts in http because the first bytes read on the connection are the upgrade response.
    Phase m_phase = Phase::http;
    std::uint32_t m_tail = 0;
    std::array<unsigned char, 14> m_head{};
    std::size_t m_head_len = 0;
    // Offset of the masking key in m_head, right after the length bytes.
    std::size_t m_mask_at = 2;
    bool m_masked = false;
    bool m_is_close = false;
    std::uint64_t m_remaining = 0;
    std::string m_payload;
    std::optional<Close> m_last_close;
};

// The layer under the WebSocket: passes every byte through and lets the
// FrameWatch see what is read.
template <class Next>
class Watched {
public:
    using executor_type = typename Next::executor_type;

    // All arguments build the wrapped layer.
    template <class... Args>
    explicit Watched(Args&&... args) : m_next(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    Next& next_layer() noexcept { return m_next; }
    const Next& next_layer() const noexcept { return m_next; }
    [[nodiscard]] const FrameWatch& watch() const { return m_watch; }
    void on_frame_bytes(std::function<void()> hook) { m_on_frame_bytes = std::move(hook); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // m_next is passed as the I/O object so the composed operation tracks its executor.
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{this, buffers},
                                                                                 token, m_next);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        // Writes pass straight through without being watched.
        return m_next.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    struct ReadOp {
        Watched* self;
        Buffers buffers;
        // The first call starts the inner read; the second handles its completion.
        bool started = false;

        template <class Self>
        void operator()(Self& op, beast::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                self->m_next.async_read_some(buffers, std::move(op));
                return;
            }
            std::size_t left = n;
            // Only the first n bytes are fed, walking the buffers in order.
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && left > 0;
                 ++it) {
                asio::mutable_buffer b = *it;
                const std::size_t k = std::min(b.size(), left);
                self->m_watch.feed(static_cast<const unsigned char*>(b.data()), k);
                left -= k;
            }
            // The hook fires only for bytes after the HTTP response, and also when the read ended
            // with an error but still delivered bytes.
            if (n > 0 && self->m_watch.in_frames() && self->m_on_frame_bytes) self->m_on_frame_bytes();
            op.complete(ec, n);
        }
    };

    Next m_next;
    FrameWatch m_watch;
    std::function<void()> m_on_frame_bytes;
};

// Found by Beast through argument-dependent lookup, so closing the WebSocket shuts down the layer
// beneath the watch.
template <class Next>
void teardown(beast::role_type role, Watched<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, Watched<Next>& stream, Handler&& handler) {
    using beast::async_teardown;
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

namespace detail {

// Hides whether a connection is plain or TLS from the send and receive halves.
class Stream {
public:
    virtual ~Stream() = default;
    virtual async::Task<Result<void, std::string>> write(std::string bytes, bool text) = 0;
    virtual async::Task<Result<void, std::string>> ping(std::string payload) = 0;
    virtual async::Task<Incoming> read() = 0;
    virtual async::Task<void> close() = 0;
    virtual void abandon() = 0;
    virtual void on_bytes_received(std::function<void()> hook) = 0;
    virtual void set_message_limit(std::function<std::size_t()> limit) = 0;
};

}  // namespace detail

namespace {

// One connection over `Layer` (a TCP socket, or TLS over one). Every
// operation runs on the connection's strand, whichever task asks for it:
// the writer and the reader share the stream.
template <class Layer>
class BasicStream final : public detail::Stream, public std::enable_shared_from_this<BasicStream<Layer>> {
public:
    // The arguments after strand and tls build the Watched layer, and through it the socket or TLS
    // stream.
    template <class... Args>
    explicit BasicStream(Strand strand, std::shared_ptr<ssl::context> tls, Args&&... args)
        : m_strand(std::move(strand)), m_tls(std::move(tls)), m_ws(std::forward<Args>(args)...) {
        // message_limit can only lower this cap.
        m_ws.read_message_max(READ_MESSAGE_MAX);
        // Pings and pongs are queued in m_control so read hands them out in order; close frames
        // are left to the read's error path.
        m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) return;
            m_control.push_back(Incoming{kind == websocket::frame_type::ping ? Incoming::Kind::ping
                                                                             : Incoming::Kind::pong,
                                         std::string(payload), std::nullopt});
        });
    }
    // Clears the callback, since it captures this.
    ~BasicStream() override { m_ws.control_callback(); }

    websocket::stream<Watched<Layer>>& ws() { return m_ws; }
    Layer& layer() { return m_ws.next_layer().next_layer(); }
    [[nodiscard]] const Strand& strand() const { return m_strand; }

    async::Task<Result<void, std::string>> write(std::string bytes, bool text) override {
        // Passing shared_from_this keeps the stream alive while the operation is pending, even if
        // both halves are dropped.
        co_return co_await on_strand(m_strand, do_write(this->shared_from_this(), std::move(bytes), text));
    }
    async::Task<Result<void, std::string>> ping(std::string payload) override {
        co_return co_await on_strand(m_strand, do_ping(this->shared_from_this(), std::move(payload)));
    }
    async::Task<Incoming> read() override {
        co_return co_await on_strand(m_strand, do_read(this->shared_from_this()));
    }
    async::Task<void> close() override { co_await on_strand(m_strand, do_close(this->shared_from_this())); }
    // Closes the socket with no closing handshake; any pending read or write on the stream then
    // fails. Returns at once.
    void abandon() override {
        asio::dispatch(m_strand, [self = this->shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->m_ws).close(ignored);
        });
    }
    void on_bytes_received(std::function<void()> hook) override { m_ws.next_layer().on_frame_bytes(std::move(hook)); }
    void set_message_limit(std::function<std::size_t()> limit) override { m_limit = std::move(limit); }

private:
    using Self = std::shared_ptr<BasicStream>;

    static async::Task<Result<void, std::string>> do_write(Self self, std::string bytes, bool text) {
        self->m_ws.text(text);
        auto [ec, n] = co_await self->m_ws.async_write(asio::buffer(bytes), use_tuple);
        if (ec) co_return fail("send failed: " + failure_text(ec));
        co_return Result<void, std::string>{};
    }
    static async::Task<Result<void, std::string>> do_ping(Self self, std::string payload) {
        // A ping payload longer than ping_data can hold (125 bytes) is cut to that size.
        if (payload.size() > websocket::ping_data::static_capacity) payload.resize(websocket::ping_data::static_capacity);
        auto [ec] = co_await self->m_ws.async_ping(websocket::ping_data(payload), use_tuple);
        if (ec) co_return fail("ping failed: " + failure_text(ec));
        co_return Result<void, std::string>{};
    }
    // The receiver's limit is asked anew each call and is never allowed above READ_MESSAGE_MAX.
    [[nodiscard]] std::size_t message_limit() const { return m_limit ? std::min(m_limit(), READ_MESSAGE_MAX) : READ_MESSAGE_MAX; }

    // One message, part by part: its bytes are kept only while it stays
    // within the receiver's limit.
    static async::Task<beast::error_code> read_message(Self self) {
        std::string message;
        std::size_t size = 0;
        // Holds the limit that was in force when the message first went over it.
        std::optional<std::size_t> passed;
        beast::flat_buffer part;
        for (;;) {
            auto [ec, n] = co_await self->m_ws.async_read_some(part, READ_PART_BYTES, use_tuple);
            if (ec) co_return ec;
            size += part.size();
            if (!passed) {
                // Example: limit 100000 and two 65536-byte parts give size 131072 after the second
                // part, so the message is dropped; the remaining parts are still read and counted.
                if (const std::size_t limit = self->message_limit(); size > limit) {
                    passed = limit;
                    // Swapping with an empty string releases the memory already held.
                    std::string().swap(message);
                } else {
                    message.append(static_cast<const char*>(part.data().data()), part.size());
                }
            }
            // Emptying the buffer makes part.size() count only the next part.
            part.consume(part.size());
            if (self->m_ws.is_message_done()) break;
        }
        if (passed) {
            // An oversized message is reported with its total size and the limit it passed.
            self->m_control.push_back(Incoming{Incoming::Kind::oversized, {}, std::nullopt, size, *passed});
        } else {
            self->m_control.push_back(Incoming{self->m_ws.got_text() ? Incoming::Kind::text : Incoming::Kind::binary,
                                               std::move(message), std::nullopt});
        }
        co_return beast::error_code{};
    }

    // Pings and pongs seen during a read came before what ended it, so they
    // are answered first, in arrival order.
    static async::Task<Incoming> do_read(Self self) {
        // Reads only when nothing is queued and the stream has not ended, so frames queued by an
        // earlier read are returned first.
        if (self->m_control.empty() && !self->m_ended) {
            auto read = read_message(self);
            const beast::error_code ec = co_await std::move(read);
            if (ec) {
                // Beast reports bad_close_code for a code not allowed on the wire, such as 401;
                // the watched close frame still supplies the real code and reason.
                const auto& seen = self->m_ws.next_layer().watch().last_close();
                if ((ec == websocket::error::closed || ec == websocket::error::bad_close_code) && seen) {
                    self->m_ended = Incoming{Incoming::Kind::close, seen->reason, seen->code};
                } else {
                    self->m_ended = Incoming{Incoming::Kind::error, "read failed: " + failure_text(ec), std::nullopt};
                }
            }
        }
        if (!self->m_control.empty()) {
            Incoming next = std::move(self->m_control.front());
            self->m_control.pop_front();
            co_return next;
        }
        // Reached only once m_ended is set, because a successful read_message always queues an
        // entry; from then on every call returns this same result.
        co_return *self->m_ended;
    }
    static async::Task<void> do_close(Self self) {
        // The result is ignored; closing is best effort.
        auto [ec] = co_await self->m_ws.async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
    }

    Strand m_strand;
    // Null for plain connections.
    std::shared_ptr<ssl::context> m_tls;  // outlives the stream that uses it
    websocket::stream<Watched<Layer>> m_ws;
    // Pings, pongs and finished messages, in the order they arrived.
    std::deque<Incoming> m_control;
    // Once set, no further reads are made.
    std::optional<Incoming> m_ended;
    std::function<std::size_t()> m_limit;
};

OpenFailure failed_open(std::string text) { return OpenFailure{std::move(text), std::nullopt}; }

template <class S>
async::Task<Result<void, OpenFailure>> connect_tcp(S& stream, const UpgradeRequest& request) {
    // The resolver runs on the connection's strand.
    tcp::resolver resolver(stream.strand());
    auto [rec, results] = co_await resolver.async_resolve(request.host, std::to_string(request.port), use_tuple);
    if (rec) co_return fail(failed_open(failure_text(rec)));
    // Tries the resolved endpoints in turn until one connects.
    auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(stream.ws()), results, use_tuple);
    if (cec) co_return fail(failed_open(failure_text(cec)));
    co_return Result<void, OpenFailure>{};
}

template <class S>
async::Task<Result<void, OpenFailure>> upgrade(S& stream, const UpgradeRequest& request) {
    auto& ws = stream.ws();
    // Adds the Authorization header to the upgrade request.
    ws.set_option(websocket::stream_base::decorator([auth = request.authorization](websocket::request_type& req) {
        req.set(beast::http::field::authorization, auth);
    }));
    websocket::response_type response;
    // The response is filled even when the upgrade is declined, so its status can be reported.
    auto [ec] = co_await ws.async_handshake(response, authority_host_header(request), request.target, use_tuple);
    if (!ec) co_return Result<void, OpenFailure>{};
    if (ec == websocket::error::upgrade_declined) {
        const unsigned status = response.result_int();
        // The failure carries the HTTP status so the caller can act on it.
        co_return fail(OpenFailure{"HTTP " + http::status_text(status), status});
    }
    co_return fail(failed_open(failure_text(ec)));
}

using PlainStream = BasicStream<tcp::socket>;
using TlsStream = BasicStream<ssl::stream<tcp::socket>>;

// TCP connect, then the WebSocket upgrade; the first failure is returned as it is.
async::Task<Result<Connection, OpenFailure>> open_plain(std::shared_ptr<PlainStream> stream, UpgradeRequest request) {
    if (auto r = co_await connect_tcp(*stream, request); !r) co_return fail(std::move(r.error()));
    if (auto r = co_await upgrade(*stream, request); !r) co_return fail(std::move(r.error()));
    co_return Connection(std::move(stream));
}

async::Task<Result<Connection, OpenFailure>> open_tls(std::shared_ptr<TlsStream> stream, UpgradeRequest request) {
    if (auto r = co_await connect_tcp(*stream, request); !r) co_return fail(std::move(r.error()));
    auto& tls = stream->layer();
    // literal holds the parse error: set means the host is a name, not an address.
    beast::error_code literal;
    (void)asio::ip::make_address(request.host, literal);
    // Names get SNI; an address literal may not carry it.
    if (literal && SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str()) != 1) {
        co_return fail(failed_open("TLS handshake failed: server name not accepted"));
    }
    // The peer certificate must verify and match the host, or the handshake fails.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(request.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    // TLS errors use the error's own message, not failure_text.
    if (hec) co_return fail(failed_open("TLS handshake failed: " + hec.message()));
    if (auto r = co_await upgrade(*stream, request); !r) co_return fail(std::move(r.error()));
    co_return Connection(std::move(stream));
}

// The system's trust store plus the extra CA file the REST client trusts.
Result<std::shared_ptr<ssl::context>, OpenFailure> client_tls_context() {
    // OpenSSL is opened here, on the first secure connection; without it the
    // context below could not be made (Asio would throw).
    if (auto opened = openssl::loaded(); !opened) {
        return fail(OpenFailure{"TLS setup failed: " + opened.error(), std::nullopt, true});
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    // Loads the system's trust store.
    context->set_default_verify_paths(ec);
    if (ec) return fail(failed_open("TLS setup failed: " + ec.message()));
    // The extra CA file is loaded in addition to the system store, never in its place.
    if (auto extra = http::environment().extra_ca_file) {
        context->load_verify_file(*extra, ec);
        if (ec) return fail(failed_open("TLS setup failed: " + ec.message()));
    }
    return context;
}

}  // namespace

Result<UpgradeRequest, std::string> build_ws_auth_request(std::string_view url, std::string_view token) {
    auto refuse = [](std::string_view why) { return std::string(BUILD_REQUEST_FAILED) + std::string(why); };
    UpgradeRequest out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return fail(refuse("URL scheme is not ws or wss"));
    }
    // The platform URL check runs on the whole URL, after the scheme has been accepted.
    if (settings::check_platform_url(url) != settings::PlatformUrlCheck::accepted) {
        return fail(refuse(settings::PLATFORM_URL_REFUSED));
    }
    // The authority ends at the first '/', '?' or '#'.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The fragment is never sent.
    tail = tail.substr(0, tail.find('#'));
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(refuse("invalid host"));
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(refuse("invalid host"));
            port_text = after.substr(1);
        }
    } else {
        // The port text is everything after the first colon, so "h:1:2" gives "1:2", which fails
        // the port check.
        const std::size_t colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return fail(refuse("missing host"));
    out.port = out.secure ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // Refuses trailing characters, 0 and values above 65535.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return fail(refuse("invalid port"));
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    out.target = tail.empty() ? "/" : std::string(tail);
    if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');

    out.authorization = "Bearer " + std::string(token);
    for (unsigned char c : out.authorization) {
        // The control-byte check stops the token from adding header lines.
        if (is_control_byte(c)) return fail(std::string(BUILD_HEADER_FAILED) + "invalid HTTP header value");
    }
    return out;
}

async::Task<Result<void, std::string>> SendHalf::send_text(std::string text) {
    co_return co_await m_stream->write(std::move(text), true);
}
async::Task<Result<void, std::string>> SendHalf::send_binary(std::vector<std::uint8_t> bytes) {
    // The bytes are copied into a string for the shared write path.
    co_return co_await m_stream->write(std::string(bytes.begin(), bytes.end()), false);
}
async::Task<Result<void, std::string>> SendHalf::ping(std::string payload) {
    co_return co_await m_stream->ping(std::move(payload));
}
async::Task<void> SendHalf::close() { co_await m_stream->close(); }
void SendHalf::abandon() { m_stream->abandon(); }

async::Task<Incoming> ReceiveHalf::receive() { co_return co_await m_stream->read(); }
void ReceiveHalf::on_bytes_received(std::function<void()> hook) { m_stream->on_bytes_received(std::move(hook)); }
void ReceiveHalf::set_message_limit(std::function<std::size_t()> limit) { m_stream->set_message_limit(std::move(limit)); }

// Each connection gets its own strand on the caller's executor.
async::Task<Result<Connection, OpenFailure>> open(UpgradeRequest request) {
    const async::Executor ex = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(ex);
    if (!request.secure) {
        // The strand is passed twice: once as the stream's strand and once to build the socket on
        // it.
        auto stream = std::make_shared<PlainStream>(strand, nullptr, strand);
        co_return co_await on_strand(strand, open_plain(std::move(stream), std::move(request)));
    }
    auto context = client_tls_context();
    if (!context) co_return fail(std::move(context.error()));
    // The context goes both to m_tls, which keeps it alive, and to the TLS stream that uses it.
    auto stream = std::make_shared<TlsStream>(strand, *context, strand, **context);
    co_return co_await on_strand(strand, open_tls(std::move(stream), std::move(request)));
}

}  // namespace vk::transport::ws
