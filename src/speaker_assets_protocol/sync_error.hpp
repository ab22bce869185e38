#pragma once
// The vocabulary every speaker-assets step shares: the carrier kind, the
// stages of a sync, the bundle builder's error and SpeakerAssetsSyncError, the
// one error of every speaker-assets operation and carrier.

#include "speaker_assets_protocol/frame.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::speaker_assets_protocol {

enum class SpeakerAssetsTransportKind : std::uint8_t { usb = 0, wifi = 1 };
// "Usb", "Wifi".
[[nodiscard]] std::string_view debug_name(SpeakerAssetsTransportKind kind);
// "usb", "wifi".
[[nodiscard]] std::string_view wire_name(SpeakerAssetsTransportKind kind);

// The stages of a sync in the order a run enters them.
enum class SpeakerAssetsSyncStage : std::uint8_t {
    checking_device = 0,
    starting = 1,
    manifest = 2,
    payload = 3,
    committing = 4,
    verifying = 5,
    complete = 6,
};
// "CheckingDevice" ... "Complete".
[[nodiscard]] std::string_view debug_name(SpeakerAssetsSyncStage stage);
// "checking_device" ... "complete".
[[nodiscard]] std::string_view wire_name(SpeakerAssetsSyncStage stage);

// Why the bundle builder refused; it has no text of its own, callers show the
// variant name. In declaration order.
enum class DeviceSoundBundleError : std::uint8_t {
    empty_audio,
    too_many_resources,
    too_many_mappings,
    invalid_resource_index,
    duplicate_resource,
    duplicate_mapping_target,
    unreferenced_resource,
    audio_too_long,
    payload_too_large,
    manifest_too_large,
    invalid_base,
};
// "EmptyAudio", "PayloadTooLarge", ...
[[nodiscard]] std::string_view debug_name(DeviceSoundBundleError error);

// What a committed update must leave active.
struct SpeakerAssetsCommitExpectation {
    std::uint8_t bank = 0;
    std::uint64_t generation = 0;
    Sha256Digest bundle_sha256{};
    // SpeakerAssetsCommitExpectation { bank: 1, generation: 2, bundle_sha256: [..] }
    [[nodiscard]] std::string debug_text() const;
    [[nodiscard]] bool operator==(const SpeakerAssetsCommitExpectation&) const = default;
};

class SpeakerAssetsSyncError {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        bundle,
        device_contract,
        device_status,
        protocol,
        stale_bundle_base,
        commit_outcome_unknown,
        transport,
        unsupported_device,
    };

    [[nodiscard]] static SpeakerAssetsSyncError bundle(DeviceSoundBundleError error);
    [[nodiscard]] static SpeakerAssetsSyncError device_contract(std::string message);
    [[nodiscard]] static SpeakerAssetsSyncError device_status(SpeakerAssetsStatus status);
    [[nodiscard]] static SpeakerAssetsSyncError stale_bundle_base(std::uint64_t generation,
                                                                  const Sha256Digest& bundle_sha256);
    [[nodiscard]] static SpeakerAssetsSyncError commit_outcome_unknown(SpeakerAssetsCommitExpectation expectation,
                                                                       std::string diagnostic);
    [[nodiscard]] static SpeakerAssetsSyncError transport(std::string message);
    // A Transport error whose carrier's library cannot be opened: the program
    // lacks a part, which no reconnecting or retrying mends.
    [[nodiscard]] static SpeakerAssetsSyncError transport_library_missing(std::string message);
    [[nodiscard]] static SpeakerAssetsSyncError unsupported_device();
    // A protocol error's DeviceStatus becomes DeviceStatus; every other one Protocol.
    SpeakerAssetsSyncError(const SpeakerAssetsProtocolError& error);  // NOLINT: converts where VK_TRY passes it on

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool is_transport() const { return m_kind == Kind::transport; }
    [[nodiscard]] bool library_missing() const { return m_library_missing; }
    // Transport, DeviceContract: the message; CommitOutcomeUnknown: the diagnostic.
    [[nodiscard]] const std::string& message() const { return m_text; }
    [[nodiscard]] SpeakerAssetsStatus status() const { return m_status; }
    [[nodiscard]] const SpeakerAssetsProtocolError& protocol() const { return m_protocol; }
    [[nodiscard]] DeviceSoundBundleError bundle_error() const { return m_bundle; }
    // StaleBundleBase: what the keyboard holds.
    [[nodiscard]] std::uint64_t generation() const { return m_generation; }
    [[nodiscard]] const Sha256Digest& bundle_sha256() const { return m_sha256; }
    [[nodiscard]] const SpeakerAssetsCommitExpectation& expectation() const { return m_expectation; }

    // The user-facing detail; to_string() is the same text.
    [[nodiscard]] std::string display_text() const;
    [[nodiscard]] std::string to_string() const { return display_text(); }
    // For log lines: Transport("..."), DeviceStatus(Busy), Protocol(CrcMismatch),
    // Bundle(PayloadTooLarge), StaleBundleBase { generation: 3, bundle_sha256: [..] }.
    [[nodiscard]] std::string debug_text() const;

    [[nodiscard]] bool operator==(const SpeakerAssetsSyncError&) const = default;

private:
    explicit SpeakerAssetsSyncError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::string m_text;
    SpeakerAssetsStatus m_status = SpeakerAssetsStatus::ok;
    SpeakerAssetsProtocolError m_protocol{SpeakerAssetsProtocolError::Kind::crc_mismatch};
    DeviceSoundBundleError m_bundle = DeviceSoundBundleError::empty_audio;
    std::uint64_t m_generation = 0;
    Sha256Digest m_sha256{};
    SpeakerAssetsCommitExpectation m_expectation;
    bool m_library_missing = false;
};

// [1, 2, 3] as a debug form shows a byte array.
[[nodiscard]] std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vk::speaker_assets_protocol
