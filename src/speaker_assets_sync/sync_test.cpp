/*
 * Tests sync_device_sound_bundle_with_preflight against an in-memory keyboard model over both the
 * USB and the Wi-Fi link flavour, with the task driven to completion on a manual clock. Each
 * install builds a new link over a SpeakerModel that the test owns, so a later install sees the
 * banks, active bundle and staging that an earlier one left behind; this is how the tests check
 * reruns, resumption and planning against the previous bundle. Scripts on the model edit, replace,
 * fail or break chosen exchanges. The assertions then compare the model's request record,
 * per-block request counts, staging and active state with the returned summary or error and the
 * stage reports.
 */
#include "speaker_assets_sync/sync.hpp"

#include "base/log/log.hpp"
#include "tests/peers/keyboard/speaker_memory_link.hpp"
#include "tests/peers/keyboard/speaker_test_support.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace vk::speaker_assets_sync {
namespace {

using peers::keyboard::Bytes;
using peers::keyboard::MemorySpeakerLink;
using peers::keyboard::SpeakerLinkFlavour;
using peers::keyboard::SpeakerModel;
using Action = SpeakerModel::Action;
using Stage = SpeakerAssetsSyncStage;
namespace op = peers::keyboard::speaker_op;
namespace st = peers::keyboard::speaker_status;
using RunResult = Result<SpeakerAssetsSyncSummary, SpeakerAssetsSyncError>;
using Report = std::tuple<Stage, std::uint64_t, std::uint64_t>;

// Tests that take both carriers loop over this array, so every expectation is written once with a
// `usb ? x : y` choice.
constexpr SpeakerLinkFlavour FLAVOURS[] = {SpeakerLinkFlavour::usb, SpeakerLinkFlavour::wifi};

// Keeps every report in arrival order, so a test can compare the whole stage sequence, including
// repeated stages, with one equality.
struct Reports final : SpeakerAssetsProgressReporter {
    void report(Stage stage, std::uint64_t completed, std::uint64_t total) override {
        seen.emplace_back(stage, completed, total);
    }
    std::vector<Report> seen;
};

// Builds a deterministic ramp that stays within -15000..15000. For example, with shift 0, sample 1
// is 997 - 15000 = -14003. A different shift gives different samples and therefore a different
// bundle digest.
std::vector<std::int16_t> saw(std::size_t count, int shift) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(int((i * 997 + shift) % 30001) - 15000);
    return out;
}

// 9,600 samples: a 4,940-byte unit, so two blocks of 4,096 and 844 bytes.
DeviceSoundBundle two_blocks(std::uint64_t base_generation = 0, const Sha256Digest& base = {}, int shift = 0) {
    const auto sound = speaker_assets_bundle::encode_device_sound(saw(9600, shift)).value();
    return speaker_assets_bundle::build_boot_bundle(sound, base_generation, base).value();
}

// Data requests that carry no block index are manifest fragments, so this count shows whether the
// manifest was sent or skipped.
std::size_t manifest_requests(const SpeakerModel& model) {
    std::size_t n = 0;
    for (const auto& e : model.record()) n += e.opcode == op::DATA && !e.block ? 1 : 0;
    return n;
}

// The fixture owns the runtime and the manual clock. Each install gets a new MemorySpeakerLink
// over whatever model is passed in.
class SpeakerSync : public ::testing::Test {
protected:
    RunResult install(SpeakerModel& model, SpeakerLinkFlavour flavour, const DeviceSoundBundle& bundle,
                      Reports* reports = nullptr, std::optional<SpeakerAssetsPreflight> preflight = {}) {
        MemorySpeakerLink link(model, flavour, m_clock);
        // Used as the progress sink when the caller passes no Reports, so the run always has a
        // reporter to call.
        Reports ignored;
        return peers::keyboard::drive(*m_rt, m_clock,
                                      sync_device_sound_bundle_with_preflight(
                                          link, bundle, reports != nullptr ? *reports : ignored, preflight, m_clock));
    }

