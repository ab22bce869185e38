/*
 * Exercises the text-delivery commands against a simulated desktop, pasteboard and world event
 * log, both through the page and by running the handler directly on the runtime. The fixture arms
 * a session by writing an id, an Authorized permit, a config snapshot and an authorization time
 * into the recording control under its lock, and it can move recording to Draining. The tests
 * check that each session's final text lands at most once and that a refused context still spends
 * the permit. They also check that the user's clipboard comes back whole, that overlapping
 * requests or the permit's expiry never both act, and that the overlay window can call none of
 * these commands.
 */
#include "app/command_bindings.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "input/delivery_commands.hpp"
#include "platform/pasteboard.hpp"
#include "recording/control.hpp"
#include "recording/session/state_machine.hpp"
#include "recording/session_record.hpp"
#include "recording/state.hpp"
#include "settings/test_support.hpp"
#include "storage/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::input {
namespace {

using namespace std::chrono_literals;
using recording::FinalActionPermit;
using recording::RecordingControl;
using recording::WsSessionState;
using shell::testing::IpcReply;
using transport::protocol::SelectionMeta;
using transport::protocol::SelectionSource;
using transport::protocol::SelectionWriteMode;
using transport::protocol::SessionMode;

const platform::sim::AppSpec TERMINAL{"Terminal", "com.apple.Terminal", 4300};
const platform::sim::AppSpec NOTES{"Notes", "com.example.notes", 4301};

// The reply that every repeated, unknown or unauthorized delivery gets: a UserFacing error with
// the code text_delivery_stale.
const std::string STALE =
    R"({"kind":"UserFacing","code":"text_delivery_stale","message":"这次文字交付已过期或已处理，不会重复写入。"})";

class InputCommands : public ::testing::Test {
protected:
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    // An active voice session with a fresh Authorized permit.
    void arm(std::uint64_t id) {
        (void)env.state()->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            r.begin_session(id, FinalActionPermit::authorized);
            recording::WsConfigSnapshot snapshot;
            snapshot.session_id = id;
            r.snapshot = snapshot;
            // The time comes from the control's own time source, which the expiry test replaces
            // with a manual clock.
            r.authorized_at = env.state()->recording->time_source().now();
        });
    }
    // An active session of `mode` with a fresh Authorized permit, its
    // recording still draining.
    void arm_session(std::uint64_t id, SessionMode mode, std::optional<std::string> original = std::nullopt,
                     std::optional<SelectionMeta> selection = std::nullopt) {
        (void)env.state()->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            r.begin_session(id, FinalActionPermit::authorized);
            recording::WsConfigSnapshot snapshot;
            snapshot.session_id = id;
            snapshot.mode = mode;
            // edit_mode follows the mode, so only edit sessions are flagged as edits; original
            // text and selection are stored only when given.
            snapshot.edit_mode = mode == SessionMode::edit;
            snapshot.original_text = std::move(original);
            snapshot.selection_metadata = selection;
            r.snapshot = std::move(snapshot);
            r.authorized_at = env.state()->recording->time_source().now();
        });
        (void)env.state()->recording.with_lock(&RecordingControl::state,
                                               [](recording::RecordingState& s) { s = recording::Draining{}; });
    }
    bool record_active() {
        return *env.state()->recording.with_lock(&RecordingControl::speech_session,
                                                 [](WsSessionState& r) { return r.is_active(); });
    }
    WsSessionState record() {
        // Copies just the fields the tests read: id, snapshot and permit.
        return *env.state()->recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
            WsSessionState copy;
            copy.session_id = r.session_id;
            copy.snapshot = r.snapshot;
            copy.final_action = r.final_action;
            return copy;
        });
    }
    bool recording_idle() {
        return *env.state()->recording.with_lock(&RecordingControl::state, [](recording::RecordingState& s) {
            return std::holds_alternative<recording::Idle>(s);
        });
    }
    // Counts the world events whose kind is a string equal to wanted; events with no kind, or a
    // non-string kind, add zero.
    std::size_t world_events(std::string_view wanted) {
        std::size_t n = 0;
        for (const auto& event : env.world().events().since(0).events) {
            const json::Value* kind = event.find("kind");
            n += kind != nullptr && kind->if_string() && *kind->if_string() == wanted ? 1 : 0;
        }
        return n;
    }
    std::size_t typed_events() { return world_events("typed"); }
    // What the page's call does, without the page: for requests that must overlap.
    Result<std::string, error::AppError> inject_directly(std::string text, std::string session) {
        // The same context the page would produce, from window main, so the handler makes the same
        // window and permit checks as a page call.
        const ipc::CommandContext ctx{&env.app(), ipc::Command::inject_text, "main"};
        auto task = inject_text_command(ctx, env.state(), std::move(text), std::nullopt, std::move(session));
        // The handler's task is spawned on the runtime and waited for. A failed join throws, which
        // ends the test, while the handler's own Result, success or refusal, is returned.
        auto joined = env.runtime().spawn(std::move(task)).wait();
        if (!joined) throw std::runtime_error("delivery task: " + joined.error().text);
        return std::move(*joined);
    }

    settings::testing::SettingsEnv env{app::bind_input_commands};
};

