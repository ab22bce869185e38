/*
 * Tests install, uninstall and recognition of managed hooks against real files under a per-test
 * home. The cases cover golden files for each registered adapter, table cases that install Codex
 * over a given hooks object, documents that must fail and stay byte-identical, faults injected at
 * each file step, and one-field changes to a configured document. Table cases compare key-sorted
 * compact JSON, so member order and spacing in the written file do not matter. The golden test
 * compares exact bytes instead.
 */
#include "agent_integration/managed_hooks.hpp"

#include "agent_adapters/claude_code.hpp"
#include "agent_adapters/codex.hpp"
#include "agent_adapters/rivivariz_desktop.hpp"
#include "agent_connectors/command_hook.hpp"
#include "agent_integration/settings_file.hpp"
#include "agent_integration/test_home.hpp"
#include "base/fs/fault.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>

namespace vk::agent_integration {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace managed_hooks_cases {

using namespace testing;
using agent_adapters::AgentAdapter;
using agent_adapters::CLAUDE_CODE_ADAPTER;
using agent_adapters::CODEX_ADAPTER;
using agent_adapters::RIVIVARIZ_DESKTOP_ADAPTER;
using agent_connectors::CommandForm;
using agent_connectors::render_managed_hook_command;
using R = Result<void, std::string>;

// A path with a space and an apostrophe, so the golden files exercise quoting of the executable in
// the rendered command.
const std::filesystem::path GOLDEN_EXE = "/Applications/Vellum Key's.app/Contents/MacOS/vellumkey";
// Folder of golden files, one "<adapter id>.json" per registered adapter; the macro is set by the
// build.
const std::filesystem::path TESTDATA = VK_AGENT_INTEGRATION_TESTDATA_DIR;

// The compact, key-sorted text of a JSON text or value.
std::string compact(const json::Value& v) {
    // Works on a copy because canonicalize changes its argument in place and the caller's value is
    // const.
    json::Value copy = v;
    canonicalize(copy);
    return json::write(copy);
}
// Expected text goes through the same canonical form as written values, so member order and
// spacing cannot make equal documents differ.
std::string compact_text(std::string_view text) { return compact(json::parse(text).value()); }

// The defaults match codex_entry, so both describe the same install of Codex for "/vk".
std::string command(std::string_view event, std::string_view provider = "codex", std::string_view exe = "/vk") {
    return render_managed_hook_command(CommandForm::posix, exe, event, provider);
}
// A managed entry as the installer writes it for Codex.
std::string codex_entry(std::string_view event, std::string_view exe = "/vk") {
    // Built with managed_hook_entry itself, so the table cases test where entries are placed and
    // removed, not the fields of an entry.
    return json::write(managed_hook_entry(CODEX_ADAPTER, exe, event));
}
// An entry of another program: its command names no provider, so no adapter counts it as managed.
std::string foreign(std::string_view tag) {
    return "{\"command\":\"/usr/bin/notify " + std::string(tag) + "\",\"type\":\"command\"}";
}

// Modification time in nanoseconds since the Unix epoch, used to prove that a file was not
// rewritten.
std::int64_t mtime_ns(const std::filesystem::path& p) { return fs::metadata(p).value().modified_unix_ns; }

// Installs each adapter into a fresh home at its own config path and compares the bytes with its
// golden file. It then reinstalls over a copy with extra trailing newlines to check the rewrite,
// the backup and the kept mode.
TEST(ManagedHooks, GoldenInstallOfEachProviderAndReinstall) {
    for (const AgentAdapter* adapter : agent_adapters::REGISTERED_ADAPTERS) {
        SCOPED_TRACE(std::string(adapter->id()));
        TestHome home;
        const auto path = adapter->config_path(home.path());
        ASSERT_TRUE(install_hooks(path, *adapter, GOLDEN_EXE).has_value());
        const std::string golden = get(TESTDATA / (std::string(adapter->id()) + ".json")).value();
        EXPECT_EQ(get(path), golden);
        // A newly created file gets mode 0600; the reinstall below shows that an existing file
        // keeps its own mode.
        EXPECT_EQ(mode_of(path), 0600u);
        // A first install has no earlier file to back up.
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".vellumkey.bak"));

