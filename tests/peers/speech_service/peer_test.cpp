// The scripted speech-service peer as a plain Beast client sees it.

#include "tests/peers/platform_server/peer.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "tests/peers/speech_service/test_client.hpp"
#include "transport/protocol_audio.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vk::peers::speech_service {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::Received;

// Both tokens are accepted bearers, so a test can check that any listed token admits while other
// bearers are refused. The script is moved in and defaults to no upgrade answers and no rules.
Options options_with(Script script = {}) {
    Options o;
    o.tokens = {"tok", "second-token"};
    o.script = std::move(script);
    return o;
}

// `seen` counts the events of `kind` in the order the predicate is shown them, and the predicate
// is true only for the match whose zero-based count equals `nth`. With nth 1 the first ping is
// passed over and the second returned. The 20 s timeout is real time, kept generous for loopback
// traffic.
std::optional<Event> wait_kind(const SpeechServicePeer& peer, Event::Kind kind, std::size_t nth = 0) {
    std::size_t seen = 0;
    return peer.wait_for([&](const Event& e) { return e.kind == kind && seen++ == nth; }, 20s);
}

// Two lowercase hex digits per byte. Iterating as unsigned char keeps bytes above 0x7f from being
// sign-extended, so the byte 0x88 prints as "88" and { 0x88, 0x00 } gives "8800".
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A fresh peer per case keeps one case's scripted answers from being used up by another. The peer
// refuses a wrong path (404) or a missing or wrong bearer (401) before the script is consulted, so
// scripted refusals show only with a listed token on "/ws/connect".
TEST(SpeechServicePeer, AnswersUpgradesByPathBearerAndScript) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> bearer;
        std::vector<UpgradeAnswer> script;
        unsigned status;
        bool bearer_present;
        bool bearer_matched;
    };
    const std::vector<Case> cases = {
        {"accepted", "/ws/connect", "tok", {}, 101, true, true},
        {"any listed token", "/ws/connect", "second-token", {}, 101, true, true},
        {"query ignored", "/ws/connect?v=1", "tok", {}, 101, true, true},
        {"other path", "/ws/other", "tok", {}, 404, true, true},
        {"no bearer", "/ws/connect", std::nullopt, {}, 401, false, false},
        {"wrong bearer", "/ws/connect", "tok2", {}, 401, true, false},
        {"scripted 401", "/ws/connect", "tok", {UpgradeAnswer::refuse(401)}, 401, true, true},
        {"scripted 403", "/ws/connect", "tok", {UpgradeAnswer::refuse(403)}, 403, true, true},
        {"scripted 500", "/ws/connect", "tok", {UpgradeAnswer::refuse(500)}, 500, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `{c.script, {}}` is a Script with these upgrade answers and no rules.
        SpeechServicePeer peer(options_with({c.script, {}}));
        ASSERT_TRUE(peer.start());
        Client client;
        // connect returns the HTTP status of the upgrade answer, 101 when accepted.
        EXPECT_EQ(client.connect(peer.port(), c.bearer, c.path), c.status);
        auto e = wait_kind(peer, Event::Kind::upgrade);
        ASSERT_TRUE(e);
        // The recorded path is expected without its query. When there is no '?', find gives npos
        // and substr keeps the whole path.
        EXPECT_EQ(e->path, c.path.substr(0, c.path.find('?')));
        EXPECT_EQ(e->bearer_present, c.bearer_present);
        EXPECT_EQ(e->bearer_matched, c.bearer_matched);
        EXPECT_EQ(e->status, c.status);
        // Matching "tok" also covers "second-token", which contains it, so neither token may leak
        // into the JSON line.
        EXPECT_THAT(to_json_line(*e), testing::Not(testing::HasSubstr("tok")));
    }
}

