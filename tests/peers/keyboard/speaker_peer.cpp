// keyboard_peer speaker: the keyboard's speaker firmware as an outside party,
// one model behind its TCP service and its USB HID face.
//
//   keyboard_peer speaker [--tcp] [--hid-bridge <socket>] [--heartbeat-to <ip:port>]
//                         [--key <hex> --epoch <n>] [--identity <hex>] [--epoch-nonce <hex>]
//                         [--state <file>] [--script <file>] [--record <file>]
//
// --tcp serves the authenticated speaker service on 127.0.0.1 (a free port,
// printed as "speaker listening on 127.0.0.1:<port>"). --hid-bridge listens on
// a Unix socket for the simulated world's bridged USB keyboard: one JSON object
// a line, {"feature":"<hex>"} from the program, {"input":"<hex>"} back.
// --heartbeat-to sends the Wi-Fi face's authenticated heartbeats there, with
// the speaker service's port and the ready bits. --state keeps the model's
// flash in a file (read at start, rewritten atomically after each request).
// --script is a JSON list of scripted answers; --record writes one JSON line
// per request and its answers. Runs until SIGINT or SIGTERM.

#include "base/crypto/crypto.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "speaker_hid_reports.hpp"
#include "speaker_peer.hpp"
#include "speaker_tcp_face.hpp"
#include "wifi_face.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vk::peers::keyboard {

