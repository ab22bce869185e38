// The control socket: one thread polls the listener and every connection.
// Requests are answered in order per connection; a connection that sends an
// over-long line gets one error answer and is closed; an answer longer than
// the limit is replaced by an error answer; from a connection that does not
// read its answers no further request is read while too much is queued for
// it. Only this user may connect (the socket file is 0600 and the peer's uid
// is checked).
#include "base/fs/fs.hpp"
#include "platform/sim/controls.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace vk::platform::sim {

namespace {

constexpr std::size_t MAX_CONNECTIONS = 32;
// One answer line; a longer one (say the events of a long run) is refused so
// that the client is told why instead of waiting.
constexpr std::size_t MAX_ANSWER = 1024 * 1024;
// Answers queued, not yet taken by the client, at which its requests wait.
constexpr std::size_t MAX_PENDING_OUTPUT = 1024 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

struct Connection {
    fs::File socket;
    std::string input;
    std::string output;
    bool closing = false;  // close once the output is written

    [[nodiscard]] bool backlogged() const { return output.size() >= MAX_PENDING_OUTPUT; }
};

class ControlSocketImpl final : public ControlSocket {
public:
    ControlSocketImpl(World& world, const ControlTable& table, std::filesystem::path path, fs::File listener,
                      fs::File wake)
        : m_world(world),
          m_table(table),
          m_path(std::move(path)),
          m_listener(std::move(listener)),
          m_wake(std::move(wake)),
          m_thread([this] { run(); }) {}

    ~ControlSocketImpl() override {
        const std::uint64_t one = 1;
        (void)!::write(m_wake.fd(), &one, sizeof one);
        m_thread.join();
        ::unlink(m_path.c_str());
    }

    [[nodiscard]] const std::filesystem::path& path() const override { return m_path; }

private:
    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({m_wake.fd(), POLLIN, 0});
            fds.push_back({m_listener.fd(), POLLIN, 0});
            for (const auto& c : m_connections) {
                short events = c.closing || c.backlogged() ? 0 : POLLIN;
                if (!c.output.empty()) events |= POLLOUT;
                fds.push_back({c.socket.fd(), events, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            for (std::size_t i = 0; i < m_connections.size(); ++i) serve(m_connections[i], fds[i + 2].revents);
            std::erase_if(m_connections, [](const Connection& c) { return !c.socket.is_open(); });
            if ((fds[1].revents & POLLIN) != 0) accept_all();
        }
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            fs::File socket(fd);
            ucred peer{};
            socklen_t length = sizeof peer;
            const bool same_user =
                ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
            if (!same_user || m_connections.size() >= MAX_CONNECTIONS) continue;
            m_connections.push_back(Connection{std::move(socket), {}, {}, false});
        }
    }

    void serve(Connection& c, short revents) {
        if ((revents & POLLIN) != 0 && !c.closing) read_from(c);
        if ((revents & (POLLERR | POLLNVAL)) != 0) {
            c.socket = fs::File();
            return;
        }
        if ((revents & POLLHUP) != 0 && (revents & POLLIN) == 0) c.closing = true;
        write_to(c);
        // Requests that waited for the client to catch up.
        if (c.socket.is_open() && !c.closing && !c.backlogged()) (void)take_lines(c);
        if (c.socket.is_open() && c.closing && c.output.empty()) c.socket = fs::File();
    }

