#include "shell/server.hpp"

#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "base/thread/thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <future>
#include <set>
#include <sstream>

namespace vk::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Caps the body of a request read by a session; a larger one fails the read with body_limit and is
// answered 413.
constexpr std::size_t MAX_HTTP_BODY = 64u * 1024u;
// Caps a file served from the pages folder; a larger or unreadable file is answered 500.
constexpr std::size_t MAX_PAGE_FILE = 64u * 1024u * 1024u;
constexpr std::size_t MAX_HTTP_HEADER = 16u * 1024u;
// Applies between requests on a kept-alive connection; the first request of a connection gets
// options.request_deadline instead.
constexpr auto HTTP_IDLE_TIMEOUT = std::chrono::seconds(30);
// How long stop() waits for the io thread to finish by itself before it stops the io_context.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
// The thread that runs the server's io_context.
constexpr std::string_view SERVER_THREAD_NAME = "shell-server";
// After a failed accept for want of descriptors or memory: time for some to free.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

// The standard base64 alphabet, without the padding character.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The key of a WebSocket upgrade is 16 bytes in base64: 22 characters, the
// last of them carrying four zero bits, then "==".
bool is_valid_websocket_key(std::string_view key) {
    // A 24-character key is 22 data characters plus the two pad characters; any other length or
    // ending is refused.
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (!is_base64_char(key[i])) return false;
    // With 16 bytes, the last data character holds only two data bits, so its value must be a
    // multiple of 16: A, Q, g and w are the base64 characters of value 0, 16, 32 and 48.
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// The answer to a request that could not be read, if it deserves one: the
// peer that went away or timed out gets none.
std::optional<std::pair<unsigned, std::string_view>> refusal_for_read_error(const beast::error_code& ec) {
    // The limit checks come first because they share their error category with the parse errors
    // below, which would otherwise answer them 400.
    if (ec == http::error::header_limit) return std::pair{431u, "request header fields too large"};
    if (ec == http::error::body_limit) return std::pair{413u, "payload too large"};
    // The peer closed before or during a request, so there is nobody to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    // Any other error of Beast's HTTP category is a malformed request; errors of other categories,
    // such as timeouts or resets, get no answer.
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return std::pair{400u, "bad request"};
    return std::nullopt;
}

// Accept failures that a pause can cure.
bool is_resource_error(const beast::error_code& ec) {
    // Only system errors for running out of descriptors, buffers or memory count; accept_loop
    // pauses after these and retries at once after any other.
    const int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Answers -1 for a character that is not a hex digit, which percent_decode treats as a broken
// escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; `plus_is_space` for query values. None for a broken escape.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // An escape needs two characters after the '%': "%4" at the end (i=0, size 2, 0+2>=2)
            // is refused, while "%41" (size 3) decodes to 'A'.
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hex_digit(in[i + 1]);
            int lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // The decoded byte may be anything, including '/' or a NUL; serve_file splits and
            // checks the decoded path, so an escaped "%2F" becomes a segment separator.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Chooses the type only from the extension, case-sensitively, so ".HTML" falls back to
// application/octet-stream.
std::string_view content_type_for(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".wav") return "audio/wav";
    if (ext == ".mp3") return "audio/mpeg";
    return "application/octet-stream";
}

}  // namespace

