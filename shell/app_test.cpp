/*
 * Tests the shell's application object from outside, the way its pages and the app's own code use
 * it. Each test builds a TestApp, optionally shaping the Builder (invoke handler, setup, managed
 * state) or the Context. It then connects IpcClient pages under window labels and checks what
 * comes back: reply texts, recorded events, whether a connection closed, run events and exit
 * codes. Injected faults, set through the app's faults(), drive the failure paths of emit and
 * set_activation_policy.
 */
#include "shell/shell.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vk::shell {
namespace {

using testing::IpcClient;
using testing::RecordedEvent;
using testing::TestApp;

// The handler sees the args text exactly as the page sent it, with 1.0 still written as 1.0 and a
// 21-digit integer intact. The reply also reaches the page byte for byte, so 1.50 and
// 18446744073709551616, which is one past the 64-bit unsigned range, are never parsed and
// rewritten.
TEST(ShellIpc, HandlerSeesRawArgsAndCallerLabelAndRepliesExactBytes) {
    std::vector<std::pair<std::string, std::string>> seen;
    TestApp t([&](Builder& b) {
        b.invoke_handler([&](App&, Invoke& invoke) {
            // Returning false means "not mine" and the invoke then counts as an unknown command;
            // true is returned only after answering.
            if (invoke.command != "echo") return false;
            seen.emplace_back(invoke.window, invoke.args);
            invoke.reply.ok(R"({"value":1.50,"big":18446744073709551616})");
            return true;
        });
    });
    IpcClient main(t.app(), "main");
    IpcClient overlay(t.app(), "waveform");

    auto reply = main.invoke("echo", R"({"a": 1.0, "n": 123456789012345678901})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, R"({"value":1.50,"big":18446744073709551616})");
    // An invoke sent with no args reaches the handler as the text "{}", which is what the second
    // recorded pair checks.
    ASSERT_TRUE(overlay.invoke("echo").ok);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"main", R"({"a": 1.0, "n": 123456789012345678901})"}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"waveform", "{}"}));
}

// Only "Login" reaches the app handler. Names that start with "plugin:" but match no shell command
// are answered as not found before the handler runs, with the same message text as an unknown app
// command.
TEST(ShellIpc, UnknownCommandsGetTheNotFoundErrorAndNeverReachAShellOwnedName) {
    std::vector<std::string> reached;
    TestApp t([&](Builder& b) {
        b.invoke_handler([&](App&, Invoke& invoke) {
            reached.push_back(invoke.command);
            return false;
        });
    });
    IpcClient page(t.app(), "main");
    for (const char* name : {"Login", "plugin:window|fly", "plugin:nothing|x"}) {
        auto reply = page.invoke(name);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, json_string(command_not_found_message(name))) << name;
    }
    EXPECT_EQ(reached, std::vector<std::string>{"Login"});
}

TEST(ShellIpc, ReplyFromAnotherThreadDroppedReplyAndSecondAnswer) {
    std::vector<std::thread> workers;
    std::atomic<bool> second_answer_taken{true};
    TestApp t([&](Builder& b) {
        b.invoke_handler([&](App&, Invoke& invoke) {
            if (invoke.command == "later") {
                // The init-capture gives the worker its own reply object, so the answer can come
                // after the handler has returned true and from a thread other than the main one.
                workers.emplace_back([reply = invoke.reply]() mutable {
                    reply.ok("\"done\"");
                });
                return true;
            }
            if (invoke.command == "twice") {
                invoke.reply.err_text("first");
                // The first answer wins: ok() after err_text() returns false. The flag starts
                // true, so the later EXPECT_FALSE proves this call ran and was refused.
                second_answer_taken = invoke.reply.ok("1");
                return true;
            }
            if (invoke.command == "dropped") {
                // Moving the invoke into a local that dies unanswered makes the shell send its own
                // error for the command, naming the command in the text.
                Invoke taken = std::move(invoke);  // the handler forgets to answer
                return true;
            }
            if (invoke.command == "not_json") {
                // A reply that is not valid JSON is not passed on to the page; the page gets an
                // error naming the command instead.
                invoke.reply.ok("{oops");
                return true;
            }
            return false;
        });
    });
    IpcClient page(t.app(), "main");
    EXPECT_EQ(page.invoke("later").value, "\"done\"");
    auto twice = page.invoke("twice");
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.value, "\"first\"");
    EXPECT_FALSE(second_answer_taken);
    auto dropped = page.invoke("dropped");
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.value, "\"command dropped ended without a reply\"");
    auto not_json = page.invoke("not_json");
    EXPECT_FALSE(not_json.ok);
    EXPECT_EQ(not_json.value, "\"reply of command not_json is not valid JSON\"");
    // The workers vector is filled from inside the handler, so the threads are joined here, after
    // every invoke has been answered.
    for (auto& w : workers) w.join();
}