TEST_F(InputCommands, AFinalTextIsDeliveredOnceThroughThePagePath) {
    const auto area = env.world().desktop().open_editor(TERMINAL);
    arm(5);
    // The padded session id " 5 " still matches session 5.
    const IpcReply delivered = invoke("inject_text", R"({"text":"你好 world","sessionId":" 5 "})");
    EXPECT_TRUE(delivered.ok) << delivered.value;
    EXPECT_EQ(delivered.value, R"("Text injected")");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"你好 world");
    EXPECT_FALSE(record_active()) << "the attempt's end clears the session record";

    // A second delivery for the spent session is stale, and the typed count stays at one.
    const IpcReply again = invoke("inject_text", R"({"text":"你好 world","sessionId":"5"})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, STALE);
    EXPECT_EQ(typed_events(), 1u);

    // replace_text is the same delivery with its own reply.
    arm(6);
    // Session 6 goes through replace_text; originalText is accepted, but only the reply text
    // differs.
    EXPECT_EQ(invoke("replace_text", R"({"text":"!","originalText":"ignored","sessionId":"6"})").value,
              R"("Text delivered to current responder")");
    // Session 0 matches no armed session, so it is refused as stale.
    EXPECT_EQ(invoke("inject_text", R"({"text":"x","sessionId":"0"})").value, STALE);
}

TEST_F(InputCommands, TheCommandsWithoutAPermitAnswerTheirTexts) {
    const auto area = env.world().desktop().open_editor(TERMINAL);
    // The raw delimiter x is needed because the expected text contains the sequence `)"`.
    EXPECT_EQ(invoke("inject_text_simple", R"({"text":"abc"})").value, R"x("Text injected (simple)")x");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"abc");
    EXPECT_EQ(invoke("inject_enter").value, R"("Enter key injected")");

    // With no history the command refuses; once an entry is stored, its text is the reply.
    EXPECT_EQ(invoke("paste_last_transcription").value,
              R"({"kind":"UserFacing","code":"paste_history_empty","message":"当前没有可粘贴的识别结果。"})");
    auto added = storage::add_history_entry_internal(storage::HistoryEnv::process(), "newest", 100);
    ASSERT_TRUE(added);
    EXPECT_EQ(invoke("paste_last_transcription").value, R"("newest")");
}

