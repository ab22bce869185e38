// codex_app_server_peer <script.json> app-server
//
// Plays a Codex app-server for the hooks/list exchange. The script (all keys
// optional):
//   "record": path          each line read from standard input is appended here
//   "read_lines": 3         lines to read before answering; 0 ignores the input
//   "exit_at_once": false   exit before reading anything (input closed early)
//   "before": [text, ...]   lines written first (a line feed added to each)
//   "filler_bytes": 0       a non-JSON line of about this many bytes, before the answer
//   "result": value         the answer {"id":<answer_id>,"jsonrpc":"2.0","result":value}
//   "error": value          or {"error":value,"id":<answer_id>,"jsonrpc":"2.0"}
//   "answer_id": 2          any JSON value
//   "final_newline": true   after the answer
//   "pieces": 1             the whole output written in this many writes ...
//   "pause_ms": 0           ... with this pause between them
//   "grandchild_sleep_ms": 0  a grandchild holding standard output sleeps this long
//   "hold_ms": 0            sleep this long before exiting
// Exit codes: 0 done, 2 bad script, 3 wrong arguments.

#include "base/json/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using vk::json::Value;

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint64_t number_or(const Value& script, std::string_view key, std::uint64_t fallback) {
    const Value* v = script.find(key);
    if (v == nullptr || !v->is_number()) return fallback;
    return v->if_number()->as_u64().value_or(fallback);
}

bool bool_or(const Value& script, std::string_view key, bool fallback) {
    const Value* v = script.find(key);
    return v != nullptr && v->is_bool() ? *v->if_bool() : fallback;
}

void record_lines(const Value& script, std::uint64_t count) {
    const Value* record = script.find("record");
    std::string path = record != nullptr && record->is_string() ? *record->if_string() : std::string();
    std::string line;
    char c = 0;
    while (count > 0 && ::read(0, &c, 1) == 1) {
        line.push_back(c);
        if (c != '\n') continue;
        if (!path.empty()) {
            std::ofstream out(path, std::ios::app | std::ios::binary);
            out << line;
        }
        line.clear();
        --count;
    }
}

std::string output_of(const Value& script) {
    std::string out;
    if (const Value* before = script.find("before"); before != nullptr && before->is_array()) {
        for (const Value& line : *before->if_array()) {
            if (line.is_string()) out += *line.if_string() + "\n";
        }
    }
    if (const std::uint64_t filler = number_or(script, "filler_bytes", 0); filler > 0) {
        out += std::string(filler - 1, 'x') + "\n";
    }
    const Value* result = script.find("result");
    const Value* error = script.find("error");
    if (result != nullptr || error != nullptr) {
        const Value* id = script.find("answer_id");
        vk::json::Object answer{{"id", id != nullptr ? *id : Value(2)}, {"jsonrpc", "2.0"}};
        if (result != nullptr) answer.append("result", *result);
        if (error != nullptr) answer.append("error", *error);
        out += vk::json::write(Value(answer));
        if (bool_or(script, "final_newline", true)) out += "\n";
    }
    return out;
}

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(1, bytes.data(), bytes.size());
        if (n <= 0) return;  // the reader went away
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[2]) != "app-server") {
        std::fprintf(stderr, "usage: codex_app_server_peer <script.json> app-server\n");
        return 3;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    vk::Result<Value> script = vk::json::parse(text.str());
    if (!script || !script->is_object()) {
        std::fprintf(stderr, "bad script %s\n", argv[1]);
        return 2;
    }
    if (bool_or(*script, "exit_at_once", false)) return 0;

    if (const std::uint64_t sleep = number_or(*script, "grandchild_sleep_ms", 0); sleep > 0) {
        if (::fork() == 0) {
            sleep_ms(sleep);
            _exit(0);
        }
    }
    record_lines(*script, number_or(*script, "read_lines", 3));

    const std::string out = output_of(*script);
    const std::uint64_t pieces = std::max<std::uint64_t>(1, number_or(*script, "pieces", 1));
    const std::size_t step = (out.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < out.size(); at += step) {
        if (at > 0) sleep_ms(number_or(*script, "pause_ms", 0));
        write_all(std::string_view(out).substr(at, step));
    }
    sleep_ms(number_or(*script, "hold_ms", 0));
    return 0;
}
