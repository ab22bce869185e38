#pragma once
// One content transaction with the keyboard: query its content store, begin
// with the bundle's digest, send the bundle in 34-byte pieces, commit, wait for
// the keyboard to finish, and end with the proof that names the new content
// generation. The carriers move each request frame and bring back its reply;
// this side decides what to send next and whether a reply is acceptable.

#include "ai_keyboard_content/bundle.hpp"
#include "ai_keyboard_hid/content.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vk::ai_keyboard_content {

using ai_keyboard_hid::ContentFrame;
using ai_keyboard_hid::ContentReply;

enum class TransferState : std::uint8_t { query = 0, begin = 1, data = 2, commit = 3, confirm = 4, done = 5 };

enum class ContentOp : std::uint8_t { query = 1, begin = 2, data = 3, commit = 4 };

// What the carrier does after an accepted reply.
enum class Accepted : std::uint8_t { proceed, pause };

struct CommitProof {
    std::uint8_t version = 1;
    std::string transaction;  // 32 lowercase hex digits
    std::uint32_t generation = 0;
    std::string bundle_sha256;
    std::string source_sha256;
    std::string target_platform;  // "macos" or "windows"
    std::uint8_t sleep_after_minutes = 0;

    [[nodiscard]] bool operator==(const CommitProof&) const = default;
};

// Compact, keys in the record's order.
[[nodiscard]] std::string write_commit_proof(const CommitProof& proof);
void write_commit_proof(json::Writer& w, const CommitProof& proof);

// Fills its argument with random bytes (the system's strong source by default).
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

class Transfer {
public:
    // A fresh transaction identifier and request start from `random`.
    [[nodiscard]] static Transfer create(ContentBundle bundle, const RandomFill& random = {});

    [[nodiscard]] Result<ContentFrame, std::string> next();
    [[nodiscard]] Result<Accepted, std::string> accept(const ContentFrame& sent, const ContentReply& reply);
    [[nodiscard]] std::optional<CommitProof> proof() const;

    [[nodiscard]] TransferState state() const { return m_state; }
    [[nodiscard]] std::uint64_t frames() const { return m_frames; }
    [[nodiscard]] std::uint64_t offset() const { return m_offset; }
    [[nodiscard]] std::uint32_t generation() const { return m_generation; }
    [[nodiscard]] std::uint32_t request() const { return m_request; }
    [[nodiscard]] const std::array<std::uint8_t, 16>& transaction() const { return m_transaction; }
    [[nodiscard]] const ContentBundle& bundle() const { return m_bundle; }

    // Tests: the request number the next frame follows.
    void set_request_for_test(std::uint32_t request) { m_request = request; }

private:
    explicit Transfer(ContentBundle bundle) : m_bundle(std::move(bundle)) {}
    [[nodiscard]] Result<Accepted, std::string> accept_query(const ContentReply& reply);
    [[nodiscard]] bool is_valid_proof(const ContentReply& reply) const;

    ContentBundle m_bundle;
    std::array<std::uint8_t, 16> m_transaction{};
    std::uint64_t m_offset = 0;
    std::uint64_t m_frames = 0;
    std::uint32_t m_generation = 0;
    std::uint32_t m_request = 0;
    TransferState m_state = TransferState::query;
    std::uint8_t m_platform = 0;
    std::uint8_t m_sleep = 0;
};

}  // namespace vk::ai_keyboard_content