TEST(SpeechServicePeer, ScriptedUpgradesGoInOrderAndTheLastRepeats) {
    // Three scripted answers are used in order. The fourth connection finds the list exhausted and
    // gets the last answer again.
    SpeechServicePeer peer(options_with({{UpgradeAnswer::refuse(500), UpgradeAnswer::refuse(403), UpgradeAnswer::accept()}, {}}));
    ASSERT_TRUE(peer.start());
    std::vector<unsigned> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(Client().connect(peer.port()));
    EXPECT_THAT(seen, testing::ElementsAre(500u, 403u, 101u, 101u));
    // A refused path or bearer does not use up an answer.
    peer.set_upgrades({UpgradeAnswer::refuse(401), UpgradeAnswer::accept()});
    // A wrong bearer is refused with 401 before the script runs, so refuse(401) is still first in
    // line for the next connection.
    EXPECT_EQ(Client().connect(peer.port(), "nope"), 401u);
    // This 401 comes from the script, not the bearer. The following connection then takes the
    // accept.
    EXPECT_EQ(Client().connect(peer.port()), 401u);
    EXPECT_EQ(Client().connect(peer.port()), 101u);
}

TEST(SpeechServicePeer, StallsOrClosesRightAfterTheUpgrade) {
    SpeechServicePeer peer(options_with({{UpgradeAnswer::stall(), UpgradeAnswer::accept_then_close()}, {}}));
    ASSERT_TRUE(peer.start());
    Client stalled;
    // A stalled upgrade gets no answer, so the client gives up after 300 ms and reports 0, the
    // status the event records too.
    EXPECT_EQ(stalled.connect(peer.port(), "tok", "/ws/connect", 300ms), 0u);
    auto e = wait_kind(peer, Event::Kind::upgrade);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 0u);

    Client closed;
    ASSERT_EQ(closed.connect(peer.port()), 101u);
    // End of stream, no close frame.
    EXPECT_EQ(closed.read_raw(1), "");
    // The connection is no longer listed as open after it ended.
    EXPECT_TRUE(peer.open_connections().empty());
}

TEST(SpeechServicePeer, RecordsWhatTheClientSendsInOrder) {
    // The pid in the name keeps concurrent test processes apart. The file is removed first so a
    // leftover from an earlier run cannot add lines.
    const auto record = std::filesystem::path(::testing::TempDir()) / ("speech-peer-record-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(record);
    Options o = options_with();
    o.record_path = record;
    SpeechServicePeer peer(o);
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);
    const std::vector<std::uint8_t> pcm = {1, 0, 0xff, 0x7f};
    // The trailing space is part of the message and must come back verbatim, since texts are
    // recorded unparsed.
    ASSERT_TRUE(client.send_text(R"({"session_id":7,"type":"stream_start"} )"));
    ASSERT_TRUE(client.send_text("not json {"));
    // A well-formed audio frame for session 7 carrying the four pcm bytes.
    ASSERT_TRUE(client.send_binary(transport::protocol::build_audio_frame(7, pcm)));
    // Three bytes cannot form the frame's header. The event keeps them whole as the payload, with
    // no session id.
    ASSERT_TRUE(client.send_binary({'V', 'K', 'A'}));
    ASSERT_TRUE(client.ping("p1"));
    // Code 4000 and reason "bye" come back as the close event's close_code and text.
    ASSERT_TRUE(client.close(4000, "bye"));
    // Waiting for the close event means all seven events are in before stop. The record file is
    // read only after that.
    ASSERT_TRUE(wait_kind(peer, Event::Kind::close));
    peer.stop();

    const auto events = peer.events();
    ASSERT_EQ(events.size(), 7u);
    std::vector<Event::Kind> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    using K = Event::Kind;
    EXPECT_THAT(kinds, testing::ElementsAre(K::upgrade, K::text, K::text, K::binary, K::binary, K::ping, K::close));
    EXPECT_EQ(events[1].text, R"({"session_id":7,"type":"stream_start"} )");
    EXPECT_EQ(events[2].text, "not json {");
    EXPECT_TRUE(events[3].well_formed);
    EXPECT_EQ(events[3].session_id, 7u);
    EXPECT_EQ(events[3].payload, pcm);
    EXPECT_FALSE(events[4].well_formed);
    EXPECT_EQ(events[4].session_id, std::nullopt);
    EXPECT_EQ(events[4].payload.size(), 3u);
    EXPECT_EQ(events[5].text, "p1");
    EXPECT_EQ(events[6].close_code, 4000);
    EXPECT_EQ(events[6].text, "bye");
    // Event times never go backwards, and all events after the upgrade belong to the first (and
    // only) accepted connection.
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(events[i - 1].time, events[i].time);
        EXPECT_EQ(events[i].connection, 1u);
    }

    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(lines[i], to_json_line(events[i]));
    // A binary event's line carries the payload length (4) and the session id, not the bytes.
    EXPECT_THAT(lines[3], testing::HasSubstr(R"("payload_bytes":4,"session_id":7)"));
}

