/*
 * Carries agent states from the listener thread to the keyboard. The listener's decisions queue
 * sequence-numbered payloads into LatestPayload, and a publisher thread takes them one at a time
 * and runs each through a retrying delivery on its own async runtime. A newest-sequence value is
 * set before the slot is filled and is shared by both sides: every delivery step compares its own
 * sequence against it and abandons work once a newer state was queued or its deadline passed.
 * Delivery prefers a connected non-Bluetooth HID collection and otherwise writes a BLE GATT
 * characteristic, with one process-wide lock keeping attempts apart. Stopping runs the runtime
 * shutdown before closing the slot, which ends the publisher loop.
 */
#include "agent_status/pipeline/publisher.hpp"

#include "agent_status/runtime_status.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

#include <algorithm>
#include <cctype>

namespace vk::agent_status {

namespace {

// Held for each attempt's device I/O, so two reports are never written at once.
async::Mutex<>& device_publish_lock() {
    // A function-local static, built on first use and shared by every delivery in the process.
    static async::Mutex<> lock;
    return lock;
}

// Checks the 8-4-4-4-12 layout: 36 characters, dashes at indexes 8, 13, 18 and 23, hex digits
// elsewhere. A dash at index 9 fails. The cast to unsigned char keeps isxdigit defined for
// negative char values.
bool uuid_parses(std::string_view uuid) {
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? uuid[i] != '-' : std::isxdigit(static_cast<unsigned char>(uuid[i])) == 0) return false;
    }
    return true;
}

// Wraps the message as a config AppError. Every caller in this file passes retryable false.
PublishFailed config_failure(std::string message, bool retryable) {
    return PublishFailed{error::AppError::config(std::move(message)), retryable};
}

}  // namespace

// ---------------------------------------------------------------- the slot

void LatestPayload::put(PendingPublish pending) { (void)m_slot.put(std::move(pending)); }

// run_publisher's loop ends on the first empty result.
std::optional<PendingPublish> LatestPayload::wait_and_take() { return m_slot.take(); }

// Claims a fresh sequence and makes it the newest without queuing a payload, so any delivery of an
// older sequence sees itself superseded. Anything still in the slot is dropped. Returns the
// sequence that was newest before, or nothing when that was 0.
std::optional<std::uint32_t> LatestPayload::supersede_without_publish() {
    const std::uint32_t seq = take_next_sequence();
    const std::uint32_t prev = m_newest.exchange(seq, std::memory_order_acq_rel);
    (void)m_slot.try_take_all();
    if (prev == 0) return std::nullopt;
    return prev;
}

// A closed slot means stop already ran, so repeats return at once. The action is moved out under
// the lock, so only the first caller gets it, and it runs outside the lock. It runs before close,
// so a delivery in progress is aborted before the loop sees the closed slot.
void LatestPayload::stop() {
    std::function<void()> action;
    {
        std::lock_guard lock(m_stop_mutex);
        if (m_slot.is_closed()) return;
        action = std::move(m_stop_action);
    }
    if (action) action();
    m_slot.close();
}

// An action set after the slot is closed is never run by stop. run_publisher still shuts its
// runtime down itself once its loop ends.
void LatestPayload::set_stop_action(std::function<void()> action) {
    std::lock_guard lock(m_stop_mutex);
    m_stop_action = std::move(action);
}

bool LatestPayload::stopped() const { return m_slot.is_closed(); }

// ---------------------------------------------------------------- decisions

void queue_publish(LatestPayload& latest, const PublishRequest& request, const time::Clock& clock) {
    PendingPublish pending = pending_publish(request, clock);
    // Stored before the slot is filled, so a running delivery sees it is stale.
    latest.set_newest_sequence(pending.sequence);
    // Marked pending before put makes the payload visible, so the pending mark always comes before
    // any result the delivery records for this sequence.
    mark_publish_pending_with_logical_projection(pending, LogicalProjection::project, clock);
    VK_LOG_INFO("Agent status queued state={}", agent_state_name(pending.state));
    latest.put(std::move(pending));
}

