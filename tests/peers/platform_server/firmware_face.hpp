#pragma once
// The platform server's firmware face: HTTPS on 127.0.0.1 (a free port) for
// one host name, with a certificate authority and a leaf certificate for that
// name made when the face starts. A client reaches it by connecting the name's
// port 443 to the face (curl's connect-to) and trusting ca_file(); the
// certificate and host-name checks stay on.
//
// Each path is scripted with a status, an exact body and how it travels: a
// true, false or missing Content-Length, chunked, in pieces with a delay
// before each, or stalling after so many body bytes. Every request is recorded
// with its method, target and headers. Asio stays in the .cpp file.

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::peers::platform_server {

struct FirmwareAnswer {
    enum class Framing : std::uint8_t {
        length,   // Content-Length (the body's, or declared_length)
        close,    // no Content-Length: the body ends when the connection closes
        chunked,  // Transfer-Encoding: chunked, one chunk per piece
    };
    unsigned status = 200;
    std::string body;
    Framing framing = Framing::length;
    // A Content-Length that differs from the body (with Framing::length).
    std::optional<std::uint64_t> declared_length;
    // The body goes in pieces of this many bytes (0: one piece).
    std::size_t piece_bytes = 0;
    // Before the headers, and before each piece.
    std::chrono::milliseconds head_delay{0};
    std::chrono::milliseconds piece_delay{0};
    // After this many body bytes nothing more comes (the connection stays open).
    std::optional<std::size_t> stall_after;
    std::vector<std::pair<std::string, std::string>> headers;

    [[nodiscard]] static FirmwareAnswer ok(std::string body) {
        FirmwareAnswer a;
        a.body = std::move(body);
        return a;
    }
    [[nodiscard]] static FirmwareAnswer status_only(unsigned status) {
        FirmwareAnswer a;
        a.status = status;
        return a;
    }
};

struct FirmwareRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // When the answer's last byte (or the stall) was written; none while it is under way.
    std::optional<std::chrono::steady_clock::time_point> answered_at;

    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class FirmwareFace {
public:
    explicit FirmwareFace(std::string host);
    ~FirmwareFace();
    FirmwareFace(const FirmwareFace&) = delete;
    FirmwareFace& operator=(const FirmwareFace&) = delete;

    // Makes the certificates (the CA file goes to a fresh private folder) and serves.
    [[nodiscard]] Result<void> start();
    // Closes every connection, stalled ones included. Idempotent.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const std::string& host() const;
    // The PEM file of the face's certificate authority.
    [[nodiscard]] std::filesystem::path ca_file() const;
    // "<host>:443:127.0.0.1:<port>"
    [[nodiscard]] std::string connect_to() const;

    // Paths without an answer are 404 with an empty body.
    void serve(std::string target, FirmwareAnswer answer);
    [[nodiscard]] std::vector<FirmwareRequest> requests() const;
    [[nodiscard]] std::vector<FirmwareRequest> requests_to(std::string_view target) const;
    // Waits (real time, loopback traffic) until `target` has been asked for `count` times.
    [[nodiscard]] bool wait_for(std::string_view target, std::size_t count, std::chrono::milliseconds timeout) const;

    // Waits until the first request to `target` has its answer written (or its stall reached).
    [[nodiscard]] bool wait_answered(std::string_view target, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace vk::peers::platform_server