    // Captures log output at info level for the whole test.
    log::ScopedCapture m_log{log::Level::info};
    std::unique_ptr<async::Runtime> m_rt = async::Runtime::driven();
    time::ManualClock m_clock;
    const DeviceSoundBundle m_bundle = two_blocks();
};

TEST_F(SpeakerSync, InstallsATwoBlockBundleOnEitherCarrier) {
    // The sizes that every later count depends on: a 4,940-byte payload (blocks of 4,096 and 844
    // bytes) and an 84-byte manifest.
    ASSERT_EQ(m_bundle.payload.size(), 4940U);
    ASSERT_EQ(m_bundle.manifest.size(), 84U);
    for (const auto flavour : FLAVOURS) {
        const bool usb = flavour == SpeakerLinkFlavour::usb;
        SpeakerModel model;
        Reports reports;
        const RunResult r = install(model, flavour, m_bundle, &reports);
        ASSERT_TRUE(r) << r.error().debug_text();
        // The summary should name the carrier actually used and report bank 0 and generation 1 for
        // a first install on an empty keyboard.
        EXPECT_EQ(*r, (SpeakerAssetsSyncSummary{usb ? SpeakerAssetsTransportKind::usb : SpeakerAssetsTransportKind::wifi,
                                                0, 1, m_bundle.plan.bundle_sha256, 84, 4940}));
        EXPECT_EQ(model.active(), (SpeakerModel::Active{0, 1, m_bundle.plan.bundle_sha256}));
        ASSERT_TRUE(model.bank(0));
        EXPECT_EQ(model.bank(0)->payload, m_bundle.payload);
        EXPECT_EQ(model.bank(0)->manifest, m_bundle.manifest);
        EXPECT_FALSE(model.staging());

        // Every count matches ceil(bytes / 39) on USB and ceil(bytes / 100) on Wi-Fi. For example,
        // the 640-byte plan gives 17 or 7 fragments, block 0 gives 4096/39 → 106 or 41, block 1
        // gives 844/39 → 22 or 9, and the manifest gives 84/39 → 3 or 1.
        EXPECT_EQ(model.requests(op::BEGIN), usb ? 17U : 7U);
        EXPECT_EQ(model.block_requests(0), usb ? 106U : 41U);
        EXPECT_EQ(model.block_requests(1), usb ? 22U : 9U);
        EXPECT_EQ(manifest_requests(model), usb ? 3U : 1U);
        EXPECT_EQ(model.requests(op::ABORT), 0U);
        const auto& rec = model.record();
        // The run must read Capabilities and then the active bundle before it sends Begin.
        const std::vector<std::uint8_t> head = {rec[0].opcode, rec[1].opcode, rec[2].opcode};
        EXPECT_EQ(head, (std::vector<std::uint8_t>{op::CAPABILITIES, op::CURRENT_ACTIVE, op::BEGIN}));
        // Commit is the second-to-last exchange, and the verification read of the active bundle is
        // the last.
        EXPECT_EQ(rec[rec.size() - 2].opcode, op::COMMIT);
        EXPECT_EQ(rec.back().opcode, op::CURRENT_ACTIVE);
        // One request id per message; the transaction id on every request after Begin.
        const std::uint32_t transaction = rec[rec.size() - 2].transaction_id;
        for (const auto& e : rec) {
            if (e.opcode == op::BEGIN) {
                EXPECT_EQ(e.request_id, rec[2].request_id);
            }
            if (e.opcode == op::QUERY || e.opcode == op::DATA) {
                EXPECT_EQ(e.transaction_id, transaction);
            }
        }

        // Payload is reported once per block, with the bytes already held before that block: 0,
        // then 4096. From Commit onward, completed equals the total.
        const std::vector<Report> expected = {
            {Stage::checking_device, 0, 4940}, {Stage::starting, 0, 4940},   {Stage::manifest, 0, 4940},
            {Stage::payload, 0, 4940},         {Stage::payload, 4096, 4940}, {Stage::committing, 4940, 4940},
            {Stage::verifying, 4940, 4940},    {Stage::complete, 4940, 4940},
        };
        EXPECT_EQ(reports.seen, expected);

        // The next bundle is planned against this one and lands in the other bank.
        const DeviceSoundBundle next = two_blocks(1, m_bundle.plan.bundle_sha256, 3);
        const RunResult second = install(model, flavour, next);
        ASSERT_TRUE(second) << second.error().debug_text();
        EXPECT_EQ(second->bank, 1);
        EXPECT_EQ(second->generation, 2U);
        EXPECT_EQ(model.active(), (SpeakerModel::Active{1, 2, next.plan.bundle_sha256}));
    }
}

