/*
 * Names the enums of a speaker-assets sync for logs and for the wire, builds
 * SpeakerAssetsSyncError values and renders them as user-facing or log text. Each name lookup
 * indexes a constant table by the enum's numeric value. Each named factory starts from the private
 * Kind constructor and fills only the fields its kind reads, so every other field keeps its
 * default. That matters because the defaulted operator== compares every field. display_text and
 * debug_text both switch on m_kind to pick which stored field they format.
 */
#include "speaker_assets_protocol/sync_error.hpp"

#include "error/user_facing.hpp"

#include <fmt/format.h>

#include <array>

namespace vk::speaker_assets_protocol {

namespace {

// Indexed by the numeric value of DeviceSoundBundleError, so the order must follow the enum's
// declaration order: invalid_base (10) picks "InvalidBase". at() throws std::out_of_range for any
// index past 10.
constexpr std::array<std::string_view, 11> BUNDLE_ERROR_NAMES = {
    "EmptyAudio",       "TooManyResources",       "TooManyMappings",      "InvalidResourceIndex",
    "DuplicateResource", "DuplicateMappingTarget", "UnreferencedResource", "AudioTooLong",
    "PayloadTooLarge",  "ManifestTooLarge",       "InvalidBase",
};

// One stage's two spellings: CamelCase for debug text, snake_case for the wire.
struct StageNames {
    std::string_view debug;
    std::string_view wire;
};
// Indexed by SpeakerAssetsSyncStage values 0 to 6. For example, payload (3) picks {"Payload",
// "payload"}. Reordering the enum without this table breaks every name.
constexpr std::array<StageNames, 7> STAGES = {{
    {"CheckingDevice", "checking_device"},
    {"Starting", "starting"},
    {"Manifest", "manifest"},
    {"Payload", "payload"},
    {"Committing", "committing"},
    {"Verifying", "verifying"},
    {"Complete", "complete"},
}};

}  // namespace

// Every value other than usb, including an out-of-range one, yields the Wi-Fi name.
std::string_view debug_name(SpeakerAssetsTransportKind kind) {
    return kind == SpeakerAssetsTransportKind::usb ? "Usb" : "Wifi";
}
std::string_view wire_name(SpeakerAssetsTransportKind kind) {
    return kind == SpeakerAssetsTransportKind::usb ? "usb" : "wifi";
}
std::string_view debug_name(SpeakerAssetsSyncStage stage) { return STAGES.at(static_cast<std::size_t>(stage)).debug; }
std::string_view wire_name(SpeakerAssetsSyncStage stage) { return STAGES.at(static_cast<std::size_t>(stage)).wire; }
std::string_view debug_name(DeviceSoundBundleError error) {
    return BUNDLE_ERROR_NAMES.at(static_cast<std::size_t>(error));
}

// For example, the bytes {1, 2, 3} become "[1, 2, 3]".
std::string debug_bytes(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// The doubled braces are fmt escapes for literal braces around the field list.
std::string SpeakerAssetsCommitExpectation::debug_text() const {
    return fmt::format("SpeakerAssetsCommitExpectation {{ bank: {}, generation: {}, bundle_sha256: {} }}", bank,
                       generation, debug_bytes(bundle_sha256));
}

SpeakerAssetsSyncError SpeakerAssetsSyncError::bundle(DeviceSoundBundleError error) {
    SpeakerAssetsSyncError e(Kind::bundle);
    e.m_bundle = error;
    return e;
}
SpeakerAssetsSyncError SpeakerAssetsSyncError::device_contract(std::string message) {
    SpeakerAssetsSyncError e(Kind::device_contract);
    e.m_text = std::move(message);
    return e;
}
SpeakerAssetsSyncError SpeakerAssetsSyncError::device_status(SpeakerAssetsStatus status) {
    SpeakerAssetsSyncError e(Kind::device_status);
    e.m_status = status;
    return e;
}
SpeakerAssetsSyncError SpeakerAssetsSyncError::stale_bundle_base(std::uint64_t generation,
                                                                 const Sha256Digest& bundle_sha256) {
    SpeakerAssetsSyncError e(Kind::stale_bundle_base);
    e.m_generation = generation;
    e.m_sha256 = bundle_sha256;
    return e;
}
SpeakerAssetsSyncError SpeakerAssetsSyncError::commit_outcome_unknown(SpeakerAssetsCommitExpectation expectation,
                                                                      std::string diagnostic) {
    SpeakerAssetsSyncError e(Kind::commit_outcome_unknown);
    e.m_expectation = expectation;
    e.m_text = std::move(diagnostic);
    return e;
}
SpeakerAssetsSyncError SpeakerAssetsSyncError::transport(std::string message) {
    SpeakerAssetsSyncError e(Kind::transport);
    e.m_text = std::move(message);
    return e;
}
// Built on transport(), so kind() stays Kind::transport and is_transport() still holds; only the
// flag tells the two apart.
SpeakerAssetsSyncError SpeakerAssetsSyncError::transport_library_missing(std::string message) {
    SpeakerAssetsSyncError e = transport(std::move(message));
    e.m_library_missing = true;
    return e;
}
SpeakerAssetsSyncError SpeakerAssetsSyncError::unsupported_device() { return SpeakerAssetsSyncError(Kind::unsupported_device); }

// A device-status protocol error ends up with the same fields as device_status(s): m_status is set
// and m_protocol keeps its default. The two therefore compare equal.
SpeakerAssetsSyncError::SpeakerAssetsSyncError(const SpeakerAssetsProtocolError& error) : m_kind(Kind::protocol) {
    if (error.kind() == SpeakerAssetsProtocolError::Kind::device_status) {
        m_kind = Kind::device_status;
        m_status = error.status();
    } else {
        m_protocol = error;
    }
}

// The message-carrying kinds return their stored text unchanged. A bundle error shows the
// variant's debug name inside a fixed sentence.
std::string SpeakerAssetsSyncError::display_text() const {
    switch (m_kind) {
        case Kind::bundle: return fmt::format("无法生成键盘音效：{}", debug_name(m_bundle));
        case Kind::device_status: return std::string(status_text(m_status));
        case Kind::protocol: return m_protocol.display_text();
        case Kind::stale_bundle_base: return "键盘上的音效已发生变化，请重新选择并同步";
        case Kind::unsupported_device: return "当前键盘固件不支持完整音效同步，请先升级固件";
        case Kind::device_contract:
        case Kind::commit_outcome_unknown:
        case Kind::transport: return m_text;
    }
    // Reached only when m_kind holds a value outside the enumerators.
    return m_text;
}

std::string SpeakerAssetsSyncError::debug_text() const {
    switch (m_kind) {
        case Kind::bundle: return fmt::format("Bundle({})", debug_name(m_bundle));
        case Kind::device_contract: return "DeviceContract(" + error::debug_quote(m_text) + ")";
        case Kind::device_status: return fmt::format("DeviceStatus({})", debug_name(m_status));
        case Kind::protocol: return "Protocol(" + m_protocol.debug_text() + ")";
        case Kind::stale_bundle_base:
            return fmt::format("StaleBundleBase {{ generation: {}, bundle_sha256: {} }}", m_generation,
                               debug_bytes(m_sha256));
        case Kind::commit_outcome_unknown:
            return "CommitOutcomeUnknown { expectation: " + m_expectation.debug_text() +
                   ", diagnostic: " + error::debug_quote(m_text) + " }";
        case Kind::transport: return "Transport(" + error::debug_quote(m_text) + ")";
        case Kind::unsupported_device: return "UnsupportedDevice";
    }
    // Reached only when m_kind holds a value outside the enumerators.
    return "UnsupportedDevice";
}

}  // namespace vk::speaker_assets_protocol
