/*
 * Tests the simulated pasteboard through a World: the counter rules, two worlds sharing one file,
 * the private folder made when no file is given, scripted refusals and fault rules, applications
 * copying and pasting through posted key events, and the "clipboard" control op. Every world the
 * fixture makes uses the file "pasteboard" in one temporary folder, so worlds in the same test
 * share their pasteboard.
 */
#include "platform/sim/controls.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vk::platform::sim {
namespace {

class PasteboardSimTest : public ::testing::Test {
protected:
    World make_world() { return World({.home = dir.path(), .pasteboard_file = dir / "pasteboard"}); }
    std::string ask(World& world, const std::string& line) { return answer_request(world, control_table(), line); }
    // Keeps the world's log entries of kind "clipboard_set", oldest first.
    std::vector<json::Object> clipboard_sets(World& world) {
        std::vector<json::Object> out;
        for (auto& e : world.events().since(0).events) {
            if (*e.find("kind")->if_string() == "clipboard_set") out.push_back(e);
        }
        return out;
    }
    testing::TempDir dir;
};

TEST_F(PasteboardSimTest, ClearAdvancesTheCounterOnceAndWritesKeepIt) {
    World world = make_world();
    Pasteboard& pb = world.pasteboard();
    // Before any write there is no file, which reads as an empty list at 0, not as none.
    EXPECT_EQ(pb.change_count(), 0) << "no file yet: empty at 0";
    EXPECT_EQ(pb.item_types(), std::optional(std::vector<std::vector<std::string>>{}));
    // The other application's write takes the counter from 0 to 1 and logs a clear and a write.
    world.pasteboard_sim().write_as_other_app({plain_text_item("theirs")});
    const std::int64_t before = *pb.change_count();

    auto cleared = pb.prepare_for_new_contents(PasteboardClear::current_host_only);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, before + 1);
    PasteboardItem temporary;
    // The length 6 is passed because the literal holds a NUL byte; these bytes are not valid
    // UTF-8, so the log later carries no text for them.
    ASSERT_TRUE(pb.set_data(temporary, "public.utf8-plain-text", std::string("mi\0\xffne", 6)));
    ASSERT_TRUE(pb.set_data(temporary, std::string(PASTEBOARD_TYPE_TRANSIENT), ""));
    ASSERT_TRUE(pb.write_items(std::span(&temporary, 1)));
    // Writing after the clear leaves the counter where the clear put it.
    EXPECT_EQ(*pb.change_count(), *cleared);

    auto types = pb.item_types();
    ASSERT_TRUE(types);
    EXPECT_EQ(*types, (std::vector<std::vector<std::string>>{{"public.utf8-plain-text", "org.nspasteboard.TransientType"}}));
    EXPECT_EQ(pb.data_for_type(0, "public.utf8-plain-text"), std::string("mi\0\xffne", 6));
    // Empty data reads as an empty string, distinct from the none of a missing type or item.
    EXPECT_EQ(pb.data_for_type(0, "org.nspasteboard.TransientType"), std::string());
    EXPECT_EQ(pb.data_for_type(0, "public.html"), std::nullopt);
    EXPECT_EQ(pb.data_for_type(1, "public.utf8-plain-text"), std::nullopt);

