#pragma once
// The recovery write: nothing reaches the flash unless the connected keyboard
// is still exactly the inspected one and the segments are still exactly the
// verified ones; from the first erase or write on, any failure is final for
// the process (phase blocked). Blocking, on one blocking-pool thread.

#include "base/sync/shared.hpp"
#include "esp_flasher/flasher.hpp"
#include "firmware_recovery/control.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string_view>

namespace vk::firmware_recovery {

struct RecoveryRunFailure {
    FirmwareUpdateCommandError error;
    bool write_started = false;
};

// Turns the flasher's per-segment callbacks into byte counts in the snapshot
// (published only while the operation is current).
class RecoveryProgress final : public esp_flasher::WriteProgress {
public:
    RecoveryProgress(sync::Shared<FirmwareRecoveryControl> control, std::uint64_t operation_id,
                     std::map<std::uint32_t, std::uint64_t> segment_sizes);

    void init(std::uint32_t address, unsigned steps) override;
    void update(unsigned step) override;
    void verifying() override;
    void finish() override;
    void publish(std::uint64_t completed, std::string_view message);

    [[nodiscard]] std::uint64_t total() const { return m_total; }

private:
    sync::Shared<FirmwareRecoveryControl> m_control;
    std::uint64_t m_operation_id;
    std::map<std::uint32_t, std::uint64_t> m_segment_sizes;
    std::uint64_t m_bytes_done = 0;
    std::uint64_t m_current_bytes = 0;
    std::uint64_t m_current_steps = 0;
    std::uint64_t m_total = 0;
};

// The flasher's whole-flash erase and multi-segment write, with their errors
// after the commit boundary.
[[nodiscard]] FirmwareResult<void> erase_all(esp_flasher::Connection& flasher);
[[nodiscard]] FirmwareResult<void> write_segments(esp_flasher::Connection& flasher,
                                                  std::span<const DownloadedBootstrapSegment> segments,
                                                  esp_flasher::WriteProgress& progress);

// Consumes the session (dropping it closes the serial port).
[[nodiscard]] Result<void, RecoveryRunFailure> run_recovery_write(FirmwareRecoverySession session,
                                                                  sync::Shared<FirmwareRecoveryControl> control);

}  // namespace vk::firmware_recovery
