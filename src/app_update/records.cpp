/*
 * Maps each update error code to its fixed user text. check_failed and install_failed also get
 * separate texts for when a library of the program cannot be opened. Any other code asked for its
 * library text gets its fixed message.
 */
#include "app_update/records.hpp"

namespace vk::app_update {

std::string_view error_message(AppUpdateErrorCode code) {
    using C = AppUpdateErrorCode;
    switch (code) {
        case C::check_failed: return "暂时无法检查更新。请检查网络连接后重试。";
        case C::recording_active: return "正在录音或处理语音。请结束当前语音任务后再安装更新。";
        case C::hardware_operation_active: return "键盘同步、状态读取或麦克风测试正在进行。请完成后再安装更新。";
        case C::app_location_unstable: return "请先将 Vellumkey 移动到“应用程序”文件夹并重新打开，再安装更新。";
        case C::update_unavailable: return "当前没有可安装的更新。请重新检查更新。";
        case C::update_changed: return "可用版本已经变化。请重新检查更新后再安装。";
        case C::update_in_progress: return "更新检查或安装正在进行，请稍后重试。";
        case C::install_failed: return "更新安装失败。请稍后重试。";
        case C::internal: return "更新功能暂时不可用。请稍后重试。";
    }
    // Reached only for a value outside the enumerators; it gets the same text as internal.
    return "更新功能暂时不可用。请稍后重试。";
}

std::string_view library_missing_message(AppUpdateErrorCode code) {
    using C = AppUpdateErrorCode;
    switch (code) {
        case C::check_failed: return "这台电脑缺少网络连接组件，无法检查更新。请重新安装 App 后重试。";
        case C::install_failed: return "这台电脑缺少安装更新所需的组件，更新未安装，当前版本保持不变。请重新安装 App 后重试。";
        // Codes with no library-specific text fall back to their fixed message.
        default: return error_message(code);
    }
}

}  // namespace vk::app_update