TEST(SpeechServicePeer, SendsAtOnceAfterADelayOrWhenAMessageArrives) {
    Script script;
    // Answers stream_prepare for session 7 only. The final 1 limits it to one firing.
    script.rules.push_back({{"stream_prepare", 7, std::nullopt},
                            {Action::text(R"({"type":"realtime_ready","session_id":${session_id}})")},
                            1});
    // No session constraint and no limit. The reply is delayed 150 ms, and "${session_id}" is
    // filled from the triggering message.
    script.rules.push_back({{"stream_end", std::nullopt, std::nullopt},
                            {Action::text(R"({"session_id":${session_id},"text":"late","type":"stt_final"})").after(150ms)},
                            std::nullopt});
    // Withheld: matched, nothing sent.
    script.rules.push_back({{"cancel", std::nullopt, std::nullopt}, {}, std::nullopt});
    SpeechServicePeer peer(options_with(script));
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);

    // Steps send exactly what is given. The duplicate "type" keys pass through unparsed, and the
    // ping is not returned by read but collected into client.pings.
    peer.perform({Action::text(R"({"type":"stt_final","type":"x","text":1})"), Action::binary("\x01\x02"),
                  Action::ping("hi")});
    Received r = client.read();
    EXPECT_EQ(r.kind, Received::Kind::text);
    EXPECT_EQ(r.data, R"({"type":"stt_final","type":"x","text":1})");
    r = client.read();
    EXPECT_EQ(r.kind, Received::Kind::binary);
    EXPECT_EQ(r.data, "\x01\x02");

    // The rule is for session 7 only and fires once.
    ASSERT_TRUE(client.send_text(R"({"type":"stream_prepare","session_id":8})"));
    ASSERT_TRUE(client.send_text(R"({"type":"stream_prepare","session_id":7})"));
    ASSERT_TRUE(client.send_text(R"({"type":"stream_prepare","session_id":7})"));
    r = client.read();
    EXPECT_EQ(r.data, R"({"type":"realtime_ready","session_id":7})");
    EXPECT_THAT(client.pings, testing::ElementsAre("hi"));
    // The client answered the peer's ping, and that pong is recorded.
    EXPECT_TRUE(wait_kind(peer, Event::Kind::pong));

    // The cancel matches the withheld rule, which sends nothing. The next thing read is therefore
    // the stream_end reply.
    ASSERT_TRUE(client.send_text(R"({"type":"cancel","session_id":7})"));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send_text(R"({"type":"stream_end"})"));
    r = client.read();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
    // stream_end carried no session_id, so the placeholder became null, unquoted.
    EXPECT_EQ(r.data, R"({"session_id":null,"text":"late","type":"stt_final"})");
    // Nothing else follows: cancel was withheld and the session-7 rule is spent.
    EXPECT_EQ(client.read(200ms).kind, Received::Kind::timed_out);
}

TEST(SpeechServicePeer, AScriptedReplyGoesOutOnTheNewestOrTheNamedConnection) {
    Script script;
    // Both rules match the same message, and each fires once. This one has no target connection.
    script.rules.push_back({{"stream_end", std::nullopt, std::nullopt}, {Action::text("to newest")}, 1});
    script.rules.push_back({{"stream_end", std::nullopt, std::nullopt}, {Action::text("to first").on(1)}, 1});
    SpeechServicePeer peer(options_with(script));
    ASSERT_TRUE(peer.start());
    Client first;
    Client second;
    ASSERT_EQ(first.connect(peer.port()), 101u);
    ASSERT_EQ(second.connect(peer.port()), 101u);
    // Connections are numbered in acceptance order.
    EXPECT_EQ(peer.open_connections(), (std::vector<std::uint64_t>{1, 2}));

    // The sender is connection 1, yet the untargeted reply goes to the newest open connection, 2.
    ASSERT_TRUE(first.send_text(R"({"type":"stream_end","session_id":3})"));
    EXPECT_EQ(second.read().data, "to newest");
    // The first rule is spent, so the second fires. Its .on(1) sends the reply to the first
    // connection, whichever connection triggered it.
    ASSERT_TRUE(second.send_text(R"({"type":"stream_end","session_id":3})"));
    EXPECT_EQ(first.read().data, "to first");
}