TEST_F(InputCommands, APastedFinalTextLandsOnceAndTheClipboardComesBackWhole) {
    const auto area = env.world().desktop().open_editor(NOTES);
    // The user's clipboard has two items: one with plain-text and RTF types, and one image item.
    // The explicit lengths keep the embedded zero bytes in the strings.
    const std::vector<platform::PasteboardItem> user{
        {{{"public.utf8-plain-text", "the user's"}, {"public.rtf", std::string("{\\rtf1\0\xff}", 9)}}},
        {{{"public.png", std::string("\x89PNG\0\x01", 6)}}},
    };
    env.world().pasteboard_sim().write_as_other_app(user);
    arm_session(12, SessionMode::voice);
    // A multi-line text in the Notes editor; the single pasted event and the restored items show
    // it went by paste.
    const IpcReply delivered = invoke("inject_text", R"({"text":"第一行\nsecond","sessionId":"12","enterAfter":false})");
    EXPECT_EQ(delivered.value, R"("Text injected")");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"第一行\nsecond");
    EXPECT_EQ(world_events("pasted"), 1u);
    EXPECT_EQ(env.world().pasteboard_sim().items(), user) << "every item and type restored";
    // A successful delivery ends the Draining recording at Idle and clears the record; the repeat
    // is stale and pastes nothing.
    EXPECT_TRUE(recording_idle());
    EXPECT_FALSE(record_active());
    EXPECT_EQ(invoke("inject_text", R"({"text":"第一行\nsecond","sessionId":"12"})").value, STALE);
    EXPECT_EQ(world_events("pasted"), 1u);
}

TEST_F(InputCommands, AContextThatDoesNotAllowTheCommandStillSpendsThePermit) {
    struct Case {
        const char* name;
        const char* command;
        SessionMode mode;
        std::optional<std::string> original;
        std::optional<SelectionMeta> selection;
    };
    const SelectionMeta selection{SelectionSource::ax, SelectionWriteMode::replace_selection};
    // Each case is a context its command does not accept: a voice session that carries original
    // text, a delete in a voice session, and an edit delete whose frozen text is only whitespace.
    const std::vector<Case> cases{
        {"voice with a frozen source", "inject_text", SessionMode::voice, "source", std::nullopt},
        {"delete for voice", "delete_selected_text", SessionMode::voice, std::nullopt, std::nullopt},
        {"delete of a blank selection", "delete_selected_text", SessionMode::edit, " \t", selection},
    };
    const auto area = env.world().desktop().open_editor(TERMINAL);
    std::uint64_t id = 20;
    for (const Case& c : cases) {
        // Each case resets the editor's text and arms the next id, so no permit carries over
        // between cases.
        env.world().desktop().set_text(area, platform::sim::TextControlState{u"keep this", 5, 4, true});
        arm_session(++id, c.mode, c.original, c.selection);
        // The event count before the call, to show that the refusal reached nothing in the world.
        const std::size_t before = env.world().events().since(0).events.size();
        const std::string session = R"("sessionId":")" + std::to_string(id) + "\"";
        // inject_text needs a text argument, while delete_selected_text takes only the session id.
        const IpcReply refused = invoke(c.command, std::string(c.command) == "inject_text"
                                                       ? R"({"text":"x",)" + session + "}"
                                                       : "{" + session + "}");
        EXPECT_EQ(refused.value,
                  R"({"kind":"Injection","code":"text_delivery_failed","message":"文字未能填入当前位置。请先点击要输入的位置，然后重试。"})")
            << c.name;
        EXPECT_EQ(env.world().events().since(0).events.size(), before) << c.name << ": nothing reached the world";
        // Even when refused, the attempt is finished: the record is cleared and recording is back
        // at Idle.
        EXPECT_FALSE(record_active()) << c.name << ": the attempt was finished";
        EXPECT_TRUE(recording_idle()) << c.name;
    }
}

