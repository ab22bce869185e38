// Display requests through the application's overlay commands, with a renderer
// double on the "waveform" window: the overlay's clock is a manual one, moved
// only while a request waits on it.
#include "app/command_bindings.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "overlay_window/state.hpp"
#include "recording/session/overlay.hpp"
#include "runtime/coordinator.hpp"
#include "settings/test_support.hpp"
#include "window/display.hpp"
#include "window/renderer_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace vk::app {
namespace {

using namespace std::chrono_literals;
using shell::testing::IpcClient;
using shell::testing::IpcReply;
using window::OverlayDisplayCompleted;
using window::OverlayDisplayScope;
using window::OverlayDisplayRequestError;
using DisplayResult = Result<OverlayDisplayCompleted, OverlayDisplayRequestError>;

// Both bind steps must succeed. Because && short-circuits, the session commands are not bound if
// the window commands fail.
bool bind_all(ipc::CommandTable& t) { return bind_overlay_window_commands(t) && bind_overlay_session_commands(t); }

// The overlay page as the protocol wants it, driven by the test.
class Renderer {
public:
    // Each Renderer owns one IPC client on the "waveform" window. The token identifies the page to
    // the begin, ready and confirm commands.
    explicit Renderer(shell::App& app, std::string token) : m_page(std::make_unique<IpcClient>(app, "waveform")), m_token(std::move(token)) {}
    IpcClient& page() { return *m_page; }
    // A new document in a rebuilt window: a new connection and token.
    void reload(shell::App& app, std::string token) {
        m_page = std::make_unique<IpcClient>(app, "waveform");
        m_token = std::move(token);
        // Paint revisions restart at 0 for the new document's session.
        m_revision = 0;
    }
    std::uint64_t begin() {
        auto reply = m_page->invoke("begin_overlay_window_session", fmt::format(R"({{"request":{{"rendererToken":"{}"}}}})", m_token));
        EXPECT_TRUE(reply.ok) << reply.value;
        // The session's epoch is read from the reply and kept for ready and paint. The tests
        // expect 1 for the first session.
        m_epoch = json::parse<window::OverlayWindowSessionStarted>(reply.value)->epoch;
        return m_epoch;
    }
    std::string ready() {
        // Ready uses the positional form [token, epoch]. The raw reply is returned so tests can
        // compare it, e.g. {"epoch":1,"status":"ready"}.
        return m_page->invoke("mark_overlay_renderer_ready", fmt::format(R"({{"request":["{}",{}]}})", m_token, m_epoch)).value;
    }
    // Shows the overlay for the demand and acknowledges its paint.
    std::string paint(const window::OverlayDisplayDemand& d) {
        // Each paint takes the next revision (0, 1, 2, …), so revisions are not reused within one
        // session.
        const std::uint64_t revision = m_revision++;
        const std::string r = fmt::format(
            R"({{"request":{{"epoch":{},"revision":{},"visible":true,"sizeClass":"compact","anchorMode":"fixed","position":"bottom"}}}})",
            m_epoch, revision);
        // Runs the three window steps that precede a paint confirmation; validate and activate are
        // not called here.
        for (const char* step : {"quiesce_overlay_window_state", "prepare_overlay_window_state", "present_overlay_window_state"}) {
            auto reply = m_page->invoke(step, r);
            EXPECT_TRUE(reply.ok) << step << ": " << reply.value;
        }
        // The confirmation is positional: token, epoch, revision, the demand's request id, then 0.
        // The painter stores the reply as last_ack.
        return m_page->invoke("confirm_overlay_display_painted",
                              fmt::format(R"({{"request":["{}",{},{},{},0]}})", m_token, m_epoch, revision, d.request_id))
            .value;
    }
    std::vector<window::OverlayDisplayDemand> demands() {
        std::vector<window::OverlayDisplayDemand> out;
        // Returns every "overlay-display-request" event received so far, in order. Earlier demands
        // reappear on each call until clear_events, which is why the painter deduplicates by
        // request id.
        for (const auto& e : m_page->events("overlay-display-request"))
            out.push_back(*json::parse<window::OverlayDisplayDemand>(e.payload));
        return out;
    }
    [[nodiscard]] std::uint64_t epoch() const { return m_epoch; }

private:
    std::unique_ptr<IpcClient> m_page;
    std::string m_token;
    std::uint64_t m_epoch = 0;
    std::uint64_t m_revision = 0;
};

// Members are initialised in declaration order: the clock exists before env is built, the overlay
// hookup runs after env, and the renderer connects last. The clock is also destroyed after env,
// which stores a pointer to it.
struct DisplayEnv {
    time::ManualClock clock;
    settings::testing::SettingsEnv env{bind_all};
    // The overlay's requests wait on the manual clock and run on the test's runtime.
    bool overlay_on_test_time = [this] {
        env.state()->overlay->clock.store(&clock);
        *env.state()->overlay->executor.lock_ignoring_poison() = async::BoxedExecutor(env.runtime().executor());
        return true;
    }();
    Renderer renderer{env.app(), "renderer-a"};