TEST(SpeechServicePeer, EndsConnectionsWithAnyCloseCodeAsWritten) {
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
        std::string frame_hex;
    };
    // Each case pairs a close step with the exact frame bytes expected on the wire, compared
    // without a WebSocket parser.
    const std::vector<Case> cases = {
        {1000, "", "880203e8"},
        {1008, "", "880203f0"},
        {4401, "expired", "88091131657870697265"
                          "64"},
        {401, "", "88020191"},  // reserved by the standard, sent by the service
        {std::nullopt, "", "8800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_hex);
        SpeechServicePeer peer(options_with());
        ASSERT_TRUE(peer.start());
        Client client;
        ASSERT_EQ(client.connect(peer.port()), 101u);
        peer.perform({Action::close(c.code, c.reason)});
        // Two hex digits per byte, so half the string's length is the number of raw bytes to read.
        EXPECT_EQ(hex(client.read_raw(c.frame_hex.size() / 2)), c.frame_hex);
    }

    // To a client that reads it as a WebSocket, a valid code is an orderly close.
    SpeechServicePeer peer(options_with());
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);
    peer.perform({Action::close(4401, "expired")});
    Received r = client.read();
    EXPECT_EQ(r.kind, Received::Kind::closed);
    EXPECT_EQ(r.close_code, 4401);
    EXPECT_EQ(r.data, "expired");
    auto e = wait_kind(peer, Event::Kind::close);
    ASSERT_TRUE(e);
    // The client answers the close with one of its own, and the peer records that echo.
    EXPECT_EQ(e->close_code, 4401);  // the client's echo
}

TEST(SpeechServicePeer, ThePlatformServerHandsItsUpgradesOver) {
    SpeechServicePeer speech(options_with());
    ASSERT_TRUE(speech.start());
    platform_server::Options handing_off;
    // Pointing the platform server at the speech peer's port makes it hand over "/ws/connect"
    // upgrades.
    handing_off.speech_service_port = speech.port();
    platform_server::PlatformServerPeer platform(handing_off);
    ASSERT_TRUE(platform.start());

    Client refused;
    // The 401 for an unknown bearer comes from the speech peer, since the platform server hands
    // the upgrade over rather than judging it.
    EXPECT_EQ(refused.connect(platform.port(), "stranger"), 401u) << "the speech peer's own answer";
    Client client;
    ASSERT_EQ(client.connect(platform.port(), "tok", "/ws/connect?lang=en"), 101u);
    ASSERT_TRUE(client.send_text(R"({"type":"ping"})"));
    auto text = wait_kind(speech, Event::Kind::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, R"({"type":"ping"})");
    speech.perform({Action::close(401, "")});
    // Four raw bytes: the close frame the speech peer wrote, unchanged by the platform server in
    // between.
    EXPECT_EQ(hex(client.read_raw(4)), "88020191") << "frames pass byte for byte";
    EXPECT_TRUE(platform.requests().empty()) << "a handed-off upgrade is the speech peer's to record";

    // Without a speech peer the path is as unknown as any other.
    platform_server::PlatformServerPeer alone;
    ASSERT_TRUE(alone.start());
    Client lost;
    EXPECT_EQ(lost.connect(alone.port()), 404u);
}

