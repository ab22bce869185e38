/*
 * Exercises the final-delivery path against a simulated desktop, pasteboard and fault table:
 * session-ID parsing, the permit's one-shot ten-second window, which session contexts allow insert
 * or delete, capture retries while nothing was sent, paste-window ambiguity, an Enter failure
 * after committed text, the protected selection delete, a poisoned input mode and the
 * paste-history lookup. The fixture hands every delivery an env() whose stepping clock makes the 8
 * ms pauses free and whose diagnostic writer records each trace line in `lines`, so tests can
 * check the stage sequence as well as the result. Permit tests call arm() first, then
 * consume_authorized_final_action.
 */
#include "input/final_delivery.hpp"

#include "base/log/log.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "recording/session_record.hpp"
#include "state/test_support.hpp"
#include "text_injection/macos/ax.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vk::input {
namespace {

using namespace std::chrono_literals;
using error::AppErrorKind;
using error::UserFacingErrorCode;
using recording::FinalActionPermit;
using recording::RecordingControl;
using recording::WsSessionState;
using transport::protocol::SelectionMeta;
using transport::protocol::SessionMode;

// Sleeping moves time to the deadline at once.
class SteppingClock final : public time::Clock {
public:
    [[nodiscard]] time::Instant now() const override { return m_now.load(); }
    [[nodiscard]] time::WallInstant wall_now() const override { return time::WallInstant{}; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    // Time only moves forward: a deadline already passed leaves the clock as it is, so a sleep
    // never rewinds it.
    void sleep_until(time::Instant deadline) override {
        if (deadline > m_now.load()) m_now.store(deadline);
    }

private:
    // Starts an hour past the zero Instant, so arm's `clock.now() - age` for ages of seconds still
    // lands after the zero Instant.
    std::atomic<time::Instant> m_now{time::Instant{} + std::chrono::hours(1)};
};

// Two terminal specs with distinct pids, so a fault hook can alternate the frontmost application
// between them by pid; Notes is a third editor with its own pid.
const platform::sim::AppSpec TERMINAL{"Terminal", "com.apple.Terminal", 4300};
const platform::sim::AppSpec TERMINAL_TWO{"Terminal Two", "com.example.terminal", 4302};
const platform::sim::AppSpec NOTES{"Notes", "com.example.notes", 4301};

class DeliveryTest : public ::testing::Test {
protected:
    // The world gets the temporary home and the stepping clock; the recording state is given the
    // same clock so a permit's age is measured against the time arm() back-dated from.
    DeliveryTest() : world({.home = home.path(), .clock = &clock}) {
        state.recording->clock.store(&clock);
    }

    // An active session with an Authorized permit of `age`.
    void arm(std::uint64_t id, SessionMode mode = SessionMode::voice, std::optional<std::string> original = std::nullopt,
             std::optional<SelectionMeta> selection = std::nullopt, time::Duration age = 0s) {
        (void)state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            r.begin_session(id, FinalActionPermit::authorized);
            recording::WsConfigSnapshot snapshot;
            snapshot.session_id = id;
            snapshot.mode = mode;
            // edit_mode is derived from the mode here, so an edit-mode mismatch cannot be armed;
            // DeliveryContextTest builds such contexts directly instead.
            snapshot.edit_mode = mode == SessionMode::edit;
            snapshot.original_text = std::move(original);
            snapshot.selection_metadata = selection;
            r.snapshot = std::move(snapshot);
            // Back-dates the authorization by `age`, so consume sees exactly that age with no
            // sleeping.
            r.authorized_at = clock.now() - age;
        });
    }
    // Copies out only the fields the tests inspect, under the session lock; it dereferences the
    // lock's result, so it is only called before the mutex is poisoned.
    WsSessionState record() {
        return *state.recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
            WsSessionState copy;
            copy.session_id = r.session_id;
            copy.snapshot = r.snapshot;
            copy.final_action = r.final_action;
            copy.authorized_at = r.authorized_at;
            return copy;
        });
    }
    // Passes the stepping clock, a writer that appends each trace line to `lines` under m_mutex,
    // and the fixture's own MacOnceCells rather than the process's, so every test starts with
    // fresh cells.
    DeliveryEnv env() {
        return DeliveryEnv{&clock,
                           [this](std::string_view line) {
                               std::lock_guard lock(m_mutex);
                               lines.emplace_back(line);
                           },
                           &cells};
    }
    platform::sim::Desktop& desk() { return world.desktop(); }

    // Members are built in declaration order: the clock and temporary home exist before the world
    // that is constructed with them, and the world before the install that takes it.
    SteppingClock clock;
    platform::sim::testing::TempDir home;
    platform::sim::World world;
    platform::ScopedInstall install{world};
    text_injection::macos::MacOnceCells cells;
    log::ScopedCapture logs{log::Level::debug};
    state::AppState state = state::AppState::create(state::testing::ready_sources(config::AppConfig{}, "HW-1"));
    std::mutex m_mutex;
    std::vector<std::string> lines;
};