    struct ::stat st {};
    ASSERT_EQ(::stat((dir / "pasteboard").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The log: another application's clear and write, then this program's.
    const auto sets = clipboard_sets(world);
    // Four entries: the other application's clear and write, then this program's clear and write.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[1].find("change_count")->if_number()->as_i64(), 1);
    EXPECT_EQ(*sets[1].find("writer")->if_string(), "outside");
    const json::Value& logged = sets[1].find("items")->if_array()->at(0);
    EXPECT_EQ(json::write(*logged.find("types")), R"(["public.utf8-plain-text"])");
    EXPECT_EQ(*logged.find("text")->if_string(), "theirs");
    EXPECT_EQ(*sets[2].find("writer")->if_string(), "vellumkey");
    EXPECT_TRUE(sets[2].find("items")->if_array()->empty());
    EXPECT_EQ(sets[3].find("items")->if_array()->at(0).find("text"), nullptr) << "not valid UTF-8 text";
}

TEST_F(PasteboardSimTest, WorldsOnOneFileShareThePasteboard) {
    World first = make_world();
    World second = make_world();
    first.pasteboard_sim().write_as_other_app({plain_text_item("a"), plain_text_item("b")});
    // set_unreadable rewrites the shared file, so the second world sees the change.
    first.pasteboard_sim().set_unreadable(1, "public.utf8-plain-text");
    EXPECT_EQ(second.pasteboard().change_count(), 1);
    EXPECT_EQ(second.pasteboard().data_for_type(0, "public.utf8-plain-text"), "a");
    EXPECT_EQ(second.pasteboard().data_for_type(1, "public.utf8-plain-text"), std::nullopt) << "unreadable for all";
    ASSERT_TRUE(second.pasteboard().prepare_for_new_contents(PasteboardClear::current_host_only));
    // The second world's clear takes the counter from 1 to 2, and the first world sees it.
    EXPECT_EQ(first.pasteboard().change_count(), 2);
    EXPECT_TRUE(first.pasteboard_sim().items().empty());
    EXPECT_EQ(first.pasteboard().child_environment(),
              (std::vector<std::pair<std::string, std::string>>{{"VELLUMKEY_SIM_PASTEBOARD", (dir / "pasteboard").string()}}));

    // A file that cannot be read gives no item list; the next clear starts it afresh.
    testing::write_file(dir / "pasteboard", "not json");
    // A file that is not valid JSON is unreadable: no item list and no data.
    EXPECT_EQ(first.pasteboard().item_types(), std::nullopt);
    EXPECT_EQ(first.pasteboard().data_for_type(0, "public.utf8-plain-text"), std::nullopt);
    // A clear of an unreadable file restarts the counter at 1.
    EXPECT_EQ(first.pasteboard().prepare_for_new_contents(PasteboardClear::current_host_only), 1);
    EXPECT_EQ(second.pasteboard().item_types(), std::optional(std::vector<std::vector<std::string>>{}));
}

TEST_F(PasteboardSimTest, WithoutAFileTheWorldKeepsAPrivateOne) {
    std::filesystem::path folder;
    {
        // No pasteboard_file is given, so the file lives in a private folder.
        World world({.home = dir.path()});
        world.pasteboard_sim().write_as_other_app({plain_text_item("x")});
        folder = world.pasteboard_sim().file().parent_path();
        struct ::stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The world's destruction removes the folder.
    EXPECT_FALSE(std::filesystem::exists(folder)) << "removed with the world";
}

TEST_F(PasteboardSimTest, ScriptedRefusalsAndFailures) {
    World world = make_world();
    Pasteboard& pb = world.pasteboard();
    PasteboardSim& sim = world.pasteboard_sim();
    sim.write_as_other_app({plain_text_item("a")});
    sim.set_item_list_available(false);
    EXPECT_EQ(pb.item_types(), std::nullopt);
    sim.set_access_behavior(std::nullopt);
    EXPECT_EQ(pb.access_behavior(), std::nullopt);
    // The reported counter replaces the stored one for change_count only.
    sim.set_reported_change_count(-1);
    EXPECT_EQ(pb.change_count(), -1);

    // The last argument limits the rule to one failure: the second connect succeeds.
    world.faults().fail("pasteboard.connect", "", "no window server", 1);
    world.faults().fail("pasteboard.write", "", "refused");
    world.faults().fail("pasteboard.set_data", "public.html", "refused");
    EXPECT_EQ(pb.connect(), fail(std::string("no window server")));
    EXPECT_TRUE(pb.connect());
    PasteboardItem item;
    // A refused set_data leaves the item without that type.
    EXPECT_FALSE(pb.set_data(item, "public.html", "<b>"));
    EXPECT_TRUE(item.data.empty());
    ASSERT_TRUE(pb.prepare_for_new_contents(PasteboardClear::everywhere));
    // The check is counted with its scope even though no rule is set for it.
    EXPECT_EQ(world.faults().count("pasteboard.prepare", "everywhere"), 1u);
    item = plain_text_item("x");
    EXPECT_EQ(pb.write_items(std::span(&item, 1)), fail(std::string("refused")));
    // The refused write leaves the pasteboard as the successful clear left it, empty.
    EXPECT_TRUE(sim.items().empty());
}

TEST_F(PasteboardSimTest, ApplicationsPasteAndCopyThroughThePasteboard) {
    World world = make_world();
    Desktop& desk = world.desktop();
    const AxNodeId area = desk.open_editor({"Notes", "com.example.notes", 4242});
    desk.set_text(area, {u"one\ntwo", 4, 0});
    // Posts a Command-modified key down and key up as one shortcut.
    auto shortcut = [&](std::uint16_t key) {
        auto source = world.key_events().create_source(EventSourceState::private_state);
        for (bool down : {true, false}) {
            auto event = world.key_events().create_keyboard_event(source.get(), key, down);
            event->set_flags(EVENT_FLAG_MASK_COMMAND);
            world.key_events().post_to_session(*event);
        }
    };
    // Cmd+C with nothing selected copies nothing, unless the application copies the line.
    shortcut(KEY_CODE_C);
    // With an empty selection and the default behaviour nothing is copied, so the counter stays 0.
    EXPECT_EQ(world.pasteboard().change_count(), 0);
    desk.set_copy_behaviour(4242, CopyBehaviour{.whole_line_on_empty = true});
    shortcut(KEY_CODE_C);
    // With whole_line_on_empty the line holding the caret, "two", is copied.
    EXPECT_EQ(world.pasteboard_sim().plain_text(), "two");
    desk.set_text(area, {u"one\ntwo", 0, 3});
    shortcut(KEY_CODE_C);
    EXPECT_EQ(world.pasteboard_sim().plain_text(), "one");
    // Two copies make 2, and the log names the application as writer.
    EXPECT_EQ(world.pasteboard().change_count(), 2);
    EXPECT_EQ(*clipboard_sets(world).back().find("writer")->if_string(), "Notes");
    desk.set_copy_behaviour(4242, CopyBehaviour{.ignore = true});
    desk.set_text(area, {u"one\ntwo", 4, 3});
    shortcut(KEY_CODE_C);
    // An ignoring application leaves the pasteboard as it was.
    EXPECT_EQ(world.pasteboard_sim().plain_text(), "one");

    // Cmd+V inserts the first item's plain text at the selection.
    world.pasteboard_sim().write_as_other_app({plain_text_item("粘贴"), plain_text_item("second")});
    shortcut(KEY_CODE_V);
    // The paste replaces the selected "two" with the first item's text only.
    EXPECT_EQ(desk.text(area)->value, u"one\n粘贴");
    std::vector<json::Object> pasted;
    for (auto& e : world.events().since(0).events) {
        if (*e.find("kind")->if_string() == "pasted") pasted.push_back(e);
    }
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(*pasted[0].find("text")->if_string(), "粘贴");
}

TEST_F(PasteboardSimTest, TheClipboardOpReadsAndWrites) {
    World world = make_world();
    // Before any write the op answers counter 0 and no items.
    EXPECT_EQ(ask(world, R"({"op":"clipboard"})"), R"({"ok":true,"change_count":0,"items":[]})");
    const std::string items =
        R"([[{"data":"aGk=","type":"public.utf8-plain-text"},{"type":"public.png","unreadable":true}],[{"data":"","type":"x"}]])";
    // One write advances 0 to 1, and the answer repeats the items as they were sent.
    EXPECT_EQ(ask(world, R"({"op":"clipboard","items":)" + items + "}"),
              R"({"ok":true,"change_count":1,"items":)" + items + "}");
    EXPECT_EQ(world.pasteboard().data_for_type(0, "public.utf8-plain-text"), "hi");
    EXPECT_EQ(world.pasteboard().data_for_type(0, "public.png"), std::nullopt);
    EXPECT_EQ(*clipboard_sets(world).back().find("writer")->if_string(), "outside");

    // Only the start of each answer is compared, because the base64 error ends with the decoder's
    // own message.
    for (const auto& [request, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"op":"clipboard","item":[]})", "bad request: unknown field `item`"},
             {R"({"op":"clipboard","items":{}})", "bad request: `items` must be a list of items"},
             {R"({"op":"clipboard","items":[[{"data":"aGk="}]]})", "bad request: items[0][0]: missing field `type`"},
             {R"({"op":"clipboard","items":[[{"type":"t","data":"a"}]]})",
              "bad request: items[0][0]: `data` is not base64: "},
             {R"({"op":"clipboard","items":[[{"type":"t","unreadable":false}]]})",
              "bad request: items[0][0]: `unreadable` must be true and come without `data`"},
         }) {
        SCOPED_TRACE(request);
        const std::string answer = ask(world, request);
        EXPECT_TRUE(answer.starts_with(R"({"ok":false,"error":")" + error)) << answer;
    }
    // Every refused request failed before writing, so the counter is still 1.
    EXPECT_EQ(world.pasteboard().change_count(), 1) << "refused requests change nothing";
}

}  // namespace
}  // namespace vk::platform::sim
