/*
 * Runs a UDP listener on a loopback port chosen by the system, served by one background thread.
 * The thread records each datagram and answers it as scripted. The constructor binds the socket
 * and then starts serve(); the destructor sets m_stop and joins the thread. m_mutex guards the
 * received list and the reply switch, and m_changed wakes wait_for whenever a datagram is
 * recorded.
 */
#include "tests/peers/agent_listener/agent_listener.hpp"

#include "base/json/json.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vk::peers {

namespace {

using namespace std::chrono_literals;

// The whole file is read on each call. A missing file gives nullopt, so no datagram counts as
// keyed.
std::optional<std::string> read_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only a JSON object with exactly one "key" member whose string equals the file contents counts as
// keyed. Non-string values, duplicate members and an absent or empty key all fail.
bool carries_key(const std::string& bytes, const std::optional<std::string>& key) {
    if (!key || key->empty()) return false;
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return false;
    const json::Value* member = parsed->find("key");
    return member != nullptr && member->if_string() != nullptr && *member->if_string() == *key &&
           parsed->if_object()->count("key") == 1;
}

std::string reply_text(AgentListenerPeer::Reply reply) {
    switch (reply) {
        case AgentListenerPeer::Reply::ok: return "ok";
        case AgentListenerPeer::Reply::error: return "error";
        case AgentListenerPeer::Reply::takeover: return "takeover";
        case AgentListenerPeer::Reply::long_reply: return std::string(AgentListenerPeer::LONG_REPLY);
        case AgentListenerPeer::Reply::silent: return {};
    }
    // Reached only for a value outside the enumerators, which gives no answer.
    return {};
}

}  // namespace

AgentListenerPeer::AgentListenerPeer(std::filesystem::path key_file, Reply reply)
    : m_key_file(std::move(key_file)), m_reply(reply) {
    auto socket = agent_status::UdpSocket::bind_loopback(0);
    if (!socket) throw std::runtime_error("agent listener peer: " + socket.error().text);
    (void)socket->set_read_timeout(20ms);
    m_port = socket->local_port();
    m_socket.emplace(std::move(*socket));
    // The thread starts only after m_socket and m_port are set, because serve uses the socket at
    // once.
    m_thread = std::thread([this] { serve(); });
}

AgentListenerPeer::~AgentListenerPeer() {
    m_stop = true;
    m_thread.join();
}

void AgentListenerPeer::set_reply_from(std::size_t n, Reply then) {
    std::lock_guard lock(m_mutex);
    m_switch = std::pair{n, then};
}

std::vector<AgentListenerPeer::Received> AgentListenerPeer::received() {
    std::lock_guard lock(m_mutex);
    return m_received;
}

bool AgentListenerPeer::wait_for(std::size_t n, time::Duration limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_received.size() >= n; });
}

void AgentListenerPeer::serve() {
    while (!m_stop) {
        auto datagram = m_socket->receive(2048);
        if (!datagram) continue;
        Received r{datagram->bytes, datagram->from_port, carries_key(datagram->bytes, read_key(m_key_file)), {}};
        Reply reply = m_reply.load();
        {
            std::lock_guard lock(m_mutex);
            // The number of datagrams already recorded plus one is this datagram's 1-based index.
            // With set_reply_from(3, takeover), the first two datagrams get the base reply, and
            // the third (2 + 1 >= 3) and every later one get takeover.
            if (m_switch && m_received.size() + 1 >= m_switch->first) reply = m_switch->second;
        }
        // A keyless datagram is answered "error" unless the chosen reply is silent, in which case
        // nothing is sent.
        r.reply = r.key_ok ? reply_text(reply) : (reply == Reply::silent ? "" : "error");
        const std::uint16_t to = r.from_port;
        const std::string answer = r.reply;
        // Recorded before it is answered: a sender that ends on the answer may
        // have its test look at what arrived at once.
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back(std::move(r));
        }
        m_changed.notify_all();
        // An empty answer means silence, so nothing is sent.
        if (!answer.empty()) (void)m_socket->send_to(to, answer);
    }
}

}  // namespace vk::peers