// An error text is written as a JSON string with only the quote, the backslash
// and control characters escaped; bytes that are not UTF-8 (a file name, a
// system message) reach the page as U+FFFD, so the reply stays readable.
TEST(ShellIpc, ErrorTextsAreJsonStringsAndInvalidUtf8BecomesTheReplacementCharacter) {
    TestApp t([&](Builder& b) {
        b.invoke_handler([&](App&, Invoke& invoke) {
            if (invoke.command != "fail") return false;
            // Only the quote, the backslash and \x01 become escapes, while "/", é and 键 pass
            // unchanged. The lone bytes \xff and \xfe each become one U+FFFD, and the cut-off
            // two-byte start \xe9\x94 at the end becomes a single U+FFFD.
            invoke.reply.err_text("\"q\" \\ \n\x01 /é 键 \xff\xfe end \xe9\x94");
            return true;
        });
    });
    IpcClient page(t.app(), "main");
    auto reply = page.invoke("fail");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "\"\\\"q\\\" \\\\ \\n\\u0001 /é 键 \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\"");
    EXPECT_EQ(json_string("plain"), "\"plain\"");
}

// Until a usable id has been read the answer carries "id":null. After that (from the "cmd" checks
// on) the answer echoes the id, so the page can match the error to its call. A duplicate key is
// refused even when both values would be valid.
TEST(ShellIpc, MalformedMessagesAreAnsweredAndCloseNothing) {
    TestApp t;
    IpcClient page(t.app(), "main");
    const std::pair<const char*, const char*> cases[] = {
        {"not json", R"({"id":null,"err":"malformed message: not JSON"})"},
        {"[1]", R"({"id":null,"err":"malformed message: not an object"})"},
        {R"({"cmd":"x"})", R"({"id":null,"err":"malformed message: \"id\" is missing"})"},
        {R"({"id":-1,"cmd":"x"})", R"({"id":null,"err":"malformed message: \"id\" must be an unsigned integer"})"},
        {R"({"id":1.5,"cmd":"x"})", R"({"id":null,"err":"malformed message: \"id\" must be an unsigned integer"})"},
        {R"({"id":7})", R"({"id":7,"err":"malformed message: \"cmd\" is missing"})"},
        {R"({"id":7,"cmd":""})", R"({"id":7,"err":"malformed message: \"cmd\" must be a non-empty string"})"},
        {R"({"id":8,"cmd":"x","args":[1]})", R"({"id":8,"err":"malformed message: \"args\" must be an object"})"},
        {R"({"id":9,"cmd":"x","cmd":"y"})", R"({"id":9,"err":"malformed message: duplicate key"})"},
    };
    // send_raw returns the shell's answer text to one raw message, so each case compares the whole
    // answer string.
    for (const auto& [message, answer] : cases) EXPECT_EQ(page.send_raw(message), answer) << message;
    EXPECT_FALSE(page.closed());
    // The connection is still usable after nine bad messages; the shell's own window command
    // answers with the caller's label.
    EXPECT_EQ(page.invoke("plugin:window|label").value, "\"main\"");
}

// emit goes to every connected page and emit_to only to the named window. Each page sees events in
// send order, and an event sent without a payload arrives as "null".
TEST(ShellEvents, EmitReachesEveryConnectedWindowInOrderAndEmitToOnlyOne) {
    TestApp t;
    IpcClient main(t.app(), "main");
    IpcClient overlay(t.app(), "waveform");
    ASSERT_TRUE(t.app().emit("runtime-state-changed", R"({"phase":"idle"})"));
    ASSERT_TRUE(t.app().emit_to("waveform", "overlay-display-request", "1"));
    ASSERT_TRUE(t.app().emit("app-update-activity-change"));
    EXPECT_EQ(main.events(), (std::vector<RecordedEvent>{{"runtime-state-changed", R"({"phase":"idle"})"},
                                                         {"app-update-activity-change", "null"}}));
    EXPECT_EQ(overlay.events(), (std::vector<RecordedEvent>{{"runtime-state-changed", R"({"phase":"idle"})"},
                                                            {"overlay-display-request", "1"},
                                                            {"app-update-activity-change", "null"}}));
}

