#pragma once
// The loopback page server: static files of the pages folder over HTTP, the
// shell's own small HTTP endpoints, and one WebSocket per window page. Runs on
// its own thread; callers never see Asio or Beast.

#include "base/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {

// One page's connection, bound to a window label. send and close are safe from
// any thread; messages go out in the order they were sent.
class Connection {
public:
    explicit Connection(std::string label) : m_label(std::move(label)) {}
    virtual ~Connection() = default;
    virtual void send(std::string text) = 0;
    // A message that makes the earlier ones with the same key pointless: one of
    // them still waiting is dropped, and this one goes where send puts it.
    virtual void send_superseding(std::string text, std::string key) {
        (void)key;
        send(std::move(text));
    }
    // A message the page must have whole, however long (a final whose text it
    // delivers): it goes where send puts it and never counts against the send
    // cap, which still bounds every other message.
    virtual void send_whole(std::string text) { send(std::move(text)); }
    // Closes after what is already queued has been sent.
    virtual void close() = 0;
    // The same with a close code of the application's range (4000–4999).
    virtual void close_with(std::uint16_t code) {
        (void)code;
        close();
    }
    [[nodiscard]] const std::string& label() const { return m_label; }

    // Counts one of the page's invokes as waiting for its reply; false, and
    // nothing counted, when `limit` are waiting already. Any thread.
    [[nodiscard]] bool try_begin_invoke(std::size_t limit) {
        std::size_t now = m_in_flight.load();
        do {
            if (now >= limit) return false;
        } while (!m_in_flight.compare_exchange_weak(now, now + 1));
        return true;
    }
    void end_invoke() { m_in_flight.fetch_sub(1); }
    [[nodiscard]] std::size_t invokes_in_flight() const { return m_in_flight.load(); }

private:
    std::string m_label;
    std::atomic<std::size_t> m_in_flight{0};
};

struct HttpRequest {
    std::string method;
    std::string path;   // decoded, without the query
    std::string query;  // raw, without "?"
    std::string origin;
    std::string secret;  // the X-VK-Secret header
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

struct ServerHooks {
    std::function<bool(std::string_view label)> window_exists;
    std::function<void(const std::shared_ptr<Connection>&)> opened;
    std::function<void(const std::shared_ptr<Connection>&, std::string text)> message;
    std::function<void(const std::shared_ptr<Connection>&)> closed;
    // Requests under /_shell/.
    std::function<HttpResponse(const HttpRequest&)> shell_http;
};

// The largest message a page sends hands back one final text: an edit's may
// hold 8 MiB, which JSON writes as up to six bytes a byte (a control
// character as \u00XX); 64 KiB more for the envelope and the other
// arguments. A longer message ends the page's connection.
inline constexpr std::size_t LONGEST_PAGE_TEXT = 8u * 1024u * 1024u;
inline constexpr std::size_t MAX_PAGE_MESSAGE = 6 * LONGEST_PAGE_TEXT + 64u * 1024u;

struct ServerOptions {
    std::uint16_t port = 0;
    std::filesystem::path pages_dir;
    std::string secret;
    // Connections that have not sent a whole first request yet; a newcomer
    // beyond this drops the oldest of them.
    std::size_t max_pending_connections = 64;
    // All HTTP connections, kept-alive ones included (page WebSockets are
    // not counted); a newcomer beyond this drops the oldest idle one.
    std::size_t max_connections = 128;
    // Time a new connection has for its first request.
    std::chrono::milliseconds request_deadline{5000};
    // Bytes queued for one page beyond what is being written, messages sent
    // whole left out; a page over it does not read its replies and is
    // disconnected. One message waiting alone is never over it. A page that
    // reads may still be busy for seconds laying out the longest text while
    // the replies that hold it again wait (the history's first page for 首页
    // and for 历史): room for two of them as long as a page's longest message.
    std::size_t max_send_queue_bytes = 2 * MAX_PAGE_MESSAGE;
};

// Answers the value of `key` in a query string (percent-decoded), if present.
[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view key);
// Constant-time comparison for the secret.
[[nodiscard]] bool secrets_equal(std::string_view a, std::string_view b);

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:<port> (0: a free port) and starts the server thread.
    Result<void> start(ServerOptions options, ServerHooks hooks);
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string origin() const;
    // Stops accepting, flushes and closes every connection, joins the thread.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace vk::shell