    // Runs the request to its end: the main loop is pumped, `tick` acts as the
    // page, and time moves only while something waits on the overlay's clock.
    template <class T>
    T drive(async::JoinHandle<T>& handle, const std::function<void()>& tick = {}) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        // A 60-second wall-clock limit ends a stuck request, and the expectation after the loop
        // records the failure.
        while (!handle.is_finished() && std::chrono::steady_clock::now() < limit) {
            renderer.page().pump();
            if (tick) tick();
            // Manual time moves in 10ms steps only while something waits on the clock; otherwise
            // the thread yields so runtime tasks can run. For example, a 3000ms wait takes 300
            // passes that find a waiter.
            if (clock.pending() > 0) clock.advance(10ms);
            else std::this_thread::yield();
        }
        EXPECT_TRUE(handle.is_finished());
        return *handle.wait();
    }
    // The same, until `done` holds.
    void drive_until(const std::function<bool()>& done, const std::function<void()>& tick = {}) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            renderer.page().pump();
            if (tick) tick();
            if (clock.pending() > 0) clock.advance(10ms);
            else std::this_thread::yield();
        }
        EXPECT_TRUE(done());
    }
    // Spawns request_overlay_display on the test runtime with a default ttl of 2000. The handle
    // finishes when the request reaches its result.
    async::JoinHandle<DisplayResult> request(OverlayDisplayScope scope, std::uint64_t ttl = 2000) {
        return env.runtime().spawn(window::request_overlay_display(scope, env.app(), *env.state(), ttl));
    }
    // The page: a rebuilt window's new document begins its session and reports
    // ready; every demand is painted once, as it arrives.
    std::function<void()> painter() {
        // The set lives behind the captured shared_ptr, so copies of this painter share which
        // request ids were painted. Each call rereads all demands and paints only ids not seen
        // before.
        return [this, painted = std::make_shared<std::set<std::uint64_t>>()] {
            if (renderer.page().closed()) {
                // A closed page means its window was rebuilt. The renderer reconnects with token
                // renderer-1, renderer-2 and so on, then begins a session and reports ready.
                renderer.reload(env.app(), fmt::format("renderer-{}", ++reloads));
                (void)renderer.begin();
                (void)renderer.ready();
            }
            for (const auto& d : renderer.demands()) {
                if (painted->insert(d.request_id).second) last_ack = renderer.paint(d);
            }
        };
    }
    int reloads = 0;
    void start_session(std::uint64_t session) {
        // Applies SessionStarting inline, so the runtime state shows the session starting before
        // any request for it is spawned.
        runtime::apply_runtime_event_inline(env.app(), env.state()->runtime, runtime::SessionStarting{session});
    }
    std::string last_ack;
};