// A name with a space, an empty name and a payload that is not JSON are each refused with
// ERR_INVALID.
TEST(ShellEvents, BadNamesPayloadsAndInjectedFailuresAreRefused) {
    TestApp t;
    IpcClient main(t.app(), "main");
    EXPECT_EQ(t.app().emit("bad name").error().code, ERR_INVALID);
    EXPECT_EQ(t.app().emit("").error().code, ERR_INVALID);
    EXPECT_EQ(t.app().emit("x", "{broken").error().code, ERR_INVALID);
    // The rule's count of 1 makes only the next emit of "stt-final" fail; the retry succeeds. The
    // single recorded event shows that refused and failed emits deliver nothing.
    t.app().faults().fail("emit", "stt-final", "webview gone", 1);
    EXPECT_EQ(t.app().emit("stt-final", "{}").error().code, ERR_INJECTED);
    EXPECT_TRUE(t.app().emit("stt-final", "{}"));
    EXPECT_EQ(main.events().size(), 1u);
}

TEST(ShellPages, ANewerPageTakesTheWindowAndTheOlderWaitsBesideItWithoutCommandsOrEvents) {
    int pings = 0;
    TestApp t([&](Builder& b) {
        b.invoke_handler([&](App& app, Invoke& invoke) {
            if (invoke.command != "ping") return false;
            ++pings;
            invoke.reply.ok(json_string(invoke.window));
            (void)app.emit("pinged");
            return true;
        });
    });
    // Pages that are waiting get this event with windowFree false when a newer page takes their
    // window, and with true when the window's page goes away.
    const RecordedEvent taken{std::string(PAGE_STANDBY_EVENT), R"({"windowFree":false})"};
    const RecordedEvent free{std::string(PAGE_STANDBY_EVENT), R"({"windowFree":true})"};
    auto first = std::make_unique<IpcClient>(t.app(), "main");
    // The second page on "main" becomes the window's page, and the first stays connected in
    // standby.
    auto second = std::make_unique<IpcClient>(t.app(), "main");
    EXPECT_FALSE(first->closed()) << "the older page is not knocked off";
    EXPECT_EQ(first->events(), std::vector<RecordedEvent>{taken});
    EXPECT_TRUE(t.window("main").page_connected());

    // A waiting page's command is answered with the standby message and never reaches the handler.
    auto refused = first->invoke("ping");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json_string(standby_message()));
    EXPECT_EQ(pings, 0) << "a waiting page's command reaches nothing";
    ASSERT_TRUE(second->invoke("ping").ok);
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(second->events("pinged").size(), 1u);
    // The "pinged" event emitted from the handler reaches only the window's current page, not the
    // waiting one.
    EXPECT_TRUE(first->events("pinged").empty()) << "events go to the window's page only";

    // A third page: both older ones wait; when it goes they learn the window is
    // free, and a page that comes then takes it.
    auto third = std::make_unique<IpcClient>(t.app(), "main");
    // With a third page, the second also moves to standby. The first gets a second "taken",
    // visible in the expectation below.
    EXPECT_EQ(second->events(PAGE_STANDBY_EVENT), std::vector<RecordedEvent>{taken});
    // When the current page goes, the window has no page, and every waiting page is told it is
    // free.
    third.reset();
    EXPECT_FALSE(t.window("main").page_connected());
    EXPECT_EQ(first->events(PAGE_STANDBY_EVENT), (std::vector<RecordedEvent>{taken, taken, free}));
    EXPECT_EQ(second->events(PAGE_STANDBY_EVENT), (std::vector<RecordedEvent>{taken, free}));
    // A free window is not handed back to a waiting page; only a newly connected page takes it.
    EXPECT_FALSE(first->invoke("ping").ok) << "only a page loaded afresh takes the window back";
    second.reset();
    // A waiting page that disconnects sends nothing to the others.
    EXPECT_EQ(first->events(PAGE_STANDBY_EVENT).size(), 3u) << "a waiting page that goes changes nothing";
    IpcClient fresh(t.app(), "main");
    // A fresh page takes the free window, and the remaining waiting page is told "taken" again.
    EXPECT_EQ(first->events(PAGE_STANDBY_EVENT), (std::vector<RecordedEvent>{taken, taken, free, taken}));
    EXPECT_TRUE(fresh.invoke("ping").ok);

    // Destroying the window closes its current page and its waiting pages. A label with no window
    // gets its connection closed at once.
    ASSERT_TRUE(t.window("main").destroy());
    EXPECT_TRUE(fresh.closed());
    EXPECT_TRUE(first->closed()) << "a destroyed window closes its waiting pages too";
    IpcClient stranger(t.app(), "settings");
    EXPECT_TRUE(stranger.closed()) << "a label that is no window gets no connection";
}