TEST_F(SpeakerSync, SummaryJsonIsExact) {
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8);
    // 9,007,199,254,740,993 is 2^53 + 1, which a double cannot hold exactly. The expected text
    // proves the generation is written as an exact integer.
    const SpeakerAssetsSyncSummary summary{SpeakerAssetsTransportKind::wifi, 1, 9'007'199'254'740'993ULL, digest, 84,
                                           4940};
    std::string numbers;
    // Builds the expected array text of the digest: 0,8,...,248 (the last is 31 × 8, which still
    // fits in a byte).
    for (std::size_t i = 0; i < digest.size(); ++i) numbers += (i ? "," : "") + std::to_string(i * 8);
    EXPECT_EQ(summary.to_json(), "{\"transport\":\"wifi\",\"bank\":1,\"generation\":9007199254740993,\"bundle_sha256\":[" +
                                     numbers + "],\"manifest_bytes\":84,\"payload_bytes\":4940}");
    json::Writer w;
    w.begin_object();
    w.key("source");
    w.string("silence");
    summary.write_json_fields(w);
    w.end_object();
    // Checks only the prefix: the summary's fields follow the caller's own key inside the caller's
    // object, with no braces of their own.
    EXPECT_EQ(w.text().rfind("{\"source\":\"silence\",\"transport\":\"wifi\",", 0), 0U);
}

