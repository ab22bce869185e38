/*
 * These tests drive a TestApp through its App API, or through IpcClient pages that invoke plugin
 * commands and wait for events, to check the tray, the opener, the file dialog, saved window
 * state, floating panels and the AppKit window object. Faults are injected with app().faults(),
 * either failing a named operation for a target or running a hook before it, and with fs::fault
 * plans. Tray handlers and dialog events reach their receivers only when a loop is pumped, so many
 * checks pump before asserting. Threads and condition variables stand in for a stalled file
 * system, to show that the main thread keeps answering other pages and that the app can end while
 * a job still waits.
 */
#include "shell/shell.hpp"

#include "base/fs/fault.hpp"
#include "base/json/json.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vk::shell {
namespace {

using testing::IpcClient;
using testing::TestApp;

// Builds the tray options the tests share: a three-item menu whose last item is disabled, and
// handlers that append to `seen`. The handlers capture `seen` by reference, so the caller's vector
// must outlive the tray. Per the expectations below, a default event records "icon click left" and
// a double click with a default button records "icon double left".
TrayOptions product_tray(std::vector<std::string>& seen) {
    TrayOptions tray;
    // The `false` on "later" is what makes click_tray_menu_item refuse that item further down.
    tray.menu = {{"show", "显示主窗口", true, std::nullopt}, {"quit", "退出", true, std::nullopt},
                 {"later", "稍后", false, std::nullopt}};
    tray.tooltip = "Vellumkey";
    tray.menu_on_left_click = false;
    tray.on_menu_event = [&seen](App& app, std::string_view id) {
        // The " on main" suffix shows that the handler ran on the main thread, not on the thread
        // that clicked.
        seen.push_back(std::string("menu ") + std::string(id) + (app.main_thread().is_current() ? " on main" : ""));
    };
    tray.on_icon_event = [&seen](App&, const TrayIconEvent& e) {
        seen.push_back(std::string("icon ") + (e.kind == TrayIconEvent::Kind::double_click ? "double" : "click") +
                       (e.button == MouseButton::left ? " left" : " other"));
    };
    return tray;
}

TEST(ShellTray, MenuAndIconEventsReachTheHandlersOnTheMainThread) {
    TestApp t;
    std::vector<std::string> seen;
    // create_tray copies the options, but the lambdas still point at this `seen`.
    ASSERT_TRUE(t.app().create_tray(product_tray(seen)));
    auto snapshot = t.app().tray();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->tooltip, "Vellumkey");
    EXPECT_FALSE(snapshot->menu_on_left_click);
    ASSERT_EQ(snapshot->menu.size(), 3u);
    EXPECT_EQ(snapshot->menu[0].label, "显示主窗口");

    ASSERT_TRUE(t.app().click_tray_menu_item("quit"));
    // A disabled item is refused. "Quit" is refused too, because item ids are matched
    // case-sensitively.
    EXPECT_FALSE(t.app().click_tray_menu_item("later")) << "disabled";
    EXPECT_FALSE(t.app().click_tray_menu_item("Quit"));
    TrayIconEvent dbl;
    dbl.kind = TrayIconEvent::Kind::double_click;
    // Only `kind` is set here, so the button stays at its default, which the handler records as "
    // left".
    ASSERT_TRUE(t.app().send_tray_icon_event(dbl));
    TrayIconEvent right;
    right.button = MouseButton::right;
    ASSERT_TRUE(t.app().send_tray_icon_event(right));
    // The click and both icon events are queued; none has reached a handler yet.
    EXPECT_TRUE(seen.empty()) << "delivered by the loop, not inline";
    // Pumping delivers the three queued events in the order they were sent.
    t.pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"menu quit on main", "icon double left", "icon click other"}));
    // A second tray is refused even with empty options, because the first one is still there.
    EXPECT_FALSE(t.app().create_tray(TrayOptions{})) << "one tray icon per process";
}

TEST(ShellTray, EachCreationStepCanFail) {
    // A fresh TestApp for each operation keeps one pass's fault from reaching the next.
    for (const char* operation : {"tray.menu_item", "tray.menu", "tray.create"}) {
        TestApp t;
        std::vector<std::string> seen;
        t.app().faults().fail(operation, "", std::string(operation) + " failed");
        auto created = t.app().create_tray(product_tray(seen));
        ASSERT_FALSE(created) << operation;
        // The error text is exactly the text given to the fault.
        EXPECT_EQ(created.error().text, std::string(operation) + " failed");
        // A failed step leaves no tray behind, so there is no menu item left to click either.
        EXPECT_FALSE(t.app().tray().has_value());
        EXPECT_FALSE(t.app().click_tray_menu_item("show"));
    }
}