// With MAX_STANDBY_PAGES + 2 pages, the newest is the window's page and MAX_STANDBY_PAGES + 1
// would wait. One over the bound, so only page 0, the oldest, is closed.
TEST(ShellPages, WaitingPagesAreBoundedTheOldestGoesFirst) {
    TestApp t;
    std::vector<std::unique_ptr<IpcClient>> pages;
    for (std::size_t i = 0; i < MAX_STANDBY_PAGES + 2; ++i) pages.push_back(std::make_unique<IpcClient>(t.app(), "waveform"));
    EXPECT_TRUE(pages[0]->closed());
    for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_FALSE(pages[i]->closed()) << i;
}

// Two distinct types used as keys of the managed state.
struct Counter {
    int value = 0;
};
struct Other {};

// A second manage of the same type returns false, on the builder and on the built app alike, and
// keeps the first value. state<T>() gives null for a type never managed, and a new type can still
// be managed after build.
TEST(ShellState, EachTypeIsManagedOnce) {
    Builder builder;
    ASSERT_TRUE(builder.manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(builder.manage(std::make_shared<Counter>(Counter{2})));
    TestApp t([](Builder& b) { ASSERT_TRUE(b.manage(std::make_shared<Counter>(Counter{1}))); });
    EXPECT_EQ(t.app().state<Counter>()->value, 1);
    auto again = t.app().manage(std::make_shared<Counter>(Counter{2}));
    ASSERT_FALSE(again);
    EXPECT_EQ(t.app().state<Counter>()->value, 1) << "the first stays";
    EXPECT_EQ(t.app().state<Other>(), nullptr);
    EXPECT_TRUE(t.app().manage(std::make_shared<Other>()));
}

TEST(ShellRun, SetupThenReadyThenExitWithTheRequestedCode) {
    std::vector<std::string> order;
    bool setup_was_on_main = false;
    TestApp t([&](Builder& b) {
        b.setup([&](App& app) -> Result<void> {
            // Setup runs on the main thread and before the ready event.
            setup_was_on_main = app.main_thread().is_current();
            order.emplace_back("setup");
            return {};
        });
    });
    std::thread later;
    auto code = t.app().run([&](App& app, const RunEvent& e) {
        switch (e.kind) {
            case RunEventKind::ready:
                order.emplace_back("ready");
                // From another thread, as the tray or a task would.
                later = std::thread([&app] {
                    app.reopen();
                    app.exit(3);
                    // Only the first exit counts: run returns 3 and the exit event carries 3. The
                    // reopen event reports no visible windows here.
                    app.exit(5);
                });
                break;
            case RunEventKind::reopen: order.emplace_back(e.has_visible_windows ? "reopen visible" : "reopen"); break;
            case RunEventKind::exit: order.push_back("exit " + std::to_string(e.exit_code)); break;
        }
    });
    later.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(t.app().exit_code(), 3);
    EXPECT_TRUE(setup_was_on_main);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "reopen", "exit 3"}));
    // Once run has ended, work can no longer be queued to the main thread.
    EXPECT_FALSE(t.app().run_on_main_thread([] {}));
}

// The first restart request is kept and wins over the exit(5) that follows; the later restart does
// not replace it. The run ends with code 0 and a single exit event.
TEST(ShellRun, ARestartRunsTheExitEventRecordsTheRequestAndWinsOverALaterExit) {
    std::vector<std::string> order;
    TestApp t({}, [](Context& c) { c.package_version = "0.1.42"; });
    EXPECT_EQ(t.app().version(), "0.1.42");
    const RestartRequest request{"/Applications/Vellumkey.app/Contents/MacOS/vellumkey", {"--flag"}};
    auto code = t.app().run([&](App& app, const RunEvent& e) {
        if (e.kind == RunEventKind::ready) {
            app.restart(request);
            app.exit(5);
            app.restart(RestartRequest{"/elsewhere", {}});
        }
        if (e.kind == RunEventKind::exit) order.push_back("exit " + std::to_string(e.exit_code));
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"exit 0"}));
    EXPECT_EQ(t.app().restart_request(), request);
}

