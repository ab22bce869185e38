/*
 * Defines the session's constructors, destructor and moves out of line, after the flasher header,
 * because the owning pointer to the forward-declared connection can only be destroyed or
 * reassigned where that type is complete.
 */
#include "firmware_recovery/session.hpp"

#include "esp_flasher/flasher.hpp"

namespace vk::firmware_recovery {

FirmwareRecoverySession::FirmwareRecoverySession() = default;
// Each argument is moved in, so the caller's connection pointer is left empty.
FirmwareRecoverySession::FirmwareRecoverySession(
    VerifiedBootstrapBundle b, InspectedRecoveryIdentity i, std::unique_ptr<esp_flasher::Connection> f,
    std::optional<firmware_update::FirmwareRepairAuthorization> a, std::uint64_t op)
    : bundle(std::move(b)), identity(std::move(i)), flasher(std::move(f)), authorization(std::move(a)),
      operation_id(op) {}
// Dropping the session drops the connection, which closes the serial port.
FirmwareRecoverySession::~FirmwareRecoverySession() = default;
FirmwareRecoverySession::FirmwareRecoverySession(FirmwareRecoverySession&&) noexcept = default;
FirmwareRecoverySession& FirmwareRecoverySession::operator=(FirmwareRecoverySession&&) noexcept = default;

}  // namespace vk::firmware_recovery
