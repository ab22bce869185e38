#pragma once
// The keyboard's vendor HID collection over USB is used by one management
// operation at a time: a process-wide lock, and a counter of the operations
// that hold or wait for it, through which the command listener is asked to
// step aside. Also: the refusal of device work during firmware work, the relay
// of the keyboard's own commands read by another owner of the channel, and the
// agent-state light written over USB beside them (without the lock).

#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_hid/reports.hpp"
#include "base/async/mailbox.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vk::ai_keyboard_hid {

inline constexpr std::string_view USB_LOCK_POISONED = "Vellumkey AI USB 管理通道锁已损坏，请重启 App";
inline constexpr std::string_view USB_MANAGEMENT_BUSY = "键盘 USB 管理通道正在执行其他操作，请稍后重试";

// Never destroyed: threads may use them until the process ends.
[[nodiscard]] sync::Mutex<>& usb_management_lock();
[[nodiscard]] std::atomic<std::uint64_t>& usb_management_requests();

// Ownership of the collection for one management operation. Letting it go
// unlocks (a holder unwinding from a fault poisons the lock for good) and then
// lowers the counter.
class UsbManagementGuard {
public:
    // Blocks its thread until the lock is free (run it on the blocking pool).
    [[nodiscard]] static Result<UsbManagementGuard, error::AppError> acquire();
    // Tries every 5 ms on `clock` until `max_wait` has passed.
    [[nodiscard]] static Result<UsbManagementGuard, error::AppError> acquire_for_firmware(
        time::Duration max_wait, time::Clock& clock = time::system_clock());

    UsbManagementGuard(UsbManagementGuard&& other) noexcept : m_guard(std::exchange(other.m_guard, std::nullopt)) {}
    UsbManagementGuard& operator=(UsbManagementGuard&&) = delete;
    UsbManagementGuard(const UsbManagementGuard&) = delete;
    ~UsbManagementGuard();

private:
    explicit UsbManagementGuard(sync::Mutex<>::Guard guard) : m_guard(std::move(guard)) {}
    // Empty once moved from: only the last owner unlocks and counts down.
    std::optional<sync::Mutex<>::Guard> m_guard;
};

// ---------------------------------------------------------------- the delivery queue

// The keyboard's commands waiting for the delivery thread; unbounded.
class AppCommandDeliveryQueue {
public:
    void push(AppCommand command);
    // Waits until there is something, then takes all of it in order.
    [[nodiscard]] std::deque<AppCommand> take_all();
    // The same, or none once `stop` is set and interrupt() was called.
    [[nodiscard]] std::optional<std::deque<AppCommand>> take_all_or_stop(const std::atomic<bool>& stop);
    void interrupt();
    // Takes what is there without waiting.
    [[nodiscard]] std::deque<AppCommand> try_take_all();
    [[nodiscard]] std::size_t size() const;

private:
    async::Mailbox<AppCommand> m_items{async::MailboxKeep::all};
};
// APP_COMMAND_DELIVERY: the process's one delivery queue, never destroyed
// (the producers and the delivery thread may use it until the process ends).
[[nodiscard]] AppCommandDeliveryQueue& app_command_delivery();

// A user command goes to the delivery queue (answered Ignored); everything
// else comes back unchanged.
[[nodiscard]] RoutedHidInput relay_routed_user_input(RoutedHidInput routed);
// One input report read by another owner of the channel: routed without a
// status read, its commands relayed, the rest logged or dropped.
void relay_usb_management_background_input(std::span<const std::uint8_t> report);

// ---------------------------------------------------------------- the agent light over USB

enum class AgentUsbPublish : std::uint8_t { Delivered, Stale, NoDevice };

// Opens the management collection without exclusive access, checks the
// request is still current, sends feature report 0x12. Blocking.
// One state for the keyboard's light as its 17-byte feature report (report id
// 0x12 and the 16 report bytes), with the instant past which it is stale.
struct AgentLightReport {
    std::array<std::uint8_t, 17> bytes{};
    std::optional<time::Instant> deadline;
};

// Opens the management collection without exclusive access, checks that the
// report is still current (deadline, `still_current` when given) and sends it.
// Blocking; takes no management guard.
[[nodiscard]] Result<AgentUsbPublish, error::AppError> publish_agent_status_via_usb_hid(
    std::string_view preferred_name, const AgentLightReport& report, const std::function<bool()>& still_current,
    time::Clock& clock = time::system_clock());

}  // namespace vk::ai_keyboard_hid
