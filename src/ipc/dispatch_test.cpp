/*
 * Exercises the dispatcher end to end through a test application and an IPC client that calls
 * commands as a named window. Each fixture test binds its own table through start(), which builds
 * a dispatcher on a two-thread runtime unless given one, installs its handler, manages a shared
 * Counter as state and opens a client for the "main" window. The tests cover typed argument
 * reading and its error texts, names left to the shell, how results and each kind of error are
 * written, missing state, single binding, answer order between a task and an inline call, caller
 * refusal and concurrent tasks.
 */
#include "ipc/dispatch.hpp"

#include "base/async/runtime.hpp"
#include "error/app_error.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vk::ipc {
namespace {

using shell::testing::IpcClient;
using shell::testing::TestApp;

// A feature error record, written as it is.
struct FeatureError {
    std::string code;
    std::string message;
};
// Gives vk::json the record's field names, so json::write produces {"code":…,"message":…}; with no
// to_ipc_json beside it, the record is written as it is when used as an error.
inline auto describe(json::tag<FeatureError>) {
    return json::record<FeatureError>("FeatureError", json::field("code", &FeatureError::code),
                                      json::field("message", &FeatureError::message));
}

// Managed as shell state so handlers receive it through state<Counter>(); the atomic lets task
// handlers on runtime threads count without a lock.
struct Counter {
    std::atomic<int> calls{0};
};

// A table bound by the test, served through a test application; task commands
// run on `runtime`.
class DispatchTest : public ::testing::Test {
protected:
    // The table is bound completely before the Dispatcher receives it as a pointer to const, so
    // nothing can be bound afterwards; by default callers is the product's allowed-callers table.
    void start(std::function<void(CommandTable&)> bind, async::Runtime* tasks = nullptr,
               std::span<const AllowedCallers> callers = allowed_callers()) {
        auto table = std::make_shared<CommandTable>();
        bind(*table);
        if (tasks == nullptr) {
            // Two threads, so task commands run off the thread that dispatches and answer later.
            auto rt = async::Runtime::create({.name = "dispatch-test", .threads = 2});
            ASSERT_TRUE(rt);
            // The fixture owns the runtime so its executor outlives the dispatcher's handler for
            // the whole test.
            m_runtime = std::move(*rt);
            tasks = m_runtime.get();
        }
        Dispatcher dispatcher(table, tasks->executor(), callers);
        // The dispatcher is local, but handler() captures a copy of it, so nothing dangles when
        // start() returns.
        m_app = std::make_unique<TestApp>([&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        // Every state<Counter>() declaration depends on this; without it those handlers would get
        // the state-not-managed error instead of running.
        ASSERT_TRUE(m_app->app().manage(m_counter));
        m_client = std::make_unique<IpcClient>(m_app->app(), "main");
    }
    void TearDown() override {
        // The runtime is shut down before the client and the application that task replies go
        // through are released.
        if (m_runtime) m_runtime->shutdown();
        m_client.reset();
        m_app.reset();
    }

    std::shared_ptr<Counter> m_counter = std::make_shared<Counter>();
    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<TestApp> m_app;
    std::unique_ptr<IpcClient> m_client;
};

TEST_F(DispatchTest, ArgumentsAreTakenByKeyAndTyped) {
    start([&](CommandTable& t) {
        EXPECT_TRUE(t.bind<Command::write_diagnostic_log>(
            [](const CommandContext& ctx, std::shared_ptr<Counter> counter, std::string message) {
                ++counter->calls;
                // ctx.window is the caller's label, "main" for m_client, so {"message":"hi"}
                // answers "main:hi".
                return ctx.window + ":" + message;
            },
            state<Counter>(), arg<std::string>("message")));
        EXPECT_TRUE(t.bind<Command::get_history_page>(
            [](const CommandContext&, std::optional<std::uint32_t> limit, std::optional<std::uint64_t> start)
                -> async::Task<std::string> {
                co_return (limit ? std::to_string(*limit) : "none") + "/" + (start ? std::to_string(*start) : "none");
            },
            optional_arg<std::uint32_t>("limit"), optional_arg<std::uint64_t>("startMs")));
    });
    // The shell's invalid-args text wraps missing_key_detail, so the command name appears twice in
    // one message.
    const std::string missing =
        "invalid args `message` for command `write_diagnostic_log`: "
        "command write_diagnostic_log missing required key message";
    struct Case {
        std::string_view command;
        std::string_view args;
        bool ok;
        std::string value;
    };
    // 18446744073709551615 is 2^64−1, the largest uint64, and reads; 4294967296 is 2^32, one past
    // uint32, and fails, as do -1 and 1.5, which are not unsigned integers.
    const Case cases[] = {
        {"write_diagnostic_log", R"({"message":"hi"})", true, R"("main:hi")"},
        {"write_diagnostic_log", R"({"message":"hi","foo":1})", true, R"("main:hi")"},  // extra keys ignored
        {"write_diagnostic_log", R"({})", false, shell::json_string(missing)},
        {"write_diagnostic_log", R"({"Message":"hi"})", false, shell::json_string(missing)},  // keys are exact
        {"write_diagnostic_log", R"({"message":null})", false,
         shell::json_string("invalid args `message` for command `write_diagnostic_log`: "
                            "invalid type: null, expected a string")},
        {"write_diagnostic_log", R"({"message":7})", false,
         shell::json_string("invalid args `message` for command `write_diagnostic_log`: "
                            "invalid type: integer `7`, expected a string")},
        {"get_history_page", R"({})", true, R"("none/none")"},
        {"get_history_page", R"({"limit":null,"startMs":null})", true, R"("none/none")"},  // null = absent
        {"get_history_page", R"({"limit":20,"startMs":18446744073709551615})", true,
         R"("20/18446744073709551615")"},
        {"get_history_page", R"({"limit":-1})", false, ""},
        {"get_history_page", R"({"limit":4294967296})", false, ""},
        {"get_history_page", R"({"limit":1.5})", false, ""},
    };
    for (const auto& c : cases) {
        const auto reply = m_client->invoke(c.command, c.args);
        ASSERT_FALSE(reply.timed_out) << c.args;
        EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.args << " -> " << reply.value;
        // An empty expected value marks a failure whose reader detail is not pinned; for those
        // only the prefix naming `limit` is checked.
        if (!c.value.empty()) {
            EXPECT_EQ(reply.value, c.value) << c.args;
        }
        if (!c.ok && c.value.empty()) {
            EXPECT_NE(reply.value.find("invalid args `limit` for command `get_history_page`: "), std::string::npos)
                << reply.value;
        }
    }
    // Arguments nested beyond the reader's limit fail the first argument read
    // instead of reading as if no argument had been given.
    const std::string deep = R"({"message":"hi","limit":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    for (const auto& [command, key] : {std::pair{"write_diagnostic_log", "message"}, {"get_history_page", "limit"}}) {
        const auto reply = m_client->invoke(command, deep);
        ASSERT_FALSE(reply.timed_out) << command;
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_NE(reply.value.find(std::string("invalid args `") + key + "` for command `" + command +
                                   "`: recursion limit exceeded"),
                  std::string::npos)
            << reply.value;
    }
    // Argument failures never reached the handler.
    EXPECT_EQ(m_counter->calls.load(), 2);
}

TEST_F(DispatchTest, UnknownAndUnboundNamesAreLeftToTheShell) {
    start([&](CommandTable& t) {
        EXPECT_TRUE(t.bind<Command::login>(
            [](const CommandContext&, std::shared_ptr<Counter> c) -> async::Task<void> {
                ++c->calls;
                co_return;
            },
            state<Counter>()));
    });
    // "Login" and "login " are not names, "logout" is a name this table leaves unbound, and
    // "no_such_command" is neither; all four get the shell's not-found text.
    for (std::string_view name : {"Login", "login ", "logout", "no_such_command"}) {
        const auto reply = m_client->invoke(name);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, shell::json_string(shell::command_not_found_message(name))) << name;
    }
    EXPECT_EQ(m_counter->calls.load(), 0);
    // A Task<void> handler is answered with null once it finishes.
    const auto reply = m_client->invoke("login");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, "null");
    EXPECT_EQ(m_counter->calls.load(), 1);
}