        const json::Value doc = read_json_config(path).value();
        EXPECT_TRUE(config_value_has_managed_events(doc, *adapter, GOLDEN_EXE));
        // The exact entry includes a command naming the executable, so the same document is not
        // configured for another path.
        EXPECT_FALSE(config_value_has_managed_events(doc, *adapter, "/elsewhere/vellumkey"));
        EXPECT_TRUE(config_value_has_any_managed_hook_for_provider(doc, *adapter));
        // One provider's install must never be recognized as another provider's.
        for (const AgentAdapter* other : agent_adapters::REGISTERED_ADAPTERS) {
            if (other != adapter) {
                EXPECT_FALSE(config_value_has_any_managed_hook_for_provider(doc, *other));
            }
        }

        // The same bytes again, and a backup of the file as it was.
        put(path, golden + "\n\n", 0640);
        // The extra newlines differ only in bytes, yet install still rewrites the file to the
        // golden text and backs up the file as it was.
        ASSERT_TRUE(install_hooks(path, *adapter, GOLDEN_EXE).has_value());
        EXPECT_EQ(get(path), golden);
        EXPECT_EQ(get(path.string() + ".vellumkey.bak"), golden + "\n\n");
        // Mode 0640, set by put, survives the rewrite.
        EXPECT_EQ(mode_of(path), 0640u);
        // No temporary file from the write is left in the folder.
        EXPECT_TRUE(temp_files(path.parent_path()).empty());
    }
}

// One row of InstallReplacesRemovesAndTidies; keys of hooks not listed in after are not checked.
struct Case {
    std::string name;
    std::string before;  // the settings file
    // Expected values of hooks members after installing Codex for "/vk"; none: the key is gone.
    std::map<std::string, std::optional<std::string>> after;
    // Every provider event then has its exact managed group.
    bool configured = true;
};

