// keyboard_peer serial: the keyboard in ESP32-S3 download mode on a fresh
// pseudo-terminal, whose slave path it prints ("keyboard_peer serial <path>").
//
//   keyboard_peer serial --script <file> [--record <file>]
//
// The script (JSON): {"loader": "<the RAM loader's JSON file>", and optionally
// "chip_id", "mac": "aa:bb:cc:dd:ee:ff", "flash_id", "efuse_34", "efuse_38",
// "pace": bool, "flash": [{"address", "file"}]}. Every command received is
// appended to --record as one JSON line. Runs until SIGINT or SIGTERM.

#include "serial_face.hpp"

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace vk::peers::keyboard {

namespace {

// Set by the SIGINT and SIGTERM handler; the main loop polls it every 50 ms.
std::atomic<bool> STOP{false};
void on_signal(int) { STOP.store(true); }

// Prints the reason and usage to stderr and returns 2 as the exit status.
int fail(const std::string& why) {
    std::fprintf(stderr, "keyboard_peer serial: %s\n", why.c_str());
    std::fprintf(stderr, "usage: keyboard_peer serial --script <file> [--record <file>]\n");
    return 2;
}

// Returns the whole file as binary bytes, and nullopt only when it cannot be opened.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Returns nullopt when the key is absent, is not a number, has no unsigned 64-bit value, or
// exceeds 0xFFFFFFFF.
std::optional<std::uint32_t> u32_of(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    const json::Number* n = v != nullptr ? v->if_number() : nullptr;
    auto value = n != nullptr ? n->as_u64() : std::nullopt;
    if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Requires a numeric entry and a segments array. Each segment needs a 32-bit address and base64
// data, and any bad segment rejects the whole loader.
std::optional<ExpectedLoader> read_loader(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    const json::Object* o = value ? value->if_object() : nullptr;
    const json::Value* segments = o != nullptr ? o->find("segments") : nullptr;
    auto entry = o != nullptr ? u32_of(*o, "entry") : std::nullopt;
    if (!entry || segments == nullptr || segments->if_array() == nullptr) return std::nullopt;
    ExpectedLoader loader{*entry, {}};
    for (const json::Value& s : *segments->if_array()) {
        const json::Object* so = s.if_object();
        const json::Value* data = so != nullptr ? so->find("data") : nullptr;
        auto address = so != nullptr ? u32_of(*so, "address") : std::nullopt;
        if (!address || data == nullptr || data->if_string() == nullptr) return std::nullopt;
        auto bytes = crypto::base64_decode(*data->if_string());
        if (!bytes) return std::nullopt;
        loader.segments.emplace_back(*address, SerialBytes(bytes->begin(), bytes->end()));
    }
    return loader;
}

}  // namespace

// argv[1] is the subcommand, so flags start at 2, and each one takes a value.
int serial_main(int argc, char** argv) {
    std::string script_path;
    std::string record_path;
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return fail("a flag lacks its value");
        if (flag == "--script") {
            script_path = argv[++i];
        } else if (flag == "--record") {
            record_path = argv[++i];
        } else {
            return fail("unknown flag");
        }
    }
    if (script_path.empty()) return fail("--script is required");
    auto text = read_file(script_path);
    if (!text) return fail("cannot read " + script_path);
    auto value = json::parse(*text);
    const json::Object* script = value ? value->if_object() : nullptr;
    if (script == nullptr) return fail("the script is not a JSON object");
    const json::Value* loader_path = script->find("loader");
    if (loader_path == nullptr || loader_path->if_string() == nullptr) return fail("the script names no loader");
    auto loader = read_loader(*loader_path->if_string());
    if (!loader) return fail("the loader file is not {\"entry\", \"segments\": [{\"address\", \"data\"}]}");

    SerialChip chip;
    // A field that is absent, or is not a 32-bit number, keeps SerialChip's default without an
    // error.
    if (auto v = u32_of(*script, "chip_id")) chip.chip_id = *v;
    if (auto v = u32_of(*script, "flash_id")) chip.flash_id = *v;
    if (auto v = u32_of(*script, "efuse_34")) chip.efuse_word_34 = *v;
    if (auto v = u32_of(*script, "efuse_38")) chip.efuse_word_38 = *v;
    // Colons are dropped before decoding, so "aabbccddeeff" is also accepted; anything other than
    // six bytes fails.
    if (const json::Value* mac = script->find("mac"); mac != nullptr && mac->if_string() != nullptr) {
        std::string hex;
        for (char c : *mac->if_string())
            if (c != ':') hex += c;
        auto bytes = crypto::hex_decode(hex, crypto::HexCase::any);
        if (!bytes || bytes->size() != 6) return fail("mac wants six hexadecimal groups");
        std::copy(bytes->begin(), bytes->end(), chip.mac.begin());
    }
    SerialFace face(chip, std::move(*loader));
    // Each entry's file is loaded into the face's flash at its address before start, and one bad
    // entry ends the program.
    if (const json::Value* flash = script->find("flash"); flash != nullptr && flash->if_array() != nullptr) {
        for (const json::Value& item : *flash->if_array()) {
            const json::Object* o = item.if_object();
            const json::Value* file = o != nullptr ? o->find("file") : nullptr;
            auto address = o != nullptr ? u32_of(*o, "address") : std::nullopt;
            auto bytes = file != nullptr && file->if_string() != nullptr ? read_file(*file->if_string()) : std::nullopt;
            if (!address || !bytes) return fail("a flash entry wants {\"address\", \"file\"}");
            face.put_flash(*address, SerialBytes(bytes->begin(), bytes->end()));
        }
    }
    SerialScript behaviour;
    // pace changes only when it is given as a JSON boolean.
    if (const json::Value* pace = script->find("pace"); pace != nullptr && pace->if_bool() != nullptr)
        behaviour.pace = *pace->if_bool();
    face.set_script(behaviour);

    std::ofstream record;
    std::mutex record_mutex;
    if (!record_path.empty()) {
        record.open(record_path, std::ios::app);
        // The mutex serialises lines if records arrive from more than one thread, and each line is
        // flushed so a reader sees it at once.
        face.on_record([&](const SerialRecord& r) {
            std::lock_guard lock(record_mutex);
            record << r.json_line() << '\n';
            record.flush();
        });
    }
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    // The slave path goes to stdout and is flushed, so the process that launched the peer can read
    // where to connect.
    if (!face.start()) return fail("cannot open a pseudo-terminal");
    std::printf("keyboard_peer serial %s\n", face.slave_path().c_str());
    std::fflush(stdout);
    while (!STOP.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    face.stop();
    return 0;
}

}  // namespace vk::peers::keyboard
