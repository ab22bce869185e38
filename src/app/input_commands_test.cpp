#include "app/command_bindings.hpp"

#include "platform/pasteboard.hpp"
#include "recording/control.hpp"
#include "recording/session_record.hpp"
#include "recording/state.hpp"
#include "settings/test_support.hpp"
#include "storage/history.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vk::input {
namespace {

using recording::FinalActionPermit;
using recording::RecordingControl;
using recording::WsSessionState;
using shell::testing::IpcReply;

const platform::sim::AppSpec TERMINAL{"Terminal", "com.apple.Terminal", 4300};
const platform::sim::AppSpec NOTES{"Notes", "com.example.notes", 4301};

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
            r.authorized_at = env.state()->recording->time_source().now();
        });
    }
    bool record_active() {
        return *env.state()->recording.with_lock(&RecordingControl::speech_session,
                                                 [](WsSessionState& r) { return r.is_active(); });
    }
    std::size_t typed_events() {
        std::size_t n = 0;
        for (const auto& event : env.world().events().since(0).events) {
            const json::Value* kind = event.find("kind");
            n += kind != nullptr && kind->if_string() && *kind->if_string() == "typed" ? 1 : 0;
        }
        return n;
    }

    settings::testing::SettingsEnv env{app::bind_input_commands};
};

TEST_F(InputCommands, AFinalTextIsDeliveredOnceThroughThePagePath) {
    const auto area = env.world().desktop().open_editor(TERMINAL);
    arm(5);
    const IpcReply delivered = invoke("inject_text", R"({"text":"你好 world","sessionId":" 5 "})");
    EXPECT_TRUE(delivered.ok) << delivered.value;
    EXPECT_EQ(delivered.value, R"("Text injected")");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"你好 world");
    EXPECT_FALSE(record_active()) << "the attempt's end clears the session record";

    const IpcReply again = invoke("inject_text", R"({"text":"你好 world","sessionId":"5"})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, STALE);
    EXPECT_EQ(typed_events(), 1u);

    // replace_text is the same delivery with its own reply.
    arm(6);
    EXPECT_EQ(invoke("replace_text", R"({"text":"!","originalText":"ignored","sessionId":"6"})").value,
              R"("Text delivered to current responder")");
    EXPECT_EQ(invoke("inject_text", R"({"text":"x","sessionId":"0"})").value, STALE);
}

TEST_F(InputCommands, TheCommandsWithoutAPermitAnswerTheirTexts) {
    const auto area = env.world().desktop().open_editor(TERMINAL);
    EXPECT_EQ(invoke("inject_text_simple", R"({"text":"abc"})").value, R"x("Text injected (simple)")x");
    EXPECT_EQ(env.world().desktop().text(area)->value, u"abc");
    EXPECT_EQ(invoke("inject_enter").value, R"("Enter key injected")");

    EXPECT_EQ(invoke("paste_last_transcription").value,
              R"({"kind":"UserFacing","code":"paste_history_empty","message":"当前没有可粘贴的识别结果。"})");
    auto added = storage::add_history_entry_internal(storage::HistoryEnv::process(), "newest", 100);
    ASSERT_TRUE(added);
    EXPECT_EQ(invoke("paste_last_transcription").value, R"("newest")");
}

TEST_F(InputCommands, EveryDeliveryCommandIsRefusedFromTheOverlay) {
    env.world().desktop().open_editor(NOTES);
    shell::testing::IpcClient overlay(env.app(), "waveform");
    arm(5);
    const std::size_t events_before = env.world().events().since(0).events.size();
    for (const char* command : {"inject_text", "replace_text", "delete_selected_text", "inject_text_simple",
                                "inject_enter", "paste_last_transcription"}) {
        const IpcReply refused =
            overlay.invoke(command, R"({"text":"x","originalText":"y","sessionId":"5","enterAfter":true})");
        EXPECT_FALSE(refused.ok) << command;
        EXPECT_EQ(refused.value, shell::json_string("command `" + std::string(command) +
                                                    "` is not allowed from window `waveform`"));
    }
    EXPECT_EQ(env.world().events().since(0).events.size(), events_before) << "the world saw nothing";
    EXPECT_TRUE(record_active()) << "the permit is untouched";
}

}  // namespace
}  // namespace vk::input
