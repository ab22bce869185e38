#pragma once
// The HID probe: which HID collections of the keyboard the system sees right
// now, without opening any device. A short-lived child lists the HID services:
// hidutil with NDJSON output, or, once hidutil has rejected that option, the
// program's own HID enumeration mode, whose document becomes lines of the same
// shape. All queries share one state under an async lock: one at a time, each
// within 2 s of its start (the lock wait and a producer switch included), and
// a child that outlives its query is killed and handed to a reaper before the
// next child may start.

#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/process/process.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "macos_hid_probe/kill_switch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::macos_hid_probe {

inline constexpr std::string_view LOG_TARGET = "vellumkey::macos_hid_probe";
inline constexpr std::chrono::seconds QUERY_BUDGET{2};
inline constexpr std::chrono::milliseconds EXIT_GRACE{50};
inline constexpr std::size_t STDOUT_LIMIT = 1'048'576;
inline constexpr std::size_t STDERR_LIMIT = 4'096;
// hidutil's matching argument: the three identities of the keyboard.
inline constexpr std::string_view HIDUTIL_MATCHING =
    R"([{"VendorID":0x303a,"ProductID":0x1006},{"VendorID":0x3a02,"ProductID":0x0630},{"PrimaryUsagePage":0xff00,"PrimaryUsage":0x0002}])";

// Whether hidutil accepts "--ndjson".
enum class Capability : std::uint8_t { Unknown, Supported, Unsupported };
[[nodiscard]] std::string_view capability_name(Capability capability);

enum class ProbeProducer : std::uint8_t { Ndjson, Native };
// "NDJSON" / "NATIVE".
[[nodiscard]] std::string_view producer_text(ProbeProducer producer);

// One finished child.
struct ProbeOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::optional<std::int32_t> exit_code;  // none when a signal ended it
    bool success = false;
};

// The end of one producer child's run on the blocking pool.
struct ChildRun;

// A task that waits for a child which outlived its query: the run still
// finishing after its kill, or the background reaper's ticket.
using Reaper = std::variant<async::JoinHandle<ChildRun>, process::ReapTicket>;

// The producer child that runs or is not yet confirmed exited.
struct ChildSlot {
    async::JoinHandle<ChildRun> run;
    KillSwitch kill_switch;
};

struct ProbeState {
    std::optional<ChildSlot> child;
    std::optional<Reaper> reaper;
    std::optional<std::string> last_error;
    std::uint64_t query_counter = 0;
    Capability capability = Capability::Unknown;
};

// Starts one producer child and collects it.
class Runner {
public:
    virtual ~Runner() = default;
    virtual async::Task<Result<ProbeOutput, std::string>> run(ProbeState& state, time::Instant deadline,
                                                               ProbeProducer producer) = 0;
};

// Real processes: hidutil by the tool table's path, the helper as the running
// executable, on the blocking pool.
class ProcessRunner final : public Runner {
public:
    explicit ProcessRunner(time::Clock& clock) : m_clock(clock) {}
    async::Task<Result<ProbeOutput, std::string>> run(ProbeState& state, time::Instant deadline,
                                                       ProbeProducer producer) override;

private:
    time::Clock& m_clock;
};

// The listing parser a query hands its NDJSON text to: none, or its error text.
using ListingParser = std::function<std::optional<std::string>(const std::string& ndjson)>;

// One query over the shared state with this runner: none on success (the
// parser took the text), or the error text.
[[nodiscard]] async::Task<std::optional<std::string>> query_with_runner(Runner& runner, ListingParser parser,
                                                                        time::Clock& clock);

// query_with_runner with ProcessRunner, the budget on `clock` (which outlives
// the query). The caller's parser keeps what it parsed (the listing's record
// type is the caller's).
[[nodiscard]] async::Task<std::optional<std::string>> query_listing(ListingParser parser,
                                                                    time::Clock& clock = time::system_clock());

[[nodiscard]] bool is_ndjson_unsupported(const ProbeOutput& output);
// "[MAC_HID_{}_EXIT] exit={}; {}".
[[nodiscard]] std::string exit_error(ProbeProducer producer, const ProbeOutput& output);
// The first 4,096 bytes decoded (invalid sequences replaced), control
// characters blanked, cut to 512 characters, trimmed.
[[nodiscard]] std::string diagnostic_text(std::string_view stderr_bytes);
// "Some(<code>)" or "None".
[[nodiscard]] std::string exit_code_text(const std::optional<std::int32_t>& code);

namespace testing {
// A fresh state (capability Unknown, nothing running) for the next test.
void reset_probe_state();
// The capability as it stands.
[[nodiscard]] Capability current_capability();
}  // namespace testing

}  // namespace vk::macos_hid_probe
