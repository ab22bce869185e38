/*
 * Runs a loopback WebSocket server on one io thread as a test double of the speech service. Each
 * accepted socket's HTTP upgrade is checked for the connect path and a known bearer token, then
 * answered from the scripted upgrade list; upgraded sockets become Connections whose messages are
 * recorded as Events and matched against scripted rules, whose steps run as coroutines on the io
 * thread. In recognising mode, messages that no rule claims drive per-session recognisers, whose
 * answers are posted back to the io thread. The owner's thread changes scripts and reads events
 * under their own mutexes and reaches io-side state by posting work.
 */
#include "tests/peers/speech_service/peer.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "tests/peers/speech_service/recogniser.hpp"
#include "tests/peers/speech_service/tls_front.hpp"
#include "tests/peers/speech_service/wav.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vk::peers::speech_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The only path that upgrades; any other target, like any non-upgrade request, is answered 404 in
// serve.
constexpr std::string_view CONNECT_PATH = "/ws/connect";
// Largest WebSocket message a connection reads, set on each one as read_message_max.
constexpr std::size_t MAX_MESSAGE = 64u * 1024u * 1024u;
// Cap on the upgrade request's body; a larger body makes the HTTP read fail, and serve then drops
// the socket without an answer.
constexpr std::size_t MAX_REQUEST_BODY = 64u * 1024u;
// Completion token that yields errors in a tuple instead of throwing, so each await here checks
// its own error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ORs the XOR of every byte pair up to the shorter length, with no early exit; a length mismatch
// sets diff to 1 first, so "abc" against "abcd" is false although their common bytes agree.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token of an "Authorization: Bearer <token>" header; none without one.
std::optional<std::string_view> bearer_token(std::string_view header) {
    // The scheme is matched case-insensitively against this lower-case text, trailing space
    // included; a header no longer than it, such as "Bearer " alone, has no token.
    constexpr std::string_view SCHEME = "bearer ";
    if (header.size() <= SCHEME.size()) return std::nullopt;
    for (std::size_t i = 0; i < SCHEME.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != SCHEME[i]) return std::nullopt;
    // Extra spaces after the scheme are skipped, so "bearer   t" yields "t", and a header with
    // only spaces after the scheme yields none.
    std::string_view token = header.substr(SCHEME.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    return token;
}

// "type" and "session_id" of whatever the client sent; absent when not there
// or not of the expected kind. Anything at all may arrive.
struct Arrival {
    // Empty when absent or not a string, which on_text treats as nothing to match or answer.
    std::string type;
    // Taken through as_u64 from any JSON number; left unset when missing or not a number.
    std::optional<std::uint64_t> session_id;
};

Arrival read_arrival(std::string_view text) {
    Arrival a;
    auto value = json::parse(text);
    if (!value) return a;
    const json::Object* object = value->if_object();
    if (!object) return a;
    if (const json::Value* t = object->find("type"); t && t->is_string()) a.type = *t->if_string();
    if (const json::Value* s = object->find("session_id"); s && s->is_number()) a.session_id = s->if_number()->as_u64();
    return a;
}

// Reads eight bytes most significant first: 00 00 00 00 00 00 01 02 gives 258. The caller has
// checked that eight bytes are there.
std::uint64_t big_endian_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// The peer's silence, on the io thread: while it lasts nothing is read from
// or written to any connection (the bytes wait in the sockets, which stay
// open), so a ping goes unanswered and an upgrade waits for its 101.
struct Silence {
    explicit Silence(asio::io_context& io) : gate(io) { gate.expires_at(asio::steady_timer::time_point::max()); }
    // Clears the flag before cancelling, so each woken read or write sees active false and goes
    // on; the expiry is set back to the far future so later waits block until the next end().
    void end() {
        active = false;
        gate.cancel();
        gate.expires_at(asio::steady_timer::time_point::max());
    }

    // Set by set_silent on the io thread; ReadOp and WriteOp check it after each wake-up.
    bool active = false;
    // Never expires: what waits on it goes on when end() cancels it.
    asio::steady_timer gate;
};

// The layer under a connection's WebSocket: passes every byte through, but
// while the peer is silent holds what it read before handing it up, and what
// is to be written before writing it.
template <class Next>
class Gated {
public:
    using executor_type = typename Next::executor_type;

    // Builds the wrapped stream in place from the remaining arguments, here the accepted
    // tcp::socket.
    template <class... Args>
    explicit Gated(Silence& silence, Args&&... args) : m_silence(silence), m_next(std::forward<Args>(args)...) {}

    // Gated uses the wrapped stream's executor, so its composed operations run where the socket's
    // do.
    executor_type get_executor() noexcept { return m_next.get_executor(); }
    Next& next_layer() noexcept { return m_next; }
    const Next& next_layer() const noexcept { return m_next; }

    // async_compose runs ReadOp as a resumable handler, keeping m_next counted as busy until the
    // handler completes.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{this, buffers}, token,
                                                                                 m_next);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(WriteOp<Buffers>{this, buffers},
                                                                                 token, m_next);
    }