TEST_F(InputCommands, AVerifiedEditSelectionIsDeletedExactly) {
    const auto area = env.world().desktop().open_editor(NOTES);
    const SelectionMeta selection{SelectionSource::clipboard, SelectionWriteMode::replace_selection};
    // The user's own clipboard text, which the clipboard-sourced delete must leave as it found it.
    env.world().pasteboard_sim().write_as_other_app({platform::plain_text_item("the user's")});
    env.world().desktop().set_text(area, platform::sim::TextControlState{u"keep this part", 5, 5, true});
    // Deleting the frozen "this " from "keep this part" leaves "keep part".
    arm_session(30, SessionMode::edit, "this ", selection);
    EXPECT_EQ(invoke("delete_selected_text", R"({"sessionId":"30"})").value, R"("Selection delete dispatched")");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"keep part");
    EXPECT_EQ(env.world().pasteboard_sim().plain_text(), std::optional<std::string>("the user's"));
    EXPECT_FALSE(record_active());

    // The selection moved since it was frozen: refused, the clipboard as it was.
    env.world().desktop().set_text(area, platform::sim::TextControlState{u"keep this part", 0, 4, true});
    arm_session(31, SessionMode::edit, "this ", selection);
    EXPECT_EQ(invoke("delete_selected_text", R"({"sessionId":"31"})").value,
              R"({"kind":"Injection","code":"text_delivery_failed","message":"文字未能填入当前位置。请先点击要输入的位置，然后重试。"})");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"keep this part");
    EXPECT_EQ(env.world().pasteboard_sim().plain_text(), std::optional<std::string>("the user's"));
    EXPECT_FALSE(record_active());
}

TEST_F(InputCommands, OverlappingRequestsForOneSessionDeliverOnce) {
    const auto area = env.world().desktop().open_editor(TERMINAL);
    // Five rounds, each with an empty editor and a fresh session, give the race several chances to
    // go wrong.
    for (std::uint64_t id = 40; id < 45; ++id) {
        env.world().desktop().set_text(area, {});
        arm_session(id, SessionMode::voice);
        Result<std::string, error::AppError> first = std::string();
        // Both threads call the handler for the same session at once.
        std::thread other([&] { first = inject_directly("once", std::to_string(id)); });
        auto second = inject_directly("once", std::to_string(id));
        other.join();
        ASSERT_NE(first.has_value(), second.has_value()) << "exactly one of the two is delivered";
        // Picks whichever result failed, which must be stale, while the other returned the
        // injected reply and the editor holds one copy of the text.
        const auto& refused = first ? second : first;
        EXPECT_EQ(refused.error().code(), error::UserFacingErrorCode::text_delivery_stale);
        EXPECT_EQ(first ? *first : *second, "Text injected");
        EXPECT_EQ(env.world().desktop().text(area)->value, u"once");
    }
}