// A change in state or visible id publishes any non-idle state. An idle publishes only when the
// cleared scope names what is showing: last.source equals the cleared key, or the clear is
// session-wide and last.source starts with key + ":agent:". For example, a session-wide clear of
// "s1" publishes idle over "s1:agent:7" but not over "s10".
bool publish_decision_after_signal(LatestPayload& latest, const PublishRequest& next, PublishRequest& last,
                                   const std::optional<ClearedScope>& cleared, bool completion_pending,
                                   const time::Clock& clock) {
    bool publish = false;
    if (next.state != last.state || next.visible_id != last.visible_id) {
        if (next.state != AgentState::idle) {
            publish = true;
        } else if (cleared) {
            // An idle goes out only when what is showing was cleared explicitly.
            publish = last.source == cleared->key ||
                      (cleared->session_wide && last.source.starts_with(cleared->key + ":agent:"));
        }
    }
    // Without a publish, a non-idle state only updates the runtime logical state. An idle with no
    // completion waiting supersedes queued and in-flight work and reports the previous sequence.
    // An idle with a completion pending leaves runtime state and the slot as they are.
    if (publish) {
        queue_publish(latest, next, clock);
    } else if (next.state != AgentState::idle) {
        sync_runtime_logical_state(next, std::nullopt, clock);
    } else if (!completion_pending) {
        sync_runtime_logical_state(next, latest.supersede_without_publish(), clock);
    }
    // An unpublished idle does not replace last, so later states are still compared with the last
    // state decided for display.
    if (next.state != AgentState::idle || publish) last = next;
    return publish;
}

// There is no cleared-scope rule here: an idle never publishes after a timeout. A non-idle state
// publishes only on a change, and last follows every non-idle state.
bool publish_decision_after_timeout(LatestPayload& latest, const PublishRequest& next, PublishRequest& last,
                                    bool completion_pending, const time::Clock& clock) {
    bool publish = false;
    if (next.state != AgentState::idle) {
        if (next.state != last.state || next.visible_id != last.visible_id) {
            queue_publish(latest, next, clock);
            publish = true;
        } else {
            sync_runtime_logical_state(next, std::nullopt, clock);
        }
        last = next;
    } else if (!completion_pending) {
        sync_runtime_logical_state(next, latest.supersede_without_publish(), clock);
    }
    return publish;
}

// ---------------------------------------------------------------- delivery