private:
    // Three stages on one state object: start the real read, keep its result on the first
    // completion, then wait on the gate while silence is active before handing the saved result
    // up.
    template <class Buffers>
    struct ReadOp {
        Gated* self;
        Buffers buffers;
        bool started = false;
        bool read = false;
        beast::error_code result{};
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& op, beast::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                self->m_next.async_read_some(buffers, std::move(op));
                return;
            }
            // Only the first completion belongs to the read; later ones come from the gate's
            // cancel, and their operation_aborted code is dropped.
            if (!read) {
                read = true;
                result = ec;
                bytes = n;
            }
            // Rechecked after each wake-up, since silence may have begun again by the time this
            // operation resumes.
            if (self->m_silence.active) {
                self->m_silence.gate.async_wait(std::move(op));
                return;
            }
            op.complete(result, bytes);
        }
    };
    // Waits out any silence before the real write starts; once writing, the next completion is the
    // write's own and is passed up unchanged.
    template <class Buffers>
    struct WriteOp {
        Gated* self;
        Buffers buffers;
        bool writing = false;

        template <class Self>
        void operator()(Self& op, beast::error_code ec = {}, std::size_t n = 0) {
            if (writing) {
                op.complete(ec, n);
                return;
            }
            if (self->m_silence.active) {
                self->m_silence.gate.async_wait(std::move(op));
                return;
            }
            writing = true;
            self->m_next.async_write_some(buffers, std::move(op));
        }
    };

    Silence& m_silence;
    Next m_next;
};

// Found by argument-dependent lookup when the WebSocket closes: tearing down a Gated stream tears
// down the socket under it, bypassing the gate.
template <class Next>
void teardown(beast::role_type role, Gated<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}
// The asynchronous form, forwarded to the socket the same way with the caller's handler.
template <class Next, class Handler>
void async_teardown(beast::role_type role, Gated<Next>& stream, Handler&& handler) {
    using beast::async_teardown;
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PeerWebSocket = websocket::stream<Gated<tcp::socket>>;

}  // namespace

// Names used as "kind" in the record file; a value outside the enumeration comes out as "unknown".
std::string_view kind_name(Event::Kind kind) {
    switch (kind) {
        case Event::Kind::upgrade: return "upgrade";
        case Event::Kind::text: return "text";
        case Event::Kind::binary: return "binary";
        case Event::Kind::ping: return "ping";
        case Event::Kind::pong: return "pong";
        case Event::Kind::close: return "close";
        case Event::Kind::disconnected: return "disconnected";
    }
    return "unknown";
}

// One record-file line: the kind, microseconds since the peer started, the connection id, and then
// the fields that kind fills.
std::string to_json_line(const Event& e) {
    json::Object o{{"kind", kind_name(e.kind)},
                   {"t_us", std::chrono::duration_cast<std::chrono::microseconds>(e.time).count()},
                   {"connection", e.connection}};
    switch (e.kind) {
        case Event::Kind::upgrade:
            o.set("path", e.path);
            o.set("bearer_present", e.bearer_present);
            o.set("bearer_matched", e.bearer_matched);
            o.set("status", e.status);
            break;
        case Event::Kind::binary:
            o.set("well_formed", e.well_formed);
            o.set("session_id", json::Value(e.session_id));
            // Only the payload's length is written, never its bytes.
            o.set("payload_bytes", e.payload.size());
            break;
        case Event::Kind::close:
            o.set("code", json::Value(e.close_code));
            o.set("reason", e.text);
            break;
        case Event::Kind::text:
        case Event::Kind::ping:
        case Event::Kind::pong:
        case Event::Kind::disconnected: o.set("text", e.text); break;
    }
    return json::write(json::Value(std::move(o)));
}

class Connection;

// Holds everything the peer shares between the owner's thread and the io thread; the comments on
// groups of fields say which thread may touch them.
struct SpeechServicePeer::Impl {
    // First, so that it goes last: the coroutines it still holds own sockets.
    asio::io_context io{1};
    Silence silence{io};
    tcp::acceptor acceptor{io};
    // Set only when TLS options are given; its port, not the acceptor's, is then the one reported.
    std::unique_ptr<TlsFront> tls_front;
    std::thread thread;
    Options options;
    // Loaded in start only in recognising mode and handed to each SessionRecogniser.
    std::shared_ptr<const RecognitionModel> model;
    // Zero point of every event's time, set just before the accept loop starts.
    std::chrono::steady_clock::time_point started;
    std::uint16_t port = 0;
    bool running = false;  // the owner's thread

    // Guards upgrades, upgrade_attempts and rules, which the owner's thread changes through
    // set_upgrades, add_rule and clear_rules while the io thread reads them.
    std::mutex script_mutex;
    std::vector<UpgradeAnswer> upgrades;
    std::size_t upgrade_attempts = 0;
    struct LiveRule {
        Rule rule;
        // Uses left; empty means unlimited, and 0 means the rule no longer fires.
        std::optional<std::uint32_t> left;
    };
    std::vector<LiveRule> rules;