TEST_F(InputCommands, ThePermitsExpiryAndADeliveryNeverBothAct) {
    time::ManualClock clock;
    // The manual clock lets the test decide when time passes. Restore puts the system clock back
    // at scope exit, including when an ASSERT returns early.
    env.state()->recording->clock.store(&clock);
    struct Restore {
        RecordingControl& control;
        ~Restore() { control.clock.store(&time::system_clock()); }
    } restore{*env.state()->recording};
    // Info logs are captured so the test can tell whether the expiry acted.
    log::ScopedCapture logs{log::Level::info};
    const auto area = env.world().desktop().open_editor(TERMINAL);
    std::size_t delivered = 0;
    // Twenty rounds race the permit's expiry against a delivery of the same session.
    for (std::uint64_t id = 50; id < 70; ++id) {
        env.world().desktop().set_text(area, {});
        arm_session(id, SessionMode::voice);
        // Earlier tests in this process may have left tasks of their own on the shared runtime.
        const std::size_t others = async::shared_runtime().live_tasks();
        // The expiry is scheduled for this session; wait_for_pending(1) confirms it is waiting on
        // the manual clock before time moves.
        recording::schedule_final_action_expiry(env.app(), id);
        ASSERT_TRUE(clock.wait_for_pending(1));
        // The permit's end passes while the request is on its way.
        std::thread ticker([&] { clock.advance(10s + 1ns); });
        auto outcome = inject_directly("late?", std::to_string(id));
        ticker.join();
        // The expiry has run to its end.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Polls for up to 20 seconds until the live task count falls back to the baseline, so the
        // expiry's outcome is final before it is checked.
        while (async::shared_runtime().live_tasks() > others && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_LE(async::shared_runtime().live_tasks(), others);
        // The expiry's log line is recognised by this marker character.
        const bool expiry_acted = logs.sink().contains("⌛");
        if (outcome) {
            ++delivered;
            EXPECT_FALSE(expiry_acted) << id << ": the expiry acted after a delivery";
            EXPECT_EQ(env.world().desktop().text(area)->value, u"late?");
            EXPECT_FALSE(record_active());
        } else {
            // In either refused branch the editor stays empty, the permit is Disabled and the
            // snapshot is gone. The technical text shows which path refused: the expiry's removal
            // of the snapshot, or the delivery's own permit check.
            EXPECT_EQ(outcome.error().code(), error::UserFacingErrorCode::text_delivery_stale);
            // Whoever came first disabled the permit; the other found nothing to do.
            EXPECT_EQ(outcome.error().technical_text(),
                      expiry_acted
                          ? "final injection has no trusted local snapshot for session " + std::to_string(id)
                          : "final injection is stale, duplicate, or unauthorized: requested=" + std::to_string(id) +
                                ", active=" + std::to_string(id) + ", permit=Disabled")
                << id;
            EXPECT_EQ(env.world().desktop().text(area)->value, u"");
            const WsSessionState r = record();
            EXPECT_EQ(r.final_action, FinalActionPermit::disabled);
            EXPECT_FALSE(r.snapshot);
        }
        // Cleared so that the next round's check sees only its own log lines.
        logs.sink().clear();
    }
    // Typed events match delivered rounds one to one, so no refused round typed anything.
    EXPECT_EQ(typed_events(), delivered);
}

TEST_F(InputCommands, PasteLastWithoutAReadableEntryTouchesNeitherClipboardNorTarget) {
    env.world().desktop().open_editor(NOTES);
    const std::size_t before = env.world().events().since(0).events.size();
    // With no history, the refusal adds no world events.
    EXPECT_EQ(invoke("paste_last_transcription").value,
              R"({"kind":"UserFacing","code":"paste_history_empty","message":"当前没有可粘贴的识别结果。"})");
    EXPECT_EQ(env.world().events().since(0).events.size(), before);

    const auto db = storage::HistoryEnv::process().database_path();
    std::filesystem::create_directories(db.parent_path());
    // A plain file in the database's place makes the history unreadable, which gives
    // history_unavailable and still no events.
    std::ofstream(db) << "this is not a database, only a file in its place";
    EXPECT_EQ(invoke("paste_last_transcription").value,
              R"({"kind":"UserFacing","code":"history_unavailable","message":"暂时无法读取历史记录。请稍后重试。"})");
    EXPECT_EQ(env.world().events().since(0).events.size(), before);
}

TEST_F(InputCommands, EveryDeliveryCommandIsRefusedFromTheOverlay) {
    env.world().desktop().open_editor(NOTES);
    // A client for the waveform window rather than the main page.
    shell::testing::IpcClient overlay(env.app(), "waveform");
    arm(5);
    const std::size_t events_before = env.world().events().since(0).events.size();
    // One argument set satisfies every command, so the calling window is the only thing that
    // decides the outcome.
    for (const char* command : {"inject_text", "replace_text", "delete_selected_text", "inject_text_simple",
                                "inject_enter", "paste_last_transcription"}) {
        const IpcReply refused =
            overlay.invoke(command, R"({"text":"x","originalText":"y","sessionId":"5","enterAfter":true})");
        EXPECT_FALSE(refused.ok) << command;
        EXPECT_EQ(refused.value, shell::json_string("command `" + std::string(command) +
                                                    "` is not allowed from window `waveform`"));
    }
    EXPECT_EQ(env.world().events().since(0).events.size(), events_before) << "the world saw nothing";
    // The session record is still active, so the window refusal came before any handler could
    // spend the permit.
    EXPECT_TRUE(record_active()) << "the permit is untouched";
}

}  // namespace
}  // namespace vk::input
