/*
 * Serialises management work on the keyboard's USB vendor collection through one process-wide
 * mutex and an atomic count of the operations that hold it or wait for it. UsbManagementGuard
 * raises the count before locking and lowers it only after unlocking, so the count cannot reach
 * zero while a holder still owns the lock. Commands the keyboard sends while another owner reads
 * the channel are routed and pushed onto one process-wide delivery queue, which a delivery thread
 * drains. The agent light is written as a feature report on a non-exclusive open, outside the
 * lock, once the report is found not to be stale.
 */
#include "ai_keyboard_hid/usb_management.hpp"

#include "ai_keyboard_hid/open.hpp"
#include "base/log/log.hpp"
#include "platform/hid.hpp"
#include "platform/platform.hpp"

#include <thread>

namespace vk::ai_keyboard_hid {

namespace {

constexpr std::string_view AGENT_PUBLISHER_LABEL = "Agent status USB HID publisher";
// Poll interval for acquire_for_firmware; with a 1 s max_wait this gives about 200 tries on the
// clock before the busy refusal.
constexpr auto FIRMWARE_POLL = std::chrono::milliseconds(5);

}  // namespace

sync::Mutex<>& usb_management_lock() {
    // USB_MANAGEMENT_LOCK: the keyboard's vendor collection, one management operation at a time.
    static auto* const USB_MANAGEMENT_LOCK = new sync::Mutex<>();
    return *USB_MANAGEMENT_LOCK;
}

std::atomic<std::uint64_t>& usb_management_requests() {
    // USB_MANAGEMENT_REQUESTS: the operations holding or waiting for that lock; the listener steps aside while nonzero.
    static auto* const USB_MANAGEMENT_REQUESTS = new std::atomic<std::uint64_t>(0);
    return *USB_MANAGEMENT_REQUESTS;
}

Result<UsbManagementGuard, error::AppError> UsbManagementGuard::acquire() {
    auto& requests = usb_management_requests();
    // Counted before blocking, so the listener sees this request while it is still waiting for the
    // lock, not only once it holds it.
    requests.fetch_add(1);
    auto guard = usb_management_lock().lock();
    // A poisoned lock fails this call. The increment is undone here because no guard exists whose
    // destructor would lower it.
    if (!guard) {
        requests.fetch_sub(1);
        return fail(error::AppError::config(std::string(USB_LOCK_POISONED)));
    }
    // The count stays raised; the returned guard's destructor lowers it.
    return UsbManagementGuard(std::move(*guard));
}

Result<UsbManagementGuard, error::AppError> UsbManagementGuard::acquire_for_firmware(time::Duration max_wait,
                                                                                   time::Clock& clock) {
    auto& requests = usb_management_requests();
    requests.fetch_add(1);
    // The deadline is fixed once from the injected clock, so a manual clock can drive the whole
    // wait.
    const auto deadline = clock.now() + max_wait;
    while (true) {
        // try_lock does not block, and its error tells a poisoned lock apart from one that is
        // merely held.
        auto guard = usb_management_lock().try_lock();
        if (guard) return UsbManagementGuard(std::move(*guard));
        if (guard.error().is_poisoned()) {
            requests.fetch_sub(1);
            return fail(error::AppError::config(std::string(USB_LOCK_POISONED)));
        }
        // Checked after a failed try, so a zero max_wait still makes one attempt before refusing
        // with the busy text.
        if (clock.now() >= deadline) {
            requests.fetch_sub(1);
            return fail(error::AppError::config(std::string(USB_MANAGEMENT_BUSY)));
        }
        clock.sleep_for(FIRMWARE_POLL);
    }
}

UsbManagementGuard::~UsbManagementGuard() {
    // A moved-from guard holds nothing, so it neither unlocks nor lowers the count a second time.
    if (!m_guard) return;
    // Unlocked first (poisoned when unwinding), then the counter goes down.
    m_guard.reset();
    usb_management_requests().fetch_sub(1);
}

// ---------------------------------------------------------------- the delivery queue

void AppCommandDeliveryQueue::push(AppCommand command) { (void)m_items.put(std::move(command)); }

std::deque<AppCommand> AppCommandDeliveryQueue::take_all() {
    // The stop predicate is always false, so this call waits only for items and never for a stop.
    return *m_items.take_all_unless([] { return false; });  // never closed
}

std::optional<std::deque<AppCommand>> AppCommandDeliveryQueue::take_all_or_stop(const std::atomic<bool>& stop) {
    return m_items.take_all_unless([&] { return stop.load(); });
}

void AppCommandDeliveryQueue::interrupt() { m_items.wake(); }

std::deque<AppCommand> AppCommandDeliveryQueue::try_take_all() { return m_items.try_take_all(); }

std::size_t AppCommandDeliveryQueue::size() const { return m_items.size(); }

AppCommandDeliveryQueue& app_command_delivery() {
    static auto* const APP_COMMAND_DELIVERY = new AppCommandDeliveryQueue();
    return *APP_COMMAND_DELIVERY;
}

RoutedHidInput relay_routed_user_input(RoutedHidInput routed) {
    // Only user commands are diverted. The caller then gets Ignored in place of the command it
    // would otherwise act on.
    if (auto* user = std::get_if<routed::User>(&routed)) {
        app_command_delivery().push(std::move(user->command));
        return routed::Ignored{};
    }
    return routed;
}

void relay_usb_management_background_input(std::span<const std::uint8_t> report) {
    auto routed = route_live_hid_input(report);
    // A report that fails to route is logged only at debug level and then dropped.
    if (!routed) {
        VK_LOG_DEBUG("USB 音效同步期间忽略其他 HID 数据: {}", routed.error());
        return;
    }
    auto rest = relay_routed_user_input(std::move(*routed));
    // Config acks read here are recorded and invalid commands are logged as warnings; every other
    // routed result is dropped.
    if (const auto* ack = std::get_if<routed::ConfigAck>(&rest)) {
        record_hid_config_ack(ack->ack);
    } else if (const auto* invalid = std::get_if<routed::Invalid>(&rest)) {
        VK_LOG_WARN("⚠️ USB 音效同步期间忽略无效键盘指令: {}", invalid->error);
    }
}

// ---------------------------------------------------------------- the agent light over USB

Result<AgentUsbPublish, error::AppError> publish_agent_status_via_usb_hid(std::string_view preferred_name,
                                                                         const AgentLightReport& report,
                                                                         const std::function<bool()>& still_current,
                                                                         time::Clock& clock) {
    // Each call creates a fresh HID context. Exclusive open is turned off so the device can be
    // opened while another handle has it.
    auto context = platform::hid().create_context();
    if (!context) {
        return fail(error::AppError::config("初始化 Agent 状态 HID 设备列表失败: " + context.error().text));
    }
    (*context)->set_open_exclusive(platform::HidExclusive::off);
    auto opened =
        open_ai_keyboard_hid_matching(**context, is_ai_keyboard_usb_vendor_control, preferred_name, AGENT_PUBLISHER_LABEL);
    // Any failure to open is reported as NoDevice, not as an error.
    if (!opened) return AgentUsbPublish::NoDevice;
    // Checked after opening, because the open can take long enough for the report to be
    // superseded. A report without a deadline never expires by time, and an empty still_current is
    // not consulted.
    const bool expired = report.deadline && clock.now() > *report.deadline;
    if (expired || (still_current && !still_current())) return AgentUsbPublish::Stale;
    // Only a failed send is returned as an error, with the device's text appended.
    if (auto sent = opened->device->send_feature_report(report.bytes); !sent) {
        return fail(error::AppError::config("写入 Agent 状态 USB HID 报文失败: " + sent.error().text));
    }
    return AgentUsbPublish::Delivered;
}

}  // namespace vk::ai_keyboard_hid
