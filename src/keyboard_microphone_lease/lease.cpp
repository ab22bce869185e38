/*
 * Grants the keyboard-microphone lease in two layers. try_acquire_at first records the path in a
 * process-wide set under a mutex. It then makes the parent folder, opens the lock file and takes a
 * non-blocking exclusive lock, handing the path back to the set on each failure after the insert.
 * A lease owns the path, the open file and the lock guard. release, run by the destructor and by
 * move assignment, unlocks, drops the path from the set and closes the file. Moves empty the
 * source so its release does nothing, and held_in_process reads the same set.
 */
#include "keyboard_microphone_lease/lease.hpp"

#include "base/fs/fs.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vk::keyboard_microphone_lease {

namespace {

// Held only for an insert or a remove, never across file work. A holder that
// failed inside cannot leave the set half-changed, so a poisoned state needs
// no special care: std::mutex is used as is.
std::mutex& leases_mutex() {
    // A function-local static, built on first use and shared by every lease in the process.
    static std::mutex m;
    return m;
}
// Paths compare lexically, so two spellings of one file, such as a relative and an absolute form,
// are separate entries here.
std::set<std::filesystem::path>& in_process_leases() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

// Called by every failure branch after the insert and by release; erasing a path that is not in
// the set changes nothing.
void forget(const std::filesystem::path& path) {
    std::lock_guard lock(leases_mutex());
    in_process_leases().erase(path);
}

// The format text takes the owner as its only argument; fmt::runtime skips compile-time checking
// of the format string.
error::AppError in_use(std::string_view owner) {
    return error::AppError::audio(fmt::format(fmt::runtime(text::IN_USE), owner));
}
error::AppError setup_failed(std::string_view owner, std::string_view why) {
    return error::AppError::audio(fmt::format(fmt::runtime(text::SETUP_FAILED), owner, why));
}

}  // namespace

// An empty data folder yields no path; otherwise the result is <data
// folder>/keyboard-microphone.v1.lock.
std::optional<std::filesystem::path> default_lease_path() {
    const std::filesystem::path dir = platform::user_folders().app_data_dir();
    if (dir.empty()) return std::nullopt;
    return dir / LEASE_FILE_NAME;
}

// Sees only this process's set, not locks that other processes hold on the same file.
bool held_in_process(const std::filesystem::path& path) {
    std::lock_guard lock(leases_mutex());
    return in_process_leases().contains(path);
}

Result<KeyboardMicrophoneLease, error::AppError> KeyboardMicrophoneLease::try_acquire(std::string_view owner) {
    // A missing data folder becomes an empty path, which try_acquire_at turns into the locate
    // error.
    return try_acquire_at(owner, default_lease_path().value_or(std::filesystem::path{}));
}

Result<KeyboardMicrophoneLease, error::AppError> KeyboardMicrophoneLease::try_acquire_at(std::string_view owner,
                                                                                         std::filesystem::path path) {
    if (path.empty()) {
        return std::unexpected(
            error::AppError::audio(fmt::format(fmt::runtime(text::LOCATE_FAILED), owner, text::NO_DATA_DIR)));
    }
    {
        std::lock_guard lock(leases_mutex());
        // A false insert result means the path is already held here, so the call is refused before
        // any file work and the set is left as it was. The refusal text is the same one used when
        // another process holds the lock.
        if (!in_process_leases().insert(path).second) return std::unexpected(in_use(owner));
    }
    // From here every failure gives the path back to the set.
    const std::filesystem::path parent = path.parent_path();
    // A lone name such as "lonely.lock" has an empty parent.
    if (parent.empty()) {
        forget(path);
        return std::unexpected(setup_failed(owner, text::NO_PARENT));
    }
    // Makes any missing folders on first use; the file-system error text becomes the cause in the
    // message.
    if (auto made = fs::create_directories(parent, 0777); !made) {
        forget(path);
        return std::unexpected(setup_failed(owner, made.error().text));
    }
    auto file = fs::LockFile::open(path, 0666);
    if (!file) {
        forget(path);
        return std::unexpected(setup_failed(owner, file.error().text));
    }
    // would_block means another holder has the lock and is reported as in use; any other lock
    // error is a setup failure.
    auto guard = file->try_lock();
    if (!guard) {
        forget(path);
        if (guard.error().is(fs::ErrorKind::would_block)) return std::unexpected(in_use(owner));
        return std::unexpected(setup_failed(owner, guard.error().text));
    }
    return KeyboardMicrophoneLease(std::move(path), std::move(*file), std::move(*guard));
}

// The optionals are reset explicitly because a moved-from optional still holds a moved-from value,
// and release on the source would otherwise run and erase the path the new owner holds.
KeyboardMicrophoneLease::KeyboardMicrophoneLease(KeyboardMicrophoneLease&& other) noexcept
    : m_path(std::move(other.m_path)), m_file(std::move(other.m_file)), m_guard(std::move(other.m_guard)) {
    other.m_file.reset();
    other.m_guard.reset();
    other.m_path.clear();
}

// The self-check keeps a lease from releasing itself and then moving from its own emptied members.
// Releasing first frees whatever this lease held before it takes over the other one.
KeyboardMicrophoneLease& KeyboardMicrophoneLease::operator=(KeyboardMicrophoneLease&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_guard = std::move(other.m_guard);
        m_file = std::move(other.m_file);
        other.m_file.reset();
        other.m_guard.reset();
        other.m_path.clear();
    }
    return *this;
}

KeyboardMicrophoneLease::~KeyboardMicrophoneLease() { release(); }

void KeyboardMicrophoneLease::release() noexcept {
    // A moved-from or already released lease has no file and does nothing.
    if (!m_file) return;
    // Unlock (a failure is ignored), forget the path, then close the file.
    if (m_guard) (void)m_guard->unlock();
    m_guard.reset();
    forget(m_path);
    m_file.reset();
    m_path.clear();
}

}  // namespace vk::keyboard_microphone_lease
