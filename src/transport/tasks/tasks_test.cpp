/*
 * Tests the speech connection's writer and reader tasks end to end, against a local speech-service
 * peer reached over a real socket. SpeechTasksTest starts a scripted peer and an app whose connect
 * services run SpeechConnectionTasks on the test runtime and whose login renewal always answers
 * false. Recording and auth read a manual clock, so ping, silence, back-off and permit timers move
 * only when a test advances it. A test calls connect(), seeds the active session with begin() and
 * listen_done(), has the peer send messages, and reads the pages' events up to a marker through
 * exchange(). FakeHistory records entries and can hold or fail writes, so a test can watch the
 * write that follows a final.
 */
#include "transport/tasks/tasks.hpp"

#include "auth/jwt.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/fault/fault.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/shell.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "tests/peers/platform_server/tokens.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "tests/peers/speech_service/wav.hpp"
#include "transport/connect/test_support.hpp"
#include "transport/connection.hpp"
#include "transport/protocol_audio.hpp"
#include "transport/tasks/final_text.hpp"
#include "transport/tasks/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vk::transport {
namespace {

using namespace std::chrono_literals;
using peers::speech_service::Action;
using peers::speech_service::Event;
using peers::speech_service::SpeechServicePeer;
using protocol::SessionMode;
using protocol::WsOutMessage;
using recording::FinalActionPermit;
using recording::TerminalOutcome;
using shell::testing::IpcClient;
using shell::testing::RecordedEvent;
using shell::testing::TestApp;

// Wall time set on the manual clock in SetUp. The login token expires 100'000 s after it, so it
// stays valid unless a test swaps in one that expired at NOW_UNIX - 10.
constexpr std::int64_t NOW_UNIX = 1'700'000'000;
// Compared as exact text by connect() and wait_for_snapshot, so member order and the nulls must
// match the snapshot writer's output.
const std::string SNAPSHOT_CONNECTED = R"({"status":"connected","error_code":null,"last_error":null})";

// Records what it stores; can be told to fail.
class FakeHistory final : public FinalHistory {
public:
    // The call is counted and announced before waiting on hold_add, so wait_for_calls sees a write
    // that has begun even while it is held. The returned id is 40 plus the entry count: the first
    // stored entry gets id 41 and a total count of 1, as the final-result test expects.
    Result<storage::HistoryMutationResult, std::string> add(std::string_view text, std::uint64_t duration_ms) override {
        std::unique_lock lock(mutex);
        ++calls;
        changed.notify_all();
        // The wait releases the mutex while held, which lets hold(false) get in and wake this
        // call.
        changed.wait(lock, [&] { return !hold_add; });
        // Checked only after the hold ends, so a failing write is counted in calls but never
        // reaches `added`.
        if (fail_add) return fail(std::string("disk full"));
        added.emplace_back(std::string(text), duration_ms);
        changed.notify_all();
        return storage::HistoryMutationResult{40 + added.size(), added.size(), false, 1};
    }
    // One day's row whose entry count follows the stored entries, so after one write it reads 1;
    // the other two figures are fixed and appear as total_words 2 and total_duration_ms 1500 in
    // the expected payload.
    Result<std::vector<storage::DailyStats>, std::string> load_daily_stats() override {
        std::lock_guard lock(mutex);
        ++stats_calls;
        changed.notify_all();
        if (fail_stats) return fail(std::string("locked"));
        return std::vector<storage::DailyStats>{{"2023-11-14", static_cast<std::uint32_t>(added.size()), 2, 1500}};
    }
    // A copy taken under the lock, so callers can compare it while the task writing entries keeps
    // running.
    std::vector<std::pair<std::string, std::uint64_t>> entries() {
        std::lock_guard lock(mutex);
        return added;
    }
    // The store is written after the final has gone out: waits (real time,
    // with a deadline) until it holds `n` entries.
    bool wait_for_entries(std::size_t n) {
        // Waits up to 10 s of real time for at least `n` entries, then demands exactly `n`, so a
        // stray extra entry from an earlier case fails the wait.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return added.size() >= n; }) &&
               added.size() == n;
    }
    // A store that does not answer, as a file another program holds locked.
    void hold(bool held) {
        std::lock_guard lock(mutex);
        hold_add = held;
        changed.notify_all();
    }
    // Counts attempts, including held and failed ones, which is how a test knows a write began
    // although nothing was stored.
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
    }
    bool wait_for_stats_calls(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return stats_calls >= n; });
    }
    // Applies to calls that start later; a write already waiting in the hold checks fail_add only
    // after it is released.
    void set_failures(bool add, bool stats) {
        std::lock_guard lock(mutex);
        fail_add = add;
        fail_stats = stats;
    }

    // Guards every member below; `changed` is notified on each change that a waiter polls for.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::uint64_t>> added;
    std::size_t calls = 0;
    std::size_t stats_calls = 0;
    bool hold_add = false;
    bool fail_add = false;
    bool fail_stats = false;
};

// The JSON text of one member of a payload.
std::string member(const std::string& payload, std::string_view key) {
    auto value = json::parse(payload);
    if (!value) return "<not json>";
    const json::Value* found = value->find(key);
    return found ? json::write(*found) : "<absent>";
}

