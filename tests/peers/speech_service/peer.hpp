#pragma once
// The speech service played over loopback: a WebSocket server on 127.0.0.1 that
// accepts "/ws/connect" with a bearer token, records everything a client sends,
// and answers as scripted or, in the recognising mode, with what pocketsphinx
// hears in the audio. Tests start it in-process; speech_service_peer runs it as
// a program. Beast stays inside the .cpp files.

#include "base/result.hpp"
#include "tests/peers/speech_service/script.hpp"
#include "tests/peers/speech_service/tls.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vk::peers::speech_service {

enum class Mode : std::uint8_t { scripted, recognising };

// One thing that happened, in arrival order. `time` counts from start().
struct Event {
    enum class Kind : std::uint8_t {
        upgrade,       // an upgrade request on any path, with how it was answered
        text,          // a text message, verbatim
        binary,        // a binary message
        ping,          // a ping from the client
        pong,          // a pong from the client (the answer to the peer's ping)
        close,         // the client's close frame
        disconnected,  // the connection ended without a close frame from the client
    };
    Kind kind = Kind::text;
    std::chrono::steady_clock::duration time{};
    // Numbered from 1 in the order the TCP connections were accepted.
    std::uint64_t connection = 0;

    // upgrade: the request path (query included) and the answer: 101 accepted,
    // an HTTP status when refused, 0 when stalled. The token itself is never kept.
    std::string path;
    bool bearer_present = false;
    bool bearer_matched = false;
    unsigned status = 0;

    // text: the text; ping, pong: the payload; close: the reason; disconnected:
    // what ended the connection.
    std::string text;

    // binary: a well-formed frame is "VKA1", the session id and the payload;
    // any other frame is kept whole in `payload`, with no session id.
    bool well_formed = false;
    std::optional<std::uint64_t> session_id;
    std::vector<std::uint8_t> payload;

    // close: the code, none for a close frame without one.
    std::optional<std::uint16_t> close_code;
};

[[nodiscard]] std::string_view kind_name(Event::Kind kind);
// One compact JSON line (without the line feed): "kind", "t_us", "connection" and
// the kind's members; a binary event gives the payload's length, not its bytes.
[[nodiscard]] std::string to_json_line(const Event& event);

inline constexpr const char* DEFAULT_MODEL_DIR = "/usr/share/pocketsphinx/model/en-us";

struct Options {
    // The bearers an upgrade may carry; an empty list admits nobody.
    std::vector<std::string> tokens;
    Mode mode = Mode::scripted;
    Script script;
    // Recognising: when not empty, the decoder hears only these words, in any
    // order and number (a word loop), which makes short phrases reliable.
    std::vector<std::string> vocabulary;
    std::filesystem::path model_dir = DEFAULT_MODEL_DIR;
    // Every event is also appended here as one JSON line.
    std::optional<std::filesystem::path> record_path;
    // Serves wss:// with this certificate instead of ws://.
    std::optional<TlsIdentity> tls;
};

class SpeechServicePeer {
public:
    explicit SpeechServicePeer(Options options);
    ~SpeechServicePeer();
    SpeechServicePeer(const SpeechServicePeer&) = delete;
    SpeechServicePeer& operator=(const SpeechServicePeer&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving on its own thread. Fails
    // when the port, the record file, or (recognising) the model or a vocabulary
    // word is unusable.
    [[nodiscard]] Result<void> start();
    // Resets every connection and stops; waits for the decoders. Idempotent.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // The instant events count their time from: an event happened at
    // started_at() + event.time on the steady clock.
    [[nodiscard]] std::chrono::steady_clock::time_point started_at() const;
    // "ws://127.0.0.1:<port>/ws/connect" ("wss://" with TLS)
    [[nodiscard]] std::string url() const;

    // Changing the script while serving; applies to what arrives next.
    void set_upgrades(std::vector<UpgradeAnswer> answers);
    void add_rule(Rule rule);
    void clear_rules();

    // Runs the steps in order from now, each after its own delay. `session_id`
    // fills "${session_id}" in texts (none: "null").
    void perform(std::vector<Action> steps, std::optional<std::uint64_t> session_id = std::nullopt);

    // The peer falls silent, as a link does after sleep or a network change:
    // its connections stay open, but nothing more is read from them or sent on
    // them (a ping goes unanswered, a step waits) and an upgrade waits for its
    // answer. In effect when it returns.
    void fall_silent();
    // Goes on from where it fell silent: what waited is read, answered and sent.
    void answer_again();

    [[nodiscard]] std::vector<Event> events() const;
    // Waits (real time, for loopback traffic) until an event matches; the first
    // match, none when the timeout passes first.
    [[nodiscard]] std::optional<Event> wait_for(const std::function<bool(const Event&)>& match,
                                                std::chrono::milliseconds timeout) const;
    // Connection numbers of the open WebSocket connections, oldest first.
    [[nodiscard]] std::vector<std::uint64_t> open_connections() const;

    struct Impl;

private:
    void set_silent(bool silent);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vk::peers::speech_service