TEST(SpeechServicePeer, ResetsOrStopsReadingFirst) {
    SpeechServicePeer peer(options_with());
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);
    // A reset aborts the connection. The client's read fails with an error mentioning a reset, and
    // the peer records a disconnected event.
    peer.perform({Action::reset()});
    Received r = client.read();
    EXPECT_EQ(r.kind, Received::Kind::failed);
    EXPECT_THAT(r.data, testing::HasSubstr("reset"));
    auto gone = wait_kind(peer, Event::Kind::disconnected);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, "reset by the peer");

    Client slow;
    ASSERT_EQ(slow.connect(peer.port()), 101u);
    ASSERT_TRUE(slow.send_text("read"));
    // Waiting for "read" makes sure the peer has taken it before the next steps run.
    ASSERT_TRUE(wait_kind(peer, Event::Kind::text));
    // The peer's steps run in order: once its text arrives, reading has stopped.
    peer.perform({Action::stop_reading(), Action::text("stopped")});
    ASSERT_EQ(slow.read(20s).data, "stopped");
    ASSERT_TRUE(slow.send_text("in flight"));  // finishes the read that was waiting
    ASSERT_TRUE(slow.send_text("unread"));
    ASSERT_TRUE(slow.ping("unanswered"));
    // The second text event is "in flight". "unread" and the ping are never taken in, so nothing
    // more is recorded before the reset.
    ASSERT_TRUE(wait_kind(peer, Event::Kind::text, 1));
    peer.perform({Action::reset()});
    EXPECT_EQ(slow.read(20s).kind, Received::Kind::failed);
    std::vector<std::string> texts;
    for (const auto& e : peer.events())
        if (e.kind == Event::Kind::text || e.kind == Event::Kind::ping) texts.push_back(e.text);
    // Only the two messages read before and during the stop appear, and the unanswered ping is not
    // among them.
    EXPECT_THAT(texts, testing::ElementsAre("read", "in flight"));
}

TEST(SpeechServicePeer, AnswersPingsAndWhileSilentNothingUntilItAnswersAgain) {
    SpeechServicePeer peer(options_with());
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);
    ASSERT_TRUE(client.ping("first"));
    ASSERT_TRUE(wait_kind(peer, Event::Kind::ping));
    // The pong is written while the ping is read, before a step asked for afterwards.
    peer.perform({Action::text("after the pong").on(1)});
    EXPECT_EQ(client.read().data, "after the pong");
    EXPECT_THAT(client.pongs, testing::ElementsAre("first"));

    peer.fall_silent();
    // The event count before silence; anything recorded afterwards would change it.
    const std::size_t before = peer.events().size();
    ASSERT_TRUE(client.ping("second")) << "the socket still takes the bytes";
    ASSERT_TRUE(client.send_text(R"({"type":"cancel","session_id":1})"));
    // The step waits while silent. "held" arrives only after answer_again.
    peer.perform({Action::text("held").on(1)});
    // Its 300 ms are also the chance for anything read while silent to show.
    EXPECT_EQ(Client().connect(peer.port(), "tok", "/ws/connect", 300ms), 0u) << "an upgrade waits too";
    EXPECT_EQ(peer.events().size(), before) << "nothing read";
    EXPECT_EQ(peer.open_connections().front(), 1u) << "the connection stays open";

    // The waiting step is sent, and the queued ping and cancel are read in order.
    peer.answer_again();
    EXPECT_EQ(client.read().data, "held");
    ASSERT_TRUE(wait_kind(peer, Event::Kind::ping, 1));
    // The cancel is the first text this client has sent, so the zeroth text event is it.
    auto text = wait_kind(peer, Event::Kind::text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, R"({"type":"cancel","session_id":1})");
    peer.perform({Action::text("after the second pong").on(1)});
    EXPECT_EQ(client.read().data, "after the second pong");
    // The second pong was written only once reading resumed.
    EXPECT_THAT(client.pongs, testing::ElementsAre("first", "second"));
}

TEST(SpeechServicePeer, SurvivesAnyInputAndKeepsServing) {
    Script script;
    // The rule has no session constraint and no limit on firings. It fires for every stream_end,
    // whatever its session_id holds.
    script.rules.push_back({{"stream_end", std::nullopt, std::nullopt}, {Action::text("still here")}, std::nullopt});
    SpeechServicePeer peer(options_with(script));
    ASSERT_TRUE(peer.start());
    Client client;
    ASSERT_EQ(client.connect(peer.port()), 101u);
    // Empty text, a JSON array, a non-string type, a negative id, an id one past the largest
    // 64-bit value and a lone surrogate escape. The last two stream_end messages give the two
    // replies below.
    for (const char* text : {"", "[]", "{\"type\":5}", "{\"type\":\"stream_end\",\"session_id\":-1}",
                             "{\"type\":\"stream_end\",\"session_id\":18446744073709551616}", "\"\\ud800\""})
        ASSERT_TRUE(client.send_text(text));
    ASSERT_TRUE(client.send_binary({}));
    // An empty binary message and a 100000-byte one, neither a well-formed audio frame.
    ASSERT_TRUE(client.send_binary(std::vector<std::uint8_t>(100000, 0xAB)));
    // Messages without a usable session id still match rules that name none.
    EXPECT_EQ(client.read().data, "still here");
    EXPECT_EQ(client.read().data, "still here");
}

