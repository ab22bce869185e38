#pragma once
// The agent state publisher: the publish decision the listener applies to each
// new aggregate, the latest-wins slot between the listener and the publisher
// thread, and the delivery of one report to the keyboard's light over USB HID
// or BLE GATT under the process-wide device lock, with up to three attempts
// (at 0, 350 ms and 1 s). A slow or absent keyboard never holds up the
// listener; only the newest state is written, and none later than 30 s after
// it was decided.

#include "agent_status/pipeline/light_link.hpp"
#include "agent_status/reducer.hpp"
#include "agent_status/report/state_report.hpp"
#include "base/async/mailbox.hpp"
#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vk::agent_status {

inline constexpr std::string_view BLE_LIGHT_PURPOSE = "Agent 状态写入";
inline constexpr std::string_view BLE_LIGHT_WRITE_LABEL = "写入 Agent 状态 GATT 报文";
inline constexpr time::Duration BLE_READINESS_TIMEOUT = std::chrono::seconds(4);
inline constexpr time::Duration BLE_WRITE_LIMIT = std::chrono::seconds(5);
inline constexpr std::array<time::Duration, 3> RETRY_DELAYS{std::chrono::milliseconds(0),
                                                             std::chrono::milliseconds(350),
                                                             std::chrono::milliseconds(1000)};

inline constexpr std::string_view NO_CONNECTION_CHECK = "无法确认 Agent 状态灯的实体键盘连接: ";
inline constexpr std::string_view NO_KEYBOARD = "当前没有检测到已连接的 Vellumkey AI，已跳过 Agent 状态灯发送。";
inline constexpr std::string_view NO_USB_CHANNEL =
    "系统检测到 Vellumkey AI USB 连接，但没有可写入的 Agent 状态 HID 通道。";
inline constexpr std::string_view BAD_LIGHT_UUID = "解析 Agent 状态写入 UUID 失败: ";

// The slot between the listener and the publisher thread.
class LatestPayload {
public:
    // Makes `pending` the newest state and wakes the publisher (an unsent
    // older state is dropped).
    void put(PendingPublish pending);
    // Blocks until a state is there and takes it; none once stopped.
    [[nodiscard]] std::optional<PendingPublish> wait_and_take();
    // Makes every queued or running state stale without a new one; the
    // previous newest sequence, none when there was none.
    std::optional<std::uint32_t> supersede_without_publish();
    [[nodiscard]] std::uint32_t newest_sequence() const { return m_newest.load(std::memory_order_acquire); }
    void set_newest_sequence(std::uint32_t sequence) { m_newest.store(sequence, std::memory_order_release); }
    // Ends every wait (process exit), after running the stop action.
    void stop();
    // What stop() does first (the publisher's runtime shut down, so that a
    // delivery in flight ends at once).
    void set_stop_action(std::function<void()> action);
    [[nodiscard]] bool stopped() const;

private:
    async::Mailbox<PendingPublish> m_slot{async::MailboxKeep::latest};  // closed once stopped
    std::atomic<std::uint32_t> m_newest{0};
    std::mutex m_stop_mutex;  // guards the stop action
    std::function<void()> m_stop_action;
};

// Builds the report of `request`, makes it the newest and marks it pending.
void queue_publish(LatestPayload& latest, const PublishRequest& request, const time::Clock& clock);

// After a signal: answers whether a report was queued; `last` becomes the new
// aggregate when it is not idle or a report was queued.
bool publish_decision_after_signal(LatestPayload& latest, const PublishRequest& next, PublishRequest& last,
                                   const std::optional<ClearedScope>& cleared, bool completion_pending,
                                   const time::Clock& clock);
// After a time-out in which the reducer changed.
bool publish_decision_after_timeout(LatestPayload& latest, const PublishRequest& next, PublishRequest& last,
                                    bool completion_pending, const time::Clock& clock);

// One attempt's end.
struct PublishDelivered {
    std::string transport;
};
struct PublishSkipped {};
struct PublishFailed {
    error::AppError error;
    bool retryable = false;
};
using PublishAttempt = std::variant<PublishDelivered, PublishSkipped, PublishFailed>;

// One attempt: admission, device name, the device lock, still-current check,
// the keyboard's bus, then the USB or BLE write.
async::Task<PublishAttempt> try_publish_to_keyboard(KeyboardLightLink& link, PendingPublish pending,
                                                    const LatestPayload* latest, time::Clock& clock);
// Up to three attempts, the result recorded in the runtime status. Without a
// slot (the light test) nothing can supersede the state.
async::Task<void> publish_to_keyboard_with_retry(KeyboardLightLink& link, PendingPublish pending,
                                                 const LatestPayload* latest, time::Clock& clock);

// The publisher thread's body: takes each state and delivers it on a runtime
// of its own, one at a time, until the slot is stopped.
void run_publisher(LatestPayload& latest, KeyboardLightLink& link, time::Clock& clock);

}  // namespace vk::agent_status
