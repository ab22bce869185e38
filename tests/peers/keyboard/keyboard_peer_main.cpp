// keyboard_peer: the keyboard as an outside party, one subcommand per face
// (wifi here; serial in keyboard_peer_serial.cpp; speaker in speaker_peer.cpp).
//
//   keyboard_peer ble --control <socket> [--audio silence|tone:<hz>|<wav>]
//                     [--start ok|busy|reject:<result>:<detail>|none] [--no-drain] [--print-world]
//
//   keyboard_peer wifi --to <ip:port> [--from <ip>] [--key <hex> --epoch <n>] [--signed]
//                      [--audio silence|tone:<hz>|<wav>] [--stream <session>|on-start]
//                      [--ack ok|none|status:<n>] [--record <file>]
//
// Heartbeats go out every second (authenticated with --key), audio every 20 ms
// while streaming; commands are acknowledged as --ack says, and every datagram
// received is written to --record as one JSON line. Runs until SIGINT or SIGTERM.

#include "speaker_peer.hpp"
#include "tests/peers/keyboard/ble_peer_cli.hpp"
#include "wifi_face.hpp"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vk;
using namespace vk::peers::keyboard;

namespace {

// Set by the SIGINT and SIGTERM handler and polled by main's loop every 50 ms.
std::atomic<bool> STOP{false};
void on_signal(int) { STOP.store(true); }

// Prints the reason and the wifi usage to stderr and returns 2, which main returns as the exit
// status.
int usage(const char* why) {
    std::fprintf(stderr, "keyboard_peer: %s\n", why);
    std::fprintf(stderr,
                 "usage: keyboard_peer wifi --to <ip:port> [--from <ip>] [--key <hex> --epoch <n>] [--signed]\n"
                 "       [--audio silence|tone:<hz>|<wav>] [--stream <session>|on-start] [--ack ok|none|status:<n>]\n"
                 "       [--record <file>]\n");
    return 2;
}

// Accepts only when the whole string is a number of type T. "80x", an empty string and a value
// that overflows T all return false.
template <class T>
bool number(std::string_view s, T& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

// Needs exactly 64 hexadecimal digits, read two per byte in order into the 32-byte key. Any other
// length, or a pair that is not two hex digits, fails.
bool hex_key(std::string_view s, LinkKey& out) {
    if (s.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        const auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, v, 16);
        if (ec != std::errc{} || p != s.data() + 2 * i + 2) return false;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// The samples of a 16-bit PCM WAV file (its first channel).
bool read_wav(const std::string& path, std::vector<std::int16_t>& out) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
    std::size_t at = 12;
    std::uint16_t channels = 1;
    while (at + 8 <= bytes.size()) {
        auto u32 = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 24;
        };
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        // The channel count is bytes 10 and 11 of the chunk, after its 8-byte header and 2-byte
        // format tag; the bound check keeps both inside the file.
        if (id == "fmt " && at + 12 <= bytes.size()) {
            channels = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 10]) |
                                                  static_cast<unsigned char>(bytes[at + 11]) << 8);
        }
        if (id == "data") {
            const std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + size);
            for (std::size_t i = at + 8; i + 1 < end; i += 2u * channels) {
                out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                        static_cast<unsigned char>(bytes[i + 1]) << 8));
            }
            return true;
        }
        // An odd size skips one pad byte: a 7-byte chunk advances 16.
        at += 8 + size + (size & 1);
    }
    return false;
}

}  // namespace

namespace vk::peers::keyboard {
int serial_main(int argc, char** argv);
}

