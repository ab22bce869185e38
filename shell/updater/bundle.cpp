/*
 * Unpacks a downloaded tar bundle into a hidden staging folder beside the running bundle, then
 * swaps it in. install_bundle makes the staging folder and passes the bytes to extract. extract
 * reads entries through the libarchive table, vets each path with checked_entry_path and each link
 * target with link_stays_inside, and writes files with write_file. Once the caller's check passes,
 * one exchange rename puts the new bundle in place. StagingFolder then deletes the staging folder,
 * which by then holds the old bundle, on success and failure alike.
 */
#include "shell/updater/updater.hpp"

#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "shell/updater/archive_library.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

namespace vk::shell::updater {

namespace fs = std::filesystem;

namespace {

// Deleter for the reader in extract, so the reader is freed through the same loaded table on every
// return path.
struct ArchiveCloser {
    const Archive* lib;
    void operator()(archive* a) const { lib->archive_read_free(a); }
};

std::string errno_text(int e) { return std::strerror(e); }

// The entry's path inside the bundle folder, or why it is refused. Paths are
// relative, free of "." and ".." steps and lie below BUNDLE_FOLDER.
Result<fs::path, std::string> checked_entry_path(std::string_view name) {
    // Every refusal quotes the raw entry text, not the normalised path.
    const auto refuse = [&](std::string_view why) {
        return std::unexpected("archive entry '" + std::string(name) + "' " + std::string(why));
    };
    if (name.empty()) return refuse("has no name");
    if (name.front() == '/') return refuse("is absolute");
    fs::path out;
    std::string_view rest = name;
    bool first = true;
    // Empty parts and "." parts are dropped, so "Vellumkey.app//Contents/./x" becomes
    // "Vellumkey.app/Contents/x". A ".." anywhere refuses the entry, even when it would stay
    // inside.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return refuse("leads out of the bundle");
        // The first kept part must be exactly the bundle folder name, so entries such as "Other/x"
        // or a bare "README" are refused.
        if (first && part != BUNDLE_FOLDER) return refuse("is not inside " + std::string(BUNDLE_FOLDER));
        first = false;
        out /= std::string(part);
    }
    // Still true when every part was empty or ".", as in "./".
    if (first) return refuse("has no name");
    return out;
}

// A link target, relative to the link's folder, that stays inside the bundle.
bool link_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Depth starts at the number of folders above the link. For "Vellumkey.app/Contents/run" the
    // parent has two parts, so depth is 2.
    int depth = 0;
    for (const auto& part : link.parent_path()) {
        (void)part;
        ++depth;
    }
    std::string_view rest = target;
    // Depth is tested after every step, so a target that leaves and comes back is refused too.
    // Starting from depth 2, "../Resources/x" goes 1, 2, 3 and is kept, while "../../x" reaches 0
    // and is refused.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        // Depth 0 is the folder holding the bundle folder itself.
        if (depth < 1) return false;
    }
    return true;
}

Result<void, std::string> write_file(const fs::path& path, const char* data, std::size_t size, mode_t mode) {
    // O_EXCL makes a second entry with the same path fail instead of overwriting. O_NOFOLLOW
    // refuses a symlink at the last component. The mask drops the setuid, setgid and sticky bits
    // and group and other write, so 04777 becomes 0755.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0755);
    if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + errno_text(errno));
    std::size_t done = 0;
    // Short writes resume from the count already written; EINTR retries the same chunk.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected("cannot write " + path.string() + ": " + errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The fsync result is taken before close, so the descriptor is released either way; a failed
    // flush fails the whole install.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return std::unexpected("cannot flush " + path.string());
    return {};
}

