#pragma once
// Failures of the commands that write or read a file the user chose (the
// exports, the dictionary import) and of the history commands as the page
// receives them: the error JSON of any AppError, except that a file problem
// the user can act on (a full disk, a read-only or missing folder, a name too
// long, a file too large or not UTF-8, an export into the program's own data
// folder), or a history database that cannot be opened for want of SQLite
// (the export's too), carries its own sentence as the message where
// other failures carry the generic one.

#include "error/app_error.hpp"
#include "storage/user_file.hpp"

#include <string>

namespace vk::data {

struct FileCommandError {
    // Implicit: every other failure of these commands replies as it is.
    FileCommandError(error::AppError e) : error(std::move(e)) {}
    FileCommandError(error::AppError e, std::string sentence) : error(std::move(e)), message(std::move(sentence)) {}

    error::AppError error;
    std::string message;  // empty: the error's fixed message
};
[[nodiscard]] std::string to_ipc_json(const FileCommandError& failure);

// The sentence for a failed export or import; empty when the problem is none
// the user can act on.
[[nodiscard]] std::string export_failure_text(const storage::UserFileError& error);
[[nodiscard]] std::string import_failure_text(const storage::UserFileError& error);

// The sentence for a history command whose database cannot be opened because
// SQLite cannot be.
inline constexpr std::string_view HISTORY_LIBRARY_MISSING =
    "这台电脑缺少数据库组件，无法打开历史记录。请重新安装 App 后重试。";

// As a Config error with the technical text, and the sentence.
[[nodiscard]] FileCommandError export_failed(const storage::UserFileError& error);
[[nodiscard]] FileCommandError import_failed(const storage::UserFileError& error);

}  // namespace vk::data