TEST(ShellOpener, RecordsRequestsAndRefusesWhatIsNoUrlOrPath) {
    TestApp t;
    IpcClient page(t.app(), "main");
    // A successful opener command answers with the JSON "null" and is recorded.
    EXPECT_EQ(page.invoke("plugin:opener|open_url", R"({"url":"https://example.invalid/a?b=1"})").value, "null");
    ASSERT_TRUE(t.app().opener()->open_path("/Applications/Notes.app", std::string("Finder")));
    // An argument that looks like an option, or a URL with no scheme, is refused; neither shows up
    // in the requests checked at the end.
    EXPECT_FALSE(t.app().opener()->open_url("--help"));
    EXPECT_FALSE(t.app().opener()->open_url("no scheme"));
    EXPECT_FALSE(t.app().opener()->open_path("-rf"));
    t.app().faults().fail("opener.open_url", "", "denied", 1);
    // The injected failure makes the mailto request fail, and it is not recorded either.
    EXPECT_FALSE(page.invoke("plugin:opener|open_url", R"({"url":"mailto:a@b.invalid"})").ok);
    // Only the two accepted requests remain, in the order they were made, with the app name kept
    // for the path.
    EXPECT_EQ(t.app().opener()->requests(),
              (std::vector<OpenRequest>{{OpenRequest::Kind::url, "https://example.invalid/a?b=1", std::nullopt},
                                        {OpenRequest::Kind::path, "/Applications/Notes.app", "Finder"}}));
}

// Records each run's arguments and environment, one block per run.
class RecordingOpener {
public:
    // mkdtemp replaces the XXXXXX in the buffer itself, so the pattern string becomes the created
    // directory's name. The constructor throws if no directory could be made.
    RecordingOpener() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-opener-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        // Runs may overlap, so each writes its own file and moves it into place whole.
        std::filesystem::create_directory(runs());
        // The script prints "arg" plus its own path ($0), then one "arg" line per argument, then
        // the whole environment and "end". It writes to runs/<pid>.part and renames that to
        // runs/<pid> only once the write has succeeded.
        std::ofstream(program()) << "#!/bin/sh\nout='" << runs().string()
                                 << "'/$$\n{ for a in \"$0\" \"$@\"; do printf 'arg %s\\n' \"$a\"; done; env; echo end; } > "
                                    "\"$out.part\" && mv \"$out.part\" \"$out\"\n";
        // Sets the mode to exactly owner read, write and execute, so the script can run and group
        // and others get nothing.
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }
    // Errors are collected in `ignored` so that cleanup can never throw from the destructor.
    ~RecordingOpener() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    [[nodiscard]] std::filesystem::path program() const { return m_dir / "opener"; }
    [[nodiscard]] std::filesystem::path runs() const { return m_dir / "runs"; }
    // What `count` runs recorded, one block per run, waiting for them a bounded time.
    [[nodiscard]] std::string wait_for(std::size_t count) const {
        // The ten-second bound keeps a run that never finishes from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string text;
            std::size_t done = 0;
            for (const auto& entry : std::filesystem::directory_iterator(runs())) {
                // A .part file is still being written, so it is neither read nor counted.
                if (entry.path().extension() == ".part") continue;
                std::ifstream in(entry.path());
                std::stringstream block;
                block << in.rdbuf();
                // Blocks are joined in directory-iteration order, which is unspecified, so callers
                // search the text rather than compare it whole.
                text += block.str();
                ++done;
            }
            // After the deadline, whatever has finished is returned even if it is fewer than
            // `count`, and the caller's content checks then fail. Example: wait_for(2) with one
            // finished file and one .part file keeps polling every 10 ms until the second rename.
            if (done >= count || std::chrono::steady_clock::now() > deadline) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::filesystem::path m_dir;
};

TEST(ShellOpener, AUrlWithTheLaunchSecretReachesTheOpenerOnlyThroughAPrivateLauncherPage) {
    RecordingOpener recorder;
    // The opener is set to start the recording script instead of a system program.
    TestApp t({}, [&](Context& c) {
        c.opener_launches_system = true;
        c.opener_program = recorder.program();
    });
    const std::string url = t.app().window_url("main").value();
    const std::string& secret = t.app().secret();
    ASSERT_FALSE(secret.empty());
    // The main window's URL carries the secret as its fragment, after a '#'.
    ASSERT_NE(url.find("#" + secret), std::string::npos);
    ASSERT_TRUE(t.app().opener()->open_url(url));
    ASSERT_TRUE(t.app().opener()->open_url("https://example.invalid/help"));

    const std::string calls = recorder.wait_for(2);
    // Searching every argument line and every environment line at once shows the secret leaked
    // through neither.
    EXPECT_EQ(calls.find(secret), std::string::npos) << "no argument or environment variable holds the secret";
    const std::filesystem::path folder = t.app().app_config_dir() / "launcher";
    const std::filesystem::path launcher = folder / "open-page.html";
    // The secret-bearing URL becomes a launcher page path: the script's own path is on one arg
    // line and the page's path on the next.
    EXPECT_NE(calls.find("arg " + recorder.program().string() + "\narg " + launcher.string() + "\n"), std::string::npos)
        << calls;
    EXPECT_NE(calls.find("\narg https://example.invalid/help\n"), std::string::npos) << "other URLs go as they are";

    struct stat st {};
    // lstat does not follow links, so a symlink put in place of the folder or the page would fail
    // these mode checks.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask 07777 also keeps the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700 and not merely include it.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    ASSERT_EQ(::lstat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    std::ifstream in(launcher);
    std::stringstream page;
    page << in.rdbuf();
    // The page redirects to the full URL, so the secret sits only in a file that just the owner
    // can read.
    EXPECT_NE(page.str().find("location.replace(\"" + url + "\")"), std::string::npos) << page.str();
    // The requests keep what was asked for.
    EXPECT_EQ(t.app().opener()->requests().front().target, url);
}

TEST(ShellDialog, ARequestWaitsForThePageOrTheTestToAnswer) {
    TestApp t;
    IpcClient main(t.app(), "main");
    IpcClient overlay(t.app(), "waveform");

    // The core asks; the main page sees the request and answers it.
    std::optional<Result<DialogAnswer>> core_answer;
    FileDialogOptions options;
    // A non-ASCII title checks that it reaches the payload unchanged.
    options.title = "导出";
    options.filters = {{"JSON", {"json"}}};
    // save_file only posts the request and returns; the callback runs when an answer arrives.
    t.app().dialog()->save_file("main", options, [&](Result<DialogAnswer> r) { core_answer = std::move(r); });
    // The request is sent as an event to the target window's page.
    auto request = main.wait_event("shell:dialog-request");
    ASSERT_TRUE(request);
    // The first request gets id 1. Options that were not set appear with their defaults, and every
    // object's keys are in sorted order.
    EXPECT_EQ(request->payload,
              R"({"id":1,"kind":"save","options":{"defaultPath":null,"directory":false,"filters":[{"extensions":["json"],"name":"JSON"}],)"
              R"("multiple":false,"title":"导出"},"window":"main"})");
    // The overlay page gets nothing, since the request names the main window.
    EXPECT_TRUE(overlay.events().empty());
    EXPECT_FALSE(core_answer);
    // A save dialog takes exactly one path, so two paths are refused with an error text and the
    // request stays pending.
    EXPECT_EQ(main.invoke("plugin:dialog|answer", R"({"id":1,"paths":["/tmp/a.json","/tmp/b.json"]})").value,
              json_string("a save dialog answers one path"));
    // The valid answer then succeeds and goes to the callback as a list with one path.
    EXPECT_EQ(main.invoke("plugin:dialog|answer", R"({"id":1,"paths":["/tmp/a.json"]})").value, "null");
    ASSERT_TRUE(core_answer && *core_answer);
    EXPECT_EQ(**core_answer, (std::vector<std::string>{"/tmp/a.json"}));

    // A page asks for several files; the test answers; a cancelled one is null.
    std::thread answerer([&] {
        while (t.app().dialog()->pending().empty()) std::this_thread::yield();
        // The overlay's invoke blocks until its request is answered, so the answer has to come
        // from another thread. That thread spins until the request appears in pending().
        ASSERT_TRUE(t.app().dialog()->answer(t.app().dialog()->pending().front().id,
                                             std::vector<std::string>{"/x/1.wav", "/x/2.wav"}));
    });
    // The reply carries the chosen paths as a JSON array.
    auto picked = overlay.invoke("plugin:dialog|open", R"({"options":{"multiple":true}})");
    answerer.join();
    EXPECT_EQ(picked.value, R"(["/x/1.wav","/x/2.wav"])");
    std::thread canceller([&] {
        while (t.app().dialog()->pending().empty()) std::this_thread::yield();
        // Answering with nullopt cancels, and the page then sees "null".
        ASSERT_TRUE(t.app().dialog()->answer(t.app().dialog()->pending().front().id, std::nullopt));
    });
    EXPECT_EQ(overlay.invoke("plugin:dialog|open").value, "null");
    canceller.join();
    // An id that is not pending is refused.
    EXPECT_FALSE(t.app().dialog()->answer(99, std::nullopt));

    // The fault targets only "waveform". Its text comes back as the command's value, a JSON
    // string.
    t.app().faults().fail("dialog.open", "waveform", "no dialog");
    EXPECT_EQ(overlay.invoke("plugin:dialog|open").value, "\"no dialog\"");
}

TEST(ShellDialog, AnAnsweredRequestIsClosedOnThePageThatShowsIt) {
    TestApp t;
    IpcClient main(t.app(), "main");
    // Answered by the core (or a test), not by the page's dialog: the page's
    // dialog for it has to close.
    for (int i = 0; i < 2; ++i) t.app().dialog()->open_file("main", {}, [](Result<DialogAnswer>) {});
    // Two requests get ids 1 and 2, and wait_event returns once the first has arrived.
    ASSERT_TRUE(main.wait_event("shell:dialog-request"));
    EXPECT_TRUE(main.events("shell:dialog-closed").empty());
    // The core answers id 2 while the page still shows it; the page is then told to close that
    // dialog.
    ASSERT_TRUE(t.app().dialog()->answer(2, std::nullopt));
    auto closed = main.wait_event("shell:dialog-closed");
    ASSERT_TRUE(closed);
    // The closed event carries only the id.
    EXPECT_EQ(closed->payload, R"({"id":2})");
    // An answer from the page itself also produces a closed event, here for id 1, after a pump.
    EXPECT_EQ(main.invoke("plugin:dialog|answer", R"({"id":1,"paths":["/tmp/a.txt"]})").value, "null");
    main.pump();
    // Both answers, from either side, each produced one closed event.
    ASSERT_EQ(main.events("shell:dialog-closed").size(), 2u);
    EXPECT_EQ(main.events("shell:dialog-closed").back().payload, R"({"id":1})");
}

TEST(ShellDialog, ListsOneFolderForTheMainPagesFileDialogAndNothingElse) {
    TestApp t;
    IpcClient main(t.app(), "main");
    IpcClient overlay(t.app(), "waveform");
    namespace stdfs = std::filesystem;
    const stdfs::path home = t.home();
    const stdfs::path docs = home / "Docs";
    stdfs::create_directories(docs / "b folder");
    stdfs::create_directories(docs / "A folder");
    stdfs::create_directories(docs / ".config");
    std::ofstream(docs / "c.txt") << "hello";
    std::ofstream(docs / "B.json") << "[]";
    std::ofstream(docs / ".hidden") << "x";
    // This name is not valid text; the expected listing below leaves it out, as it does the pipe.
    std::ofstream(docs / "\xff\xfe.bin") << "not a name a page can send back";
    // A link to a folder is listed as a folder, with the link's name.
    stdfs::create_directory_symlink(docs / "A folder", docs / "link to A");
    // A dangling link is listed as a non-folder with no size.
    stdfs::create_symlink(docs / "gone", docs / "dangling");
    ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);

    const std::string docs_text = docs.string();
    // Folders come first, then everything else. Each group is sorted without regard to case, so "A
    // folder" precedes "b folder", and a name starting with '.' sorts first and is marked hidden.
    // Only regular files carry a size, in bytes: "c.txt" has 5. The total of 8 counts exactly
    // these entries, and the parent of Docs is home.
    const std::string expected =
        R"({"entries":[{"folder":true,"hidden":true,"name":".config"},{"folder":true,"hidden":false,"name":"A folder"},)"
        R"({"folder":true,"hidden":false,"name":"b folder"},{"folder":true,"hidden":false,"name":"link to A"},)"
        R"({"folder":false,"hidden":true,"name":".hidden","size":1},{"folder":false,"hidden":false,"name":"B.json","size":2},)"
        R"({"folder":false,"hidden":false,"name":"c.txt","size":5},{"folder":false,"hidden":false,"name":"dangling"}],)"
        R"("home":")" + home.string() + R"(","parent":")" + home.string() + R"(","path":")" + docs_text +
        R"(","total":8,"truncated":false})";
    // The same folder however it is named.
    for (const std::string& path : {docs_text, docs_text + "/", docs_text + "/A folder/..", docs_text + "//./"}) {
        // A trailing slash, "A folder/.." and "//./" all resolve to the same folder, and the
        // reply's "path" is the plain form.
        auto listed = main.invoke("plugin:dialog|list", R"({"path":")" + path + R"("})");
        EXPECT_TRUE(listed.ok) << path;
        EXPECT_EQ(listed.value, expected) << path;
    }

    // No path: the home folder; the root has no parent.
    auto at_home = main.invoke("plugin:dialog|list");
    // With no arguments, the home folder is listed.
    ASSERT_TRUE(at_home.ok) << at_home.value;
    EXPECT_NE(at_home.value.find(R"({"folder":true,"hidden":false,"name":"Docs"})"), std::string::npos) << at_home.value;
    EXPECT_NE(at_home.value.find(R"("path":")" + home.string() + "\""), std::string::npos);
    // The root's parent is null instead of a path.
    auto root = main.invoke("plugin:dialog|list", R"({"path":"/"})");
    ASSERT_TRUE(root.ok) << root.value;
    EXPECT_NE(root.value.find(R"("parent":null,"path":"/")"), std::string::npos) << root.value;

    // What is no readable folder is an error; so is another page asking.
    const struct {
        // The expected error text; its position in the reply is not checked.
        std::string args;
        std::string error;
    } refused[] = {
        {R"({"path":")" + docs_text + R"(/c.txt"})", "not a readable folder: " + docs_text + "/c.txt"},
        {R"({"path":")" + docs_text + R"(/gone"})", "not a readable folder: " + docs_text + "/gone"},
        {R"({"path":"Docs"})", "not an absolute path: Docs"},
        {R"({"path":""})", "not an absolute path: "},
        {R"({"path":7})", ""},
    };
    // find of an empty string always returns 0, so the `7` case only checks that a non-string path
    // is refused.
    for (const auto& r : refused) {
        auto reply = main.invoke("plugin:dialog|list", r.args);
        EXPECT_FALSE(reply.ok) << r.args;
        EXPECT_NE(reply.value.find(r.error), std::string::npos) << r.args << " → " << reply.value;
    }
    // The listing is allowed only from the main window's page.
    auto other = overlay.invoke("plugin:dialog|list", R"({"path":")" + docs_text + R"("})");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, json_string("command `plugin:dialog|list` is not allowed from window `waveform`"));
    // The fault applies only to this path, and its text becomes the reply.
    t.app().faults().fail("dialog.list", docs_text, "no listing");
    EXPECT_EQ(main.invoke("plugin:dialog|list", R"({"path":")" + docs_text + R"("})").value, json_string("no listing"));
}