TEST_F(SpeakerSync, EdgeCasesFailWithTheirErrorAndAbortOnlyAfterBegin) {
    const std::string usb_txn_mismatch = "键盘返回的音效事务信息与待同步内容不一致";
    auto edit = [](SpeakerModel::Match match, std::function<void(Bytes&)> change) {
        return SpeakerModel::Script{.match = match, .action = Action::edit, .edit = std::move(change)};
    };
    auto body = [](SpeakerModel::Match match, Bytes b, std::optional<std::uint32_t> offset = {}) {
        return SpeakerModel::Script{.match = match, .action = Action::body, .body = std::move(b), .offset = offset};
    };
    auto status = [](SpeakerModel::Match match, std::uint8_t s) {
        return SpeakerModel::Script{.match = match, .action = Action::status, .status = s};
    };
    // Fragment 16 is the 17th and last Begin fragment on USB, and nth 3 is the third and last
    // manifest request. In the cases below, block 0's fragment 105 and block 1's fragment 21 are
    // likewise the final fragments of their blocks.
    const SpeakerModel::Match last_begin{.opcode = op::BEGIN, .fragment = 16};
    const SpeakerModel::Match last_manifest{.opcode = op::DATA, .nth = 3};
    const SpeakerModel::Match block1_first{.opcode = op::DATA, .fragment = 0, .block = 1};
    Sha256Digest other{};
    other.fill(7);
    DeviceSoundBundle inconsistent = m_bundle;
    // The plan's manifest length no longer matches the manifest bytes, so the run must refuse
    // before sending anything.
    inconsistent.plan.manifest_length += 1;

    struct Case {
        const char* name;
        std::vector<SpeakerModel::Script> scripts;
        // The strings in this table that are not debug forms start with a multi-byte UTF-8
        // character, whose first byte is never in 'A'..'Z', so they are compared as display text.
        std::string error;  // display text, or the debug form when it starts with an upper-case letter
        // An Abort is expected only when the keyboard accepted Begin and the run then gave up
        // before Commit. Refused Begins and failures after Commit expect none.
        bool abort;
        // Set for cases where Commit went through, so the keyboard already holds generation 1
        // despite the error.
        bool applied = false;
        const DeviceSoundBundle* bundle = nullptr;
        bool stale_keyboard = false;
        bool unsupported = false;
    };
    const Case cases[] = {
        {"lengths disagree", {}, "待同步音效包的长度信息不一致", false, false, &inconsistent},
        {"keyboard holds another bundle", {},
         "StaleBundleBase { generation: 4, bundle_sha256: " + speaker_assets_protocol::debug_bytes(other) + " }", false,
         false, nullptr, true},
        {"unsupported keyboard", {}, "UnsupportedDevice", false, false, nullptr, false, true},
        {"Begin refused", {status(last_begin, st::STALE_BASE)}, "DeviceStatus(StaleBase)", false},
        {"short plan acknowledgement", {body({.opcode = op::BEGIN, .fragment = 0}, {0, 0, 0})},
         "键盘返回的音效分片进度不完整", false},
        {"plan acknowledgement longer than it says", {body({.opcode = op::BEGIN, .fragment = 0}, {0, 0, 0, 2, 0})},
         "键盘返回的音效分片进度超出范围", false},
        {"plan acknowledgement past the plan", {body({.opcode = op::BEGIN, .fragment = 3}, {0, 0, 0, 0}, 641)},
         "键盘返回的音效分片进度超出范围", false},
        {"target generation not base + 1", {edit(last_begin, [](Bytes& b) { b[4] = 5; })}, usb_txn_mismatch, true},
        {"identity for another payload", {edit(last_begin, [](Bytes& b) { b[16] += 1; })}, usb_txn_mismatch, true},
        {"identity bank 2", {edit(last_begin, [](Bytes& b) { b[1] = 2; })}, "Protocol(InvalidBank(2))", true},
        {"progress of another transaction", {edit({.opcode = op::QUERY}, [](Bytes& b) { b[4] += 1; })},
         "键盘返回的音效保存进度与本次事务不一致", true},
        {"manifest not confirmed", {edit(last_manifest, [](Bytes& b) { b[1] = 0; })}, "键盘没有确认音效清单已保存",
         true},
        {"block not confirmed", {edit({.opcode = op::DATA, .fragment = 105, .block = 0}, [](Bytes& b) { b[22] = 0; })},
         "键盘没有确认第 1 个音效数据块已保存", true},
        {"short block acknowledgement", {body(block1_first, {0, 0, 0})}, "键盘返回的音效分片进度不完整", true},
        {"block acknowledgement past the block", {body(block1_first, {0, 0, 0, 0}, 4096 + 844 + 1)},
         "键盘返回的音效分片进度超出范围", true},
        {"block corrupted", {status({.opcode = op::DATA, .fragment = 21, .block = 1}, st::INTEGRITY_ERROR)},
         "DeviceStatus(IntegrityError)", true},
        {"Commit refused", {status({.opcode = op::COMMIT}, st::INCOMPLETE)}, "DeviceStatus(Incomplete)", true},
        {"Commit answer of 2 bytes", {edit({.opcode = op::COMMIT}, [](Bytes& b) { b.push_back(0); })},
         "键盘响应长度不正确：应为 1，实际为 2", false, true},
        {"verification shows another bundle",
         {edit({.opcode = op::CURRENT_ACTIVE, .nth = 2}, [](Bytes& b) { b[6] ^= 1; })},
         "键盘完成同步后返回的音效版本与本次内容不一致", false, true},
    };
    for (const Case& c : cases) {
        SpeakerModel model;
        // Stands for a keyboard whose active bundle (bank 1, generation 4) is not the base the
        // bundle was planned on, so the run must fail with that bundle's generation and digest.
        if (c.stale_keyboard) model.set_active(1, 4, other);
        if (c.unsupported) model.set_capabilities({0, 1, 0x6F, 39, 101, 0x80, 0x02, 0x00, 0x10, 16, 1});
        for (const auto& s : c.scripts) model.script(s);
        const SpeakerModel::Active before = model.active();
        const RunResult r = install(model, SpeakerLinkFlavour::usb, c.bundle != nullptr ? *c.bundle : m_bundle);
        ASSERT_FALSE(r) << c.name;
        // Chooses the comparison form from the case's expected text, following the rule on
        // Case::error.
        const bool debug_form = c.error[0] >= 'A' && c.error[0] <= 'Z';
        EXPECT_EQ(debug_form ? r.error().debug_text() : r.error().display_text(), c.error) << c.name;
        EXPECT_EQ(model.requests(op::ABORT), c.abort ? 1U : 0U) << c.name;
        if (c.abort) {
            // An aborted transaction leaves nothing staged, and the Abort is the last request
            // recorded.
            EXPECT_FALSE(model.staging()) << c.name;  // the abort reached the keyboard
            EXPECT_EQ(model.record().back().opcode, op::ABORT) << c.name;
        }
        if (c.applied) {
            EXPECT_EQ(model.active().generation, 1U) << c.name;
        } else {
            EXPECT_EQ(model.active(), before) << c.name;
        }
        // Errors found from the bundle itself, from a stale base or from the capabilities arise
        // before Begin, so no Begin request may appear.
        if (c.bundle != nullptr || c.stale_keyboard || c.unsupported) {
            EXPECT_EQ(model.requests(op::BEGIN), 0U) << c.name;
        }
    }
}

