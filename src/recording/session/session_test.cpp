/*
 * Drives the recording commands end to end through a test application. A fixture binds the start,
 * stop, reset, status and runtime-action commands to the real handlers, but every start gets a
 * launcher whose session body is scripted, so each test decides when and how a session ends. Pages
 * invoke commands through the IPC client of the "main" window, or the refused "waveform" one. The
 * recording clock is a manual clock that tests advance by hand, and assertions read the shared
 * recording state, its session slots and the emitted events. Session bodies run on their own
 * threads, and tests finish them and wait for those threads so the limited worker slots stay free.
 */
#include "recording/events.hpp"
#include "recording/session/commands.hpp"
#include "recording/session/release_guard.hpp"
#include "recording/session/state_machine.hpp"
#include "recording/session/teardown.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "error/app_error.hpp"
#include "base/text/text.hpp"
#include "ipc/dispatch.hpp"
#include "runtime/coordinator.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::recording {
namespace {

using namespace std::chrono_literals;
using session::SessionInputs;
using session::SessionLauncher;

// How a scripted session body ends, when the test says so.
enum class End { ok, ok_authorized, error, fault };

// The scripted session bodies: each waits for the test's word for its session
// (or for the script to close) and remembers what it was handed.
class Script {
public:
    // Creates the session's channel if its body has not asked for it yet, so an end sent before
    // the body starts is buffered in the unbounded channel and picked up later; the send's result
    // is ignored.
    void finish(std::uint64_t id, End end) { (void)channel(id).first.send(end); }
    // Releases every body still waiting: a closed receiver's pending recv yields nothing, which
    // body treats as a normal end. The fixture calls this first on teardown so that the session
    // threads can finish.
    void close_all() {
        std::lock_guard lock(m_mutex);
        // Remembered so that channels created afterwards are closed at birth (see channel), which
        // covers a body that only starts after teardown began.
        m_closed = true;
        for (auto& [id, ch] : m_channels) ch.second->close();
    }
    // The options the body for `id` was handed. This is empty until that body has run its first
    // step, which is why tests poll it through eventually.
    [[nodiscard]] std::optional<session::SessionOptions> options(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_options.find(id);
        if (it == m_options.end()) return std::nullopt;
        return it->second;
    }
    // Whether the session's cancel flag has been raised. It is false both when the flag is down
    // and when no body for `id` has started yet.
    [[nodiscard]] bool cancelled(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_cancelled.find(id);
        return it != m_cancelled.end() && it->second->load();
    }

    // `rt` becomes the launcher's runtime factory; left empty, the default runtime is built.
    // show_overlay stays empty, so scripted sessions show no overlay. The run lambda captures
    // this, so the Script must outlive every session it launches.
    SessionLauncher launcher(std::function<Result<std::unique_ptr<async::Runtime>>(const std::string&)> rt = {}) {
        SessionLauncher l;
        l.run = [this](SessionInputs inputs) { return body(this, std::move(inputs)); };
        l.make_runtime = std::move(rt);
        return l;
    }

private:
    using Channel = std::pair<async::UnboundedSender<End>, std::shared_ptr<async::UnboundedReceiver<End>>>;

    // Returns the pair for `id`, created under the mutex on first use by either side, so finish
    // and body always meet on one channel whichever comes first. The returned reference stays
    // valid because std::map never moves its nodes and entries are never erased here.
    Channel& channel(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_channels.find(id);
        if (it == m_channels.end()) {
            auto [tx, rx] = async::unbounded<End>();
            // The receiver sits behind a shared_ptr so a body can keep it while waiting without
            // holding the map's lock.
            it = m_channels.emplace(id, Channel{tx, std::make_shared<async::UnboundedReceiver<End>>(std::move(rx))})
                     .first;
            // A channel born after close_all is closed at once, so its body ends instead of
            // waiting forever.
            if (m_closed) it->second.second->close();
        }
        return it->second;
    }

    // The scripted session records its inputs, then waits for its word. A closed channel ends it
    // normally. error returns a ContextError, fault throws out of the coroutine, and ok_authorized
    // grants the final-action permit before a normal end.
    static async::Task<Result<void, error::ContextError>> body(Script* self, SessionInputs inputs) {
        {
            std::lock_guard lock(self->m_mutex);
            // Stored under the lock because tests read these maps from their own thread while the
            // body runs on the session's thread.
            self->m_options[inputs.session_id] = inputs.options;
            self->m_cancelled[inputs.session_id] = inputs.cancelled;
        }
        // A copy of the shared_ptr, taken before the wait, keeps the receiver alive without
        // holding the map's lock across co_await.
        std::shared_ptr<async::UnboundedReceiver<End>> rx = self->channel(inputs.session_id).second;
        auto end = co_await rx->recv();
        if (!end) co_return Result<void, error::ContextError>{};
        // This failure is what leads to the mic_permission_denied report that
        // FailedCurrentSessionsAreRevokedAndReported expects.
        if (*end == End::error) co_return fail(error::ContextError("Microphone permission denied"));
        // A thrown exception stands for a crash inside the body; the failure test expects it to be
        // reported as recording_internal.
        if (*end == End::fault) throw std::runtime_error("scripted fault");
        if (*end == End::ok_authorized) {
            // The clock comes from the recording control, so authorized_at is stamped on the
            // fixture's manual clock, the same one the permit's expiry is measured against.
            time::Clock& clock = inputs.state.recording->time_source();
            (void)inputs.state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
                // A session that was revoked or replaced meanwhile must not grant a permit on a
                // record now held by another session.
                if (!r.is_active_for(inputs.session_id)) return;
                r.final_action = FinalActionPermit::authorized;
                r.authorized_at = clock.now();
            });
        }
        co_return Result<void, error::ContextError>{};
    }

    // Guards the three maps and m_closed, since body, finish and the test's queries run on
    // different threads.
    std::mutex m_mutex;
    bool m_closed = false;
    // One channel per session id, created on first use and never erased.
    std::map<std::uint64_t, Channel> m_channels;
    std::map<std::uint64_t, session::SessionOptions> m_options;
    // The cancel flag each body was handed, shared with the recording side so that cancelled()
    // sees it once it is raised.
    std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> m_cancelled;
};

