/*
 * Links the agent-status publisher to the physical keyboard inside the application and builds the
 * status listener's environment. probe_light_observations turns presence-probe results into
 * LightLinkObservation records, which ApplicationLightLink hands to the publisher.
 * ApplicationLightLink gates device I/O through the app state's admission, runs USB feature writes
 * on the blocking pool and wraps device-manager BLE sessions in GattLightSession. A
 * GattLightSession write needs characteristic_properties to have succeeded first, because that
 * call caches the characteristic. test_agent_status_light lets one manual light test run at a time
 * through a process-wide async mutex.
 */
#include "app/agent_light.hpp"

#include "agent_integration/bridge_target.hpp"
#include "agent_status/local_request.hpp"
#include "agent_status/port_key.hpp"
#include "agent_status/report/state_report.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_hid/usb_management.hpp"
#include "base/async/mutex.hpp"
#include "base/async/run_blocking.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "config/load.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vk::app {

namespace {

using agent_status::BleAcquireFailure;
using agent_status::BleLightSession;
using agent_status::DeviceIoHold;
using agent_status::LightLinkObservation;
using agent_status::PendingPublish;
using agent_status::UsbLightWrite;
using error::AppError;

}  // namespace

// The presence probe's collections as the publisher weighs them.
async::Task<Result<std::vector<LightLinkObservation>, std::string>> probe_light_observations() {
    // A failed probe passes its error string up unchanged; an empty device list is a success with
    // no entries.
    auto probed = co_await ai_keyboard_connection::query_connected_hid_observations();
    if (!probed) co_return fail(std::move(probed.error()));
    std::vector<LightLinkObservation> seen;
    seen.reserve(probed->size());
    for (const ai_keyboard_connection::DeviceObservation& o : *probed) {
        // Only the Bluetooth transport sets the flag; every other transport is recorded as not
        // Bluetooth.
        seen.push_back({.connected = o.connected,
                        .hid_collection = o.hid_collection,
                        .bluetooth = o.transport == ai_keyboard_connection::AiKeyboardConnectionTransport::Bluetooth});
    }
    co_return seen;
}

namespace {

// The session sits in an optional so that invalidation can move it out once; calls made after that
// see no session.
class GattLightSession final : public BleLightSession {
public:
    explicit GattLightSession(ai_keyboard_device::AiKeyboardBleSession session) : m_session(std::move(session)) {}

    std::string device_name() const override { return m_session ? m_session->device_name() : std::string(); }

    // Resolves the characteristic and caches it in m_characteristic for write_with_response. An
    // unparsable UUID or an already invalidated session gives a config error naming the UUID. The
    // caller gets the raw property bits.
    Result<std::uint8_t, AppError> characteristic_properties(std::string_view uuid, std::string_view purpose) override {
        auto parsed = tidewire::Uuid::parse(uuid);
        if (!parsed || !m_session) return fail(AppError::config(std::string("no characteristic ") + std::string(uuid)));
        auto c = m_session->required_characteristic_after_acquire(*parsed, purpose);
        if (!c) return fail(std::move(c.error()));
        m_characteristic = *c;
        return c->properties.bits;
    }

