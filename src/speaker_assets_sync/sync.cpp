/*
 * Runs one full sound-bundle sync over a SpeakerAssetsLink. It checks the bundle's lengths against
 * its plan, checks the capabilities, and requires the keyboard's active generation and hash to
 * equal the plan's base. It then opens an update by sending the plan with Begin and checks the
 * returned identity. Next it queries the keyboard's progress and sends the manifest and only the
 * blocks it lacks, then commits and reads the active state back to verify it. Every request takes
 * a fresh id from one RequestIds, and the reporter sees the stages in order. After Begin, failures
 * pass through give_up; Wi-Fi transport failures at commit or verification become
 * commit_outcome_unknown instead.
 */
#include "speaker_assets_sync/sync.hpp"

#include "base/async/task.hpp"
#include "speaker_assets_protocol/constants.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::speaker_assets_sync {

namespace sap = speaker_assets_protocol;
using sap::SpeakerAssetsOpcode;
using SyncError = SpeakerAssetsSyncError;
template <class T>
using SyncResult = Result<T, SyncError>;

namespace {

// Size of block `index` within the payload. With a payload of 2.5 blocks, blocks 0 and 1 are full,
// block 2 is half and block 3 is 0.
std::uint64_t block_bytes(std::uint64_t payload_bytes, std::size_t index) {
    // Multiplied in 64 bits so a large index cannot overflow size_t arithmetic on narrower
    // platforms.
    const std::uint64_t start = std::uint64_t{index} * sap::BLOCK_BYTES;
    return start >= payload_bytes ? 0 : std::min<std::uint64_t>(sap::BLOCK_BYTES, payload_bytes - start);
}

// Scans all MAX_BLOCKS bits. Stored bits past the payload's end add 0, because block_bytes returns
// 0 there.
std::uint64_t stored_bytes(const SpeakerAssetsProgress& progress, std::uint64_t payload_bytes) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sap::MAX_BLOCKS; ++i) {
        if (progress.block_stored(i)) sum += block_bytes(payload_bytes, i);
    }
    return sum;
}

// A fragment that is not the last is acknowledged with the position reached.
Result<void, SyncError> check_fragment_ack(const SpeakerAssetsFrame& ack, std::uint64_t unit_end) {
    // The body must be 4 bytes plus the count in byte 3. With body[3] == 2, exactly 6 bytes are
    // accepted. The offset word may not pass the unit's absolute end.
    if (ack.body.size() < 4) return fail(SyncError::device_contract("键盘返回的音效分片进度不完整"));
    if (ack.body.size() != 4 + std::size_t{ack.body[3]} || ack.offset_word() > unit_end) {
        return fail(SyncError::device_contract("键盘返回的音效分片进度超出范围"));
    }
    return {};
}

// Sends `data` in fragments of the link's maximum body, all under one request
// id, the offset word counting from `base`; every fragment but the last must be
// acknowledged within the unit. The answer to the last fragment (none without one).
async::Task<SyncResult<std::optional<SpeakerAssetsFrame>>> send_fragments(
    SpeakerAssetsLink& link, SpeakerAssetsOpcode opcode, std::uint32_t request_id, std::uint32_t transaction_id,
    std::uint64_t base, std::uint8_t extra_flags, std::span<const std::uint8_t> data, time::Clock& clock) {
    // With a zero maximum body or empty data the loop never runs, and nullopt comes back; callers
    // turn that into a device_contract error.
    const std::size_t size = link.maximum_body_bytes();
    std::optional<SpeakerAssetsFrame> last;
    for (std::size_t at = 0; size > 0 && at < data.size(); at += size) {
        const std::size_t length = std::min(size, data.size() - at);
        // With size 100 and 250 bytes, the fragments sit at 0, 100 and 200 (50 bytes). The first
        // carries FLAG_FIRST and the last FLAG_LAST; a single fragment carries both.
        const bool final_fragment = at + length == data.size();
        SpeakerAssetsFrame fragment;
        fragment.opcode = opcode;
        fragment.flags = static_cast<std::uint8_t>(sap::FLAG_REQUEST | extra_flags | (at == 0 ? sap::FLAG_FIRST : 0) |
                                                   (final_fragment ? sap::FLAG_LAST : 0));
        fragment.request_id = request_id;
        // The offset word is base + at cast to 32 bits.
        fragment.transaction = SpeakerAssetsFrame::transaction_field(transaction_id, static_cast<std::uint32_t>(base + at));
        const auto piece = data.subspan(at, length);
        fragment.body.assign(piece.begin(), piece.end());
        auto answer = co_await sap::exchange_ok(link, std::move(fragment), clock);
        if (!answer) co_return fail(std::move(answer).error());
        if (final_fragment) {
            last = std::move(*answer);
        } else {
            // The bound is the absolute end base + data.size(), since acknowledged offsets count
            // from `base`.
            VK_CO_TRY(check_fragment_ack(*answer, base + data.size()));
        }
    }
    co_return last;
}