// Event names only, in order, for comparing sequences without payloads.
std::vector<std::string> names(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

class SpeechTasksTest : public testing::TransportAppTest {
public:
    // The wall clock is set before the token is made so its expiry is measured from NOW_UNIX. The
    // peer starts before the app; its URL is written again by connect(). Both recording and auth
    // are pointed at the manual clock so their timers wait for advance().
    void SetUp() override {
        clock.set_wall(time::WallInstant{std::chrono::seconds(NOW_UNIX)});
        token = peers::platform_server::token_expiring_at(NOW_UNIX + 100'000);
        ASSERT_TRUE(start_peer(peers::speech_service::Mode::scripted));
        ASSERT_NO_FATAL_FAILURE(start_app("tasks-test", [this](ConnectServices& services) {
            services.renew_login = [](shell::App&, std::int64_t) -> async::Task<Result<bool, std::string>> {
                co_return false;
            };
            // Installs the task starter under test, on the runtime's executor, as the one each new
            // connection uses.
            services.tasks = std::make_shared<SpeechConnectionTasks>(runtime->executor());
        }));
        state->recording->clock.store(&clock);
        state->auth->clock.store(&clock);
        *state->auth->access_token.lock_ignoring_poison() = token;
        // The app shares ownership of the recorder, so entries written by the app's history path
        // land where the test reads them.
        ASSERT_TRUE(app().manage(std::shared_ptr<FinalHistory>(history)));
    }
    // A held store is released first, so no write is left blocked in add when the app is torn
    // down; the peer goes last, after the app's connection ends.
    void TearDown() override {
        history->hold(false);
        TransportAppTest::TearDown();
        peer.reset();
    }

    // The peer accepts only the test's token. Recognising mode gets a small vocabulary for the
    // spoken-phrase test; the URL is rewritten only once the app's state exists.
    bool start_peer(peers::speech_service::Mode mode) {
        peers::speech_service::Options options;
        options.tokens = {token};
        options.mode = mode;
        if (mode == peers::speech_service::Mode::recognising) options.vocabulary = {"hello", "world", "open", "file"};
        peer = std::make_unique<SpeechServicePeer>(std::move(options));
        if (!peer->start()) return false;
        if (state) {
            *state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(peer->port());
        }
        return true;
    }

    // A new connection, up with its tasks; its lease.
    TransportConnectionLease connect() {
        *state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(peer->port());
        request_transport_reconnect(app(), "test");
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::optional<TransportConnectionLease> lease;
        while (std::chrono::steady_clock::now() < until) {
            if (snapshot_json(*current_transport_snapshot(control())) == SNAPSHOT_CONNECTED) {
                lease = get_transport_connection_lease(control());
                if (lease && control().reader_task.lock_ignoring_poison()->has_value()) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(lease) << "not connected";
        if (!lease) throw std::runtime_error("not connected");
        return std::move(*lease);
    }

    // Sends the texts, then a marker, and answers the pages' events that came
    // before the marker (the reader handles messages in order).
    std::vector<RecordedEvent> exchange(std::vector<std::string> texts, std::chrono::seconds within = 10s) {
        // Each call gets its own marker, so a marker left over from an earlier exchange is never
        // matched.
        const std::string marker = "marker-" + std::to_string(++m_markers);
        std::vector<Action> steps;
        for (auto& t : texts) steps.push_back(Action::text(std::move(t)));
        // The marker travels as a realtime_lost message whose reason the reader copies into
        // "realtime-status", so its payload carries the marker text.
        steps.push_back(Action::text(R"({"type":"realtime_lost","reason":")" + marker + "\"}"));
        // Pumping and clearing before the peer sends keeps earlier events out of the result. An
        // empty `texts` is just a round trip, used to mark the link as heard from.
        page->pump();
        page->clear_events();
        peer->perform(std::move(steps));
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            page->pump();
            auto events = page->events();
            auto at = std::find_if(events.begin(), events.end(), [&](const RecordedEvent& e) {
                return e.payload.find(marker) != std::string::npos;
            });
            // Only the events before the marker's own event are returned; anything after it
            // belongs to a later exchange.
            if (at != events.end()) return {events.begin(), at};
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "marker not seen";
        return {};
    }
    std::vector<std::string> payloads(const std::vector<RecordedEvent>& events, std::string_view name) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.event == name) out.push_back(e.payload);
        return out;
    }

    // With `permit` set the session requires an injection target, and begin() arms its final
    // action as not_seen; otherwise it is disabled. Revisions 3 and 5 come back as
    // processing_revision and dictionary_revision in the stt-final payload.
    recording::WsConfigSnapshot snapshot_for(std::uint64_t id, SessionMode mode = SessionMode::voice,
                                             bool permit = false) {
        recording::WsConfigSnapshot s;
        s.session_id = id;
        s.mode = mode;
        s.edit_mode = mode == SessionMode::edit;
        s.correction_mode = "raw";
        s.require_injection_target = permit;
        s.processing_revision = 3;
        s.dictionary_revision = 5;
        return s;
    }
    // Opens the session in the record as a running session would, then stores its settings
    // snapshot, which the reader reads for mode, correction and period rules.
    void begin(const recording::WsConfigSnapshot& snapshot) {
        auto record = state->recording->speech_session.lock_ignoring_poison();
        record->begin_session(snapshot.session_id, snapshot.require_injection_target ? FinalActionPermit::not_seen
                                                                                   : FinalActionPermit::disabled);
        record->snapshot = snapshot;
    }
    // The done signal is sent right after the page's event; wait for it on the real clock.
    static bool done_arrives(async::BoundedReceiver<std::monostate>& done) {
        auto& clock = time::system_clock();
        return done.blocking_recv_until(clock, clock.now() + std::chrono::seconds(10)).has_value();
    }
    // The session's done channel, as a running session installs it.
    async::BoundedReceiver<std::monostate> listen_done(std::uint64_t id) {
        auto [tx, rx] = async::bounded<std::monostate>(4);
        *state->recording->done.lock_ignoring_poison() = std::pair{id, std::move(tx)};
        return std::move(rx);
    }
    // A copy of the record, taken under its lock.
    recording::WsSessionState record() { return *state->recording->speech_session.lock_ignoring_poison(); }

    // Events are filtered by connection so that a test which reconnects does not count the old
    // link's pings or frames.
    std::vector<Event> peer_events(Event::Kind kind, std::uint64_t connection) {
        std::vector<Event> out;
        for (auto& e : peer->events())
            if (e.kind == kind && e.connection == connection) out.push_back(std::move(e));
        return out;
    }
    // Polls real time for up to 20 s until at least `n` matching events arrived on that
    // connection.
    bool wait_peer(Event::Kind kind, std::size_t n, std::uint64_t connection) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (peer_events(kind, connection).size() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::string snapshot() { return snapshot_json(*current_transport_snapshot(control())); }
    bool wait_for_snapshot(const std::string& json) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (snapshot() == json) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Waits until the earliest timer on the clock is `delay` from now.
    bool wait_for_sleep(std::chrono::milliseconds delay) const {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (clock.next_deadline() == clock.now() + delay) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The peer's newest open connection, or 0 when none is open.
    std::uint64_t newest_connection() {
        auto open = peer->open_connections();
        return open.empty() ? 0 : open.back();
    }

    std::string token;
    std::unique_ptr<SpeechServicePeer> peer;
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();

private:
    int m_markers = 0;
};

// ---------------------------------------------------------------- writer

TEST_F(SpeechTasksTest, TheWriterSendsTheQueueInOrderAndPingsAtOnceAndEvery30s) {
    // The peer's first ping arrives before any time passes, since the writer pings at once.
    const TransportConnectionLease lease = connect();
    const std::uint64_t connection = newest_connection();
    ASSERT_TRUE(wait_peer(Event::Kind::ping, 1, connection)) << "a ping at once";

    protocol::ClientMessage::StreamStart start;
    start.session_id = 12;
    const std::vector<std::uint8_t> pcm = {1, 2, 3, 4};
    // Everything is queued through the lease in one go; the order the peer sees must match the
    // order of these sends.
    auto queued = with_current_transport_connection(control(), lease, [&](OutgoingSender& sender) {
        bool ok = sender.send(WsOutMessage::config(R"({"type":"config","session_id":12})")).has_value();
        ok = ok && sender.send(WsOutMessage::text(start)).has_value();
        for (std::uint8_t i = 0; i < 3; ++i) {
            // Each audio item gets its index as a fifth byte, so the peer's frames read back as
            // "audio:5:0" through "audio:5:2" only if sent in order.
            auto bytes = pcm;
            bytes.push_back(i);
            ok = ok && sender.send(WsOutMessage::audio(12, std::move(bytes))).has_value();
        }
        return ok;
    });
    ASSERT_TRUE(queued && *queued);
    ASSERT_TRUE(wait_peer(Event::Kind::binary, 3, connection));
    std::vector<std::string> order;
    for (const auto& e : peer->events()) {
        if (e.connection != connection) continue;
        if (e.kind == Event::Kind::text) order.push_back(e.text);
        if (e.kind == Event::Kind::binary) {
            EXPECT_TRUE(e.well_formed);
            EXPECT_EQ(e.session_id, 12u);
            order.push_back("audio:" + std::to_string(e.payload.size()) + ":" + std::to_string(e.payload.back()));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{R"({"type":"config","session_id":12})", protocol::ClientMessage(start).serialize(),
                                               "audio:5:0", "audio:5:1", "audio:5:2"}));
    // The clock has not moved, so the ping sent at once is still the only one.
    EXPECT_EQ(peer_events(Event::Kind::ping, connection).size(), 1u);

    // Audio keeps flowing while the period passes: the pings still go out.
    for (int round = 2; round <= 3; ++round) {
        (void)with_current_transport_connection(control(), lease, [&](OutgoingSender& sender) {
            return sender.send(WsOutMessage::audio(12, pcm)).has_value();
        });
        clock.advance(29s);
        EXPECT_EQ(peer_events(Event::Kind::ping, connection).size(), static_cast<std::size_t>(round - 1));
        clock.advance(1s);
        ASSERT_TRUE(wait_peer(Event::Kind::ping, round, connection));
        // Heard from before the clock moves on, as a live link is (the pong may
        // still be on its way when the test moves the clock).
        (void)exchange({});
    }
    // Three frames from the first batch plus one from each of the two rounds.
    EXPECT_TRUE(wait_peer(Event::Kind::binary, 5, connection));
}

TEST_F(SpeechTasksTest, ALostConnectionIsHandedOverOnceAndTheOtherTaskChangesNothing) {
    const TransportConnectionLease lease = connect();
    ASSERT_TRUE(wait_peer(Event::Kind::ping, 1, newest_connection()));
    page->clear_events();
    // The peer drops the socket without a close frame, which ends the reader's receive.
    peer->perform({Action::reset()});
    auto lost = page->wait_event("websocket-error");
    ASSERT_TRUE(lost);
    // The error event says not to retry, and the snapshot shows the disconnected state with the
    // service_unavailable code.
    EXPECT_EQ(member(lost->payload, "should_retry"), "false");
    EXPECT_EQ(snapshot_json(*current_transport_snapshot(control())),
              R"({"status":"disconnected","error_code":"service_unavailable","last_error":"语音服务暂未连接。请检查网络，等待连接恢复后重试。"})");
    // The writer's send on the dead connection fails too; its hand-over finds nothing to clear.
    OutgoingSender sender = lease.sender;
    (void)sender.send(WsOutMessage::audio(1, {0, 0}));
    std::this_thread::sleep_for(50ms);  // a chance for a second hand-over to show
    page->pump();
    // Exactly one error event and no close event: the loss was handed over once.
    EXPECT_EQ(page->events("websocket-error").size(), 1u);
    EXPECT_EQ(page->events("websocket-closed").size(), 0u);
}

// A link that stops answering (after sleep or a network change) still takes
// the pings into its socket; only the silence shows it is gone.
TEST_F(SpeechTasksTest, ALinkThatFallsSilentIsEndedAndConnectsAgainOnceThePeerAnswers) {
    (void)connect();
    const std::uint64_t first = newest_connection();
    ASSERT_TRUE(wait_peer(Event::Kind::ping, 1, first));
    (void)exchange({});  // last heard from now
    log::ScopedCapture capture;
    // From here the peer takes bytes but sends nothing back, not even pongs.
    peer->fall_silent();
    page->clear_events();
    clock.advance(PING_INTERVAL);
    // 30 s plus 29 s: 59 s since the peer was heard, one second short of SILENCE_LIMIT, so the
    // link must still be connected.
    clock.advance(PING_INTERVAL - 1s);
    std::this_thread::sleep_for(20ms);  // a chance for an early end to show
    EXPECT_EQ(snapshot(), SNAPSHOT_CONNECTED) << "answered 59 s ago";
    // Exactly two ping intervals: the watch wakes at the end of the step, so the
    // reconnect's back-off starts from now. A longer step would let a worker that
    // reads the clock mid-step schedule the back-off inside it and run it at once.
    clock.advance(1s);
    ASSERT_TRUE(wait_for_snapshot(
        R"({"status":"disconnected","error_code":"service_unavailable","last_error":"语音服务暂未连接。请检查网络，等待连接恢复后重试。"})"));
    auto lost = page->wait_event("websocket-error");
    ASSERT_TRUE(lost);
    EXPECT_EQ(member(lost->payload, "should_retry"), "false");
    // The log line carries the limit as "60 s".
    EXPECT_TRUE(capture.sink().contains("detail=transport silent: nothing heard for 60 s"));

    // Reconnected 500 ms later; the new upgrade waits until the peer answers again.
    ASSERT_TRUE(wait_for_sleep(500ms));
    clock.advance(500ms);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (peer->open_connections().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // The second connection is open at the peer, yet the upgrade is not answered while the peer
    // stays silent, so the snapshot shows connecting.
    ASSERT_EQ(peer->open_connections().size(), 2u) << "the new upgrade waits for its answer";
    EXPECT_EQ(snapshot(), R"({"status":"connecting","error_code":null,"last_error":null})");
    peer->answer_again();
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    // Once the peer answers again the new link connects and the silent one is dropped at the peer.
    EXPECT_TRUE(wait_peer(Event::Kind::disconnected, 1, first)) << "the silent connection was dropped";
    EXPECT_NE(newest_connection(), first);
}

// ---------------------------------------------------------------- reader

TEST_F(SpeechTasksTest, TheReaderEmitsExactPayloadsAndSkipsWhatIsNoMessage) {
    (void)connect();
    // Session 8 is active with no permit, so messages without a session id are bound to it.
    begin(snapshot_for(8));
    auto done = listen_done(8);
    log::ScopedCapture capture(log::Level::debug);
    const std::string unknown = R"({"type":"stt_unknown","session_id":8})";
    // A binary frame from the server is no message for the reader and yields no event.
    peer->perform({Action::binary("\x01\x02")});
    // In order: a bare realtime_lost gives nulls; a partial without session id is bound to session
    // 8; a delta gets an empty previous_text; the next four are not valid messages and emit
    // nothing; stt_error reports recognition_failed; the late partial after the error emits
    // nothing, since the session already has its terminal outcome.
    const auto events = exchange({
        R"({"type":"realtime_lost"})",
        R"({"type":"stt_partial","text":"he","unstable_text":"llo"})",
        R"({"session_id":8,"type":"stt_delta","delta":" wor","full_text":"hello wor"})",
        "not json",
        R"({"type":"stt_partial","text":)",
        unknown,
        R"({"type":"stt_partial","text":5})",
        R"({"type":"stt_error","session_id":8,"text":"secret words"})",
        R"({"type":"stt_partial","session_id":8,"text":"late"})",
    });
    EXPECT_EQ(events, (std::vector<RecordedEvent>{
                          {"realtime-status", R"({"reason":null,"session_id":null,"source":null,"type":"realtime_lost"})"},
                          {"stt-partial", R"({"session_id":8,"stable_text":null,"text":"he","unstable_text":"llo"})"},
                          {"stt-delta", R"({"delta":" wor","full_text":"hello wor","previous_text":"","session_id":8})"},
                          {"stt-error", R"({"code":"recognition_failed","message":"没有识别出有效内容。请重新说一遍。",)"
                                        R"("session_id":8,"text":"没有识别出有效内容。请重新说一遍。"})"},
                      }));
    // The error ends the session, so its done signal is sent and the outcome is final_result.
    EXPECT_TRUE(done_arrives(done)) << "the done signal";
    EXPECT_EQ(record().terminal_outcome, TerminalOutcome::final_result);
    // "not json" is 8 bytes and fails as syntax; the truncated object fails as eof; the unknown
    // type parses but fails as data.
    EXPECT_TRUE(capture.sink().contains("type=unrecognized, bytes=8, error_kind=syntax"));
    EXPECT_TRUE(capture.sink().contains("error_kind=eof"));
    EXPECT_TRUE(capture.sink().contains("type=unrecognized, bytes=" + std::to_string(unknown.size()) + ", error_kind=data"));
    // detail_bytes=12 is the length of "secret words"; the error text itself never reaches the
    // log.
    EXPECT_TRUE(capture.sink().contains("平台返回 STT 失败: session=8, detail_bytes=12"));
    EXPECT_FALSE(capture.sink().contains("secret words"));
    EXPECT_TRUE(capture.sink().contains("📩 transport 收到消息: type=stt_partial, bytes="));
    // None of these messages ends the connection.
    EXPECT_EQ(current_transport_snapshot(control())->status, TransportStatus::connected) << "the connection stays";
}

TEST_F(SpeechTasksTest, ACloseEndsTheConnectionAndSaysWhenTheLoginIsNoLongerAccepted) {
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
        bool token_expired;
        bool auth_expired;
        std::uint16_t close_code;
    };
    // A close without a code reads as 1000. 4401 and 401 always mean the login expired; 1008 does
    // only when the stored token has expired; 1011 does when its reason says the token is invalid;
    // a normal 1000 does not.
    const Case cases[] = {
        {std::nullopt, "", false, false, 1000},
        {4401, "whatever", false, true, 4401},
        {401, "", false, true, 401},
        {1008, "policy", false, false, 1008},
        {1008, "policy", true, true, 1008},
        {1011, "Invalid Token", false, true, 1011},
        {1000, "bye", false, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.close_code) + " " + c.reason);
        *state->auth->access_token.lock_ignoring_poison() = token;
        (void)connect();
        if (c.token_expired) {
            *state->auth->access_token.lock_ignoring_poison() = peers::platform_server::token_expiring_at(NOW_UNIX - 10);
        }
        page->pump();
        page->clear_events();
        peer->perform({Action::close(c.code, c.reason)});
        auto closed = page->wait_event("websocket-closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(member(closed->payload, "close_code"), std::to_string(c.close_code));
        EXPECT_EQ(page->events("auth-expired").size(), c.auth_expired ? 1u : 0u);
        // auth-expired must be the first event, before the disconnect is reported.
        if (c.auth_expired) {
            EXPECT_EQ(names(page->events()).front(), "auth-expired") << "before the disconnect";
        }
    }
}

// ---------------------------------------------------------------- final results

TEST_F(SpeechTasksTest, AFinalResultIsCleanedStoredAnnouncedAndAuthorised) {
    (void)connect();
    // The session requires an injection target, so its permit starts as not_seen. The recorded
    // duration of 1500 ms is keyed to session 9 and goes with the history entry.
    begin(snapshot_for(9, SessionMode::voice, true));
    *state->recording->audio_duration.lock_ignoring_poison() = std::pair<std::uint64_t, std::uint64_t>{9, 1500};
    auto done = listen_done(9);
    (void)exchange({R"({"type":"stt_final","text":"hello world","action":"insert"})"});
    // The text goes to the pages first; the entry is stored and announced after it.
    ASSERT_TRUE(page->wait_event("daily-stats-updated"));
    std::vector<RecordedEvent> events;
    for (auto& e : page->events())
        if (e.event != "realtime-status") events.push_back(std::move(e));
    ASSERT_EQ(names(events), (std::vector<std::string>{"stt-final", "history-changed", "daily-stats-updated"}));
    // id 41 and total count 1 come from FakeHistory's first add.
    EXPECT_EQ(events[1].payload, R"({"kind":"added","id":41,"total_count":1,"invalidated":false})");
    EXPECT_EQ(events[2].payload, R"([{"date":"2023-11-14","entry_count":1,"total_words":2,"total_duration_ms":1500}])");
    EXPECT_EQ(events[0].payload,
              R"({"action":"insert","assistant_error":null,"assistant_reason":null,"delta":"hello world",)"
              R"("dictionary_revision":5,"edit_error":null,"edit_reason_code":null,"edit_task":null,)"
              R"("full_text":"hello world","metadata":null,"original_text":null,"previous_text":"",)"
              R"("processing_revision":3,"selection_metadata":null,"session_id":9,"text":"hello world"})");
    EXPECT_EQ(history->entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"hello world", 1500}}));
    // The duration is taken by this final, so a later final finds none.
    EXPECT_FALSE(state->recording->audio_duration.lock_ignoring_poison()->has_value()) << "taken";
    EXPECT_TRUE(done_arrives(done));
    auto admitted = record();
    // The permit is authorized, and the final text becomes the session's input context.
    EXPECT_EQ(admitted.final_action, FinalActionPermit::authorized);
    EXPECT_EQ(admitted.snapshot->input_context, "hello world");

    // A second final for the session is already arbitrated.
    EXPECT_TRUE(exchange({R"({"type":"stt_final","session_id":9,"text":"again"})"}).empty());
    EXPECT_FALSE(done.try_recv().has_value());

    // The permit lasts 10 s.
    clock.advance(10s);
    EXPECT_EQ(record().final_action, FinalActionPermit::authorized);
    clock.advance(1ms);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (record().final_action != FinalActionPermit::disabled && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(record().final_action, FinalActionPermit::disabled);
}

TEST_F(SpeechTasksTest, FinalTextsByModeAndSettings) {
    struct Case {
        const char* name;
        SessionMode mode;
        bool strip_period;
        std::string correction_mode;
        std::string message;
        // F, P, D as JSON texts, the emitted effective mode ("" when not checked).
        std::string full, previous, delta, effective;
        bool stored;
        bool injectable;
    };
    const std::string smart_fallback =
        R"("metadata":{"correction":{"requested_mode":"smart","effective_mode":"smart","status":"fallback"},"trace":1})";
    // With the switch on, a voice final loses one trailing period or full-width period, even
    // before trailing whitespace; two or more stay. A final that is only a period becomes empty,
    // is not stored and is not authorized. The previous-text case gives full "X word", previous
    // "X" and delta " word". Assistant text passes unchanged; a smart fallback report reads raw in
    // voice but stays smart for assistant.
    const Case cases[] = {
        {"word and 。", SessionMode::voice, true, "raw", R"({"type":"stt_final","text":"你好。"})", R"("你好")", R"("")",
         R"("你好")", "", true, true},
        {"period before a space", SessionMode::voice, true, "raw", R"({"type":"stt","text":"hello. "})", R"("hello ")",
         R"("")", R"("hello ")", "", true, true},
        {"three periods stay", SessionMode::voice, true, "raw", R"({"type":"stt_final","text":"wait..."})",
         R"("wait...")", R"("")", R"("wait...")", "", true, true},
        {"two 。 stay", SessionMode::voice, true, "raw", R"({"type":"stt_final","text":"好。。"})", R"("好。。")", R"("")",
         R"("好。。")", "", true, true},
        {"only a period", SessionMode::voice, true, "raw", R"({"type":"stt_final","text":"."})", R"("")", R"("")",
         R"("")", "", false, false},
        {"switch off", SessionMode::voice, false, "raw", R"({"type":"stt_final","text":"你好。"})", R"("你好。")", R"("")",
         R"("你好。")", "", true, true},
        {"edit keeps 。", SessionMode::edit, true, "raw", R"({"type":"stt_final","text":"你好。"})", R"("你好。")", R"("")",
         R"("你好。")", "", true, true},
        {"previous text", SessionMode::voice, true, "raw",
         R"({"type":"stt_final","full_text":"X word.","previous_text":"X"})", R"("X word")", R"("X")", R"(" word")", "",
         true, true},
        {"assistant passes through", SessionMode::assistant, true, "smart",
         R"({"type":"stt_final","text":" 好。 ",)" + smart_fallback + "}", R"(" 好。 ")", R"("")", R"(" 好。 ")",
         R"("smart")", true, true},
        {"fallback applies raw", SessionMode::voice, false, "smart",
         R"({"type":"stt_final","text":"ok",)" + smart_fallback + "}", R"("ok")", R"("")", R"("ok")", R"("raw")", true,
         true},
        {"edit error", SessionMode::edit, false, "raw",
         R"({"type":"stt_final","text":"ok","edit_error":"no selection"})", R"("ok")", R"("")", R"("ok")", "", false,
         false},
        {"delta only", SessionMode::voice, false, "raw", R"({"type":"stt_final","delta":"more"})", R"("more")", R"("")",
         R"("more")", "", true, true},
    };
    (void)connect();
    // Every case opens a new session id, so the session_id check shows the final was bound to the
    // active session, and no case's final is dropped as a repeat.
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = snapshot_for(++id, c.mode, true);
        snapshot.correction_mode = c.correction_mode;
        snapshot.post_process.remove_voice_terminal_period = c.strip_period;
        begin(snapshot);
        const std::size_t stored_before = history->entries().size();
        const auto finals = payloads(exchange({c.message}), STT_FINAL_EVENT);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(member(finals[0], "full_text"), c.full);
        EXPECT_EQ(member(finals[0], "text"), c.full);
        EXPECT_EQ(member(finals[0], "previous_text"), c.previous);
        EXPECT_EQ(member(finals[0], "delta"), c.delta);
        EXPECT_EQ(member(finals[0], "session_id"), std::to_string(id)) << "bound to the active session";
        if (!c.effective.empty()) {
            auto metadata = json::parse(member(finals[0], "metadata"));
            ASSERT_TRUE(metadata);
            EXPECT_EQ(json::write(*metadata->find("correction")->find("effective_mode")), c.effective);
            EXPECT_EQ(json::write(*metadata->find("trace")), "1");
        }
        // The entries are stored in the order handed over: a stray one from
        // an earlier case would show at the next stored case.
        if (c.stored) {
            EXPECT_TRUE(history->wait_for_entries(stored_before + 1));
        }
        EXPECT_EQ(history->entries().size(), stored_before + (c.stored ? 1 : 0));
        // Where the text is empty or edit_error is set the permit is left not_seen; otherwise it
        // is authorized.
        EXPECT_EQ(record().final_action, c.injectable ? FinalActionPermit::authorized : FinalActionPermit::not_seen);
    }
}