    async::Task<Result<void, AppError>> write_with_response(std::string_view, std::vector<std::uint8_t> bytes,
                                                            std::string label, time::Duration limit) override {
        // The UUID argument is ignored: the write goes to the characteristic cached by
        // characteristic_properties.
        if (!m_session || !m_characteristic) co_return fail(AppError::config(label + " 失败: no characteristic"));
        tidewire::Peripheral peripheral = m_session->peripheral();
        time::Clock& clock = time::system_clock();
        // An empty outer result means the limit expired. The message gives the limit rounded down
        // to whole seconds, so a 1500 ms limit reports 1.
        auto written = co_await async::timeout(
            clock, limit, peripheral.write(*m_characteristic, std::move(bytes), tidewire::api::WriteType::WithResponse));
        if (!written) {
            co_return fail(AppError::config(fmt::format(
                "{} 超时（{} 秒）", label, std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
        }
        // The inner result is the peripheral's own write outcome. Its error is folded into a
        // config error that carries the label.
        auto result = std::move(*written);
        if (!result) co_return fail(AppError::config(fmt::format("{} 失败: {}", label, result.error().display())));
        co_return Result<void, AppError>{};
    }

    // The session is moved out and m_session cleared before awaiting. Calls arriving while
    // invalidation is in flight therefore find no session, and a second invalidate returns at
    // once.
    async::Task<void> invalidate() override {
        if (!m_session) co_return;
        auto session = std::move(*m_session);
        m_session.reset();
        co_await std::move(session).invalidate();
    }

    // Uses the same move-out-first order as invalidate, but hands the operation error to the
    // session's own invalidation.
    async::Task<void> invalidate_after_operation_error(AppError error) override {
        if (!m_session) co_return;
        auto session = std::move(*m_session);
        m_session.reset();
        co_await std::move(session).invalidate_after_operation_error(std::move(error));
    }

private:
    std::optional<ai_keyboard_device::AiKeyboardBleSession> m_session;
    std::optional<tidewire::api::Characteristic> m_characteristic;
};

class ApplicationLightLink final : public agent_status::KeyboardLightLink {
public:
    ApplicationLightLink(shell::App* app, LightObservationSource observations)
        : m_app(app), m_observations(std::move(observations)) {}

    // With no app, or no AppState in it, the result is nullopt and no hold is taken. Otherwise it
    // waits on the keyboard device-I/O admission, and a refusal becomes its label string. The
    // guard goes into a shared_ptr, so the hold lasts while any copy of the DeviceIoHold lives.
    async::Task<std::optional<Result<DeviceIoHold, std::string>>> admit_device_io() override {
        std::shared_ptr<state::AppState> app_state = m_app != nullptr ? m_app->state<state::AppState>() : nullptr;
        if (!app_state) co_return std::nullopt;
        const state::KeyboardDeviceIoAdmission admission = app_state->keyboard_device_io_admission();
        auto guard = co_await admission.acquire();
        if (!guard) {
            co_return Result<DeviceIoHold, std::string>(
                fail(std::string(state::device_io_refusal_label(guard.error()))));
        }
        co_return Result<DeviceIoHold, std::string>(std::make_shared<state::DeviceIoGuard>(std::move(*guard)));
    }

    // The config is loaded on every call, so a changed device name applies to the next publish.
    std::string preferred_device_name() override { return config::load_config().ai_keyboard.device_name; }

    async::Task<Result<std::vector<LightLinkObservation>, std::string>> observations() override {
        Result<std::vector<LightLinkObservation>, std::string> seen = co_await m_observations();
        co_return seen;
    }

    async::Task<Result<UsbLightWrite, AppError>> write_usb(std::string preferred_name, PendingPublish pending,
                                                           std::function<bool()> still_current) override {
        // hidapi's enumeration, open and feature write block: the blocking
        // pool carries them, so no runtime worker waits on the device.
        auto job = [name = std::move(preferred_name), pending = std::move(pending),
                    still_current = std::move(still_current)]() -> Result<UsbLightWrite, AppError> {
            // The feature report is derived from `pending`, and the same deadline travels with it.
            ai_keyboard_hid::AgentLightReport report{agent_status::agent_state_usb_feature_report(pending),
                                                     pending.deadline};
            // still_current is passed into the HID write so that a publish superseded mid-write
            // comes back as Stale rather than Delivered.
            auto written = ai_keyboard_hid::publish_agent_status_via_usb_hid(name, report, still_current);
            if (!written) return fail(std::move(written.error()));
            switch (*written) {
                case ai_keyboard_hid::AgentUsbPublish::Delivered: return UsbLightWrite::written;
                case ai_keyboard_hid::AgentUsbPublish::Stale: return UsbLightWrite::no_longer_current;
                case ai_keyboard_hid::AgentUsbPublish::NoDevice: return UsbLightWrite::no_channel;
            }
            // Reached only for a value outside the three enumerators; it is treated as having no
            // channel.
            return UsbLightWrite::no_channel;
        };
        // The second lambda turns an abnormal end of the blocking job into an internal error that
        // carries its text.
        auto ran = async::run_blocking(std::move(job), [](std::string text) {
            return AppError::internal("Agent 状态 USB HID 任务意外结束：" + text);
        });
        Result<UsbLightWrite, AppError> written = co_await std::move(ran);
        co_return written;
    }

    async::Task<Result<std::shared_ptr<BleLightSession>, BleAcquireFailure>> acquire_ble(
        std::string preferred_name, std::string purpose, std::string characteristic_uuid,
        time::Duration readiness_timeout) override {
        auto uuid = tidewire::Uuid::parse(characteristic_uuid);
        if (!uuid) {
            co_return fail(BleAcquireFailure{
                AppError::config("解析 Agent 状态写入 UUID 失败: " + characteristic_uuid), false});
        }
        auto session = co_await ai_keyboard_device::ai_keyboard_device_manager()->acquire(
            readiness_timeout, std::move(preferred_name), std::move(purpose), *uuid);
        if (!session) co_return fail(BleAcquireFailure{std::move(session.error().error), session.error().transient});
        co_return std::shared_ptr<BleLightSession>(std::make_shared<GattLightSession>(std::move(*session)));
    }

private:
    // m_app may be null and is not owned here.
    shell::App* m_app;
    LightObservationSource m_observations;
};

// At most one light test at a time; a second one answers the status at once.
async::Mutex<>& manual_light_test_lock() {
    // A function-local static, created on first use and shared by every caller.
    static async::Mutex<> lock;
    return lock;
}

}  // namespace

std::shared_ptr<agent_status::KeyboardLightLink> application_light_link(shell::App* app,
                                                                        LightObservationSource observations) {
    return std::make_shared<ApplicationLightLink>(app, std::move(observations));
}

// The port is read once, when the environment is built. The provider check and the port key are
// evaluated each time they are called. show_main_window captures `app` by reference and posts to
// the main thread, so `app` must outlive the environment.
agent_status::ListenerEnvironment full_application_listener_environment(shell::App& app) {
    agent_status::ListenerEnvironment env;
    env.bridge = false;
    env.port = agent_status::agent_port_setting();
    env.is_provider_enabled = [](std::string_view provider) {
        return agent_integration::is_agent_provider_enabled(provider, agent_integration::current_executable());
    };
    env.show_main_window = [&app] { (void)app.run_on_main_thread([&app] { tray::show_main_window(app); }); };
    env.port_key = [] { return agent_status::agent_port_key(); };
    return env;
}

agent_status::ListenerEnvironment bridge_listener_environment(shell::App& app) {
    // Starting from the full environment keeps the port, provider check and port key identical.
    // Only the bridge flag, "show" and exit differ.
    agent_status::ListenerEnvironment env = full_application_listener_environment(app);
    env.bridge = true;
    env.show_main_window = nullptr;
    env.request_exit = [&app] { (void)app.run_on_main_thread([&app] { app.exit(0); }); };
    return env;
}

async::Task<Result<agent_status::AgentRuntimeStatus, std::string>> test_agent_status_light(
    agent_status::KeyboardLightLink& link) {
    // try_lock does not wait. While another test holds the lock, the current runtime status is
    // returned as a success.
    auto held = manual_light_test_lock().try_lock();
    if (!held) co_return agent_status::get_agent_runtime_status();
    const agent_status::PublishRequest request{"manual_light_test", 1, agent_status::AGENT_STATE_DISPLAY_MS,
                                               agent_status::AgentState::waiting_user};
    const PendingPublish pending = agent_status::pending_publish(request);
    time::Clock& clock = time::system_clock();
    // The publish is marked pending, with the logical projection kept, before it is sent, so the
    // runtime status reflects it during the retries.
    agent_status::mark_publish_pending_with_logical_projection(pending, agent_status::LogicalProjection::keep, clock);
    co_await agent_status::publish_to_keyboard_with_retry(link, pending, nullptr, clock);
    agent_status::AgentRuntimeStatus status = agent_status::get_agent_runtime_status();
    // Only an error recorded for this test's own sequence fails the call. If a later publish has
    // moved lastSequence on, the status is returned as a success.
    if (status.lastSequence == pending.sequence && status.deliveryState == agent_status::DeliveryState::error) {
        co_return fail(status.lastDeliveryError);
    }
    co_return status;
}

}  // namespace vk::app
