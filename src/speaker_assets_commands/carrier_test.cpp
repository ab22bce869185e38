/*
 * Exercises the carrier choice and the mapping of speaker errors to user-facing errors. A table
 * drives select_speaker_assets_carrier over every combination of USB and snapshot. A second table
 * checks speaker_sync_error, speaker_wifi_open_error and speaker_operation_failure, including the
 * log lines they write, captured at warn level.
 */
#include "speaker_assets_commands/carrier.hpp"
#include "speaker_assets_commands/errors.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

namespace vk::speaker_assets_commands {
namespace {

using ai_keyboard_audio::SpeakerWifiEndpointAvailability;
using error::UserFacingErrorCode;

// A Wi-Fi endpoint on loopback port 5000 with a fixed epoch. Only the availability differs between
// cases.
SpeakerWifiEndpointPresence endpoint(SpeakerWifiEndpointAvailability availability) {
    SpeakerWifiEndpointPresence e;
    e.speaker_address = {net::IPV4_LOOPBACK, 5000};
    e.listener_epoch_nonce.fill(0xB2);
    e.availability = availability;
    return e;
}

TEST(SpeakerCarrierChoice, UsbFirstThenOnlyAReadyEndpoint) {
    const auto ready = endpoint(SpeakerWifiEndpointAvailability::ready);
    const auto busy = endpoint(SpeakerWifiEndpointAvailability::busy);
    struct Case {
        bool usb;
        std::optional<SpeakerWifiEndpointPresence> snapshot;
        std::optional<SpeakerAssetsTransportKind> carrier;
        UserFacingErrorCode code;
        std::string_view detail;
    };
    // USB wins with or without a snapshot, and its result has no endpoint. Wi-Fi needs a Ready
    // snapshot, and the result carries it. No snapshot and a busy snapshot each give their own
    // code and detail text.
    const Case cases[] = {
        {true, ready, SpeakerAssetsTransportKind::usb, {}, ""},
        {true, std::nullopt, SpeakerAssetsTransportKind::usb, {}, ""},
        {false, ready, SpeakerAssetsTransportKind::wifi, {}, ""},
        {false, std::nullopt, std::nullopt, UserFacingErrorCode::speaker_carrier_unavailable,
         carrier_text::NO_CARRIER_DETAIL},
        {false, busy, std::nullopt, UserFacingErrorCode::speaker_wifi_busy, carrier_text::BUSY_DETAIL},
    };
    for (const auto& c : cases) {
        const auto r = select_speaker_assets_carrier(c.usb, c.snapshot);
        if (c.carrier) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->transport, *c.carrier);
            // The endpoint is set exactly when the transport is Wi-Fi.
            EXPECT_EQ(r->endpoint.has_value(), *c.carrier == SpeakerAssetsTransportKind::wifi);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), c.code);
            EXPECT_EQ(r.error().technical_detail(), c.detail);
        }
    }
    // The user message for an unavailable carrier is shorter than the technical detail and points
    // to resyncing the network settings.
    EXPECT_EQ(error::user_message(UserFacingErrorCode::speaker_carrier_unavailable),
              "未检测到可用的 USB 或 Wi-Fi 音效通道。请连接 USB，或重新同步键盘网络设置后重试。");
}

TEST(SpeakerErrors, SyncErrorsAndCommandErrorsAsThePageSeesThem) {
    // Captures warnings so that the error mappers' log lines can be checked.
    log::ScopedCapture log{log::Level::warn};
    using E = SpeakerAssetsSyncError;
    struct Case {
        E error;
        UserFacingErrorCode code;
    };
    // Transport, unknown-commit and unsupported-device errors get codes of their own. Device
    // status, contract and bundle errors all fall back to operation_failed.
    const Case cases[] = {
        {E::transport("链路断了"), UserFacingErrorCode::speaker_transfer_failed},
        {E::commit_outcome_unknown({0, 1, {}}, "链路断了"), UserFacingErrorCode::speaker_commit_outcome_unknown},
        {E::unsupported_device(), UserFacingErrorCode::speaker_firmware_unsupported},
        {E::device_status(speaker_assets_protocol::SpeakerAssetsStatus::busy), UserFacingErrorCode::operation_failed},
        {E::device_contract("不一致"), UserFacingErrorCode::operation_failed},
        {E::bundle(speaker_assets_protocol::DeviceSoundBundleError::empty_audio), UserFacingErrorCode::operation_failed},
    };
    for (const auto& c : cases) {
        const auto r = speaker_sync_error(c.error);
        EXPECT_EQ(r.code(), c.code) << c.error.debug_text();
        // Whatever the code, the technical detail is the sync error's display text.
        EXPECT_EQ(r.technical_detail(), c.error.display_text());
    }
    EXPECT_TRUE(log.sink().contains("键盘音效同步失败：Transport("));
    const auto open = speaker_wifi_open_error(E::transport("refused"));
    EXPECT_EQ(open.code(), UserFacingErrorCode::speaker_wifi_open_failed);
    EXPECT_TRUE(log.sink().contains("建立键盘 Wi-Fi 音效通道失败："));

    // The failure the operation state records: refusals keep their own text,
    // task failures the generic one, speaker errors their code.
    const auto refused = speaker_operation_failure(AppError::config("已有音效同步正在进行，请等待完成后再重新同步"));
    EXPECT_EQ(refused, (speaker_assets_operation::SpeakerAssetsOperationFailure{
                           UserFacingErrorCode::operation_failed, "已有音效同步正在进行，请等待完成后再重新同步"}));
    // An internal failure's text is replaced by the generic message for operation_failed.
    const auto internal = speaker_operation_failure(AppError::internal("音效编码任务意外结束：panic"));
    EXPECT_EQ(internal.code, UserFacingErrorCode::operation_failed);
    EXPECT_EQ(internal.message, error::user_message(UserFacingErrorCode::operation_failed));
    // A user-facing error keeps its code, and its message comes from the code, not from the
    // detail.
    const auto busy = speaker_operation_failure(
        AppError::user_facing(error::ReportableError(UserFacingErrorCode::speaker_wifi_busy, "detail")));
    EXPECT_EQ(busy.code, UserFacingErrorCode::speaker_wifi_busy);
    EXPECT_EQ(busy.message, error::user_message(UserFacingErrorCode::speaker_wifi_busy));
}

}  // namespace
}  // namespace vk::speaker_assets_commands
