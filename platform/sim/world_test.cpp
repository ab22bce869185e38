/*
 * Exercises the simulated platform world through its public capabilities: keychain storage,
 * scripted faults and the call log, the accessibility and input-monitoring prompts, notification
 * centres, and folders, tools and displays once a world is installed. It also covers lazy building
 * of the world, the bounded event and report records, and the fault raised when no back end is
 * installed. Each test builds its own World with a fixed fake home, so folder paths can be
 * compared literally. Faults scripted on world.faults() are matched by operation name and subject,
 * and a failed call leaves the sim's state unchanged, as the delete case checks.
 */
#include "platform/sim/world.hpp"
#include "platform/sim/lazy_world.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace vk::platform::sim {
namespace {

// The folder test below expects paths built under this home, such as its Library/Caches.
World make_world() { return World(World::Options{.home = "/tmp/vk-world-test-home"}); }

TEST(KeychainSim, StoresReplacesAndDeletesByServiceAndAccount) {
    World world = make_world();
    Keychain& kc = world.keychain();
    // A missing item reports both the not_found kind and the system's item-not-found status.
    EXPECT_EQ(kc.get_generic_password("Vellumkey", "a@x").error().kind, KeychainErrorKind::not_found);
    EXPECT_EQ(kc.get_generic_password("Vellumkey", "a@x").error().status, KEYCHAIN_ITEM_NOT_FOUND);
    ASSERT_TRUE(kc.set_generic_password("Vellumkey", "a@x", "one"));
    // Setting the same service and account again replaces the value, so only two items exist after
    // three sets.
    ASSERT_TRUE(kc.set_generic_password("Vellumkey", "a@x", "two"));
    ASSERT_TRUE(kc.set_generic_password("Other", "a@x", "other"));
    EXPECT_EQ(kc.get_generic_password("Vellumkey", "a@x").value(), "two");
    EXPECT_EQ(world.keychain_sim().size(), 2u);
    ASSERT_TRUE(kc.delete_generic_password("Vellumkey", "a@x"));
    EXPECT_EQ(kc.delete_generic_password("Vellumkey", "a@x").error().kind, KeychainErrorKind::not_found);
    // Deleting one service's item leaves the same account under another service untouched.
    EXPECT_EQ(world.keychain_sim().peek("Other", "a@x"), "other");
}

TEST(KeychainSim, FailsPerAccountAndOperationAndLogsEveryCall) {
    World world = make_world();
    world.keychain_sim().put("Vellumkey", "a@x", "secret");
    world.keychain_sim().put("Vellumkey", "b@x", "secret");
    // The count 1 makes this rule fail only the next matching get for a@x; the empty subject on
    // the delete rule matches the b@x delete below.
    world.faults().fail("keychain.get", "a@x", "locked", 1);
    world.faults().fail("keychain.delete", "", "denied");

    auto failed = world.keychain().get_generic_password("Vellumkey", "a@x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, KeychainErrorKind::failure);
    EXPECT_EQ(failed.error().message, "locked");
    // A rule scripted for a@x leaves b@x's get alone.
    EXPECT_TRUE(world.keychain().get_generic_password("Vellumkey", "b@x"));
    EXPECT_TRUE(world.keychain().get_generic_password("Vellumkey", "a@x")) << "the rule was for one call";
    EXPECT_FALSE(world.keychain().delete_generic_password("Vellumkey", "b@x"));
    EXPECT_EQ(world.keychain_sim().peek("Vellumkey", "b@x"), "secret") << "a failed delete changes nothing";

    // Every call is logged in call order with its operation and subject, including the calls that
    // failed.
    std::vector<Faults::Call> expected{{"keychain.get", "a@x"},
                                       {"keychain.get", "b@x"},
                                       {"keychain.get", "a@x"},
                                       {"keychain.delete", "b@x"}};
    EXPECT_EQ(world.faults().calls(), expected);
}

TEST(Faults, HookRunsBeforeTheCallAndMayChangeTheWorld) {
    World world = make_world();
    // The hook puts the item before the get looks it up, so the get sees a value that did not
    // exist when it was called.
    world.faults().before("keychain.get", "a@x", [&] { world.keychain_sim().put("Vellumkey", "a@x", "late"); });
    EXPECT_EQ(world.keychain().get_generic_password("Vellumkey", "a@x").value(), "late");
}

// A long run makes millions of calls: the log keeps the newest, not all.
TEST(Faults, TheCallLogKeepsTheNewestCallsOnly) {
    // A bare Faults with no rules still logs every check.
    Faults faults;
    constexpr int CALLS = 300'000;
    // Each check's possible failure is dropped; subjects are the loop index, so order can be
    // checked.
    for (int i = 0; i < CALLS; ++i) (void)faults.check("pasteboard.change_count", std::to_string(i));
    const auto calls = faults.calls();
    // The bounds allow any cap between them rather than one exact size.
    EXPECT_LT(calls.size(), 100'000u);
    EXPECT_GE(calls.size(), 30'000u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().subject, std::to_string(CALLS - 1));
    // The front subject equals CALLS minus the kept count only if the kept calls are one unbroken
    // newest run; e.g. with 50,000 kept, the front must be call 250,000.
    EXPECT_EQ(calls.front().subject, std::to_string(CALLS - static_cast<int>(calls.size())))
        << "the kept calls are the newest, in order";
    // count still answers 1 for the last subject, which was checked once.
    EXPECT_EQ(faults.count("pasteboard.change_count", std::to_string(CALLS - 1)), 1u);
}

TEST(AccessibilitySim, PromptsOnlyWhileUntrustedAndCountsThem) {
    World world = make_world();
    auto& ax = world.accessibility_sim();
    // With grant-on-prompt set, showing the dialog grants trust afterwards, not in the same call.
    ax.set_grant_on_prompt(true);
    // A check without prompting neither shows a dialog nor counts as a prompt request.
    EXPECT_FALSE(ax.is_process_trusted_with_prompt(false));
    EXPECT_EQ(ax.prompts_shown(), 0);
    EXPECT_FALSE(ax.is_process_trusted_with_prompt(true)) << "the dialog answers later";
    EXPECT_TRUE(ax.is_process_trusted());
    // Once trusted, a prompting call shows no dialog: three calls, two of them asking to prompt,
    // and one dialog shown.
    EXPECT_TRUE(ax.is_process_trusted_with_prompt(true));
    EXPECT_EQ(ax.prompts_shown(), 1);
    EXPECT_EQ(ax.prompt_requests(), 2);
}

TEST(HidAccessSim, RequestPromptsOnlyWhileUndecided) {
    World world = make_world();
    auto& hid = world.hid_access_sim();
    // The first prompt is answered with a denial, which is then recorded.
    hid.set_prompt_answer(false);
    EXPECT_EQ(hid.check_listen_access(), HID_ACCESS_UNKNOWN);
    EXPECT_EQ(hid.request_listen_access(), false);
    EXPECT_EQ(hid.check_listen_access(), HID_ACCESS_DENIED);
    hid.set_prompt_answer(true);
    EXPECT_EQ(hid.request_listen_access(), false) << "a recorded denial is not asked again";
    EXPECT_EQ(hid.prompts_shown(), 1);
    EXPECT_EQ(hid.requests(), 2);

    // A loader failure makes both calls fail with its text before anything is counted.
    hid.set_loader_failure("load IOKit: image not found");
    const auto failed = hid.check_listen_access();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "load IOKit: image not found");
    EXPECT_FALSE(hid.request_listen_access().has_value());
    EXPECT_EQ(hid.requests(), 2) << "nothing reached the system";
}

TEST(NotificationsSim, DeliversByCentreAndNameUntilRemoved) {
    World world = make_world();
    auto& n = world.notifications_sim();
    std::vector<std::string> seen;
    // Observers are registered per centre; each fire returns how many observers it reached.
    auto wake = n.add_workspace_observer("NSWorkspaceDidWakeNotification",
                                         [&](std::string_view name) { seen.emplace_back(name); });
    auto lock = n.add_distributed_observer("com.apple.screenIsLocked",
                                           [&](std::string_view name) { seen.emplace_back(name); });
    ASSERT_TRUE(wake && lock);
    EXPECT_EQ(n.fire_distributed("NSWorkspaceDidWakeNotification"), 0u) << "centres are separate";
    EXPECT_EQ(n.fire_workspace("NSWorkspaceDidWakeNotification"), 1u);
    EXPECT_EQ(n.fire_distributed("com.apple.screenIsLocked"), 1u);
    // After removal the wake observer is not called, so seen holds just the two earlier
    // deliveries.
    n.remove_observer(*wake);
    EXPECT_EQ(n.fire_workspace("NSWorkspaceDidWakeNotification"), 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"NSWorkspaceDidWakeNotification", "com.apple.screenIsLocked"}));

    // With the distributed centre unavailable, registering fails with the
    // notification_center_unavailable code.
    n.set_distributed_center_available(false);
    auto refused = n.add_distributed_observer("com.apple.screensaver.didstart", [](std::string_view) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "notification_center_unavailable");
}

TEST(World, FoldersToolsAndDisplaysComeFromTheWorld) {
    World world = make_world();
    // ScopedInstall makes this world the back end that user_folders, system_tools and displays
    // answer from for this scope.
    ScopedInstall installed(world);
    auto& folders = user_folders();
    EXPECT_EQ(folders.app_data_dir(), "/tmp/vk-world-test-home/Library/Application Support/Vellumkey");
    EXPECT_EQ(folders.app_config_dir(),
              "/tmp/vk-world-test-home/Library/Application Support/com.marrowfen.vellum-key");
    EXPECT_EQ(folders.caches(), "/tmp/vk-world-test-home/Library/Caches");
    EXPECT_EQ(folders.launch_agents(), "/tmp/vk-world-test-home/Library/LaunchAgents");

    // The tool path has a default until the sim sets another.
    EXPECT_EQ(system_tools().path(Tool::launchctl), "/bin/launchctl");
    world.system_tools_sim().set_path(Tool::launchctl, "/tmp/fake/launchctl");
    EXPECT_EQ(system_tools().path(Tool::launchctl), "/tmp/fake/launchctl");

    // The external monitor is placed at x 2880, and index 1 in set_monitors makes it the primary.
    Monitor external = builtin_monitor();
    external.name = "External";
    external.frame.position = {2880, 0};
    world.displays_sim().set_monitors({builtin_monitor(), external}, 1);
    EXPECT_EQ(displays().primary_monitor().value()->name, "External");
    // A one-shot fault fails the next monitors call; the call after it succeeds with both
    // monitors.
    world.faults().fail("displays.monitors", "", "display server gone", 1);
    EXPECT_FALSE(displays().monitors());
    EXPECT_EQ(displays().monitors()->size(), 2u);
    // With no monitors and no primary index, primary_monitor succeeds but holds no monitor.
    world.displays_sim().set_monitors({}, std::nullopt);
    EXPECT_FALSE(displays().primary_monitor().value().has_value());
}

TEST(LazyWorld, ServesTheUserFoldersWithoutTheWorldAndBuildsItOnceForAnyOtherCapability) {
    std::optional<World> world;
    int builds = 0;
    // The factory counts its calls and builds into the optional, so the test can reach the built
    // world afterwards.
    LazyWorld lazy("/tmp/vk-world-test-home", [&]() -> World& {
        ++builds;
        world.emplace(World::Options{.home = "/tmp/vk-world-test-home"});
        return *world;
    });
    ScopedInstall installed(lazy);
    // The folders are answered from the home given to LazyWorld, without building the world.
    EXPECT_EQ(user_folders().app_data_dir(), "/tmp/vk-world-test-home/Library/Application Support/Vellumkey");
    EXPECT_FALSE(lazy.built());
    EXPECT_EQ(builds, 0);

    // Any other capability builds the world; later calls reuse it, so builds stays 1.
    EXPECT_EQ(system_tools().path(Tool::launchctl), "/bin/launchctl");
    EXPECT_TRUE(lazy.built());
    ASSERT_TRUE(keychain().set_generic_password("Vellumkey", "a@x", "one"));
    EXPECT_EQ(world->keychain_sim().peek("Vellumkey", "a@x"), "one");
    EXPECT_EQ(builds, 1);
    // From now on the folders are the world's own, as a world file or a test would script them.
    world->user_folders_sim().set_home("/tmp/vk-world-test-other");
    EXPECT_EQ(user_folders().home(), "/tmp/vk-world-test-other");
}

TEST(WorldEvents, NumbersEntriesAndPagesFromAnyNumber) {
    WorldEvents events;
    // Numbers start at 0 and follow append order.
    EXPECT_EQ(events.append("typed", json::Object{{"text", "hi"}}), 0u);
    EXPECT_EQ(events.append("pasted", {}), 1u);
    // since(1) skips entry 0; next is one past the newest number, 2 here.
    auto page = events.since(1);
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0], (json::Object{{"kind", "pasted"}}));
    EXPECT_EQ(page.next, 2u);
    EXPECT_EQ(events.since(0).events[0], (json::Object{{"kind", "typed"}, {"text", "hi"}}));
    // Asking past the end gives no events but still the current next, so a reader can resume from
    // it.
    EXPECT_TRUE(events.since(7).events.empty());
    EXPECT_EQ(events.since(7).next, 2u);
}

