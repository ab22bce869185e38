#include "agent_status/port_key.hpp"

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vk::agent_status {

namespace {

bool is_key_text(std::string_view text) {
    if (text.size() != PORT_KEY_HEX_DIGITS) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

enum class Found { usable, missing, unusable };

// Reads the key without following a link at the file's name; anything but
// this user's private regular file holding exactly a key is unusable.
Found read_key(const std::filesystem::path& path, std::string& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Found::missing : Found::unusable;
    fs::File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(PORT_KEY_HEX_DIGITS)) {
        return Found::unusable;
    }
    auto bytes = file.read_to_end();
    if (!bytes || !is_key_text(*bytes)) return Found::unusable;
    key = std::move(*bytes);
    return Found::usable;
}

// A new key in an exclusive 0600 temporary sibling, flushed.
Result<std::filesystem::path, std::string> write_temporary_key(const std::filesystem::path& path,
                                                               const std::string& key) {
    const auto suffix = crypto::hex_lower(crypto::random_array<6>());
    const std::filesystem::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + suffix);
    auto file = fs::File::create_exclusive(tmp, 0600);
    if (!file) return fail(file.error().text);
    if (auto w = file->write_all(key); !w) {
        (void)fs::remove_file(tmp);
        return fail(w.error().text);
    }
    if (auto s = file->sync(); !s) {
        (void)fs::remove_file(tmp);
        return fail(s.error().text);
    }
    return tmp;
}

}  // namespace

Result<std::string, std::string> load_or_create_port_key(const std::filesystem::path& folder) {
    if (auto made = fs::create_directories(folder, 0700); !made) return fail(made.error().text);
    const std::filesystem::path path = folder / PORT_KEY_FILE_NAME;
    std::string key;
    const Found found = read_key(path, key);
    if (found == Found::usable) return key;

    const std::string fresh = crypto::hex_lower(crypto::random_array<32>());
    auto tmp = write_temporary_key(path, fresh);
    if (!tmp) return fail(tmp.error());
    // A missing key is only ever added, so a concurrent creator's key stands;
    // an unusable one (a link, a loose mode, another owner, bad content) is
    // replaced by the rename, which never writes through a link.
    auto moved = found == Found::missing ? fs::rename_noreplace(*tmp, path) : fs::rename_replace(*tmp, path);
    if (!moved) {
        (void)fs::remove_file(*tmp);
        if (moved.error().is(fs::ErrorKind::already_exists) && read_key(path, key) == Found::usable) return key;
        return fail(moved.error().text);
    }
    (void)fs::sync_parent(path);
    return fresh;
}

Result<std::string, std::string> agent_port_key() {
    return load_or_create_port_key(platform::user_folders().app_data_dir());
}

std::string with_port_key(std::string_view compact_object, std::string_view key) {
    std::string out(compact_object);
    if (out.empty() || out.back() != '}') return out;
    out.pop_back();
    if (out.size() > 1) out += ',';
    out += "\"key\":\"";
    out += key;
    out += "\"}";
    return out;
}

Result<std::string, std::string> keyed_payload(std::string_view compact_object) {
    auto key = agent_port_key();
    if (!key) return fail(std::string(PORT_KEY_UNAVAILABLE) + key.error());
    return with_port_key(compact_object, *key);
}

}  // namespace vk::agent_status