TEST_F(DispatchTest, ResultsAndErrorsAreWrittenByTheirKind) {
    start([&](CommandTable& t) {
        // AppError: the IPC error JSON.
        EXPECT_TRUE(t.bind<Command::get_auth_status>([](const CommandContext&) -> Result<int, error::AppError> {
            return std::unexpected(error::AppError::config("mutex poisoned: x"));
        }));
        // A plain error text: a JSON string.
        EXPECT_TRUE(t.bind<Command::logout>(
            [](const CommandContext&) -> async::Task<Result<void, std::string>> { co_return std::unexpected("gone"); }));
        // A feature error record as it is.
        EXPECT_TRUE(t.bind<Command::check_app_update>(
            [](const CommandContext&) -> async::Task<Result<std::string, FeatureError>> {
                // FeatureError has no IPC form, so it goes out through json::write, and its
                // non-ASCII message must come back byte for byte.
                co_return std::unexpected(FeatureError{"busy", "稍后再试"});
            }));
        // Records and nothing at all.
        EXPECT_TRUE(t.bind<Command::get_dictionary>(
            [](const CommandContext&) { return FeatureError{"a", "b"}; }));
        // A void inline handler is answered with ok_null, the same null as Result<void, E> success
        // below.
        EXPECT_TRUE(t.bind<Command::restart_app>([](const CommandContext&) {}));
        EXPECT_TRUE(t.bind<Command::get_onboarding_step>([](const CommandContext&) -> Result<void, std::string> {
            return {};
        }));
    });
    EXPECT_EQ(m_client->invoke("get_auth_status").value, error::to_ipc_json(error::AppError::config("x")));
    EXPECT_EQ(m_client->invoke("logout").value, R"("gone")");
    const auto feature = m_client->invoke("check_app_update");
    EXPECT_FALSE(feature.ok);
    EXPECT_EQ(feature.value, R"({"code":"busy","message":"稍后再试"})");
    EXPECT_EQ(m_client->invoke("get_dictionary").value, R"({"code":"a","message":"b"})");
    for (std::string_view name : {"restart_app", "get_onboarding_step"}) {
        const auto r = m_client->invoke(name);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, "null");
    }
}

