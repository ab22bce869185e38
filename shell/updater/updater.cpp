/*
 * Vets endpoint addresses, assembles an Updater through UpdaterBuilder and runs the three async
 * steps. check fetches and decodes the JSON manifest and compares its version with the package's.
 * download re-vets the offered address, fetches the bundle and returns it only after minisign
 * verification with the built key. install runs install_bundle on the shared blocking pool. The
 * steps are const and read only the fields build set; download takes the Update from check, and
 * install takes the bytes from download.
 */
#include "shell/updater/updater.hpp"

#include "base/async/runtime.hpp"
#include "base/http/http.hpp"
#include "base/json/json.hpp"

#include <unistd.h>

#include <system_error>

namespace vk::shell::updater {

namespace {

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// Maps each manifest JSON key to its member. notes and pub_date are held in std::optional members,
// matching their optional place in the manifest.
inline auto describe(json::tag<Manifest>) {
    using namespace json;
    return record<Manifest>("Manifest", field("version", &Manifest::version), field("notes", &Manifest::notes),
                            field("pub_date", &Manifest::pub_date), field("url", &Manifest::url),
                            field("signature", &Manifest::signature));
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// https anywhere, http only to this machine.
Result<void, std::string> check_transport(const Endpoint& endpoint) {
    if (endpoint.scheme == "https") return {};
    if (endpoint.scheme == "http" && is_loopback_host(endpoint.host)) return {};
    return std::unexpected("endpoint " + endpoint.url + " is not https");
}

// Keeps the HTTP layer's library_missing flag, so a library that cannot be opened reaches the
// caller.
UpdateFailure http_failure(std::string_view what, const http::Error& e) {
    return {std::string(what) + " failed: " + e.text, e.library_missing};
}

}  // namespace

Result<Endpoint, std::string> parse_endpoint(std::string_view url) {
    const auto bad = [&](std::string_view why) {
        return std::unexpected("endpoint '" + std::string(url) + "' " + std::string(why));
    };
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad("has no scheme");
    Endpoint e;
    e.url = std::string(url);
    e.scheme = std::string(url.substr(0, sep));
    if (e.scheme != "http" && e.scheme != "https") return bad("has a scheme other than http and https");
    std::string_view rest = url.substr(sep + 3);
    const auto path = rest.find('/');
    if (path == std::string_view::npos) return bad("has no path");
    std::string_view authority = rest.substr(0, path);
    // '@' refuses userinfo before the host; whitespace refuses headers or spaces smuggled into the
    // authority.
    if (authority.empty() || authority.find_first_of("@ \t\r\n") != std::string_view::npos) return bad("has no valid host");
    std::string_view host = authority;
    // "[::1]:8443" keeps the brackets in host "[::1]" and leaves ":8443" to the port check.
    // Anything after ']' other than a colon is refused.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return bad("has no valid host");
        std::string_view after = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!after.empty() && !after.starts_with(':')) return bad("has no valid host");
        authority = after;
    } else {
        // "example.org:80" splits into host "example.org" and ":80"; with no colon nothing is left
        // for the port check.
        const auto colon = host.find(':');
        authority = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return bad("has no valid host");
    if (!authority.empty()) {
        std::string_view port = authority.substr(1);
        // The length limit comes before stoul, so conversion cannot throw or overflow. "99999"
        // passes the length test but exceeds 65535.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoul(std::string(port)) > 65535)
            return bad("has an invalid port");
    }
    // The path, starting at its slash, is only checked for whitespace.
    if (rest.substr(path).find_first_of(" \t\r\n") != std::string_view::npos) return bad("has an invalid path");
    e.host = std::string(host);
    return e;
}

// ---------------------------------------------------------------- builder

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, std::string current_version)
    : m_config(std::move(config)), m_current_version(std::move(current_version)) {}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
    m_pubkey = std::move(key);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
    m_timeout = timeout;
    return *this;
}

Result<void, std::string> UpdaterBuilder::endpoints(std::vector<Endpoint> endpoints) {
    // Several endpoints are refused, not tried in turn.
    if (endpoints.size() != 1)
        return std::unexpected("expected exactly one endpoint, got " + std::to_string(endpoints.size()));
    if (auto ok = check_transport(endpoints.front()); !ok) return std::unexpected(ok.error());
    m_endpoint = std::move(endpoints.front());
    return {};
}

// Checks run in order: key, endpoint, version, executable. The version is parsed only to validate
// it; the text is what gets stored.
Result<Updater, std::string> UpdaterBuilder::build() const {
    auto key = crypto::minisign::parse_public_key(m_pubkey);
    if (!key) return std::unexpected("the public key is not a minisign key: " + key.error());
    if (!m_endpoint) return std::unexpected(std::string("no endpoint configured"));
    auto version = parse_semantic_version(m_current_version);
    if (!version) return std::unexpected("the package " + version.error());
    auto exe = resolve_executable(m_config.executable);
    if (!exe) return std::unexpected(exe.error());
    Updater u;
    u.m_key = *key;
    u.m_endpoint = *m_endpoint;
    u.m_timeout = m_timeout;
    u.m_current_version = m_current_version;
    u.m_executable = std::move(*exe);
    return u;
}

