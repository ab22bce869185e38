/*
 * Turns speaker-assets failures into errors the page can show. Sync and link-open failures log
 * their debug text at warn level and carry their display text as the detail. Any command's
 * AppError becomes the failure that the operation state records. speaker_usb_open_error goes
 * through speaker_sync_error in every case but a missing library.
 */
#include "speaker_assets_commands/errors.hpp"

#include "base/log/log.hpp"

namespace vk::speaker_assets_commands {

ReportableError speaker_sync_error(const SpeakerAssetsSyncError& error) {
    VK_LOG_WARN("键盘音效同步失败：{}", error.debug_text());
    // Kinds not named in the switch keep operation_failed. For example, a transport error becomes
    // speaker_transfer_failed, while any other kind stays generic.
    UserFacingErrorCode code = UserFacingErrorCode::operation_failed;
    switch (error.kind()) {
        case SpeakerAssetsSyncError::Kind::transport: code = UserFacingErrorCode::speaker_transfer_failed; break;
        case SpeakerAssetsSyncError::Kind::commit_outcome_unknown:
            code = UserFacingErrorCode::speaker_commit_outcome_unknown;
            break;
        case SpeakerAssetsSyncError::Kind::unsupported_device:
            code = UserFacingErrorCode::speaker_firmware_unsupported;
            break;
        default: break;
    }
    return ReportableError(code, error.display_text());
}

AppError speaker_usb_open_error(const SpeakerAssetsSyncError& error) {
    if (!error.library_missing()) return AppError::user_facing(speaker_sync_error(error));
    // Logged here because this branch bypasses speaker_sync_error, which does the logging on the
    // other path.
    VK_LOG_WARN("键盘音效同步失败：{}", error.debug_text());
    return AppError::config(error.display_text());
}

ReportableError speaker_wifi_open_error(const SpeakerAssetsSyncError& error) {
    VK_LOG_WARN("建立键盘 Wi-Fi 音效通道失败：{}", error.debug_text());
    return ReportableError(UserFacingErrorCode::speaker_wifi_open_failed, error.display_text());
}

speaker_assets_operation::SpeakerAssetsOperationFailure speaker_operation_failure(const AppError& error) {
    // A Config error is recorded under the generic operation_failed code, with its technical text
    // as the message.
    if (error.kind() == error::AppErrorKind::config) {
        return {UserFacingErrorCode::operation_failed, error.technical_text()};
    }
    // Every other kind: its public code and fixed message (Internal gives the
    // generic one, UserFacing its own).
    return {error.code(), std::string(error.message())};
}

}  // namespace vk::speaker_assets_commands