// A store that does not answer (history.db held by another program) stands
// neither between the final and the pages nor between the final and the end
// of the session; the entry follows once the store answers.
TEST_F(SpeechTasksTest, AStoreThatDoesNotAnswerDelaysNeitherTheTextNorTheSessionsEnd) {
    (void)connect();
    // The store is held from the start, so the first write blocks inside add.
    history->hold(true);
    begin(snapshot_for(9, SessionMode::voice, true));
    auto done = listen_done(9);
    // Only stt-final reaches the pages while the write is held, and the done signal and permit
    // follow regardless.
    EXPECT_EQ(names(exchange({R"({"type":"stt_final","session_id":9,"text":"hello"})"})),
              (std::vector<std::string>{"stt-final"}));
    EXPECT_TRUE(done_arrives(done));
    EXPECT_EQ(record().final_action, FinalActionPermit::authorized);
    ASSERT_TRUE(history->wait_for_calls(1)) << "the write has begun";

    // Meanwhile the next session's final goes out as well, and waits its turn.
    begin(snapshot_for(10, SessionMode::voice, true));
    EXPECT_EQ(names(exchange({R"({"type":"stt_final","session_id":10,"text":"world"})"})),
              (std::vector<std::string>{"stt-final"}));
    EXPECT_TRUE(history->entries().empty());

    page->clear_events();
    history->hold(false);
    // Both entries arrive once the store is released, in the order handed over; their duration is
    // 0 since no audio duration was recorded.
    ASSERT_TRUE(history->wait_for_entries(2));
    EXPECT_EQ(history->entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"hello", 0}, {"world", 0}}));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (page->events("daily-stats-updated").size() < 2 && std::chrono::steady_clock::now() < until) {
        page->pump();
        std::this_thread::sleep_for(1ms);
    }
    // Each entry is announced as its own pair, history-changed then daily-stats-updated.
    EXPECT_EQ(names(page->events()), (std::vector<std::string>{"history-changed", "daily-stats-updated",
                                                               "history-changed", "daily-stats-updated"}));
}

