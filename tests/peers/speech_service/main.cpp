// speech_service_peer: the loopback speech service as a program.
//
//   speech_service_peer --token T [--token T2 ...] [--mode scripted|recognising]
//                       [--script FILE] [--vocabulary FILE] [--record FILE]
//     prints "listening on ws://127.0.0.1:<port>/ws/connect" and serves until
//     SIGINT or SIGTERM.
//   speech_service_peer transcribe WAV [--vocabulary FILE]
//     prints the words heard in the recording (any rate; mixed down and resampled).
//
// A vocabulary file holds lower-case words separated by white space.

#include "tests/peers/speech_service/peer.hpp"
#include "tests/peers/speech_service/recogniser.hpp"
#include "tests/peers/speech_service/wav.hpp"
#include "transport/protocol_audio.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sp = vk::peers::speech_service;

namespace {

// Prints the reason and the usage to stderr and returns 2, the exit status main uses for bad
// arguments and unreadable inputs, as against 1 for a failure at run time.
int usage(const std::string& why) {
    std::cerr << "speech_service_peer: " << why << "\n"
              << "usage: speech_service_peer --token T [--mode scripted|recognising] [--script FILE]\n"
              << "                           [--vocabulary FILE] [--record FILE]\n"
              << "       speech_service_peer transcribe WAV [--vocabulary FILE]\n";
    return 2;
}

// Reads the whole file as bytes; a file that cannot be opened is an io_error naming the path.
vk::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return vk::fail("io_error", "cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits the file on white space, so line breaks and runs of spaces count alike; an empty file
// gives an empty vocabulary.
vk::Result<std::vector<std::string>> read_vocabulary(const std::string& path) {
    std::istringstream words(VK_TRY(read_file(path)));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
}

// Reads the WAV file, converts it to the recognition rate, turns each sample into 16-bit PCM with
// pcm16_sample and prints the recognised words. Any failure before recognition exits 2 through
// usage; a failure of recognition itself exits 1.
int transcribe(const std::string& wav_path, const std::vector<std::string>& vocabulary) {
    auto bytes = read_file(wav_path);
    if (!bytes) return usage(bytes.error().text);
    auto wav = sp::parse_wav({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!wav) return usage(wav_path + ": " + wav.error().text);
    auto samples = sp::to_recognition_rate(*wav);
    if (!samples) return usage(samples.error().text);
    std::vector<std::int16_t> pcm(samples->size());
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = vk::transport::protocol::pcm16_sample((*samples)[i]);
    // The model always comes from DEFAULT_MODEL_DIR; this command has no option to change it.
    auto model = sp::RecognitionModel::load(sp::DEFAULT_MODEL_DIR, vocabulary);
    if (!model) return usage(model.error().text);
    auto words = sp::transcribe(**model, pcm);
    if (!words) {
        std::cerr << "speech_service_peer: " << words.error().text << "\n";
        return 1;
    }
    std::cout << *words << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    sp::Options options;
    std::optional<std::string> transcribe_path;
    std::vector<std::string> vocabulary;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the current one and moves i past it; at the end of the list it
        // gives none, so a trailing flag reports a missing value.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // transcribe counts only as the first argument, and anywhere else it is an unknown
        // argument. Server options after it are parsed but unused, since only the vocabulary
        // reaches transcribe.
        if (a == "transcribe" && i == 0) {
            transcribe_path = value();
            if (!transcribe_path) return usage("transcribe needs a WAV file");
        } else if (a == "--token") {
            auto v = value();
            // An empty token is refused as well as a missing one; each --token adds to the
            // accepted list.
            if (!v || v->empty()) return usage("--token needs a value");
            options.tokens.push_back(*v);
        } else if (a == "--mode") {
            auto v = value();
            // A missing value compares unequal to both names and falls through to the usage error.
            if (v == "scripted") options.mode = sp::Mode::scripted;
            else if (v == "recognising") options.mode = sp::Mode::recognising;
            else return usage("--mode is scripted or recognising");
        } else if (a == "--script") {
            auto v = value();
            if (!v) return usage("--script needs a file");
            auto text = read_file(*v);
            if (!text) return usage(text.error().text);
            // The script is read and parsed during argument parsing, so a bad file stops the
            // program before it listens; a later --script replaces an earlier one.
            auto script = sp::parse_script(*text);
            if (!script) return usage(*v + ": " + script.error().text);
            options.script = std::move(*script);
        } else if (a == "--vocabulary") {
            auto v = value();
            if (!v) return usage("--vocabulary needs a file");
            auto words = read_vocabulary(*v);
            if (!words) return usage(words.error().text);
            // A later --vocabulary replaces an earlier one rather than adding to it.
            vocabulary = std::move(*words);
        } else if (a == "--record") {
            auto v = value();
            if (!v) return usage("--record needs a file");
            options.record_path = *v;
        } else {
            return usage("unknown argument: " + a);
        }
    }
    // transcribe needs no token, so it is handled before the token check.
    if (transcribe_path) return transcribe(*transcribe_path, vocabulary);
    if (options.tokens.empty()) return usage("at least one --token is needed");
    options.vocabulary = std::move(vocabulary);

    // Blocked before the server's threads start, so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // With both signals blocked in every thread, sigwait below receives them synchronously and no
    // handler runs.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sp::SpeechServicePeer peer(std::move(options));
    if (auto started = peer.start(); !started) {
        std::cerr << "speech_service_peer: " << started.error().text << "\n";
        return 1;
    }
    // Flushed by endl, so a process reading the output learns the port as soon as the peer accepts
    // connections.
    std::cout << "listening on " << peer.url() << std::endl;
    int signal = 0;
    // Blocks until SIGINT or SIGTERM arrives, then stops the peer and exits 0.
    sigwait(&stop_signals, &signal);
    peer.stop();
    return 0;
}
