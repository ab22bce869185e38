#pragma once
// The updater plug-in: checks the update server's manifest, downloads the
// offered bundle and verifies its minisign signature against the configured
// key, and installs it in place of the running application's bundle.
//
// The manifest (the endpoint's JSON):
//   {"version": "<semantic version>", "notes": <text, optional>,
//    "pub_date": "<RFC 3339, optional>", "url": "<bundle address>",
//    "signature": "<base64 of the minisign signature file of the bundle>"}
// A version higher than the running package's is offered.
//
// The bundle is a tar archive of one "Vellumkey.app" folder. Installing
// extracts it into a new folder beside the running bundle, has the caller
// check the new bundle, swaps the two in one rename and removes the old one;
// a failure before the swap removes what was extracted and changes nothing.
//
//   auto builder = updater::builder(app);                 // the plug-in's configuration
//   VK_TRY(builder.endpoints({*updater::parse_endpoint(text)}));
//   auto u = builder.pubkey(key).timeout(15s).build();
//   auto offered = co_await u->check();                   // std::optional<Update>
//   offered->set_download_timeout(300s);
//   auto bytes = co_await u->download(*offered);          // verified
//   co_await u->install(bytes, check);

#include "base/async/task_fwd.hpp"
#include "base/crypto/minisign.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell::updater {

inline constexpr std::string_view BUNDLE_FOLDER = "Vellumkey.app";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_BUNDLE_BYTES = 512u * 1024u * 1024u;
inline constexpr std::chrono::seconds DEFAULT_DOWNLOAD_TIMEOUT{60};

// ---------------------------------------------------------------- versions and dates

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-"; empty for a release.
    std::vector<std::string> prerelease;

    // Precedence as semantic versioning orders it (build metadata ignored).
    [[nodiscard]] std::strong_ordering operator<=>(const SemanticVersion& other) const;
    [[nodiscard]] bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};
// "1.2.3", "1.2.3-rc.1+build.5"; the error names what is wrong.
[[nodiscard]] Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// An instant as an RFC 3339 text gave it: the moment and the text's offset.
struct ReleaseDate {
    time::WallInstant at;
    int utc_offset_seconds = 0;
    [[nodiscard]] bool operator==(const ReleaseDate&) const = default;
};
[[nodiscard]] Result<ReleaseDate, std::string> parse_rfc3339(std::string_view text);
// "2025-03-07T14:05:09Z", "2025-03-07T14:05:09.5+08:00" (the fraction without
// trailing zeros); fails for a year outside 0000..9999.
[[nodiscard]] Result<std::string, std::string> format_rfc3339(const ReleaseDate& date);

// ---------------------------------------------------------------- endpoints

struct Endpoint {
    std::string url;
    std::string scheme;  // "https" or "http"
    std::string host;
};
// scheme://host[:port]/path with scheme http or https.
[[nodiscard]] Result<Endpoint, std::string> parse_endpoint(std::string_view url);

// ---------------------------------------------------------------- updates

struct Update {
    std::string version;
    std::optional<std::string> body;
    std::optional<ReleaseDate> date;
    std::string download_url;
    std::string signature;
    std::chrono::milliseconds download_timeout = DEFAULT_DOWNLOAD_TIMEOUT;

    void set_download_timeout(std::chrono::milliseconds timeout) { download_timeout = timeout; }
};

// Why a check, download or install failed: the text for the log, and whether
// the cause is a library of the program that cannot be opened (libcurl,
// libarchive), which no retry mends. Made implicitly from a text, as almost
// every failure is nothing more.
struct UpdateFailure {
    std::string text;
    bool library_missing = false;

    UpdateFailure(std::string why, bool missing = false) : text(std::move(why)), library_missing(missing) {}
    UpdateFailure(const char* why) : text(why) {}
};

// Checks the extracted bundle before it replaces the running one; gets the
// new bundle's executable (same name as the running one).
using BundleCheck = std::function<Result<void, std::string>(const std::filesystem::path& executable)>;

class Updater {
public:
    // An update whose version is higher than the package's, or none.
    [[nodiscard]] async::Task<Result<std::optional<Update>, UpdateFailure>> check() const;
    // The bundle's bytes, only once their signature verified.
    [[nodiscard]] async::Task<Result<std::string, UpdateFailure>> download(const Update& update) const;
    // Replaces the bundle of `running_executable` by the bundle in `bytes`
    // (file work on the blocking pool).
    [[nodiscard]] async::Task<Result<void, UpdateFailure>> install(std::string bytes, BundleCheck check) const;

    [[nodiscard]] const std::filesystem::path& running_executable() const { return m_executable; }
    [[nodiscard]] const std::string& current_version() const { return m_current_version; }

private:
    friend class UpdaterBuilder;
    Updater() = default;
    crypto::minisign::PublicKey m_key;
    Endpoint m_endpoint;
    std::chrono::milliseconds m_timeout{15000};
    std::string m_current_version;
    std::filesystem::path m_executable;
};

class UpdaterBuilder {
public:
    UpdaterBuilder(UpdaterConfig config, std::string current_version);

    UpdaterBuilder& pubkey(std::string key);
    UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
    // Exactly one endpoint, https (http only to a loopback host).
    Result<void, std::string> endpoints(std::vector<Endpoint> endpoints);
    // Fails when the key is not a minisign key, no endpoint was accepted or
    // the running executable cannot be resolved.
    [[nodiscard]] Result<Updater, std::string> build() const;

private:
    UpdaterConfig m_config;
    std::string m_current_version;
    std::string m_pubkey;
    std::chrono::milliseconds m_timeout{15000};
    std::optional<Endpoint> m_endpoint;
};

// The plug-in's builder with the application's updater configuration and the
// package version; fails when the plug-in is not registered.
[[nodiscard]] Result<UpdaterBuilder, std::string> builder(const App& app);

// The running executable: `configured`, else the process's own.
[[nodiscard]] Result<std::filesystem::path, std::string> resolve_executable(const std::filesystem::path& configured);

// The bundle folder of an executable (<bundle>/Contents/MacOS/<name>).
[[nodiscard]] std::filesystem::path bundle_of(const std::filesystem::path& executable);

// The file work of install(), on the calling thread.
[[nodiscard]] Result<void, UpdateFailure> install_bundle(const std::filesystem::path& running_executable,
                                                        std::string_view bytes, const BundleCheck& check);

}  // namespace vk::shell::updater