// A test application whose table binds the recording commands with the
// scripted session bodies, a page on "main" and one on "waveform".
class RecordingEnv : public ::testing::Test {
protected:
    // Builds a two-thread runtime and binds the commands. It then creates the app, manages a ready
    // state whose recording clock is m_clock, and opens the two page clients. A runtime that
    // cannot be created aborts the fixture by exception.
    RecordingEnv() {
        auto rt = async::Runtime::create({.name = "recording-test", .threads = 2});
        if (!rt) throw std::runtime_error("runtime: " + rt.error().text);
        m_runtime = std::move(*rt);
        auto table = std::make_shared<ipc::CommandTable>();
        // Stop and reset take the expected session id as raw text, which the command parses
        // itself, so bad text becomes the command's own error.
        table->bind<ipc::Command::stop_recording>(&stop_recording_command, ipc::state<state::AppState>(),
                                                  ipc::optional_arg<std::string>("expectedSessionId"));
        table->bind<ipc::Command::force_reset_recording_state>(&force_reset_recording_state_command,
                                                               ipc::state<state::AppState>(),
                                                               ipc::optional_arg<std::string>("expectedSessionId"));
        table->bind<ipc::Command::get_recording_status>(&get_recording_status_command, ipc::state<state::AppState>());
        // Start is bound through a lambda so every start goes through launcher(). Page arguments
        // that are absent stay empty, and the handler applies its defaults, such as
        // require_injection_target true.
        table->bind<ipc::Command::start_recording>(
            [this](const ipc::CommandContext& ctx, StatePtr s, std::optional<bool> edit, std::optional<bool> realtime,
                   std::optional<bool> target) {
                StartRecordingArgs args;
                args.edit_mode = edit;
                args.require_realtime = realtime;
                args.require_injection_target = target;
                return start_recording(ctx.application(), *s, args, launcher());
            },
            ipc::state<state::AppState>(), ipc::optional_arg<bool>("editMode"),
            ipc::optional_arg<bool>("requireRealtime"), ipc::optional_arg<bool>("requireInjectionTarget"));
        // Dispatch also passes launcher(), because its start_voice action starts a session.
        table->bind<ipc::Command::dispatch_runtime_action>(
            [this](const ipc::CommandContext& ctx, StatePtr s, std::string action, std::optional<std::string> expected) {
                RuntimeActionArgs args;
                args.action = std::move(action);
                args.expected_session_id = std::move(expected);
                return dispatch_runtime_action(ctx.application(), *s, std::move(args), launcher());
            },
            ipc::state<state::AppState>(), ipc::arg<std::string>("action"),
            ipc::optional_arg<std::string>("expectedSessionId"));
        // Commands are dispatched on the fixture's runtime, the same one block() runs tasks on.
        ipc::Dispatcher dispatcher(table, m_runtime->executor());
        m_app = std::make_unique<shell::testing::TestApp>(
            [&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        m_state = state::testing::ready_state();
        // The recording clock is switched to the manual clock before anything runs, so timers and
        // timestamps move only when a test advances it.
        m_state->recording->clock.store(&m_clock);
        // A fixed wall time of 1'700'000'000'000 ms since the epoch; Draining's started_at is
        // reported in whole seconds of this clock.
        m_clock.set_wall(time::from_unix_ms(1'700'000'000'000));
        // The commands receive the state through ipc::state<AppState>, which needs the app to
        // manage it.
        if (!m_app->app().manage(m_state)) throw std::runtime_error("state not managed");
        // Only "main" may invoke the recording commands; "waveform" exists to show the refusal.
        m_main = std::make_unique<shell::testing::IpcClient>(m_app->app(), "main");
        m_overlay = std::make_unique<shell::testing::IpcClient>(m_app->app(), "waveform");
    }
    // Teardown order matters. Closing the script lets every waiting body end, and their threads
    // are awaited while the runtime still runs. Only after that do the runtime, the clients and
    // the app go.
    ~RecordingEnv() override {
        m_script.close_all();
        wait_for_session_threads();
        m_runtime->shutdown();
        m_main.reset();
        m_overlay.reset();
        m_app.reset();
    }

    // m_launcher, once a test sets it, replaces the plain script launcher for every later start,
    // including starts issued by page commands.
    SessionLauncher launcher() { return m_launcher ? m_launcher() : m_script.launcher(); }

    // Polls until no session thread is alive, then reaps the finished worker entries so their
    // slots count as free for the next start. NinthSessionThreadIsRefusedAndRolledBack shows that
    // there are eight slots.
    void wait_for_session_threads() {
        EXPECT_TRUE(eventually([&] { return !m_state->recording->audio_workers.has_live_workers(); }))
            << "a session thread is still running";
        m_state->recording->audio_workers.reap_finished();
    }
    // Waits (in real time, at most 20 s) until `pred` holds on the state.
    template <class P>
    bool eventually(P pred) {
        // Uses real time, not the manual clock: session threads and the runtime make progress on
        // their own.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last check after the limit, so a predicate that turned true during the final sleep
        // still counts.
        return pred();
    }

    // The reply value is the command's JSON, so a string result comes back quoted, as in "\"1\"".
    std::string invoke_ok(std::string_view command, std::string_view args = "{}") {
        auto reply = m_main->invoke(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << args << ": " << reply.value;
        return reply.value;
    }
    // The events of `name`, in order.
    std::vector<std::string> payloads(std::string_view name) {
        // Pumping delivers the events queued for the main page before they are read. Events
        // accumulate until clear_events is called.
        m_main->pump();
        std::vector<std::string> out;
        for (const auto& e : m_main->events(name)) out.push_back(e.payload);
        return out;
    }
    template <class T>
    T block(async::Task<T> task) {
        // Runs the task to completion on the fixture's runtime. If the task itself could not run,
        // this throws; a command's own error stays inside T.
        auto r = m_runtime->block_on(std::move(task));
        if (!r) throw std::runtime_error("task failed");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    // Copies the session record under its lock, ignoring poison so an assertion can still read it
    // after a holder failed.
    WsSessionState record() {
        return m_state->recording.with_lock_ignoring_poison(&RecordingControl::speech_session,
                                                            [](WsSessionState& r) { return r; });
    }
    RecordingState current_state() {
        return m_state->recording.with_lock_ignoring_poison(&RecordingControl::state,
                                                            [](RecordingState& s) { return s; });
    }
    // The session id holding a session slot, or nothing when the slot is empty; a slot holds an
    // (id, value) pair.
    template <class T>
    std::optional<std::uint64_t> slot_owner(SessionSlot<T>& slot) {
        auto guard = slot.lock_ignoring_poison();
        if (!*guard) return std::nullopt;
        return (*guard)->first;
    }

    // Declared first, so it is destroyed after the members declared later, such as the state that
    // points at it; m_script likewise outlives the runtime and app running lambdas bound to it.
    time::ManualClock m_clock;
    Script m_script;
    // Empty unless a test needs another runtime factory; see launcher().
    std::function<SessionLauncher()> m_launcher;
    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<shell::testing::TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<shell::testing::IpcClient> m_main;
    std::unique_ptr<shell::testing::IpcClient> m_overlay;
};

// ---------------------------------------------------------------- start

TEST_F(RecordingEnv, StartsNumberSessionsAndRefuseWhileBusy) {
    // The first session gets id 1, and a voice start leaves the state Ready.
    EXPECT_EQ(invoke_ok("start_recording"), "\"1\"");
    EXPECT_EQ(invoke_ok("get_recording_status"), R"({"type":"Ready"})");
    // Exactly one state event, carrying the session id that the status reply omits.
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT), std::vector<std::string>{R"({"type":"Ready","session_id":1})"});
    EXPECT_EQ(record().session_id, 1u);
    // With an injection target required (the default), the final-action permit starts as not_seen.
    EXPECT_EQ(record().final_action, FinalActionPermit::not_seen);
    EXPECT_EQ(slot_owner(m_state->recording->session_control), 1u);
    // The body runs on its own thread, so its options appear only after a wait.
    ASSERT_TRUE(eventually([&] { return m_script.options(1).has_value(); }));
    EXPECT_TRUE(m_script.options(1)->require_injection_target);

    // A second start finds Ready and is refused; nothing changes.
    auto refused = block(start_recording(m_app->app(), *m_state, {}, m_script.launcher()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::AppErrorKind::audio);
    // The technical text names the state the start found, here Ready.
    EXPECT_EQ(refused.error().technical_text(), "无法开始录音，当前状态: 就绪");
    auto page = m_main->invoke("start_recording");
    EXPECT_FALSE(page.ok);
    EXPECT_EQ(page.value,
              R"({"kind":"Audio","code":"audio_unavailable","message":"音频功能暂时不可用。请检查设备连接后重试。"})");
    EXPECT_EQ(record().session_id, 1u);

    {
        // Forcing Listening shows that the refusal text follows whatever state the start finds.
        auto guard = m_state->recording->state.lock();
        **guard = Listening{};
    }
    refused = block(start_recording(m_app->app(), *m_state, {}, m_script.launcher()));
    EXPECT_EQ(refused.error().technical_text(), "无法开始录音，当前状态: 监听中");

    // Recognition only: the permit starts Disabled.
    invoke_ok("force_reset_recording_state");
    EXPECT_EQ(invoke_ok("start_recording", R"({"requireInjectionTarget":false,"requireRealtime":true})"), "\"2\"");
    // No injection target is required, so the permit starts disabled instead of not_seen.
    EXPECT_EQ(record().final_action, FinalActionPermit::disabled);
    ASSERT_TRUE(eventually([&] { return m_script.options(2).has_value(); }));
    EXPECT_FALSE(m_script.options(2)->require_injection_target);
    // require_realtime passes through only because streaming is on; SessionOptions keeps it false
    // otherwise.
    EXPECT_TRUE(m_script.options(2)->require_realtime);  // streaming is on by default
}

TEST_F(RecordingEnv, FastRestartFromDrainingRevokesTheOldSession) {
    invoke_ok("start_recording");
    // Stop moves the session into Draining, and its body keeps running.
    EXPECT_EQ(invoke_ok("stop_recording"), "\"draining_started\"");
    ASSERT_TRUE(std::holds_alternative<Draining>(current_state()));
    m_main->clear_events();

    // A start during Draining is accepted. The draining session is revoked (Idle for 1) before
    // session 2 is published (Ready for 2), in that order.
    EXPECT_EQ(invoke_ok("start_recording"), "\"2\"");
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT),
              (std::vector<std::string>{R"({"type":"Idle","session_id":1})", R"({"type":"Ready","session_id":2})"}));
    // Revocation raises the old session's cancel flag, while the new session's flag stays down.
    EXPECT_TRUE(eventually([&] { return m_script.cancelled(1); }));  // its cancel hook ran
    EXPECT_FALSE(m_script.cancelled(2));
    EXPECT_EQ(record().session_id, 2u);
    EXPECT_EQ(slot_owner(m_state->recording->session_control), 2u);

    // The old session's outcome touches nothing of the new one.
    m_script.finish(1, End::error);
    ASSERT_TRUE(eventually([&] {
        return !m_state->recording->audio_workers.has_live_workers() ||
               m_state->recording->audio_workers.workers().lock_ignoring_poison()->size() == 2;
    }));
    // Real time: a wrong error event from the old thread gets up to 50 ms to appear.
    std::this_thread::sleep_for(50ms);  // a chance for a wrong error to show
    EXPECT_TRUE(payloads(RECORDING_ERROR_EVENT).empty());
    EXPECT_EQ(record().session_id, 2u);
    EXPECT_TRUE(std::holds_alternative<Ready>(current_state()));
    EXPECT_EQ(slot_owner(m_state->recording->session_control), 2u);
}

TEST_F(RecordingEnv, EditStartPublishesItsPreparation) {
    EXPECT_EQ(invoke_ok("start_recording", R"({"editMode":true})"), "\"1\"");
    // While the selection is being read the state is PreparingEdit, and the cancellation handle is
    // published in the edit-preparation slot under session 1.
    EXPECT_EQ(invoke_ok("get_recording_status"), R"({"type":"PreparingEdit"})");
    EXPECT_EQ(slot_owner(m_state->recording->edit_preparation_cancel), 1u);
    // Keeps a reference to the handle so its cancellation can still be checked after the slot is
    // emptied.
    auto preparation = m_state->recording->edit_preparation_cancel.lock_ignoring_poison()->value().second;

    // Reset while the selection is being read takes the edit-preparation road.
    EXPECT_EQ(invoke_ok("force_reset_recording_state"), "\"编辑准备已取消\"");
    EXPECT_TRUE(preparation->is_cancelled());
    EXPECT_TRUE(eventually([&] { return m_script.cancelled(1); }));
    // Both slots are emptied and the record is released; the overlay is told to reset with a null
    // payload.
    EXPECT_FALSE(slot_owner(m_state->recording->edit_preparation_cancel));
    EXPECT_FALSE(slot_owner(m_state->recording->session_control));
    EXPECT_FALSE(record().is_active());
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT).back(), R"({"type":"Idle","session_id":1})");
    EXPECT_EQ(payloads(OVERLAY_FORCE_RESET_EVENT), std::vector<std::string>{"null"});
}