TEST(ShellDialog, AFolderOfMoreThanTheListingHoldsIsCutAfterSortingAndSaysHowMuchItHolds) {
    TestApp t;
    IpcClient main(t.app(), "main");
    namespace stdfs = std::filesystem;
    const stdfs::path many = t.home() / "many";
    // "zz folder" would sort last by name, so finding it first shows that folders come before
    // files.
    stdfs::create_directories(many / "zz folder");
    // Twice what the listing holds, so that the folder's own order cannot
    // give the sorted first ones by chance.
    constexpr std::size_t FILES = 20000;
    for (std::size_t i = 0; i < FILES; ++i) {
        char name[16];
        // Padding to five digits makes string order match numeric order: f00009 sorts before
        // f00010.
        std::snprintf(name, sizeof name, "f%05zu.json", i);
        std::ofstream(many / name) << "x";
    }
    auto listed = main.invoke("plugin:dialog|list", R"({"path":")" + many.string() + R"("})");
    ASSERT_TRUE(listed.ok) << listed.value.substr(0, 200);
    auto parsed = json::parse(listed.value);
    ASSERT_TRUE(parsed) << listed.value.substr(0, 200);
    const json::Array* entries = parsed->find("entries")->if_array();
    ASSERT_NE(entries, nullptr);
    // The listing holds at most 10000 entries.
    ASSERT_EQ(entries->size(), 10000u);
    EXPECT_EQ(*(*entries)[0].find("name")->if_string(), "zz folder") << "folders first";
    // Entry 0 is the folder, so entry i is file i-1: entry 1 is f00000.json and entry 9999 is
    // f09998.json.
    for (std::size_t i = 1; i < entries->size(); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05zu.json", i - 1);
        ASSERT_EQ(*(*entries)[i].find("name")->if_string(), name) << "entry " << i;
    }
    // The total counts the whole folder, 20000 files plus one folder, not just the entries listed.
    EXPECT_EQ(json::write(*parsed->find("total")), "20001");
    EXPECT_EQ(json::write(*parsed->find("truncated")), "true");
}

