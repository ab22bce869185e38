#pragma once
// What the speech-service peer is told to do: how it answers upgrades, and the
// steps it takes when a message arrives. The same model is built in C++ by the
// tests and read from a JSON file by the program (--script):
//
//   {"upgrades": [{"answer": "refuse", "status": 401}, {"answer": "accept"}],
//    "rules": [{"on": {"type": "stream_prepare", "session_id": 7}, "times": 1,
//               "send": [{"text": "{\"type\":\"realtime_ready\",\"session_id\":${session_id}}"},
//                        {"close": 4401, "reason": "expired", "delay_ms": 50}]}]}
//
// A step is one of {"text": "..."}, {"binary_hex": "..."}, {"ping": "..."},
// {"close": <code> | null}, {"reset": true}, {"stop_reading": true}, with
// optional "delay_ms" (after the previous step) and "connection" (default: the
// newest open connection when the step runs).

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::peers::speech_service {

// How one upgrade request that reached "/ws/connect" with a known bearer is answered.
struct UpgradeAnswer {
    enum class Kind : std::uint8_t {
        accept,
        refuse,             // an HTTP answer with `status`
        stall,              // no answer at all; the connection stays open
        accept_then_close,  // 101, then the TCP connection is closed without a close frame
    };
    Kind kind = Kind::accept;
    unsigned status = 0;

    [[nodiscard]] static UpgradeAnswer accept() { return {}; }
    [[nodiscard]] static UpgradeAnswer refuse(unsigned status) { return {Kind::refuse, status}; }
    [[nodiscard]] static UpgradeAnswer stall() { return {Kind::stall, 0}; }
    [[nodiscard]] static UpgradeAnswer accept_then_close() { return {Kind::accept_then_close, 0}; }
    [[nodiscard]] bool operator==(const UpgradeAnswer&) const = default;
};

// One step on a connection.
struct Action {
    enum class Kind : std::uint8_t {
        text,          // a text message; "${session_id}" becomes the trigger's id or null
        binary,        // a binary message of `data`'s bytes
        ping,          // a ping with `data` as payload
        close,         // a close frame with `close_code` as written (none: no code) and `data` as reason
        reset,         // a TCP reset (no close frame)
        stop_reading,  // nothing more is read from this connection
    };
    Kind kind = Kind::text;
    std::string data;
    std::optional<std::uint16_t> close_code;
    std::chrono::milliseconds delay{0};
    // 0: the newest open connection when the step runs.
    std::uint64_t connection = 0;

    [[nodiscard]] static Action text(std::string text) { return make(Kind::text, std::move(text)); }
    [[nodiscard]] static Action binary(std::string bytes) { return make(Kind::binary, std::move(bytes)); }
    [[nodiscard]] static Action ping(std::string payload = {}) { return make(Kind::ping, std::move(payload)); }
    [[nodiscard]] static Action close(std::optional<std::uint16_t> code, std::string reason = {}) {
        Action a = make(Kind::close, std::move(reason));
        a.close_code = code;
        return a;
    }
    [[nodiscard]] static Action reset() { return make(Kind::reset, {}); }
    [[nodiscard]] static Action stop_reading() { return make(Kind::stop_reading, {}); }
    [[nodiscard]] Action after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    [[nodiscard]] Action on(std::uint64_t c) && {
        connection = c;
        return std::move(*this);
    }

private:
    static Action make(Kind kind, std::string data) {
        Action a;
        a.kind = kind;
        a.data = std::move(data);
        return a;
    }
};

// When a rule fires: a client message's "type" ("audio" for a well-formed audio
// frame, "connect" for an accepted upgrade), optionally only for one session id
// or one connection.
struct Trigger {
    std::string type;
    std::optional<std::uint64_t> session_id;
    std::optional<std::uint64_t> connection;
};

// The first rule that matches an arrival runs its steps, and in the recognising
// mode replaces the peer's own answer to it (a rule without steps withholds the
// answer). Audio is fed to the decoder either way.
struct Rule {
    Trigger on;
    std::vector<Action> send;
    // How many arrivals it answers; none: all.
    std::optional<std::uint32_t> times;
};

struct Script {
    // One per upgrade attempt, in order; the last one answers every later
    // attempt; empty: accept all.
    std::vector<UpgradeAnswer> upgrades;
    std::vector<Rule> rules;
};

// Reads the JSON form above; unknown members are refused.
[[nodiscard]] Result<Script> parse_script(std::string_view text);

// "${session_id}" in `text` replaced by the decimal id, or by null without one.
[[nodiscard]] std::string fill_session_id(std::string_view text, std::optional<std::uint64_t> session_id);

}  // namespace vk::peers::speech_service