TEST_F(RecordingEnv, NinthSessionThreadIsRefusedAndRolledBack) {
    // Each reset revokes its session, but the scripted body ignores its cancel flag and keeps
    // waiting. All eight threads therefore stay alive and each holds a worker slot.
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(invoke_ok("start_recording"), "\"" + std::to_string(i) + "\"");
        invoke_ok("force_reset_recording_state");
    }
    // The ninth start finds every slot taken. It is rolled back to Idle with no record and no
    // control slot, and its text becomes the runtime snapshot's last_error.
    auto refused = block(start_recording(m_app->app(), *m_state, {}, m_script.launcher()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().technical_text(), "启动录音线程失败: Audio resource still busy: 8 worker slots occupied");
    EXPECT_TRUE(std::holds_alternative<Idle>(current_state()));
    EXPECT_FALSE(record().is_active());
    EXPECT_FALSE(slot_owner(m_state->recording->session_control));
    EXPECT_EQ(runtime::current_snapshot(m_state->runtime).last_error, refused.error().technical_text());
}

// ---------------------------------------------------------------- state machine

TEST_F(RecordingEnv, StateUpdatesOfStaleSessionsAreIgnored) {
    // The counter holds the next id to issue, so storing 7 makes this start session 7.
    m_state->recording->session_counter.store(7);
    invoke_ok("start_recording");
    m_main->clear_events();

    // An update naming another session is not an error: it returns ok holding false and changes
    // nothing.
    auto stale = set_recording_state_with_session(*m_state, m_app->app(), Idle{}, 99);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    // The same session and the same state are accepted, but no event is emitted for a state that
    // did not change.
    auto again = set_recording_state_with_session(*m_state, m_app->app(), Ready{}, 7);
    EXPECT_TRUE(again && *again);
    EXPECT_TRUE(payloads(RECORDING_STATE_CHANGED_EVENT).empty());

    // 1'700'000'123'999 ms gives a started_at of 1700000123: the millisecond part is dropped.
    m_clock.set_wall(time::from_unix_ms(1'700'000'123'999));
    ASSERT_TRUE(transition_to_draining(*m_state, m_app->app(), 7, "test"));
    m_clock.set_wall(time::from_unix_ms(1'700'000'200'000));
    // A second drain of a session that is already draining keeps the first started_at and emits
    // nothing.
    ASSERT_TRUE(transition_to_draining(*m_state, m_app->app(), 7, "test"));  // already draining: kept
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT),
              std::vector<std::string>{
                  R"({"type":"Draining","data":{"started_at":1700000123,"timeout_secs":30},"session_id":7})"});
    EXPECT_EQ(invoke_ok("get_recording_status"),
              R"({"type":"Draining","data":{"started_at":1700000123,"timeout_secs":30}})");

    // Without an expected session the record is not consulted.
    auto unowned = set_recording_state_with_session(*m_state, m_app->app(), Idle{}, std::nullopt);
    EXPECT_TRUE(unowned && *unowned);
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT).back(), R"({"type":"Idle","session_id":null})");

    // A poisoned state mutex fails the update with its text.
    try {
        auto guard = m_state->recording->state.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // With the mutex poisoned, both the direct update and the page's status command fail.
    auto poisoned = set_recording_state_with_session(*m_state, m_app->app(), Ready{}, 7);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "mutex poisoned: poisoned lock: another task failed inside");
    auto status = m_main->invoke("get_recording_status");
    EXPECT_FALSE(status.ok);
    // The poison is cleared so that teardown can lock the state again.
    m_state->recording->state.clear_poison();
}