Result<void, SyncError> check_progress(const SpeakerAssetsProgress& p, const SpeakerAssetsUpdateIdentity& id,
                                       const DeviceSoundBundle& bundle) {
    // Both the update identity and the bundle's real sizes must agree with the keyboard's report.
    const bool same = p.bank == id.bank && p.target_generation == id.target_generation &&
                      p.manifest_bytes == id.manifest_bytes && p.payload_bytes == id.payload_bytes &&
                      p.block_count == id.block_count && p.transaction_id == id.transaction_id &&
                      p.manifest_bytes == bundle.manifest.size() && p.payload_bytes == bundle.payload.size();
    if (!same) return fail(SyncError::device_contract("键盘返回的音效保存进度与本次事务不一致"));
    return {};
}

// The failure of a run after Begin: the keyboard's update is aborted first,
// unless the Wi-Fi link broke (the caller reconnects and resumes it).
async::Task<SyncError> give_up(SpeakerAssetsLink& link, RequestIds& ids, std::uint32_t transaction_id,
                               SyncError error, time::Clock& clock) {
    // The error always comes back unchanged. The abort's own outcome is not reported, and the
    // error's display text is sent as its reason.
    const bool wifi_break = error.is_transport() && link.transport_kind() == SpeakerAssetsTransportKind::wifi;
    if (!wifi_break) co_await sap::best_effort_abort(link, ids, transaction_id, error.display_text(), clock);
    co_return error;
}

// Query, then the manifest and every block the keyboard does not hold yet.
async::Task<SyncResult<void>> transfer(SpeakerAssetsLink& link, RequestIds& ids, const DeviceSoundBundle& bundle,
                                       const SpeakerAssetsUpdateIdentity& identity,
                                       SpeakerAssetsProgressReporter& reporter, time::Clock& clock) {
    const std::uint64_t total = bundle.payload.size();
    // Querying first lets a resumed update skip whatever the keyboard already stored.
    auto queried = co_await query_progress(link, ids, identity, clock);
    if (!queried) co_return fail(std::move(queried).error());
    SpeakerAssetsProgress progress = *queried;
    VK_CO_TRY(check_progress(progress, identity, bundle));
    // The first report already counts bytes from blocks stored before this run.
    reporter.report(SpeakerAssetsSyncStage::manifest, stored_bytes(progress, total), total);

    if (!progress.manifest_stored) {
        // Sent with no block index, so the offsets count from 0 without FLAG_PAYLOAD_OFFSET.
        auto sent = co_await transmit_unit(link, ids.take(), identity.transaction_id, bundle.manifest, std::nullopt, clock);
        if (!sent) co_return fail(std::move(sent).error());
        VK_CO_TRY(check_progress(*sent, identity, bundle));
        if (!sent->manifest_stored) co_return fail(SyncError::device_contract("键盘没有确认音效清单已保存"));
        progress = *sent;
    }

    const std::span<const std::uint8_t> payload(bundle.payload);
    for (std::size_t i = 0; i < identity.block_count; ++i) {
        // Reported before each block, skipped ones included. Completion of the last block shows
        // only through the committing report at total.
        reporter.report(SpeakerAssetsSyncStage::payload, stored_bytes(progress, total), total);
        if (progress.block_stored(i)) continue;
        // Block i starts at i * BLOCK_BYTES; only the last block may be shorter.
        const auto block = payload.subspan(i * sap::BLOCK_BYTES, block_bytes(total, i));
        auto sent = co_await transmit_unit(link, ids.take(), identity.transaction_id, block, i, clock);
        if (!sent) co_return fail(std::move(sent).error());
        VK_CO_TRY(check_progress(*sent, identity, bundle));
        // Each answer must confirm this very block, not just report a valid progress.
        if (!sent->block_stored(i)) {
            co_return fail(SyncError::device_contract(fmt::format("键盘没有确认第 {} 个音效数据块已保存", i + 1)));
        }
        progress = *sent;
    }
    co_return Result<void, SyncError>{};
}

}  // namespace