TEST_F(SpeechTasksTest, DroppedFinalResults) {
    (void)connect();
    struct Case {
        const char* name;
        std::function<void(SpeechTasksTest&)> setup;
        std::string message;
        bool done_signal;
        TerminalOutcome after;
    };
    // A final with no session, or another session's id, is dropped untouched. An edit whose source
    // is still pending drops it too. A session that already has a terminal outcome keeps it. An
    // empty final is claimed and signals done but emits nothing. With the permit disabled the
    // final is claimed and then refused, without a done signal.
    const Case cases[] = {
        {"no session", [](SpeechTasksTest&) {}, R"({"type":"stt_final","text":"x"})", false, TerminalOutcome::none},
        {"another session", [](SpeechTasksTest& t) { t.begin(t.snapshot_for(9)); },
         R"({"type":"stt_final","session_id":8,"text":"x"})", false, TerminalOutcome::none},
        {"edit source pending",
         [](SpeechTasksTest& t) {
             auto s = t.snapshot_for(9, SessionMode::edit);
             s.edit_context_pending = true;
             t.begin(s);
         },
         R"({"type":"stt_final","session_id":9,"text":"x"})", false, TerminalOutcome::none},
        {"after stt_error",
         [](SpeechTasksTest& t) {
             t.begin(t.snapshot_for(9));
             t.state->recording->speech_session.lock_ignoring_poison()->terminal_outcome = TerminalOutcome::final_result;
         },
         R"({"type":"stt_final","session_id":9,"text":"x"})", false, TerminalOutcome::final_result},
        {"empty result", [](SpeechTasksTest& t) { t.begin(t.snapshot_for(9)); }, R"({"type":"stt_final","session_id":9})",
         true, TerminalOutcome::final_result},
        {"permit not armed: claimed, then refused", [](SpeechTasksTest& t) {
             t.begin(t.snapshot_for(9, SessionMode::voice, true));
             t.state->recording->speech_session.lock_ignoring_poison()->final_action = FinalActionPermit::disabled;
         },
         R"({"type":"stt_final","session_id":9,"text":"x"})", false, TerminalOutcome::final_result},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset record, so one case's outcome cannot leak into the next.
        state->recording->speech_session.lock_ignoring_poison()->reset();
        c.setup(*this);
        // Listened on id 9 in every case, so a done sent for session 9 would show even where
        // another session is active.
        auto done = listen_done(9);
        EXPECT_TRUE(exchange({c.message}).empty());
        // Where no done is expected, try_recv must find nothing; where one is, it must arrive
        // within 10 s.
        EXPECT_EQ(c.done_signal ? done_arrives(done) : done.try_recv().has_value(), c.done_signal);
        EXPECT_EQ(record().terminal_outcome, c.after);
    }
    // No dropped final wrote a history entry.
    EXPECT_TRUE(history->entries().empty());
}

