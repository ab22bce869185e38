/*
 * Test helpers that make a release signing key, compose catalog JSON byte for byte, and serve a
 * signed release from a loopback HTTPS server. A test builds a manifest with manifest_text from
 * image_bytes, then builds the pointer from the manifest's final text. It then calls
 * FirmwareServer::publish with both texts. The pointer's hash and the served signatures match only
 * if the same exact strings are used throughout. config gives the catalog code the host and the
 * key's public half.
 */
#pragma once
// For the tests: a release key pair, exact catalog texts signed with it, and
// a firmware server (the platform server's HTTPS face) that this process's
// downloads reach under the catalog's host name.

#include "base/http/http.hpp"
#include "firmware_update/catalog.hpp"
#include "tests/peers/platform_server/firmware_face.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::firmware_update::testing {

// The host that the helper URLs and the server's config use.
inline constexpr std::string_view TEST_HOST = "firmware.test.invalid";

class ReleaseKey {
public:
    // A failed libsodium start is reported as a test failure, but the key pair is still generated.
    ReleaseKey() {
        if (sodium_init() < 0) ADD_FAILURE() << "libsodium did not start";
        crypto_sign_keypair(m_public.data(), m_secret.data());
    }
    [[nodiscard]] std::string public_base64() const { return crypto::base64_encode(m_public); }
    [[nodiscard]] std::array<std::uint8_t, 32> public_key() const { return m_public; }
    // The signature file of `bytes`: base64 and one line feed.
    [[nodiscard]] std::string sign(std::string_view bytes) const {
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), m_secret.data());
        return crypto::base64_encode(signature) + "\n";
    }

private:
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> m_public{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> m_secret{};
};

// A JSON object written exactly as listed: members are (key, JSON text), kept
// in their order, repeats included, with `separator` after each colon and comma.
struct JsonText {
    std::vector<std::pair<std::string, std::string>> members;
    std::string separator;

    // With members (a, 1), (b, 2) and separator "" this gives {"a":1,"b":2}; with " " it gives
    // {"a": 1, "b": 2}. Keys go in without escaping.
    [[nodiscard]] std::string text() const {
        std::string out = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += "," + separator;
            out += "\"" + members[i].first + "\":" + separator + members[i].second;
        }
        return out + "}";
    }
    // Replaces the value of the first member with this key in place, keeping its position; an
    // absent key is appended.
    JsonText& set(std::string_view key, std::string json) {
        for (auto& m : members)
            if (m.first == key) {
                m.second = std::move(json);
                return *this;
            }
        members.emplace_back(std::string(key), std::move(json));
        return *this;
    }
    // Drops every member with this key, repeats included.
    JsonText& remove(std::string_view key) {
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    // Appends even when the key exists, which is how a duplicate key is written.
    JsonText& add(std::string key, std::string json) {
        members.emplace_back(std::move(key), std::move(json));
        return *this;
    }
};

// Quotes the text as it is, with no escaping.
[[nodiscard]] inline std::string json_string(std::string_view s) { return "\"" + std::string(s) + "\""; }
[[nodiscard]] inline std::string release_url(std::string_view host, std::string_view version, std::string_view file) {
    return fmt::format("https://{}/firmware/vellumkey-v2/releases/v{}/{}", host, version, file);
}
// The same path that release_url puts after the host, so publish serves where the pointer and
// manifest point.
[[nodiscard]] inline std::string release_path(std::string_view version, std::string_view file) {
    return fmt::format("/firmware/vellumkey-v2/releases/v{}/{}", version, file);
}

// The image of a release: `size` bytes of a pattern.
[[nodiscard]] inline std::string image_bytes(std::size_t size, char seed = 'a') {
    std::string out(size, '\0');
    // Bytes cycle through seed to seed+22; with 'a' that is 'a' to 'w' repeating, so byte 23 is
    // 'a' again.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return out;
}

// Size and lower-case SHA-256 hex come from the given image, so the manifest matches the image
// served for it; the separator is empty.
[[nodiscard]] inline JsonText manifest_text(std::string_view host, std::string_view version, std::uint32_t seq,
                                            std::string_view image) {
    return JsonText{{{"schema_version", "1"},
                     {"board", json_string("vellumkey-v2")},
                     {"channel", json_string("stable")},
                     {"version", json_string(version)},
                     {"release_seq", std::to_string(seq)},
                     {"published_at", json_string("2026-03-07T14:05:09+08:00")},
                     {"image_url", json_string(release_url(host, version, fmt::format("vellumkey-v2-{}.bin", version)))},
                     {"image_size", std::to_string(image.size())},
                     {"image_sha256", json_string(crypto::hex_lower(crypto::sha256(image)))},
                     {"minimum_app_version", json_string("1.2.0")},
                     {"release_notes_zh", json_string("修复了问题")},
                     {"release_notes_en", json_string("Fixes")}},
                    ""};
}

// manifest_bytes must be the manifest's exact published text, since only its hash goes into the
// pointer.
[[nodiscard]] inline JsonText pointer_text(std::string_view host, std::string_view version, std::uint32_t seq,
                                           std::string_view manifest_bytes) {
    return JsonText{{{"schema_version", "1"},
                     {"board", json_string("vellumkey-v2")},
                     {"channel", json_string("stable")},
                     {"version", json_string(version)},
                     {"release_seq", std::to_string(seq)},
                     {"manifest_url", json_string(release_url(host, version, "manifest.json"))},
                     {"manifest_sha256", json_string(crypto::hex_lower(crypto::sha256(manifest_bytes)))},
                     {"manifest_signature_url", json_string(release_url(host, version, "manifest.sig"))}},
                    ""};
}

// The firmware server on loopback for this process's downloads: connections
// to TEST_HOST:443 go to the face, and its authority is trusted.
class FirmwareServer {
public:
    // A failed start is a test failure. The environment then points this process's HTTP at the
    // face's CA file and its connect-to mapping while the server lives.
    FirmwareServer() : m_face(std::string(TEST_HOST)) {
        if (auto started = m_face.start(); !started) ADD_FAILURE() << started.error().text;
        m_env.emplace(http::Environment{nullptr, m_face.ca_file().string(), {m_face.connect_to()}});
    }
    [[nodiscard]] peers::platform_server::FirmwareFace& face() { return m_face; }
    [[nodiscard]] FirmwareCatalogConfig config(const ReleaseKey& key) const {
        return FirmwareCatalogConfig{std::string(TEST_HOST), key.public_base64()};
    }

    // Serves a release: the pointer and manifest as given, each signed.
    void publish(const ReleaseKey& key, std::string_view version, const std::string& pointer,
                 const std::string& manifest) {
        // The pointer always goes to the stable latest paths, so each publish names the release
        // that a catalog check finds.
        m_face.serve("/firmware/vellumkey-v2/stable/latest.json", peers::platform_server::FirmwareAnswer::ok(pointer));
        m_face.serve("/firmware/vellumkey-v2/stable/latest.sig",
                     peers::platform_server::FirmwareAnswer::ok(key.sign(pointer)));
        m_face.serve(release_path(version, "manifest.json"), peers::platform_server::FirmwareAnswer::ok(manifest));
        m_face.serve(release_path(version, "manifest.sig"),
                     peers::platform_server::FirmwareAnswer::ok(key.sign(manifest)));
    }

private:
    peers::platform_server::FirmwareFace m_face;
    // Declared after the face, so it is destroyed before the face.
    std::optional<http::ScopedEnvironment> m_env;
};

}  // namespace vk::firmware_update::testing