TEST_F(SpeakerSync, PreflightStandsInForTheFirstReads) {
    SpeakerModel model;
    // The capabilities and an empty active bundle come from the caller, so the first request on
    // the wire should already be Begin.
    SpeakerAssetsPreflight preflight{{0x6D, 39, 101, 640, 4096, 16, 1}, {}};
    ASSERT_TRUE(install(model, SpeakerLinkFlavour::usb, m_bundle, nullptr, preflight));
    EXPECT_EQ(model.record().front().opcode, op::BEGIN);
    EXPECT_EQ(model.requests(op::CAPABILITIES), 0U);
    EXPECT_EQ(model.requests(op::CURRENT_ACTIVE), 1U);  // the verification read

    SpeakerModel other;
    // A Wi-Fi maximum body of 39 makes the device unsupported for this bundle on Wi-Fi. With a
    // preflight, that is decided without a single request.
    preflight.capabilities.wifi_max_body = 39;
    const RunResult unsupported = install(other, SpeakerLinkFlavour::wifi, m_bundle, nullptr, preflight);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), SpeakerAssetsSyncError::unsupported_device());
    EXPECT_TRUE(other.record().empty());
}

TEST_F(SpeakerSync, AllStoredGoesFromQueryStraightToCommit) {
    SpeakerModel model;
    // The first run breaks on Wi-Fi just before Commit. No Abort is sent on Wi-Fi, so the keyboard
    // keeps a fully stored staging for the rerun to resume.
    model.script({.match = {.opcode = op::COMMIT}, .action = Action::break_before});
    const RunResult lost = install(model, SpeakerLinkFlavour::wifi, m_bundle);
    ASSERT_FALSE(lost);
    ASSERT_TRUE(model.staging());
    // The record is cleared so that the request counts below cover only the rerun.
    model.clear_record();
    Reports reports;
    const RunResult r = install(model, SpeakerLinkFlavour::wifi, m_bundle, &reports);
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(model.requests(op::DATA), 0U);
    // On the rerun, Query shows everything stored, so the manifest stage already reports 4940,
    // payload is reported twice at 4940 (once per block), and no Data is sent.
    const std::vector<Report> expected = {
        {Stage::checking_device, 0, 4940}, {Stage::starting, 0, 4940},      {Stage::manifest, 4940, 4940},
        {Stage::payload, 4940, 4940},      {Stage::payload, 4940, 4940},    {Stage::committing, 4940, 4940},
        {Stage::verifying, 4940, 4940},    {Stage::complete, 4940, 4940},
    };
    EXPECT_EQ(reports.seen, expected);
}