TEST(SessionIdTest, OnlyATrimmedNonZeroDecimalU64IsASessionId) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> id;
        std::string technical;
    };
    // Leading and trailing White_Space (including a tab) is trimmed and one "+" is accepted; the
    // u64 maximum parses but one past it is invalid; all-zero digits get the non-zero message, and
    // a blank string after trimming is reported like an absent one.
    const std::vector<Case> cases{
        {" 42\t", 42, ""},
        {"+7", 7, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"-7", std::nullopt, "invalid final injection session ID: -7"},
        {"1 2", std::nullopt, "invalid final injection session ID: 1 2"},
        {"0x10", std::nullopt, "invalid final injection session ID: 0x10"},
        {"+", std::nullopt, "invalid final injection session ID: +"},
        {"-", std::nullopt, "invalid final injection session ID: -"},
        {"++1", std::nullopt, "invalid final injection session ID: ++1"},
        {"18446744073709551616", std::nullopt, "invalid final injection session ID: 18446744073709551616"},
        {"0", std::nullopt, "final injection session ID must be non-zero"},
        {"000", std::nullopt, "final injection session ID must be non-zero"},
        {std::nullopt, std::nullopt, "final injection requires a session ID"},
        {"  ", std::nullopt, "final injection requires a session ID"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_recording_session_id(c.text);
        if (c.id) {
            // Compares the Result directly with the expected ID; the case's text or "<absent>"
            // labels a failure.
            EXPECT_EQ(parsed, *c.id) << c.text.value_or("<absent>");
            continue;
        }
        ASSERT_FALSE(parsed) << c.text.value_or("<absent>");
        EXPECT_EQ(parsed.error().code(), UserFacingErrorCode::text_delivery_stale);
        EXPECT_EQ(parsed.error().technical_text(), c.technical);
    }
}

TEST_F(DeliveryTest, APermitIsConsumedOnceAndOnlyWithinItsTenSeconds) {
    // An age of exactly ten seconds is still accepted: the window includes its end.
    arm(5, SessionMode::voice, std::nullopt, std::nullopt, 10s);
    auto context = consume_authorized_final_action(state, 5);
    ASSERT_TRUE(context) << context.error().technical_text();
    EXPECT_EQ(record().final_action, FinalActionPermit::consumed);
    // The permit is now Consumed, so a second request for the same session is refused and the
    // refusal names that state.
    auto again = consume_authorized_final_action(state, 5);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().technical_text(),
              "final injection is stale, duplicate, or unauthorized: requested=5, active=5, permit=Consumed");

    // A nanosecond past the ten seconds: refused, the permit disabled, the snapshot dropped.
    arm(6, SessionMode::voice, std::nullopt, std::nullopt, 10s + 1ns);
    auto late = consume_authorized_final_action(state, 6);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), UserFacingErrorCode::text_delivery_stale);
    EXPECT_EQ(late.error().technical_text(),
              "final injection is stale, duplicate, or unauthorized: requested=6, active=6, permit=Disabled");
    EXPECT_EQ(record().final_action, FinalActionPermit::disabled);
    EXPECT_FALSE(record().snapshot);
    // After the expired permit dropped its snapshot, a retry reports the missing snapshot instead
    // of the Disabled permit.
    EXPECT_EQ(consume_authorized_final_action(state, 6).error().technical_text(),
              "final injection has no trusted local snapshot for session 6");

    // Another session's request.
    arm(7);
    // A request for a session other than the active one gets the same no-snapshot refusal.
    EXPECT_EQ(consume_authorized_final_action(state, 8).error().technical_text(),
              "final injection has no trusted local snapshot for session 8");

    // With the session mutex poisoned, consuming fails with the Injection kind instead of reading
    // the permit.
    state::testing::poison(state.recording->speech_session);
    EXPECT_EQ(consume_authorized_final_action(state, 7).error().kind(), AppErrorKind::injection);
}