TEST(ShellDialog, SaysWhatAChosenPathNamesWhateverTheListingLeavesOut) {
    TestApp t;
    IpcClient main(t.app(), "main");
    IpcClient overlay(t.app(), "waveform");
    namespace stdfs = std::filesystem;
    const stdfs::path docs = t.home() / "Docs";
    stdfs::create_directories(docs / "folder");
    std::ofstream(docs / "file.json") << "[]";
    stdfs::create_symlink(docs / "file.json", docs / "link.json");
    stdfs::create_directory_symlink(docs / "folder", docs / "link to folder");
    stdfs::create_symlink(docs / "gone", docs / "dangling.json");
    ASSERT_EQ(::mkfifo((docs / "pipe.json").c_str(), 0600), 0);
    // Binding a Unix socket creates a socket file at s.json, so there is a socket to inspect.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (docs / "s.json").string();
    // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than the
    // buffer.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    // The copy includes the NUL, hence size() + 1.
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const struct {
        std::string path;
        std::string facts;
    } cases[] = {
        {(docs / "new.json").string(), R"({"exists":false,"kind":null,"link":false})"},
        {(docs / "file.json").string(), R"({"exists":true,"kind":"file","link":false})"},
        {(docs / "link.json").string(), R"({"exists":true,"kind":"file","link":true})"},
        {(docs / "folder").string(), R"({"exists":true,"kind":"folder","link":false})"},
        {(docs / "link to folder").string(), R"({"exists":true,"kind":"folder","link":true})"},
        {(docs / "dangling.json").string(), R"({"exists":true,"kind":"broken_link","link":true})"},
        {(docs / "pipe.json").string(), R"({"exists":true,"kind":"fifo","link":false})"},
        {socket_path, R"({"exists":true,"kind":"socket","link":false})"},
        {"/dev/null", R"({"exists":true,"kind":"device","link":false})"},
    };
    for (const auto& c : cases) {
        auto reply = main.invoke("plugin:dialog|inspect", json::write(json::Object{{"path", c.path}}));
        EXPECT_TRUE(reply.ok) << c.path << " → " << reply.value;
        EXPECT_EQ(reply.value, c.facts) << c.path;
    }
    ::close(sock);
    // A name longer than the file system takes, or a path longer than the system
    // takes, is said to be too long; so is a folder of such a name.
    const std::string long_name = docs.string() + "/" + std::string(NAME_MAX + 1, 'n') + ".json";
    std::string long_path = docs.string();
    while (long_path.size() <= PATH_MAX) long_path += "/folder";
    for (const std::string& path : {long_name, long_path}) {
        auto reply = main.invoke("plugin:dialog|inspect", json::write(json::Object{{"path", path}}));
        EXPECT_FALSE(reply.ok) << path.size();
        // Both cases give the same "name too long" text, followed by the path as it was given.
        EXPECT_EQ(reply.value, json_string("name too long: " + path)) << path.size();
    }
    // create_folder joins the name to the parent and refuses the result in the same words.
    auto made = main.invoke("plugin:dialog|create_folder",
                            json::write(json::Object{{"path", docs.string()}, {"name", std::string(NAME_MAX + 1, 'n')}}));
    EXPECT_EQ(made.value, json_string("name too long: " + docs.string() + "/" + std::string(NAME_MAX + 1, 'n')));
    // A pipe is never opened to say what it is: the answer came with no writer.
    EXPECT_FALSE(main.invoke("plugin:dialog|inspect", R"({"path":"file.json"})").ok);
    // A path that continues under a regular file is refused.
    EXPECT_FALSE(main.invoke("plugin:dialog|inspect", R"({"path":")" + (docs / "file.json").string() + R"(/x"})").ok);
    // inspect, like list, is allowed only from the main window's page.
    EXPECT_EQ(overlay.invoke("plugin:dialog|inspect", R"({"path":"/dev/null"})").value,
              json_string("command `plugin:dialog|inspect` is not allowed from window `waveform`"));
}

