#pragma once
// The speaker page's two keyboard commands: installing the chosen boot sound
// (the sync, with its carrier choice and its one recovery per kind of Wi-Fi
// failure) and reading which sound bundle the keyboard holds. Each reports
// what it does in the process-wide operation state, which every window hears
// as "speaker-assets-sync-state-changed".

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "config/speaker_boot_sound.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"
#include "speaker_assets_operation/control.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vk::state {
class AppState;
}

namespace vk::speaker_assets_commands {

using speaker_assets_operation::SpeakerAssetsDeviceStatus;
using speaker_assets_operation::SpeakerBootSoundSyncResult;

inline constexpr std::size_t OPERATION_ID_LIMIT = 128;
inline constexpr time::Duration STATUS_READ_LIMIT = std::chrono::seconds(20);

namespace command_text {
inline constexpr std::string_view BAD_OPERATION_ID = "无法开始这次音效同步，请关闭音效页面后重新打开再试";
inline constexpr std::string_view INTERRUPTED = "音效同步意外中断，请保持键盘连接后重试";
inline constexpr std::string_view STATUS_READ_TIMEOUT =
    "读取键盘音效状态等待时间过长，请保持键盘连接后点击“重新读取设备”";
}  // namespace command_text

// A sync's, a check's or a status read's failure as the page receives it: the
// error JSON of any AppError, except that a refusal of the chosen audio file
// carries the import's own sentence as its message (the user can act on it:
// a shorter file, another format), and so does a USB link that cannot open
// for want of hidapi, where other Config errors carry the generic one.
struct SyncCommandError {
    error::AppError error;
};
[[nodiscard]] std::string to_ipc_json(const SyncCommandError& failure);

// sync_ai_keyboard_boot_sound {preferredDeviceName, source, operationId}.
[[nodiscard]] async::Task<Result<SpeakerBootSoundSyncResult, SyncCommandError>> sync_ai_keyboard_boot_sound(
    const ipc::CommandContext& context, std::shared_ptr<state::AppState> state, std::string preferred_device_name,
    config::SpeakerBootSoundSource source, std::string operation_id);

// What a choice would give the keyboard: its display name and length (0 for
// the silent choice).
struct BootSoundCheck {
    std::string source_name;
    std::uint32_t duration_ms = 0;
};

// check_ai_keyboard_boot_sound_source {source}: reads the choice as the sync
// does, without the keyboard, so that a file which cannot serve is refused
// when it is chosen, in the sync's words.
[[nodiscard]] async::Task<Result<BootSoundCheck, SyncCommandError>> check_ai_keyboard_boot_sound_source(
    const ipc::CommandContext& context, config::SpeakerBootSoundSource source);

// read_ai_keyboard_speaker_assets_status {preferredDeviceName}.
[[nodiscard]] async::Task<Result<SpeakerAssetsDeviceStatus, SyncCommandError>> read_ai_keyboard_speaker_assets_status(
    const ipc::CommandContext& context, std::shared_ptr<state::AppState> state, std::string preferred_device_name);

}  // namespace vk::speaker_assets_commands

// The two results as the page receives them: the sync's flat record
// ("source_name", "duration_ms", then the transaction's summary) and the
// device status ("transport", "supported", "active_bank", "generation",
// "bundle_sha256").
namespace vk::json {
class Writer;
class Value;
struct ReadOptions;
template <class T>
struct Codec;
template <>
struct Codec<speaker_assets_operation::SpeakerBootSoundSyncResult> {
    static void write(Writer& w, const speaker_assets_operation::SpeakerBootSoundSyncResult& result);
};
template <>
struct Codec<speaker_assets_commands::BootSoundCheck> {
    static void write(Writer& w, const speaker_assets_commands::BootSoundCheck& check);
};
template <>
struct Codec<speaker_assets_operation::SpeakerAssetsDeviceStatus> {
    static void write(Writer& w, const speaker_assets_operation::SpeakerAssetsDeviceStatus& status);
};
}  // namespace vk::json
