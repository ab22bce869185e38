/*
 * Runs the history and clipboard commands end to end through a settings test environment whose
 * page is bound with bind_history_commands. Entries are added directly through storage. Each test
 * then reads the replies and the events pushed to the page. The tests cover an empty store, a
 * hidden SQLite library, argument refusals, export path errors, pasteboard faults and how
 * run_storage maps errors. They also cover reads while another connection holds locks and the
 * final-history store that the transport writes.
 */
#include "app/command_bindings.hpp"

#include "base/dynlib/test_support.hpp"
#include "base/log/log.hpp"
#include "data/history_commands.hpp"
#include "data/run_storage.hpp"
#include "settings/test_support.hpp"
#include "storage/history.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_library.hpp"
#include "transport/tasks/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace vk::data {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace history_commands_cases {

using shell::testing::IpcReply;
using shell::testing::RecordedEvent;

// The page's generic failure records. Both carry the same message and differ only in kind.
const std::string CONFIG_ERROR =
    R"({"kind":"Config","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})";
const std::string INTERNAL_ERROR =
    R"({"kind":"Internal","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})";

class HistoryCommands : public ::testing::Test {
protected:
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    // Pumps the page first so that events emitted by the last command are delivered before they
    // are read.
    std::vector<RecordedEvent> events() {
        env.page().pump();
        return env.page().events();
    }
    // The process-wide history environment, which is the same database the commands open.
    storage::HistoryEnv history() { return storage::HistoryEnv::process(); }
    void add(std::string_view text) {
        // Throws on failure so a test stops with the full error chain rather than continuing on a
        // store it did not set up.
        auto r = storage::add_history_entry_internal(history(), text, 100);
        if (!r) throw std::runtime_error(r.error().chain_text());
    }

    // Built with bind_history_commands, so the page can reach only the commands in that binding.
    settings::testing::SettingsEnv env{app::bind_history_commands};
};

TEST_F(HistoryCommands, AnEmptyStoreThroughThePagePath) {
    EXPECT_EQ(invoke("get_history_page").value, R"({"items":[],"next_cursor":null,"has_more":false,"total_count":0})");
    EXPECT_EQ(invoke("get_daily_stats").value, "[]");
    // Deleting an id that is not there still succeeds, with affected_count 0 and no event.
    const IpcReply missing = invoke("delete_history_entry", R"({"id":99})");
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.value, R"({"id":99,"total_count":0,"invalidated":false,"affected_count":0})");
    EXPECT_TRUE(events().empty());

    // Clearing an empty store reports invalidated true. It emits history-changed and then
    // daily-stats-updated, in that order.
    const IpcReply cleared = invoke("clear_history");
    EXPECT_EQ(cleared.value, R"({"total_count":0,"invalidated":true,"affected_count":0})");
    EXPECT_EQ(events(), (std::vector<RecordedEvent>{
                            {"history-changed", R"({"kind":"cleared","total_count":0,"invalidated":true})"},
                            {"daily-stats-updated", "[]"}}));

    // A startMs without an endMs passes the shell, because both are optional, but the command
    // refuses it with the Config record.
    const IpcReply one_end = invoke("get_history_page", R"({"startMs":5})");
    EXPECT_FALSE(one_end.ok);
    EXPECT_EQ(one_end.value, CONFIG_ERROR);
    // 9223372036854775808 is 2^63, one past the largest int64. It parses as a uint64 argument and
    // is then refused by the command.
    EXPECT_EQ(invoke("delete_history_entry", R"({"id":9223372036854775808})").value, CONFIG_ERROR);
}

