/*
 * Drives the hotkey commands through the page. The sync command is fed a table of steps that vary
 * accessibility trust, revision, enabled flag and config list, and each reply, its text and
 * whether the listener is running are checked after every step. A second test starts a capture,
 * presses a simulated key, reads the capture event and then stops the capture. The destructor
 * shuts the listener down and flushes the frontend dispatch, so no tap thread or queued dispatch
 * outlives the application.
 */
#include "app/command_bindings.hpp"

#include "base/json/json.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/json_codec.hpp"
#include "hotkey_engine/registration.hpp"
#include "settings/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vk::hotkey_engine {
namespace {

using shell::testing::IpcReply;

// Quotes text as a JSON string literal, which is the form an error reply's value takes.
std::string json_text(std::string_view text) { return json::write(std::string(text)); }

class HotkeyCommandsTest : public ::testing::Test {
protected:
    ~HotkeyCommandsTest() override {
        // Shuts the listener down (joining its tap thread) before the application goes.
        macos_listener::shutdown_listener_for_next_application();
        // This runs after the shutdown, so anything the listener queued before it stopped is
        // flushed before env is destroyed.
        mapping::flush_macos_frontend_dispatch();
    }
    IpcReply sync(std::uint64_t revision, bool enabled, std::string_view configs) {
        // fmt doubles the braces to get literal ones, and a bool formats as true or false, which
        // are the JSON literals; for example, (3, false, "[]") gives
        // {"revision":3,"enabled":false,"configs":[]}.
        return env.page().invoke("sync_hotkey_registration",
                                 fmt::format(R"({{"revision":{},"enabled":{},"configs":{}}})", revision, enabled, configs));
    }
    bool listener_running() { return env.state()->hotkeys->listener_running.load(); }
    void trust(bool trusted) { env.world().accessibility_sim().set_trusted(trusted); }

    settings::testing::SettingsEnv env{app::bind_hotkey_commands};
};

constexpr std::string_view TWO = R"([{"id":"unified","spec":{"type":"SingleModifier","key":"RightMeta"},"need_release":true},)"
                                  R"({"id":"history","spec":{"type":"Combo","modifiers":["Alt"],"key":"H"},"need_release":false}])";
constexpr std::string_view ONE = R"([{"id":"unified","spec":{"type":"SingleModifier","key":"RightMeta"},"need_release":true}])";

// Builds the success payload; for example, ("stale", 1, 2, true, 1) gives
// {"status":"stale","requestedRevision":1,"appliedRevision":2,"enabled":true,"configCount":1}.
std::string result_json(std::string_view status, std::uint64_t requested, std::uint64_t applied, bool enabled,
                        std::uint64_t count) {
    return fmt::format(R"({{"status":"{}","requestedRevision":{},"appliedRevision":{},"enabled":{},"configCount":{}}})",
                       status, requested, applied, enabled, count);
}

TEST_F(HotkeyCommandsTest, TheDesiredStateFollowsItsRevisions) {
    struct Step {
        const char* name;
        bool trusted;
        std::uint64_t revision;
        bool enabled;
        std::string_view configs;
        bool ok;
        std::string value;
        bool listener;
    };
    // The steps run in order against one engine. Revision 0, and a disabled sync that carries
    // configs, are refused. An untrusted sync is refused but still saves revision 1, so the
    // trusted repeat is idempotent and starts the listener. Revision 2 applies, and a later
    // revision 1 reports stale with applied 2. Revision 2 sent again with different configs is a
    // conflict, and disabling at revision 3 with an empty list keeps the listener running.
    const Step steps[] = {
        {"revision 0", true, 0, true, ONE, false, json_text(REVISION_ZERO), false},
        {"disabled with configs", true, 1, false, ONE, false, json_text(DISABLED_WITH_CONFIGS), false},
        {"untrusted: saved", false, 1, true, TWO, false, json_text(SAVED_BUT_UNTRUSTED), false},
        {"trusted: idempotent, listener starts", true, 1, true, TWO, true, result_json("idempotent", 1, 1, true, 2), true},
        {"again", true, 1, true, TWO, true, result_json("idempotent", 1, 1, true, 2), true},
        {"applied", true, 2, true, ONE, true, result_json("applied", 2, 2, true, 1), true},
        {"stale", true, 1, true, TWO, true, result_json("stale", 1, 2, true, 1), true},
        {"conflict", true, 2, true, TWO, false, json_text(revision_conflict_text(2)), true},
        {"disabled keeps the listener", true, 3, false, "[]", true, result_json("applied", 3, 3, false, 0), true},
    };
    for (const Step& s : steps) {
        trust(s.trusted);
        const IpcReply reply = sync(s.revision, s.enabled, s.configs);
        EXPECT_EQ(reply.ok, s.ok) << s.name;
        EXPECT_EQ(reply.value, s.value) << s.name;
        EXPECT_EQ(listener_running(), s.listener) << s.name;
    }
    // The last step applied an empty list, so the engine holds no configs.
    auto configs = env.state()->hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& e) { return e.configs(); });
    EXPECT_TRUE(configs.value().empty());
    // A malformed list is the shell's argument error; nothing runs.
    const IpcReply bad = sync(4, true, R"([{"id":"x"}])");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.find("configs"), std::string::npos) << bad.value;
}

TEST_F(HotkeyCommandsTest, CaptureModeReportsRawKeysUntilStopped) {
    trust(false);
    // Capture is refused while untrusted, and no listener is started.
    IpcReply reply = env.page().invoke("start_hotkey_capture");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json_text(CAPTURE_UNTRUSTED));
    EXPECT_FALSE(listener_running());

    trust(true);
    reply = env.page().invoke("start_hotkey_capture");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "null");
    EXPECT_TRUE(listener_running());
    // A capture swallows the key and reports it.
    EXPECT_TRUE(env.world().event_taps_sim().press_outside_key(101, true));  // F9
    // The dispatch is flushed so that the capture event has reached the page before wait_event.
    mapping::flush_macos_frontend_dispatch();
    auto capture = env.page().wait_event(mapping::HOTKEY_CAPTURE_EVENT);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->payload, R"({"key":"F9","modifiers":[],"keys":["F9"],"is_modifier_only":false,"phase":"pressed"})");

    reply = env.page().invoke("stop_hotkey_capture");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, "null");
    // After stop, capture mode is off and the engine holds no pressed keys.
    auto state = env.state()->hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& e) {
        return std::pair{e.capture_mode(), e.currently_pressed().empty()};
    });
    EXPECT_EQ(state.value(), (std::pair{false, true}));
    // Without a capture running it only resets the transient state.
    EXPECT_TRUE(env.page().invoke("stop_hotkey_capture").ok);
}

}  // namespace
}  // namespace vk::hotkey_engine
