/*
 * Turns a storage::UserFileError from an export or an import into a FileCommandError: a Config
 * AppError carrying the technical text, plus a sentence for the page when the problem is one the
 * user can act on. Export and import have separate mappings because the same problem reads
 * differently in each direction. Any problem a switch breaks out of gets an empty sentence, and an
 * empty sentence makes to_ipc_json fall back to the code's fixed message.
 */
#include "data/file_errors.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"

#include <fmt/format.h>

namespace vk::data {

namespace {

using storage::UserFileProblem;

}  // namespace

std::string to_ipc_json(const FileCommandError& failure) {
    // No sentence was chosen, so the reply carries the code's fixed message, which is
    // operation_failed's for the Config errors built below.
    if (failure.message.empty()) return error::to_ipc_json(failure.error);
    return error::to_ipc_json(failure.error, failure.message);
}

std::string export_failure_text(const storage::UserFileError& error) {
    switch (error.problem) {
        case UserFileProblem::no_space: return "磁盘空间不足，文件没有导出，原有的文件保持不变。请清理出一些空间，或换一个磁盘后再导出。";
        case UserFileProblem::no_permission: return "没有权限在这个文件夹里保存文件，文件没有导出。请换一个文件夹再导出。";
        case UserFileProblem::read_only: return "这个位置是只读的，文件没有导出。请换一个可以写入的文件夹再导出。";
        case UserFileProblem::name_too_long: return "文件名太长，这个磁盘存不下，文件没有导出。请换一个短一些的文件名。";
        case UserFileProblem::folder_missing: return "要保存到的文件夹不存在，文件没有导出。请重新选择文件夹。";
        case UserFileProblem::not_a_file: return "这个名字已被一个文件夹或特殊文件占用，不能用导出覆盖。请换一个文件名。";
        case UserFileProblem::program_file:
            return "这个位置是 App 自己存放数据的文件夹，导出会覆盖 App 正在使用的文件（如历史记录或设置），文件没有导出。请换一个文件夹再导出。";
        // A missing SQLite during export reuses the history commands' sentence, so it reads the
        // same as the other history failures.
        case UserFileProblem::library_missing: return std::string(HISTORY_LIBRARY_MISSING);
        case UserFileProblem::not_found:
        case UserFileProblem::too_large:
        case UserFileProblem::not_utf8:
        // These problems have no sentence for an export and fall through to the empty string
        // below.
        case UserFileProblem::other: break;
    }
    return {};
}

std::string import_failure_text(const storage::UserFileError& error) {
    switch (error.problem) {
        case UserFileProblem::not_found:
        case UserFileProblem::folder_missing: return "找不到这个文件，它可能已被移动或删除。请重新选择文件。";
        case UserFileProblem::no_permission: return "没有权限读取这个文件。请选择另一个文件，或先允许读取它。";
        case UserFileProblem::not_a_file: return "选中的不是普通文件，不能导入。请选择一个文本文件。";
        case UserFileProblem::too_large:
            // With a size above the limit both figures are named, e.g. 6291456 bytes against
            // 4194304. A size at or below the limit names only the limit.
            if (error.size > error.limit) {
                return fmt::format("这个文件有 {}，超过了词库导入的上限 {}。请选择一个较小的词表文件。",
                                   text::megabytes(error.size), text::megabytes(error.limit));
            }
            return fmt::format("这个文件超过了词库导入的上限 {}。请选择一个较小的词表文件。", text::megabytes(error.limit));
        case UserFileProblem::not_utf8: return "这个文件不是 UTF-8 编码的文本，不能导入。请先把它另存为 UTF-8 文本，再重新导入。";
        case UserFileProblem::name_too_long: return "文件名太长，无法打开。请把文件改一个短一些的名字再导入。";
        case UserFileProblem::no_space:
        case UserFileProblem::read_only:
        case UserFileProblem::program_file:
        case UserFileProblem::library_missing:
        case UserFileProblem::other: break;
    }
    return {};
}

FileCommandError export_failed(const storage::UserFileError& error) {
    // Only a missing library is logged, with the technical text, because the sentence the user
    // sees leaves it out.
    if (error.problem == UserFileProblem::library_missing) VK_LOG_ERROR("history storage unavailable: {}", error.technical);
    return FileCommandError(error::AppError::config(error.technical), export_failure_text(error));
}

// Unlike export_failed, nothing is logged for any problem.
FileCommandError import_failed(const storage::UserFileError& error) {
    return FileCommandError(error::AppError::config(error.technical), import_failure_text(error));
}

}  // namespace vk::data