TEST(ShellDialog, MakesANewFolderOfOneNameThatDoesNotExistYet) {
    TestApp t;
    IpcClient main(t.app(), "main");
    IpcClient overlay(t.app(), "waveform");
    namespace stdfs = std::filesystem;
    const stdfs::path docs = t.home() / "Docs";
    stdfs::create_directories(docs / "old");
    std::ofstream(docs / "file.txt") << "x";
    // Sends create_folder from the given page with the parent path and the name as JSON.
    const auto create = [&](IpcClient& page, const std::string& parent, const std::string& name) {
        return page.invoke("plugin:dialog|create_folder", json::write(json::Object{{"path", parent}, {"name", name}}));
    };
    // Spaces and non-ASCII characters are allowed in a name. The reply is the full path of the new
    // folder.
    auto made = create(main, docs.string(), "新的 文件夹");
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(made.value, json_string((docs / "新的 文件夹").string()));
    EXPECT_TRUE(stdfs::is_directory(docs / "新的 文件夹"));

    const struct {
        std::string parent;
        std::string name;
        std::string error;
    } refused[] = {
        {docs.string(), "old", "already exists: " + (docs / "old").string()},
        {docs.string(), "file.txt", "already exists: " + (docs / "file.txt").string()},
        {docs.string(), "新的 文件夹", "already exists: " + (docs / "新的 文件夹").string()},
        {docs.string(), "a/b", "not a folder name: a/b"},
        {docs.string(), "..", "not a folder name: .."},
        {docs.string(), ".", "not a folder name: ."},
        {docs.string(), "", "not a folder name: "},
        {"Docs", "x", "not an absolute path: Docs"},
        {(docs / "missing").string(), "x", "cannot create " + (docs / "missing" / "x").string()},
    };
    for (const auto& r : refused) {
        auto reply = create(main, r.parent, r.name);
        EXPECT_FALSE(reply.ok) << r.name;
        const std::string quoted = json_string(r.error);
        // Only the start of the reply is compared. quoted minus its closing quote means the reply
        // may carry more after the text; for example, json_string("not a folder name: ..") is
        // matched without its final '"'.
        EXPECT_TRUE(reply.value.starts_with(quoted.substr(0, quoted.size() - 1))) << r.name << " → " << reply.value;
    }
    // The "a/b" refusal created no part of that path.
    EXPECT_FALSE(stdfs::exists(docs / "a")) << "nothing made for a refused name";
    // Root ignores permission bits, so the refusal could not be seen as root.
    if (::geteuid() != 0) {
        stdfs::create_directories(docs / "locked");
        // Read and execute only: the folder can be listed but not written.
        stdfs::permissions(docs / "locked", stdfs::perms::owner_read | stdfs::perms::owner_exec);
        EXPECT_EQ(create(main, (docs / "locked").string(), "x").value,
                  json_string("not allowed: " + (docs / "locked" / "x").string()));
        // Gives back write access once the check is done.
        stdfs::permissions(docs / "locked", stdfs::perms::owner_all);
    }
    // create_folder from the overlay is refused, and nothing is made.
    EXPECT_EQ(create(overlay, docs.string(), "y").value,
              json_string("command `plugin:dialog|create_folder` is not allowed from window `waveform`"));
    EXPECT_FALSE(stdfs::exists(docs / "y"));
}

TEST(ShellDialog, AFolderThatStallsStallsNoCommandOfTheMainThread) {
    TestApp t;
    IpcClient main(t.app(), "main");
    // The overlay's page is answered by the loop the main page's wait runs.
    IpcClient overlay(t.app(), "waveform", testing::Pump::none);
    // Shared by the stall hook and the other page's thread, always under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;
    bool released = false;
    // A network folder that does not answer, until the other page was answered.
    t.app().faults().before("dialog.list", "", [&] {
        std::unique_lock lock(mutex);
        stalled = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    });
    std::optional<testing::IpcReply> other;
    // Waits until the listing is stalled before asking, so the overlay's question is sure to
    // overlap the stall.
    std::thread other_page([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return stalled; });
        }
        // The overlay has no pump of its own, so its reply can only come from the loop that the
        // main page's wait keeps running.
        other = overlay.invoke("plugin:window|label", "{}", std::chrono::seconds(10));
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    });
    // The 40-second wait is longer than the hook's 30-second cap, so the listing finishes even if
    // the release never comes.
    auto listed = main.invoke("plugin:dialog|list", "{}", std::chrono::seconds(40));
    other_page.join();
    EXPECT_TRUE(listed.ok) << listed.value;
    ASSERT_TRUE(other);
    // A timely answer shows that the main thread was not blocked by the stalled listing.
    EXPECT_FALSE(other->timed_out) << "the other page waited for the stalled folder";
    EXPECT_EQ(other->value, R"("waveform")");
}