// A member beyond what it can hold never reaches the pages: the session
// hears a failure on its fatal-error channel (which ends its capture), later
// results of that session are dropped, and the connection stays.
TEST_F(SpeechTasksTest, OversizedMembersEndTheirSessionAndNeverReachThePages) {
    (void)connect();
    // `big` is one byte over the speech bound and `edge` is exactly at it; long_edit and
    // long_short exceed the edit and short bounds by one.
    const std::string big(SPEECH_TEXT_MAX_BYTES + 1, 'x');
    const std::string edge(SPEECH_TEXT_MAX_BYTES, 'y');
    const std::string long_edit(EDIT_TEXT_MAX_BYTES + 1, 'x');
    const std::string long_short(SHORT_TEXT_MAX_BYTES + 1, 'x');
    struct Case {
        std::string name;
        std::string message;
        std::string type;
        std::string member;
        SessionMode mode = SessionMode::voice;
        std::size_t limit = SPEECH_TEXT_MAX_BYTES;
        // The metadata is measured as JSON, which counts the text around the m's, so its measure
        // is given here rather than limit + 1.
        std::optional<std::size_t> bytes = std::nullopt;  // the member's measure when not limit + 1
    };
    // Partials, deltas and voice finals, including a final's echoed source and an edit session's
    // partials, are bound by the speech text limit. Edit and assistant finals' texts are bound by
    // the edit limit. Errors, tasks, reasons and sources are bound by the short limit. A message
    // without a session id is checked against the active session.
    const Case cases[] = {
        {"partial text", R"({"type":"stt_partial","session_id":9,"text":")" + big + "\"}", "stt_partial", "text"},
        {"partial without session id, big unstable text",
         R"({"type":"stt_partial","text":"a","unstable_text":")" + big + "\"}", "stt_partial", "unstable_text"},
        {"delta full text", R"({"type":"stt_delta","session_id":9,"delta":"a","full_text":")" + big + "\"}", "stt_delta",
         "full_text"},
        {"edit partial", R"({"type":"stt_partial","session_id":9,"text":")" + big + "\"}", "stt_partial", "text",
         SessionMode::edit},
        {"voice final text", R"({"type":"stt_final","session_id":9,"text":")" + big + "\"}", "stt_final", "text"},
        {"stt previous text", R"({"type":"stt","session_id":9,"text":"a","previous_text":")" + big + "\"}", "stt",
         "previous_text"},
        {"voice final's echo of a source", R"({"type":"stt_final","session_id":9,"text":"a","original_text":")" + big +
         "\"}", "stt_final", "original_text"},
        {"edit final text", R"({"type":"stt_final","session_id":9,"text":")" + long_edit + "\"}", "stt_final", "text",
         SessionMode::edit, EDIT_TEXT_MAX_BYTES},
        {"assistant final without session id, full text",
         R"({"type":"stt_final","text":"a","full_text":")" + long_edit + "\"}", "stt_final", "full_text",
         SessionMode::assistant, EDIT_TEXT_MAX_BYTES},
        {"edit final's error", R"({"type":"stt_final","session_id":9,"text":"a","edit_error":")" + long_short + "\"}",
         "stt_final", "edit_error", SessionMode::edit, SHORT_TEXT_MAX_BYTES},
        {"final's edit task", R"({"type":"stt_final","session_id":9,"text":"a","edit_task":")" + long_short + "\"}",
         "stt_final", "edit_task", SessionMode::edit, SHORT_TEXT_MAX_BYTES},
        {"final's metadata",
         R"({"type":"stt_final","session_id":9,"text":"a","metadata":{"x":")" + std::string(METADATA_MAX_BYTES, 'm') +
             "\"}}",
         "stt_final", "metadata", SessionMode::voice, METADATA_MAX_BYTES, METADATA_MAX_BYTES + 9},
        {"realtime_lost reason", R"({"type":"realtime_lost","session_id":9,"reason":")" + long_short + "\"}",
         "realtime_lost", "reason", SessionMode::voice, SHORT_TEXT_MAX_BYTES},
        {"realtime_ready source without session id", R"({"type":"realtime_ready","source":")" + long_short + "\"}",
         "realtime_ready", "source", SessionMode::edit, SHORT_TEXT_MAX_BYTES},
        {"assistant_unavailable reason", R"({"type":"assistant_unavailable","session_id":9,"reason":")" + long_short +
         "\"}", "assistant_unavailable", "reason", SessionMode::assistant, SHORT_TEXT_MAX_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->recording->speech_session.lock_ignoring_poison()->reset();
        begin(snapshot_for(9, c.mode));
        auto done = listen_done(9);
        // The session's fatal-error channel is keyed to id 9, as a running session's consumer
        // installs it.
        auto [fatal_tx, fatal_rx] = async::unbounded<error::ReportableError>();
        *state->recording->fatal_error.lock_ignoring_poison() = std::pair{std::uint64_t{9}, std::move(fatal_tx)};
        log::ScopedCapture capture;
        // The oversized message is followed by an ordinary final for the same session; neither may
        // reach the pages.
        const auto events = exchange({c.message, R"({"type":"stt_final","session_id":9,"text":"after"})"});
        EXPECT_TRUE(events.empty()) << names(events).size() << " events, first: "
                                    << (events.empty() ? "" : events.front().event);
        auto failure = fatal_rx.try_recv();
        ASSERT_TRUE(failure) << "the session's consumer heard the failure";
        EXPECT_EQ(failure->code(), error::UserFacingErrorCode::recognition_failed);
        // The technical detail names the message type, the member, its measured bytes and the
        // limit it broke.
        EXPECT_EQ(failure->technical_detail(),
                  fmt::format("speech result too large: type={}, member={}, bytes={}, limit={}", c.type, c.member,
                              c.bytes.value_or(c.limit + 1), c.limit));
        EXPECT_FALSE(fatal_rx.try_recv()) << "once";
        // The session ends as a transport failure, so the following final is dropped and no done
        // signal is sent.
        EXPECT_EQ(record().terminal_outcome, TerminalOutcome::transport_failure);
        EXPECT_FALSE(done.try_recv()) << "the later final was dropped";
        EXPECT_TRUE(capture.sink().contains(fmt::format("丢弃超长的语音结果: type={}", c.type)));
        EXPECT_FALSE(capture.sink().contains("xxxxxxxx")) << "the text is never logged";
    }
    EXPECT_TRUE(history->entries().empty());
    EXPECT_EQ(current_transport_snapshot(control())->status, TransportStatus::connected) << "the connection stays";

    // Before the session's consumer listens the failure waits in its record.
    state->recording->speech_session.lock_ignoring_poison()->reset();
    (void)recording::take_any(state->recording->fatal_error);
    begin(snapshot_for(9));
    EXPECT_TRUE(exchange({R"({"type":"stt_partial","session_id":9,"text":")" + big + "\"}"}).empty());
    ASSERT_TRUE(record().pending_transport_failure);
    EXPECT_EQ(record().pending_transport_failure->code(), error::UserFacingErrorCode::recognition_failed);

    // Another session's oversized result changes nothing for this one; a text
    // of exactly the bound is still a transcript.
    state->recording->speech_session.lock_ignoring_poison()->reset();
    begin(snapshot_for(9));
    // Session 8's oversized partial is ignored for session 9; a partial of exactly the bound still
    // reaches the pages whole.
    const auto passed = exchange({R"({"type":"stt_partial","session_id":8,"text":")" + big + "\"}",
                                  R"({"type":"stt_partial","session_id":9,"text":")" + edge + "\"}"});
    ASSERT_EQ(payloads(passed, "stt-partial").size(), 1u);
    EXPECT_EQ(member(payloads(passed, "stt-partial")[0], "text"), "\"" + edge + "\"");
    EXPECT_EQ(record().terminal_outcome, TerminalOutcome::none);
    EXPECT_FALSE(record().pending_transport_failure);
}

