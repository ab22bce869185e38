#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

namespace vk::platform::sim {
namespace {

World make_world() { return World({.home = "/nonexistent-home"}); }

TEST(PasteboardSim, ClearAdvancesTheCounterOnceAndWritesKeepIt) {
    World world = make_world();
    Pasteboard& pb = world.pasteboard();
    world.pasteboard_sim().write_as_other_app({plain_text_item("theirs")});
    const std::int64_t before = *pb.change_count();

    auto cleared = pb.prepare_for_new_contents(PasteboardClear::current_host_only);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, before + 1);
    const PasteboardItem temporary{{{"public.utf8-plain-text", "mine"}, {std::string(PASTEBOARD_TYPE_TRANSIENT), ""}}};
    ASSERT_TRUE(pb.write_items(std::span(&temporary, 1)));
    EXPECT_EQ(*pb.change_count(), *cleared);

    auto types = pb.item_types();
    ASSERT_TRUE(types);
    EXPECT_EQ(*types, (std::vector<std::vector<std::string>>{{"public.utf8-plain-text", "org.nspasteboard.TransientType"}}));
    EXPECT_EQ(pb.data_for_type(0, "org.nspasteboard.TransientType"), std::string());
    EXPECT_EQ(pb.data_for_type(0, "public.html"), std::nullopt);
    EXPECT_EQ(pb.data_for_type(1, "public.utf8-plain-text"), std::nullopt);

    // Another writer shows in the counter.
    world.pasteboard_sim().write_as_other_app({});
    EXPECT_EQ(*pb.change_count(), *cleared + 1);
    EXPECT_EQ(pb.item_types(), std::optional(std::vector<std::vector<std::string>>{}));
}

TEST(PasteboardSim, ScriptedRefusalsAndFailures) {
    World world = make_world();
    Pasteboard& pb = world.pasteboard();
    PasteboardSim& sim = world.pasteboard_sim();
    sim.write_as_other_app({plain_text_item("a"), plain_text_item("b")});
    sim.set_unreadable(1, "public.utf8-plain-text");
    EXPECT_EQ(pb.data_for_type(0, "public.utf8-plain-text"), "a");
    EXPECT_EQ(pb.data_for_type(1, "public.utf8-plain-text"), std::nullopt);
    sim.set_item_list_available(false);
    EXPECT_EQ(pb.item_types(), std::nullopt);
    sim.set_access_behavior(std::nullopt);
    EXPECT_EQ(pb.access_behavior(), std::nullopt);
    sim.set_reported_change_count(-1);
    EXPECT_EQ(pb.change_count(), -1);

    world.faults().fail("pasteboard.connect", "", "no window server", 1);
    world.faults().fail("pasteboard.write", "", "refused");
    EXPECT_EQ(pb.connect(), fail(std::string("no window server")));
    EXPECT_TRUE(pb.connect());
    ASSERT_TRUE(pb.prepare_for_new_contents(PasteboardClear::current_host_only));
    const PasteboardItem item = plain_text_item("x");
    EXPECT_EQ(pb.write_items(std::span(&item, 1)), fail(std::string("refused")));
    EXPECT_TRUE(sim.items().empty());
    EXPECT_EQ(sim.plain_text(), std::nullopt);
}

}  // namespace
}  // namespace vk::platform::sim