// A long run's records keep their newest entries, still numbered over the
// whole run, so that memory levels off and a reader keeps its place.
TEST(WorldRecords, KeepTheNewestEntriesUnderTheirRunLongNumbers) {
    // There are more entries than the record keeps, so the older ones fall off.
    constexpr std::uint64_t ENTRIES = 200'000;
    WorldEvents events;
    for (std::uint64_t i = 0; i < ENTRIES; ++i) {
        ASSERT_EQ(events.append("typed", json::Object{{"n", i}}), i);
    }
    const auto all = events.since(0);
    EXPECT_EQ(all.next, ENTRIES);
    EXPECT_LT(all.events.size(), 100'000u);
    EXPECT_GE(all.events.size(), 30'000u);
    EXPECT_EQ(all.events.back(), (json::Object{{"kind", "typed"}, {"n", ENTRIES - 1}}));
    // Numbers stay run-long: since(199,998) returns entries 199,998 and 199,999 even after older
    // ones were dropped.
    const auto recent = events.since(ENTRIES - 2);
    ASSERT_EQ(recent.events.size(), 2u);
    EXPECT_EQ(recent.events[0], (json::Object{{"kind", "typed"}, {"n", ENTRIES - 2}}));

    // HID reports sent through the simulated device are kept under the same newest-only rule.
    World world = make_world();
    HidDeviceInfo info;
    info.path = "sim:kb";
    auto kb = world.hid_sim().plug(info);
    auto context = world.hid().create_context();
    ASSERT_TRUE(context);
    auto handle = (*context)->open_path("sim:kb");
    ASSERT_TRUE(handle);
    for (std::uint64_t i = 0; i < ENTRIES; ++i) {
        // Each report is 0x12 followed by the low two bytes of i; for i = 199,999 (0x30D3F) that
        // gives 0x3F, then 0x0D.
        const std::uint8_t report[] = {0x12, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        ASSERT_TRUE((*handle)->send_feature_report(report));
        ASSERT_TRUE((*handle)->write(report));
    }
    EXPECT_LT(kb.feature_reports().size(), 100'000u);
    EXPECT_LT(kb.output_reports().size(), 100'000u);
    // Asking from the last number returns one report, and next is the run-long count of 200,000.
    const auto [last, next] = kb.feature_reports_from(ENTRIES - 1);
    EXPECT_EQ(next, ENTRIES);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], (HidBytes{0x12, static_cast<std::uint8_t>(ENTRIES - 1), static_cast<std::uint8_t>((ENTRIES - 1) >> 8)}));
}

TEST(Platform, UsingACapabilityWithoutBackEndIsAFault) {
    // Nothing is installed here, so asking for a capability throws logic_error rather than
    // answering.
    ASSERT_FALSE(installed());
    EXPECT_THROW((void)keychain(), std::logic_error);
}

}  // namespace
}  // namespace vk::platform::sim