    // io thread only
    std::uint64_t next_connection = 1;
    // Connections found by target; an accepted connection is here from just before its 101 until
    // its read loop ends.
    std::map<std::uint64_t, std::shared_ptr<Connection>> open;
    // Sockets whose upgrade was answered with a stall: kept open, never answered, and closed at
    // shut-down.
    std::set<std::shared_ptr<tcp::socket>> stalled;
    struct Session {
        std::unique_ptr<SessionRecogniser> recogniser;
        // Where its answers go: the connection its latest message came on.
        std::shared_ptr<std::atomic<std::uint64_t>> connection;
    };
    // Keyed by session id; an entry may outlive its connection, since answers follow whichever
    // connection last sent for the session.
    std::map<std::uint64_t, Session> sessions;

    // Also guards open_ids, the copy of the open ids that open_connections reads from other
    // threads.
    mutable std::mutex events_mutex;
    mutable std::condition_variable events_changed;
    std::vector<Event> events;
    std::vector<std::uint64_t> open_ids;
    // Opened in start only when a record path is given, and appended to rather than truncated.
    std::ofstream record_file;

    // Copies the script so its counters can change without touching options; each rule's uses
    // start at its times.
    explicit Impl(Options o) : options(std::move(o)) {
        upgrades = options.script.upgrades;
        for (auto& r : options.script.rules) rules.push_back({r, r.times});
    }

    // Stamps the time under the lock, so events stay in time order; each line is flushed at once,
    // so the file can be read while the peer runs.
    void record(Event e) {
        std::lock_guard lock(events_mutex);
        e.time = std::chrono::steady_clock::now() - started;
        if (record_file.is_open()) {
            record_file << to_json_line(e) << '\n';
            record_file.flush();
        }
        events.push_back(std::move(e));
        // Wakes every wait_for, which then scans only the events it has not seen.
        events_changed.notify_all();
    }

    // Each authorised upgrade takes the next answer; past the end the last answer repeats, and
    // with no list every upgrade is accepted. With [refuse, accept], attempts 0, 1 and 2 get
    // refuse, accept, accept, since min(2, 1) is 1.
    UpgradeAnswer next_upgrade_answer() {
        std::lock_guard lock(script_mutex);
        const std::size_t attempt = upgrade_attempts++;
        if (upgrades.empty()) return UpgradeAnswer::accept();
        return upgrades[std::min(attempt, upgrades.size() - 1)];
    }

    // The steps of the first matching rule with uses left, or none.
    std::optional<std::vector<Action>> match_rule(std::string_view type, std::optional<std::uint64_t> session_id,
                                                  std::uint64_t connection) {
        std::lock_guard lock(script_mutex);
        for (auto& r : rules) {
            const Trigger& t = r.rule.on;
            if (t.type != type || (r.left && *r.left == 0)) continue;
            // A trigger's session_id and connection narrow the match only when set; an unset one
            // matches anything, including a message without a session id.
            if (t.session_id && t.session_id != session_id) continue;
            if (t.connection && *t.connection != connection) continue;
            // A limited rule spends a use only when it fires, so one with times 2 fires on its
            // first two matches and is then skipped in favour of later rules.
            if (r.left) --*r.left;
            return r.rule.send;
        }
        return std::nullopt;
    }

    // Connection 0 means the open connection with the highest id, the latest accepted that is
    // still open; an unknown id or an empty map gives null.
    std::shared_ptr<Connection> target(std::uint64_t connection) {
        if (connection == 0) return open.empty() ? nullptr : open.rbegin()->second;
        auto it = open.find(connection);
        return it == open.end() ? nullptr : it->second;
    }

    void run_steps(std::vector<Action> steps, std::optional<std::uint64_t> session_id);
    asio::awaitable<void> steps_in_order(std::vector<Action> steps, std::optional<std::uint64_t> session_id);
    void take_step(const Action& step, std::optional<std::uint64_t> session_id);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::uint64_t id);
    void on_open(const std::shared_ptr<Connection>& connection);
    void on_closed(std::uint64_t id);
    void on_text(std::uint64_t connection, std::string text);
    void on_binary(std::uint64_t connection, std::vector<std::uint8_t> frame);

    // The recognising mode's own answers.
    void answer_text(std::uint64_t connection, const Arrival& arrival);
    void answer_audio(std::uint64_t connection, std::uint64_t session_id, std::span<const std::uint8_t> payload);
    Session& begin_session(std::uint64_t session_id, std::uint64_t connection);
    void send_text(std::uint64_t connection, std::string text);
    void reap_sessions();
    void shut_down();
};