TEST_F(SpeakerSync, ABreakAtAnyExchangeLeavesARunThatRecoversOrReportsTheNewBundle) {
    for (const auto flavour : FLAVOURS) {
        const bool usb = flavour == SpeakerLinkFlavour::usb;
        SpeakerModel clean;
        ASSERT_TRUE(install(clean, flavour, m_bundle));
        // The clean run's exchange list is the schedule: every exchange is broken in turn, both
        // before and after the keyboard handles it.
        const auto plan = clean.record();
        const SpeakerAssetsCommitExpectation expectation{0, 1, m_bundle.plan.bundle_sha256};
        for (std::size_t n = 1; n <= plan.size(); ++n) {
            for (const Action action : {Action::break_before, Action::break_after}) {
                const std::string name = std::string(usb ? "usb" : "wifi") + " exchange " + std::to_string(n) +
                                         (action == Action::break_before ? " before" : " after");
                const std::uint8_t opcode = plan[n - 1].opcode;
                // The final exchange is the verification read. A break there, or after a Commit
                // was handled, still leaves generation 1 active.
                const bool verifying = n == plan.size();
                const bool committing = opcode == op::COMMIT;
                // Only Query, Data and Commit run inside an opened transaction. A break on a Begin
                // fragment or on an earlier read leaves nothing to abort.
                const bool opened = opcode == op::QUERY || opcode == op::DATA || committing;
                const bool applied = verifying || (committing && action == Action::break_after);

                SpeakerModel model;
                model.script({.match = {.nth = static_cast<unsigned>(n)}, .action = action});
                const RunResult r = install(model, flavour, m_bundle);
                ASSERT_FALSE(r) << name;
                // On Wi-Fi, a broken Commit or verification read cannot tell whether the keyboard
                // switched, so the error carries the expected bank, generation and digest.
                if (!usb && (committing || verifying)) {
                    EXPECT_EQ(r.error(),
                              SpeakerAssetsSyncError::commit_outcome_unknown(expectation, "simulated link break"))
                        << name;
                } else {
                    EXPECT_EQ(r.error(), SpeakerAssetsSyncError::transport("simulated link break")) << name;
                }
                // USB aborts the open transaction on any break. Wi-Fi never aborts, so that its
                // staging survives for a reconnect.
                EXPECT_EQ(model.requests(op::ABORT), usb && opened ? 1U : 0U) << name;
                EXPECT_EQ(model.active().generation, applied ? 1U : 0U) << name;

                // What the keyboard held before the rerun.
                std::optional<SpeakerModel::Staging> held = model.staging();
                if (usb && opened) {
                    EXPECT_FALSE(held) << name;
                }
                model.clear_record();
                const RunResult rerun = install(model, flavour, m_bundle);
                // Once the new bundle is active, the same bundle's base is out of date, so the
                // rerun must be refused as stale against generation 1.
                if (applied) {
                    ASSERT_FALSE(rerun) << name;
                    EXPECT_EQ(rerun.error(), SpeakerAssetsSyncError::stale_bundle_base(1, m_bundle.plan.bundle_sha256))
                        << name;
                    continue;
                }
                ASSERT_TRUE(rerun) << name << ": " << rerun.error().debug_text();
                EXPECT_EQ(model.active().generation, 1U) << name;
                // The rerun resends only what the keyboard did not hold: the manifest unless it
                // was stored, and each block unless its bit is set in the staging bitmap.
                const bool manifest_held = held && held->manifest_stored;
                EXPECT_EQ(manifest_requests(model), manifest_held ? 0U : (usb ? 3U : 1U)) << name;
                for (unsigned block = 0; block < 2; ++block) {
                    const bool block_held = held && (held->bitmap[0] & (1U << block)) != 0;
                    const std::size_t full = block == 0 ? (usb ? 106U : 41U) : (usb ? 22U : 9U);
                    EXPECT_EQ(model.block_requests(block), block_held ? 0U : full) << name << " block " << block;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vk::speaker_assets_sync
