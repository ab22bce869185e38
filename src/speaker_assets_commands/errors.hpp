#pragma once
// How speaker-assets failures reach the page: a sync error as the public code
// and message it stands for (its display text kept as the detail), and any
// command error as the failure the operation state records.

#include "error/app_error.hpp"
#include "error/user_facing.hpp"
#include "speaker_assets_operation/control.hpp"
#include "speaker_assets_protocol/sync_error.hpp"

namespace vk::speaker_assets_commands {

using error::AppError;
using error::ReportableError;
using error::UserFacingErrorCode;
using speaker_assets_protocol::SpeakerAssetsSyncError;

// Logged at warn level as "键盘音效同步失败：<debug form>".
[[nodiscard]] ReportableError speaker_sync_error(const SpeakerAssetsSyncError& error);
// A USB link that would not open: as speaker_sync_error, except that a
// library that cannot be opened is a Config refusal in its own words, which
// the page is told (no reconnecting mends it).
[[nodiscard]] AppError speaker_usb_open_error(const SpeakerAssetsSyncError& error);
// A Wi-Fi link that would not open; logged as "建立键盘 Wi-Fi 音效通道失败：<debug form>".
[[nodiscard]] ReportableError speaker_wifi_open_error(const SpeakerAssetsSyncError& error);
// The public code and message of a command error; a Config refusal keeps its own text.
[[nodiscard]] speaker_assets_operation::SpeakerAssetsOperationFailure speaker_operation_failure(const AppError& error);

}  // namespace vk::speaker_assets_commands