async::Task<PublishAttempt> try_publish_to_keyboard(KeyboardLightLink& link, PendingPublish pending,
                                                    const LatestPayload* latest, time::Clock& clock) {
    // No admission value means the link imposes none, and the attempt goes on without a hold. An
    // error means another device user took precedence: the attempt counts as skipped rather than
    // failed, so the retry loop ends quietly. A granted hold is kept until the attempt returns.
    std::optional<Result<DeviceIoHold, std::string>> admission = co_await link.admit_device_io();
    DeviceIoHold hold;
    if (admission) {
        if (!*admission) {
            VK_LOG_DEBUG("Agent status sequence {} yielded to {}", pending.sequence, admission->error());
            co_return PublishAttempt{PublishSkipped{}};
        }
        hold = std::move(**admission);
    }
    const std::string name = link.preferred_device_name();
    // The lock is taken after admission and held until the attempt returns, so USB and BLE writes
    // from two attempts never overlap.
    async::Mutex<>::Guard device = co_await device_publish_lock().lock();

    // Holds what it reads, since the link's USB work may outlive this frame;
    // the slot and the clock outlive every delivery.
    const auto still_current = [sequence = pending.sequence, deadline = pending.deadline, latest, clock = &clock] {
        if (latest != nullptr && latest->newest_sequence() != sequence) return false;
        return !deadline || clock->now() < *deadline;
    };
    // The check runs only after the lock wait, because that wait can outlast the payload's
    // sequence or deadline. An absent deadline never expires.
    if (!still_current()) co_return PublishAttempt{PublishSkipped{}};

    Result<std::vector<LightLinkObservation>, std::string> seen = co_await link.observations();
    // Failing to list the link's observations is reported as non-retryable.
    if (!seen) co_return PublishAttempt{config_failure(std::string(NO_CONNECTION_CHECK) + seen.error(), false)};
    const auto present = [&](bool bluetooth) {
        return std::ranges::any_of(*seen, [&](const LightLinkObservation& o) {
            return o.connected && o.hid_collection && o.bluetooth == bluetooth;
        });
    };
    // USB is used when any connected HID collection is non-Bluetooth. still_current is handed to
    // write_usb so the write can stop midway, which is why the lambda copies its captures instead
    // of referring to this frame.
    if (present(false)) {
        auto write = link.write_usb(name, pending, std::function<bool()>(still_current));
        Result<UsbLightWrite, error::AppError> written = co_await std::move(write);
        if (!written) co_return PublishAttempt{PublishFailed{std::move(written.error()), true}};
        // Only a write error is retryable. no_channel becomes a non-retryable config failure.
        switch (*written) {
            case UsbLightWrite::written: co_return PublishAttempt{PublishDelivered{std::string(TRANSPORT_USB_HID)}};
            case UsbLightWrite::no_longer_current: co_return PublishAttempt{PublishSkipped{}};
            case UsbLightWrite::no_channel: co_return PublishAttempt{config_failure(std::string(NO_USB_CHANNEL), false)};
        }
    }
    // Without USB, BLE needs a connected Bluetooth HID collection, otherwise there is no keyboard
    // to reach.
    if (!present(true)) co_return PublishAttempt{config_failure(std::string(NO_KEYBOARD), false)};

    const std::string_view uuid = AGENT_STATE_GATT_CHARACTERISTIC;
    // The characteristic constant is validated on each attempt before any BLE acquisition.
    if (!uuid_parses(uuid)) {
        co_return PublishAttempt{config_failure(std::string(BAD_LIGHT_UUID) + "invalid length or character", false)};
    }
    Result<std::shared_ptr<BleLightSession>, BleAcquireFailure> acquired = co_await link.acquire_ble(
        name, std::string(BLE_LIGHT_PURPOSE), std::string(uuid), BLE_READINESS_TIMEOUT);
    if (!acquired) {
        co_return PublishAttempt{PublishFailed{std::move(acquired.error().error), acquired.error().retryable}};
    }
    std::shared_ptr<BleLightSession> session = std::move(*acquired);
    Result<std::uint8_t, error::AppError> properties = session->characteristic_properties(uuid, BLE_LIGHT_PURPOSE);
    if (!properties) {
        // The session is invalidated after the failed read before the attempt fails without retry.
        co_await session->invalidate_after_operation_error(properties.error());
        co_return PublishAttempt{PublishFailed{std::move(properties.error()), false}};
    }
    // A characteristic without the write property cannot take write_with_response, so the session
    // is dropped and the failure is a config error.
    if ((*properties & GATT_PROPERTY_WRITE) == 0) {
        co_await session->invalidate();
        co_return PublishAttempt{
            config_failure("RE Dedizoda '" + session->device_name() + "' 的 Agent 状态特征不支持带确认写入", false)};
    }
    // Checked again because BLE acquisition may take up to BLE_READINESS_TIMEOUT, during which a
    // newer state may arrive or the deadline may pass.
    if (!still_current()) co_return PublishAttempt{PublishSkipped{}};
    const auto report = agent_state_report(pending);
    Result<void, error::AppError> sent = co_await session->write_with_response(
        uuid, std::vector<std::uint8_t>(report.begin(), report.end()), std::string(BLE_LIGHT_WRITE_LABEL),
        BLE_WRITE_LIMIT);
    if (!sent) {
        co_await session->invalidate_after_operation_error(sent.error());
        co_return PublishAttempt{PublishFailed{std::move(sent.error()), false}};
    }
    co_return PublishAttempt{PublishDelivered{std::string(TRANSPORT_BLE_GATT)}};
}

