// platform_server_peer: the loopback platform server as a program.
//
//   platform_server_peer [--script FILE] [--record FILE] [--speech-service-port PORT]
//                        [--account FILE]
//     prints "listening on http://127.0.0.1:<port>" and serves until SIGINT or
//     SIGTERM. The script is the JSON of parse_script (peer.hpp); the record
//     gets one JSON line per request; "/ws/connect" upgrades go to the speech
//     service peer on 127.0.0.1:PORT. With an account file ({"email", "password"})
//     a password login naming other credentials is refused with 401.

#include "tests/peers/platform_server/peer.hpp"

#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace ps = vk::peers::platform_server;

namespace {

int usage(const std::string& why) {
    std::cerr << "platform_server_peer: " << why << "\n"
              << "usage: platform_server_peer [--script FILE] [--record FILE] [--speech-service-port PORT]\n"
              << "                            [--account FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ps::Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) return usage("missing value after " + a);
        const std::string& value = args[++i];
        if (a == "--script") {
            std::ifstream in(value, std::ios::binary);
            if (!in) return usage("cannot read " + value);
            std::string text(std::istreambuf_iterator<char>(in), {});
            auto parsed = ps::parse_script(text);
            if (!parsed) return usage(value + ": " + parsed.error().text);
            auto record = options.record_path;
            auto speech_port = options.speech_service_port;
            auto account = options.account;
            options = std::move(*parsed);
            options.record_path = record;
            options.speech_service_port = speech_port;
            options.account = account;
        } else if (a == "--account") {
            std::ifstream in(value, std::ios::binary);
            if (!in) return usage("cannot read " + value);
            std::string text(std::istreambuf_iterator<char>(in), {});
            auto account = ps::parse_account(text);
            if (!account) return usage(value + ": " + account.error().text);
            options.account = std::move(*account);
        } else if (a == "--record") {
            options.record_path = value;
        } else if (a == "--speech-service-port") {
            unsigned long port = 0;
            try {
                std::size_t used = 0;
                port = std::stoul(value, &used);
                if (used != value.size()) port = 0;
            } catch (const std::exception&) {
                port = 0;
            }
            if (port == 0 || port > 65535) return usage("bad port " + value);
            options.speech_service_port = static_cast<std::uint16_t>(port);
        } else {
            return usage("unknown option " + a);
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

    ps::PlatformServerPeer peer(options);
    if (auto r = peer.start(); !r) {
        std::cerr << "platform_server_peer: " << r.error().text << "\n";
        return 1;
    }
    std::cout << "listening on " << peer.http_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    peer.stop();
    return 0;
}