// The hash is written as an array of byte numbers. The transport uses its wire name.
void SpeakerAssetsSyncSummary::write_json_fields(json::Writer& w) const {
    w.key("transport");
    w.string(sap::wire_name(transport));
    w.key("bank");
    w.unsigned_integer(bank);
    w.key("generation");
    w.unsigned_integer(generation);
    w.key("bundle_sha256");
    w.begin_array();
    for (const std::uint8_t b : bundle_sha256) w.unsigned_integer(b);
    w.end_array();
    w.key("manifest_bytes");
    w.unsigned_integer(manifest_bytes);
    w.key("payload_bytes");
    w.unsigned_integer(payload_bytes);
}

std::string SpeakerAssetsSyncSummary::to_json() const {
    json::Writer w;
    w.begin_object();
    write_json_fields(w);
    w.end_object();
    return w.take();
}

// Only a transport failure on a Wi-Fi link is turned into commit_outcome_unknown. It carries the
// expected bank, generation and hash, plus the original display text as its diagnostic. Every
// other error is returned unchanged.
SpeakerAssetsSyncError commit_outcome_error(SpeakerAssetsSyncError error, SpeakerAssetsTransportKind kind,
                                            const SpeakerAssetsCommitExpectation& expectation) {
    if (!error.is_transport() || kind != SpeakerAssetsTransportKind::wifi) return error;
    return SyncError::commit_outcome_unknown(expectation, error.display_text());
}

async::Task<SyncResult<SpeakerAssetsFrame>> begin_update(SpeakerAssetsLink& link, RequestIds& ids,
                                                         std::array<std::uint8_t, 640> plan_wire, time::Clock& clock) {
    // Sent with transaction id 0, base 0 and no extra flags; the transaction id comes from Begin's
    // answer.
    auto last = co_await send_fragments(link, SpeakerAssetsOpcode::begin, ids.take(), 0, 0, 0, plan_wire, clock);
    if (!last) co_return fail(std::move(last).error());
    // The plan is always 640 bytes, so a missing answer arises only from a zero maximum body.
    if (!*last) co_return fail(SyncError::device_contract("音效计划没有产生最终确认"));
    co_return std::move(**last);
}

async::Task<SyncResult<SpeakerAssetsProgress>> query_progress(SpeakerAssetsLink& link, RequestIds& ids,
                                                              const SpeakerAssetsUpdateIdentity& identity,
                                                              time::Clock& clock) {
    auto answer = co_await sap::exchange_ok(
        link, sap::single_request(SpeakerAssetsOpcode::query, ids.take(), identity.transaction_id), clock);
    if (!answer) co_return fail(std::move(answer).error());
    auto parsed = sap::parse_progress(*answer, SpeakerAssetsOpcode::query);
    // Converted through the constructor, which lifts a device status into DeviceStatus.
    if (!parsed) co_return fail(SyncError(parsed.error()));
    co_return *parsed;
}