namespace {

// Set from the SIGINT/SIGTERM handler and polled by the main loop every 50 ms; faces and the
// service shut down only after that loop sees it.
std::atomic<bool> SPEAKER_STOP{false};
void on_speaker_signal(int) { SPEAKER_STOP.store(true); }

// Prints the reason and the synopsis to stderr and returns 2, so every argument or setup error in
// speaker_peer_main can `return usage(...)` as the process exit status.
int usage(const char* why) {
    std::fprintf(stderr, "keyboard_peer speaker: %s\n", why);
    std::fprintf(stderr,
                 "usage: keyboard_peer speaker [--tcp] [--hid-bridge <socket>] [--heartbeat-to <ip:port>]\n"
                 "       [--key <hex> --epoch <n>] [--identity <hex>] [--epoch-nonce <hex>]\n"
                 "       [--state <file>] [--script <file>] [--record <file>]\n");
    return 2;
}

// Decodes hex in either case and accepts only exactly N bytes: a 32-byte key needs 64 digits, a
// 16-byte identity 32. On any failure `out` is left untouched and false is returned.
template <std::size_t N>
bool hex_array(std::string_view s, std::array<std::uint8_t, N>& out) {
    auto bytes = crypto::hex_decode(s, crypto::HexCase::any);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

std::string hex(std::span<const std::uint8_t> bytes) { return crypto::hex_lower(bytes); }

// ---------------------------------------------------------------- scripts

std::optional<SpeakerModel::Action> action_named(std::string_view name) {
    using A = SpeakerModel::Action;
    // Maps the script's "action" strings to model actions; a name not listed yields nullopt, which
    // read_script reports as "unknown action".
    static const std::map<std::string_view, A> NAMES = {
        {"status", A::status},
        {"wrong_request_id", A::wrong_request_id},
        {"wrong_opcode", A::wrong_opcode},
        {"wrong_crc", A::wrong_crc},
        {"earlier_answer_first", A::earlier_answer_first},
        {"silence", A::silence},
        {"break_before", A::break_before},
        {"break_after", A::break_after},
    };
    auto it = NAMES.find(name);
    if (it == NAMES.end()) return std::nullopt;
    return it->second;
}

// Yields a value only when the key is present, holds a JSON number and as_u64 accepts it; a
// missing or non-numeric member gives nullopt, so callers fall back to their defaults.
std::optional<unsigned> number_member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    const json::Number* n = v != nullptr ? v->if_number() : nullptr;
    auto u = n != nullptr ? n->as_u64() : std::nullopt;
    if (!u) return std::nullopt;
    return static_cast<unsigned>(*u);
}

// A fixed text queued by the script; nth is compared with HidBridgeFace's 1-based count of
// recognised speaker requests.
struct TextBefore {
    unsigned nth = 0;  // before the answers to the n-th request over the bridge
    std::string text;
};

// A JSON list: {"action": <name>, "opcode"?, "nth"?, "fragment"?, "block"?, "count"?, "status"?}
// scripts the model; {"text": "...", "before_request": n} sends a fixed text
// over the bridge ahead of the n-th request's answers.
bool read_script(const std::string& path, SpeakerModel& model, std::vector<TextBefore>& texts, std::string& why) {
    // The whole file is parsed at once, and anything other than a top-level list is rejected.
    // Items are applied in order, so on an error the scripts already passed to the model stay in
    // place.
    std::ifstream in(path);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    auto value = json::parse(body);
    const json::Array* list = value ? value->if_array() : nullptr;
    if (list == nullptr) {
        why = "--script: expected a JSON list";
        return false;
    }
    for (const json::Value& item : *list) {
        const json::Object* o = item.if_object();
        if (o == nullptr) {
            why = "--script: expected objects";
            return false;
        }
        // An object whose "text" is a string is always taken as a bridge text, even if it also has
        // "action"; "before_request" defaults to 1, the first request.
        if (const json::Value* t = o->find("text"); t != nullptr && t->if_string() != nullptr) {
            texts.push_back({number_member(*o, "before_request").value_or(1), *t->if_string()});
            continue;
        }
        const json::Value* a = o->find("action");
        // A missing action, a non-string action and an unknown name all fail the same way.
        const auto action = a != nullptr && a->if_string() != nullptr ? action_named(*a->if_string()) : std::nullopt;
        if (!action) {
            why = "--script: unknown action";
            return false;
        }
        SpeakerModel::Script s;
        s.action = *action;
        // Only members that are present narrow the match. nth, fragment and block stay nullopt
        // when absent; the opcode is set only if given.
        if (auto v = number_member(*o, "opcode")) s.match.opcode = static_cast<std::uint8_t>(*v);
        s.match.nth = number_member(*o, "nth");
        s.match.fragment = number_member(*o, "fragment");
        s.match.block = number_member(*o, "block");
        // One use by default and status 0 unless the script says otherwise.
        s.count = number_member(*o, "count").value_or(1);
        s.status = static_cast<std::uint8_t>(number_member(*o, "status").value_or(0));
        model.script(std::move(s));
    }
    return true;
}

// ---------------------------------------------------------------- the model behind both faces

class SharedModel {
public:
    // The record file is opened for appending, so repeated runs add lines to it. An empty name
    // leaves it closed and recording off.
    SharedModel(std::string state_file, std::string record_file)
        : m_state_file(std::move(state_file)) {
        if (!record_file.empty()) m_record.open(record_file, std::ios::app);
    }
    // With no state file named, or none on disk yet, the model keeps its fresh state and this
    // succeeds. Otherwise the whole file goes to load_state under the lock, and a false result
    // makes main reject the file.
    bool load() {
        if (m_state_file.empty() || !std::filesystem::exists(m_state_file)) return true;
        std::ifstream in(m_state_file, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        std::lock_guard lock(m_lock);
        return model.load_state(bytes);
    }
    // After a request: the record line and the state file.
    void after(std::string_view carrier, std::span<const std::uint8_t> request, const std::vector<Bytes>& answers) {
        // Record and save share one lock, so their order in the files follows the order of after()
        // calls from both faces. handle() takes the lock separately, before this.
        std::lock_guard lock(m_lock);
        if (m_record.is_open()) {
            // A line looks like {"carrier":"hid","request":"0a0b","answers":["01","02"]}. It is
            // flushed at once so a reader sees each request as soon as it is done.
            std::string line = R"({"carrier":")" + std::string(carrier) + R"(","request":")" + hex(request) +
                               R"(","answers":[)";
            // A comma goes before every answer but the first; with no answers the list is empty.
            for (std::size_t i = 0; i < answers.size(); ++i) line += (i ? ",\"" : "\"") + hex(answers[i]) + "\"";
            m_record << line << "]}\n";
            m_record.flush();
        }
        save_locked();
    }
    // Serialises the HID face's use of the model on the same mutex the TCP service receives
    // through lock().
    SpeakerModel::Output handle(std::span<const std::uint8_t> request) {
        std::lock_guard lock(m_lock);
        return model.handle(request);
    }
    // Handed to SpeakerTcpService so its own model.handle calls exclude the HID face's.
    std::mutex& lock() { return m_lock; }

    SpeakerModel model;

private:
    // Caller holds m_lock. The state is written to "<state>.tmp" and renamed over the real file,
    // so the state file is replaced in a single step. The inner scope closes the stream before the
    // rename so the bytes are written first. This rename overload throws filesystem_error on
    // failure.
    void save_locked() {
        if (m_state_file.empty()) return;
        const Bytes bytes = model.save_state();
        const std::string temp = m_state_file + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::filesystem::rename(temp, m_state_file);
    }

    std::string m_state_file;
    std::ofstream m_record;
    std::mutex m_lock;
};

// ---------------------------------------------------------------- the USB face over the bridge

class HidBridgeFace {
public:
    HidBridgeFace(std::string path, SharedModel& model, std::vector<TextBefore> texts)
        : m_path(std::move(path)), m_model(model), m_texts(std::move(texts)) {}
    // Order matters: shutting down the listener and the live connection makes the blocking
    // accept4/recv on the serve thread return, so the join can finish. The listener is closed only
    // after the join, while nothing still uses it, and the socket path is removed last.
    ~HidBridgeFace() {
        m_stop.store(true);
        if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
        if (const int fd = m_connection.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) ::close(m_listener);
        ::unlink(m_path.c_str());
    }