TEST(OverlayDisplay, APreviewIsPaintedAndARuntimeDemandSupersedesTheNext) {
    log::ScopedCapture capture(log::Level::info);
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");

    auto preview = e.request(OverlayDisplayScope::preview());
    // The preview uses the default ttl of 2000 and is painted as soon as its demand arrives.
    DisplayResult done = e.drive(preview, e.painter());
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_EQ(json::write(*done), R"({"requestId":1,"epoch":1,"revision":0,"recoveryCount":0})");
    EXPECT_NE(e.last_ack.find(R"("status":"accepted","scaleGeneration":0)"), std::string::npos) << e.last_ack;
    for (const char* line : {"stage=request_begin kind=Preview session=None",
                             "stage=requested request_id=1 epoch=1 kind=Preview recovery_count=0",
                             "stage=painted request_id=1 epoch=1 revision=0 recovery_count=0",
                             "stage=request_terminal terminal=completed kind=Preview session=None request_id=1 epoch=1 "
                             "revision=0 recovery_count=0"})
        EXPECT_TRUE(capture.sink().contains(line)) << line;

    e.start_session(5);
    // A runtime request for session 5 with ttl 0; the demand the page receives carries that
    // session and ttl.
    auto runtime_demand = e.request(OverlayDisplayScope::runtime(5), 0);
    done = e.drive(runtime_demand, e.painter());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->request_id, 2u);
    EXPECT_EQ(e.renderer.demands().back().session_id, 5u);
    EXPECT_EQ(e.renderer.demands().back().ttl_ms, 0u);

    auto late = e.request(OverlayDisplayScope::preview());
    // No painter is given, yet the late preview still ends: it is refused as superseded by the
    // runtime phase of session 5.
    done = e.drive(late);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "OVERLAY_REQUEST_SUPERSEDED");
    EXPECT_EQ(done.error().message,
              "overlay Preview request was superseded by runtime phase starting session Some(5)");
}

// The recording start's demand, as the program hands it over: a detached runtime
// demand that never reports back, and nothing at all with the overlay off.
TEST(OverlayDisplay, TheRecordingsHookShowsTheOverlayForItsSessionOnlyWhileTheOverlayIsOn) {
    log::ScopedCapture capture(log::Level::info);
    DisplayEnv e;
    // The hook is called the way the recording start calls it, with no handle to await, so
    // completion is detected from the terminal log line.
    const recording::session::OverlayDemandHook demand = overlay_runtime_demand();
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");

    e.start_session(7);
    demand(e.env.app(), *e.env.state(), 7);
    const std::string completed = "stage=request_terminal terminal=completed kind=Runtime session=Some(7) request_id=1";
    e.drive_until([&] { return capture.sink().contains(completed); }, e.painter());
    ASSERT_TRUE(capture.sink().contains(completed));
    EXPECT_EQ(e.renderer.demands().back().session_id, 7u);

    auto config = config::AppConfig::default_record();
    config.overlay_enabled = false;
    e.env.write_config(config);
    // Old demands are cleared, so an empty list afterwards shows that no demand was sent for
    // session 8.
    e.renderer.page().clear_events();
    e.start_session(8);
    demand(e.env.app(), *e.env.state(), 8);
    // Waiting until no tasks are live lets any work the hook spawned finish before the emptiness
    // checks.
    e.drive_until([&] { return e.env.runtime().live_tasks() == 0; });
    EXPECT_TRUE(e.renderer.demands().empty());
    EXPECT_FALSE(capture.sink().contains("session=Some(8)"));
}

TEST(OverlayDisplay, ARecordingStartingWhileAPreviewWaitsForItsPaintSupersedesIt) {
    log::ScopedCapture capture(log::Level::info);
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");
    auto preview = e.request(OverlayDisplayScope::preview());
    // The page has the preview's demand and has not painted it yet.
    e.drive_until([&] { return !e.renderer.demands().empty(); });
    e.start_session(9);
    auto runtime_demand = e.request(OverlayDisplayScope::runtime(9), 0);

    // Driven without a painter, the preview ends superseded and the page receives a cancellation
    // with reason "superseded".
    DisplayResult done = e.drive(preview);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "OVERLAY_REQUEST_SUPERSEDED");
    const auto cancelled = e.renderer.page().events("overlay-display-cancelled");
    ASSERT_FALSE(cancelled.empty());
    EXPECT_EQ(cancelled.front().payload,
              R"({"requestId":1,"epoch":1,"kind":"preview","sessionId":null,"reason":"superseded"})");

    // The runtime request is then painted and completes as request 2 for session 9.
    done = e.drive(runtime_demand, e.painter());
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_EQ(done->request_id, 2u);
    EXPECT_EQ(e.renderer.demands().back().session_id, 9u);
}

