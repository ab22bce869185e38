/*
 * Tests for the overlay window controller and the geometry catalog: catalog parsing,
 * display-demand ids and the order of refusals, the cap on terminal records, session
 * announcements, recovery cooldown and what a recovery resets, the prepare and present decision
 * tables, and content comparison. `ready_controller` builds a controller that passes the renderer
 * checks. `with` seeds quiesced, prepared and committed records at epoch 2, so each table row
 * isolates one rule. Most tests read the controller's public fields directly to set up edge cases
 * such as exhausted counters.
 */
#include "overlay_window/controller.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vk::overlay_window {
namespace {

using namespace std::chrono_literals;
using K = OverlayDisplayKind;
using Reason = OverlayDisplayCancelReason;

// A token plus readiness lets demands get past the renderer check. The recovery test later expects
// this same "page" token in the retired set.
OverlayWindowController ready_controller(std::uint64_t epoch = 1) {
    OverlayWindowController c;
    c.epoch = epoch;
    c.renderer_token = "page";
    c.renderer_ready = true;
    return c;
}

TEST(OverlayGeometryCatalog, TheEmbeddedTextIsReadOnce) {
    // This is the byte length of the embedded catalog text. The second check pins its final line
    // feed.
    EXPECT_EQ(geometry_catalog_text().size(), 196u);
    EXPECT_TRUE(geometry_catalog_text().ends_with("}\n"));
    auto catalog = geometry_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->size_of(OverlaySizeClass::compact), (LogicalSize{80, 48}));
    EXPECT_EQ(catalog->size_of(OverlaySizeClass::wide_single), (LogicalSize{304, 48}));
    EXPECT_EQ(catalog->size_of(OverlaySizeClass::wide_error_2), (LogicalSize{304, 49}));
    EXPECT_EQ(catalog->size_of(OverlaySizeClass::wide_error_3), (LogicalSize{304, 65}));
    // Only one of the four sizes is present here, so the parse must fail and carry the prefix that
    // parse_geometry_catalog adds.
    auto broken = parse_geometry_catalog(R"({"compact":{"width":80,"height":48}})");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid shared overlay geometry catalog: ")) << broken.error();
}

TEST(OverlayWindowController, DemandIdsStartAtOneAndContinueAcrossEpochs) {
    auto c = ready_controller();
    auto first = c.create_display_demand(K::preview, 2000, 0, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id, 1u);
    // Pins the wire form: camelCase keys in this order, with an absent session written as null.
    EXPECT_EQ(json::write(*first), R"({"requestId":1,"epoch":1,"kind":"preview","ttlMs":2000,"recoveryCount":0,"sessionId":null})");
    // A recovery at 10s with a 5s cooldown raises the epoch from 1 to 2. It also moves the
    // still-pending demand #1 into the terminal records as superseded.
    ASSERT_TRUE(c.begin_recovery(time::Instant{} + 10s, 5s));
    EXPECT_EQ(c.epoch, 2u);
    EXPECT_EQ(c.terminal_records.at(1), OverlayDisplayTerminalRecord::cancelled(Reason::superseded, 1))
        << "the recovery cancels what was pending";
    // A recovery clears the token and readiness, as the recovery test shows. Both must be set
    // again before the next demand is accepted.
    c.renderer_token = "page-2";
    c.renderer_ready = true;
    auto second = c.create_display_demand(K::preview, 2000, 1, std::nullopt);
    ASSERT_TRUE(second);
    // The epoch change does not reset request ids; numbering continues from 1.
    EXPECT_EQ(second->request_id, 2u);
    EXPECT_EQ(second->epoch, 2u);
}