    // The path plus its terminating NUL must fit in sun_path. Any stale socket file is unlinked
    // first so bind does not fail on it. The serve thread starts only once bind and listen have
    // succeeded.
    bool listen(std::string& why) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_path.size() >= sizeof address.sun_path) {
            why = "--hid-bridge: path too long";
            return false;
        }
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        ::unlink(m_path.c_str());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0) {
            why = std::string("--hid-bridge: ") + std::strerror(errno);
            return false;
        }
        m_thread = std::thread([this] { serve(); });
        return true;
    }

private:
    // Serves one bridge connection at a time. Any accept failure other than EINTR ends the thread;
    // this includes the one caused by the destructor's shutdown. m_connection is published so the
    // destructor can shut the live connection down.
    void serve() {
        while (!m_stop.load()) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            m_connection.store(fd);
            connection(fd);
            m_connection.store(-1);
            ::close(fd);
        }
    }

    // Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a vanished peer return an
    // error instead of raising SIGPIPE. Any error or zero-byte send gives false.
    static bool send_line(int fd, const std::string& line) {
        std::size_t at = 0;
        while (at < line.size()) {
            const ssize_t n = ::send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Wraps one report as a {"input":"<hex>"} line.
    static bool send_input(int fd, std::span<const std::uint8_t> report) {
        return send_line(fd, R"({"input":")" + hex(report) + "\"}\n");
    }

    // Bytes gather in `pending` until a newline completes a line; a partial line waits for the
    // next recv. The connection ends on EOF, on error, or when feature() reports that the keyboard
    // left the bus.
    void connection(int fd) {
        std::string pending;
        char buffer[4096];
        while (!m_stop.load()) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!feature(fd, line)) return;
            }
        }
    }

    // False when the keyboard leaves the bus.
    bool feature(int fd, std::string_view line) {
        // Lines that are not JSON objects with a hex "feature" string are ignored and keep the
        // connection open.
        auto value = json::parse(line);
        const json::Object* o = value ? value->if_object() : nullptr;
        const json::Value* f = o != nullptr ? o->find("feature") : nullptr;
        auto report = f != nullptr && f->if_string() != nullptr ? crypto::hex_decode(*f->if_string(), crypto::HexCase::any)
                                                                 : std::nullopt;
        if (!report) return true;
        auto request = speaker_request_of(*report);
        if (!request) return true;  // another user of the collection; this keyboard has no other face here
        // Counts only recognised speaker requests, starting at 1. The counter lives in the face,
        // not the connection, so it keeps counting across reconnections.
        const unsigned nth = ++m_requests;
        // Every text scripted for this request is sent, in script order, before the model sees the
        // request.
        for (const auto& t : m_texts) {
            if (t.nth != nth) continue;
            for (const auto& r : fixed_text_reports(t.text)) {
                if (!send_input(fd, r)) return false;
            }
        }
        // The model runs and the exchange is recorded and saved before `broken` is checked. A
        // scripted break is therefore still logged, and its answers are never sent.
        SpeakerModel::Output out = m_model.handle(*request);
        m_model.after("hid", *request, out.answers);
        if (out.broken) return false;
        for (const Bytes& answer : out.answers) {
            // Each answer goes out as its own input report in the with_id shape.
            if (!send_input(fd, speaker_answer_report(answer, SpeakerAnswerShape::with_id))) return false;
        }
        return true;
    }

    std::string m_path;
    SharedModel& m_model;
    std::vector<TextBefore> m_texts;
    // Stays -1 until listen() creates the socket, so the destructor skips shutdown and close when
    // it was never opened.
    int m_listener = -1;
    // Atomic because the destructor reads it from another thread to interrupt the live connection.
    std::atomic<int> m_connection{-1};
    std::atomic<bool> m_stop{false};
    // Touched only by the serve thread.
    unsigned m_requests = 0;
    std::thread m_thread;
};

}  // namespace

