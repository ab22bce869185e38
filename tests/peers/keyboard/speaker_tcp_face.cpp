/*
 * Serves the keyboard's authenticated speaker protocol on a loopback TCP port, one connection at a
 * time, on its own thread. A connection begins with a 40-byte hello carrying a truncated HMAC tag.
 * The service answers with a tagged 32-byte reply, and when that succeeds both sides derive a
 * session key and exchange framed records. Each record payload goes to a SpeakerModel under a
 * mutex that may be shared with other users of the model, and each answer comes back as its own
 * record. Tests queue reply and record scripts (each used once, in order), read counters and wait
 * on them through the public methods. All of that state lives under Impl::mutex, and the condition
 * variable `changed` wakes the waiters. A connection that ends abnormally rolls a fresh epoch
 * nonce unless keep_epoch_on_break(true) was set.
 */
#include "tests/peers/keyboard/speaker_tcp_face.hpp"

#include "base/crypto/crypto.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <random>

namespace vk::peers::keyboard {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Hello: magic at 0-3, version 4, length 5, epoch 6-7, client nonce 8-23, tag 24-39. Reply: magic,
// version, status 5, route 8-11, generation 12-15, tag 16-31. Record header: magic, version,
// direction 5, length 6-7, sequence 8-11, zero word 12-15, tag 16-31.
constexpr std::size_t HELLO = 40, REPLY = 32, HEADER = 32;

// Little-endian: bytes 01 02 03 04 read as 0x04030201.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Inverse of le32: stores v low byte first at `at`.
void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every tag on the wire is the first 16 bytes of HMAC-SHA256 keyed with `key` over the listed
// parts.
Bytes16Peer tag16(const SpeakerKey& key, std::initializer_list<crypto::BytesView> parts) {
    return crypto::truncated_hmac_sha256<16>(key, parts);
}

// Blocks until the whole span is filled; EOF or any error before that gives false.
bool read_all(tcp::socket& s, std::span<std::uint8_t> into) {
    boost::system::error_code ec;
    asio::read(s, asio::buffer(into.data(), into.size()), ec);
    return !ec;
}
bool write_all(tcp::socket& s, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

}  // namespace

struct SpeakerTcpService::Impl {
    // Bound to the caller's mutex when one is given, otherwise to own_model_lock, so handle()
    // calls are serialised either way.
    SpeakerModel& model;
    std::mutex own_model_lock;
    std::mutex& model_lock;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> connection_fd{-1};
    // Fixed seed, so the sequence of rolled epoch nonces is the same on every run.
    std::mt19937 random{0x5eed};

    // Guards every member from keys through route_generation and backs `changed`.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    SpeakerServiceKeys keys;
    std::vector<SpeakerReplyScript> replies;
    std::vector<SpeakerRecordScript> record_scripts;
    bool keep_epoch = false;
    bool holding = false;
    bool released = false;
    std::function<void(const SpeakerServiceExchange&)> exchange_hook;
    std::function<void(const SpeakerServiceKeys&)> epoch_hook;
    std::size_t connections = 0;
    std::size_t ended = 0;
    std::size_t records = 0;
    std::map<std::uint8_t, unsigned> records_by_opcode;
    std::vector<Bytes16Peer> client_nonces;
    std::vector<std::uint32_t> sequences;
    std::uint32_t route_generation = 0;

    Impl(SpeakerModel& m, SpeakerServiceKeys k, std::mutex* lock)
        : model(m), model_lock(lock != nullptr ? *lock : own_model_lock), keys(k) {}