// ---------------------------------------------------------------- stop, reset, dispatch

TEST(ExpectedSessionId, ParsesTrimmedUnsignedDecimals) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> id;
        bool ok;
    };
    // Absent, empty and all-blank text mean no expected id. Digits are trimmed and may carry one
    // plus sign. 18446744073709551615 is UINT64_MAX; one more overflows and is refused, as are
    // signs alone, minus, doubled plus and inner spaces.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true}, {"", std::nullopt, true},   {" \t ", std::nullopt, true},
        {" 12 ", 12, true},                 {"+12", 12, true},           {"18446744073709551615", UINT64_MAX, true},
        {"abc", std::nullopt, false},       {"-1", std::nullopt, false}, {"+", std::nullopt, false},
        {"18446744073709551616", std::nullopt, false},                   {"1 2", std::nullopt, false},
        {"++1", std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto r = parse_expected_session_id(c.text, "invalid stop session ID: ");
        ASSERT_EQ(r.has_value(), c.ok) << c.text.value_or("<none>");
        if (c.ok) {
            EXPECT_EQ(*r, c.id);
        } else {
            // The error is the caller's prefix plus the trimmed input; for example, " -1 " becomes
            // "-1".
            EXPECT_EQ(r.error(), "invalid stop session ID: " + std::string(vk::text::trim(*c.text)));
        }
    }
}

TEST_F(RecordingEnv, StopDrainsOnceAndReportsStaleOrIdle) {
    // With no session, stop reports no_active_session and emits no event.
    EXPECT_EQ(invoke_ok("stop_recording"), "\"no_active_session\"");
    EXPECT_TRUE(payloads(RECORDING_STATE_CHANGED_EVENT).empty());

    invoke_ok("start_recording");
    m_main->clear_events();
    // Expected id 7 names no current session, so the stop is stale_ignored and nothing is drained.
    EXPECT_EQ(invoke_ok("stop_recording", R"({"expectedSessionId":"7"})"), "\"stale_ignored\"");
    EXPECT_EQ(invoke_ok("stop_recording", R"({"expectedSessionId":" 1 "})"), "\"draining_started\"");
    // Stopping again while draining reports draining_started again but adds no second state event.
    EXPECT_EQ(invoke_ok("stop_recording"), "\"draining_started\"");
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT).size(), 1u);

    // Unparsable id text is an internal error whose technical text carries the stop prefix.
    auto bad = block(stop_recording(m_app->app(), *m_state, std::string("abc")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), error::AppErrorKind::internal);
    EXPECT_EQ(bad.error().technical_text(), "invalid stop session ID: abc");
    // Reset uses its own prefix, and the text is trimmed.
    auto bad_reset = block(force_reset_recording_state(m_app->app(), *m_state, std::string(" -1 ")));
    EXPECT_EQ(bad_reset.error().technical_text(), "invalid reset session ID: -1");

    // Without a cancel sender the stop cannot reach the session: back to Idle.
    session::clear_cancel_sender_for_session(*m_state->recording, 1);
    EXPECT_EQ(invoke_ok("stop_recording"), "\"no_active_session\"");
    EXPECT_TRUE(std::holds_alternative<Idle>(current_state()));
}

TEST_F(RecordingEnv, ResetRoads) {
    // A reset with no session still emits Idle with a null session_id and tells the overlay to
    // reset.
    EXPECT_EQ(invoke_ok("force_reset_recording_state"), "\"状态已重置\"");
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT), std::vector<std::string>{R"({"type":"Idle","session_id":null})"});
    EXPECT_EQ(payloads(OVERLAY_FORCE_RESET_EVENT), std::vector<std::string>{"null"});

    invoke_ok("start_recording");
    m_main->clear_events();
    // A reset naming another session is ignored: no event of any kind, and the record is
    // untouched.
    EXPECT_EQ(invoke_ok("force_reset_recording_state", R"({"expectedSessionId":"5"})"), "\"Ignored stale reset\"");
    EXPECT_TRUE(m_main->events().empty());
    EXPECT_EQ(record().session_id, 1u);

    // Resetting the named current session emits Idle for it, releases the record and the control
    // slot, and raises the session's cancel flag.
    EXPECT_EQ(invoke_ok("force_reset_recording_state", R"({"expectedSessionId":"1"})"), "\"状态已重置\"");
    EXPECT_EQ(payloads(RECORDING_STATE_CHANGED_EVENT), std::vector<std::string>{R"({"type":"Idle","session_id":1})"});
    EXPECT_FALSE(record().is_active());
    EXPECT_FALSE(slot_owner(m_state->recording->session_control));
    EXPECT_TRUE(eventually([&] { return m_script.cancelled(1); }));
    // The runtime snapshot no longer names a session.
    EXPECT_FALSE(runtime::current_snapshot(m_state->runtime).session_id);
}

