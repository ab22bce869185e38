#pragma once
// The keyboard's management side, whatever carries it: the status record it
// reports (scripted fields and capabilities), the configuration store fed by
// whole legacy payloads, and the content store that answers content request
// frames ("VC") with reply frames ("VR"). The USB and Bluetooth faces share
// one model. It reads the payloads it is given with its own code.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::peers::keyboard {

using Frame63 = std::array<std::uint8_t, 63>;

struct StatusFields {
    std::string firmware = "1.6.2";
    std::string phase = "boot";
    std::string status = "ok";
    bool saved = true;
    std::uint64_t bytes = 0;
    std::uint16_t crc16 = 0;
    std::string target_platform = "macos";
    std::optional<std::uint16_t> sleep_after_minutes;
    bool auto_sleep_v1 = false;
    bool content_v1 = false;
    std::optional<std::uint64_t> fixed_text_max_bytes;
    // Raw members written after the others, e.g. "\"battery_mv\":3900".
    std::string extra;
};

// One content request the store received, as it read it.
struct ContentRequestRecord {
    std::uint8_t op = 0;
    std::uint32_t request = 0;
    std::array<std::uint8_t, 16> transaction{};
    std::uint32_t argument = 0;
    std::vector<std::uint8_t> payload;
};

struct ContentStoreScript {
    // The first this many requests are answered busy (5).
    int busy = 0;
    // Confirming queries answered "still committing" (3) before the proof.
    int committing_polls = 0;
    // A begin carrying the digest of the content already held is answered
    // with the proof at once.
    bool equal_content_ends_at_begin = false;
    // Requests of this op are answered with this result (6 to 12).
    std::optional<std::uint8_t> force_op{};
    std::uint8_t force_result = 0;
    // Replies to requests of this op carry another transaction / a value one
    // too high / a proof with a wrong digest.
    std::optional<std::uint8_t> wrong_transaction_op{};
    std::optional<std::uint8_t> wrong_value_op{};
    bool wrong_proof = false;
};

class ManagementModel {
public:
    ManagementModel();

    void set_status(StatusFields fields);
    [[nodiscard]] StatusFields status() const;
    // What a status read answers now.
    [[nodiscard]] std::string status_json() const;

    // The word the next whole configuration payload leaves in the status:
    // "ok" (saved), "save_failed", or a rejection word.
    void set_push_outcome(std::string word);

    struct Ack {
        std::uint8_t phase = 1;
        bool ok = false;
        std::uint16_t bytes = 0;
        std::uint16_t crc16 = 0;
        bool saved = false;
    };
    // A whole payload with the CRC its reports declared.
    Ack receive_config(const std::vector<std::uint8_t>& payload, std::uint16_t declared_crc);
    [[nodiscard]] std::vector<std::uint8_t> config() const;
    [[nodiscard]] std::size_t configs_received() const;

    void set_content_script(ContentStoreScript script);
    // The store's content generation, platform byte and sleep minutes.
    void set_content_store(std::uint32_t generation, std::uint8_t platform, std::uint8_t sleep);
    [[nodiscard]] std::uint32_t generation() const;
    [[nodiscard]] std::vector<std::uint8_t> content() const;
    // The reply to one request frame ("VC", version 1, ...), or none for bytes
    // that are not one. A repeated request number gets the same reply again.
    [[nodiscard]] std::optional<Frame63> content_request(const Frame63& frame);
    [[nodiscard]] std::vector<ContentRequestRecord> content_requests() const;

private:
    struct Session {
        std::array<std::uint8_t, 16> transaction{};
        std::array<std::uint8_t, 32> digest{};
        std::vector<std::uint8_t> received;
        bool committing = false;
        bool done = false;
        int polls_left = 0;
    };
    Frame63 reply(const ContentRequestRecord& request, std::uint8_t result, std::uint32_t value,
                  const std::vector<std::uint8_t>& payload) const;
    std::optional<Frame63> answer(const ContentRequestRecord& request);
    void commit(Session& session);
    std::vector<std::uint8_t> proof_payload() const;

    mutable std::mutex m_mutex;
    StatusFields m_status;
    std::string m_push_outcome = "ok";
    std::vector<std::uint8_t> m_config;
    std::size_t m_configs = 0;
    ContentStoreScript m_script;
    std::uint32_t m_generation = 0;
    std::uint8_t m_platform = 0;
    std::uint8_t m_sleep = 0;
    std::vector<std::uint8_t> m_content;
    std::array<std::uint8_t, 32> m_content_digest{};
    std::optional<Session> m_session;
    std::vector<ContentRequestRecord> m_requests;
    std::optional<std::pair<std::uint32_t, Frame63>> m_last;
    int m_answered = 0;
};

}  // namespace vk::peers::keyboard