TEST_F(DispatchTest, MissingStateIsReportedWithoutCallingTheHandler) {
    struct Unmanaged {};
    start([&](CommandTable& t) {
        // The state is extracted before the call, so the handler's 1 is never sent; the reply is
        // the not-managed text.
        EXPECT_TRUE(t.bind<Command::get_dictionary>(
            [](const CommandContext&, std::shared_ptr<Unmanaged>) { return 1; }, state<Unmanaged>()));
    });
    const auto r = m_client->invoke("get_dictionary");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, shell::json_string(state_not_managed_message("get_dictionary")));
}

TEST_F(DispatchTest, ABindingIsMadeOnce) {
    // A bare table with no fixture start(), since only binding is under test.
    CommandTable t;
    EXPECT_EQ(t.bound_count(), 0u);
    EXPECT_TRUE(t.bind<Command::restart_app>([](const CommandContext&) { return 1; }));
    // The second bind is refused and the first handler stays; the count below stays at one.
    EXPECT_FALSE(t.bind<Command::restart_app>([](const CommandContext&) { return 2; }));
    EXPECT_TRUE(t.is_bound(Command::restart_app));
    EXPECT_FALSE(t.is_bound(Command::login));
    EXPECT_EQ(t.bound_count(), 1u);
}

TEST_F(DispatchTest, ATaskAnswersAfterALaterInlineCommand) {
    // A runtime without threads: the task runs only when the test drives it.
    auto driven = async::Runtime::driven("dispatch-driven");
    std::atomic<bool> task_ran{false};
    start(
        [&](CommandTable& t) {
            EXPECT_TRUE(t.bind<Command::stop_recording>(
                [&](const CommandContext&, std::optional<std::string> id) -> async::Task<std::string> {
                    task_ran = true;
                    co_return id.value_or("none");
                },
                optional_arg<std::string>("expectedSessionId")));
            EXPECT_TRUE(t.bind<Command::get_input_mode>([](const CommandContext&) { return std::string("auto"); }));
        },
        driven.get());

    // dispatch returns at once for the task: nothing answered yet.
    EXPECT_EQ(m_client->send_raw(R"({"id":1000,"cmd":"stop_recording","args":{"expectedSessionId":"42"}})",
                                 std::chrono::milliseconds(50)),
              std::nullopt);
    // The inline command is answered at once, even though it was sent after the task command.
    EXPECT_EQ(m_client->send_raw(R"({"id":1001,"cmd":"get_input_mode","args":{}})"),
              R"({"id":1001,"ok":"auto"})");
    EXPECT_FALSE(task_ran.load());

    driven->run_until_idle();
    EXPECT_TRUE(task_ran.load());
    // The task's answer was queued before this one's.
    EXPECT_EQ(m_client->send_raw(R"({"id":1002,"cmd":"no_such_command"})"), R"({"id":1000,"ok":"42"})");
    // This runtime is not held in m_runtime, so the fixture's teardown would not shut it down.
    driven->shutdown();
}