TEST_F(RecordingEnv, DispatchMapsActions) {
    // start_voice answers with the new session id as text, no stop outcome and a snapshot. Only
    // reply prefixes are compared, because the snapshot holds more fields.
    auto started = invoke_ok("dispatch_runtime_action", R"({"action":"start_voice"})");
    EXPECT_EQ(started.rfind(R"({"session_id":"1","stop_outcome":null,"snapshot":{)", 0), 0u) << started;
    // stop_active reports the stop outcome and no session id, and the snapshot's phase is
    // draining.
    auto stopped = invoke_ok("dispatch_runtime_action", R"({"action":"stop_active"})");
    EXPECT_EQ(stopped.rfind(R"({"session_id":null,"stop_outcome":"draining_started","snapshot":{)", 0), 0u)
        << stopped;
    EXPECT_NE(stopped.find(R"("phase":"draining")"), std::string::npos) << stopped;
    auto reset = invoke_ok("dispatch_runtime_action", R"({"action":"force_reset"})");
    EXPECT_EQ(reset.rfind(R"({"session_id":null,"stop_outcome":null,"snapshot":{)", 0), 0u) << reset;

    // Action names match exactly: "start" and a capitalized "Start_voice" are config errors that
    // name the action.
    for (const char* action : {"start", "Start_voice"}) {
        RuntimeActionArgs args;
        args.action = action;
        auto r = block(dispatch_runtime_action(m_app->app(), *m_state, args, m_script.launcher()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::AppErrorKind::config);
        EXPECT_EQ(r.error().technical_text(), std::string("Unknown runtime action: ") + action);
    }
}

TEST_F(RecordingEnv, OtherWindowsAreRefusedBeforeTheirArguments) {
    // The window check comes before argument parsing. dispatch_runtime_action gets "{}" without
    // its required action and still gets the window refusal, not an argument error.
    for (const char* command :
         {"start_recording", "stop_recording", "dispatch_runtime_action", "force_reset_recording_state",
          "get_recording_status"}) {
        auto reply = m_overlay->invoke(command, "{}");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value,
                  "\"command `" + std::string(command) + "` is not allowed from window `waveform`\"");
    }
    // None of the refused starts created a session.
    EXPECT_FALSE(record().is_active());
}

// ---------------------------------------------------------------- outcomes

TEST_F(RecordingEnv, NormalEndKeepsAnAuthorizedPermitAndRevokesOtherwise) {
    invoke_ok("start_recording");
    // The body grants the permit before ending normally.
    m_script.finish(1, End::ok_authorized);
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Idle>(current_state()); }));
    wait_for_session_threads();
    // A session that ended with an authorized permit keeps its record, so the final action can
    // still use it.
    EXPECT_TRUE(record().is_active_for(1));
    EXPECT_EQ(record().final_action, FinalActionPermit::authorized);

    invoke_ok("force_reset_recording_state");
    invoke_ok("start_recording");
    // The second session ends normally without a permit. It is revoked, its slot is cleared, its
    // cancel flag is raised and no error is reported.
    m_script.finish(2, End::ok);
    wait_for_session_threads();
    EXPECT_TRUE(std::holds_alternative<Idle>(current_state()));
    EXPECT_FALSE(record().is_active());
    EXPECT_FALSE(slot_owner(m_state->recording->session_control));
    EXPECT_TRUE(m_script.cancelled(2));  // its workers were told to stop
    EXPECT_TRUE(payloads(RECORDING_ERROR_EVENT).empty());
}

TEST_F(RecordingEnv, FailedCurrentSessionsAreRevokedAndReported) {
    struct Case {
        const char* name;
        End end;
        bool runtime_fails;
        const char* error;
    };
    // Each expected error JSON is a prefix completed by the session id and a closing brace. error
    // becomes mic_permission_denied; the thrown fault and a runtime that cannot be built both
    // become recording_internal.
    const Case cases[] = {
        {"error", End::error, false,
         R"({"code":"mic_permission_denied","message":"没有麦克风权限。请在系统设置中允许 Vellumkey 使用麦克风。","session_id":)"},
        {"fault", End::fault, false,
         R"({"code":"recording_internal","message":"语音输入暂时无法使用。请重新尝试。","session_id":)"},
        {"runtime", End::ok, true,
         R"({"code":"recording_internal","message":"语音输入暂时无法使用。请重新尝试。","session_id":)"},
    };
    // Sessions are numbered 1, 2 and 3 in case order, because each case starts exactly one
    // session.
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        ++id;
        // The runtime factory fails with a spawn error, so even the scripted ok end does not spare
        // the session a report.
        if (c.runtime_fails) {
            // m_launcher stays set after this, but this is the last case, so no other start uses
            // it.
            m_launcher = [this] {
                return m_script.launcher(
                    [](const std::string&) -> Result<std::unique_ptr<async::Runtime>> {
                        return fail("spawn", "Resource temporarily unavailable");
                    });
            };
        }
        m_main->clear_events();
        invoke_ok("start_recording");
        m_script.finish(id, c.end);
        wait_for_session_threads();
        EXPECT_EQ(payloads(RECORDING_ERROR_EVENT), std::vector<std::string>{c.error + std::to_string(id) + "}"})
            << c.name;
        EXPECT_TRUE(std::holds_alternative<Idle>(current_state())) << c.name;
        EXPECT_FALSE(record().is_active()) << c.name;
        EXPECT_FALSE(slot_owner(m_state->recording->session_control)) << c.name;
        // last_error carries the user-facing message, not the technical text.
        EXPECT_EQ(runtime::current_snapshot(m_state->runtime).last_error,
                  std::string(c.end == End::error ? "没有麦克风权限。请在系统设置中允许 Vellumkey 使用麦克风。"
                                                  : "语音输入暂时无法使用。请重新尝试。"))
            << c.name;
    }
}

// ---------------------------------------------------------------- permit and done signal

