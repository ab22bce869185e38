#pragma once
// The peer's TLS side (private to the peer): it takes each connection,
// completes the server handshake and then passes the bytes to and from the
// peer's plain listener, so everything behind it is the same for ws:// and
// wss://. Asio stays in the peer's own files.

#include "base/result.hpp"
#include "tests/peers/speech_service/tls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace vk::peers::speech_service {

class TlsFront {
public:
    // Listens on 127.0.0.1 on a free port; the bytes go on to `inner`.
    [[nodiscard]] static Result<std::unique_ptr<TlsFront>> start(boost::asio::io_context& io,
                                                                 const TlsIdentity& identity,
                                                                 boost::asio::ip::tcp::endpoint inner);
    ~TlsFront();
    [[nodiscard]] std::uint16_t port() const;
    // Stops accepting; the io thread only.
    void close();

    struct Impl;

private:
    explicit TlsFront(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace vk::peers::speech_service