// A message longer than the active session may be sent is not read into
// memory: for a voice session (and a connection without one) that is far less
// than an edit's final. It ends the session as the service's error would, and
// the connection goes on; an edit session reads it whole and then refuses the
// member that is too long.
TEST_F(SpeechTasksTest, AMessageLongerThanTheSessionMayBeSentIsNotKept) {
    (void)connect();
    // A reason as long as the voice read bound makes the whole message longer than that bound.
    const std::string reason(SPEECH_MESSAGE_MAX_BYTES, 'r');
    const std::string lost = R"({"type":"realtime_lost","session_id":9,"reason":")" + reason + "\"}";
    // Resets the record, opens session 9 in `mode`, installs its fatal channel and sends the long
    // message with a 60 s allowance, then returns the failure the session heard, if any.
    const auto failure_of = [&](SessionMode mode) -> std::optional<error::ReportableError> {
        state->recording->speech_session.lock_ignoring_poison()->reset();
        begin(snapshot_for(9, mode));
        auto [fatal_tx, fatal_rx] = async::unbounded<error::ReportableError>();
        *state->recording->fatal_error.lock_ignoring_poison() = std::pair{std::uint64_t{9}, std::move(fatal_tx)};
        EXPECT_TRUE(exchange({lost}, 60s).empty()) << "no realtime-status";
        auto failure = fatal_rx.try_recv();
        if (!failure) return std::nullopt;
        return std::move(*failure);
    };
    const auto voice = failure_of(SessionMode::voice);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->code(), error::UserFacingErrorCode::recognition_failed);
    // A voice session refuses the message before reading it, reporting the whole message's size
    // against the message bound.
    EXPECT_EQ(voice->technical_detail(), fmt::format("speech message too large: bytes={}, limit={}", lost.size(),
                                                     SPEECH_MESSAGE_MAX_BYTES));
    const auto edit = failure_of(SessionMode::edit);
    ASSERT_TRUE(edit);
    // An edit session reads the whole message, then refuses the reason member against the short
    // limit.
    EXPECT_EQ(edit->technical_detail(),
              fmt::format("speech result too large: type=realtime_lost, member=reason, bytes={}, limit={}",
                          reason.size(), SHORT_TEXT_MAX_BYTES));

    // Without a session nothing is ended; the connection goes on.
    state->recording->speech_session.lock_ignoring_poison()->reset();
    log::ScopedCapture capture;
    // With no session the message is only logged as dropped, and the connection stays connected.
    EXPECT_TRUE(exchange({lost}, 60s).empty());
    EXPECT_TRUE(capture.sink().contains(
        fmt::format("丢弃超长的语音服务消息: bytes={}, limit={}", lost.size(), SPEECH_MESSAGE_MAX_BYTES)));
    EXPECT_EQ(current_transport_snapshot(control())->status, TransportStatus::connected);
}

