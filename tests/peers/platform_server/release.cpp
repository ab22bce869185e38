/*
 * Makes the artifacts an update server offers, for tests. ReleaseKey holds a fresh Ed25519 pair
 * from libsodium and writes minisign-style public-key and signature files, each base64 encoded
 * once more as a whole. make_tar packs TarEntry lists into an in-memory tar through libarchive.
 * app_bundle_entries describes one fixed bundle that make_tar can pack or write_app_bundle can lay
 * out on disk. update_manifest puts a version, URL, signature and optional notes and date into
 * JSON.
 */
#include "tests/peers/platform_server/release.hpp"

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vk::peers::platform_server {

ReleaseKey::ReleaseKey(std::array<std::uint8_t, 8> key_id) : m_id(key_id) {
    // sodium_init must succeed before any key is made; a failure throws, so no key ever holds an
    // unset pair. Each instance draws a new random pair, so two keys with the same id still
    // differ.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    crypto_sign_keypair(m_public.data(), m_secret.data());
}

// The key line is "Ed", the 8 id bytes and the 32 public bytes (42 bytes), base64 encoded. The
// comment line carries the id as 16 lowercase hex digits. Both lines are then encoded again as one
// text.
std::string ReleaseKey::public_key() const {
    crypto::Bytes line{'E', 'd'};
    line.insert(line.end(), m_id.begin(), m_id.end());
    line.insert(line.end(), m_public.begin(), m_public.end());
    return crypto::base64_encode("untrusted comment: minisign public key " + crypto::hex_lower(m_id) + "\n" +
                                 crypto::base64_encode(line) + "\n");
}

// Prehashed signs the 64-byte BLAKE2b-512 digest of the data and tags the line "ED"; plain signs
// the data itself and tags it "Ed". The digest is computed either way. The line is 2 + 8 + 64 = 74
// bytes. The fourth line signs that signature followed by the trusted comment, so editing the
// comment line alone breaks it.
std::string ReleaseKey::sign(std::string_view data, Hashing hashing, std::string_view trusted_comment) const {
    const auto detached = [&](crypto::BytesView message) {
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), m_secret.data());
        return sig;
    };
    const bool prehash = hashing == Hashing::prehashed;
    const auto digest = crypto::blake2b_512(data);
    const auto sig = prehash ? detached(digest) : detached(data);
    crypto::Bytes line{'E', static_cast<std::uint8_t>(prehash ? 'D' : 'd')};
    line.insert(line.end(), m_id.begin(), m_id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    crypto::Bytes global(sig.begin(), sig.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::string text = "untrusted comment: signature from minisign secret key\n";
    text += crypto::base64_encode(line) + "\n";
    text += "trusted comment: " + std::string(trusted_comment) + "\n";
    text += crypto::base64_encode(detached(global)) + "\n";
    return crypto::base64_encode(text);
}

namespace {

// Write callback for libarchive. Each block is appended to the std::string passed as client data,
// and the full length is reported as written.
la_ssize_t append_to_string(archive*, void* out, const void* buffer, std::size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

std::string info_plist(std::string_view identifier, std::string_view executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>" + std::string(identifier) + "</string>\n"
           "<key>CFBundleExecutable</key><string>" + std::string(executable) + "</string>\n"
           "</dict></plist>\n";
}

}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    // Restricted pax writes plain ustar headers unless an entry needs extended attributes.
    archive_write_set_format_pax_restricted(a);
    // Stops libarchive padding the last block out to a full record, so the output ends at the
    // archive trailer.
    archive_write_set_bytes_in_last_block(a, 1);
    // No open or close callbacks are needed. `out` must outlive the archive until
    // archive_write_free.
    archive_write_open(a, &out, nullptr, append_to_string, nullptr);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        // Only file entries get a size and data. Content on a folder or fifo is ignored, and links
        // use it as their target.
        switch (e.kind) {
            case TarEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case TarEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case TarEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
            // A hard link is a regular-file header naming the earlier path, written with no data.
            case TarEntry::Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::Kind::file) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::vector<TarEntry> app_bundle_entries(std::string_view identifier, std::string_view executable,
                                         std::string_view marker) {
    using K = TarEntry::Kind;
    // Folder paths end in '/'. The executable gets 0755, so a packed bundle keeps it runnable.
    return {
        {K::folder, "Vellumkey.app/", "", 0755},
        {K::folder, "Vellumkey.app/Contents/", "", 0755},
        {K::file, "Vellumkey.app/Contents/Info.plist", info_plist(identifier, executable), 0644},
        {K::folder, "Vellumkey.app/Contents/MacOS/", "", 0755},
        {K::file, "Vellumkey.app/Contents/MacOS/" + std::string(executable), std::string(marker), 0755},
        {K::file, "Vellumkey.app/Contents/Resources/version.txt", std::string(marker), 0644},
    };
}

std::string write_app_bundle(const std::string& apps_folder, std::string_view identifier, std::string_view executable,
                             std::string_view marker) {
    namespace fs = std::filesystem;
    // Walks the same entries as the tar. Existing files are truncated and rewritten. Permissions
    // are set after writing, so the mode comes from the entry and not from the umask.
    for (const TarEntry& e : app_bundle_entries(identifier, executable, marker)) {
        const fs::path path = fs::path(apps_folder) / e.path;
        if (e.kind == TarEntry::Kind::folder) {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << e.content;
        fs::permissions(path, static_cast<fs::perms>(e.mode));
    }
    return (fs::path(apps_folder) / "Vellumkey.app/Contents/MacOS" / std::string(executable)).string();
}

std::string update_manifest(std::string_view version, std::string_view url, std::string_view signature,
                            std::optional<std::string_view> notes, std::optional<std::string_view> pub_date) {
    // notes and pub_date are written only when given; absent ones leave no key.
    json::Object o;
    o.set("version", std::string(version));
    o.set("url", std::string(url));
    o.set("signature", std::string(signature));
    if (notes) o.set("notes", std::string(*notes));
    if (pub_date) o.set("pub_date", std::string(*pub_date));
    return json::write(json::Value(o));
}

}  // namespace vk::peers::platform_server
