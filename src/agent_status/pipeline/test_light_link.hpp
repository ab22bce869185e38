/*
 * A KeyboardLightLink whose answers come from public fields the test sets and which records each
 * call in public vectors and counters. An attempt begins at observations(), which stamps the
 * attempt time and runs the on_attempt hook. The nested BLE session holds a reference back to the
 * link, reads its property and write settings there, and counts its invalidations there. Tests
 * reset the fake by assigning a new one, which keeps the recording clock.
 */
#pragma once
// Test support: a keyboard link whose answers the test sets, recording what
// the publisher asked of it.

#include "agent_status/pipeline/light_link.hpp"
#include "base/async/task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vk::agent_status::testing {

class FakeLightLink final : public KeyboardLightLink {
public:
    // Scripting.
    std::optional<Result<DeviceIoHold, std::string>> admission;
    // The whole list is returned as one answer, unless observe_error is set.
    std::vector<LightLinkObservation> observed;
    std::optional<std::string> observe_error;
    UsbLightWrite usb_outcome = UsbLightWrite::written;
    // Checked before the still-current callback, so a failing write never asks whether the state
    // is current.
    std::optional<error::AppError> usb_error;
    std::optional<BleAcquireFailure> acquire_error;
    // The default that write-with-response writes accept.
    std::uint8_t properties = GATT_PROPERTY_WRITE;
    std::optional<error::AppError> properties_error;
    std::optional<error::AppError> write_error;
    // Runs at the start of each attempt, even when the observation is then scripted to fail.
    std::function<void()> on_attempt;
    // Not owned; the clock it points to must outlive the fake.
    time::Clock* clock = &time::system_clock();

    // Record.
    std::vector<time::Instant> attempt_times;
    std::vector<PendingPublish> usb_reports;
    std::vector<std::vector<std::uint8_t>> ble_writes;
    std::vector<std::string> ble_labels;
    std::vector<std::string> acquire_purposes;
    int invalidations = 0;
    int invalidations_after_error = 0;

    FakeLightLink() = default;
    // Moves every field except clock, so the clock chosen by record_with survives a reset with
    // FakeLightLink{}.
    FakeLightLink& operator=(FakeLightLink&& other) noexcept {
        admission = std::move(other.admission);
        observed = std::move(other.observed);
        observe_error = std::move(other.observe_error);
        usb_outcome = other.usb_outcome;
        usb_error = std::move(other.usb_error);
        acquire_error = std::move(other.acquire_error);
        properties = other.properties;
        properties_error = std::move(other.properties_error);
        write_error = std::move(other.write_error);
        on_attempt = std::move(other.on_attempt);
        attempt_times = std::move(other.attempt_times);
        usb_reports = std::move(other.usb_reports);
        ble_writes = std::move(other.ble_writes);
        ble_labels = std::move(other.ble_labels);
        acquire_purposes = std::move(other.acquire_purposes);
        invalidations = other.invalidations;
        invalidations_after_error = other.invalidations_after_error;
        return *this;
    }

    async::Task<std::optional<Result<DeviceIoHold, std::string>>> admit_device_io() override { co_return admission; }
    std::string preferred_device_name() override { return "Vellumkey AI"; }
    async::Task<Result<std::vector<LightLinkObservation>, std::string>> observations() override {
        // Stamped before any scripted failure, so failed attempts are timed too.
        attempt_times.push_back(m_clock_for_record().now());
        if (on_attempt) on_attempt();
        if (observe_error) co_return fail(*observe_error);
        co_return observed;
    }
    async::Task<Result<UsbLightWrite, error::AppError>> write_usb(std::string, PendingPublish pending,
                                                                  std::function<bool()> still_current) override {
        if (usb_error) co_return fail(*usb_error);
        // A stale state gives no_longer_current without recording a report.
        if (!still_current()) co_return UsbLightWrite::no_longer_current;
        // Only a written outcome records a report; no_channel and others record nothing.
        if (usb_outcome == UsbLightWrite::written) usb_reports.push_back(pending);
        co_return usb_outcome;
    }
    async::Task<Result<std::shared_ptr<BleLightSession>, BleAcquireFailure>> acquire_ble(
        std::string, std::string purpose, std::string, time::Duration) override {
        acquire_purposes.push_back(purpose);
        if (acquire_error) co_return fail(*acquire_error);
        // Each acquisition makes a new session bound to this link, which must therefore outlive
        // every session.
        co_return std::shared_ptr<BleLightSession>(std::make_shared<Session>(*this));
    }

    // Where attempt times are read; the publisher's clock by default.
    void record_with(time::Clock& c) { clock = &c; }

private:
    time::Clock& m_clock_for_record() { return *clock; }

    class Session final : public BleLightSession {
    public:
        explicit Session(FakeLightLink& link) : m_link(link) {}
        std::string device_name() const override { return "Vellumkey AI"; }
        Result<std::uint8_t, error::AppError> characteristic_properties(std::string_view, std::string_view) override {
            // A scripted properties error wins over the scripted properties; the service and
            // characteristic arguments are ignored.
            if (m_link.properties_error) return fail(*m_link.properties_error);
            return m_link.properties;
        }
        async::Task<Result<void, error::AppError>> write_with_response(std::string_view, std::vector<std::uint8_t> bytes,
                                                                       std::string label, time::Duration) override {
            // The label is recorded even for a failing write; the bytes only after success.
            m_link.ble_labels.push_back(label);
            if (m_link.write_error) co_return fail(*m_link.write_error);
            m_link.ble_writes.push_back(std::move(bytes));
            co_return Result<void, error::AppError>{};
        }
        async::Task<void> invalidate() override {
            ++m_link.invalidations;
            co_return;
        }
        async::Task<void> invalidate_after_operation_error(error::AppError) override {
            ++m_link.invalidations_after_error;
            co_return;
        }

    private:
        FakeLightLink& m_link;
    };
};

}  // namespace vk::agent_status::testing