// Unpacks the archive below `root` (which holds BUNDLE_FOLDER afterwards).
Result<void, UpdateFailure> extract(std::string_view bytes, const fs::path& root) {
    // A libarchive that cannot be loaded is flagged library_missing, which tells the caller a
    // retry will not help.
    auto opened = open_archive();
    if (!opened) return std::unexpected(UpdateFailure("cannot start the archive reader: " + opened.error(), true));
    const Archive& lib = **opened;
    std::unique_ptr<archive, ArchiveCloser> reader(lib.archive_read_new(), ArchiveCloser{&lib});
    if (!reader) return std::unexpected(std::string("cannot start the archive reader"));
    // Only tar and GNU tar, uncompressed or gzip, are enabled; any other input fails at open.
    lib.archive_read_support_format_tar(reader.get());
    lib.archive_read_support_format_gnutar(reader.get());
    lib.archive_read_support_filter_none(reader.get());
    lib.archive_read_support_filter_gzip(reader.get());
    if (lib.archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected("the bundle is not a tar archive: " + std::string(lib.archive_error_string(reader.get())));
    // Relative paths of the symlinks created so far, used to refuse later entries beneath them.
    std::set<fs::path> links;
    bool any = false;
    archive_entry* entry = nullptr;
    while (true) {
        const int r = lib.archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return std::unexpected("the archive is broken: " + std::string(lib.archive_error_string(reader.get())));
        const char* raw_name = lib.archive_entry_pathname(entry);
        // A null pathname is passed on as empty and refused as having no name.
        auto rel = checked_entry_path(raw_name != nullptr ? raw_name : "");
        if (!rel) return std::unexpected(rel.error());
        // Nothing is written through a link the archive made.
        for (fs::path prefix = rel->parent_path(); !prefix.empty(); prefix = prefix.parent_path()) {
            if (links.contains(prefix)) return std::unexpected("archive entry '" + rel->string() + "' lies below a link");
        }
        if (lib.archive_entry_hardlink(entry) != nullptr)
            return std::unexpected("archive entry '" + rel->string() + "' is a hard link");
        const fs::path target = root / *rel;
        std::error_code ec;
        // Parents are created even when the archive lists no folder entry for them; a folder that
        // already exists is not an error.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + target.parent_path().string() + ": " + ec.message());
        switch (lib.archive_entry_filetype(entry)) {
            case AE_IFDIR:
                fs::create_directories(target, ec);
                if (ec) return std::unexpected("cannot create " + target.string() + ": " + ec.message());
                break;
            case AE_IFREG: {
                std::string content;
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                while (true) {
                    const int rb = lib.archive_read_data_block(reader.get(), &block, &size, &offset);
                    if (rb == ARCHIVE_EOF) break;
                    if (rb != ARCHIVE_OK)
                        return std::unexpected("the archive is broken: " + std::string(lib.archive_error_string(reader.get())));
                    // When libarchive reports an offset past the data gathered so far, the gap is
                    // zero-filled before the block is appended.
                    if (static_cast<std::size_t>(offset) > content.size()) content.resize(static_cast<std::size_t>(offset));
                    content.append(static_cast<const char*>(block), size);
                }
                // The whole entry is gathered in memory, then created and flushed in one pass with
                // the entry's permission bits.
                VK_TRY(write_file(target, content.data(), content.size(), lib.archive_entry_perm(entry)));
                break;
            }
            case AE_IFLNK: {
                const char* to = lib.archive_entry_symlink(entry);
                if (to == nullptr || !link_stays_inside(*rel, to))
                    return std::unexpected("archive entry '" + rel->string() + "' links out of the bundle");
                // Made only after the target check; it fails if anything already exists at that
                // path.
                if (::symlink(to, target.c_str()) != 0)
                    return std::unexpected("cannot link " + target.string() + ": " + errno_text(errno));
                // Recorded only once created, so later entries beneath it are refused.
                links.insert(*rel);
                break;
            }
            default: return std::unexpected("archive entry '" + rel->string() + "' is neither a file, a folder nor a link");
        }
        any = true;
    }
    // An archive that reaches EOF at once fails; any processed entry, a folder included, counts.
    if (!any) return std::unexpected(std::string("the archive is empty"));
    return {};
}

// Removes the staging folder on every way out unless released.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : m_path(std::move(path)) {}
    // Removal errors can only be logged here. A path that is already gone is not an error for
    // remove_all.
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
        if (ec) VK_LOG_WARN("Update staging folder {} could not be removed: {}", m_path.string(), ec.message());
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace

Result<void, UpdateFailure> install_bundle(const fs::path& running_executable, std::string_view bytes,
                                           const BundleCheck& check) {
    // Climbs three levels, so "/opt/Vellumkey.app/Contents/MacOS/vk" gives "/opt/Vellumkey.app". A
    // shallower path yields empty parts, which the next check catches.
    const fs::path bundle = bundle_of(running_executable);
    const fs::path parent = bundle.parent_path();
    if (bundle.empty() || parent.empty() || !fs::is_directory(bundle))
        return std::unexpected("the running bundle " + bundle.string() + " is not a folder");
    // A hidden sibling named ".<bundle name>.update-" plus six random bytes in hex. It lies in the
    // same folder as the bundle, which the exchange rename relies on.
    const fs::path staging_path = parent / ("." + bundle.filename().string() + ".update-" + crypto::hex_lower(crypto::random_bytes(6)));
    // mkdir fails if the name already exists, so an existing folder is never adopted. The guard is
    // built only afterwards, so a failed mkdir removes nothing.
    if (::mkdir(staging_path.c_str(), 0755) != 0)
        return std::unexpected("cannot create " + staging_path.string() + ": " + errno_text(errno));
    StagingFolder staging(staging_path);

    VK_TRY(extract(bytes, staging.path()));
    const fs::path staged_bundle = staging.path() / BUNDLE_FOLDER;
    // The new executable is sought under the same relative path and file name as the running one.
    const fs::path relative_exe = fs::path("Contents") / "MacOS" / running_executable.filename();
    const fs::path staged_exe = staged_bundle / relative_exe;
    std::error_code ec;
    // symlink_status makes a symlink at that path count as missing.
    if (!fs::is_regular_file(fs::symlink_status(staged_exe, ec)))
        return std::unexpected("the new bundle has no executable " + relative_exe.string());
    // An empty BundleCheck skips the caller's check.
    if (check) VK_TRY(check(staged_exe));

    // One step: the new bundle takes the running one's name, the old one
    // goes to the staging folder and leaves with it.
    if (::syscall(SYS_renameat2, AT_FDCWD, staged_bundle.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected("cannot swap the bundles: " + errno_text(errno));
    // Syncs the parent folder so the exchange is persisted. Failure to open or sync it is ignored,
    // because the swap has already happened.
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace vk::shell::updater