Result<UpdaterBuilder, std::string> builder(const App& app) {
    const UpdaterConfig* config = app.updater_config();
    if (config == nullptr) return std::unexpected(std::string("the updater plug-in is not registered"));
    // The configuration is copied into the builder, so it does not depend on the App after return.
    return UpdaterBuilder(*config, app.version());
}

Result<std::filesystem::path, std::string> resolve_executable(const std::filesystem::path& configured) {
    // A configured path is returned as is, without checking that it exists.
    if (!configured.empty()) return configured;
    std::error_code ec;
    // Reads the Linux /proc link to the running image.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the running executable cannot be resolved: " + ec.message());
    return path;
}

std::filesystem::path bundle_of(const std::filesystem::path& executable) {
    // Three parent steps undo <bundle>/Contents/MacOS/<name>.
    return executable.parent_path().parent_path().parent_path();
}

// ---------------------------------------------------------------- check, download, install

async::Task<Result<std::optional<Update>, UpdateFailure>> Updater::check() const {
    http::Request request;
    request.url = m_endpoint.url;
    request.headers.push_back({"Accept", "application/json"});
    request.timeout = m_timeout;
    // Caps the manifest at 1 MiB, so an oversized answer surfaces as a body error.
    request.max_response_bytes = MAX_MANIFEST_BYTES;
    auto response = co_await http::send(std::move(request));
    if (!response) co_return std::unexpected(http_failure("manifest request", response.error()));
    if (response->body_error) co_return std::unexpected(http_failure("manifest request", *response->body_error));
    // No content: nothing is offered.
    if (response->status == 204) co_return std::optional<Update>{};
    if (!response->is_success()) co_return std::unexpected("manifest request answered " + http::status_text(response->status));
    auto manifest = json::parse<Manifest>(response->body);
    if (!manifest) co_return std::unexpected("manifest is not valid: " + manifest.error().text);
    auto offered = parse_semantic_version(manifest->version);
    if (!offered) co_return std::unexpected("manifest " + offered.error());
    std::optional<ReleaseDate> date;
    if (manifest->pub_date) {
        auto parsed = parse_rfc3339(*manifest->pub_date);
        // A pub_date that is present but malformed fails the whole check.
        if (!parsed) co_return std::unexpected("manifest " + parsed.error());
        date = *parsed;
    }
    auto current = parse_semantic_version(m_current_version);
    // Offered only when strictly newer: for package "1.2.0", "1.2.0-rc.1" and "1.2.0" return none,
    // while "1.2.1" is offered. If the package version does not parse, any valid offered version
    // is returned.
    if (current && *offered <= *current) co_return std::optional<Update>{};
    Update u;
    u.version = manifest->version;
    u.body = manifest->notes;
    u.date = date;
    u.download_url = manifest->url;
    u.signature = manifest->signature;
    co_return std::optional<Update>(std::move(u));
}

async::Task<Result<std::string, UpdateFailure>> Updater::download(const Update& update) const {
    // The manifest's address gets the same transport rule as the endpoint, since the manifest
    // rather than configuration supplied it.
    auto endpoint = parse_endpoint(update.download_url);
    if (!endpoint) co_return std::unexpected("download address: " + endpoint.error());
    if (auto ok = check_transport(*endpoint); !ok) co_return std::unexpected("download address: " + ok.error());
    // Parsed before the request, so a malformed signature costs no download.
    auto signature = crypto::minisign::parse_signature(update.signature);
    if (!signature) co_return std::unexpected(signature.error());
    http::Request request;
    request.url = update.download_url;
    request.timeout = update.download_timeout;
    // Up to 512 MiB, with the Update's own timeout rather than the manifest's.
    request.max_response_bytes = MAX_BUNDLE_BYTES;
    auto response = co_await http::send(std::move(request));
    if (!response) co_return std::unexpected(http_failure("download", response.error()));
    if (response->body_error) co_return std::unexpected(http_failure("download", *response->body_error));
    if (!response->is_success()) co_return std::unexpected("download answered " + http::status_text(response->status));
    // Verified over the entire body with the key set at build; unverified bytes are never
    // returned.
    if (auto ok = crypto::minisign::verify(m_key, *signature, response->body); !ok) co_return std::unexpected(ok.error());
    co_return std::move(response->body);
}

async::Task<Result<void, UpdateFailure>> Updater::install(std::string bytes, BundleCheck check) const {
    // The lambda holds its own copy of the path and takes over the bytes and the check, so
    // install_bundle's string_view stays valid while the job runs.
    auto job = async::shared_runtime().spawn_blocking(
        [exe = m_executable, bytes = std::move(bytes), check = std::move(check)] {
            return install_bundle(exe, bytes, check);
        });
    auto out = co_await job.join();
    // A failed job keeps only its text behind "install failed: ". Otherwise install_bundle's own
    // result, success or failure, is returned unchanged.
    if (!out) co_return std::unexpected("install failed: " + out.error().text);
    co_return std::move(*out);
}

}  // namespace vk::shell::updater