TEST(ShellDialog, AFewJobsWaitOnTheFileSystemAtOnceAndTheShellEndsWithoutWaitingForAStalledOne) {
    // What the stalled listings wait on. The fault script's hook holds it, and
    // the jobs hold the script: it is let go once the last job has ended.
    struct Stall {
        // Guards `waiting` and `holding`; `changed` wakes both the hook and the test.
        std::mutex mutex;
        std::condition_variable changed;
        // How many listing jobs are blocked in the hook.
        std::size_t waiting = 0;
        bool holding = true;
    };
    // The hook holds its own copy of this pointer. `watched` can expire only once the test's copy
    // and the hook's copy are both gone.
    auto stall = std::make_shared<Stall>();
    const std::weak_ptr<Stall> watched = stall;
    // Switches the stall on or off, resets the count of waiting jobs and wakes everyone.
    const auto hold = [](Stall& s, bool on) {
        std::lock_guard lock(s.mutex);
        s.holding = on;
        s.waiting = 0;
        s.changed.notify_all();
    };
    auto t = std::make_unique<TestApp>();
    // A folder that does not answer while it is held.
    t->app().faults().before("dialog.list", "", [stall] {
        std::unique_lock lock(stall->mutex);
        if (!stall->holding) return;
        ++stall->waiting;
        stall->changed.notify_all();
        stall->changed.wait(lock, [&] { return !stall->holding; });
    });
    // Pumps the page so its jobs can start, then waits until at least n jobs sit in the hook, or
    // 30 seconds pass.
    const auto waiting_reach = [&](IpcClient& page, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            page.pump();
            std::unique_lock lock(stall->mutex);
            if (stall->waiting >= n) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            stall->changed.wait_for(lock, std::chrono::milliseconds(5));
        }
    };
    {
        IpcClient main(t->app(), "main");
        // A zero timeout returns from invoke without the reply, so all MAX_DIALOG_JOBS listings
        // are in flight together.
        for (std::size_t i = 0; i < MAX_DIALOG_JOBS; ++i)
            (void)main.invoke("plugin:dialog|list", "{}", std::chrono::milliseconds(0));
        ASSERT_TRUE(waiting_reach(main, MAX_DIALOG_JOBS));
        // One more is refused at once, whatever it asks; the other commands go on.
        const std::string home = t->home().string();
        // One more job of any dialog command is refused with the busy text while every slot is
        // taken.
        for (const auto& [command, args] : {std::pair<std::string, std::string>{"plugin:dialog|list", "{}"},
                                            {"plugin:dialog|inspect", R"({"path":"/dev/null"})"},
                                            {"plugin:dialog|create_folder",
                                             json::write(json::Object{{"path", home}, {"name", "made"}})}}) {
            auto refused = main.invoke(command, args);
            EXPECT_FALSE(refused.ok) << command;
            EXPECT_EQ(refused.value, json_string(DIALOG_BUSY_TEXT)) << command;
        }
        // The refused create_folder made nothing.
        EXPECT_FALSE(std::filesystem::exists(t->home() / "made"));
        // A non-dialog command is still answered.
        EXPECT_EQ(main.invoke("plugin:window|label").value, R"("main")");
        // The folder answers: its slots come back.
        hold(*stall, false);
        testing::IpcReply listed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Slots come back only as the released jobs end, so early tries may still be refused as
        // busy. It retries for up to 30 seconds.
        do {
            listed = main.invoke("plugin:dialog|list");
        } while (!listed.ok && std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(listed.ok) << listed.value;

        // hold resets `waiting` to 0, so the next wait counts only the one new job.
        hold(*stall, true);
        (void)main.invoke("plugin:dialog|list", "{}", std::chrono::milliseconds(0));
        ASSERT_TRUE(waiting_reach(main, 1));
    }
    // The shell exits while the listing still waits; it is let go only if the
    // exit has not ended well after it should have.
    std::atomic<bool> exited = false;
    std::atomic<bool> let_go_for_the_exit = false;
    // Waits up to 30 seconds for the app to end. If it has not, this is flagged, and the stall is
    // released either way so the held job can finish.
    std::thread watchdog([&, stall] {
        std::unique_lock lock(stall->mutex);
        if (!stall->changed.wait_for(lock, std::chrono::seconds(30), [&] { return exited.load(); }))
            let_go_for_the_exit = true;
        stall->holding = false;
        stall->changed.notify_all();
    });
    // Destroys the app while one listing is still held.
    t.reset();
    {
        // Setting `exited` under the mutex keeps the watchdog from missing the wakeup between its
        // check and its wait.
        std::lock_guard lock(stall->mutex);
        exited = true;
        stall->changed.notify_all();
    }
    watchdog.join();
    // The flag is set only if the app's end took the full 30 seconds.
    EXPECT_FALSE(let_go_for_the_exit) << "the exit waited for the stalled listing";
    // Drops the test's own reference; what remains is held by the hook and the job.
    stall.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Expiry shows that the held job ended once released and gave up its hold on the hook.
    EXPECT_TRUE(watched.expired()) << "the listing ended once it was let go";
}