// Attempt n first waits RETRY_DELAYS[n-1] (zero means no wait). A newer sequence, checked before
// each attempt and after each failure, ends the loop without recording a result, so runtime status
// shows only the newest state's outcome. A retryable failure marks the state retrying and
// continues unless it was the last delay. Otherwise it is recorded as an error: with three delays,
// a retryable failure on attempt 3 is recorded after 3 attempts. An empty RETRY_DELAYS records
// nothing.
async::Task<void> publish_to_keyboard_with_retry(KeyboardLightLink& link, PendingPublish pending,
                                                 const LatestPayload* latest, time::Clock& clock) {
    const auto superseded = [&] { return latest != nullptr && latest->newest_sequence() != pending.sequence; };
    for (std::size_t n = 1; n <= RETRY_DELAYS.size(); ++n) {
        const time::Duration delay = RETRY_DELAYS[n - 1];
        // The sleep runs on the given clock, so a manual clock controls retry timing.
        if (delay > time::Duration::zero()) co_await async::sleep_for(clock, delay);
        if (superseded()) {
            VK_LOG_DEBUG("Agent status sequence {} superseded by a newer state", pending.sequence);
            co_return;
        }
        PublishAttempt attempt = co_await try_publish_to_keyboard(link, pending, latest, clock);
        if (auto* delivered = std::get_if<PublishDelivered>(&attempt)) {
            mark_publish_result(pending.sequence, DeliveryState::delivered, delivered->transport, "", clock);
            VK_LOG_INFO("Agent status state={} sent to physical keyboard through {}", agent_state_name(pending.state),
                        delivered->transport);
            co_return;
        }
        if (std::holds_alternative<PublishSkipped>(attempt)) {
            VK_LOG_DEBUG("Agent status sequence {} expired or was superseded before device I/O", pending.sequence);
            co_return;
        }
        const PublishFailed& failed = std::get<PublishFailed>(attempt);
        std::string message = failed.error.display_text();
        if (superseded()) {
            VK_LOG_DEBUG("Agent status sequence {} failure superseded by a newer state", pending.sequence);
            co_return;
        }
        if (failed.retryable && n < RETRY_DELAYS.size()) {
            VK_LOG_DEBUG("Agent status device publish attempt {} failed; retrying: {}", n, message);
            mark_publish_retrying(pending.sequence, std::move(message));
            continue;
        }
        VK_LOG_WARN("Agent status device publish failed after {} attempts: {}", n, message);
        mark_publish_result(pending.sequence, DeliveryState::error, "", std::move(message), clock);
        co_return;
    }
}

void run_publisher(LatestPayload& latest, KeyboardLightLink& link, time::Clock& clock) {
    // One worker thread and two blocking threads. If creation fails, the function returns without
    // ever taking from the slot, so nothing queued is delivered by this thread.
    auto runtime = async::Runtime::create({.name = "agent-status-publisher-rt", .threads = 1, .blocking_threads = 2});
    if (!runtime) {
        VK_LOG_WARN("Agent status runtime unavailable: {}", runtime.error().text);
        return;
    }
    async::Runtime* rt = runtime->get();
    // Lets LatestPayload::stop shut the runtime down, aborting the block_on in progress.
    latest.set_stop_action([rt] { rt->shutdown(); });
    // Each payload, with all its retries, finishes before the next take. Newer payloads wait in
    // the slot meanwhile, and the running one keeps checking itself against the newest sequence.
    while (auto pending = latest.wait_and_take()) {
        (void)rt->block_on(publish_to_keyboard_with_retry(link, std::move(*pending), &latest, clock));
    }
    // Shuts down again here for the case where the loop ended without stop's action having run.
    rt->shutdown();
}

}  // namespace vk::agent_status