TEST(OverlayWindowController, DemandRefusalsInTheirOrder) {
    struct Case {
        const char* name;
        bool ready;
        std::optional<std::uint64_t> latest;
        K kind;
        std::optional<std::uint64_t> session;
        std::string_view text;
    };
    // The rows follow the order in which the checks run: readiness first, then the session rules,
    // then a preview being superseded by a known runtime session.
    const Case cases[] = {
        {"not ready", false, std::nullopt, K::preview, std::nullopt, RENDERER_NOT_READY},
        {"runtime without session", true, 4, K::runtime, std::nullopt, RUNTIME_REQUIRES_SESSION},
        {"runtime not latest", true, 4, K::runtime, 3, RUNTIME_NOT_LATEST},
        {"runtime never announced", true, std::nullopt, K::runtime, 3, RUNTIME_NOT_LATEST},
        {"preview with session", true, std::nullopt, K::preview, 3, PREVIEW_CARRIES_SESSION},
        {"preview during runtime", true, 4, K::preview, std::nullopt, PREVIEW_SUPERSEDED},
    };
    for (const Case& k : cases) {
        auto c = ready_controller();
        c.renderer_ready = k.ready;
        c.latest_runtime_session = k.latest;
        auto r = c.create_display_demand(k.kind, 0, 0, k.session);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error(), k.text) << k.name;
        // A refused demand takes no id and leaves nothing pending.
        EXPECT_EQ(c.next_request_id, 0u) << k.name;
        EXPECT_TRUE(c.pending_demands.empty()) << k.name;
    }
    auto c = ready_controller();
    // Ids are next_request_id + 1, so at the maximum no id can be made, and the demand is refused
    // instead of wrapping.
    c.next_request_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(c.create_display_demand(K::preview, 0, 0, std::nullopt).error(), REQUEST_ID_EXHAUSTED);
}

TEST(OverlayWindowController, TerminalRecordsKeepTheNewest64) {
    auto c = ready_controller();
    // This loop issues ids 1 to 65. Odd ids are removed from pending and recorded by hand; even
    // ids are cancelled as expired. Either path adds a record, so 65 records overflow the 64 cap
    // by one.
    for (int i = 0; i < 65; ++i) {
        auto d = c.create_display_demand(K::preview, 0, 0, std::nullopt);
        ASSERT_TRUE(d);
        if (i % 2 == 0) {
            c.pending_demands.erase(d->request_id);
            c.remember_display_terminal(d->request_id, d->epoch, 7);
        } else {
            ASSERT_TRUE(c.cancel_display_demand(d->request_id, Reason::expired));
        }
    }
    EXPECT_EQ(c.terminal_records.size(), 64u);
    EXPECT_FALSE(c.terminal_records.contains(1));
    // Records are kept in id order, and the oldest (id 1) was the one dropped.
    EXPECT_EQ(c.terminal_records.begin()->first, 2u);
    EXPECT_EQ(c.terminal_records.rbegin()->first, 65u);
    // Cancelling what is not pending changes nothing, even with a record for it.
    const auto before = c.terminal_records;
    // Id 65 has a record but is no longer pending, and 99 was never issued; both cancels return
    // false.
    EXPECT_FALSE(c.cancel_display_demand(65, Reason::failed));
    EXPECT_FALSE(c.cancel_display_demand(99, Reason::failed));
    EXPECT_EQ(c.terminal_records, before);
}

TEST(OverlayWindowController, AnnouncingASessionSupersedesEverythingElsePending) {
    auto c = ready_controller();
    // Since an id is next_request_id + 1, starting at 2 gives the next three demands ids 3, 4 and
    // 5.
    c.next_request_id = 2;
    ASSERT_TRUE(c.create_display_demand(K::preview, 2000, 0, std::nullopt));  // #3
    // A runtime demand must name the latest announced session, so the latest session is set before
    // each runtime demand.
    c.latest_runtime_session = 6;
    ASSERT_TRUE(c.create_display_demand(K::runtime, 0, 0, 6));  // #4
    c.latest_runtime_session = 7;
    ASSERT_TRUE(c.create_display_demand(K::runtime, 0, 0, 7));  // #5
    // Announcing session 7 cancels preview #3 and runtime #4 (session 6), returned in id order.
    // Runtime #5 for session 7 stays pending.
    const auto cancelled = c.announce_runtime_demand(7);
    ASSERT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[0].request_id, 3u);
    EXPECT_EQ(cancelled[1].request_id, 4u);
    EXPECT_EQ(c.pending_demands.size(), 1u);
    EXPECT_TRUE(c.pending_demands.contains(5));
    EXPECT_EQ(c.terminal_records.at(4).reason, Reason::superseded);
    EXPECT_EQ(c.latest_runtime_session, 7u);
}