// One accepted WebSocket. Writes go out one at a time in the order they were asked for.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Wraps the socket in the peer's silence gate; auto_fragment is off, so each scripted write
    // goes out as a single frame.
    Connection(SpeechServicePeer::Impl& peer, std::uint64_t id, tcp::socket socket)
        : m_peer(peer), m_id(id), m_ws(peer.silence, std::move(socket)), m_gate(peer.io) {
        m_ws.read_message_max(MAX_MESSAGE);
        m_ws.auto_fragment(false);
        // m_gate never expires on its own: read_loop parks on it after stop_reading, and only
        // reset's cancel wakes it.
        m_gate.expires_at(asio::steady_timer::time_point::max());
    }

    [[nodiscard]] std::uint64_t id() const { return m_id; }
    PeerWebSocket& ws() { return m_ws; }
    // The raw TCP socket under both the WebSocket and the gate, used to reset, shut down or close
    // without a close frame.
    tcp::socket& socket() { return m_ws.next_layer().next_layer(); }

    // Records each ping and pong the client sends as it is read; a close frame goes to
    // record_close instead, so it is logged once.
    void watch_control_frames() {
        m_ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            Event e;
            e.connection = m_id;
            if (kind == websocket::frame_type::close) {
                record_close();
                return;
            }
            e.kind = kind == websocket::frame_type::ping ? Event::Kind::ping : Event::Kind::pong;
            e.text = std::string(payload);
            m_peer.record(std::move(e));
        });
    }

    void record_disconnected(std::string why) {
        Event e;
        e.kind = Event::Kind::disconnected;
        e.connection = m_id;
        e.text = std::move(why);
        m_peer.record(std::move(e));
    }

    // The client's close frame. Beast reads the answer to the peer's own close
    // without the control callback; that close's completion records it.
    void record_close() {
        // Guarded because one client close can reach here both from the control callback and from
        // the read's closed error.
        if (m_close_seen) return;
        m_close_seen = true;
        Event e;
        e.kind = Event::Kind::close;
        e.connection = m_id;
        const auto& reason = m_ws.reason();
        // A close frame without a code leaves close_code unset.
        if (reason.code != websocket::close_code::none) e.close_code = static_cast<std::uint16_t>(reason.code);
        e.text = std::string(reason.reason.data(), reason.reason.size());
        m_peer.record(std::move(e));
    }

    // Steps asked for after a close, a reset or the end of reading are dropped. Before the upgrade
    // has finished they only queue, and upgraded() starts them.
    void send(Action step) {
        if (m_ended) return;
        if (step.kind == Action::Kind::close) m_ended = true;  // nothing may follow a close frame
        m_queue.push_back(std::move(step));
        // Only one write_next chain runs at a time; a running chain picks up the new step when its
        // current write completes.
        if (m_upgraded && !m_writing) write_next();
    }

    // The 101 is out: what was asked for meanwhile goes out now.
    void upgraded() {
        m_upgraded = true;
        // Starts the queue unless a chain is already running.
        if (!m_writing) write_next();
    }

    // A TCP reset: no close frame, pending writes dropped.
    void reset() {
        // Only the first reset acts. A linger of zero time makes close send a TCP RST instead of a
        // FIN, and the cancelled gate releases a read loop parked by stop_reading so it can report
        // the reset.
        if (m_reset) return;
        m_reset = true;
        m_ended = true;
        m_queue.clear();
        m_end_reason = "reset by the peer";
        beast::error_code ignored;
        socket().set_option(asio::socket_base::linger(true, 0), ignored);
        socket().close(ignored);
        m_gate.cancel();
    }

    // Takes effect at the top of read_loop: a read already waiting completes first, then nothing
    // more is read until a reset, so the client's later bytes stay in the socket.
    void stop_reading() { m_reading_stopped = true; }

    // Holds a reference to itself for its whole run, so the connection lives on after leaving open
    // until reading stops.
    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        std::string end_reason;
        for (;;) {
            if (m_reading_stopped) {
                co_await m_gate.async_wait(use_tuple);
                break;
            }
            auto [ec, n] = co_await m_ws.async_read(buffer, use_tuple);
            // closed is Beast's report that the client's close handshake finished, so the close is
            // logged before the loop ends.
            if (ec == websocket::error::closed) record_close();
            if (ec) {
                end_reason = ec.message();
                break;
            }
            const auto data = buffer.data();
            const auto* bytes = static_cast<const std::uint8_t*>(data.data());
            // Each whole message is handed on by its frame type; the buffer is then emptied so the
            // next read starts fresh.
            if (m_ws.got_text()) m_peer.on_text(m_id, std::string(reinterpret_cast<const char*>(bytes), data.size()));
            else m_peer.on_binary(m_id, std::vector<std::uint8_t>(bytes, bytes + data.size()));
            buffer.consume(buffer.size());
        }
        // While the peer's own close runs, its completion tells how it ended.
        if (!m_close_seen && !m_close_pending) record_disconnected(m_end_reason.empty() ? end_reason : m_end_reason);
        m_ended = true;
        m_queue.clear();
        // Removes the connection from open and open_ids, after which target no longer finds it.
        m_peer.on_closed(m_id);
    }

