#include "storage/user_file.hpp"

#include "base/text/text.hpp"

#include <cerrno>

namespace vk::storage {

UserFileProblem problem_of(const fs::Error& error) {
    switch (error.os_error) {
        case ENOSPC:
        case EDQUOT: return UserFileProblem::no_space;
        case EACCES:
        case EPERM: return UserFileProblem::no_permission;
        case EROFS: return UserFileProblem::read_only;
        case ENAMETOOLONG: return UserFileProblem::name_too_long;
        // create_directories() answers EEXIST for a file where a folder should be.
        case ENOENT:
        case ENOTDIR:
        case EEXIST: return UserFileProblem::folder_missing;
        case EISDIR: return UserFileProblem::not_a_file;
        default: break;
    }
    if (error.step == "type") return UserFileProblem::not_a_file;
    return UserFileProblem::other;
}

UserFileError user_file_error(const fs::Error& error) { return UserFileError{problem_of(error), error.text}; }

Result<void, UserFileError> write_user_file(const fs::Path& path, const fs::WriteContent& content,
                                            MissingFolder missing_folder) {
    auto target = fs::resolve_write_target(path);
    if (!target) return fail(user_file_error(target.error()));
    fs::AtomicWriteOptions options{
        .temp_prefix = "." + target->path.filename().string() + ".",
        .random_chars = 6,
        // Created as any file the user saves; a replaced one gets its own bits back before the rename.
        .mode = target->existing_mode ? mode_t{0600} : mode_t{0666},
        .final_mode = target->existing_mode,
        .create_parent = missing_folder == MissingFolder::create,
        .sync_after_rename = true,
    };
    // A temporary name of the target's length plus eight may pass the file
    // system's limit where the target's own does not: the shorter prefix.
    if (options.temp_prefix.size() > 200) options.temp_prefix = ".vellumkey-export.";
    if (auto written = fs::atomic_write(target->path, content, options); !written) {
        return fail(user_file_error(written.error()));
    }
    return {};
}

Result<std::string, UserFileError> read_user_text_file(const fs::Path& path, std::size_t max_bytes) {
    auto bytes = fs::read_regular_file(path, max_bytes);
    if (!bytes) {
        const fs::Error& e = bytes.error();
        if (e.step == "size") {
            auto meta = fs::metadata(path);
            return fail(UserFileError{UserFileProblem::too_large, e.text, meta ? meta->size : 0, max_bytes});
        }
        UserFileError out = user_file_error(e);
        if (e.os_error == ENOENT) out.problem = UserFileProblem::not_found;
        return fail(std::move(out));
    }
    if (auto valid = text::validate_utf8(*bytes); !valid) {
        return fail(UserFileError{UserFileProblem::not_utf8, valid.error().message()});
    }
    return std::move(*bytes);
}

}  // namespace vk::storage
