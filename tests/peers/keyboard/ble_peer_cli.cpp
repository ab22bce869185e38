// keyboard_peer ble: the keyboard's Bluetooth microphone for a running
// program on the simulated world. It reads the world's log through the
// control socket every 5 ms, answers the program's writes to …0005 of the
// connected keyboard and streams its frames at real-time pace with
// ble_notify, until SIGINT or SIGTERM. It follows only the writes made after
// it printed "keyboard_peer ble ready". --print-world writes the world file
// of that keyboard and ends.

#include "tests/peers/keyboard/ble_peer_cli.hpp"

#include "base/json/json.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/audio_devices_sim.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vk::peers::keyboard {

namespace {

// Set from the signal handler and polled by the main loop each pass; it is atomic so the handler's
// store reaches the loop without a data race.
std::atomic<bool> STOP{false};
void on_signal(int) { STOP.store(true); }

// Prints the reason and the usage text to stderr and returns 2; every argument error in
// run_ble_peer returns through here.
int usage(const char* why) {
    std::fprintf(stderr, "keyboard_peer ble: %s\n", why);
    std::fprintf(stderr,
                 "usage: keyboard_peer ble --control <socket> [--audio silence|tone:<hz>|<wav>]\n"
                 "       [--start ok|busy|reject:<result>:<detail>|none] [--no-drain] [--print-world]\n");
    return 2;
}

// Parses the whole of `s` as a T; a trailing character fails it, so "12x" is refused rather than
// read as 12, and an empty string fails because from_chars finds no digits.
template <class T>
bool number(std::string_view s, T& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

// Two lowercase hex digits per byte, so {0x0a, 0xff} becomes "0aff", the form ble_notify's "value"
// takes here.
std::string hex(const BleBytes& b) {
    std::string out;
    out.reserve(b.size() * 2);
    for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
    return out;
}

// The inverse of hex: an odd length fails, and each pair must be exactly two hex digits, so "0g"
// fails because from_chars stops before 'g'. Upper- and lowercase digits both parse.
std::optional<BleBytes> unhex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    BleBytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        const auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (ec != std::errc{} || p != s.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// One JSON request a line over the program's control socket.
class ControlClient {
public:
    // Opens a Unix stream socket to `path`; a path too long to fit sun_path with its terminating
    // NUL is refused before the copy, so the memcpy stays inside the array.
    static std::optional<ControlClient> connect(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) {
            ::close(fd);
            return std::nullopt;
        }
        // The size + 1 copies the terminating NUL as well.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return ControlClient(fd);
    }
    // The moved-from client is left with fd -1, so its destructor closes nothing; returning
    // through std::optional relies on this move.
    ControlClient(ControlClient&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)), m_pending(std::move(o.m_pending)) {}
    ~ControlClient() {
        if (m_fd >= 0) ::close(m_fd);
    }

    // Sends one JSON line and reads exactly one line back. Bytes after the first newline stay in
    // m_pending for the next call, so answers pair with requests strictly in order. A failed send,
    // a closed socket or an unparsable answer gives nullopt.
    std::optional<json::Object> request(const json::Object& body) {
        std::string line = json::write(json::Value(body)) + "\n";
        for (std::size_t at = 0; at < line.size();) {
            // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end
            // the process.
            const ssize_t n = ::send(m_fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return std::nullopt;
            at += static_cast<std::size_t>(n);
        }
        // Reads only until a newline is buffered, because one answer may arrive in several pieces.
        while (m_pending.find('\n') == std::string::npos) {
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) return std::nullopt;
            m_pending.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = m_pending.find('\n');
        const std::string answer = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        auto parsed = json::parse<json::Object>(answer);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }

private:
    explicit ControlClient(int fd) : m_fd(fd) {}
    int m_fd = -1;
    std::string m_pending;
};

// Builds the world file for --print-world: one connected peripheral carrying the keyboard's GATT
// services and characteristics, wrapped as {"bluetooth":{"peripherals":[...]}}. A missing name
// becomes "".
std::string world_text() {
    const auto spec = keyboard_gatt_peripheral();
    json::Array services;
    for (const auto& s : spec.services) {
        json::Array characteristics;
        for (const auto& c : s.characteristics) {
            characteristics.push_back(json::Value(json::Object{{"uuid", c.uuid}, {"properties", c.properties}}));
        }
        services.push_back(json::Value(json::Object{{"uuid", s.uuid}, {"characteristics", characteristics}}));
    }
    json::Object peripheral{{"uuid", spec.uuid},
                            {"name", spec.name.value_or("")},
                            {"connected", true},
                            {"services", services}};
    json::Object bluetooth{{"peripherals", json::Array{json::Value(peripheral)}}};
    return json::write(json::Value(json::Object{{"bluetooth", bluetooth}}));
}

// UUIDs are compared with both sides lowered, so a difference in case in the log does not hide a
// write.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Arguments are read in order, and each flag consumes at most the next argument. A later flag
// overrides an earlier one of the same kind, so "--audio silence --audio tone:300" ends with a 300
// Hz tone.
int run_ble_peer(int argc, char** argv) {
    std::string control;
    BleAudioScript script;
    bool print_world = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Consumes the next argument by advancing i, so the loop skips it; at the end of argv it
        // gives nullopt.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (a == "--print-world") {
            print_world = true;
        } else if (a == "--no-drain") {
            script.drain = BleAudioScript::Drain::none;
        } else if (a == "--control") {
            auto v = value();
            if (!v) return usage("--control needs a path");
            control = std::string(*v);
        } else if (a == "--audio") {
            auto v = value();
            if (!v) return usage("--audio needs a value");
            if (*v == "silence") {
                script.audio = BleAudioScript::Audio::silence;
            } else if (v->starts_with("tone:")) {
                double hz = 0;
                // The substr(5) drops "tone:", so "tone:440" gives 440, while "tone:" or "tone:-1"
                // are refused.
                if (!number(v->substr(5), hz) || hz <= 0) return usage("bad tone frequency");
                script.audio = BleAudioScript::Audio::tone;
                script.tone_hz = hz;
            } else {
                // Any other value is taken as a WAV path, and only 16000 Hz files are accepted.
                auto wav = platform::sim::read_wav_file(std::string(*v));
                if (!wav) return usage(wav.error().c_str());
                if (wav->sample_rate != 16000) return usage("the WAV file must be 16000 Hz");
                script.audio = BleAudioScript::Audio::pcm;
                // Keeps the first channel of each interleaved group by stepping over the channel
                // count, which is at least 1 so a zero count cannot loop forever. Samples are
                // clamped to [-1, 1] and then scaled, so 1.0 becomes 32767 and -1.0 becomes
                // -32767.
                for (std::size_t k = 0; k < wav->samples.size(); k += std::max<std::size_t>(wav->channels, 1)) {
                    const float s = std::clamp(wav->samples[k], -1.0f, 1.0f);
                    script.pcm.push_back(static_cast<std::int16_t>(s * 32767.0f));
                }
            }
        } else if (a == "--start") {
            auto v = value();
            if (!v) return usage("--start needs a value");
            if (*v == "ok") {
                script.start = BleAudioScript::Start::ack;
            } else if (*v == "busy") {
                script.start = BleAudioScript::Start::busy;
            } else if (*v == "none") {
                script.start = BleAudioScript::Start::none;
            } else if (v->starts_with("reject:")) {
                // With "reject:3:7" the rest is "3:7", giving result 3 and detail 7; the result
                // must fit in a byte and both parts must be whole numbers.
                const std::string_view rest = v->substr(7);
                const std::size_t colon = rest.find(':');
                unsigned result = 0;
                std::uint32_t detail = 0;
                if (colon == std::string_view::npos || !number(rest.substr(0, colon), result) || result > 255 ||
                    !number(rest.substr(colon + 1), detail)) {
                    return usage("--start reject:<result>:<detail>");
                }
                script.start = BleAudioScript::Start::reject;
                script.reject_result = static_cast<std::uint8_t>(result);
                script.reject_detail = detail;
            } else {
                return usage("unknown --start");
            }
        } else {
            return usage("unknown argument");
        }
    }
    // --print-world returns before any connection is made, so it needs no --control.
    if (print_world) {
        std::printf("%s\n", world_text().c_str());
        return 0;
    }
    if (control.empty()) return usage("--control is required");
    auto client = ControlClient::connect(control);
    if (!client) return usage("cannot connect to the control socket");
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);

    // The keyboard's UUID and its …0005 and …0006 characteristics, lowered to match the
    // comparisons against the log below.
    const std::string keyboard = lower(std::string(KEYBOARD_BLE_UUID));
    const std::string control_uuid = keyboard_gatt_uuid(5);
    const std::string audio_uuid = keyboard_gatt_uuid(6);
    BleAudioKeyboard model(std::move(script));
    time::Clock& clock = time::system_clock();
    // Only writes from now on are ours: the log may hold an earlier keyboard's session.
    std::uint64_t since = 0;
    {
        // This events request serves only to learn where the log currently ends; its events are
        // dropped, so writes made earlier are never answered. If the answer has no numeric "next",
        // since stays 0 and the whole log is followed.
        auto page = client->request(json::Object{{"op", "events"}, {"since", since}});
        if (!page) return 1;
        if (const auto* next = page->find("next"); next != nullptr && next->if_number() != nullptr) {
            since = next->if_number()->as_u64().value_or(since);
        }
    }
    // Printed only after `since` is set, so any write made after this line appears is seen.
    std::printf("keyboard_peer ble ready\n");
    std::fflush(stdout);
    // Each notification is a request of its own. Its answer is read and dropped, so a refused
    // notify does not stop the peer.
    auto send_all = [&](const std::vector<BleBytes>& values) {
        for (const auto& v : values) {
            (void)client->request(json::Object{
                {"op", "ble_notify"}, {"uuid", keyboard}, {"characteristic", audio_uuid}, {"value", hex(v)}});
        }
    };
    // Each pass reads the new events, answers every write to …0005 in log order, then sends the
    // frames now due. The 5 ms sleep sets the polling pace, so frames go out in bursts of whatever
    // has come due.
    while (!STOP.load()) {
        auto page = client->request(json::Object{{"op", "events"}, {"since", since}});
        // A failed events request ends the peer with exit code 1, for example when the program
        // closes the control socket.
        if (!page) return 1;
        if (const auto* next = page->find("next"); next != nullptr && next->if_number() != nullptr) {
            since = next->if_number()->as_u64().value_or(since);
        }
        const auto* events = page->find("events");
        const json::Array* list = events != nullptr ? events->if_array() : nullptr;
        // A missing or non-array "events" is treated as an empty list.
        for (const json::Value& e : list != nullptr ? *list : json::Array{}) {
            const json::Object* o = e.if_object();
            if (o == nullptr) continue;
            auto text = [o](std::string_view key) -> std::string {
                const json::Value* v = o->find(key);
                const std::string* s = v != nullptr ? v->if_string() : nullptr;
                return s != nullptr ? *s : std::string();
            };
            // Only Bluetooth writes to the keyboard's control characteristic reach the model, and
            // a value that is not valid hex is skipped.
            if (text("kind") != "ble" || text("op") != "write") continue;
            if (lower(text("uuid")) != keyboard || lower(text("characteristic")) != control_uuid) continue;
            auto value = unhex(text("value"));
            if (!value) continue;
            send_all(model.on_control(*value, clock.now()));
        }
        // Frames are polled on every pass, even when no new write came, against the system clock.
        send_all(model.on_time(clock.now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached only after SIGINT or SIGTERM.
    return 0;
}

}  // namespace vk::peers::keyboard