private:
    // Writes the queue's front and, from each completion, the next, until the queue is empty or
    // the socket was reset; a failed write drops the rest and ends the connection.
    void write_next() {
        if (m_queue.empty() || m_reset) {
            m_writing = false;
            return;
        }
        m_writing = true;
        Action& step = m_queue.front();
        // Pops the step just written; it checks for emptiness because a reset may have cleared the
        // queue meanwhile.
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
            if (!self->m_queue.empty()) self->m_queue.pop_front();
            if (ec) {
                self->m_queue.clear();
                self->m_ended = true;
            }
            self->write_next();
        };
        switch (step.kind) {
            case Action::Kind::text:
            case Action::Kind::binary:
                m_ws.text(step.kind == Action::Kind::text);
                m_ws.async_write(asio::buffer(step.data), done);
                break;
            case Action::Kind::ping:
                // Ping data longer than a ping frame can hold is cut to fit.
                m_ws.async_ping(websocket::ping_data(step.data.substr(0, websocket::ping_data::static_capacity)),
                                [done](beast::error_code ec) { done(ec); });
                break;
            case Action::Kind::close: {
                // Written as given, also codes the standard reserves (the service sends 401).
                websocket::close_reason reason;
                if (step.close_code) reason.code = *step.close_code;
                reason.reason = step.data.substr(0, websocket::reason_string::static_capacity);
                // Marks the close as running, so read_loop leaves logging the end to this
                // completion.
                m_close_pending = true;
                m_ws.async_close(reason, [done, self = shared_from_this()](beast::error_code ec) {
                    // The close operation read the client's answer itself.
                    if (!ec) self->record_close();
                    else if (!self->m_close_seen) self->record_disconnected(ec.message());
                    done(ec);
                });
                break;
            }
            case Action::Kind::reset:
            // take_step acts on these itself; if one reaches the queue it is passed over.
            case Action::Kind::stop_reading: done({}); break;
        }
    }

    SpeechServicePeer::Impl& m_peer;
    std::uint64_t m_id;
    PeerWebSocket m_ws;
    asio::steady_timer m_gate;
    std::deque<Action> m_queue;
    // Set by reset; read_loop reports it instead of the read's error text.
    std::string m_end_reason;
    // True once the 101 has gone out; until then writes only queue.
    bool m_upgraded = false;
    bool m_writing = false;
    // Once set, no further steps are accepted.
    bool m_ended = false;
    bool m_reset = false;
    bool m_reading_stopped = false;
    bool m_close_seen = false;
    bool m_close_pending = false;
};

// An empty list spawns nothing; otherwise the steps run as a detached coroutine, so this returns
// at once and separate lists interleave by their delays.
void SpeechServicePeer::Impl::run_steps(std::vector<Action> steps, std::optional<std::uint64_t> session_id) {
    if (steps.empty()) return;
    asio::co_spawn(io, steps_in_order(std::move(steps), session_id), asio::detached);
}

// Each step waits its own delay after the step before it, so delays of 100 ms and 50 ms put the
// second step at 150 ms. The target is looked up as each step runs, so a connection that closed
// meanwhile is skipped.
asio::awaitable<void> SpeechServicePeer::Impl::steps_in_order(std::vector<Action> steps,
                                                              std::optional<std::uint64_t> session_id) {
    asio::steady_timer timer(io);
    for (const auto& step : steps) {
        if (step.delay.count() > 0) {
            timer.expires_after(step.delay);
            co_await timer.async_wait(use_tuple);
        }
        take_step(step, session_id);
    }
}

void SpeechServicePeer::Impl::take_step(const Action& step, std::optional<std::uint64_t> session_id) {
    auto connection = target(step.connection);
    if (!connection) {
        VK_LOG_DEBUG("speech peer: no open connection for a {} step", static_cast<int>(step.kind));
        return;
    }
    switch (step.kind) {
        case Action::Kind::reset: connection->reset(); break;
        case Action::Kind::stop_reading: connection->stop_reading(); break;
        case Action::Kind::text: {
            Action filled = step;
            // Only text steps go through fill_session_id, with the session id of the message that
            // triggered them.
            filled.data = fill_session_id(step.data, session_id);
            connection->send(std::move(filled));
            break;
        }
        default: connection->send(step); break;
    }
}

// Each accepted socket gets its id before its request is read, so ids count refused and stalled
// connections too; closing the acceptor ends the loop.
asio::awaitable<void> SpeechServicePeer::Impl::accept_loop() {
    for (;;) {
        tcp::socket socket(io);
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        if (ec) co_return;  // closed
        asio::co_spawn(io, serve(std::move(socket), next_connection++), asio::detached);
    }
}