// The final of an edit is the rewritten selection, and it comes with the
// echo of its source: both may be as long as an edit source, and a service
// may write them with every non-ASCII character escaped.
TEST_F(SpeechTasksTest, EditAndAssistantFinalsMayBeAsLongAsAnEditSource) {
    (void)connect();
    // Repeats a six-byte escape once for every three bytes of `bytes`; each escape decodes to a
    // three-byte UTF-8 character, so the wire text is about twice the decoded size.
    const auto escaped = [](std::string_view escape, std::size_t bytes) {
        std::string out;
        out.reserve(bytes / 3 * escape.size());
        for (std::size_t i = 0; i < bytes / 3; ++i) out += escape;
        return out;
    };
    // Rounded down to whole three-byte characters: an edit bound of 100 would give 99.
    const std::size_t longest_cjk = EDIT_TEXT_MAX_BYTES / 3 * 3;  // whole three-byte characters
    // Every long member a final may carry, each as long as it may be, each
    // of its own character.
    const std::vector<std::pair<std::string, std::string>> members{
        {"text", "\\u6587"},          {"stable_text", "\\u7a33"}, {"unstable_text", "\\u53d8"},
        {"delta", "\\u589e"},         {"full_text", "\\u5168"},   {"previous_text", "\\u524d"},
        {"original_text", "\\u5b57"},
    };
    std::string edit_final = R"({"type":"stt_final","session_id":9)";
    for (const auto& [name, escape] : members) edit_final += ",\"" + name + "\":\"" + escaped(escape, longest_cjk) + "\"";
    edit_final += "}";
    // Each long member is about twice the edit bound on the wire, so the message is close to the
    // largest a final may be; it must still fit the read bound.
    ASSERT_GT(edit_final.size(), 2 * ws::FINAL_LONG_MEMBERS * EDIT_TEXT_MAX_BYTES - 64) << "the largest message there may be";
    ASSERT_LE(edit_final.size(), ws::READ_MESSAGE_MAX);
    begin(snapshot_for(9, SessionMode::edit));
    auto done = listen_done(9);
    const auto sent = exchange({edit_final}, 60s);
    const auto finals = payloads(sent, "stt-final");
    ASSERT_EQ(finals.size(), 1u) << names(sent).size() << " events";
    const auto payload = json::parse(finals[0]);
    ASSERT_TRUE(payload);
    // The full text is the result; the source, previous text and delta pass whole.
    for (const auto& [name, first] : std::vector<std::pair<std::string, std::string>>{
             {"text", "全全"}, {"full_text", "全全"}, {"original_text", "字字"}, {"previous_text", "前前"}, {"delta", "增增"}}) {
        SCOPED_TRACE(name);
        const std::string* value = payload->find(name)->if_string();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->size(), longest_cjk);
        // The first six bytes are two three-byte characters.
        EXPECT_EQ(value->substr(0, 6), first);
    }
    EXPECT_TRUE(done_arrives(done));
    EXPECT_EQ(current_transport_snapshot(control())->status, TransportStatus::connected);

    state->recording->speech_session.lock_ignoring_poison()->reset();
    begin(snapshot_for(10, SessionMode::assistant));
    // A 1 MiB plain answer for an assistant session reaches the pages whole.
    const std::string answer(1 << 20, 'a');
    const auto answered = payloads(exchange({R"({"type":"stt_final","session_id":10,"text":")" + answer + "\"}"}, 60s),
                                   "stt-final");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(member(answered[0], "text"), "\"" + answer + "\"");
}

TEST_F(SpeechTasksTest, AFailedHistoryWriteStillAnnouncesTheResult) {
    (void)connect();
    // Writes fail, so the final must still go out with nothing stored.
    history->set_failures(true, false);
    begin(snapshot_for(9));
    *state->recording->audio_duration.lock_ignoring_poison() = std::pair<std::uint64_t, std::uint64_t>{8, 700};
    EXPECT_EQ(names(exchange({R"({"type":"stt_final","text":"x"})"})), (std::vector<std::string>{"stt-final"}));
    EXPECT_TRUE(state->recording->audio_duration.lock_ignoring_poison()->has_value()) << "another session's duration";
    ASSERT_TRUE(history->wait_for_calls(1)) << "the write was tried";

    // Stored, but the totals cannot be read: only "history-changed" follows.
    history->set_failures(false, true);
    begin(snapshot_for(10));
    const auto sent = exchange({R"({"type":"stt_final","text":"y"})"});
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().event, "stt-final");
    ASSERT_TRUE(history->wait_for_stats_calls(1));
    ASSERT_TRUE(page->wait_event("history-changed"));
    EXPECT_EQ(history->entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"y", 0}}));

    // The next entry's totals come alone.
    history->set_failures(false, false);
    begin(snapshot_for(11));
    (void)exchange({R"({"type":"stt_final","text":"z"})"});
    ASSERT_TRUE(page->wait_event("daily-stats-updated"));
    EXPECT_EQ(page->events("daily-stats-updated").size(), 1u);
    EXPECT_EQ(history->entries().size(), 2u);
}

// A fault in the hand-off after the write (while announcing it) ends that
// drain only: the next entry starts another and is written and announced.
TEST_F(SpeechTasksTest, AFaultWhileAnnouncingAnEntryDoesNotStopLaterEntries) {
    (void)connect();
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::string> faults;
    // Every fault report is collected so the test can wait for the one the announcement raises.
    fault::set_fault_hook([&](const fault::Fault& f) {
        std::lock_guard lock(mutex);
        faults.push_back(f.what);
        reported.notify_all();
    });
    // Clears the hook at scope end, also when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { fault::set_fault_hook(nullptr); }
    } restore;
    std::atomic<bool> thrown{false};
    // Only the first history-changed announcement throws, since the flag is set on the first call.
    app().faults().before("emit", std::string(storage::HISTORY_CHANGED_EVENT), [&] {
        if (!thrown.exchange(true)) throw std::runtime_error("announcing failed");
    });

    begin(snapshot_for(9));
    EXPECT_EQ(names(exchange({R"({"type":"stt_final","text":"x"})"})), (std::vector<std::string>{"stt-final"}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return !faults.empty(); }));
        EXPECT_EQ(faults, (std::vector<std::string>{"announcing failed"}));
    }
    // The entry was written before the announcement failed.
    EXPECT_EQ(history->entries(), (std::vector<std::pair<std::string, std::uint64_t>>{{"x", 0}}));

    begin(snapshot_for(10));
    (void)exchange({R"({"type":"stt_final","text":"y"})"});
    // The second entry is written, so the drain that faulted did not stay marked as running.
    ASSERT_TRUE(history->wait_for_entries(2)) << "the drain was left marked as running";
    ASSERT_TRUE(page->wait_event("daily-stats-updated"));
    // The first announcement threw before it was emitted, so only the second entry's
    // history-changed shows.
    EXPECT_EQ(page->events("history-changed").size(), 1u);
}