TEST(DeliveryContextTest, InsertAndDeleteAreAllowedOnlyForTheirSessions) {
    const SelectionMeta selection{};
    struct Case {
        DeliveryContext context;
        bool insert;
        bool remove;
    };
    // Voice inserts only without source text; assistant inserts only without a selection; an edit
    // needs edit_mode, a non-blank source (" \t" counts as blank) and selection metadata, and it
    // is the one context where a delete is allowed.
    const std::vector<Case> cases{
        {{std::nullopt, std::nullopt, false, SessionMode::voice}, true, false},
        {{"source", std::nullopt, false, SessionMode::voice}, false, false},
        {{std::nullopt, std::nullopt, false, SessionMode::assistant}, true, false},
        {{std::nullopt, selection, false, SessionMode::assistant}, false, false},
        {{"source", selection, true, SessionMode::edit}, true, true},
        {{" \t", selection, true, SessionMode::edit}, false, false},
        {{"source", std::nullopt, true, SessionMode::edit}, false, false},
        {{"source", selection, false, SessionMode::edit}, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(delivery_context_allows(cases[i].context, DeliveryCommand::Insert), cases[i].insert) << i;
        EXPECT_EQ(delivery_context_allows(cases[i].context, DeliveryCommand::DeleteSelection), cases[i].remove) << i;
    }
    // The refusal's technical text is compared verbatim.
    EXPECT_EQ(delivery_context_refused(DeliveryCommand::Insert).technical_text(),
              "本地会话没有授权把最终结果交付到当前输入位置");
}

TEST_F(DeliveryTest, TheTargetIsCapturedAgainWhileNothingWasSent) {
    struct Case {
        int front_changes;
        std::optional<AppErrorKind> failure;
        std::vector<std::string> trace;  // the results of the lines after begin
    };
    // With two front changes, the first two dispatches each see a new front application and are
    // retried, and the third capture succeeds; with three, the third capture changes too, the
    // retries are exhausted and the target is reported unavailable.
    const std::vector<Case> cases{
        {2, std::nullopt, {"route", "retry", "route", "retry", "route", "dispatch_completed"}},
        {3, AppErrorKind::injection_target_unavailable, {"route", "retry", "route", "retry", "route", "exhausted",
                                                         "target_unavailable"}},
    };
    for (const Case& c : cases) {
        // Each case clears the trace and fault rules and opens fresh, empty editors, so nothing
        // carries over from the previous case.
        lines.clear();
        world.faults().clear_rules();
        const auto first = desk().open_editor(TERMINAL);
        const auto second = desk().open_editor(TERMINAL_TWO);
        desk().set_text(first, {});
        desk().set_text(second, {});
        // Right before each of the first dispatches posts, the other terminal comes to the front.
        auto changes = std::make_shared<int>(0);
        world.faults().before("keys.source", "", [this, changes, n = c.front_changes] {
            if (*changes >= n) return;
            ++*changes;
            // Odd changes bring the first terminal forward and even ones the second: after two
            // changes the second terminal is in front, which is why the text lands there.
            desk().set_frontmost(*changes % 2 == 1 ? TERMINAL.pid : TERMINAL_TWO.pid);
        });
        auto typed = deliver_final_text_to_current_responder(state, "hello", false, 9, env());
        if (c.failure) {
            ASSERT_FALSE(typed);
            EXPECT_EQ(typed.error().kind(), *c.failure);
        } else {
            ASSERT_TRUE(typed) << typed.error().technical_text();
            EXPECT_EQ(*typed, "Text injected");
            // Delivered once, into the application in front at the third capture.
            EXPECT_EQ(desk().text(second)->value, u"hello");
            EXPECT_EQ(desk().text(first)->value, u"");
        }
        // The trace is one begin line followed by the expected lines; "route" entries are matched
        // by their phase and every other entry by its result.
        ASSERT_EQ(lines.size(), c.trace.size() + 1);
        EXPECT_EQ(lines.front(), "text_delivery.v1 platform=macos session_id=9 stage=begin result=pending");
        for (std::size_t i = 0; i < c.trace.size(); ++i) {
            const std::string_view expected = c.trace[i];
            const std::string& line = lines[i + 1];
            if (expected == "route") {
                EXPECT_NE(line.find("phase=route"), std::string::npos) << line;
            } else {
                EXPECT_NE(line.find("result=" + std::string(expected)), std::string::npos) << line;
            }
        }
    }
}

TEST_F(DeliveryTest, AnotherWriterInsideThePasteWindowMakesTheDeliveryAmbiguous) {
    desk().open_editor(NOTES);
    // The pasteboard starts with the user's own content, as if another application had written it.
    world.pasteboard_sim().write_as_other_app({platform::plain_text_item("user's")});
    auto done = std::make_shared<bool>(false);
    desk().add_post_observer([this, done](const platform::sim::PostedKey& key) {
        // std::exchange makes the other writer act once, on the first pasted key only, which falls
        // inside the paste window.
        if (key.pasted && !std::exchange(*done, true)) {
            world.pasteboard_sim().write_as_other_app({platform::plain_text_item("manager")});
        }
    });
    auto pasted = deliver_final_text_to_current_responder(state, "hello", false, 9, env());
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().kind(), AppErrorKind::injection_ambiguous);
    // The other writer's "manager" is left on the pasteboard rather than replaced by the user's
    // earlier content.
    EXPECT_EQ(world.pasteboard_sim().plain_text(), std::optional<std::string>("manager"));
}