    // After each connection, keys are copied and the epoch hook is called outside the mutex, so
    // the hook may call back into the service. An abnormal end rolls all epoch_nonce bytes from
    // `random`. `ended` is bumped even for normal ends, which wakes wait_for_ended.
    void serve() {
        while (!stop.load()) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec || stop.load()) return;
            connection_fd.store(socket.native_handle());
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            const bool normal = connection(socket);
            connection_fd.store(-1);
            socket.close(ec);
            std::function<void(const SpeakerServiceKeys&)> hook;
            SpeakerServiceKeys now;
            {
                std::lock_guard lock(mutex);
                if (!normal && !keep_epoch) {
                    // The keyboard restarts its speaker service on a new epoch.
                    for (auto& b : keys.epoch_nonce) b = static_cast<std::uint8_t>(random());
                    hook = epoch_hook;
                    now = keys;
                }
                ++ended;
                changed.notify_all();
            }
            if (hook) hook(now);
        }
    }

    // Linger on with a zero timeout makes close send a reset instead of an orderly FIN.
    static void reset(tcp::socket& socket) {
        boost::system::error_code ec;
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

    // True when it ended the way a healthy keyboard ends one.
    bool connection(tcp::socket& socket) {
        // Reads the full hello first; a short read ends the connection abnormally. One queued
        // reply script is popped per full hello, before the format check, so a malformed hello
        // still uses one up.
        std::array<std::uint8_t, HELLO> hello{};
        if (!read_all(socket, hello)) return false;
        SpeakerServiceKeys k;
        std::optional<SpeakerReplyScript> script;
        {
            std::lock_guard lock(mutex);
            k = keys;
            if (!replies.empty()) {
                script = replies.front();
                replies.erase(replies.begin());
            }
        }
        // Wrong magic, version or length gets no reply at all.
        if (hello[0] != 'V' || hello[1] != 'K' || hello[2] != 'S' || hello[3] != 'A' || hello[4] != 1 || hello[5] != HELLO)
            return false;
        Bytes16Peer client{};
        std::copy_n(hello.begin() + 8, 16, client.begin());
        {
            std::lock_guard lock(mutex);
            client_nonces.push_back(client);
        }
        // The expected tag covers the label, identity, current epoch nonce and the hello's first
        // 24 bytes. It is checked before the epoch, so a wrong key and a wrong epoch together
        // report status 1.
        const auto expected = tag16(k.key, {PEER_SPEAKER_HELLO_LABEL, k.identity, k.epoch_nonce,
                                            std::span<const std::uint8_t>(hello.data(), 24)});
        const std::uint16_t epoch = static_cast<std::uint16_t>(hello[6] | (hello[7] << 8));
        std::uint8_t status = 0;
        if (!std::equal(expected.begin(), expected.end(), hello.begin() + 24)) {
            status = 1;
        } else if (epoch != k.key_epoch) {
            status = 4;
        }
        std::uint32_t route = 0;
        std::uint32_t generation = 0;
        {
            std::lock_guard lock(mutex);
            // Counts every hello that passed the format check, failed or not. The third such hello
            // gets generation 3 and route 0x1003.
            generation = ++route_generation;
        }
        route = 0x1000 + generation;
        SpeakerKey tag_key = k.key;
        Bytes16Peer tag_nonce = client;
        std::array<std::uint8_t, 4> magic = {'V', 'K', 'S', 'R'};
        // Each script kind spoils exactly one field of an otherwise valid reply. For example,
        // foreign_key flips the first key byte so the tag is made with a different key.
        if (script) {
            switch (script->kind) {
                case SpeakerReplyScript::Kind::status: status = script->status; break;
                case SpeakerReplyScript::Kind::route_zero: route = 0; break;
                case SpeakerReplyScript::Kind::foreign_key: tag_key[0] ^= 0xFF; break;
                case SpeakerReplyScript::Kind::foreign_nonce: tag_nonce[0] ^= 0xFF; break;
                case SpeakerReplyScript::Kind::bad_magic: magic[3] = 'X'; break;
                case SpeakerReplyScript::Kind::silent: break;
            }
        }
        // Silent sends nothing and drains input until the peer closes or errors. It counts as a
        // normal end, so the epoch is kept.
        if (script && script->kind == SpeakerReplyScript::Kind::silent) {
            std::array<std::uint8_t, 1> rest{};
            while (read_all(socket, rest)) {
            }
            return true;
        }
        std::array<std::uint8_t, REPLY> reply{};
        std::ranges::copy(magic, reply.begin());
        reply[4] = 1;
        reply[5] = status;
        put32(reply, 8, route);
        put32(reply, 12, generation);
        const auto tag = tag16(tag_key, {PEER_SPEAKER_REPLY_LABEL, k.identity, k.epoch_nonce, tag_nonce,
                                         std::span<const std::uint8_t>(reply.data(), 16)});
        std::ranges::copy(tag, reply.begin() + 16);
        if (!write_all(socket, reply)) return false;
        // A refused hello or any scripted reply ends the connection normally right after the
        // reply, with no record phase.
        if (status != 0 || script) return true;

        // The session key is the full HMAC-SHA256 of the key over label, identity, epoch nonce and
        // client nonce, so each client nonce yields a different session.
        const SpeakerKey session = crypto::hmac_sha256(k.key, [&] {
            Bytes all(PEER_SPEAKER_SESSION_LABEL.begin(), PEER_SPEAKER_SESSION_LABEL.end());
            all.insert(all.end(), k.identity.begin(), k.identity.end());
            all.insert(all.end(), k.epoch_nonce.begin(), k.epoch_nonce.end());
            all.insert(all.end(), client.begin(), client.end());
            return all;
        }());
        return records_loop(socket, session);
    }

    bool records_loop(tcp::socket& socket, const SpeakerKey& session) {
        while (!stop.load()) {
            std::array<std::uint8_t, HEADER> header{};
            boost::system::error_code ec;
            const std::size_t got = asio::read(socket, asio::buffer(header), ec);
            // The program closing between requests is how a sync ends.
            if (ec) return ec == asio::error::eof && got == 0;
            // A request must be direction 1, claim 24 to 125 payload bytes, have a zero word at
            // 12-15 and a non-zero sequence; anything else ends the connection abnormally.
            const std::size_t length = static_cast<std::size_t>(header[6] | (header[7] << 8));
            if (header[0] != 'V' || header[1] != 'K' || header[2] != 'S' || header[3] != 'F' || header[4] != 1 ||
                header[5] != 1 || length < 24 || length > 125 || le32(header, 12) != 0 || le32(header, 8) == 0) {
                return false;
            }
            Bytes payload(length);
            if (!read_all(socket, payload)) return false;
            // The tag covers header bytes 0-15 and the payload under the session key; a mismatch
            // ends the connection.
            const auto tag = tag16(session, {std::span<const std::uint8_t>(header.data(), 16), payload});
            if (!std::equal(tag.begin(), tag.end(), header.begin() + 16)) return false;
            const std::uint32_t sequence = le32(header, 8);

            std::optional<SpeakerRecordScript::Action> action;
            {
                std::lock_guard lock(mutex);
                // Both counters move for every authenticated record, scripted or not. Since the
                // payload is at least 24 bytes, the opcode is always payload[4].
                const unsigned nth = static_cast<unsigned>(++records);
                const std::uint8_t opcode = payload.size() > 4 ? payload[4] : 0;
                const unsigned nth_of_opcode = ++records_by_opcode[opcode];
                sequences.push_back(sequence);
                for (auto it = record_scripts.begin(); it != record_scripts.end(); ++it) {
                    // A script with an opcode matches the nth record of that opcode; otherwise it
                    // matches the nth record overall. Only the first match is used, and it is
                    // removed.
                    if ((it->opcode ? *it->opcode == opcode && it->nth == nth_of_opcode : it->nth == nth)) {
                        action = it->action;
                        record_scripts.erase(it);
                        break;
                    }
                }
                changed.notify_all();
            }
            using A = SpeakerRecordScript::Action;
            // The record is dropped before the model sees it, and the connection ends abnormally.
            if (action == A::close_before) return false;

            SpeakerModel::Output out;
            {
                // The model lock is released before notify, so the exchange hook runs with no lock
                // held.
                std::lock_guard lock(model_lock);
                out = model.handle(payload);
            }
            notify(SpeakerServiceExchange{sequence, payload, out.answers});
            // The exchange is already reported, but no answer is sent.
            if (out.broken || action == A::close_after) return false;
            if (action == A::reset) {
                reset(socket);
                return false;
            }
            // Answers are held back until release() is called; stopping the service instead ends
            // the connection.
            if (action == A::hold && !wait_release()) return false;
            for (const Bytes& answer : out.answers) {
                // Answers echo the request's sequence with direction 2. old_sequence uses
                // sequence−1, and direction_1 sends direction 1.
                std::uint32_t seq = sequence;
                std::uint8_t direction = 2;
                if (action == A::old_sequence) seq = sequence - 1;
                if (action == A::direction_1) direction = 1;
                Bytes record(HEADER + answer.size(), 0);
                record[0] = 'V';
                record[1] = 'K';
                record[2] = 'S';
                record[3] = 'F';
                record[4] = 1;
                record[5] = direction;
                // length_126 claims 126 bytes but sends only the real answer. The tag is computed
                // after the claimed length is written, so it still matches the header.
                const std::size_t claimed = action == A::length_126 ? 126 : answer.size();
                record[6] = static_cast<std::uint8_t>(claimed);
                record[7] = static_cast<std::uint8_t>(claimed >> 8);
                put32(record, 8, seq);
                std::ranges::copy(answer, record.begin() + HEADER);
                auto t = tag16(session, {std::span<const std::uint8_t>(record.data(), 16), answer});
                if (action == A::bad_tag) t[0] ^= 0x01;
                std::ranges::copy(t, record.begin() + 16);
                // Sends the header plus half the answer, e.g. 32 + 5 bytes for a 10-byte answer,
                // and then drops the connection.
                if (action == A::close_mid_payload) {
                    (void)write_all(socket, std::span<const std::uint8_t>(record.data(), HEADER + answer.size() / 2));
                    return false;
                }
                if (!write_all(socket, record)) return false;
            }
        }
        return false;
    }

    // `released` is cleared first so a release() made before this hold has no effect. The notify
    // wakes wait_for_holding. The result is false if the wait ended because of stop.
    bool wait_release() {
        std::unique_lock lock(mutex);
        holding = true;
        released = false;
        changed.notify_all();
        changed.wait(lock, [&] { return released || stop.load(); });
        holding = false;
        return !stop.load();
    }

    // The hook is copied under the mutex so on_exchange can replace it concurrently, and it is
    // called outside the mutex.
    void notify(const SpeakerServiceExchange& e) {
        std::function<void(const SpeakerServiceExchange&)> hook;
        {
            std::lock_guard lock(mutex);
            hook = exchange_hook;
        }
        if (hook) hook(e);
    }
};