TEST(SpeechServiceScript, ReadsTheJsonForm) {
    // Exercises every upgrade answer and every step kind. binary_hex accepts mixed case, and
    // {"close": null} is a close without a code.
    auto script = parse_script(R"({
      "upgrades": [{"answer": "refuse", "status": 401}, {"answer": "stall"}, {"answer": "accept_then_close"}, {"answer": "accept"}],
      "rules": [{"on": {"type": "stream_prepare", "session_id": 7, "connection": 2}, "times": 1,
                 "send": [{"text": "t"}, {"binary_hex": "00fF"}, {"ping": "p", "delay_ms": 5},
                          {"close": 4401, "reason": "r"}, {"close": null}, {"reset": true, "connection": 3},
                          {"stop_reading": true}]},
                {"on": {"type": "cancel"}}]})");
    ASSERT_TRUE(script) << script.error().text;
    EXPECT_EQ(script->upgrades, (std::vector<UpgradeAnswer>{UpgradeAnswer::refuse(401), UpgradeAnswer::stall(),
                                                             UpgradeAnswer::accept_then_close(), UpgradeAnswer::accept()}));
    ASSERT_EQ(script->rules.size(), 2u);
    const Rule& r = script->rules[0];
    EXPECT_EQ(r.on.type, "stream_prepare");
    EXPECT_EQ(r.on.session_id, 7u);
    EXPECT_EQ(r.on.connection, 2u);
    EXPECT_EQ(r.times, 1u);
    ASSERT_EQ(r.send.size(), 7u);
    using K = Action::Kind;
    EXPECT_EQ(r.send[1].kind, K::binary);
    EXPECT_EQ(r.send[1].data, std::string("\x00\xff", 2));
    EXPECT_EQ(r.send[2].delay, 5ms);
    EXPECT_EQ(r.send[3].close_code, 4401);
    EXPECT_EQ(r.send[3].data, "r");
    EXPECT_EQ(r.send[4].kind, K::close);
    EXPECT_EQ(r.send[4].close_code, std::nullopt);
    EXPECT_EQ(r.send[5].kind, K::reset);
    EXPECT_EQ(r.send[5].connection, 3u);
    EXPECT_EQ(r.send[6].kind, K::stop_reading);
    // A rule without "send" withholds, and one without "times" has no limit.
    EXPECT_TRUE(script->rules[1].send.empty());
    EXPECT_EQ(script->rules[1].times, std::nullopt);

    // Rejected in order: two kinds in one step, a step with none, odd-length hex, a code beyond 16
    // bits, an empty type, refuse without a status, an unknown answer and an unknown top-level
    // key.
    for (const char* bad : {R"({"rules":[{"on":{"type":"x"},"send":[{"text":"a","ping":"b"}]}]})",
                            R"({"rules":[{"on":{"type":"x"},"send":[{}]}]})",
                            R"({"rules":[{"on":{"type":"x"},"send":[{"binary_hex":"0"}]}]})",
                            R"({"rules":[{"on":{"type":"x"},"send":[{"close":70000}]}]})",
                            R"({"rules":[{"on":{"type":""}}]})", R"({"upgrades":[{"answer":"refuse"}]})",
                            R"({"upgrades":[{"answer":"maybe"}]})", R"({"rule":[]})"})
        EXPECT_FALSE(parse_script(bad)) << bad;
}

TEST(SpeechServiceScript, FillsTheSessionId) {
    // Every occurrence is replaced, and the largest 64-bit value prints in full.
    EXPECT_EQ(fill_session_id("a${session_id}b${session_id}", 18446744073709551615u),
              "a18446744073709551615b18446744073709551615");
    // No session id fills the placeholder with a bare null, giving valid JSON.
    EXPECT_EQ(fill_session_id(R"({"session_id":${session_id}})", std::nullopt), R"({"session_id":null})");
}

}  // namespace
}  // namespace vk::peers::speech_service