TEST_F(HistoryCommands, WithoutSqliteEachCommandSaysToReinstallAndNothingIsAnnouncedOrChanged) {
    add("kept");
    const std::string kept = invoke("get_history_page").value;
    // Drains earlier events so that the emptiness check below sees only what happened while SQLite
    // was hidden.
    events();
    log::ScopedCapture capture(log::Level::error);
    {
        dynlib::testing::HiddenLibrary hide(storage::sqlite::SQLITE_SONAME);
        const std::string missing = R"({"kind":"Config","code":"operation_failed","message":")"
                                    R"(这台电脑缺少数据库组件，无法打开历史记录。请重新安装 App 后重试。"})";
        const std::string exported = (env.world().user_folders().home() / "h.json").string();
        const std::string export_args = json::write(json::Object{{"path", exported}});
        const std::pair<std::string_view, std::string_view> calls[] = {
            {"get_history_page", "{}"},
            {"get_history_activity", R"({"startMs":0,"endMs":1000,"bins":4})"},
            {"get_daily_stats", "{}"},
            {"delete_history_entry", R"({"id":1})"},
            {"clear_history", "{}"},
            {"export_history", export_args},
        };
        // All six storage-backed commands give the same reinstall message while the library cannot
        // be loaded.
        for (const auto& [command, args] : calls) {
            const IpcReply r = invoke(command, args);
            EXPECT_FALSE(r.ok) << command;
            EXPECT_EQ(r.value, missing) << command;
        }
    }
    // Nothing was announced and the export file was never created.
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(std::filesystem::exists(env.world().user_folders().home() / "h.json"));
    EXPECT_TRUE(capture.sink().contains("history storage unavailable: open history database: "));
    EXPECT_TRUE(capture.sink().contains("SQLite is unavailable: libvk-absent-libsqlite3.so.0"));
    // Once the library is visible again, the page reads exactly what it read before.
    EXPECT_EQ(invoke("get_history_page").value, kept);
}

TEST_F(HistoryCommands, DeletingAnEntryAnnouncesItThenTheTotals) {
    add("hello");
    add("world");
    // With limit 1 the newest entry comes first, so "world", added second, is on the first page
    // and has_more is set.
    const IpcReply first = invoke("get_history_page", R"({"limit":1,"cursor":null})");
    auto page = json::parse<storage::HistoryPage>(first.value);
    ASSERT_TRUE(page) << first.value;
    ASSERT_TRUE(page->has_more);
    EXPECT_EQ(page->items.at(0).text, "world");
    // The returned next_cursor is written back verbatim as the cursor object of the following
    // call.
    const IpcReply next = invoke("get_history_page", fmt::format(R"({{"limit":1,"cursor":{}}})", json::write(*page->next_cursor)));
    EXPECT_EQ(json::parse<storage::HistoryPage>(next.value)->items.at(0).text, "hello");

    // Deletes "world", which brings the total from 2 to 1.
    const IpcReply deleted = invoke("delete_history_entry", fmt::format(R"({{"id":{}}})", page->items[0].id));
    EXPECT_EQ(deleted.value, fmt::format(R"({{"id":{},"total_count":1,"invalidated":false,"affected_count":1}})",
                                         page->items[0].id));
    // Stats are read after the delete; the daily-stats-updated payload must equal this reply.
    const auto stats = invoke("get_daily_stats").value;
    EXPECT_EQ(events(), (std::vector<RecordedEvent>{
                            {"history-changed", fmt::format(R"({{"kind":"deleted","id":{},"total_count":1,"invalidated":false}})",
                                                            page->items[0].id)},
                            {"daily-stats-updated", stats}}));
}

TEST_F(HistoryCommands, ArgumentsTheShellRefusesBeforeAnyStorageWork) {
    // Each case pairs a malformed argument with a fragment of the shell's refusal text. Every such
    // reply also contains "invalid args".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"cursor":{"created_at":1}})", "missing field `id`"},
        {R"({"cursor":{"created_at":1,"id":2,"id":3}})", "duplicate field `id`"},
        {R"({"cursor":"later"})", "struct HistoryCursor"},
        {R"({"limit":-1})", "limit"},
    };
    for (const auto& [args, fragment] : cases) {
        const IpcReply r = invoke("get_history_page", args);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_NE(r.value.find(fragment), std::string::npos) << r.value;
        EXPECT_NE(r.value.find("invalid args"), std::string::npos) << r.value;
    }
    const IpcReply no_bins = invoke("get_history_activity", R"({"startMs":0,"endMs":10})");
    EXPECT_FALSE(no_bins.ok);
    EXPECT_NE(no_bins.value.find("bins"), std::string::npos);
    // No database file exists yet, which shows that every refusal above happened before storage
    // was opened.
    EXPECT_FALSE(std::filesystem::exists(history().database_path()));
    // Unknown members of a cursor are ignored.
    EXPECT_TRUE(invoke("get_history_page", R"({"cursor":{"created_at":1,"id":2,"extra":true}})").ok);
}