TEST_F(DeliveryTest, EnterThatFailsAfterTheTextIsCommittedNotFailed) {
    desk().open_editor(TERMINAL);
    // Return's key event cannot be made: Enter is skipped after the typed text.
    world.faults().fail("keys.event", "36", "no event");
    auto typed = deliver_final_text_to_current_responder(state, "hello", true, 9, env());
    ASSERT_FALSE(typed);
    // The text was already typed when Return failed, so the error is injection_committed and tells
    // the page the text may have landed.
    EXPECT_EQ(typed.error().kind(), AppErrorKind::injection_committed);
}

TEST_F(DeliveryTest, ProtectedDeleteRemovesExactlyTheFrozenSelection) {
    const auto area = desk().open_editor(NOTES);
    // The selection at offset 5 with length 5 covers exactly "this ", matching the frozen
    // original, so it is deleted to "keep part".
    desk().set_text(area, platform::sim::TextControlState{u"keep this part", 5, 5, true});
    auto deleted = deliver_protected_selection_delete(state, "this ", false, 3, env());
    ASSERT_TRUE(deleted) << deleted.error().technical_text();
    EXPECT_EQ(desk().text(area)->value, u"keep part");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "protected_delete.v1 platform=macos session_id=3 stage=preflight result=exact_selection_required"),
              lines.end());

    // The selection now covers "keep", which differs from the frozen "this ", so the delete is
    // refused with the Injection kind and the pasteboard keeps the user's content.
    desk().set_text(area, platform::sim::TextControlState{u"keep this part", 0, 4, true});
    world.pasteboard_sim().write_as_other_app({platform::plain_text_item("user's")});
    auto refused = deliver_protected_selection_delete(state, "this ", false, 3, env());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::injection);
    EXPECT_EQ(world.pasteboard_sim().plain_text(), std::optional<std::string>("user's"));
    // A blank frozen original is refused with its own technical text.
    EXPECT_EQ(deliver_protected_selection_delete(state, "  ", false, 3, env()).error().technical_text(),
              "受保护删除缺少本地冻结的非空选区");
}

TEST_F(DeliveryTest, APoisonedInputModeFailsTheDeliveryBeforeAnythingIsSent) {
    const auto area = desk().open_editor(TERMINAL);
    // Poisoning the input-mode mutex makes strategy resolution fail before any key is posted or
    // any text changes.
    state::testing::poison(state.user_settings->input_mode);
    auto typed = deliver_final_text_to_current_responder(state, "hello", false, 9, env());
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind(), AppErrorKind::injection);
    EXPECT_EQ(typed.error().code(), UserFacingErrorCode::text_delivery_failed);
    EXPECT_EQ(desk().text(area)->value, u"");
    EXPECT_TRUE(desk().posted().empty());
}

TEST(PasteHistoryTest, AnEmptyOrUnreadableHistoryIsReportedToTheUser) {
    // A newest entry passes through unchanged; no entry gives paste_history_empty; a read error
    // gives history_unavailable carrying the error's string as its technical text.
    EXPECT_EQ(resolve_paste_history_text(std::optional<std::string>("last")), std::string("last"));
    EXPECT_EQ(resolve_paste_history_text(std::optional<std::string>()).error().code(),
              UserFacingErrorCode::paste_history_empty);
    auto unreadable = resolve_paste_history_text(std::unexpected(std::string("disk I/O error")));
    EXPECT_EQ(unreadable.error().code(), UserFacingErrorCode::history_unavailable);
    EXPECT_EQ(unreadable.error().technical_text(), "disk I/O error");
}

}  // namespace
}  // namespace vk::input