TEST(OverlayDisplay, APreviewThatWaited24SecondsInTheQueueHasOneSecondLeftForItsPaint) {
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");
    // Holding the overlay's request lock keeps the preview queued. The owned guard is released by
    // reset() below.
    auto held = e.env.state()->overlay->request_lock->try_lock_owned();
    ASSERT_TRUE(held);
    const time::Instant start = e.clock.now();
    auto preview = e.request(OverlayDisplayScope::preview());
    // Time moves only while the queued preview waits on the clock, so the clock reaches 24s with
    // the preview still queued.
    e.drive_until([&] { return e.clock.now() >= start + 24s; });
    held.reset();
    const DisplayResult done = e.drive(preview);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "OVERLAY_PREVIEW_EXPIRED");
    EXPECT_EQ(done.error().message, "overlay display request 1 exceeded the preview deadline");
    // The preview had about one second of its deadline left after release. The bound allows 25s
    // plus 50ms for polling steps.
    EXPECT_LE(e.clock.now() - start, 25s + 50ms);
    // The page heard that its demand is gone.
    const auto cancelled = e.renderer.page().events("overlay-display-cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_NE(cancelled[0].payload.find(R"("reason":"expired")"), std::string::npos);
}

TEST(OverlayDisplay, ARendererThatNeverBecomesReadyIsReloadedOnceThenTheRequestFails) {
    log::ScopedCapture capture(log::Level::info);
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    auto preview = e.request(OverlayDisplayScope::preview());
    // The page never sends ready and nothing paints, so the renderer never becomes ready.
    DisplayResult done = e.drive(preview);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "OVERLAY_RENDERER_NOT_READY");
    EXPECT_EQ(done.error().message, "overlay renderer did not become ready within 5000ms");
    // The first 3000ms wait fails and triggers the single reload; the final error then cites
    // 5000ms.
    EXPECT_TRUE(capture.sink().contains(
        "stage=recovering generation=1 invalidated_epoch=2 reason=ready_timeout error=overlay renderer did not become "
        "ready within 3000ms"));
    EXPECT_TRUE(capture.sink().contains("stage=native_host_recreated generation=1 visible=true"));
    EXPECT_TRUE(e.renderer.page().closed()) << "the old page's window was destroyed";
    // After the failure, the overlay is left click-through.
    EXPECT_TRUE(*e.env.app().get_window("waveform")->is_ignoring_cursor_events());
}

TEST(OverlayDisplay, APageThatReloadsWhileADemandWaitsIsRecoveredOnce) {
    log::ScopedCapture capture(log::Level::info);
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");
    auto preview = e.request(OverlayDisplayScope::preview());
    bool reloaded = false;
    const auto page = e.painter();
    // On the first tick that sees a demand, the page reloads under a new token instead of
    // painting; later ticks act as the painter.
    DisplayResult done = e.drive(preview, [&] {
        if (!reloaded) {
            if (e.renderer.demands().empty()) return;
            // The page reloads on its own: a new token begins a new session.
            reloaded = true;
            e.renderer.reload(e.env.app(), "renderer-b");
            ASSERT_EQ(e.renderer.begin(), 2u);
            ASSERT_EQ(e.renderer.ready(), R"({"epoch":2,"status":"ready"})");
            return;
        }
        page();
    });
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_EQ(done->recovery_count, 1);
    EXPECT_EQ(done->epoch, 4u) << "the reload's epoch 2, the recovery's 3, the rebuilt page's 4";
    EXPECT_TRUE(capture.sink().contains("reason=overlay display request 1 lost its renderer while still current"));
    EXPECT_TRUE(capture.sink().contains("stage=recovered generation=1 ready_epoch=4"));
}