TEST_F(RecordingEnv, PermitExpiresOnlyPastItsTime) {
    invoke_ok("start_recording");
    // The permit is stamped with the manual clock's current time, the same clock the expiry task
    // waits on.
    const time::Instant at = m_clock.now();
    (void)m_state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        r.snapshot = WsConfigSnapshot{};
        r.snapshot->session_id = 1;
        r.final_action = FinalActionPermit::authorized;
        r.authorized_at = at;
    });
    // Scheduling starts a task that sleeps on the manual clock; wait_for_pending confirms it is
    // waiting before time moves.
    schedule_final_action_expiry(m_app->app(), 1);
    ASSERT_TRUE(m_clock.wait_for_pending(1));
    // Advancing exactly 10 s lands on the permit's end, so the permit still holds and the task
    // waits again.
    m_clock.advance(10s);
    // Exactly 10 s: still valid, the task waits until just past the end.
    ASSERT_TRUE(eventually([&] { return m_clock.pending() == 1; }));
    EXPECT_EQ(record().final_action, FinalActionPermit::authorized);
    // One nanosecond past the end, the permit becomes disabled and the snapshot is dropped, but
    // the record stays active for session 1.
    m_clock.advance(1ns);
    ASSERT_TRUE(eventually([&] { return record().final_action == FinalActionPermit::disabled; }));
    EXPECT_FALSE(record().snapshot);
    EXPECT_TRUE(record().is_active_for(1));

    // An expiry that starts late still ends the permit at its own time.
    (void)m_state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        r.snapshot = WsConfigSnapshot{};
        r.snapshot->session_id = 1;
        r.final_action = FinalActionPermit::authorized;
        r.authorized_at = m_clock.now();
    });
    m_clock.advance(10s + 1ns);
    // The deadline comes from authorized_at, not from when the task starts, so the permit ends
    // without any further advance.
    schedule_final_action_expiry(m_app->app(), 1);
    ASSERT_TRUE(eventually([&] { return record().final_action == FinalActionPermit::disabled; }));

    // The end of an attempt clears only a consumed permit.
    finish_final_action_attempt_locked(*m_state, m_app->app(), 1);
    EXPECT_TRUE(record().is_active_for(1));
    (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                       [](WsSessionState& r) { r.final_action = FinalActionPermit::consumed; });
    // The permit is consumed, but the attempt names session 2, so it is ignored.
    finish_final_action_attempt_locked(*m_state, m_app->app(), 2);
    EXPECT_TRUE(record().is_active_for(1));
    // A consumed permit for the current session releases the record and returns the state to Idle.
    finish_final_action_attempt_locked(*m_state, m_app->app(), 1);
    EXPECT_FALSE(record().is_active());
    EXPECT_TRUE(std::holds_alternative<Idle>(current_state()));
}

TEST_F(RecordingEnv, DoneSignalReachesOnlyTheCurrentSession) {
    // Both slots are set as owned by session 4; the done channel is bounded, so try_recv shows
    // whether a signal arrived.
    auto [done_tx, done_rx] = async::bounded<std::monostate>(10);
    auto [fatal_tx, fatal_rx] = async::unbounded<error::ReportableError>();
    **m_state->recording->done.lock() = std::pair{std::uint64_t{4}, done_tx};
    **m_state->recording->fatal_error.lock() = std::pair{std::uint64_t{4}, fatal_tx};

    // A done notice for session 3 sends nothing and leaves the fatal-error slot in place.
    block(notify_recording_done(m_app->app(), "stt_final", 3));
    EXPECT_FALSE(done_rx.try_recv());
    EXPECT_EQ(slot_owner(m_state->recording->fatal_error), 4u);

    // For session 4 the done signal is delivered and the fatal-error slot is cleared, while the
    // done slot is kept.
    block(notify_recording_done(m_app->app(), "stt_final", 4));
    EXPECT_TRUE(done_rx.try_recv());
    EXPECT_FALSE(slot_owner(m_state->recording->fatal_error));
    EXPECT_EQ(slot_owner(m_state->recording->done), 4u);
}

// ---------------------------------------------------------------- release guard

