#pragma once
// What the update server publishes, made for tests: a minisign key pair and
// signature files as the release tool writes them, tar archives of an
// application bundle (also hostile ones), and the manifest that offers them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::peers::platform_server {

class ReleaseKey {
public:
    // A fresh Ed25519 key pair with the given 8-byte key id.
    explicit ReleaseKey(std::array<std::uint8_t, 8> key_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});

    // Base64 of the two-line public-key file (the updater's configured key).
    [[nodiscard]] std::string public_key() const;
    enum class Hashing : std::uint8_t { plain, prehashed };
    // Base64 of the four-line signature file of `data`.
    [[nodiscard]] std::string sign(std::string_view data, Hashing hashing = Hashing::prehashed,
                                   std::string_view trusted_comment = "timestamp:1735689600\tfile:Vellumkey.app.tar") const;

private:
    std::array<std::uint8_t, 8> m_id;
    std::array<std::uint8_t, 32> m_public{};
    std::array<std::uint8_t, 64> m_secret{};
};

struct TarEntry {
    enum class Kind : std::uint8_t { file, folder, symlink, fifo, hardlink };
    Kind kind = Kind::file;
    std::string path;
    // A file's bytes, or a link's target.
    std::string content;
    unsigned mode = 0644;
};
[[nodiscard]] std::string make_tar(const std::vector<TarEntry>& entries);

// "Vellumkey.app/" with Contents/Info.plist (XML, the given identifier and
// executable name), Contents/MacOS/<executable> (mode 0755, `marker` as its
// bytes) and Contents/Resources/version.txt (`marker`).
[[nodiscard]] std::vector<TarEntry> app_bundle_entries(std::string_view identifier, std::string_view executable,
                                                       std::string_view marker);
// The same bundle as folders and files below `apps_folder`/Vellumkey.app;
// answers the executable's path.
[[nodiscard]] std::string write_app_bundle(const std::string& apps_folder, std::string_view identifier,
                                           std::string_view executable, std::string_view marker);

// {"version","notes","pub_date","url","signature"}; absent optionals are left out.
[[nodiscard]] std::string update_manifest(std::string_view version, std::string_view url, std::string_view signature,
                                          std::optional<std::string_view> notes = std::nullopt,
                                          std::optional<std::string_view> pub_date = std::nullopt);

}  // namespace vk::peers::platform_server