// Reads one HTTP request, records an upgrade event and answers it: 404 for a non-upgrade or a
// wrong path, 401 without a matching bearer, otherwise the scripted answer. A failed read ends the
// socket with no event.
asio::awaitable<void> SpeechServicePeer::Impl::serve(tcp::socket socket, std::uint64_t id) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST_BODY);
    auto [read_ec, read_n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (read_ec) co_return;
    auto request = parser.release();

    const std::string_view target = request.target();
    Event upgrade;
    upgrade.kind = Event::Kind::upgrade;
    upgrade.connection = id;
    // The path alone: a query could carry a secret.
    upgrade.path = std::string(target.substr(0, target.find('?')));
    std::optional<std::string_view> token;
    if (auto it = request.find(http::field::authorization); it != request.end()) token = bearer_token(it->value());
    upgrade.bearer_present = token.has_value();
    if (token) {
        // Every known token is compared, with no early stop on a match.
        for (const auto& known : options.tokens) upgrade.bearer_matched |= same_secret(*token, known);
    }

    unsigned status = 101;
    UpgradeAnswer answer = UpgradeAnswer::accept();
    if (!websocket::is_upgrade(request) || upgrade.path != CONNECT_PATH) {
        status = 404;
    } else if (!upgrade.bearer_matched) {
        status = 401;
    } else {
        answer = next_upgrade_answer();
        if (answer.kind == UpgradeAnswer::Kind::refuse) status = answer.status;
        // A stall is recorded with status 0 and gets no response at all.
        if (answer.kind == UpgradeAnswer::Kind::stall) status = 0;
    }
    upgrade.status = status;

    if (status == 0) {
        record(std::move(upgrade));
        // Kept alive only by stalled: the client waits for a 101 that does not come until
        // shut-down closes the socket.
        stalled.insert(std::make_shared<tcp::socket>(std::move(socket)));
        co_return;
    }
    if (status != 101) {
        record(std::move(upgrade));
        http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
        response.set(http::field::content_type, "text/plain");
        // The body is the status's standard reason phrase, so a 503 answer reads "Service
        // Unavailable".
        response.body() = std::string(http::obsolete_reason(static_cast<http::status>(status)));
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(socket, response, use_tuple);
        beast::error_code ignored;
        // Half-closes after the response so the client sees the end of the stream; the socket
        // itself closes when this coroutine ends.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    auto connection = std::make_shared<Connection>(*this, id, std::move(socket));
    connection->watch_control_frames();
    // Any answer kind other than accept completes the upgrade and then drops the socket at once.
    const bool stays = answer.kind == UpgradeAnswer::Kind::accept;
    // Open before the 101 goes out: a client that has its answer may at once
    // be sent to (the steps wait for the upgrade to finish).
    if (stays) on_open(connection);
    auto [accept_ec] = co_await connection->ws().async_accept(request, use_tuple);
    if (accept_ec) {
        // A failed handshake is not recorded as an upgrade, and an accepted connection is taken
        // out of open again.
        if (stays) on_closed(id);
        co_return;
    }
    record(std::move(upgrade));
    if (!stays) {
        beast::error_code ignored;
        // Closed without a close frame, right after the 101.
        connection->socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket().close(ignored);
        co_return;
    }
    connection->upgraded();
    // The "connect" rule fires once per upgraded connection, before its first message is read.
    if (auto steps = match_rule("connect", std::nullopt, id)) run_steps(std::move(*steps), std::nullopt);
    co_await connection->read_loop();
}

void SpeechServicePeer::Impl::on_open(const std::shared_ptr<Connection>& connection) {
    open.emplace(connection->id(), connection);
    {
        std::lock_guard lock(events_mutex);
        open_ids.push_back(connection->id());
    }
}

void SpeechServicePeer::Impl::on_closed(std::uint64_t id) {
    open.erase(id);
    std::lock_guard lock(events_mutex);
    std::erase(open_ids, id);
}

void SpeechServicePeer::Impl::on_text(std::uint64_t connection, std::string text) {
    const Arrival arrival = read_arrival(text);
    Event e;
    e.kind = Event::Kind::text;
    e.connection = connection;
    e.text = std::move(text);
    record(std::move(e));
    // Text that is not a JSON object with a string type is only recorded.
    if (arrival.type.empty()) return;
    // A matching rule takes the message over, so the recognising mode does not also answer it.
    if (auto steps = match_rule(arrival.type, arrival.session_id, connection)) {
        run_steps(std::move(*steps), arrival.session_id);
        return;
    }
    if (options.mode == Mode::recognising) answer_text(connection, arrival);
}

void SpeechServicePeer::Impl::on_binary(std::uint64_t connection, std::vector<std::uint8_t> frame) {
    // A well-formed frame has at least 12 bytes: a 4-byte tag, an 8-byte big-endian session id,
    // then the payload. Anything else is recorded whole and goes no further.
    const bool well_formed = frame.size() >= 12 && std::memcmp(frame.data(), "VKA1", 4) == 0;
    const std::uint64_t session_id = well_formed ? big_endian_u64(frame.data() + 4) : 0;
    Event e;
    e.kind = Event::Kind::binary;
    e.connection = connection;
    e.well_formed = well_formed;
    if (well_formed) {
        e.session_id = session_id;
        e.payload.assign(frame.begin() + 12, frame.end());
    } else {
        e.payload = std::move(frame);
    }
    // Copied, not moved, because answer_audio still needs the payload.
    record(e);
    if (!well_formed) return;
    // Unlike text, audio both fires its rule and, in recognising mode, is answered.
    if (auto steps = match_rule("audio", session_id, connection)) run_steps(std::move(*steps), session_id);
    if (options.mode == Mode::recognising) answer_audio(connection, session_id, e.payload);
}

void SpeechServicePeer::Impl::send_text(std::uint64_t connection, std::string text) {
    // Connection 0 sends nothing here rather than falling back to the newest connection, and an id
    // that has closed sends nothing either.
    if (auto c = target(connection); c && connection != 0) c->send(Action::text(std::move(text)));
}

SpeechServicePeer::Impl::Session& SpeechServicePeer::Impl::begin_session(std::uint64_t session_id,
                                                                         std::uint64_t connection) {
    // Finished sessions are dropped first, so the map does not grow with every utterance.
    reap_sessions();
    Session& s = sessions[session_id];
    s.recogniser.reset();  // a new start replaces an utterance still open
    // The connection cell is shared with the callback, so later stores by answer_text and
    // answer_audio redirect answers still to come.
    s.connection = std::make_shared<std::atomic<std::uint64_t>>(connection);
    s.recogniser = std::make_unique<SessionRecogniser>(
        model, session_id, [this, where = s.connection](std::string text) {
            // Answers are posted to io so that send_text, which reads open, runs on the io thread.
            asio::post(io, [this, where, text = std::move(text)]() mutable { send_text(where->load(), std::move(text)); });
        });
    return s;
}

void SpeechServicePeer::Impl::answer_text(std::uint64_t connection, const Arrival& arrival) {
    // Messages without a session id get no answer in this mode.
    if (!arrival.session_id) return;
    const std::uint64_t sid = *arrival.session_id;
    if (arrival.type == "stream_prepare") {
        send_text(connection, json::write(json::Value(json::Object{
                                  {"type", "realtime_ready"}, {"session_id", sid}, {"capabilities", json::Array{}}})));
    } else if (arrival.type == "assistant_prepare") {
        send_text(connection, json::write(json::Value(json::Object{
                                  {"type", "assistant_unavailable"}, {"session_id", sid}, {"reason", "no assistant here"}})));
    } else if (arrival.type == "stream_start") {
        begin_session(sid, connection);
    } else if (arrival.type == "stream_end" || arrival.type == "cancel") {
        auto it = sessions.find(sid);
        // Unknown or already cancelled sessions are ignored.
        if (it == sessions.end() || !it->second.recogniser) return;
        it->second.connection->store(connection);
        // stream_end lets the recogniser finish and answer through its callback; cancel destroys
        // it, so no answer follows.
        if (arrival.type == "stream_end") it->second.recogniser->end();
        else sessions.erase(it);
    }
}

void SpeechServicePeer::Impl::answer_audio(std::uint64_t connection, std::uint64_t session_id,
                                           std::span<const std::uint8_t> payload) {
    auto it = sessions.find(session_id);
    // A session is streaming while it has a recogniser that is not done, and its audio is raw
    // samples rather than a WAV file.
    const bool streaming = it != sessions.end() && it->second.recogniser && !it->second.recogniser->done();
    if (streaming) {
        it->second.connection->store(connection);
        std::vector<std::int16_t> samples(payload.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(payload[2 * i] | payload[2 * i + 1] << 8);
        it->second.recogniser->feed(std::move(samples));
        return;
    }
    // Without a live session, only a whole WAV file, recognised by its leading RIFF tag, is taken.
    if (payload.size() < 4 || std::memcmp(payload.data(), "RIFF", 4) != 0) return;  // audio of no utterance
    // A session that was not streamed sends its whole recording as one WAV file.
    auto wav = parse_wav(payload);
    // Only RECOGNITION_RATE mono is accepted here, whereas the transcribe command converts other
    // formats.
    if (wav && (wav->sample_rate != RECOGNITION_RATE || wav->channels != 1))
        wav = fail(Error{"invalid_wav", "WAV must be 16000 Hz mono"});
    if (!wav) {
        // The reason goes back as an stt_error message for that session.
        send_text(connection, session_text_message("stt_error", session_id, wav.error().text));
        return;
    }
    // The recording is fed whole and ended at once, so its answer arrives through the callback
    // just like a streamed one.
    Session& s = begin_session(session_id, connection);
    s.recogniser->feed(std::move(wav->samples));
    s.recogniser->end();
}

// A session counts as finished when it has no recogniser or its recogniser is done.
void SpeechServicePeer::Impl::reap_sessions() {
    std::erase_if(sessions, [](const auto& entry) {
        return !entry.second.recogniser || entry.second.recogniser->done();
    });
}

// Runs on the io thread: ends silence so held reads and writes resume, stops accepting, resets
// each open connection through a copy of the map, closes stalled sockets, and stops io so the
// thread's run returns.
void SpeechServicePeer::Impl::shut_down() {
    silence.end();
    beast::error_code ignored;
    acceptor.close(ignored);
    if (tls_front) tls_front->close();
    auto connections = open;
    for (auto& [id, c] : connections) c->reset();
    for (const auto& s : stalled) s->close(ignored);
    stalled.clear();
    io.stop();
}

SpeechServicePeer::SpeechServicePeer(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Destruction stops a running peer, joining the io thread before Impl goes.
SpeechServicePeer::~SpeechServicePeer() { stop(); }

// Does nothing when already running. The model and the record file are made ready before the
// socket listens, so a failure there leaves nothing started.
Result<void> SpeechServicePeer::start() {
    Impl& impl = *m_impl;
    if (impl.running) return {};
    if (impl.options.mode == Mode::recognising)
        impl.model = VK_TRY(RecognitionModel::load(impl.options.model_dir, impl.options.vocabulary));
    if (impl.options.record_path) {
        impl.record_file.open(*impl.options.record_path, std::ios::app);
        if (!impl.record_file) return fail("io_error", "cannot open the record file " + impl.options.record_path->string());
    }
    beast::error_code ec;
    // Port 0 lets the system choose a free loopback port, which is read back after listen.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("io_error", "speech peer cannot listen: " + ec.message());
    impl.port = impl.acceptor.local_endpoint().port();
    // With TLS, the reported port is the TLS front's, which is given the acceptor's endpoint.
    if (impl.options.tls) {
        impl.tls_front = VK_TRY(TlsFront::start(impl.io, *impl.options.tls, impl.acceptor.local_endpoint()));
        impl.port = impl.tls_front->port();
    }
    impl.started = std::chrono::steady_clock::now();
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    // The io context then runs on its own thread until shut_down stops it.
    impl.thread = std::thread([&impl] { impl.io.run(); });
    impl.running = true;
    return {};
}

void SpeechServicePeer::stop() {
    Impl& impl = *m_impl;
    if (!impl.running) return;
    impl.running = false;
    // shut_down has to run on the io thread, which owns the connections; the join waits until run
    // returns.
    asio::post(impl.io, [&impl] { impl.shut_down(); });
    impl.thread.join();
    // Sessions are cleared after the join, when no io handler can reach them.
    impl.sessions.clear();
}

std::uint16_t SpeechServicePeer::port() const { return m_impl->port; }

std::chrono::steady_clock::time_point SpeechServicePeer::started_at() const { return m_impl->started; }

std::string SpeechServicePeer::url() const {
    const char* scheme = m_impl->options.tls ? "wss://" : "ws://";
    return scheme + ("127.0.0.1:" + std::to_string(m_impl->port)) + std::string(CONNECT_PATH);
}

// Replaces the answers and restarts the count, so the next authorised upgrade takes the first new
// answer.
void SpeechServicePeer::set_upgrades(std::vector<UpgradeAnswer> answers) {
    std::lock_guard lock(m_impl->script_mutex);
    m_impl->upgrades = std::move(answers);
    m_impl->upgrade_attempts = 0;
}

// Appended after the existing rules, so an earlier rule with the same trigger still wins while it
// has uses left.
void SpeechServicePeer::add_rule(Rule rule) {
    std::lock_guard lock(m_impl->script_mutex);
    auto times = rule.times;
    m_impl->rules.push_back({std::move(rule), times});
}

// Removes the script's rules too; the upgrade answers are kept.
void SpeechServicePeer::clear_rules() {
    std::lock_guard lock(m_impl->script_mutex);
    m_impl->rules.clear();
}

// The steps run on the io thread, since choosing their connection reads open.
void SpeechServicePeer::perform(std::vector<Action> steps, std::optional<std::uint64_t> session_id) {
    asio::post(m_impl->io, [impl = m_impl.get(), steps = std::move(steps), session_id]() mutable {
        impl->run_steps(std::move(steps), session_id);
    });
}

void SpeechServicePeer::fall_silent() { set_silent(true); }

void SpeechServicePeer::answer_again() { set_silent(false); }

// Before start, the flag is set directly; while running, the change is posted to io and this waits
// for it, so on return any later read or write sees the new state.
void SpeechServicePeer::set_silent(bool silent) {
    Impl& impl = *m_impl;
    auto apply = [&impl, silent] {
        if (silent) impl.silence.active = true;
        else impl.silence.end();
    };
    if (!impl.running) {
        apply();
        return;
    }
    std::promise<void> applied;
    asio::post(impl.io, [&] {
        apply();
        applied.set_value();
    });
    applied.get_future().wait();
}

std::vector<Event> SpeechServicePeer::events() const {
    std::lock_guard lock(m_impl->events_mutex);
    return m_impl->events;
}

// Scans every recorded event from the first, so one recorded before the call also matches; seen
// keeps a wake-up from rescanning old events. At the deadline, the events not yet checked are
// scanned once more before giving up.
std::optional<Event> SpeechServicePeer::wait_for(const std::function<bool(const Event&)>& match,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->events_mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = 0;
    for (;;) {
        for (; seen < m_impl->events.size(); ++seen)
            if (match(m_impl->events[seen])) return m_impl->events[seen];
        if (m_impl->events_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; seen < m_impl->events.size(); ++seen)
                if (match(m_impl->events[seen])) return m_impl->events[seen];
            return std::nullopt;
        }
    }
}

// Ids in the order their connections opened, as kept by on_open and on_closed.
std::vector<std::uint64_t> SpeechServicePeer::open_connections() const {
    std::lock_guard lock(m_impl->events_mutex);
    return m_impl->open_ids;
}

}  // namespace vk::peers::speech_service