TEST(ShellDialog, ARequestWhosePageIsReloadedEndsAsCancelledAndOneAskedMeanwhileIsShown) {
    // Outlives the app, whose end cancels what is still pending.
    std::vector<std::pair<int, DialogAnswer>> answers;
    TestApp t;
    // Cancellation arrives as a successful result holding nullopt, so a failed result breaks the
    // assertion inside the callback.
    const auto ask = [&](int n) {
        t.app().dialog()->save_file("main", {}, [&answers, n](Result<DialogAnswer> r) {
            ASSERT_TRUE(r);
            answers.emplace_back(n, *r);
        });
    };
    auto first = std::make_unique<IpcClient>(t.app(), "main");
    ask(1);
    ASSERT_TRUE(first->wait_event("shell:dialog-request"));
    // The page is loaded again: its new connection replaces the old one.
    IpcClient reloaded(t.app(), "main");
    reloaded.pump();
    ASSERT_EQ(answers.size(), 1u) << "the request the old page showed ends";
    // Request 1 ended as cancelled.
    EXPECT_EQ(answers[0], (std::pair<int, DialogAnswer>{1, std::nullopt}));
    EXPECT_TRUE(t.app().dialog()->pending().empty());
    // The cancelled request is not shown again on the new page.
    EXPECT_TRUE(reloaded.events("shell:dialog-request").empty()) << "not shown again";
    // Closing the replaced connection changes nothing more.
    first.reset();
    reloaded.pump();
    EXPECT_EQ(answers.size(), 1u);

    // Another window's page going leaves the main page's request alone.
    {
        // A page for another window comes and goes while request 2 is pending.
        IpcClient closing(t.app(), "waveform");
        ask(2);
        auto shown = reloaded.wait_event("shell:dialog-request");
        ASSERT_TRUE(shown);
        // The first eight characters are `{"id":2,`, so ids keep counting after the cancelled
        // request.
        EXPECT_EQ(shown->payload.substr(0, 8), R"({"id":2,)");
    }
    reloaded.pump();
    // Only request 1 has an answer; request 2 is still pending.
    EXPECT_EQ(answers.size(), 1u) << "another window's page leaves it";
}

TEST(ShellDialog, ARequestAskedWhileNoPageIsThereIsShownByThePageThatConnects) {
    std::vector<DialogAnswer> answers;
    TestApp t;
    // An error result is stored as an empty answer, so only its presence is counted.
    t.app().dialog()->open_file("main", {}, [&](Result<DialogAnswer> r) { answers.push_back(r ? *r : DialogAnswer{}); });
    // With no page connected, the request waits and does not end.
    t.pump();
    {
        IpcClient page(t.app(), "main");
        // A page that connects later is shown the pending request.
        auto shown = page.wait_event("shell:dialog-request");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->payload.substr(0, 8), R"({"id":1,)");
        EXPECT_TRUE(answers.empty());
    }
    // The page goes away without answering: the request ends as cancelled.
    t.pump();
    // Only one answer arrives, recorded after the page went away.
    ASSERT_EQ(answers.size(), 1u);
    // The cancelled request's answer is empty.
    EXPECT_FALSE(answers[0]);
    EXPECT_TRUE(t.app().dialog()->pending().empty());
}

// Reads a whole file into a string. A missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ShellWindowState, KeepsTheMaximizedFlagOfTrackedWindowsAndRestoresIt) {
    WindowStateConfig config;
    config.filename = "main-window-maximized-state.json";
    // Only the "main" window is tracked.
    config.filter = [](std::string_view label) { return label == "main"; };
    config.restore_on_create = false;
    // The config is copied into the lambda, so it can be used to build both apps.
    auto with_plugin = [config](Builder& b) { b.plugin(WindowStatePluginSpec{config}); };
    std::string content;
    {
        TestApp t(with_plugin, {}, TestApp::Plugins::none);
        const auto saved = t.app().window_state()->path();
        EXPECT_EQ(saved, t.app().app_config_dir() / "main-window-maximized-state.json");
        // An untracked window's change writes no file.
        ASSERT_TRUE(t.window("waveform").maximize());
        EXPECT_FALSE(std::filesystem::exists(saved)) << "untracked windows write nothing";
        // A tracked window's maximize writes the file at once.
        ASSERT_TRUE(t.window("main").maximize());
        content = read_file(saved);
        // Pretty-printed with two-space indents and a trailing newline.
        EXPECT_EQ(content, "{\n  \"main\": {\n    \"maximized\": true\n  }\n}\n");
        // The saved file is readable and writable only by its owner.
        EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The next launch finds the file in its per-app folder.
    TestApp t(with_plugin, {}, TestApp::Plugins::none);
    // The content saved by the earlier app is written by hand into the new app's folder.
    std::filesystem::create_directories(t.app().app_config_dir());
    std::ofstream(t.app().window_state()->path()) << content;
    Window main = t.window("main");
    EXPECT_FALSE(main.is_maximized().value()) << "no automatic restore";
    // Restores only the maximized flag, passed as its bit.
    ASSERT_TRUE(t.app().window_state()->restore(main, static_cast<unsigned>(StateFlag::maximized)));
    EXPECT_TRUE(main.is_maximized().value());

    std::ofstream(t.app().window_state()->path()) << "not json";
    auto broken = t.app().window_state()->restore(main, static_cast<unsigned>(StateFlag::maximized));
    ASSERT_FALSE(broken);
    // An unreadable file fails restore with a "parse" error.
    EXPECT_TRUE(broken.error().text.starts_with("parse ")) << broken.error().text;
    t.app().faults().fail("window_state.save", "", "disk full");
    // The injected fault makes save fail.
    EXPECT_FALSE(t.app().window_state()->save());
}

TEST(ShellWindowState, AWriteThatFailsBeforeItsRenameLeavesTheSavedFileAsItWas) {
    WindowStateConfig config;
    config.restore_on_create = false;
    TestApp t([config](Builder& b) { b.plugin(WindowStatePluginSpec{config}); }, {}, TestApp::Plugins::none);
    const auto saved = t.app().window_state()->path();
    std::filesystem::create_directories(saved.parent_path());
    const std::string before = "{\"gone\": {\"maximized\": true}}";
    // create_parent, create_temp, write, sync: each may fail; the rename has not happened.
    for (std::size_t steps = 0; steps < 4; ++steps) {
        // Each pass starts from the same known content.
        std::ofstream(saved) << before;
        // Each pass plans a failure at a different one of the four steps before the rename, chosen
        // by `steps`.
        vk::fs::fault::ScopedPlan plan(steps, vk::fs::fault::Action::fail, "atomic_write");
        EXPECT_FALSE(t.app().window_state()->save()) << steps;
        // fired() shows that the planned failure was reached, not skipped.
        EXPECT_TRUE(plan.fired()) << steps;
        EXPECT_EQ(read_file(saved), before) << steps;
        std::size_t files = 0;
        // Counting the folder's entries shows that no temporary file was left beside the saved
        // one.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(saved.parent_path())) ++files;
        EXPECT_EQ(files, 1u) << steps << ": no temporary file is left";
    }
    ASSERT_TRUE(t.app().window_state()->save());
    // A save merges into the existing file and keeps entries for windows that no longer exist.
    EXPECT_NE(read_file(saved).find("\"gone\""), std::string::npos) << "entries of windows that are gone stay";
}