// A session started by a shortcut is stopped by the recording side when the
// hotkey engine reports the key event that should end it and the page sends
// no stop in time: the page's own wait for a short press in hold mode (800 ms
// from the press) and a second's grace.
TEST_F(RecordingEnv, AnUnansweredStoppingKeyEventStopsTheSessionAfterItsGrace) {
    using config::HotkeyMode;
    // The defaults describe a stamped hold-mode voice session whose key is released 1800 ms after
    // the press, with no answer from the page. When guard is unset, either no timer arms at all or
    // the page's answer disarms it in time.
    struct Case {
        const char* name;
        bool edit = false;
        std::optional<HotkeyMode> mode = HotkeyMode::Hold;
        bool stamped = true;                // the start carries its press's time stamp
        std::string key = "unified";        // the hotkey id of the reported event
        std::string action = "released";    // ... and its action
        double after_ms = 1800;             // its time stamp − the press's time stamp
        bool during_start = false;          // reported while the start was on its way
        bool page_stops = false;            // the page's stop comes 500 ms after the event
        bool stop_names_other = false;      // ... naming another session
        bool preparing = false;             // the edit still prepares at the event ...
        bool prepared_later = false;        // ... and records before the guard's end
        std::optional<std::chrono::milliseconds> guard = std::nullopt;  // the guard's stop, from the event
        bool resets = false;                // the guard resets the session, as the page would, instead
    };
    // Only a hold-mode release waits out the page's short-press window first: released at 300 ms,
    // 500 ms of the 800 ms remain, plus the 1 s grace, giving 1500 ms. Cancels, Enter and toggle
    // presses get the 1 s grace alone, even at 300 ms.
    const Case cases[] = {
        {.name = "voice, long hold", .guard = 1000ms},
        {.name = "voice, short hold: the page's own wait first", .after_ms = 300, .guard = 1500ms},
        {.name = "the page stops in time", .page_stops = true},
        {.name = "a stop for another session is no answer", .page_stops = true, .stop_names_other = true,
         .guard = 1000ms},
        {.name = "released while the start was on its way", .during_start = true, .guard = 1000ms},
        {.name = "edit key", .edit = true, .key = "edit", .guard = 1000ms},
        {.name = "a start without a shortcut press", .stamped = false},
        {.name = "another shortcut released", .key = "edit"},
        {.name = "the release of an earlier press", .after_ms = -5},
        {.name = "hold mode: another press is the page's reset", .action = "pressed"},
        {.name = "voice key cancelled: stopped at once", .action = "cancelled", .after_ms = 300, .guard = 1000ms},
        {.name = "edit key cancelled: the page gives the edit up", .edit = true, .key = "edit", .action = "cancelled"},
        {.name = "Enter", .key = "enter", .action = "pressed", .guard = 1000ms},
        {.name = "toggle mode: the release", .mode = HotkeyMode::Toggle},
        {.name = "toggle mode: the stop press", .mode = HotkeyMode::Toggle, .action = "pressed", .after_ms = 300,
         .guard = 1000ms},
        {.name = "toggle mode: the stop press while the start was on its way", .mode = HotkeyMode::Toggle,
         .action = "pressed", .during_start = true, .guard = 1000ms},
        {.name = "toggle mode: the page stops in time", .mode = HotkeyMode::Toggle, .action = "pressed",
         .page_stops = true},
        {.name = "toggle mode: the press that started it", .mode = HotkeyMode::Toggle, .action = "pressed",
         .after_ms = 0, .during_start = true},
        {.name = "toggle mode, edit key", .edit = true, .mode = HotkeyMode::Toggle, .key = "edit",
         .action = "pressed", .guard = 1000ms},
        {.name = "toggle mode, edit session: the voice key's press", .edit = true, .mode = HotkeyMode::Toggle,
         .action = "pressed", .guard = 1000ms},
        {.name = "toggle mode: Enter", .mode = HotkeyMode::Toggle, .key = "enter", .action = "pressed",
         .guard = 1000ms},
        // The page does not stop an edit that still prepares: the voice key resets it, the edit key and Enter
        // finish it.
        {.name = "toggle mode, edit session: the voice key's press while it prepares", .edit = true,
         .mode = HotkeyMode::Toggle, .action = "pressed", .preparing = true, .guard = 1000ms, .resets = true},
        {.name = "toggle mode, edit session: the voice key's press while it prepares, recording since", .edit = true,
         .mode = HotkeyMode::Toggle, .action = "pressed", .preparing = true, .prepared_later = true, .guard = 1000ms,
         .resets = true},
        {.name = "toggle mode, edit session: the voice key's press while it prepares, the page resets in time",
         .edit = true, .mode = HotkeyMode::Toggle, .action = "pressed", .page_stops = true, .preparing = true},
        {.name = "toggle mode, edit key pressed while it prepares", .edit = true, .mode = HotkeyMode::Toggle,
         .key = "edit", .action = "pressed", .preparing = true, .guard = 1000ms},
        {.name = "toggle mode, edit session: Enter while it prepares", .edit = true, .mode = HotkeyMode::Toggle,
         .key = "enter", .action = "pressed", .preparing = true, .guard = 1000ms},
    };
    // The base press time in ms; each case adds 60 s so that no case's events can be taken for
    // another case's.
    double pressed_at = 1'700'000'000'000.0;
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pressed_at += 60'000;  // every case is a new press
        // Captures the log lines of the case, so the guard's stop, reset and disarm messages can
        // be checked.
        log::ScopedCapture capture;
        // The event's time stamp is the press time plus after_ms; a negative offset makes it older
        // than the press.
        const auto release = [&] { note_hotkey_event(m_app->app(), c.key, c.action, pressed_at + c.after_ms); };
        if (c.during_start) release();
        // The manual clock does not move between the event and the start, so this is the event's
        // time on the recording clock, and the guard's timer is measured from it.
        const time::Instant released_at = m_clock.now();
        StartRecordingArgs args;
        args.edit_mode = c.edit;
        args.gesture_hotkey_mode = c.mode;
        // Without a stamp the start is not tied to a shortcut press, and no guard may arm.
        if (c.stamped) args.hotkey_timestamp_ms = pressed_at;
        auto started = block(start_recording(m_app->app(), *m_state, args, launcher()));
        ASSERT_TRUE(started) << started.error().debug_text();
        id = std::stoull(*started);
        // A voice session is moved to Listening as if it were recording, while a preparing edit
        // stays PreparingEdit.
        if (!c.preparing) **m_state->recording->state.lock() = Listening{};
        if (!c.during_start) release();
        // The edit starts recording after the event but before the guard's end.
        if (c.prepared_later) **m_state->recording->state.lock() = Listening{};
        const bool listening = !c.preparing || c.prepared_later;

        if (c.guard) {
            // Exactly one timer, due at the event's time plus the expected guard.
            ASSERT_TRUE(m_clock.wait_for_pending(1));
            EXPECT_EQ(m_clock.next_deadline(), released_at + *c.guard) << "the guard's timer";
            // A stop naming another session 500 ms in is stale and leaves the guard armed.
            if (c.stop_names_other) {
                m_clock.advance(500ms);
                EXPECT_EQ(block(stop_recording(m_app->app(), *m_state, std::to_string(id + 100))).value(),
                          StopRecordingOutcome::stale_ignored);
            }
            // One millisecond early, the state is still what the case left.
            m_clock.advance_to(released_at + *c.guard - 1ms);
            EXPECT_EQ(std::holds_alternative<Listening>(current_state()), listening);
            EXPECT_EQ(std::holds_alternative<PreparingEdit>(current_state()), !listening);
            m_clock.advance(1ms);
            // The log names the session's shortcut, edit for edit sessions and unified otherwise,
            // even when Enter or the other key triggered it.
            const char* shortcut = c.edit ? "edit" : "unified";
            // An edit that was still preparing when the voice key was pressed is reset by the
            // guard, as the page would do, even if it has been recording since.
            if (c.resets) {
                ASSERT_TRUE(eventually([&] { return std::holds_alternative<Idle>(current_state()); }))
                    << state_debug_text(current_state());
                ASSERT_TRUE(eventually([&] {
                    return capture.sink().contains(fmt::format("由录音端自行重置: session={} shortcut={}", id, shortcut));
                }));
                EXPECT_FALSE(record().is_active());
                EXPECT_FALSE(capture.sink().contains("由录音端自行停止"));
            } else {
                ASSERT_TRUE(eventually([&] { return std::holds_alternative<Draining>(current_state()); }))
                    << state_debug_text(current_state());
                EXPECT_TRUE(capture.sink().contains(fmt::format("由录音端自行停止: session={} shortcut={}", id, shortcut)));
            }
        } else if (c.page_stops) {
            // The page answers 500 ms after the event: with a reset naming the session for a
            // preparing edit, and with a plain stop otherwise.
            ASSERT_TRUE(m_clock.wait_for_pending(1));
            m_clock.advance(500ms);
            if (c.preparing) {
                EXPECT_EQ(block(force_reset_recording_state(m_app->app(), *m_state, std::to_string(id))).value(),
                          "编辑准备已取消");
            } else {
                EXPECT_EQ(block(stop_recording(m_app->app(), *m_state, std::nullopt)).value(),
                          StopRecordingOutcome::draining_started);
            }
            // From here only the disarmed guard keeps the session from being stopped.
            **m_state->recording->state.lock() = Listening{};
            // Three seconds is past every guard time in the table; the disarm line and the
            // unchanged Listening state show the guard ended without acting.
            m_clock.advance(3s);
            ASSERT_TRUE(eventually([&] { return capture.sink().contains(fmt::format("守护已解除: session={}", id)); }));
            EXPECT_TRUE(std::holds_alternative<Listening>(current_state()));
            EXPECT_FALSE(capture.sink().contains("由录音端自行停止"));
        } else {
            // The waiting-for-the-page log line never appears, and no timer is pending.
            EXPECT_FALSE(capture.sink().contains("等待页面停止录音")) << "never armed";
            EXPECT_EQ(m_clock.pending(), 0u) << "no timer";
        }
        // Each case ends its session and waits for its thread; otherwise leftover bodies would
        // fill the eight worker slots long before the table ends.
        block(force_reset_recording_state(m_app->app(), *m_state, std::nullopt)).value();
        m_script.finish(id, End::ok);
        wait_for_session_threads();
    }
}