TEST(OverlayWindowController, RecoveryCooldownAndWhatARecoveryResets) {
    // Epoch 3, with a committed intent and an input revocation set, so the test can see the
    // recovery clear both.
    auto c = ready_controller(3);
    c.committed_intent = OverlayWindowIntent{3, 1, std::nullopt, true};
    c.input_revoked_through = 1;
    const time::Instant t0 = time::Instant{} + 100s;
    // The first recovery gets generation 1 and raises the epoch from 3 to 4. The old token is
    // retired, and readiness, the intent and the revocation are cleared.
    auto first = c.begin_recovery(t0, 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<RecoveryStarted>(*first).generation, 1u);
    EXPECT_EQ(c.epoch, 4u);
    EXPECT_FALSE(c.renderer_token);
    EXPECT_TRUE(c.retired_renderer_tokens.contains("page"));
    EXPECT_FALSE(c.renderer_ready);
    EXPECT_FALSE(c.committed_intent);
    EXPECT_FALSE(c.input_revoked_through);

    // 4200ms after the last start, with a 5s cooldown, leaves 5000 − 4200 = 800ms. No state
    // changes.
    auto cooling = c.begin_recovery(t0 + 4200ms, 5s);
    ASSERT_TRUE(cooling);
    EXPECT_EQ(std::get<RecoveryCoolingDown>(*cooling).remaining_ms, 800u);
    EXPECT_EQ(c.epoch, 4u) << "nothing changes while cooling down";
    // At exactly 5s after the last start the cooldown is over, so generation 2 starts.
    auto later = c.begin_recovery(t0 + 5s, 5s);
    ASSERT_TRUE(later);
    EXPECT_EQ(std::get<RecoveryStarted>(*later).generation, 2u);

    // With the epoch at its maximum the recovery fails. By then the generation has already
    // advanced to 3 and the start time is recorded.
    c.epoch = std::numeric_limits<std::uint64_t>::max();
    auto exhausted = c.begin_recovery(t0 + 20s, 5s);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), EPOCH_EXHAUSTED);
    EXPECT_EQ(c.recovery_generation, 3u) << "the generation and time are already taken";
    // A generation at its maximum is refused with its own text. 40s is past the cooldown counted
    // from the recorded 20s start.
    c.recovery_generation = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(c.begin_recovery(t0 + 40s, 5s).error(), RECOVERY_GENERATION_EXHAUSTED);
}

// The default epoch of 2 matches the controller built by `with`.
OverlayWindowIntent intent(std::uint64_t revision, OverlaySizeClass size = OverlaySizeClass::compact,
                           bool visible = true, std::uint64_t epoch = 2) {
    OverlayWindowIntent i;
    i.epoch = epoch;
    i.revision = revision;
    i.visible = visible;
    i.size_class = size;
    return i;
}

// Every prepared record carries 80x48, the compact size, whatever the intent's size class.
PreparedOverlayWindowIntent prepared(const OverlayWindowIntent& i) { return {i, 80, 48}; }

struct Records {
    std::optional<OverlayWindowIntent> quiesced{}, prepared{}, committed{};
};

// Records fill in order: quiesced, prepared, committed. A missing record stays empty.
OverlayWindowController with(const Records& r) {
    auto c = ready_controller(2);
    if (r.quiesced) c.quiesced_intent = prepared(*r.quiesced);
    if (r.prepared) c.prepared_intent = prepared(*r.prepared);
    c.committed_intent = r.committed;
    return c;
}

TEST(OverlayWindowController, PrepareDecisions) {
    using D = PrepareDecision::Kind;
    const auto wide = OverlaySizeClass::wide_single;
    struct Case {
        const char* name;
        Records records;
        OverlayWindowIntent asked;
        D expected;
    };
    // Another epoch or a revision below the newest record is ignored. An equal revision is ready
    // only against a quiesced record with the same content; different content conflicts. A higher
    // revision, or one matching only a committed or prepared record, is not_quiesced. On a
    // revision tie, the committed record is the one compared.
    const Case cases[] = {
        {"other epoch", {intent(5)}, intent(5, OverlaySizeClass::compact, true, 1), D::ignored},
        {"below quiesced", {intent(5)}, intent(4), D::ignored},
        {"quiesced, same", {intent(5)}, intent(5), D::ready},
        {"quiesced, other content", {intent(5)}, intent(5, wide), D::conflict},
        {"quiesced, hidden differs", {intent(5)}, intent(5, OverlaySizeClass::compact, false), D::conflict},
        {"above quiesced, nothing else", {intent(5)}, intent(6), D::not_quiesced},
        {"nothing at all", {}, intent(1), D::not_quiesced},
        {"below committed", {std::nullopt, std::nullopt, intent(5)}, intent(4), D::ignored},
        {"committed, same", {std::nullopt, std::nullopt, intent(5)}, intent(5), D::not_quiesced},
        {"committed, other", {std::nullopt, std::nullopt, intent(5)}, intent(5, wide), D::conflict},
        {"above committed", {std::nullopt, std::nullopt, intent(5)}, intent(6), D::not_quiesced},
        {"prepared newer than committed", {std::nullopt, intent(6), intent(5)}, intent(5), D::ignored},
        {"prepared repeated", {std::nullopt, intent(6), intent(5)}, intent(6), D::not_quiesced},
        {"tie: committed decides", {std::nullopt, intent(6, wide), intent(6)}, intent(6), D::not_quiesced},
    };
    for (const Case& k : cases) {
        const auto c = with(k.records);
        const auto d = c.prepare(k.asked);
        EXPECT_EQ(d.kind, k.expected) << k.name;
        // Only a ready decision carries an intent.
        EXPECT_EQ(d.intent.has_value(), k.expected == D::ready) << k.name;
    }
    OverlayWindowController none;
    // A default controller with no records ignores an intent of epoch 0.
    EXPECT_EQ(none.prepare(intent(1, OverlaySizeClass::compact, true, 0)).kind, D::ignored) << "epoch 0";
}