// ---------------------------------------------------------------- end to end

std::vector<float> spoken_16k(const std::string& phrase) {
    // Synthesises `phrase` into a temporary WAV file with an external speech program at a fixed
    // path, reads it back and converts it to the recognition rate. It returns an empty vector when
    // the file cannot be parsed or converted, which the caller asserts against.
    const auto dir = std::filesystem::path(::testing::TempDir()) / "transport-tasks-speech";
    std::filesystem::create_directories(dir);
    // One file per process: test programs run side by side.
    const auto path = dir / ("phrase-" + std::to_string(::getpid()) + ".wav");
    process::Command command;
    command.program = "/usr/bin/espeak-ng";
    command.args = {"-v", "en-us+m3", "-w", path.string(), phrase};
    auto& system = time::system_clock();
    // The program gets 20 s of real time to finish.
    auto ran = process::run(command, system, system.now() + 20s);
    EXPECT_TRUE(ran && ran->status.success());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::error_code ignored;
    // The file is removed before parsing; a failed removal is ignored.
    std::filesystem::remove(path, ignored);
    auto wav = peers::speech_service::parse_wav(bytes);
    if (!wav) return {};
    auto samples = peers::speech_service::to_recognition_rate(*wav);
    if (!samples) return {};
    return std::move(*samples);
}

TEST_F(SpeechTasksTest, ASpokenPhraseComesBackAsPartialsAndAFinal) {
    // The scripted peer is replaced by a recognising one before connecting, so connect() reaches
    // the new peer's port.
    peer.reset();
    ASSERT_TRUE(start_peer(peers::speech_service::Mode::recognising));
    const auto samples = spoken_16k("hello world");
    ASSERT_FALSE(samples.empty());
    const TransportConnectionLease lease = connect();
    const auto snapshot = snapshot_for(12);
    begin(snapshot);
    auto done = listen_done(12);
    page->clear_events();

    auto send = [&](WsOutMessage item) {
        auto sent = with_current_transport_connection(control(), lease, [&](OutgoingSender& sender) {
            return sender.send(std::move(item)).has_value();
        });
        return sent && *sent;
    };
    protocol::ClientMessage::StreamStart start;
    start.session_id = 12;
    // The config and stream start go first, then the audio, then the stream end, all through the
    // same lease in queue order.
    ASSERT_TRUE(send(WsOutMessage::config(snapshot.config_message())));
    ASSERT_TRUE(send(WsOutMessage::text(start)));
    // Sent as 16-bit little-endian PCM in chunks of 512 samples; the last chunk takes whatever
    // remains.
    for (std::size_t at = 0; at < samples.size(); at += 512) {
        const auto n = std::min<std::size_t>(512, samples.size() - at);
        ASSERT_TRUE(send(WsOutMessage::audio(12, protocol::pcm16le_from_samples(std::span(samples).subspan(at, n)))));
    }
    ASSERT_TRUE(send(WsOutMessage::text(protocol::ClientMessage::StreamEnd{12})));

    auto final_event = page->wait_event("stt-final", 30s);
    ASSERT_TRUE(final_event);
    EXPECT_THAT(member(final_event->payload, "full_text"),
                ::testing::AllOf(::testing::HasSubstr("hello"), ::testing::HasSubstr("world")));
    const auto order = names(page->events());
    const auto partial = std::find(order.begin(), order.end(), "stt-partial");
    const auto final_at = std::find(order.begin(), order.end(), "stt-final");
    // If no partial came, `partial` is the end iterator, which is not before the final's position,
    // so the check fails.
    EXPECT_TRUE(partial < final_at) << "a partial before the final";
    EXPECT_TRUE(done_arrives(done));
}

// The loopback figures: a final result from the peer to the page, and an
// audio item from the queue to the peer. The bound only catches a message
// that waits for something (the next ping, a batch) instead of going at once.
TEST_F(SpeechTasksTest, ResultsAndAudioCrossTheConnectionAtOnce) {
    const TransportConnectionLease lease = connect();
    const std::uint64_t connection = newest_connection();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // The middle element after sorting: of 30 values, the 16th smallest.
        return v[v.size() / 2];
    };
    std::vector<double> finals_ms;
    // Each final goes to a new session, since a second final for one session is dropped; the time
    // runs from the peer's send to the page's event.
    for (std::uint64_t id = 1; id <= 30; ++id) {
        begin(snapshot_for(id));
        page->pump();
        page->clear_events();
        const auto sent = std::chrono::steady_clock::now();
        peer->perform({Action::text(R"({"type":"stt_final","text":"hello"})")});
        ASSERT_TRUE(page->wait_event("stt-final"));
        finals_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    std::vector<double> audio_ms;
    const std::vector<std::uint8_t> pcm(1024, 0);
    for (std::size_t n = 1; n <= 30; ++n) {
        const auto enqueued = std::chrono::steady_clock::now();
        (void)with_current_transport_connection(control(), lease, [&](OutgoingSender& sender) {
            return sender.send(WsOutMessage::audio(7, pcm)).has_value();
        });
        ASSERT_TRUE(peer->wait_for(
            [&, seen = std::size_t{0}](const Event& e) mutable {
                return e.kind == Event::Kind::binary && e.connection == connection && ++seen == n;
            },
            20s));
        audio_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - enqueued).count());
    }
    const double final_median = median(finals_ms);
    const double audio_median = median(audio_ms);
    RecordProperty("stt_final_to_page_median_ms", std::to_string(final_median));
    RecordProperty("audio_item_to_peer_median_ms", std::to_string(audio_median));
    std::printf("stt_final -> stt-final median %.3f ms; audio item -> peer frame median %.3f ms\n", final_median,
                audio_median);
    EXPECT_LT(final_median, 100.0);
    EXPECT_LT(audio_median, 100.0);
}

// ---------------------------------------------------------------- pure text processing

TEST(FinalTextProcessing, AcceptedCorrectionNeedsKnownModesAndStatus) {
    auto report = [](std::string requested, std::string effective, std::string status) {
        protocol::SttMetadata m;
        m.correction = protocol::CorrectionMetadata{requested, effective, status, {}, {}, {}, {}, {}};
        return std::optional(m);
    };
    // Known modes map as shown: a "light" effective mode in an applied report reads back as
    // "smart".
    EXPECT_EQ(accepted_correction_metadata(report("tidy", "light", "applied"))->effective_mode, "smart");
    // Modes and status are matched exactly, so capitalised values are refused, as is a missing
    // report.
    EXPECT_FALSE(accepted_correction_metadata(report("Raw", "raw", "applied")));
    EXPECT_FALSE(accepted_correction_metadata(report("raw", "raw", "Applied")));
    EXPECT_FALSE(accepted_correction_metadata(std::nullopt));

    // Voice "smart" with an applied "custom" report cleans with "custom" and says so.
    auto metadata = report("smart", "custom", "applied");
    // A voice session whose report applied "custom" is cleaned with "custom", whatever the
    // session's own setting.
    const auto texts = process_final_transcription_texts("a", std::nullopt, std::nullopt, {}, SessionMode::voice,
                                                         "tidy", metadata);
    EXPECT_EQ(texts.correction_mode, "custom");
    // Normalising leaves an edit session's report unchanged, since it applies only to voice mode.
    normalize_emitted_final_correction_metadata(SessionMode::edit, "raw", metadata);
    EXPECT_EQ(metadata->correction->effective_mode, "custom") << "only voice mode";
}

}  // namespace
}  // namespace vk::transport