TEST(ShellFloatingPanel, RegistryOfPanelRecordsByWindowLabel) {
    TestApp t;
    FloatingPanels& panels = *t.app().floating_panels();
    int conversions = 0;
    // Counts its calls, remembers the window's current class and then changes it. VK_TRY returns
    // at once if there is no native window.
    const PanelConverter to_panel = [&](Window& window, std::string_view label) -> Result<PanelRecord> {
        ++conversions;
        auto object = VK_TRY(window.ns_window());
        PanelRecord record{&window.app(), std::string(label), object, object->class_name(), nullptr};
        object->set_class("TestPanel");
        return record;
    };
    auto record = panels.convert("waveform", to_panel);
    ASSERT_TRUE(record) << record.error().text;
    // The record keeps the former class so that release can put it back.
    EXPECT_EQ(record->former_class, "NSWindow");
    // A window that is already a panel and a missing window are both refused without calling the
    // converter, so the count stays at 1.
    EXPECT_FALSE(panels.convert("waveform", to_panel)) << "already a panel";
    EXPECT_EQ(panels.convert("settings", to_panel).error().code, ERR_WINDOW_NOT_FOUND);
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(panels.labels(), std::vector<std::string>{"waveform"});
    EXPECT_EQ(panels.get("waveform")->window->class_name(), "TestPanel");

    t.app().faults().fail("panel.release", "waveform", "busy", 1);
    // The failed release keeps the record, since the next release finds and succeeds on it.
    EXPECT_FALSE(panels.release("waveform"));
    auto object = t.window("waveform").ns_window();
    ASSERT_TRUE(object);
    (*object)->set_released_when_closed(false);
    // Release restores the former class and turns released-when-closed back on, undoing the change
    // made just above.
    auto released = panels.release("waveform");
    ASSERT_TRUE(released);
    EXPECT_FALSE(panels.get("waveform").has_value());
    EXPECT_EQ((*object)->class_name(), "NSWindow") << "the former class is back";
    EXPECT_TRUE((*object)->is_released_when_closed());
    // A second release finds no record.
    EXPECT_FALSE(panels.release("waveform")) << "no record left";
}

TEST(ShellWindow, TheAppKitObjectSharesTheWindowsStateUntilTheWindowIsRebuilt) {
    TestApp t;
    Window waveform = t.window("waveform");
    auto object = waveform.ns_window();
    ASSERT_TRUE(object);
    // A reference to the native object; changes made through it or through `waveform` show on
    // both.
    platform::NativeWindow& ns = **object;
    EXPECT_FALSE(ns.is_visible());
    ns.order_front_regardless();
    EXPECT_TRUE(*waveform.is_visible());
    ASSERT_TRUE(waveform.set_ignore_cursor_events(true));
    EXPECT_TRUE(ns.ignores_mouse_events());
    ns.set_ignores_mouse_events(false);
    EXPECT_FALSE(*waveform.is_ignoring_cursor_events());
    ASSERT_TRUE(waveform.make_key_window());
    ASSERT_TRUE(waveform.make_main_window());
    EXPECT_TRUE(ns.is_key_window());
    EXPECT_TRUE(ns.is_main_window());
    ns.resign_key_window();
    EXPECT_FALSE(*waveform.is_focused());
    ASSERT_TRUE(waveform.minimize());
    EXPECT_TRUE(ns.is_miniaturized());
    ns.deminiaturize();
    EXPECT_FALSE(*waveform.is_minimized());

    EXPECT_TRUE(ns.is_on_active_space());
    EXPECT_TRUE(ns.has_screen());
    EXPECT_EQ(ns.occlusion_state(), platform::OCCLUSION_STATE_VISIBLE);
    bool ordered = false;
    // After the script, the window reports no active space, no screen and no occlusion state, and
    // ordering it front runs the callback.
    ASSERT_TRUE(waveform.script_native_window({true, true, true, [&] { ordered = true; }}));
    EXPECT_FALSE(ns.is_on_active_space());
    EXPECT_FALSE(ns.has_screen());
    EXPECT_EQ(ns.occlusion_state(), 0u);
    ns.order_front_regardless();
    EXPECT_TRUE(ordered);

    // The next ns_window for waveform fails with a fixed text.
    t.app().faults().fail("window.ns_window", "waveform", "x", 1);
    auto refused = waveform.ns_window();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the window's native handle is not an AppKit view");

    // A rebuilt window is another object: the old one changes nothing.
    const auto configs = t.app().window_configs();
    // Two configurations; the second is waveform's, since building it yields the "waveform" label
    // again.
    ASSERT_EQ(configs.size(), 2u);
    // After destroy, the label is free.
    ASSERT_TRUE(waveform.destroy());
    EXPECT_FALSE(t.app().get_window("waveform"));
    auto rebuilt = t.app().build_window(configs[1]);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text;
    // The label is taken again once the window is rebuilt.
    EXPECT_FALSE(t.app().build_window(configs[1])) << "the label is taken";
    // A change through the old object does not reach the rebuilt window.
    ns.set_level(9);
    auto fresh = t.app().get_window("waveform")->ns_window();
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)->level(), 0);
    // The rebuilt window follows its configuration and is hidden, even though the old one had been
    // ordered front.
    EXPECT_FALSE(*t.app().get_window("waveform")->is_visible()) << "built from its configuration";
}

}  // namespace
}  // namespace vk::shell