TEST(OverlayWindowController, PresentDecisions) {
    using D = PresentDecision::Kind;
    const auto wide = OverlaySizeClass::wide_single;
    const auto hidden5 = intent(5, OverlaySizeClass::compact, false);
    struct Case {
        const char* name;
        Records records;
        OverlayWindowIntent asked;
        D expected;
    };
    // An invisible intent is always stale. Against the newest record: a lower revision or another
    // epoch is stale, and different content (including hidden versus shown) conflicts. The same
    // content is ready when prepared, already_presented when committed, and not_prepared when only
    // quiesced. A higher revision is not_prepared.
    const Case cases[] = {
        {"invisible whatever the records", {std::nullopt, intent(5)}, hidden5, D::stale},
        {"other epoch", {std::nullopt, intent(5)}, intent(5, OverlaySizeClass::compact, true, 3), D::stale},
        {"below quiesced", {intent(5)}, intent(4), D::stale},
        {"quiesced, same", {intent(5)}, intent(5), D::not_prepared},
        {"quiesced hidden", {hidden5}, intent(5), D::conflict},
        {"quiesced, other", {intent(5)}, intent(5, wide), D::conflict},
        {"prepared, same", {std::nullopt, intent(5)}, intent(5), D::ready},
        {"prepared, other", {std::nullopt, intent(5)}, intent(5, wide), D::conflict},
        {"below prepared", {std::nullopt, intent(5)}, intent(4), D::stale},
        {"above prepared", {std::nullopt, intent(5), intent(9)}, intent(9), D::not_prepared},
        {"above quiesced, prepared above", {intent(4), intent(5)}, intent(5), D::ready},
        {"committed, equal", {std::nullopt, std::nullopt, intent(5)}, intent(5), D::already_presented},
        {"committed, other", {std::nullopt, std::nullopt, intent(5)}, intent(5, wide), D::conflict},
        {"below committed", {std::nullopt, std::nullopt, intent(5)}, intent(4), D::stale},
        {"above committed", {std::nullopt, std::nullopt, intent(5)}, intent(6), D::not_prepared},
        {"no record", {}, intent(1), D::not_prepared},
    };
    for (const Case& k : cases) {
        const auto c = with(k.records);
        const auto d = c.prepare_present(k.asked);
        EXPECT_EQ(d.kind, k.expected) << k.name;
        // Only a ready decision carries an intent.
        EXPECT_EQ(d.intent.has_value(), k.expected == D::ready) << k.name;
    }
}

// Revisions 1 and 9 differ, yet the content is equal, because same_content skips the revision.
TEST(OverlayWindowController, ContentComparesPlacementsWithTheirViewports) {
    auto a = intent(1);
    auto b = intent(9);
    EXPECT_TRUE(same_content(a, b));
    a.placement = OverlayCustomPlacement{10, 20, std::nullopt};
    EXPECT_FALSE(same_content(a, b));
    // An absent viewport is not equal to a present one, even with the same x and y.
    b.placement = OverlayCustomPlacement{10, 20, OverlayViewport{160, 96}};
    EXPECT_FALSE(same_content(a, b));
    a.placement->viewport = OverlayViewport{160, 96};
    EXPECT_TRUE(same_content(a, b));
    // Pins the text form of each display scope, including the session id.
    EXPECT_EQ(OverlayDisplayScope::runtime(42).text(), "Runtime { session_id: 42 }");
    EXPECT_EQ(OverlayDisplayScope::preview().text(), "Preview");
}

}  // namespace
}  // namespace vk::overlay_window