// Answers the decoded value of the first pair named `key`. A key with no '=' answers an empty
// value, and a value with a broken escape answers none, as an absent key does. For
// "window=main&secret=a%2Bb" and key "secret", the second pair matches and "a%2Bb" decodes to
// "a+b".
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        if (k == key) {
            std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            return percent_decode(v, true);
        }
        if (amp == std::string_view::npos) break;
        // Skips past the '&'; a trailing '&' leaves the query empty and ends the loop.
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Compares every byte up to the shorter length instead of stopping at the first difference, so the
// time taken does not depend on where the secrets differ. A length difference sets diff before the
// loop, and an empty secret never matches, even an empty one.
bool secrets_equal(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0 && !a.empty();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // The concurrency hint of 1 matches the single thread that runs the io_context.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    thread::Thread thread;
    // Set by the io thread when run() returns, normally or by an exception; stop() waits on
    // finished_future for it.
    std::promise<void> finished;
    std::future<void> finished_future = finished.get_future();
    ServerOptions options;
    ServerHooks hooks;
    std::filesystem::path pages_root;
    // Set by start() from the bound port; upgrade() refuses any page whose Origin header differs
    // from it.
    std::string origin;
    std::uint16_t port = 0;
    bool stopping = false;  // io thread only

    class WsConnection;
    std::set<std::shared_ptr<WsConnection>> ws_connections;  // io thread only
    // Every HTTP connection not upgraded, oldest first, each with its
    // session's flag that says it left the list (dropped to make room, or
    // ended).
    struct HttpConn {
        // Both pointers lead to locals of the session coroutine, which stays alive while its entry
        // is in the list because leave() erases the entry before the coroutine ends.
        beast::tcp_stream* stream;
        bool* gone;
        bool first = true;    // has not sent a whole request yet
        bool waiting = true;  // reading a request, not answering one
    };
    std::list<HttpConn> http_conns;  // io thread only

    // Marks the session gone through its flag before erasing, so the session neither erases the
    // same entry again nor reads another request; closing the socket makes its pending read or
    // write fail.
    void drop(std::list<HttpConn>::iterator it) {
        beast::error_code ignored;
        *it->gone = true;
        it->stream->socket().close(ignored);
        http_conns.erase(it);
    }

    // Idle connections must not crowd out a page: a newcomer beyond the caps
    // drops the oldest that has not sent its first request yet, then (over
    // the cap of all connections, which also holds kept-alive ones) the
    // oldest waiting for a request, or the oldest of all when none waits.
    void make_room() {
        const auto first_waiting = [](const HttpConn& c) { return c.first && c.waiting; };
        // The first check counts only connections that have not finished a first request. With
        // max_pending_connections 4 and four such connections listed, the newcomer drops the
        // oldest of them.
        if (auto oldest = std::find_if(http_conns.begin(), http_conns.end(), first_waiting);
            oldest != http_conns.end() &&
            std::size_t(std::count_if(oldest, http_conns.end(), first_waiting)) >= options.max_pending_connections) {
            VK_LOG_DEBUG("shell dropped the oldest connection without a request connections={}", http_conns.size());
            drop(oldest);
        }
        // The second check counts every connection not yet upgraded. It prefers the oldest one
        // waiting for a request and drops the oldest of all only when every connection is
        // answering one.
        if (!http_conns.empty() && http_conns.size() >= options.max_connections) {
            auto it = std::find_if(http_conns.begin(), http_conns.end(), [](const HttpConn& c) { return c.waiting; });
            VK_LOG_DEBUG("shell dropped the oldest {} connection at the cap connections={}",
                         it == http_conns.end() ? "busy" : "idle", http_conns.size());
            drop(it == http_conns.end() ? http_conns.begin() : it);
        }
    }

    // One page's WebSocket. Its state is used only on the io thread: the send methods, which may
    // be called from any thread, post their work there.
    class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
    public:
        WsConnection(std::shared_ptr<Impl> server, std::string label, tcp::socket socket)
            : Connection(std::move(label)), m_server(std::move(server)), m_ws(std::move(socket)) {
            // Beast's suggested server timeouts let a page that stops answering pings end
            // read_loop with an error.
            m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            // A larger message fails the read, which ends read_loop and the connection.
            m_ws.read_message_max(MAX_PAGE_MESSAGE);
        }

        asio::awaitable<void> accept(const http::request<http::string_body>& req) {
            co_await m_ws.async_accept(req, asio::use_awaitable);
        }

        void send(std::string text) override { enqueue(std::move(text), {}, Capped::yes); }

        void send_superseding(std::string text, std::string key) override {
            enqueue(std::move(text), std::move(key), Capped::yes);
        }

        void send_whole(std::string text) override { enqueue(std::move(text), {}, Capped::no); }

        // Drops the connection without the closing handshake (io thread only).
        void abort() {
            // Setting m_closed first makes enqueue drop later messages and write_next clear the
            // queue when the pending write fails.
            m_closed = true;
            drop_queued();
            beast::error_code ignored;
            m_ws.next_layer().socket().close(ignored);
        }

        void close() override { close_with(static_cast<std::uint16_t>(websocket::close_code::normal)); }

        void close_with(std::uint16_t code) override {
            // The first requested close code wins. While a write is in progress, close_now runs
            // only after write_next has drained the queue, so queued replies go out before the
            // close frame.
            asio::post(m_server->io, [self = shared_from_this(), code] {
                if (!self->m_closing) self->m_close_code = code;
                self->m_closing = true;
                if (!self->m_writing) self->close_now();
            });
        }

        asio::awaitable<void> read_loop() {
            beast::flat_buffer buffer;
            try {
                for (;;) {
                    buffer.clear();
                    // The buffer is cleared before each read because async_read appends to it.
                    co_await m_ws.async_read(buffer, asio::use_awaitable);
                    // A binary message is answered with an error reply and the connection stays
                    // open.
                    if (!m_ws.got_text()) {
                        send(R"({"id":null,"err":"binary messages are not supported"})");
                        continue;
                    }
                    // Runs on the io thread, so the hook must not block it.
                    if (m_server->hooks.message) m_server->hooks.message(shared_from_this(), beast::buffers_to_string(buffer.data()));
                }
            } catch (const std::exception& e) {
                VK_LOG_DEBUG("shell page connection ended window={} reason={}", label(), e.what());
            }
            // Read failures, including the peer's close, reach this point through the exception,
            // which is how the loop ends. Later sends are dropped here, but a write already in
            // progress keeps its message.
            m_closed = true;
            drop_queued();
        }

    private:
        // Messages sent with send_whole are not capped; their size never counts toward
        // max_send_queue_bytes.
        enum class Capped : bool { no, yes };

        struct Queued {
            std::string text;
            std::string key;  // empty: superseded by nothing
            Capped capped = Capped::yes;
        };

        // What the send cap counts of a queued message.
        static std::size_t counted(const Queued& q) { return q.capped == Capped::yes ? q.text.size() : 0; }

        void enqueue(std::string text, std::string key, Capped capped) {
            asio::post(m_server->io, [self = shared_from_this(), text = std::move(text), key = std::move(key),
                                      capped]() mutable {
                // The connection may have closed after this message was posted.
                if (self->m_closed) return;
                if (!key.empty()) self->drop_superseded(key);
                // The message being written does not count, and one message of
                // any size may wait behind it: a large reply always goes, also
                // right after another (two history pages holding one long text).
                const std::size_t waiting = self->m_queued_bytes - (self->m_writing ? counted(self->m_queue.front()) : 0);
                // A message is refused only while another write is in progress and capped bytes
                // already wait. With a cap of 1000 and a 600-byte message being written, a
                // 5000-byte message is still queued; a 10-byte one after it sees 5000 waiting and
                // closes the connection.
                if (capped == Capped::yes && self->m_writing && waiting > 0 &&
                    waiting + text.size() > self->m_server->options.max_send_queue_bytes) {
                    VK_LOG_WARN("shell page connection closed: its page does not read window={} queued_bytes={}",
                                self->label(), waiting);
                    self->abort();
                    return;
                }
                Queued queued{std::move(text), std::move(key), capped};
                self->m_queued_bytes += counted(queued);
                self->m_queue.push_back(std::move(queued));
                if (!self->m_writing) self->write_next();
            });
        }

        // The message being written stays until its write completes.
        void drop_queued() {
            // The message at the front of the queue is the one async_write is sending from, so it
            // must stay until the write completes.
            if (m_writing) m_queue.erase(std::next(m_queue.begin()), m_queue.end());
            else m_queue.clear();
            m_queued_bytes = m_queue.empty() ? 0 : counted(m_queue.front());
        }

        // A newer message with the key goes at the end, so dropping the
        // waiting one (there is at most one) moves nothing else: what the page
        // reads stays in the order it was sent.
        void drop_superseded(std::string_view key) {
            // The message being written cannot be withdrawn, so the search skips it.
            const auto first = m_writing ? std::next(m_queue.begin()) : m_queue.begin();
            const auto it = std::find_if(first, m_queue.end(), [&](const Queued& q) { return q.key == key; });
            if (it == m_queue.end()) return;
            m_queued_bytes -= counted(*it);
            m_queue.erase(it);
        }

        void write_next() {
            m_writing = true;
            // Every message goes out as a text frame, which the page reads as a string.
            m_ws.text(true);
            // The buffer points into the queued string, which stays at the front of the deque
            // until this handler runs; pushing to the back of a deque does not move it.
            m_ws.async_write(asio::buffer(m_queue.front().text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                // The finished message leaves the queue and the byte count first, whether the
                // write failed or not.
                self->m_queued_bytes -= counted(self->m_queue.front());
                self->m_queue.pop_front();
                // After a failed write or a close, nothing more is written and the rest of the
                // queue is discarded.
                if (ec || self->m_closed) {
                    self->m_writing = false;
                    self->m_closed = true;
                    self->m_queue.clear();
                    self->m_queued_bytes = 0;
                    return;
                }
                if (!self->m_queue.empty()) {
                    self->write_next();
                    return;
                }
                self->m_writing = false;
                if (self->m_closing) self->close_now();
            });
        }

        void close_now() {
            if (m_closed) return;
            m_closed = true;
            // The socket is closed whatever the handshake ends with, so a peer that never answers
            // does not keep it open.
            m_ws.async_close(websocket::close_reason(m_close_code), [self = shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                self->m_ws.next_layer().socket().close(ignored);
            });
        }

        std::shared_ptr<Impl> m_server;
        websocket::stream<beast::tcp_stream> m_ws;
        std::deque<Queued> m_queue;
        std::size_t m_queued_bytes = 0;  // of m_queue, as the send cap counts them
        bool m_writing = false;
        bool m_closing = false;
        bool m_closed = false;
        std::uint16_t m_close_code = static_cast<std::uint16_t>(websocket::close_code::normal);
    };

    // Every answer is marked no-store. prepare_payload sets Content-Length from the body.
    static http::response<http::string_body> plain(unsigned status, std::string body, unsigned version,
                                                   std::string_view type = "text/plain; charset=utf-8") {
        http::response<http::string_body> res{static_cast<http::status>(status), version};
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    http::response<http::string_body> serve_file(const std::string& path, bool head, unsigned version) {
        // "/" serves index.html; any other path loses its leading '/' and is resolved under
        // pages_root.
        std::string rel = path == "/" ? std::string("index.html") : path.substr(1);
        std::filesystem::path candidate;
        std::istringstream segments(rel);
        std::string segment;
        while (std::getline(segments, segment, '/')) {
            // Empty, "." and ".." segments, backslashes and NULs are refused, so a path such as
            // "/a//b" or "/../x" is answered 404 before the file system is touched.
            if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string::npos ||
                segment.find('\0') != std::string::npos)
                return plain(404, "not found", version);
            candidate /= segment;
        }
        std::error_code ec;
        // weakly_canonical resolves symbolic links, so the following check sees where the file
        // really is.
        auto full = std::filesystem::weakly_canonical(pages_root / candidate, ec);
        if (ec) return plain(404, "not found", version);
        // Symbolic links must not lead out of the pages folder.
        auto [root_end, unused] = std::mismatch(pages_root.begin(), pages_root.end(), full.begin(), full.end());
        (void)unused;
        // The root is inside `full` only if all of its components match the leading components of
        // `full`. With a root /p/pages, /p/pages/a.js passes, while a link that resolves to
        // /p/other/a.js fails at the third component.
        if (root_end != pages_root.end() || !std::filesystem::is_regular_file(full, ec))
            return plain(404, "not found", version);
        auto body = fs::read_regular_file(full, MAX_PAGE_FILE);
        if (!body) return plain(500, "read failed", version);
        auto res = plain(200, std::move(*body), version, content_type_for(full));
        if (head) {
            // A HEAD answer keeps the Content-Length of the file but sends no body.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        return res;
    }

    http::response<http::string_body> answer_http(const http::request<http::string_body>& req) {
        const unsigned version = req.version();
        std::string_view target = req.target();
        std::string_view raw_path = target.substr(0, target.find('?'));
        // The query is whatever follows the first '?'; it stays undecoded for the hooks.
        std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : "";
        auto path = percent_decode(raw_path, false);
        // A target that fails to decode or does not start with '/' is answered 400 before any
        // routing.
        if (!path || path->empty() || path->front() != '/') return plain(400, "bad request", version);

        // /_shell/ paths take any method and go to the application as they are; the hook decides
        // on the origin and secret it is given.
        if (path->starts_with("/_shell/")) {
            if (!hooks.shell_http) return plain(404, "not found", version);
            HttpRequest r;
            r.method = std::string(req.method_string());
            r.path = *path;
            r.query = std::string(query);
            if (auto it = req.find(http::field::origin); it != req.end()) r.origin = std::string(it->value());
            if (auto it = req.find("X-VK-Secret"); it != req.end()) r.secret = std::string(it->value());
            r.body = req.body();
            HttpResponse answer = hooks.shell_http(r);
            return plain(answer.status, std::move(answer.body), version, answer.content_type);
        }
        // Only GET and HEAD read files.
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return plain(405, "method not allowed", version);
        return serve_file(*path, req.method() == http::verb::head, version);
    }

    asio::awaitable<void> upgrade(beast::tcp_stream& stream, http::request<http::string_body> req) {
        const unsigned version = req.version();
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
        std::string req_origin;
        if (auto it = req.find(http::field::origin); it != req.end()) req_origin = std::string(it->value());
        auto label = query_value(query, "window");
        auto secret = query_value(query, "secret");

        std::optional<http::response<http::string_body>> refusal;
        // The checks run in this order and the first failure is answered. The secret is checked
        // before the Origin and the window, so a caller without the secret only learns about the
        // secret.
        if (path != "/ipc") {
            refusal = plain(404, "not found", version);
        } else if (!is_valid_websocket_key(req[http::field::sec_websocket_key])) {
            refusal = plain(400, "bad request: Sec-WebSocket-Key", version);
        } else if (!secret || !secrets_equal(*secret, options.secret)) {
            refusal = plain(403, "forbidden: secret", version);
        } else if (req_origin != origin) {
            refusal = plain(403, "forbidden: origin", version);
        } else if (!label || !hooks.window_exists || !hooks.window_exists(*label)) {
            refusal = plain(404, "no such window", version);
        }
        if (refusal) {
            VK_LOG_WARN("shell refused page connection path={} status={}", path, refusal->result_int());
            // The refusal closes the connection: after writing, the socket stops sending, and the
            // session ends without reading again.
            refusal->keep_alive(false);
            stream.expires_after(options.request_deadline);
            co_await http::async_write(stream, *refusal, asio::use_awaitable);
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }

        // The WebSocket takes the bare socket: the HTTP stream's timer state stays behind.
        auto conn = std::make_shared<WsConnection>(shared_from_this(), *label, stream.release_socket());
        co_await conn->accept(req);
        // A shutdown that began during the handshake missed this connection in ws_connections, so
        // it is closed here.
        if (stopping) {
            conn->close();
            co_return;
        }
        // The connection is listed only while read_loop runs, so begin_shutdown closes every
        // connection that is being read.
        ws_connections.insert(conn);
        if (hooks.opened) hooks.opened(conn);
        co_await conn->read_loop();
        ws_connections.erase(conn);
        if (hooks.closed) hooks.closed(conn);
    }

    // `self` keeps Impl alive for as long as the coroutine runs.
    asio::awaitable<void> session(tcp::socket socket) {
        auto self = shared_from_this();
        beast::tcp_stream stream(std::move(socket));
        // Makes room before the newcomer is listed, so the newcomer is never the one dropped.
        make_room();
        bool gone = false;
        const auto me = http_conns.insert(http_conns.end(), HttpConn{&stream, &gone});
        const auto leave = [&] {
            if (gone) return;
            http_conns.erase(me);
            gone = true;
        };
        beast::flat_buffer buffer;
        bool upgraded = false;
        try {
            for (;;) {
                // A fresh parser for each request; the buffer is kept because it may already hold
                // the start of the next request.
                http::request_parser<http::string_body> parser;
                parser.header_limit(MAX_HTTP_HEADER);
                parser.body_limit(MAX_HTTP_BODY);
                if (gone) break;
                me->waiting = true;
                stream.expires_after(me->first ? options.request_deadline : HTTP_IDLE_TIMEOUT);
                auto [ec, unused] =
                    co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                (void)unused;
                // make_room or begin_shutdown may have dropped this connection during the read;
                // its entry is gone and must not be touched.
                if (gone) break;
                me->waiting = false;
                if (ec) {
                    // A read that failed on a socket still open may get a status. The answer uses
                    // HTTP/1.1, since the request's version is unknown.
                    if (auto refusal = refusal_for_read_error(ec); refusal && stream.socket().is_open()) {
                        VK_LOG_WARN("shell refused a request it could not read status={} reason={}", refusal->first,
                                    ec.message());
                        auto res = plain(refusal->first, std::string(refusal->second), 11);
                        res.keep_alive(false);
                        stream.expires_after(options.request_deadline);
                        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                    }
                    break;
                }
                me->first = false;
                auto req = parser.release();
                // An upgrade leaves the HTTP list before upgrade() runs, so make_room never drops
                // a page connection.
                if (websocket::is_upgrade(req)) {
                    leave();
                    upgraded = true;
                    co_await upgrade(stream, std::move(req));
                    break;
                }
                auto res = answer_http(req);
                // Once shutdown has begun, each answer closes its connection.
                res.keep_alive(req.keep_alive() && !stopping);
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (const std::exception& e) {
            VK_LOG_TRACE("shell http session ended: {}", e.what());
        }
        // Runs on every exit, including exceptions, so the list never keeps a pointer into this
        // ended frame.
        leave();
        if (!upgraded) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        // Keyed by error value, so a failure repeated on every accept logs only once.
        std::set<int> reported;  // each kind of failure is logged once
        asio::steady_timer pause(io);
        for (;;) {
            tcp::socket socket(io);
            auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
            // Closing the acceptor in begin_shutdown cancels the pending accept, which ends the
            // loop.
            if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Listening on without answering would lose the interface for
                // good: every failure is survived.
                if (reported.insert(ec.value()).second)
                    VK_LOG_WARN("shell page server accept failed error={} reason={}; still accepting", ec.value(),
                                ec.message());
                if (is_resource_error(ec)) {
                    pause.expires_after(ACCEPT_RETRY_PAUSE);
                    auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    (void)waited;
                }
                continue;
            }
            // Each session runs on its own; detached means its exceptions are not reported here,
            // which is why session catches its own.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    // Closing the sockets wakes every suspended session and ends it. Page connections get a
    // closing handshake after their queued messages.
    void begin_shutdown() {
        stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        for (const auto& conn : http_conns) conn.stream->socket().close(ignored);
        for (const auto& conn : ws_connections) conn->close();
    }

    void abort_all() {
        begin_shutdown();
        // Drops every page connection at once, for when the handshake cannot be waited for.
        for (const auto& conn : ws_connections) conn->abort();
    }
};

Server::Server() : m_impl(std::make_shared<Impl>()) {}

Server::~Server() { stop(); }

Result<void> Server::start(ServerOptions options, ServerHooks hooks) {
    auto& impl = *m_impl;
    std::error_code fs_ec;
    // The root is made canonical once, so serve_file can compare canonical paths against it
    // component by component.
    impl.pages_root = std::filesystem::weakly_canonical(options.pages_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(impl.pages_root))
        return fail("io", "pages folder not found: " + options.pages_dir.string());
    impl.options = std::move(options);
    impl.hooks = std::move(hooks);

    beast::error_code ec;
    // Binds to the loopback address only. Port 0 lets the system choose a port, which
    // local_endpoint reports below.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl.options.port);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("io", "page server cannot listen on 127.0.0.1:" + std::to_string(impl.options.port) + ": " + ec.message());
    impl.port = impl.acceptor.local_endpoint().port();
    impl.origin = "http://127.0.0.1:" + std::to_string(impl.port);

    // accept_loop is queued before the thread starts, so run() has work and does not return at
    // once.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    auto io_thread = thread::Thread::spawn(std::string(SERVER_THREAD_NAME), {}, [impl_ptr = m_impl] {
        try {
            impl_ptr->io.run();
        } catch (const std::exception& e) {
            VK_LOG_ERROR("shell page server stopped by a fault: {}", e.what());
        }
        // Reached also after an exception, so stop() never waits for longer than its grace period
        // on a thread that has already ended.
        impl_ptr->finished.set_value();
    });
    if (!io_thread) return fail("io", "page server thread cannot start: " + io_thread.error().text);
    impl.thread = std::move(*io_thread);
    return {};
}

std::uint16_t Server::port() const { return m_impl->port; }
std::string Server::origin() const { return m_impl->origin; }

void Server::stop() {
    auto& impl = *m_impl;
    // Without a running thread (never started, or already stopped) there is nothing to stop, which
    // also makes a second call and the destructor harmless.
    if (!impl.thread.joinable()) return;
    asio::post(impl.io, [impl_ptr = m_impl] { impl_ptr->begin_shutdown(); });
    // Queued replies are flushed first; a peer that never answers the close
    // handshake is not waited for beyond the grace period.
    if (impl.finished_future.wait_for(STOP_GRACE) == std::future_status::ready) {
        impl.thread.join();
        return;
    }
    // After the grace period, the io_context is stopped and the thread joined, leaving sessions
    // suspended with their handlers still queued.
    impl.io.stop();
    impl.thread.join();
    // Let the suspended sessions see their sockets closed so that they end and
    // release the server.
    asio::post(impl.io, [impl_ptr = m_impl] { impl_ptr->abort_all(); });
    // With the thread joined, the calling thread runs the io_context for up to 500 ms, so the
    // io-thread-only state still has one user at a time.
    impl.io.restart();
    impl.io.run_for(std::chrono::milliseconds(500));
}

}  // namespace vk::shell
