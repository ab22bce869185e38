/*
 * Tests that drive the desktop controls through the same world-file and request-line entry points
 * the program uses, and compare the exact JSON answers, whose keys come out in sorted order. Each
 * test gets a fresh temporary directory, a manual clock and a World built on both. apply writes
 * world.json and applies it. ask sends one request line and returns the answer text. type posts a
 * key down and a key up carrying Unicode text to the session, which fills the event log that the
 * "events" op reads.
 */
#include "platform/sim/controls.hpp"

#include "base/json/json.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

namespace vk::platform::sim {
namespace {

using namespace std::chrono_literals;

class DesktopControlsTest : public ::testing::Test {
protected:
    // Each call overwrites the same world.json, so only the latest text is applied.
    Result<void, std::string> apply(const std::string& text) {
        testing::write_file(dir / "world.json", text);
        return apply_world_file(world, control_table(), dir / "world.json");
    }
    std::string ask(const std::string& line) { return answer_request(world, control_table(), line); }
    // Types through the platform as the program does.
    void type(std::u16string_view text) {
        // Both events carry the text; the test below shows that only the down event produces a
        // typed entry.
        auto source = world.key_events().create_source(EventSourceState::private_state);
        for (bool down : {true, false}) {
            auto event = world.key_events().create_keyboard_event(source.get(), KEY_CODE_A, down);
            event->set_unicode_string(text);
            world.key_events().post_to_session(*event);
        }
    }

