/*
 * Chooses the carrier a speaker command uses and reopens a failed Wi-Fi link.
 * require_present_carrier asks for USB, starts the keyboard's Wi-Fi control listener when it is
 * missing and configured, polls the endpoint snapshot until Ready or the deadline, and asks for
 * USB again. It then leaves the choice to select_speaker_assets_carrier, a pure function over the
 * USB answer and the snapshot. reopen_wifi_link polls on the same clock for a Ready endpoint of a
 * different listener epoch and opens a link to it.
 */
#include "speaker_assets_commands/carrier.hpp"

#include "ai_keyboard_connection/connection.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "config/load.hpp"
#include "speaker_assets_transport/wifi_link.hpp"
#include "state/app_state.hpp"

#include <algorithm>

namespace vk::speaker_assets_commands {

using ai_keyboard_audio::SpeakerWifiEndpointAvailability;
using error::AppError;
using error::ReportableError;
using error::UserFacingErrorCode;

namespace {

// An absent snapshot counts as not ready, and so does any availability other than ready.
bool ready(const std::optional<SpeakerWifiEndpointPresence>& snapshot) {
    return snapshot && snapshot->availability == SpeakerWifiEndpointAvailability::ready;
}

}  // namespace

Result<SpeakerCarrier, ReportableError> select_speaker_assets_carrier(
    bool usb_present, const std::optional<SpeakerWifiEndpointPresence>& snapshot) {
    // USB is chosen whenever it is present, even when a Ready endpoint exists, and it carries no
    // endpoint.
    if (usb_present) return SpeakerCarrier{SpeakerAssetsTransportKind::usb, std::nullopt};
    if (!snapshot) {
        return fail(ReportableError(UserFacingErrorCode::speaker_carrier_unavailable,
                                    std::string(carrier_text::NO_CARRIER_DETAIL)));
    }
    // A snapshot that is present but not Ready, such as busy, gives its own error and is never
    // used as a carrier.
    if (!ready(snapshot)) {
        return fail(ReportableError(UserFacingErrorCode::speaker_wifi_busy, std::string(carrier_text::BUSY_DETAIL)));
    }
    return SpeakerCarrier{SpeakerAssetsTransportKind::wifi, snapshot};
}

async::Task<void> start_listener_if_configured(state::AppState& state) {
    sync::Shared<ai_keyboard_audio::KeyboardAudioControl> control = state.keyboard_audio;
    // The Shared handle is copied into the job, so the control stays alive for as long as the
    // blocking start runs.
    auto job = async::shared_runtime().blocking().spawn([control]() mutable {
        if (ai_keyboard_audio::speaker_wifi_listener_is_active(*control)) return;
        const config::AppConfig stored = config::load_config();
        if (!ai_keyboard_audio::keyboard_microphone_is_configured(stored.ai_keyboard)) return;
        ai_keyboard_audio::start_keyboard_wifi_control_listener(*control, stored.ai_keyboard);
    });
    auto join = job.join();
    auto joined = co_await std::move(join);
    // A job that ended abnormally is only logged; the caller goes on as if no listener had been
    // started.
    if (!joined) VK_LOG_WARN("启动键盘 Wi-Fi 控制监听的任务意外结束：{}", joined.error().text);
}

async::Task<Result<SpeakerCarrier, AppError>> require_present_carrier(state::AppState& state) {
    ai_keyboard_audio::KeyboardAudioControl& audio = *state.keyboard_audio;
    time::Clock& clock = *audio.clock;

    // A failed query is a Config error carrying the query's text, and USB present ends the choice
    // at once.
    auto usb = co_await ai_keyboard_connection::query_present_ai_keyboard_usb();
    if (!usb) co_return fail(AppError::config(std::string(carrier_text::USB_QUERY_FAILED) + usb.error()));
    if (*usb) co_return SpeakerCarrier{SpeakerAssetsTransportKind::usb, std::nullopt};

    auto snapshot = ai_keyboard_audio::speaker_wifi_endpoint_presence_snapshot(audio);
    // Only a missing snapshot with no listener triggers a start. A busy snapshot means a listener
    // is already running.
    if (!snapshot && !ai_keyboard_audio::speaker_wifi_listener_is_active(audio)) {
        co_await start_listener_if_configured(state);
    }
    // Waiting happens only when a listener is active to publish Ready. Without one, the snapshot
    // read before is used as it is. The last sleep is cut to the time left, so the loop stops at
    // the 9 s deadline with at most about 180 polls of 50 ms.
    if (!ready(snapshot) && ai_keyboard_audio::speaker_wifi_listener_is_active(audio)) {
        const time::Instant deadline = clock.now() + CARRIER_WAIT;
        snapshot = ai_keyboard_audio::speaker_wifi_endpoint_presence_snapshot(audio);
        while (!ready(snapshot) && clock.now() < deadline) {
            co_await async::sleep_for(clock, std::min<time::Duration>(CARRIER_STEP, deadline - clock.now()));
            snapshot = ai_keyboard_audio::speaker_wifi_endpoint_presence_snapshot(audio);
        }
    }

    // USB is asked again because the keyboard may have been plugged in during the wait. USB then
    // wins over whatever snapshot was found.
    auto again = co_await ai_keyboard_connection::query_present_ai_keyboard_usb();
    if (!again) co_return fail(AppError::config(std::string(carrier_text::USB_REQUERY_FAILED) + again.error()));
    auto chosen = select_speaker_assets_carrier(*again, snapshot);
    if (!chosen) co_return fail(AppError::user_facing(std::move(chosen.error())));
    co_return std::move(*chosen);
}

async::Task<Result<std::unique_ptr<SpeakerAssetsLink>, ReportableError>> reopen_wifi_link(
    state::AppState& state, std::optional<ListenerEpoch> previous) {
    ai_keyboard_audio::KeyboardAudioControl& audio = *state.keyboard_audio;
    time::Clock& clock = *audio.clock;
    // Starts the listener first, so that a new listener epoch has a chance to appear within the
    // wait.
    if (!ai_keyboard_audio::speaker_wifi_listener_is_active(audio)) co_await start_listener_if_configured(state);

    // Nine seconds at 250 ms steps allows about 36 attempts. The first pass always runs, even if
    // the deadline has already gone by.
    const time::Instant deadline = clock.now() + REOPEN_WAIT;
    std::optional<speaker_assets_protocol::SpeakerAssetsSyncError> last_error;
    while (true) {
        auto snapshot = ai_keyboard_audio::speaker_wifi_endpoint_presence_snapshot(audio);
        // An endpoint of the failed link's listener epoch is not one to go back to.
        if (ready(snapshot) && (!previous || snapshot->listener_epoch_nonce != *previous)) {
            auto opened = co_await speaker_assets_transport::SpeakerAssetsWifiLink::open(*snapshot, clock);
            // A failed open is remembered, and the same endpoint is tried again on the next pass,
            // because `previous` does not change.
            if (opened) co_return std::unique_ptr<SpeakerAssetsLink>(std::move(*opened));
            VK_LOG_WARN("重新连接键盘 Wi-Fi 音效通道失败：{}", opened.error().debug_text());
            last_error = std::move(opened.error());
        }
        if (clock.now() >= deadline) break;
        co_await async::sleep_for(clock, std::min<time::Duration>(REOPEN_STEP, deadline - clock.now()));
    }
    // Only the last open failure is logged. The caller gets the generic recovery failure either
    // way.
    if (last_error) VK_LOG_WARN("键盘 Wi-Fi 音效通道在恢复期限内仍无法连接：{}", last_error->debug_text());
    co_return fail(ReportableError(UserFacingErrorCode::speaker_wifi_recovery_failed,
                                   std::string(carrier_text::RECOVERY_FAILED_DETAIL)));
}

}  // namespace vk::speaker_assets_commands