TEST(OverlayDisplay, AFailedEmissionRecoversAndASecondFailureWithinFiveSecondsCoolsDown) {
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");
    // Makes one emission of the display request fail with "page gone". The request recovers once
    // and is then painted.
    e.env.app().faults().fail("emit", "overlay-display-request", "page gone", 1);
    auto first = e.request(OverlayDisplayScope::preview());
    auto done = e.drive(first, e.painter());
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_EQ(done->recovery_count, 1);

    // A second later the same failure finds the last recovery too recent.
    e.clock.advance(1s);
    const auto recovered_at = *(*e.env.state()->overlay->controller.lock())->last_recovery_at;
    // Remaining cooldown is 5s minus the time since the last recovery. For example, recovering at
    // t and checking at t+1s or later gives left_ms of at most 4000.
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(5s - (e.clock.now() - recovered_at)).count();
    ASSERT_LE(left_ms, 4000);
    // The same one-shot emission failure, now inside the cooldown window.
    e.env.app().faults().fail("emit", "overlay-display-request", "page gone", 1);
    auto second = e.request(OverlayDisplayScope::preview());
    done = e.drive(second, e.painter());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "OVERLAY_RECOVERY_COOLDOWN");
    // The request may have waited a polling slice of its own before it failed.
    const std::string& message = done.error().message;
    ASSERT_TRUE(message.starts_with("overlay recovery is cooling down for ") && message.ends_with("ms")) << message;
    // The prefix "overlay recovery is cooling down for " is 37 characters long. Removing it and
    // the trailing "ms" leaves the number, whose length is size − 39.
    const long long reported = std::stoll(message.substr(37, message.size() - 39));
    EXPECT_LE(reported, left_ms) << message;
    // The reported wait may fall short of left_ms by up to 50ms.
    EXPECT_GE(reported, left_ms - 50) << message;
    // Every exit but a paint leaves the overlay click-through.
    EXPECT_TRUE(*e.env.app().get_window("waveform")->is_ignoring_cursor_events());
}

TEST(OverlayDisplay, TheDisabledOverlayAndBadTtlArguments) {
    DisplayEnv e;
    auto config = config::AppConfig::default_record();
    config.overlay_enabled = false;
    e.env.write_config(config);
    // With the overlay disabled, the preview command fails with code OVERLAY_DISABLED and a detail
    // message.
    IpcReply off = e.env.page().invoke("request_overlay_preview", "{}");
    EXPECT_FALSE(off.ok);
    EXPECT_EQ(off.value, R"({"code":"OVERLAY_DISABLED","detail":"overlay preview requires the overlay to be enabled"})");
    // A fractional or a negative ttlMs is rejected.
    EXPECT_FALSE(e.env.page().invoke("request_overlay_preview", R"({"ttlMs":1.5})").ok);
    EXPECT_FALSE(e.env.page().invoke("request_overlay_preview", R"({"ttlMs":-3})").ok);
}

TEST(OverlayDisplay, ThePreviewTtlIsClampedIntoItsRange) {
    DisplayEnv e;
    ASSERT_EQ(e.renderer.begin(), 1u);
    ASSERT_EQ(e.renderer.ready(), R"({"epoch":1,"status":"ready"})");
    // Requested ttl mapped to sent ttl: 100 is raised to 250, 60000 is lowered to 10000, and no
    // ttl gives 2000. The value is read from the newest demand the page received.
    for (auto [asked, sent] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {100, 250}, {60000, 10000}, {std::nullopt, 2000}}) {
        auto h = e.env.runtime().spawn(window::request_overlay_preview(e.env.app(), *e.env.state(), asked));
        auto done = e.drive(h, e.painter());
        ASSERT_TRUE(done);
        EXPECT_EQ(e.renderer.demands().back().ttl_ms, sent);
    }
}

}  // namespace
}  // namespace vk::app