async::Task<SyncResult<SpeakerAssetsProgress>> transmit_unit(SpeakerAssetsLink& link, std::uint32_t request_id,
                                                             std::uint32_t transaction_id,
                                                             std::span<const std::uint8_t> data,
                                                             std::optional<std::uint64_t> block_index,
                                                             time::Clock& clock) {
    if (data.empty()) co_return fail(SyncError::device_contract("不能传输空音效数据块"));
    // Rejects an index at or above 2^52 before it is multiplied by BLOCK_BYTES.
    if (block_index && *block_index >= (std::uint64_t{1} << 52)) {
        co_return fail(SyncError::device_contract("音效数据偏移超出范围"));
    }
    // Blocks are addressed by their payload offset and flagged FLAG_PAYLOAD_OFFSET. The manifest
    // starts at 0.
    const std::uint64_t base = block_index ? *block_index * sap::BLOCK_BYTES : 0;
    auto last = co_await send_fragments(link, SpeakerAssetsOpcode::data, request_id, transaction_id, base,
                                        block_index ? sap::FLAG_PAYLOAD_OFFSET : 0, data, clock);
    if (!last) co_return fail(std::move(last).error());
    if (!*last) co_return fail(SyncError::device_contract("音效数据块没有产生最终确认"));
    auto parsed = sap::parse_progress(**last, SpeakerAssetsOpcode::data);
    if (!parsed) co_return fail(SyncError(parsed.error()));
    co_return *parsed;
}

