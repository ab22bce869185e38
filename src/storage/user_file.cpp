#include "storage/user_file.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

namespace {

constexpr std::string_view EXPORT_MARK = ".vellumkey-export-";

// Whether `folder`, or the nearest of its ancestors that exists, lies in
// `program_folder` or is it: each folder on the way up its real path (links
// resolved) is compared with it by device and inode.
bool in_program_folder(const fs::Path& folder, const fs::Path& program_folder) {
    struct stat program {};
    if (program_folder.empty() || ::stat(program_folder.c_str(), &program) != 0) return false;  // nothing of ours there
    std::error_code ec;
    fs::Path at = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
    if (ec) at = std::filesystem::absolute(folder, ec).lexically_normal();
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && st.st_dev == program.st_dev && st.st_ino == program.st_ino) return true;
        const fs::Path up = at.parent_path();
        if (up == at || up.empty()) return false;
        at = up;
    }
}

}  // namespace

std::string export_temp_prefix(const fs::Path& target) {
    const std::string name = target.filename().string();
    // The temporary name must pass the file system's limit wherever the
    // target's own does: a long name is told by its FNV-1a hash instead.
    if (name.size() + EXPORT_MARK.size() + 1 <= 200) return "." + name + std::string(EXPORT_MARK);
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return fmt::format("{}{:016x}-", EXPORT_MARK, hash);
}

Result<void, UserFileError> write_user_file(const fs::Path& path, const fs::WriteContent& content,
                                            MissingFolder missing_folder, const fs::Path& program_folder) {
    auto target = fs::resolve_write_target(path);
    if (!target) return fail(user_file_error(target.error()));
    const fs::Path folder = fs::parent_directory(target->path).value_or(fs::Path("."));
    if (in_program_folder(folder, program_folder)) {
        return fail(UserFileError{UserFileProblem::program_file,
                                  "export target in the program's data folder: " + target->path.string()});
    }
    fs::AtomicWriteOptions options{
        .temp_prefix = export_temp_prefix(target->path),
        .random_chars = EXPORT_TEMP_RANDOM_CHARS,
        // Created as any file the user saves; a replaced one gets its own bits back before the rename.
        .mode = target->existing_mode ? mode_t{0600} : mode_t{0666},
        .final_mode = target->existing_mode,
        .create_parent = missing_folder == MissingFolder::create,
        .sync_after_rename = true,
        .lock_temp = true,
    };
    // What a killed export to this target left; a missing folder has none.
    if (auto removed = fs::remove_abandoned_temp_files(folder, options.temp_prefix, options.random_chars);
        removed && *removed > 0) {
        VK_LOG_INFO("export: removed {} temporary file(s) an earlier export left beside the target", *removed);
    }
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