    testing::TempDir dir;
    time::ManualClock clock;
    // Declared after dir and clock because members are built in declaration order and the World's
    // options use both.
    World world{World::Options{.home = dir.path(), .clock = &clock}};
};

TEST_F(DesktopControlsTest, WorldFileBringsAnEditorToTheFront) {
    // Before any world file there is no front application, so app, value and selection are all
    // null.
    EXPECT_EQ(ask(R"({"op":"frontmost"})"), R"({"ok":true,"app":null,"value":null,"selection":null})");
    ASSERT_TRUE(apply(R"({"frontmost_app": {"name": "Notes", "bundle_id": "com.example.notes", "pid": 4242}})"));
    EXPECT_EQ(world.desktop().frontmost(), (AppSpec{"Notes", "com.example.notes", 4242}));
    // A new editor from the world file is an empty text area with its selection at 0 and length 0.
    EXPECT_EQ(ask(R"({"op":"frontmost"})"),
              R"({"ok":true,"app":{"bundle_id":"com.example.notes","name":"Notes","pid":4242},"value":"",)"
              R"("selection":{"length":0,"location":0}})");

    // World-file errors come back prefixed with a tag and the file's path, then the message from
    // read_app.
    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": ";
    EXPECT_EQ(apply(R"({"frontmost_app": [1]})").error(), prefix + "frontmost_app: expected an object");
    EXPECT_EQ(apply(R"({"frontmost_app": {"name": "X", "pid": 0}})").error(), prefix + "frontmost_app.pid: must be above 0");
    // A missing pid is caught by the JSON reader, whose wording is not fixed here, so only the
    // prefix is checked.
    EXPECT_TRUE(apply(R"({"frontmost_app": {"name": "X"}})").error().starts_with(prefix + "frontmost_app: "));
}

TEST_F(DesktopControlsTest, FrontmostOpensEditorsAndRefusesBadRequests) {
    EXPECT_EQ(ask(R"({"op":"frontmost","app":{"name":"Mail","bundle_id":"com.example.mail","pid":77},"focus":"text_field"})"),
              R"({"ok":true})");
    Desktop& d = world.desktop();
    const auto field = d.focus(77);
    ASSERT_TRUE(field);
    // focus "text_field" gives the focused control the role AXTextField.
    EXPECT_EQ(*d.copy_attribute_value(d.element(*field), "AXRole")->if_string(), "AXTextField");

    // Without selection attributes, and without any focused control.
    ASSERT_EQ(ask(R"({"op":"frontmost","app":{"name":"Plain","pid":78},"ax_selection":false})"), R"({"ok":true})");
    EXPECT_EQ(d.copy_attribute_value(d.element(*d.focus(78)), "AXSelectedTextRange").error(), AX_ERROR_ATTRIBUTE_UNSUPPORTED);
    // focus "none" brings Viewer to the front without a focused control, so value and selection
    // report null while app does not.
    ASSERT_EQ(ask(R"({"op":"frontmost","app":{"name":"Viewer","pid":79},"focus":"none"})"), R"({"ok":true})");
    EXPECT_EQ(ask(R"({"op":"frontmost"})"), R"({"ok":true,"app":{"bundle_id":null,"name":"Viewer","pid":79},"value":null,"selection":null})");

    // A known application only comes back to the front, its text kept.
    const auto mail_field = *d.focus(77);
    // After Mail's text is changed, a request with the same identity and no focus or ax_selection
    // only brings it to the front, so the same control and its text survive.
    d.set_text(mail_field, TextControlState{u"draft", 5, 0, true});
    ASSERT_EQ(ask(R"({"op":"frontmost","app":{"name":"Mail","bundle_id":"com.example.mail","pid":77}})"), R"({"ok":true})");
    EXPECT_EQ(d.focus(77), mail_field);
    EXPECT_EQ(d.text(mail_field)->value, u"draft");

    // Refused in turn: pid below 1, an unknown focus, app that is not an object, focus without
    // app, and an unknown key.
    for (const char* bad : {R"({"op":"frontmost","app":{"name":"A","pid":-1}})",
                            R"({"op":"frontmost","app":{"name":"A","pid":9},"focus":"window"})",
                            R"({"op":"frontmost","app":"A"})", R"({"op":"frontmost","focus":"none"})",
                            R"({"op":"frontmost","colour":"red"})"}) {
        const std::string answer = ask(bad);
        EXPECT_TRUE(answer.starts_with(R"({"ok":false,"error":"bad request: )")) << bad << " -> " << answer;
    }
    // Mail was the last application a good request brought to the front.
    EXPECT_EQ(d.frontmost()->pid, 77) << "refused requests change nothing";
}

TEST_F(DesktopControlsTest, SelectionSetsTheFocusedControl) {
    // With nothing in front there is no control to set, and this error has no "bad request"
    // prefix.
    EXPECT_EQ(ask(R"({"op":"selection","text":"x"})"), R"({"ok":false,"error":"no focused text control"})");
    ASSERT_TRUE(apply(R"({"frontmost_app": {"name": "Notes", "pid": 4242}})"));
    // The emoji is two UTF-16 units, so the whole selection is 4 long.
    ASSERT_EQ(ask(R"({"op":"selection","text":"a😀b"})"), R"({"ok":true})");
    EXPECT_EQ(ask(R"({"op":"frontmost"})"),
              R"({"ok":true,"app":{"bundle_id":null,"name":"Notes","pid":4242},"value":"a😀b","selection":{"length":4,"location":0}})");
    ASSERT_EQ(ask(R"({"op":"selection","text":""})"), R"({"ok":true})");
    // Empty text keeps "a😀b" and puts the caret after its 4 units.
    EXPECT_TRUE(ask(R"({"op":"frontmost"})").ends_with(R"("value":"a😀b","selection":{"length":0,"location":4}})"));
    EXPECT_TRUE(ask(R"({"op":"selection"})").starts_with(R"({"ok":false,"error":"bad request: )"));
}

TEST_F(DesktopControlsTest, PostsAreLoggedAsEvents) {
    ASSERT_TRUE(apply(R"({"frontmost_app": {"name": "Notes", "bundle_id": "n", "pid": 4242}})"));
    ASSERT_EQ(ask(R"({"op":"selection","text":"old"})"), R"({"ok":true})");
    // The clock moves 1500 ms before typing, so every entry from these keys reports t_ms 1500.
    clock.advance(1500ms);
    type(u"new");
    const std::string app = R"({"bundle_id":"n","name":"Notes","pid":4242})";
    // Events come back in order with their kind and next as the index after the last one: key
    // down, its typed entry, then key up.
    EXPECT_EQ(ask(R"({"op":"events","since":0})"),
              R"({"ok":true,"events":[)"
              R"({"app":)" + app + R"(,"down":true,"flags":0,"keycode":0,"kind":"key_posted","shortcut":"Unicode","t_ms":1500,"to":"session"},)"
              R"({"app":)" + app + R"(,"inserted":true,"kind":"typed","t_ms":1500,"text":"new"},)"
              R"({"app":)" + app + R"(,"down":false,"flags":0,"keycode":0,"kind":"key_posted","shortcut":"Unicode","t_ms":1500,"to":"session"}],"next":3})");
    // The selection covered all of "old", so typing replaced it and left the caret at 3.
    EXPECT_TRUE(ask(R"({"op":"frontmost"})").ends_with(R"("value":"new","selection":{"length":0,"location":3}})"));

    // Nothing in front: the text lands nowhere.
    world.desktop().set_frontmost(std::nullopt);
    type(u"lost");
    // since 4 skips the key-down entry at index 3; with no front application the text is logged
    // with app null and inserted false.
    EXPECT_EQ(ask(R"({"op":"events","since":4})"),
              R"({"ok":true,"events":[{"app":null,"inserted":false,"kind":"typed","t_ms":1500,"text":"lost"},)"
              R"({"app":null,"down":false,"flags":0,"keycode":0,"kind":"key_posted","shortcut":"Unicode","t_ms":1500,"to":"session"}],"next":6})");
}

}  // namespace
}  // namespace vk::platform::sim
