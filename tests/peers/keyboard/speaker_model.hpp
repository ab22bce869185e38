#pragma once
// The keyboard's speaker firmware as the program meets it: encoded frames in,
// encoded frames out. It keeps two banks (the active bundle and a staging
// update), checks plans, manifests and blocks as the firmware does, resumes an
// open staging whose plan is the same, and can be scripted to answer busy,
// wrongly, late or not at all. Its frame, plan and manifest code is its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vk::peers::keyboard {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Opcodes and statuses as the firmware numbers them.
namespace speaker_op {
inline constexpr std::uint8_t CAPABILITIES = 1, BEGIN = 2, DATA = 4, QUERY = 5, COMMIT = 6, ABORT = 7,
                              CURRENT_ACTIVE = 9;
}
namespace speaker_status {
inline constexpr std::uint8_t OK = 0, BAD_REQUEST = 1, INTEGRITY_ERROR = 3, BUSY = 4, NOT_READY = 5, STALE_BASE = 6,
                              TRANSACTION_MISMATCH = 7, INCOMPLETE = 8, PAUSED_FOR_INPUT = 13;
}

class SpeakerModel {
public:
    struct Active {
        std::optional<std::uint8_t> bank;
        std::uint64_t generation = 0;
        Digest digest{};
        bool operator==(const Active&) const = default;
    };
    struct Staging {
        std::uint8_t bank = 0;
        std::uint64_t target_generation = 0;
        std::uint32_t transaction_id = 0;
        std::array<std::uint8_t, 16> tag{};
        Bytes plan;
        bool manifest_stored = false;
        std::array<std::uint8_t, 16> bitmap{};
        Bytes manifest;
        Bytes payload;
    };
    // What a bank holds after a commit.
    struct Stored {
        Bytes manifest;
        Bytes payload;
    };

    enum class Action {
        status,                // answer `status` (request not applied)
        body,                  // answer `body` with the Ok/error flags its first byte calls for (not applied)
        wrong_request_id,      // the following actions apply the request, then spoil the answer
        wrong_opcode,
        wrong_length,          // header body length one more than the bytes sent
        wrong_flags,           // `flags` in place of the answer's
        wrong_crc,
        edit,                  // `edit` changes the body (status first) of the right answer
        earlier_answer_first,  // the previous answer again, then the right one
        silence,               // no answer, request not applied
        break_before,          // the link breaks before the request arrives
        break_after,           // the request takes effect, then the link breaks
    };
    // Which requests a script takes; unset fields match anything. A resent
    // request (same opcode, id and transaction field) matches like the first send.
    struct Match {
        std::optional<std::uint8_t> opcode{};
        std::optional<unsigned> nth{};       // 1-based among distinct requests of `opcode` (of all, without one)
        std::optional<unsigned> fragment{};  // 0-based within its Begin or Data message
        std::optional<unsigned> block{};     // payload block index of a Data fragment
    };
    struct Script {
        Match match{};
        Action action = Action::status;
        unsigned count = 1;  // answers it takes
        std::uint8_t status = 0;
        Bytes body{};
        std::uint8_t flags = 0;
        std::optional<std::uint32_t> offset{};  // the offset word of a `body` answer (default: the request's)
        std::function<void(Bytes&)> edit{};
    };

    struct Exchange {
        std::uint8_t opcode = 0;
        std::uint32_t request_id = 0;
        std::uint8_t flags = 0;
        std::uint32_t transaction_id = 0;
        std::uint32_t offset = 0;
        std::size_t body_bytes = 0;
        std::optional<unsigned> block{};
        bool resend = false;
        std::vector<Bytes> answers{};
        bool broke = false;
    };

    struct Output {
        std::vector<Bytes> answers;
        bool broken = false;
    };

    explicit SpeakerModel(std::uint32_t seed = 1);

    // One request as it came off the carrier.
    Output handle(std::span<const std::uint8_t> request);

    void script(Script s) { m_scripts.push_back(std::move(s)); }
    void clear_scripts() { m_scripts.clear(); }
    // The 11-byte capabilities answer (status first).
    void set_capabilities(const std::array<std::uint8_t, 11>& body) { m_capabilities = body; }
    void set_active(std::optional<std::uint8_t> bank, std::uint64_t generation, const Digest& digest);

    [[nodiscard]] const Active& active() const { return m_active; }
    [[nodiscard]] const std::optional<Staging>& staging() const { return m_staging; }
    [[nodiscard]] const std::optional<Stored>& bank(std::uint8_t index) const { return m_banks.at(index); }
    [[nodiscard]] const std::vector<Exchange>& record() const { return m_record; }
    void clear_record() { m_record.clear(); }

    // The firmware's flash as a file keeps it: the active bundle, both banks
    // and an open staging (not a message half received).
    [[nodiscard]] Bytes save_state() const;
    // False, and nothing changed, for bytes save_state did not write.
    bool load_state(std::span<const std::uint8_t> bytes);
    // Requests received (resends included) of one opcode; of one payload block.
    [[nodiscard]] std::size_t requests(std::uint8_t opcode) const;
    [[nodiscard]] std::size_t block_requests(unsigned block) const;

    // The firmware's own encoders, for tests that hand-craft answers.
    [[nodiscard]] static Bytes encode_frame(std::uint8_t opcode, std::uint8_t flags, std::uint32_t request_id,
                                            std::uint32_t transaction_id, std::uint32_t offset, const Bytes& body,
                                            std::optional<std::uint16_t> claimed_length = {});
    [[nodiscard]] static std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

private:
    struct Answer {
        std::uint8_t status = 0;
        Bytes body;  // after the status byte
        std::uint32_t transaction_id = 0;
        std::uint32_t offset = 0;
    };
    struct Request {
        std::uint8_t opcode = 0;
        std::uint8_t flags = 0;
        std::uint32_t request_id = 0;
        std::uint32_t transaction_id = 0;
        std::uint32_t offset = 0;
        Bytes body;
    };

    Answer apply(const Request& r);
    Answer begin(const Request& r);
    Answer data(const Request& r);
    Answer commit(const Request& r);
    Answer progress() const;
    bool plan_valid(const Bytes& plan) const;
    Script* find_script(const Request& r, unsigned nth_of_opcode, unsigned nth_overall, unsigned fragment,
                        std::optional<unsigned> block);

    std::mt19937 m_random;
    std::array<std::uint8_t, 11> m_capabilities;
    Active m_active;
    std::array<std::optional<Stored>, 2> m_banks;
    std::optional<Staging> m_staging;
    Bytes m_plan_fragments;  // Begin fragments gathered so far
    Bytes m_unit;            // the Data unit being gathered
    std::uint32_t m_unit_base = 0;
    bool m_unit_is_block = false;
    std::vector<Script> m_scripts;
    std::vector<Exchange> m_record;
    std::optional<Request> m_last;  // for recognising a resend
    Bytes m_last_answer;
    std::map<std::uint8_t, unsigned> m_distinct_by_opcode;
    unsigned m_distinct = 0;
    unsigned m_fragment = 0;  // index of the last fragment within its message
};

}  // namespace vk::peers::keyboard