    void read_from(Connection& c) {
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(c.socket.fd(), buffer, sizeof buffer, 0);
            if (n > 0) {
                c.input.append(buffer, static_cast<std::size_t>(n));
                if (!take_lines(c) || c.backlogged()) return;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.closing = true;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }

    // Answers every complete line; false once the connection is closing.
    bool take_lines(Connection& c) {
        std::size_t start = 0;
        for (;;) {
            if (c.backlogged()) break;
            const std::size_t end = c.input.find('\n', start);
            if (end == std::string::npos) break;
            if (end - start > CONTROL_LINE_LIMIT) return refuse_long_line(c);
            queue(c, answer_request(m_world, m_table, std::string_view(c.input).substr(start, end - start)));
            start = end + 1;
            if (c.closing || !c.socket.is_open()) return false;
        }
        c.input.erase(0, start);
        // Only a line still without its end counts; whole ones may be waiting.
        if (c.input.size() > CONTROL_LINE_LIMIT && c.input.find('\n') == std::string::npos) return refuse_long_line(c);
        return true;
    }

    bool refuse_long_line(Connection& c) {
        queue(c, std::string(R"({"ok":false,"error":")") +
                     bad_request("line longer than " + std::to_string(CONTROL_LINE_LIMIT) + " bytes") + "\"}");
        c.input.clear();
        c.closing = true;
        return false;
    }

    void queue(Connection& c, std::string line) {
        if (line.size() > MAX_ANSWER) {
            line = std::string(R"({"ok":false,"error":"answer longer than )") + std::to_string(MAX_ANSWER) +
                   " bytes: " + std::to_string(line.size()) + "\"}";
        }
        c.output += line;
        c.output += '\n';
        // Sent at once as far as the socket takes it: only what the client
        // has not taken yet holds its requests back.
        write_to(c);
    }

    void write_to(Connection& c) {
        while (c.socket.is_open() && !c.output.empty()) {
            const ssize_t n = ::send(c.socket.fd(), c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.output.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            c.socket = fs::File();
        }
    }

    World& m_world;
    const ControlTable& m_table;
    std::filesystem::path m_path;
    fs::File m_listener;
    fs::File m_wake;
    std::vector<Connection> m_connections;
    std::thread m_thread;
};

}  // namespace

Result<std::unique_ptr<ControlSocket>, std::string> ControlSocket::start(World& world, const ControlTable& table,
                                                                         const std::filesystem::path& requested) {
    const std::filesystem::path path = std::filesystem::absolute(requested);
    const std::string prefix = std::string(CONTROL_ENV_VAR) + ": " + requested.string() + ": ";
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return fail(prefix + "already exists");

    // Bound inside a fresh private folder, made 0600 there and only then moved
    // to its name, so that nobody else can ever connect.
    std::string folder_template = (path.parent_path() / ".vk-control-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) return fail(prefix + errno_text(errno));
    const std::filesystem::path folder = folder_template;
    const std::filesystem::path staged = folder / "s";
    auto cleanup = [&] {
        ::unlink(staged.c_str());
        ::rmdir(folder.c_str());
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (staged.string().size() >= sizeof address.sun_path || path.string().size() >= sizeof address.sun_path) {
        cleanup();
        return fail(prefix + "path too long for a Unix socket");
    }
    std::memcpy(address.sun_path, staged.c_str(), staged.string().size() + 1);

    fs::File listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.is_open() || ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(staged.c_str(), 0600) != 0 || ::listen(listener.fd(), 16) != 0) {
        const int err = errno;
        cleanup();
        return fail(prefix + errno_text(err));
    }
    if (auto moved = fs::rename_noreplace(staged, path); !moved) {
        cleanup();
        return fail(prefix + (moved.error().is(fs::ErrorKind::already_exists) ? "already exists" : moved.error().text));
    }
    ::rmdir(folder.c_str());

    fs::File wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.is_open()) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(prefix + errno_text(err));
    }
    return std::unique_ptr<ControlSocket>(
        std::make_unique<ControlSocketImpl>(world, table, path, std::move(listener), std::move(wake)));
}

Result<std::unique_ptr<ControlSocket>, std::string> start_control_socket_from_environment(World& world) {
    const char* path = std::getenv(CONTROL_ENV_VAR);
    if (path == nullptr || *path == '\0') return std::unique_ptr<ControlSocket>();
    return ControlSocket::start(world, control_table(), path);
}

}  // namespace vk::platform::sim