// argv[1] is the subcommand, so flags start at index 2. The identity and epoch nonce get fixed
// defaults that --identity and --epoch-nonce replace. key_epoch 0 stands for "no --epoch given",
// which --tcp refuses.
int speaker_peer_main(int argc, char** argv) {
    bool tcp = false;
    std::string bridge;
    std::optional<net::Ipv4Endpoint> heartbeat_to;
    SpeakerServiceKeys keys;
    bool have_key = false;
    for (std::size_t i = 0; i < 16; ++i) {
        keys.identity[i] = static_cast<std::uint8_t>(0xD0 + i);
        keys.epoch_nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    keys.key_epoch = 0;
    std::string state;
    std::string script;
    std::string record;
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--tcp") {
            tcp = true;
            continue;
        }
        // Every flag except --tcp takes the next argument as its value.
        if (i + 1 >= argc) return usage("a flag lacks its value");
        const std::string_view v = argv[++i];
        if (flag == "--hid-bridge") {
            bridge = v;
        } else if (flag == "--heartbeat-to") {
            const auto colon = v.rfind(':');
            std::uint16_t port = 0;
            const auto ip = colon == std::string_view::npos ? std::nullopt : net::parse_ipv4(v.substr(0, colon));
            const auto digits = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (!ip || ec != std::errc{} || p != digits.data() + digits.size()) return usage("--heartbeat-to wants <ip:port>");
            heartbeat_to = net::Ipv4Endpoint{*ip, port};
        } else if (flag == "--key") {
            if (!hex_array(v, keys.key)) return usage("--key wants 64 hexadecimal digits");
            have_key = true;
        } else if (flag == "--epoch") {
            const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), keys.key_epoch);
            if (ec != std::errc{} || p != v.data() + v.size()) return usage("--epoch wants a number");
        } else if (flag == "--identity") {
            if (!hex_array(v, keys.identity)) return usage("--identity wants 32 hexadecimal digits");
        } else if (flag == "--epoch-nonce") {
            if (!hex_array(v, keys.epoch_nonce)) return usage("--epoch-nonce wants 32 hexadecimal digits");
        } else if (flag == "--state") {
            state = v;
        } else if (flag == "--script") {
            script = v;
        } else if (flag == "--record") {
            record = v;
        } else {
            return usage("unknown flag");
        }
    }
    if (!tcp && bridge.empty()) return usage("--tcp or --hid-bridge is required");
    // Heartbeats are built from the same key and epoch as the service, so they need the key as
    // well.
    if ((tcp || heartbeat_to) && (!have_key || keys.key_epoch == 0)) return usage("--tcp needs --key and --epoch (not 0)");
    if (heartbeat_to && !tcp) return usage("--heartbeat-to needs --tcp");

    // State and script are applied before any face starts, so the very first request already sees
    // them.
    SharedModel shared(state, record);
    if (!shared.load()) return usage("--state: not a state file of this peer");
    std::vector<TextBefore> texts;
    if (!script.empty()) {
        std::string why;
        if (!read_script(script, shared.model, texts, why)) return usage(why.c_str());
    }

    ::signal(SIGINT, on_speaker_signal);
    ::signal(SIGTERM, on_speaker_signal);

    // Declared after `shared` and destroyed before it; its destructor stops the bridge thread and
    // unlinks the socket when main returns.
    std::optional<HidBridgeFace> hid;
    if (!bridge.empty()) {
        hid.emplace(bridge, shared, texts);
        std::string why;
        if (!hid->listen(why)) return usage(why.c_str());
        std::printf("speaker hid bridge on %s\n", bridge.c_str());
    }
    std::unique_ptr<SpeakerTcpService> service;
    std::unique_ptr<WifiFace> face;
    if (tcp) {
        // The service works on the same model and locks the same mutex as the HID face.
        service = std::make_unique<SpeakerTcpService>(shared.model, keys, &shared.lock());
        service->on_exchange([&](const SpeakerServiceExchange& e) {
            // The service already holds no lock here; the model lock is free.
            shared.after("tcp", e.request, e.answers);
        });
        // The port is known here because the service constructor has already bound the socket.
        std::printf("speaker listening on 127.0.0.1:%u\n", static_cast<unsigned>(service->port()));
        if (heartbeat_to) {
            face = std::make_unique<WifiFace>(*heartbeat_to);
            // Copies the service keys into the heartbeat credentials so both faces authenticate
            // with the same key, epoch, identity and nonce.
            auto credentials = [](const SpeakerServiceKeys& k) {
                WifiCredentials cr;
                cr.key = k.key;
                cr.epoch = k.key_epoch;
                cr.device_identity = k.identity;
                cr.listener_epoch_nonce = k.epoch_nonce;
                return cr;
            };
            face->set_credentials(credentials(keys));
            // A restarted service is announced on its new epoch.
            service->on_epoch_change([&face, credentials](const SpeakerServiceKeys& k) { face->set_credentials(credentials(k)); });
            // Each heartbeat announces the speaker as ready and names the service's port.
            HeartbeatShape shape;
            shape.speaker_ready = true;
            shape.speaker_port = service->port();
            face->start_traffic(shape);
        }
    }
    // Flushed so a parent reading stdout through a pipe sees the startup lines before the peer
    // starts idling.
    std::fflush(stdout);
    while (!SPEAKER_STOP.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Heartbeats stop first; the service, the bridge and the shared model are then torn down by
    // their destructors as main returns.
    if (face) face->stop_traffic();
    return 0;
}

}  // namespace vk::peers::keyboard
