#pragma once
// Installs one device sound bundle on the keyboard as a single transaction over
// any speaker link: capabilities and base check, Begin with the plan, Query,
// the manifest and only the missing blocks, Commit, and a verification read.
// A run that is given up after Begin aborts the keyboard's update, except where
// the link broke on Wi-Fi (the caller reconnects and runs again, which resumes).
//
//   auto summary = co_await sync_device_sound_bundle(*link, bundle, reporter);

#include "base/async/task_fwd.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "speaker_assets_bundle/bundle.hpp"
#include "speaker_assets_protocol/engine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vk::speaker_assets_sync {

using speaker_assets_bundle::DeviceSoundBundle;
using speaker_assets_protocol::RequestIds;
using speaker_assets_protocol::Sha256Digest;
using speaker_assets_protocol::SpeakerAssetsCommitExpectation;
using speaker_assets_protocol::SpeakerAssetsFrame;
using speaker_assets_protocol::SpeakerAssetsLink;
using speaker_assets_protocol::SpeakerAssetsPreflight;
using speaker_assets_protocol::SpeakerAssetsProgress;
using speaker_assets_protocol::SpeakerAssetsSyncError;
using speaker_assets_protocol::SpeakerAssetsSyncStage;
using speaker_assets_protocol::SpeakerAssetsTransportKind;
using speaker_assets_protocol::SpeakerAssetsUpdateIdentity;

// Told of every stage a run enters, with the payload bytes the keyboard holds
// so far and the payload's size. Called on the run's task.
class SpeakerAssetsProgressReporter {
public:
    virtual ~SpeakerAssetsProgressReporter() = default;
    virtual void report(SpeakerAssetsSyncStage stage, std::uint64_t completed, std::uint64_t total) = 0;
};

// What a successful run left active.
struct SpeakerAssetsSyncSummary {
    SpeakerAssetsTransportKind transport = SpeakerAssetsTransportKind::usb;
    std::uint8_t bank = 0;
    std::uint64_t generation = 0;
    Sha256Digest bundle_sha256{};
    std::uint32_t manifest_bytes = 0;
    std::uint32_t payload_bytes = 0;

    // The six members "transport", "bank", "generation", "bundle_sha256" (32
    // numbers), "manifest_bytes", "payload_bytes", into an object the caller has opened.
    void write_json_fields(json::Writer& w) const;
    // The same members as an object of their own.
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] bool operator==(const SpeakerAssetsSyncSummary&) const = default;
};

// One run. With a preflight read by the caller, its capabilities and current
// active bundle stand in for reading them again.
async::Task<Result<SpeakerAssetsSyncSummary, SpeakerAssetsSyncError>> sync_device_sound_bundle_with_preflight(
    SpeakerAssetsLink& link, const DeviceSoundBundle& bundle, SpeakerAssetsProgressReporter& reporter,
    std::optional<SpeakerAssetsPreflight> preflight, time::Clock& clock = time::system_clock());
async::Task<Result<SpeakerAssetsSyncSummary, SpeakerAssetsSyncError>> sync_device_sound_bundle(
    SpeakerAssetsLink& link, const DeviceSoundBundle& bundle, SpeakerAssetsProgressReporter& reporter,
    time::Clock& clock = time::system_clock());

// The plan in Begin fragments of the link's maximum body, one request id for
// all; the answer to the last fragment.
async::Task<Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>> begin_update(
    SpeakerAssetsLink& link, RequestIds& ids, std::array<std::uint8_t, 640> plan_wire,
    time::Clock& clock = time::system_clock());
async::Task<Result<SpeakerAssetsProgress, SpeakerAssetsSyncError>> query_progress(
    SpeakerAssetsLink& link, RequestIds& ids, const SpeakerAssetsUpdateIdentity& identity,
    time::Clock& clock = time::system_clock());
// One unit (the manifest, or payload block `block_index`) in Data fragments;
// `data` must stay alive until the task ends.
async::Task<Result<SpeakerAssetsProgress, SpeakerAssetsSyncError>> transmit_unit(
    SpeakerAssetsLink& link, std::uint32_t request_id, std::uint32_t transaction_id, std::span<const std::uint8_t> data,
    std::optional<std::uint64_t> block_index, time::Clock& clock = time::system_clock());

// A Commit or verification read that broke on Wi-Fi may or may not have
// switched the keyboard: CommitOutcomeUnknown with the expectation. Any other
// error stands as it is.
[[nodiscard]] SpeakerAssetsSyncError commit_outcome_error(SpeakerAssetsSyncError error, SpeakerAssetsTransportKind kind,
                                                          const SpeakerAssetsCommitExpectation& expectation);

}  // namespace vk::speaker_assets_sync
