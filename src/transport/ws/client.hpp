#pragma once
// The speech connection's WebSocket client. An upgrade request is built from
// the platform address and the access token (refused before anything is sent
// when the address may not carry the token); an opened connection is split
// into a send half (text, binary, ping: each awaits its write) and a receive
// half (messages, the peer's pings and pongs, its close with code and reason,
// or the read error). Pings are answered by the client itself. Error texts are
// short and fixed and never name the address: a refused upgrade reads
// "HTTP <status> <reason>".
//
// A close frame whose code may not appear on the wire (401, 1005, …) is still
// reported with that code: the bytes from the server are watched as they pass.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::transport::ws {

// The largest message the speech service may send: an edit final, each of
// whose long members may be as long as an edit source (8 MiB): its six
// transcript texts ("text", "stable_text", "unstable_text", "delta",
// "full_text", "previous_text") and the echoed source ("original_text"), all
// escaped (a writer that escapes every non-ASCII character doubles CJK text),
// with 1 MiB for the other members. A larger message fails the read ("message
// too big") and with it the connection, before its payload is read. Below it
// the receiver may set a smaller limit of its own (ReceiveHalf::set_message_limit).
inline constexpr std::size_t EDIT_SOURCE_MAX_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t FINAL_LONG_MEMBERS = 7;
inline constexpr std::size_t READ_MESSAGE_MAX = FINAL_LONG_MEMBERS * (2 * EDIT_SOURCE_MAX_BYTES) + 1024 * 1024;

inline constexpr std::string_view BUILD_REQUEST_FAILED = "创建 WebSocket 请求失败: ";
inline constexpr std::string_view BUILD_HEADER_FAILED = "创建 WebSocket 认证头失败: ";

struct UpgradeRequest {
    bool secure = false;
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::string target;  // path and query
    // "Bearer <token>": a secret, never logged.
    std::string authorization;
};

// `url` is the whole endpoint ("<platform URL>/ws/connect"). Refused: a URL
// that is not ws:// or wss:// with a host, or that the platform address rule
// refuses (ws:// only to this computer), with BUILD_REQUEST_FAILED + the
// reason; a token holding a control byte (a tab is allowed) with
// BUILD_HEADER_FAILED + the reason.
[[nodiscard]] Result<UpgradeRequest, std::string> build_ws_auth_request(std::string_view url, std::string_view token);

struct Incoming {
    // `oversized`: a message beyond the receiver's own limit, read to its end
    // and dropped (the connection goes on).
    enum class Kind : std::uint8_t { text, binary, ping, pong, close, error, oversized };
    Kind kind = Kind::error;
    // The message; a ping's or pong's payload; the close reason; the error text.
    std::string data;
    // Close: the code, none for a close frame without one.
    std::optional<std::uint16_t> close_code;
    // Oversized: the message's length and the limit it passed.
    std::size_t size = 0;
    std::size_t limit = 0;
};

struct OpenFailure {
    std::string text;
    // The HTTP status of a refused upgrade.
    std::optional<unsigned> status;
    // Set when OpenSSL itself cannot be opened for a wss:// address: the
    // program is missing a part, which no network or retry mends.
    bool library_missing = false;
};

namespace detail {
class Stream;
}

class SendHalf {
public:
    SendHalf() = default;
    [[nodiscard]] async::Task<Result<void, std::string>> send_text(std::string text);
    [[nodiscard]] async::Task<Result<void, std::string>> send_binary(std::vector<std::uint8_t> bytes);
    [[nodiscard]] async::Task<Result<void, std::string>> ping(std::string payload);
    // A normal close (1000); the connection is then done.
    [[nodiscard]] async::Task<void> close();
    // Drops the TCP connection at once, without a close handshake (a link that
    // no longer answers would never finish one): what is pending and whatever
    // comes later fails. Returns without waiting.
    void abandon();

private:
    friend struct Connection;
    explicit SendHalf(std::shared_ptr<detail::Stream> stream) : m_stream(std::move(stream)) {}
    std::shared_ptr<detail::Stream> m_stream;
};

class ReceiveHalf {
public:
    ReceiveHalf() = default;
    // The next thing from the peer. After a close or an error every call
    // answers that again.
    [[nodiscard]] async::Task<Incoming> receive();
    // `hook` runs on the connection's strand whenever bytes arrive from the
    // peer, control frames included: a pong is seen here at once, though a
    // receive() reports it only beside the next message. Set it before the
    // first receive().
    void on_bytes_received(std::function<void()> hook);
    // The largest message the caller takes at the moment, asked on the
    // connection's strand as each part of a message arrives (so a limit that
    // rises while a read is pending counts). What a message holds beyond it
    // is not kept: the message is read to its end and reported as oversized.
    // Unset: READ_MESSAGE_MAX. Set it before the first receive().
    void set_message_limit(std::function<std::size_t()> limit);

private:
    friend struct Connection;
    explicit ReceiveHalf(std::shared_ptr<detail::Stream> stream) : m_stream(std::move(stream)) {}
    std::shared_ptr<detail::Stream> m_stream;
};

struct Connection {
    SendHalf send;
    ReceiveHalf receive;

    Connection() = default;
    explicit Connection(std::shared_ptr<detail::Stream> stream) : send(stream), receive(std::move(stream)) {}
};

// Resolves, connects, (wss) handshakes TLS with SNI, the certificate checked
// against the system store and the REST client's extra CA file and the host
// name verified, then upgrades. No deadline of its own: the caller bounds it,
// and aborting the caller stops every step.
[[nodiscard]] async::Task<Result<Connection, OpenFailure>> open(UpgradeRequest request);

}  // namespace vk::transport::ws
