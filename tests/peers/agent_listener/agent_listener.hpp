#pragma once
// The agent listener as a sender meets it: UDP on 127.0.0.1 at a port of its
// own, every datagram recorded with the sender's port and whether it carried
// the user's key, each answered as scripted. The key is compared with the
// key file of the home the test gave (read at each datagram, so a key made
// by the sender itself counts); a datagram without the right key is answered
// "error" whatever the script says (a silent peer stays silent).

#include "agent_status/udp_socket.hpp"
#include "base/time/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk::peers {

class AgentListenerPeer {
public:
    enum class Reply { ok, error, takeover, long_reply, silent };

    struct Received {
        std::string bytes;
        std::uint16_t from_port = 0;
        bool key_ok = false;
        std::string reply;  // what was sent back (empty: nothing)
    };

    // `key_file`: the agent-port.key of the home the senders use.
    explicit AgentListenerPeer(std::filesystem::path key_file, Reply reply = Reply::ok);
    ~AgentListenerPeer();
    AgentListenerPeer(const AgentListenerPeer&) = delete;
    AgentListenerPeer& operator=(const AgentListenerPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    void set_reply(Reply reply) { m_reply.store(reply); }
    // From the n-th datagram on (1-based) the reply becomes `then`.
    void set_reply_from(std::size_t n, Reply then);

    [[nodiscard]] std::vector<Received> received();
    // Waits until at least `n` datagrams arrived (or the time is up).
    bool wait_for(std::size_t n, time::Duration limit = std::chrono::seconds(20));

    // The 40 bytes of Reply::long_reply.
    static constexpr std::string_view LONG_REPLY = "okokokokokokokokokokokokokokokokokokokok";

private:
    void serve();

    std::filesystem::path m_key_file;
    std::optional<agent_status::UdpSocket> m_socket;
    std::uint16_t m_port = 0;
    std::atomic<Reply> m_reply;
    std::optional<std::pair<std::size_t, Reply>> m_switch;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_received;
    std::thread m_thread;
};

}  // namespace vk::peers
