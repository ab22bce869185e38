#pragma once
// The keyboard's speaker service over TCP as the program meets it: a server
// on 127.0.0.1, or ::1 (a free port), that checks the program's hello under the
// shared speaker sync key, answers with its reply, derives the session key
// and then hands every record's frame to the speaker model, answering in
// records of its own. Replies and records can be scripted to be refused,
// forged, misnumbered, held, cut or reset. A connection that ends abnormally
// restarts the service on a new listener epoch nonce, as the keyboard does,
// unless told to keep it. Its hello, reply and record code is its own,
// apart from the program's; the labels are its own copy.

#include "tests/peers/keyboard/speaker_model.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace vk::peers::keyboard {

using SpeakerKey = std::array<std::uint8_t, 32>;
using Bytes16Peer = std::array<std::uint8_t, 16>;

inline constexpr std::string_view PEER_SPEAKER_HELLO_LABEL = "VELLUMKEY-SA-HELO";
inline constexpr std::string_view PEER_SPEAKER_REPLY_LABEL = "VELLUMKEY-SA-RPLY";
inline constexpr std::string_view PEER_SPEAKER_SESSION_LABEL = "VELLUMKEY-SA-SKEY";

struct SpeakerServiceKeys {
    SpeakerKey key{};
    std::uint16_t key_epoch = 1;
    Bytes16Peer identity{};
    Bytes16Peer epoch_nonce{};
};

// How the next hello is answered (once).
struct SpeakerReplyScript {
    enum class Kind : std::uint8_t {
        status,         // this status, tagged right
        route_zero,     // status 0 with route id 0
        foreign_key,    // tagged under another key
        foreign_nonce,  // tagged over another client nonce
        bad_magic,
        silent,  // no reply at all; the connection waits for the program to go
    };
    Kind kind = Kind::status;
    std::uint8_t status = 0;
};

// What happens to the n-th record the service receives (1-based, over all connections).
struct SpeakerRecordScript {
    enum class Action : std::uint8_t {
        old_sequence,       // the answer carries the previous request's sequence
        length_126,         // the answer's header announces 126 payload bytes
        bad_tag,            // the answer's tag is spoiled
        direction_1,        // the answer claims to go to the keyboard
        hold,               // the answer waits for release()
        close_before,       // the connection closes; the request is not applied
        close_after,        // the request takes effect, then the connection closes
        close_mid_payload,  // the request takes effect; half the answer, then the close
        reset,              // the request takes effect, then the connection is reset
    };
    unsigned nth = 1;
    Action action = Action::hold;
    // When set, `nth` counts only the records carrying this opcode.
    std::optional<std::uint8_t> opcode{};
};

// One request the service took and what it answered (for --record).
struct SpeakerServiceExchange {
    std::uint32_t sequence = 0;
    Bytes request;
    std::vector<Bytes> answers;
};

// The loopback address the service listens on.
enum class SpeakerServiceLoopback : std::uint8_t { ipv4, ipv6 };

class SpeakerTcpService {
public:
    // Listens at once; `model_lock`, when given, is taken around every model
    // call (a model shared with another face).
    SpeakerTcpService(SpeakerModel& model, SpeakerServiceKeys keys, std::mutex* model_lock = nullptr,
                      SpeakerServiceLoopback at = SpeakerServiceLoopback::ipv4);
    ~SpeakerTcpService();
    SpeakerTcpService(const SpeakerTcpService&) = delete;
    SpeakerTcpService& operator=(const SpeakerTcpService&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // The keys as they stand (the epoch nonce moves after an abnormal end).
    [[nodiscard]] SpeakerServiceKeys keys() const;

    void script_reply(SpeakerReplyScript script);
    void script_record(SpeakerRecordScript script);
    void keep_epoch_on_break(bool keep);
    // Sends a held answer.
    void release();
    // Called (on the service's thread) after each request it answered or took.
    void on_exchange(std::function<void(const SpeakerServiceExchange&)> hook);
    // Called with the new keys whenever the epoch nonce changes.
    void on_epoch_change(std::function<void(const SpeakerServiceKeys&)> hook);

    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] std::size_t records() const;
    // The client nonces of the hellos received, in order.
    [[nodiscard]] std::vector<Bytes16Peer> client_nonces() const;
    // The sequence of each record received, in order.
    [[nodiscard]] std::vector<std::uint32_t> sequences() const;
    // Whether an answer is held now.
    [[nodiscard]] bool holding() const;
    // Waits (real time) until `n` records have arrived.
    bool wait_for_records(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_for_holding(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits until a connection has ended (`n` in all).
    bool wait_for_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
};

}  // namespace vk::peers::keyboard