TEST_F(DispatchTest, ACallerOutsideTheAllowedWindowsIsRefusedBeforeItsArgumentsAreRead) {
    // Static storage keeps the rows alive for as long as the dispatcher's span refers to them.
    static constexpr AllowedCallers ROWS[] = {
        {Command::present_overlay_window_state, {"waveform"}},
        {Command::get_ai_keyboard_mic_test_status, {"waveform", "main"}},
    };
    start(
        [&](CommandTable& t) {
            EXPECT_TRUE(t.bind<Command::present_overlay_window_state>(
                [](const CommandContext&, std::shared_ptr<Counter> c, std::string) { return ++c->calls; },
                state<Counter>(), arg<std::string>("request")));
            EXPECT_TRUE(t.bind<Command::get_ai_keyboard_mic_test_status>(
                [](const CommandContext& ctx) { return ctx.window; }));
            EXPECT_TRUE(t.bind<Command::get_input_mode>([](const CommandContext& ctx) { return ctx.window; }));
        },
        nullptr, ROWS);
    IpcClient overlay(m_app->app(), "waveform");
    const std::string refused = shell::json_string(
        "command `present_overlay_window_state` is not allowed from window `main`");
    struct Case {
        IpcClient* caller;
        std::string_view command;
        std::string_view args;
        bool ok;
        std::string value;
    };
    const Case cases[] = {
        // Refused whatever the arguments, valid or not.
        {m_client.get(), "present_overlay_window_state", R"({"request":"x"})", false, refused},
        {m_client.get(), "present_overlay_window_state", "{}", false, refused},
        {&overlay, "present_overlay_window_state", R"({"request":"x"})", true, "1"},
        {&overlay, "get_ai_keyboard_mic_test_status", "{}", true, R"("waveform")"},
        {m_client.get(), "get_ai_keyboard_mic_test_status", "{}", true, R"("main")"},
        // Without a row any window may call.
        {&overlay, "get_input_mode", "{}", true, R"("waveform")"},
    };
    for (const auto& c : cases) {
        // Each case calls through its own client, so ctx.window and the allowed-callers check
        // follow that client's label.
        const auto reply = c.caller->invoke(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.args;
        EXPECT_EQ(reply.value, c.value) << c.command << " " << c.args;
    }
    // Only the overlay window's call reached the counting handler.
    EXPECT_EQ(m_counter->calls.load(), 1);
}

TEST(AllowedCallers, TheKeyboardAndFirmwareCommandsAreTheMainWindowsAlone) {
    const Command main_only[] = {
        Command::push_ai_keyboard_config,           Command::read_ai_keyboard_status,
        Command::get_ai_keyboard_network_defaults,  Command::start_ai_keyboard_mic_test,
        Command::stop_ai_keyboard_mic_test,         Command::get_ai_keyboard_mic_test_status,
        Command::start_ai_keyboard_ble_audio_probe, Command::stop_ai_keyboard_ble_audio_probe,
        Command::get_ai_keyboard_ble_audio_probe_state, Command::start_ai_keyboard_firmware_update,
        Command::inspect_ai_keyboard_firmware_recovery,
    };
    for (Command c : main_only) {
        // Each listed command admits the main window label and refuses the overlay label in the
        // product table.
        EXPECT_TRUE(caller_allowed(allowed_callers(), c, shell::MAIN_WINDOW_LABEL)) << static_cast<int>(c);
        EXPECT_FALSE(caller_allowed(allowed_callers(), c, shell::OVERLAY_WINDOW_LABEL)) << static_cast<int>(c);
    }
    // Commands without a row stay open to every window.
    EXPECT_TRUE(caller_allowed(allowed_callers(), Command::get_ai_keyboard_connection_state,
                               shell::OVERLAY_WINDOW_LABEL));
}

TEST_F(DispatchTest, ConcurrentTasksEachAnswerOnce) {
    start([&](CommandTable& t) {
        EXPECT_TRUE(t.bind<Command::get_daily_stats>(
            [](const CommandContext&, std::shared_ptr<Counter> c) -> async::Task<int> {
                // Each call increments atomically and returns the new count, so 50 distinct
                // replies mean each task ran once and answered once.
                co_return ++c->calls;
            },
            state<Counter>()));
    });
    std::set<std::string> values;
    for (int i = 0; i < 50; ++i) {
        const auto r = m_client->invoke("get_daily_stats");
        ASSERT_TRUE(r.ok);
        values.insert(r.value);
    }
    EXPECT_EQ(values.size(), 50u);
    EXPECT_EQ(m_counter->calls.load(), 50);
}

}  // namespace
}  // namespace vk::ipc
