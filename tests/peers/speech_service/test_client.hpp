#pragma once
// A plain Beast WebSocket client for the peer's tests: every call is bounded by
// a real-time limit (loopback traffic only) and reports what came back.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::peers::speech_service::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Received {
    enum class Kind { text, binary, closed, failed, timed_out };
    Kind kind = Kind::timed_out;
    std::string data;  // the message, or the error text
    std::optional<std::uint16_t> close_code;
};

class Client {
public:
    // 101 once upgraded; the HTTP status of a refusal; 0 when nothing came in time.
    unsigned connect(std::uint16_t port, std::optional<std::string> bearer = std::string("tok"),
                     std::string path = "/ws/connect", std::chrono::milliseconds limit = 2s) {
        beast::error_code ec;
        m_ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return 0;
        m_ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
            if (bearer) req.set(beast::http::field::authorization, "Bearer " + *bearer);
        }));
        m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
            if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        websocket::response_type response;
        bool done = false;
        m_ws.async_handshake(response, "127.0.0.1", path, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!run(done, limit)) return 0;
        return ec ? response.result_int() : 101;
    }

    bool send_text(const std::string& text) { return write(text, true); }
    bool send_binary(const std::vector<std::uint8_t>& bytes) {
        return write(std::string(bytes.begin(), bytes.end()), false);
    }
    bool ping(const std::string& payload) {
        bool done = false;
        beast::error_code ec;
        m_ws.async_ping(websocket::ping_data(payload), [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        return run(done, 2s) && !ec;
    }
    bool close(std::uint16_t code, const std::string& reason) {
        bool done = false;
        beast::error_code ec;
        websocket::close_reason why;
        why.code = code;
        why.reason = reason;
        m_ws.async_close(why, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        return run(done, 2s) && !ec;
    }

    Received read(std::chrono::milliseconds limit = 3s) {
        m_buffer.clear();
        bool done = false;
        beast::error_code ec;
        m_ws.async_read(m_buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        Received r;
        if (!run(done, limit)) return r;
        if (ec == websocket::error::closed) {
            r.kind = Received::Kind::closed;
            if (m_ws.reason().code != websocket::close_code::none) r.close_code = m_ws.reason().code;
            r.data = std::string(m_ws.reason().reason.data(), m_ws.reason().reason.size());
        } else if (ec) {
            r.kind = Received::Kind::failed;
            r.data = ec.message();
        } else {
            r.kind = m_ws.got_text() ? Received::Kind::text : Received::Kind::binary;
            r.data = beast::buffers_to_string(m_buffer.data());
        }
        return r;
    }

    // The next message that is text, skipping binary ones; timed out otherwise.
    Received read_text(std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return {};
            Received r = read(left);
            if (r.kind != Received::Kind::binary) return r;
        }
    }

    // Bytes straight from the socket, past the WebSocket layer: up to `n`, fewer
    // when the peer ends the connection or the limit passes.
    std::string read_raw(std::size_t n, std::chrono::milliseconds limit = 2s) {
        std::string out(n, '\0');
        bool done = false;
        std::size_t got = 0;
        asio::async_read(m_ws.next_layer().socket(), asio::buffer(out), [&](beast::error_code, std::size_t k) {
            got = k;
            done = true;
        });
        run(done, limit);
        out.resize(got);
        return out;
    }

    // Seen while a read runs: Beast reports control frames only then.
    std::vector<std::string> pings;
    std::vector<std::string> pongs;

private:
    bool write(const std::string& data, bool text) {
        bool done = false;
        beast::error_code ec;
        m_ws.text(text);
        m_ws.async_write(asio::buffer(data), [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        return run(done, 2s) && !ec;
    }

    // Runs the pending operation; on time-out the socket is closed so that the
    // operation ends, and false is returned.
    bool run(bool& done, std::chrono::milliseconds limit) {
        m_io.restart();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) m_io.run_one_until(deadline);
        if (done) return true;
        beast::error_code ignored;
        m_ws.next_layer().socket().close(ignored);
        m_io.restart();
        m_io.run_for(1s);
        return false;
    }

    asio::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws{m_io};
    beast::flat_buffer m_buffer;
};

}  // namespace vk::peers::speech_service::test_support
