/*
 * Turns a publish request into a pending report, then into its 16 wire bytes or the 17-byte USB
 * feature report. pending_publish stamps the header, the source hash and a sequence drawn from a
 * shared atomic counter. The byte builders only copy from the resulting PendingPublish, so one
 * pending value yields the same bytes each time. The process counter is seeded once, from the wall
 * clock and the process id.
 */
#include "agent_status/report/state_report.hpp"

#include <atomic>
#include <bit>

#include <unistd.h>

namespace vk::agent_status {

namespace {

// Little-endian: 0x01020304 is written as 04 03 02 01.
void put_u32_le(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t seed_from_process() {
    const std::int64_t ns = time::system_clock().wall_ns();
    // A wall clock before the epoch seeds as if it read zero.
    const auto unix_ns = static_cast<UnixNanos>(ns < 0 ? 0 : ns);
    return sequence_seed(unix_ns, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace

// Seeded on first use (a function-local static is initialised exactly once).
std::atomic<std::uint32_t>& process_sequence_counter() {
    static std::atomic<std::uint32_t> counter{seed_from_process()};
    return counter;
}

std::uint32_t fnv1a_32(std::string_view bytes) {
    std::uint32_t hash = 0x811C9DC5u;
    for (char c : bytes) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x01000193u;
    }
    return hash;
}

std::uint32_t sequence_seed(UnixNanos unix_ns, std::uint32_t process_id) {
    const auto w0 = static_cast<std::uint32_t>(unix_ns);
    const auto w1 = static_cast<std::uint32_t>(unix_ns >> 32);
    const auto w2 = static_cast<std::uint32_t>(unix_ns >> 64);
    // After the 32-bit truncation, unix_ns >> 64 keeps bits 64 to 95, so bits 96 and up never
    // reach the seed.
    return w0 ^ w1 ^ w2 ^ std::rotr(process_id, 19);
}

std::uint32_t take_next_sequence(std::atomic<std::uint32_t>& counter) {
    // fetch_add wraps for unsigned atomics; the value handed out is old + 1.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

PendingPublish pending_publish(const PublishRequest& request, const time::Clock& clock,
                               std::atomic<std::uint32_t>& counter) {
    const time::Instant now = clock.now();
    const std::uint32_t sequence = take_next_sequence(counter);
    PendingPublish p;
    p.source = request.source;
    // The deadline follows the request's display_ms, not its state: display_ms 0 leaves it empty,
    // and any other value gives now + 30 s.
    if (request.display_ms != 0) p.deadline = now + AGENT_STATE_DELIVERY_WINDOW;
    // The version, the state ordinal (failed gives 4), then zeros; bytes 4..7 are overwritten with
    // the sequence on the next line.
    p.header = {AGENT_STATE_REPORT_VERSION, static_cast<std::uint8_t>(request.state), 0, 0, 0, 0, 0, 0};
    put_u32_le(p.header.data() + 4, sequence);
    p.source_hash = fnv1a_32(p.source);
    p.sequence = sequence;
    p.state = request.state;
    return p;
}

std::array<std::uint8_t, AGENT_STATE_REPORT_LEN> agent_state_report(const PendingPublish& pending) {
    std::array<std::uint8_t, AGENT_STATE_REPORT_LEN> out{};
    for (std::size_t i = 0; i < pending.header.size(); ++i) out[i] = pending.header[i];
    // Idle asks for 0 ms and every other state for 8000, whatever display time the request
    // carried.
    put_u32_le(out.data() + 8, pending.state == AgentState::idle ? 0 : AGENT_STATE_DISPLAY_MS);
    put_u32_le(out.data() + 12, pending.source_hash);
    return out;
}

std::array<std::uint8_t, AGENT_STATE_REPORT_LEN + 1> agent_state_usb_feature_report(const PendingPublish& pending) {
    std::array<std::uint8_t, AGENT_STATE_REPORT_LEN + 1> out{};
    out[0] = AGENT_STATE_USB_REPORT_ID;
    const auto report = agent_state_report(pending);
    for (std::size_t i = 0; i < report.size(); ++i) out[i + 1] = report[i];
    return out;
}

}  // namespace vk::agent_status