SpeakerTcpService::SpeakerTcpService(SpeakerModel& model, SpeakerServiceKeys keys, std::mutex* model_lock,
                                     SpeakerServiceLoopback loopback)
    : m_impl(std::make_unique<Impl>(model, keys, model_lock)) {
    // Port 0 lets the system pick a free port, which is read back into m_port. The asio calls here
    // throw on failure, and the serve thread starts only once the acceptor is listening.
    const tcp::endpoint at = loopback == SpeakerServiceLoopback::ipv6
                                 ? tcp::endpoint(asio::ip::address_v6::loopback(), 0)
                                 : tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    m_impl->acceptor.open(at.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(at);
    m_impl->acceptor.listen();
    m_port = m_impl->acceptor.local_endpoint().port();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->serve(); });
}

// Sets stop and wakes any held record under the mutex. Shutting down the acceptor and the live
// socket makes blocking accept and read calls fail, so serve returns and the join completes.
SpeakerTcpService::~SpeakerTcpService() {
    m_impl->stop.store(true);
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->changed.notify_all();
    }
    ::shutdown(m_impl->acceptor.native_handle(), SHUT_RDWR);
    if (const int fd = m_impl->connection_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    m_impl->thread.join();
}

// Reflects any epoch nonce rolled after an abnormal end.
SpeakerServiceKeys SpeakerTcpService::keys() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->keys;
}
// Reply scripts are used first-in first-out, one per connection whose hello was read in full.
void SpeakerTcpService::script_reply(SpeakerReplyScript script) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->replies.push_back(script);
}
void SpeakerTcpService::script_record(SpeakerRecordScript script) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->record_scripts.push_back(script);
}
void SpeakerTcpService::keep_epoch_on_break(bool keep) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->keep_epoch = keep;
}
void SpeakerTcpService::release() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->released = true;
    m_impl->changed.notify_all();
}
void SpeakerTcpService::on_exchange(std::function<void(const SpeakerServiceExchange&)> hook) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->exchange_hook = std::move(hook);
}
void SpeakerTcpService::on_epoch_change(std::function<void(const SpeakerServiceKeys&)> hook) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->epoch_hook = std::move(hook);
}
std::size_t SpeakerTcpService::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->connections;
}
std::size_t SpeakerTcpService::records() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->records;
}
std::vector<Bytes16Peer> SpeakerTcpService::client_nonces() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->client_nonces;
}
std::vector<std::uint32_t> SpeakerTcpService::sequences() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->sequences;
}
bool SpeakerTcpService::holding() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->holding;
}
// True once at least n authenticated records have arrived, counting ones dropped by close_before;
// false on timeout.
bool SpeakerTcpService::wait_for_records(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->records >= n; });
}
bool SpeakerTcpService::wait_for_holding(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->holding; });
}
bool SpeakerTcpService::wait_for_ended(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->ended >= n; });
}

}  // namespace vk::peers::keyboard