// Other faces are dispatched first. serial and speaker get the whole argument list, and ble gets
// only what follows its name.
int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "serial") return vk::peers::keyboard::serial_main(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "speaker") return speaker_peer_main(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "ble") return run_ble_peer(argc - 2, argv + 2);
    if (argc < 2 || std::string_view(argv[1]) != "wifi") return usage("the face is missing (wifi, serial, speaker or ble)");
    std::optional<net::Ipv4Endpoint> to;
    net::Ipv4Address from = net::IPV4_LOOPBACK;
    std::optional<LinkKey> key;
    std::uint16_t epoch = 0;
    bool signed_control = false;
    std::string audio = "silence";
    std::string stream;
    std::string ack = "ok";
    std::string record;
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Every flag except --signed needs a value after it. The check runs before the flag is
        // recognised, so a trailing unknown flag reports a missing value.
        if (i + 1 >= argc && flag != "--signed") return usage("a flag lacks its value");
        if (flag == "--to") {
            const std::string_view v = argv[++i];
            const auto colon = v.rfind(':');
            std::uint16_t port = 0;
            const auto ip = colon == std::string_view::npos ? std::nullopt : net::parse_ipv4(v.substr(0, colon));
            if (!ip || !number(v.substr(colon + 1), port)) return usage("--to wants <ip:port>");
            to = net::Ipv4Endpoint{*ip, port};
        } else if (flag == "--from") {
            const auto ip = net::parse_ipv4(argv[++i]);
            if (!ip) return usage("--from wants an IPv4 address");
            from = *ip;
        } else if (flag == "--key") {
            LinkKey k{};
            if (!hex_key(argv[++i], k)) return usage("--key wants 64 hexadecimal digits");
            key = k;
        } else if (flag == "--epoch") {
            if (!number(std::string_view(argv[++i]), epoch)) return usage("--epoch wants a number");
        } else if (flag == "--signed") {
            signed_control = true;
        } else if (flag == "--audio") {
            audio = argv[++i];
        } else if (flag == "--stream") {
            stream = argv[++i];
        } else if (flag == "--ack") {
            ack = argv[++i];
        } else if (flag == "--record") {
            record = argv[++i];
        } else {
            return usage("unknown flag");
        }
    }
    if (!to) return usage("--to is required");
    // An epoch of 0 is refused with a key, and 0 is also the value when --epoch is absent.
    if (key && epoch == 0) return usage("--key needs --epoch (not 0)");

    std::vector<std::int16_t> wav;
    double tone_hz = 0;
    // tone: needs a positive frequency. Anything other than tone: or silence is read as a WAV
    // path.
    if (audio.starts_with("tone:")) {
        if (!number(std::string_view(audio).substr(5), tone_hz) || tone_hz <= 0) return usage("--audio tone:<hz>");
    } else if (audio != "silence" && !read_wav(audio, wav)) {
        return usage("--audio: not a 16-bit PCM WAV file");
    }
    // Left untouched, the script acknowledges ok; status:<n> sets only the status number.
    AckScript script;
    if (ack == "none") {
        script.mode = AckScript::Mode::never;
    } else if (ack.starts_with("status:")) {
        if (!number(std::string_view(ack).substr(7), script.status)) return usage("--ack status:<n>");
    } else if (ack != "ok") {
        return usage("--ack ok|none|status:<n>");
    }

    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);

    WifiFace face(*to, from);
    if (key) {
        WifiCredentials cr;
        cr.key = *key;
        cr.epoch = epoch;
        // Fixed identity and nonce bytes: the identity runs 0xD0 to 0xDF and the nonce 0x40 to
        // 0x4F.
        for (std::size_t i = 0; i < 16; ++i) {
            cr.device_identity[i] = static_cast<std::uint8_t>(0xD0 + i);
            cr.listener_epoch_nonce[i] = static_cast<std::uint8_t>(0x40 + i);
        }
        face.set_credentials(cr);
    }
    face.set_ack(script);
    // Each frame is 320 samples, looped through the WAV: with 1000 samples, seq 3 starts at sample
    // 960 and wraps to 0 after 40 samples. Without a WAV, tone_frame gets tone_hz and the sample
    // offset seq * 320; tone_hz stays 0 for silence.
    auto frame = [&](std::uint32_t seq) {
        std::array<std::int16_t, 320> out{};
        if (!wav.empty()) {
            for (std::size_t i = 0; i < 320; ++i) {
                const std::size_t at = (static_cast<std::size_t>(seq) * 320 + i) % wav.size();
                out[i] = wav[at];
            }
            return out;
        }
        return tone_frame(tone_hz, static_cast<std::uint64_t>(seq) * 320);
    };

    std::ofstream out;
    std::mutex out_mutex;
    const auto origin = std::chrono::steady_clock::now();
    // Opened for appending, so a rerun adds lines to an existing record.
    if (!record.empty()) out.open(record, std::ios::app);
    const bool on_start = stream == "on-start";
    // With --stream on-start, action 1 starts streaming on the datagram's session and action 2
    // stops it.
    face.on_command([&](const ReceivedDatagram& d) {
        if (on_start && d.action == 1) face.stream(d.session_id, frame);
        if (on_start && d.action == 2) face.stop_stream();
    });
    HeartbeatShape shape;
    shape.signed_control = signed_control;
    face.start_traffic(shape);
    // A fixed session must be a nonzero number, and it starts streaming only after traffic has
    // started.
    if (!stream.empty() && !on_start) {
        std::uint64_t session = 0;
        if (!number(std::string_view(stream), session) || session == 0) return usage("--stream <session>|on-start");
        face.stream(session, frame);
    }
    std::printf("keyboard_peer wifi from %s to %s\n", face.endpoint().text().c_str(), to->text().c_str());
    std::fflush(stdout);
    std::size_t written = 0;
    // written indexes into face.received(), so each pass writes only the datagrams past it, with
    // times relative to origin.
    while (!STOP.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!out.is_open()) continue;
        const auto all = face.received();
        for (; written < all.size(); ++written) out << datagram_json_line(all[written], origin) << '\n';
        out.flush();
    }
    face.stop_traffic();
    return 0;
}