TEST_F(HistoryCommands, ActivityAndExportReplyWithTheirRecordsAndTheExactPath) {
    add("abc");
    // Start and end both 0 with 8 bins still yields one zero per bin and an hour span of 0 to 24.
    EXPECT_EQ(invoke("get_history_activity", R"({"startMs":0,"endMs":0,"bins":8})").value,
              R"({"words":[0,0,0,0,0,0,0,0],"start_hour":0.0,"end_hour":24.0})");
    // The "out dir" folder does not exist beforehand and its name contains a space. The reply is
    // the path itself as a JSON string.
    const std::string path = (env.world().user_folders().home() / "out dir" / "h.json").string();
    const IpcReply exported = invoke("export_history", json::write(json::Object{{"path", path}}));
    EXPECT_EQ(exported.value, json::write(path));
    EXPECT_TRUE(std::filesystem::exists(path));
    const std::string blocked = path + "/inside.json";  // a file stands where the folder should be
    EXPECT_EQ(invoke("export_history", json::write(json::Object{{"path", blocked}})).value,
              R"({"kind":"Config","code":"operation_failed","message":"要保存到的文件夹不存在，文件没有导出。请重新选择文件夹。"})");
    // A 300-character name exceeds the 255-byte file name limit of common filesystems.
    const std::string long_name = (env.world().user_folders().home() / std::string(300, 'h')).string();
    EXPECT_EQ(invoke("export_history", json::write(json::Object{{"path", long_name}})).value,
              R"({"kind":"Config","code":"operation_failed","message":"文件名太长，这个磁盘存不下，文件没有导出。请换一个短一些的文件名。"})");
    // Over the database itself: refused, and the history reads as before.
    const std::string before = invoke("get_history_page").value;
    // Targeting the live database file is refused with the app-data-folder message.
    const IpcReply over_db =
        invoke("export_history", json::write(json::Object{{"path", history().database_path().string()}}));
    EXPECT_EQ(over_db.value,
              R"({"kind":"Config","code":"operation_failed","message":"这个位置是 App 自己存放数据的文件夹，导出会覆盖 App 正在使用的文件（如历史记录或设置），文件没有导出。请换一个文件夹再导出。"})");
    EXPECT_EQ(invoke("get_history_page").value, before);
}

TEST_F(HistoryCommands, CopyWritesOnePlainStringAndReportsPasteboardFailures) {
    auto& pasteboard = env.world().pasteboard_sim();
    // Another app's two items are on the pasteboard; copying leaves exactly one plain item, even
    // for an empty text.
    pasteboard.write_as_other_app({platform::plain_text_item("before"), platform::plain_text_item("more")});
    EXPECT_EQ(invoke("copy_text_to_clipboard", R"({"text":""})").value, "null");
    EXPECT_EQ(pasteboard.items(), std::vector{platform::plain_text_item("")});

    // Each fault is armed for one call. The third copy succeeds, so neither fault is left in
    // place.
    env.world().faults().fail("pasteboard.connect", "", "no pasteboard server", 1);
    EXPECT_EQ(invoke("copy_text_to_clipboard", R"({"text":"x"})").value, INTERNAL_ERROR);
    env.world().faults().fail("pasteboard.write", "", "refused", 1);
    EXPECT_EQ(invoke("copy_text_to_clipboard", R"({"text":"x"})").value, INTERNAL_ERROR);
    EXPECT_TRUE(invoke("copy_text_to_clipboard", R"({"text":"你好"})").ok);
    EXPECT_EQ(pasteboard.plain_text(), "你好");
}