async::Task<SyncResult<SpeakerAssetsSyncSummary>> sync_device_sound_bundle_with_preflight(
    SpeakerAssetsLink& link, const DeviceSoundBundle& bundle, SpeakerAssetsProgressReporter& reporter,
    std::optional<SpeakerAssetsPreflight> preflight, time::Clock& clock) {
    RequestIds ids = RequestIds::random();
    const auto& plan = bundle.plan;
    const std::uint64_t total = bundle.payload.size();
    reporter.report(SpeakerAssetsSyncStage::checking_device, 0, total);
    // A bundle whose sizes disagree with its plan, or with an empty manifest, fails before any
    // request is sent.
    if (bundle.manifest.size() != plan.manifest_length || bundle.manifest.empty() || total != plan.payload_length) {
        co_return fail(SyncError::device_contract("待同步音效包的长度信息不一致"));
    }

    sap::SpeakerAssetsCapabilities capabilities;
    sap::SpeakerAssetsCurrentActive active;
    // A preflight supplies both capabilities and the active state. Otherwise capabilities are read
    // and checked before the active state is read.
    if (preflight) {
        capabilities = preflight->capabilities;
        active = preflight->current_active;
    } else {
        auto read = co_await sap::read_capabilities(link, ids, clock);
        if (!read) co_return fail(std::move(read).error());
        capabilities = *read;
    }
    VK_CO_TRY(sap::check_capabilities(link, capabilities));
    if (!preflight) {
        auto read = co_await sap::read_current_active(link, ids, clock);
        if (!read) co_return fail(std::move(read).error());
        active = *read;
    }
    // The keyboard's own generation and hash go into the error.
    if (active.generation != plan.base_generation || active.bundle_sha256 != plan.base_bundle_sha256) {
        co_return fail(SyncError::stale_bundle_base(active.generation, active.bundle_sha256));
    }

    reporter.report(SpeakerAssetsSyncStage::starting, 0, total);
    const auto wire = plan.encode_wire();
    // An encoding failure surfaces as a Bundle error before any update is open.
    if (!wire) co_return fail(SyncError::bundle(wire.error()));
    auto begun = co_await begin_update(link, ids, *wire, clock);
    if (!begun) co_return fail(std::move(begun).error());

    // From here on the keyboard has an update open.
    auto parsed = sap::parse_update_identity(*begun, SpeakerAssetsOpcode::begin);
    if (!parsed) {
        // With no parsed identity, the transaction id to abort is read straight from Begin's
        // answer frame.
        SyncError error = co_await give_up(link, ids, begun->transaction_id(), SyncError(parsed.error()), clock);
        co_return fail(std::move(error));
    }
    const SpeakerAssetsUpdateIdentity identity = *parsed;
    const std::uint32_t transaction_id = identity.transaction_id;
    // The block count must be the payload rounded up to whole blocks: 2 * BLOCK_BYTES + 1 bytes
    // need 3. The target generation must be exactly base + 1.
    if (identity.block_count != (total + sap::BLOCK_BYTES - 1) / sap::BLOCK_BYTES ||
        identity.manifest_bytes != bundle.manifest.size() || identity.payload_bytes != total ||
        identity.target_generation != plan.base_generation + 1) {
        SyncError error = co_await give_up(
            link, ids, transaction_id,
            SyncError::device_contract("键盘返回的音效事务信息与待同步内容不一致"), clock);
        co_return fail(std::move(error));
    }
    // Pairs the keyboard's bank and generation with the plan's bundle hash.
    const SpeakerAssetsCommitExpectation expectation{identity.bank, identity.target_generation, plan.bundle_sha256};

    auto transferred = co_await transfer(link, ids, bundle, identity, reporter, clock);
    if (!transferred) {
        SyncError error = co_await give_up(link, ids, transaction_id, std::move(transferred).error(), clock);
        co_return fail(std::move(error));
    }

    reporter.report(SpeakerAssetsSyncStage::committing, total, total);
    auto committed = co_await sap::exchange_ok(
        link, sap::single_request(SpeakerAssetsOpcode::commit, ids.take(), transaction_id), clock);
    if (!committed) {
        const SpeakerAssetsTransportKind kind = link.transport_kind();
        // A Wi-Fi transport failure returns commit_outcome_unknown without aborting. Every other
        // commit failure aborts through give_up.
        if (committed.error().is_transport() && kind == SpeakerAssetsTransportKind::wifi) {
            co_return fail(commit_outcome_error(std::move(committed).error(), kind, expectation));
        }
        SyncError error = co_await give_up(link, ids, transaction_id, std::move(committed).error(), clock);
        co_return fail(std::move(error));
    }
    // The Commit answer has come: nothing is aborted from here on.
    if (committed->body.size() != 1) co_return fail(sap::response_length_error(1, committed->body.size()));

    reporter.report(SpeakerAssetsSyncStage::verifying, total, total);
    auto verified = co_await sap::read_current_active(link, ids, clock);
    // Only Wi-Fi transport failures change kind; other read failures are returned unchanged.
    if (!verified) co_return fail(commit_outcome_error(std::move(verified).error(), link.transport_kind(), expectation));
    // The bank read back is optional and must hold exactly the expected bank.
    if (verified->bank != std::optional<std::uint8_t>(expectation.bank) ||
        verified->generation != expectation.generation || verified->bundle_sha256 != expectation.bundle_sha256) {
        co_return fail(SyncError::device_contract("键盘完成同步后返回的音效版本与本次内容不一致"));
    }

    reporter.report(SpeakerAssetsSyncStage::complete, total, total);
    // Both sizes are narrowed to 32 bits.
    co_return SpeakerAssetsSyncSummary{
        .transport = link.transport_kind(),
        .bank = expectation.bank,
        .generation = expectation.generation,
        .bundle_sha256 = expectation.bundle_sha256,
        .manifest_bytes = static_cast<std::uint32_t>(bundle.manifest.size()),
        .payload_bytes = static_cast<std::uint32_t>(total),
    };
}

async::Task<SyncResult<SpeakerAssetsSyncSummary>> sync_device_sound_bundle(SpeakerAssetsLink& link,
                                                                           const DeviceSoundBundle& bundle,
                                                                           SpeakerAssetsProgressReporter& reporter,
                                                                           time::Clock& clock) {
    // Without a preflight, capabilities and the active state are read from the keyboard.
    return sync_device_sound_bundle_with_preflight(link, bundle, reporter, std::nullopt, clock);
}

}  // namespace vk::speaker_assets_sync