// The recording clock, reporting each reading taken on a thread that asks for it.
class ObservedClock final : public time::Clock {
public:
    // Wraps the manual clock, and every call forwards to it.
    explicit ObservedClock(time::ManualClock& clock) : m_clock(clock) {}
    // A per-thread hook run at each now() reading. Only the thread under test sets it, so readings
    // taken on other threads are unaffected.
    static thread_local std::function<void()> on_now;

    [[nodiscard]] time::Instant now() const override {
        if (on_now) on_now();
        return m_clock.now();
    }
    [[nodiscard]] time::WallInstant wall_now() const override { return m_clock.wall_now(); }
    [[nodiscard]] int utc_offset_at(time::WallInstant at) const override { return m_clock.utc_offset_at(at); }
    void sleep_until(time::Instant deadline) override { m_clock.sleep_until(deadline); }
    // Hands out the wrapped manual clock, so code asking for a manual clock gets the one the test
    // advances.
    [[nodiscard]] time::ManualClock* as_manual() noexcept override { return &m_clock; }

private:
    time::ManualClock& m_clock;
};
thread_local std::function<void()> ObservedClock::on_now;

// The guard's lock ranks after the recording state's: the guard never waits
// for the state while it holds its own. Here another thread takes the state
// while the key event's thread holds the guard (it reads the clock there).
TEST_F(RecordingEnv, TheReleaseGuardNeverWaitsForTheRecordingStateUnderItsLock) {
    const double pressed_at = 1'700'000'000'000.0;
    StartRecordingArgs args;
    args.gesture_hotkey_mode = config::HotkeyMode::Toggle;
    args.hotkey_timestamp_ms = pressed_at;
    // A toggle-mode start stamped with its press and moved to Listening, so a later voice-key
    // press arms the guard.
    auto started = block(start_recording(m_app->app(), *m_state, args, launcher()));
    ASSERT_TRUE(started) << started.error().debug_text();
    const std::uint64_t id = std::stoull(*started);
    **m_state->recording->state.lock() = Listening{};

    // The voice key's stop press: whether an edit still prepares decides
    // what the guard does.
    ObservedClock observed(m_clock);
    // The recording side now reads the observed clock; it is swapped back after the join, before
    // `observed` goes out of scope.
    m_state->recording->clock.store(&observed);
    std::atomic<bool> under_guard{false};
    std::atomic<bool> go{false};
    std::atomic<bool> noted{false};
    std::thread key([&] {
        // The first reading on the key thread, which the test takes as the one under the guard's
        // lock, parks until go; later readings pass straight through.
        ObservedClock::on_now = [&] {
            if (under_guard.exchange(true)) return;
            while (!go.load()) std::this_thread::sleep_for(1ms);
        };
        note_hotkey_event(m_app->app(), "unified", "pressed", pressed_at + 1800);
        ObservedClock::on_now = nullptr;
        noted = true;
    });
    // Once the key thread is parked under the guard's lock, this thread takes the recording state
    // and only then lets it go on.
    ASSERT_TRUE(eventually([&] { return under_guard.load(); })) << "the event is noted under the guard's lock";
    {
        auto held = m_state->recording->state.lock();
        go = true;
        // If the guard waited for the state under its own lock, the key thread could not finish
        // while this lock is held. eventually then fails after 20 s instead of hanging, and the
        // lock is dropped at the end of the block.
        EXPECT_TRUE(eventually([&] { return noted.load(); })) << "the guard waited for the state under its lock";
    }
    key.join();
    // The press was still noted, and it armed a timer.
    EXPECT_TRUE(m_clock.wait_for_pending(1)) << "the guard armed";
    m_state->recording->clock.store(&m_clock);
    block(force_reset_recording_state(m_app->app(), *m_state, std::nullopt)).value();
    m_script.finish(id, End::ok);
    wait_for_session_threads();
}

TEST(ReleaseGuardWait, CoversThePagesOwnWaitThenTheGrace) {
    using session::release_guard_wait;
    // In these examples the wait is what remains of 800 ms after the press, never below zero, plus
    // 1 s. Held 1800 ms leaves nothing, so 1 s; held 300 ms gives 500 + 1000 = 1500 ms; held 0.5
    // ms gives 799.5 + 1000 = 1799.5 ms, so fractions of a millisecond are kept.
    EXPECT_EQ(release_guard_wait(1000, 2800), time::Duration(1s));
    EXPECT_EQ(release_guard_wait(1000, 1800), time::Duration(1s)) << "held exactly 800 ms";
    EXPECT_EQ(release_guard_wait(1000, 1300), time::Duration(1500ms));
    EXPECT_EQ(release_guard_wait(1000, 1000), time::Duration(1800ms));
    EXPECT_EQ(release_guard_wait(1000, 1000.5), time::Duration(1799500us));
}

TEST(BuildWsConfigSnapshot, FillsTheDerivedFields) {
    state::ProcessingSettings processing;
    processing.correction_mode = "custom";
    processing.custom_style_description = "formal";
    processing.revision = 4;
    state::DictionarySettings dictionary;
    dictionary.words = {"a", "b"};
    dictionary.revision = 2;
    // With streaming off the format is wav and the sample rate is 16000; voice mode gives
    // edit_mode false and no pending edit context.
    auto s = session::build_ws_config_snapshot(9, processing, dictionary, "", std::nullopt, std::nullopt, false, false,
                                               transport::protocol::SessionMode::voice, true);
    EXPECT_EQ(s.audio_format, "wav");
    EXPECT_EQ(s.sample_rate, 16000u);
    EXPECT_FALSE(s.edit_mode);
    EXPECT_FALSE(s.edit_context_pending);
    EXPECT_TRUE(s.require_injection_target);
    // The processing revision is kept on the snapshot but is not part of the config message, which
    // carries the dictionary revision instead.
    EXPECT_EQ(s.processing_revision, 4u);
    EXPECT_EQ(s.user_words, dictionary.words);
    // The message's keys come out in alphabetical order, with absent optionals as null and type
    // "config".
    EXPECT_EQ(s.config_message(),
              R"({"audio_format":"wav","correction_mode":"custom","custom_style_description":"formal",)"
              R"("dictionary_revision":2,"edit_mode":false,"input_context":"","mode":"voice","original_text":null,)"
              R"("require_realtime":false,"sample_rate":16000,"selection_metadata":null,"session_id":9,)"
              R"("streaming_enabled":false,"type":"config","user_words":["a","b"]})");
}

}  // namespace
}  // namespace vk::recording