TEST_F(HistoryCommands, ClipboardAndRunnerErrorsCarryTheirTechnicalTexts) {
    env.world().faults().fail("pasteboard.connect", "", "no pasteboard server", 1);
    // Calls the data function directly with a hand-built context, which exposes the technical text
    // that the page record does not carry.
    ipc::CommandContext ctx{&env.app(), ipc::Command::copy_text_to_clipboard, "main"};
    EXPECT_EQ(copy_text_to_clipboard(ctx, "x").error().technical_text(), "访问剪贴板失败: no pasteboard server");
    env.world().faults().fail("pasteboard.prepare", "", "busy", 1);
    EXPECT_EQ(copy_text_to_clipboard(ctx, "x").error().technical_text(), "写入剪贴板失败: busy");

    // block_on gives an outer result for the task and an inner one for the storage work. A thrown
    // exception becomes an internal error whose text has a fixed prefix followed by the
    // exception's message.
    auto faulted = env.runtime().block_on(run_storage([]() -> storage::ContextResult<int> {
        throw std::runtime_error("disk on fire");
    }));
    ASSERT_TRUE(faulted);
    ASSERT_FALSE(*faulted);
    EXPECT_EQ(faulted->error().error.kind(), error::AppErrorKind::internal);
    EXPECT_TRUE(faulted->error().error.technical_text().starts_with("历史记录任务异常结束: "))
        << faulted->error().error.technical_text();
    EXPECT_NE(faulted->error().error.technical_text().find("disk on fire"), std::string::npos);
    // A ContextError maps to a Config error carrying its outermost context, "outer", and leaves
    // the message empty.
    auto failed = env.runtime().block_on(
        run_storage([]() -> storage::ContextResult<int> { return fail(storage::ContextError("inner").context("outer")); }));
    EXPECT_EQ(failed->error().error, error::AppError::config("outer"));
    EXPECT_EQ(failed->error().message, "");
}

// Another program holding history.db (a database browser mid-edit, a backup):
// the page still answers, from the committed entries, and under an exclusive
// lock it gets the command's error within a second instead of after five.
TEST_F(HistoryCommands, ThePageAnswersWhileAnotherProgramHoldsTheFile) {
    add("kept");
    auto other = storage::open_history_connection(history());
    ASSERT_TRUE(other);
    // The other connection holds a write lock with an uncommitted delete, but reads still see the
    // committed "kept".
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE; DELETE FROM history_entries"));
    const IpcReply page = invoke("get_history_page");
    ASSERT_TRUE(page.ok) << page.value;
    EXPECT_NE(page.value.find(R"("text":"kept")"), std::string::npos) << page.value;
    EXPECT_TRUE(invoke("get_daily_stats").ok);
    ASSERT_TRUE(other->execute_batch("ROLLBACK"));

    // An exclusive lock blocks reads; the command gives up with the Config record instead of
    // waiting indefinitely.
    ASSERT_TRUE(other->execute_batch("BEGIN EXCLUSIVE"));
    const auto started = std::chrono::steady_clock::now();
    const IpcReply locked = invoke("get_history_page");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.value, CONFIG_ERROR);
    EXPECT_LT(waited, std::chrono::seconds(2)) << "250 ms of waiting for the lock, with room for a loaded machine";
    ASSERT_TRUE(other->execute_batch("ROLLBACK"));
}

// The store the speech transport writes each admitted final into: what it adds
// is what the pages read back.
TEST_F(HistoryCommands, TheProgramsFinalHistoryStoresWhatThePagesRead) {
    const auto history = transport::stored_final_history();
    // A whitespace-only text is refused before anything is stored.
    EXPECT_FALSE(history->add("  ", 0)) << "a blank text is refused";
    const auto added = history->add("hi there", 1200);
    ASSERT_TRUE(added) << added.error();
    // The first entry of an empty store gets id 1 and a total of 1.
    EXPECT_EQ(json::write(storage::HistoryChangeEvent::added(*added)),
              R"({"kind":"added","id":1,"total_count":1,"invalidated":false})");
    const auto stats = invoke("get_daily_stats").value;
    // The page's stats include the new entry with the 1200 passed to add as its total_duration_ms.
    EXPECT_NE(stats.find(R"("entry_count":1,"total_words":7,"total_duration_ms":1200)"), std::string::npos) << stats;
    const auto loaded = history->load_daily_stats();
    ASSERT_TRUE(loaded) << loaded.error();
    // The store's own daily stats serialize to exactly the page's reply.
    EXPECT_EQ(json::write(*loaded), stats);
    EXPECT_NE(invoke("get_history_page").value.find("hi there"), std::string::npos);
}

}  // namespace history_commands_cases
}  // namespace
}  // namespace vk::data