// A failed setup makes run return setup's error, and no run event reaches the handler, not even
// ready.
TEST(ShellRun, AFailedSetupEndsTheRunWithItsError) {
    bool ready = false;
    TestApp t([](Builder& b) {
        b.setup([](App&) -> Result<void> { return fail("tray", "tray icon could not be created"); });
    });
    auto code = t.app().run([&](App&, const RunEvent&) { ready = true; });
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text, "tray icon could not be created");
    EXPECT_FALSE(ready);
}

// Plugins appear in registration order, and the updater is listed only because the context carries
// an updater config. The page URL is the loopback server's port with the secret after '#', and the
// secret is 64 characters long.
TEST(ShellBuild, PluginsInOrderPerAppFolderAndUpdaterConfig) {
    TestApp t({}, [](Context& c) { c.updater = UpdaterConfig{{"https://updates.invalid/latest.json"}, "key", {}}; });
    EXPECT_EQ(t.app().plugins(),
              (std::vector<std::string>{"opener", "dialog", "updater", "floating-panel", "window-state"}));
    EXPECT_EQ(t.app().app_config_dir(), t.home() / "Library/Application Support/com.marrowfen.vellum-key");
    ASSERT_NE(t.app().updater_config(), nullptr);
    EXPECT_EQ(t.app().updater_config()->endpoints.front(), "https://updates.invalid/latest.json");
    EXPECT_EQ(t.app().window_labels(), (std::vector<std::string>{"main", "waveform"}));
    EXPECT_EQ(t.app().window_url("main"),
              "http://127.0.0.1:" + std::to_string(t.app().port()) + "/index.html#" + t.app().secret());
    EXPECT_EQ(t.app().secret().size(), 64u);

    // With no plugins, the opener command is answered as unknown, like any app command nobody
    // handles.
    TestApp bare({}, {}, TestApp::Plugins::none);
    EXPECT_TRUE(bare.app().plugins().empty());
    EXPECT_EQ(bare.app().opener(), nullptr);
    IpcClient page(bare.app(), "main");
    EXPECT_EQ(page.invoke("plugin:opener|open_url", R"({"url":"https://x.invalid"})").value,
              json_string(command_not_found_message("plugin:opener|open_url")));

    // Registering the same plugin type twice makes build fail.
    Builder twice;
    twice.plugin(OpenerPlugin{}).plugin(OpenerPlugin{});
    EXPECT_FALSE(twice.build(default_context()));
}

// With no windows configured no page server runs, so the port is 0 and there is no URL, even when
// the main window is to be announced.
TEST(ShellBuild, WithoutWindowsNoPageServerRuns) {
    TestApp t({}, [](Context& c) {
        c.windows.clear();
        c.announce_main_window = true;
    });
    EXPECT_EQ(t.app().port(), 0);
    EXPECT_FALSE(t.app().window_url("main").has_value());
    EXPECT_FALSE(t.app().get_window("main").has_value());
}

TEST(ShellBuild, ActivationPolicyIsRecordedAndFailable) {
    TestApp t;
    EXPECT_EQ(t.app().activation_policy(), ActivationPolicy::regular);
    ASSERT_TRUE(t.app().set_activation_policy(ActivationPolicy::accessory));
    EXPECT_EQ(t.app().activation_policy(), ActivationPolicy::accessory);
    // The rule matches only the subject "regular", so this call fails and the recorded policy
    // stays accessory. The count reaches 2 over the two calls, the succeeded one included.
    t.app().faults().fail("app.set_activation_policy", "regular", "refused");
    EXPECT_FALSE(t.app().set_activation_policy(ActivationPolicy::regular));
    EXPECT_EQ(t.app().activation_policy(), ActivationPolicy::accessory);
    EXPECT_EQ(t.app().faults().count("app.set_activation_policy"), 2u);
}

}  // namespace
}  // namespace vk::shell
