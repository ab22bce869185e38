#pragma once
// The loopback page server: static files of the pages folder over HTTP, the
// shell's own small HTTP endpoints, and one WebSocket per window page. Runs on
// its own thread; callers never see Asio or Beast.

#include "base/result.hpp"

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
    // Closes after what is already queued has been sent.
    virtual void close() = 0;
    [[nodiscard]] const std::string& label() const { return m_label; }

private:
    std::string m_label;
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

struct ServerOptions {
    std::uint16_t port = 0;
    std::filesystem::path pages_dir;
    std::string secret;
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