// Each case installs Codex for "/vk" over a hand-written hooks object and checks the listed hooks
// members afterwards.
TEST(ManagedHooks, InstallReplacesRemovesAndTidies) {
    // A managed Stop entry for an old executable path, which install must rewrite where it stands.
    const std::string old_stop = codex_entry("Stop", "/old place/vk");
    const std::string stop = codex_entry("Stop");
    const std::string claude_stop = "{\"command\":\"" + command("Stop", "claude-code") + "\",\"type\":\"command\"}";
    // A managed command whose provider is quoted and upper-cased, with no type member; it must
    // still count as Codex's and be replaced.
    const std::string shouting = "{\"command\":\"/x --vellumkey-agent-hook --agent-event Stop --provider \\\"CODEX\\\"\"}";
    // An entry for an event Codex does not have, so install treats it as obsolete.
    const std::string legacy = codex_entry("Legacy", "/old");
    // The rules these rows show: the first managed entry of an event is rewritten in place. Later
    // duplicates and obsolete entries are dropped only when no foreign entry follows them in their
    // group. An emptied group at the end of an array goes, while an empty group before a kept one
    // stays. A key with no entries left goes. Without a managed entry, a new group is appended
    // after the others.
    const std::vector<Case> cases{
        {"moved executable is replaced in place",
         "{\"hooks\":{\"Stop\":[{\"matcher\":\"keep\",\"x\":1,\"hooks\":[" + foreign("a") + "," + old_stop + "]},{\"hooks\":[" +
             foreign("b") + "]}]}}",
         {{"Stop", "[{\"hooks\":[" + foreign("a") + "," + stop + "],\"matcher\":\"keep\",\"x\":1},{\"hooks\":[" +
                       foreign("b") + "]}]"}},
         false},  // the kept matcher is not the one Codex's group has
        {"a provider named in capitals is ours", "{\"hooks\":{\"Stop\":[{\"hooks\":[" + shouting + "]}]}}",
         {{"Stop", "[{\"hooks\":[" + stop + "]}]"}}},
        {"second managed entry with nothing foreign after it goes",
         "{\"hooks\":{\"Stop\":[{\"hooks\":[" + old_stop + "," + old_stop + "]}]}}", {{"Stop", "[{\"hooks\":[" + stop + "]}]"}}},
        {"managed entries before a foreign one stay",
         "{\"hooks\":{\"Stop\":[{\"hooks\":[" + old_stop + "," + old_stop + "," + foreign("a") + "]}]}}",
         {{"Stop", "[{\"hooks\":[" + stop + "," + old_stop + "," + foreign("a") + "]}]"}}},
        {"a duplicate in a later group goes with its emptied trailing group",
         "{\"hooks\":{\"Stop\":[{\"hooks\":[" + old_stop + "]},{\"hooks\":[" + old_stop + "]}]}}",
         {{"Stop", "[{\"hooks\":[" + stop + "]}]"}}},
        {"an event the provider no longer has", "{\"hooks\":{\"Legacy\":[{\"hooks\":[" + legacy + "]}]}}",
         {{"Legacy", std::nullopt}}},
        {"an obsolete entry before a foreign one stays",
         "{\"hooks\":{\"Legacy\":[{\"hooks\":[" + legacy + "," + foreign("a") + "]}]}}",
         {{"Legacy", "[{\"hooks\":[" + legacy + "," + foreign("a") + "]}]"}}},
        {"trailing empty groups and keys without entries are tidied",
         "{\"hooks\":{\"Foreign\":[{\"hooks\":[]},{\"hooks\":[" + foreign("a") +
             "]},{\"hooks\":[]},{\"hooks\":[]}],\"Empty\":[],\"Hollow\":[{\"hooks\":[]},{\"x\":1}]}}",
         {{"Foreign", "[{\"hooks\":[]},{\"hooks\":[" + foreign("a") + "]}]"}, {"Empty", std::nullopt},
          {"Hollow", std::nullopt}}},
        {"another provider's entries are left alone", "{\"hooks\":{\"Stop\":[{\"hooks\":[" + claude_stop + "]}]}}",
         {{"Stop", "[{\"hooks\":[" + claude_stop + "]},{\"hooks\":[" + stop + "]}]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        const auto path = home.path() / "hooks.json";
        // Drops the leading brace of before and prepends the model and z members, so each case
        // also checks that install keeps other top-level members.
        put(path, "{\"model\":\"m\",\"z\":[3]," + c.before.substr(1));
        // Comparing with R() requires success with no error.
        ASSERT_EQ(install_hooks(path, CODEX_ADAPTER, "/vk"), R());
        const json::Value doc = read_json_config(path).value();
        EXPECT_EQ(*doc.find("model"), json::Value("m"));
        const json::Value& hooks = *doc.find("hooks");
        for (const auto& [key, want] : c.after) {
            const json::Value* got = hooks.find(key);
            // An empty optional means tidying must have removed the key.
            if (!want) {
                EXPECT_EQ(got, nullptr) << key;
            } else {
                ASSERT_NE(got, nullptr) << key;
                EXPECT_EQ(compact(*got), compact_text(*want)) << key;
            }
        }
        // Only the first row expects false, because its kept group's matcher is not the one
        // install writes for Codex.
        EXPECT_EQ(config_value_has_managed_events(doc, CODEX_ADAPTER, "/vk"), c.configured);
    }
}

// Uninstalls Codex from a mixed file, then checks that no registered adapter rewrites a file with
// nothing managed. It also checks that a missing file or a missing hooks member succeeds without a
// write.
TEST(ManagedHooks, UninstallRemovesOnlyThisProvidersEntries) {
    TestHome home;
    const auto path = home.path() / ".claude" / "settings.json";
    const std::string claude_stop = "{\"command\":\"" + command("Stop", "claude-code") + "\"}";
    // Codex owns the whole first Stop group and the whole PreToolUse key; the second Stop group
    // holds another provider's entry and a foreign one.
    put(path, "{\"hooks\":{\"Stop\":[{\"hooks\":[" + codex_entry("Stop") + "]},{\"hooks\":[" + claude_stop + "," +
                  foreign("a") + "]}],\"PreToolUse\":[{\"hooks\":[" + codex_entry("PreToolUse") + "]}],\"Empty\":[]}}");
    // Afterwards PreToolUse and the already empty Empty key are gone, because no entry remains
    // under them.
    ASSERT_EQ(uninstall_hooks(path, CODEX_ADAPTER), R());
    // The emptied group stays where a key keeps other entries.
    EXPECT_EQ(compact(read_json_config(path).value()),
              compact_text("{\"hooks\":{\"Stop\":[{\"hooks\":[]},{\"hooks\":[" + claude_stop + "," + foreign("a") + "]}]}}"));
    // A write keeps the previous file as a backup beside it.
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".vellumkey.bak"));

    // Nothing managed any more: bytes and modification time stay, empty arrays included.
    const std::string untouched = "{\"hooks\" : {\"Stop\":[{\"hooks\":[" + foreign("a") + "]}], \"Empty\": []}}";
    // The odd spacing and the empty Empty array would change on any rewrite, so identical bytes
    // prove that nothing was written.
    put(path, untouched);
    // Sets both the access and the modification time to 1000 s after the epoch; a rewrite would
    // move the modification time.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    // No registered adapter has a managed entry in this file, so none may write it.
    for (const AgentAdapter* adapter : agent_adapters::REGISTERED_ADAPTERS) {
        ASSERT_EQ(uninstall_hooks(path, *adapter), R());
    }
    EXPECT_EQ(get(path), untouched);
    // 1000 s expressed in nanoseconds.
    EXPECT_EQ(mtime_ns(path), 1000'000'000'000);

    // No file, or no hooks member: nothing to do and nothing written.
    EXPECT_EQ(uninstall_hooks(home.path() / "none" / "settings.json", CODEX_ADAPTER), R());
    // The missing parent folder is not created.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "none"));
    put(path, "{\"a\":1}");
    EXPECT_EQ(uninstall_hooks(path, CODEX_ADAPTER), R());
    EXPECT_EQ(get(path), "{\"a\":1}");
}

// Malformed or wrongly shaped settings make both install and uninstall fail with a message, keep
// the bytes and write no backup. Unreadable paths and a symlinked path fail as well.
TEST(ManagedHooks, BadDocumentsFailAndStayUnchanged) {
    TestHome home;
    const auto path = home.path() / "hooks.json";
    const std::string managed = "[{\"hooks\":[" + codex_entry("Stop") + "]}]";
    struct Bad {
        std::string bytes;
        std::string install;    // the error, or a prefix ending in ": "
        std::string uninstall;  // likewise; empty: success without a write
    };
    // A parse error carries the parser's own text after this prefix, so only the prefix can be
    // compared.
    const std::string parse_prefix = "解析 " + path.string() + " 失败: ";
    // Invalid JSON and bytes that are not UTF-8 fail at parsing. A non-object root, a non-object
    // hooks member and an event whose value is not an array fail afterwards, even when another key
    // holds valid managed entries.
    const std::vector<Bad> cases{
        {"{\"hooks\":", parse_prefix, parse_prefix},
        {"\xff\xfe{}", parse_prefix, parse_prefix},
        {"[]", "Agent 配置根节点必须是 JSON 对象", "Agent 配置根节点必须是 JSON 对象"},
        {"{\"hooks\":\"on\"}", "Agent 配置中的 hooks 必须是 JSON 对象", "Agent 配置中的 hooks 必须是 JSON 对象"},
        {"{\"hooks\":{\"Foo\":{},\"Stop\":" + managed + "}}", "Agent Hook 事件 Foo 必须是 JSON 数组",
         "Agent Hook 事件 Foo 必须是 JSON 数组"},
        {"{\"hooks\":{\"Stop\":{\"hooks\":[]}}}", "Agent Hook 事件 Stop 必须是 JSON 数组",
         "Agent Hook 事件 Stop 必须是 JSON 数组"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.bytes);
        put(path, c.bytes);
        for (bool install : {true, false}) {
            const R r = install ? install_hooks(path, CODEX_ADAPTER, "/vk") : uninstall_hooks(path, CODEX_ADAPTER);
            const std::string& want = install ? c.install : c.uninstall;
            ASSERT_FALSE(r.has_value());
            if (want.ends_with(": "))
                EXPECT_TRUE(r.error().starts_with(want)) << r.error();
            else
                EXPECT_EQ(r.error(), want);
            // A failure leaves the file byte-identical and writes no backup.
            EXPECT_EQ(get(path), c.bytes);
            EXPECT_FALSE(std::filesystem::exists(path.string() + ".vellumkey.bak"));
        }
    }

    // A folder, a FIFO or a path below a file cannot be read: nothing is created.
    std::filesystem::create_directories(home.path() / "dir.json");
    // A FIFO is not a regular file; reading it must fail with the read message.
    ASSERT_EQ(::mkfifo((home.path() / "fifo.json").c_str(), 0600), 0);
    // path / "below.json" lies under a regular file, so its parent is not a folder.
    for (const auto& p : {home.path() / "dir.json", home.path() / "fifo.json", path / "below.json"}) {
        for (bool install : {true, false}) {
            const R r = install ? install_hooks(p, CODEX_ADAPTER, "/vk") : uninstall_hooks(p, CODEX_ADAPTER);
            ASSERT_FALSE(r.has_value()) << p;
            EXPECT_TRUE(r.error().starts_with("读取 " + p.string() + " 失败: ")) << r.error();
        }
    }
    // None of the failed calls leaves a temporary file.
    EXPECT_TRUE(temp_files(home.path()).empty());

    // A settings path that is a link is read, and refused at the write.
    put(home.path() / "target.json", "{}");
    // The link's target is read, but install refuses at the write step and leaves the target's
    // bytes as they were.
    std::filesystem::create_symlink(home.path() / "target.json", home.path() / "link.json");
    EXPECT_EQ(install_hooks(home.path() / "link.json", CODEX_ADAPTER, "/vk"),
              R(std::unexpected((home.path() / "link.json").string() + " 是符号链接，Vellumkey 不会改写它")));
    EXPECT_EQ(get(home.path() / "target.json"), "{}");
}

// First records the bytes a clean install produces. Then, for each k, it makes the k-th file step
// crash or fail and checks that the file and the backup each hold one complete version and that a
// later install recovers. The loop ends at the first k where no fault fires.
TEST(ManagedHooks, CrashAfterAnyWriteStepLeavesOldOrNewFileAndCompleteBackup) {
    const std::string old_bytes = "{\"hooks\":{\"Stop\":[{\"hooks\":[" + foreign("a") + "]}]},\"theme\":\"dark\"}";
    const std::string old_backup = "previous backup";
    std::string new_bytes;
    {
        // A separate home, so the reference install leaves no file or backup in the homes used
        // below.
        TestHome scratch;
        put(scratch.path() / "settings.json", old_bytes);
        ASSERT_EQ(install_hooks(scratch.path() / "settings.json", CLAUDE_CODE_ADAPTER, "/vk"), R());
        new_bytes = get(scratch.path() / "settings.json").value();
    }
    for (auto action : {fs::fault::Action::crash, fs::fault::Action::fail}) {
        for (std::size_t k = 0;; ++k) {
            SCOPED_TRACE(::testing::Message() << (action == fs::fault::Action::crash ? "crash" : "fail") << " after "
                                              << k);
            TestHome home;
            const auto path = home.path() / "settings.json";
            const auto backup = home.path() / "settings.json.vellumkey.bak";
            // Mode 0640 checks that the mode survives every interrupted write.
            put(path, old_bytes, 0640);
            // An earlier backup, so a fault while backing up shows whether the old backup stays
            // whole.
            put(backup, old_backup, 0600);
            R r;
            bool fired = false;
            {
                // The plan lives only in this block, so the fault applies to this install and not
                // to the reads that check the result.
                fs::fault::ScopedPlan plan(k, action);
                r = install_hooks(path, CLAUDE_CODE_ADAPTER, "/vk");
                fired = plan.fired();
            }
            // When k lies past the last step, the install ran to the end, and the loop stops.
            if (!fired) {
                ASSERT_EQ(r, R());
                EXPECT_EQ(get(path), new_bytes);
                EXPECT_EQ(get(backup), old_bytes);
                ASSERT_GT(k, 10u);  // the backup's and the file's steps
                break;
            }
            EXPECT_FALSE(r.has_value());
            const std::string now = get(path).value();
            EXPECT_TRUE(now == old_bytes || now == new_bytes);
            const std::string saved = get(backup).value();
            // The backup is either the earlier one or a full copy of the settings as they were,
            // never a partial file.
            EXPECT_TRUE(saved == old_backup || saved == old_bytes) << saved;
            EXPECT_EQ(mode_of(path), 0640u);
            // A crash may leave one temporary file behind; a reported failure must remove its own.
            EXPECT_LE(temp_files(home.path()).size(), action == fs::fault::Action::crash ? 1u : 0u);

            // After any fault, a new install must succeed and produce the same bytes and mode.
            ASSERT_EQ(install_hooks(path, CLAUDE_CODE_ADAPTER, "/vk"), R());
            EXPECT_EQ(get(path), new_bytes);
            EXPECT_EQ(mode_of(path), 0640u);
        }
    }
}

// Each entry must be managed for its listed adapter and for no other, or for none at all.
TEST(ManagedHooks, RecognitionOfEntries) {
    // The Windows interop form of a path with spaces and an apostrophe must also be recognized for
    // its provider.
    const std::string windows = render_managed_hook_command(CommandForm::windows_interop, "C:\\Vellum Key's\\vk.exe",
                                                            "Stop", "claude-code");
    struct Entry {
        json::Value entry;
        const AgentAdapter* managed_for;
    };
    // Recognition needs an object whose command is a string with the provider as a separate bare
    // or quoted word after --provider, in any letter case. The --provider=codex form, an array
    // command and a bare string entry are not recognized.
    const std::vector<Entry> cases{
        {json::Object{{"command", command("Stop", "codex", "/it's here/vk")}}, &CODEX_ADAPTER},
        {json::Object{{"command", "x --vellumkey-agent-hook --provider 'codex'"}}, &CODEX_ADAPTER},
        {json::Object{{"command", "x --vellumkey-agent-hook --provider \"Claude-Code\""}}, &CLAUDE_CODE_ADAPTER},
        {json::Object{{"command", windows}}, &CLAUDE_CODE_ADAPTER},
        {json::Object{{"command", "x --vellumkey-agent-hook --provider=codex"}}, nullptr},
        {json::Object{{"command", json::Array{"x", "--vellumkey-agent-hook", "--provider", "codex"}}}, nullptr},
        {json::Value(command("Stop")), nullptr},
    };
    for (const Entry& c : cases) {
        for (const AgentAdapter* adapter : agent_adapters::REGISTERED_ADAPTERS) {
            EXPECT_EQ(is_managed_hook_for_provider(c.entry, *adapter), adapter == c.managed_for)
                << json::write(c.entry) << " " << adapter->id();
        }
    }
}

// Installs each adapter, changes one field of the first group or of its first entry for one event,
// and checks whether the document still counts as configured.
TEST(ManagedHooks, ConfiguredNeedsExactGroupsAndEntries) {
    // Start from a configured document and spoil one thing at a time.
    TestHome home;
    const auto path = home.path() / "s.json";
    struct Spoil {
        const AgentAdapter* adapter;
        std::string event;
        // Receives the event's first group and that group's first entry.
        std::function<void(json::Object& group, json::Object& entry)> change;
        bool configured;
    };
    // These changes spoil the configuration: a different or missing matcher, a timeout replaced by
    // 8.0 or 8, a status message removed or set to another string, and a changed command. Erasing
    // type or setting a non-string status message keeps it configured.
    const std::vector<Spoil> cases{
        {&CODEX_ADAPTER, "Stop", [](json::Object& g, json::Object&) { g.set("matcher", ""); }, false},
        {&CLAUDE_CODE_ADAPTER, "Stop", [](json::Object& g, json::Object&) { g.erase("matcher"); }, false},
        {&RIVIVARIZ_DESKTOP_ADAPTER, "Notification", [](json::Object& g, json::Object&) { g.set("matcher", "x"); },
         false},
        {&CODEX_ADAPTER, "Stop", [](json::Object&, json::Object& e) { e.set("timeout", json::Number::from_text("8.0")); },
         false},
        {&CODEX_ADAPTER, "SessionEnd", [](json::Object&, json::Object& e) { e.set("timeout", 8); }, false},
        {&CODEX_ADAPTER, "Stop", [](json::Object&, json::Object& e) { e.erase("statusMessage"); }, false},
        {&CLAUDE_CODE_ADAPTER, "Stop", [](json::Object&, json::Object& e) { e.set("statusMessage", "hi"); }, false},
        // A status message that is not a string counts as none.
        {&CLAUDE_CODE_ADAPTER, "Stop", [](json::Object&, json::Object& e) { e.set("statusMessage", 1); }, true},
        {&CLAUDE_CODE_ADAPTER, "Stop", [](json::Object&, json::Object& e) { e.erase("type"); }, true},
        {&CODEX_ADAPTER, "Stop", [](json::Object&, json::Object& e) { e.set("command", command("Stop") + " "); }, false},
    };
    for (const Spoil& c : cases) {
        SCOPED_TRACE(std::string(c.adapter->id()) + " " + c.event);
        ASSERT_EQ(install_hooks(path, *c.adapter, "/vk"), R());
        json::Value doc = read_json_config(path).value();
        ASSERT_TRUE(config_value_has_managed_events(doc, *c.adapter, "/vk"));
        // The first group of the event and its first entry are the ones install just wrote.
        json::Object& group = *(*doc.find("hooks")->find(c.event)->if_array())[0].if_object();
        c.change(group, *(*group.find("hooks")->if_array())[0].if_object());
        EXPECT_EQ(config_value_has_managed_events(doc, *c.adapter, "/vk"), c.configured);
        // Removing the file makes each case a fresh install rather than a reinstall over the
        // previous adapter's entries.
        std::filesystem::remove(path);
    }
    // A document with no hooks member, or with an array as hooks, is never configured.
    EXPECT_FALSE(config_value_has_managed_events(json::Object{}, CODEX_ADAPTER, "/vk"));
    EXPECT_FALSE(config_value_has_managed_events(json::Object{{"hooks", json::Array{}}}, CODEX_ADAPTER, "/vk"));
    // A non-array event value makes the query return false rather than fail.
    EXPECT_FALSE(config_value_has_any_managed_hook_for_provider(json::Object{{"hooks", json::Object{{"Stop", 1}}}},
                                                                CODEX_ADAPTER));
}

}  // namespace managed_hooks_cases
}  // namespace
}  // namespace vk::agent_integration
