/*
 * Tests the agent-status hook client end to end: flag and TTL parsing, identifier extraction from
 * hook JSON, the single datagram a run sends to a loopback UDP listener, hook input read from a
 * pipe, and the fallback that starts the bridge when no "ok" comes back. TestListener runs a
 * background thread that records each datagram and answers with a reply that can be changed.
 * Client fills a HookClientEnvironment with lambdas that record errors, kickstarts and input
 * reads, so each case can check what a run did. Most cases build a fresh listener and client, so
 * ports and recorded state do not carry over between cases.
 */
#include "agent_status/hook_client.hpp"

#include "agent_status/local_request.hpp"
#include "agent_status/port_key.hpp"
#include "agent_status/udp_socket.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;

// The JSON tail every expected datagram ends with: the key field holding the same 64 'f'
// characters that Client::key returns, so expected texts can be built by concatenation.
const std::string KEY = R"("key":")" + std::string(64, 'f') + R"(")";

// A listener on an ephemeral loopback port that records every datagram and
// answers with the reply it is told (none: silence).
class TestListener {
public:
    // Port 0 lets the system pick a free port, and value() assumes the bind succeeded. The 20 ms
    // read time-out makes receive return often enough for loop to see m_stop; without it the
    // destructor's join could block indefinitely.
    TestListener() : m_socket(UdpSocket::bind_loopback(0).value()) {
        (void)m_socket.set_read_timeout(20ms);
        // m_thread is declared last, so every member that loop reads is constructed before the
        // thread starts here.
        m_thread = std::thread([this] { loop(); });
    }
    ~TestListener() {
        // The flag is set before the join, so loop ends within one read time-out (about 20 ms).
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] std::uint16_t port() const { return m_socket.local_port(); }
    // std::nullopt makes the listener silent. The fallback tests use this to play a listener that
    // never answers.
    void reply(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(text);
    }
    // Returns a copy taken under the lock, because the loop thread may be appending at the same
    // moment.
    std::vector<std::string> received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // The datagrams received once `count` have arrived (or 10 s passed): an
    // unanswered sender may return before this thread has read its datagram.
    std::vector<std::string> received_at_least(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls every millisecond. When the deadline passes it returns whatever has arrived, even
        // fewer than `count`, so the caller's size check reports the shortfall.
        while (received().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return received();
    }

private:
    void loop() {
        while (!m_stop) {
            // A read that times out yields nothing, and the continue goes back to check m_stop.
            // Datagrams are read into a buffer of at most 2048 bytes.
            auto d = m_socket.receive(2048);
            if (!d) continue;
            // The reply is copied under the same lock that records the datagram, so a concurrent
            // reply() applies to whole datagrams. The send then happens outside the lock.
            std::optional<std::string> answer;
            {
                std::lock_guard lock(m_mutex);
                m_received.push_back(d->bytes);
                answer = m_reply;
            }
            // The answer goes from the listener's own socket to the port the datagram came from.
            if (answer) (void)m_socket.send_to(d->from_port, *answer);
        }
    }

    UdpSocket m_socket;
    std::mutex m_mutex;
    // The default "ok" acknowledges every datagram, so a plain run ends without the bridge
    // fallback.
    std::optional<std::string> m_reply = "ok";
    std::vector<std::string> m_received;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A recording environment for run_agent_status_cli. The lambdas in env capture `this`, so a Client
// must stay where it was built; a copy's env would still point at the original.
struct Client {
    // Used only by tests that point env.clock at it; the constructor sets env.clock to the system
    // clock.
    time::ManualClock clock{time::ManualClock::Start{}};
    // Stands in for the hook's standard input. The default "{}" carries no identifiers.
    std::optional<std::string> input = std::string("{}");
    int input_reads = 0;
    bool enabled = true;
    std::vector<std::string> errors;
    std::vector<std::filesystem::path> kickstarts;
    // Succeeds by default; tests swap it for a lambda that fails or that changes the listener's
    // reply.
    std::function<Result<void, std::string>()> on_kickstart = [] { return Result<void, std::string>{}; };
    Result<std::filesystem::path, std::string> executable = std::filesystem::path("/Applications/Vellumkey.app/x");
    Result<std::string, std::string> key = std::string(64, 'f');
    HookClientEnvironment env;

    // Sends to the listener on `port`.
    explicit Client(std::uint16_t port) {
        env.port = port;
        // The fixed wall time in nanoseconds shows up in the occurrence id, but only when a test
        // sets env.clock to &clock.
        clock.set_wall(time::from_unix_ns(1'700'000'000'123'456'789));
        env.is_provider_enabled = [this](std::string_view) { return enabled; };
        env.kickstart_installed_agent_bridge = [this](const std::filesystem::path& p) {
            kickstarts.push_back(p);
            return on_kickstart();
        };
        env.current_executable = [this] { return executable; };
        env.port_key = [this] { return key; };
        env.read_input = [this] {
            ++input_reads;
            return input;
        };
        env.print_error = [this](std::string_view line) { errors.emplace_back(line); };
        env.clock = &time::system_clock();
        // A fixed process id, which the expected occurrence id ends with.
        env.process_id = 4242;
        // Short waits keep retry cases quick. FallbackFailures lowers first_wait further because
        // its listener never answers.
        env.retry_pause = 1ms;
        env.retry_wait = 50ms;
        env.first_wait = 2s;
    }
    std::optional<int> run(std::vector<std::string> args) {
        // Argument 0 is prepended because run_agent_status_cli sees the whole argument list, and
        // FlagGrammar shows that argument 0 can itself be a flag.
        args.insert(args.begin(), "vellumkey");
        return run_agent_status_cli(args, env);
    }
};

TEST(HookClient, FlagGrammar) {
    struct Case {
        std::vector<std::string> args;
        bool active;
    };
    const Case cases[] = {
        {{"vellumkey"}, false},
        {{"vellumkey", "--agent-event"}, false},  // a value flag at the end has no value
        {{"vellumkey", "--agent-event", "Stop"}, true},
        {{"vellumkey", "--agent-status", "--agent-event"}, true},
        {{"--vellumkey-agent-hook"}, true},  // argument 0 counts
        {{"vellumkey", "--provider", "codex"}, false},
    };
    // A value flag takes the next argument whatever it is. So "--agent-event" at the end carries
    // no value and is inactive, while "--agent-status" followed by "--agent-event" is active, and
    // "--provider" alone never activates.
    for (const Case& c : cases) EXPECT_EQ(parse_hook_flags(c.args).active(), c.active) << c.args.back();

    // Per the expectations, each value flag takes the argument after it without consuming it. The
    // first --provider takes the second "--provider", and "p2" is ignored because the first
    // occurrence wins. --agent-source's value replaces --source's "s2".
    const std::vector<std::string> args{"x", "--source", "s2", "--agent-source", "--provider", "--provider", "p2"};
    const HookFlags f = parse_hook_flags(args);
    EXPECT_EQ(f.source, "--provider");  // whatever follows, even a flag
    EXPECT_EQ(f.provider, "--provider");  // the first occurrence wins
    EXPECT_EQ(parse_hook_flags(std::vector<std::string>{"x", "--source", "s2"}).source, "s2");

    struct Ttl {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // Accepts an optional leading '+' followed by decimal digits, across the full 32-bit range. It
    // rejects a minus sign, 2^32, an empty string, a space, a lone '+', more than ten digits even
    // with leading zeros, and exponent notation.
    const Ttl ttls[] = {{"+5", 5},           {"5", 5},         {"0", 0},           {"4294967295", 4294967295u},
                        {"-5", std::nullopt}, {"4294967296", std::nullopt}, {"", std::nullopt},
                        {" 5", std::nullopt}, {"+", std::nullopt},           {"00000000001", std::nullopt},
                        {"1e3", std::nullopt}};
    for (const Ttl& t : ttls) EXPECT_EQ(parse_ttl_ms(t.text), t.value) << t.text;
}

using Id = std::optional<std::string>;
// Positional order is session, turn, generation, agent, reason; omitted ones stay absent.
HookIdentifiers ids(Id session = {}, Id turn = {}, Id generation = {}, Id agent = {}, Id reason = {}) {
    return {std::move(session), std::move(turn), std::move(generation), std::move(agent), std::move(reason)};
}

TEST(HookClient, IdentifiersFollowTheirKeysAndPaths) {
    struct Case {
        std::string json;
        HookIdentifiers expected;
    };
    const std::string long_id(300, 'x');
    // From top to bottom, the cases show that a top-level thread_id beats a nested session_id;
    // that non-string and blank values are skipped and others trimmed; that ids are looked up
    // inside event and hook_event objects but not in a flat string; that hook_event's subagent
    // comes before event; that a 300-character id is cut to 128; and that an array root yields
    // nothing.
    const Case cases[] = {
        {R"({"thread_id":"t9","context":{"session_id":"s1"}})", ids("t9")},
        {R"({"session_id":5,"sessionId":"  ","context":{"conversationId":" c1 "}})", ids("c1")},
        {R"({"event":{"turnId":"u1","generation_id":"g1"},"hook_event":"flat"})", ids({}, "u1", "g1")},
        {R"({"hook_event":{"subagent":{"agent_id":"a1"}},"event":{"agentId":"a2"}})", ids({}, {}, {}, "a1")},
        {R"({"event":{"target":{"agentId":"a3"}},"finalStopReason":"completed"})", ids({}, {}, {}, "a3", "completed")},
        {R"({"session_id":")" + long_id + R"("})", ids(std::string(128, 'x'))},
        {R"([{"session_id":"s1"}])", ids()},
    };
    for (const Case& c : cases) {
        auto v = json::parse(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(hook_identifiers(*v), c.expected) << c.json;
    }
}

TEST(HookClient, OneCompactDatagramAndExitZero) {
    TestListener listener;
    Client c(listener.port());
    // The manual clock fixes the wall time, which makes the occurrence id predictable.
    c.env.clock = &c.clock;
    c.input = R"({"session_id":"s1","turn_id":"t1","generation_id":"g1","agent_id":"a1","final_stop_reason":"done"})";
    EXPECT_EQ(c.run({"--vellumkey-agent-hook", "--agent-event", " Stop ", "--provider", "Claude-Code"}), 0);
    ASSERT_EQ(listener.received().size(), 1u);
    // The occurrence id is the lower-cased provider, the trimmed and lower-cased event, the wall
    // time in nanoseconds and the process id, joined by ':'. The event field keeps " Stop " as
    // given, and the source is the provider, ':', then the session.
    EXPECT_EQ(listener.received()[0],
              R"({"source":"Claude-Code:s1","provider":"Claude-Code","state":null,"event":" Stop ","ttl_ms":null,)"
              R"("occurrence_id":"claude-code:stop:1700000000123456789:4242","turn_id":"t1","generation_id":"g1",)"
              R"("agent_id":"a1","terminal_reason":"done",)" + KEY + "}");
    EXPECT_TRUE(c.errors.empty());
}

TEST(HookClient, SourceText) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string source;
    };
    // Without a provider the session gets the prefix "agent:", and without a session the source is
    // "manual". A provider is trimmed only when a session follows it. A blank --agent-source
    // discards --source, while --source alone is used verbatim. Unparsable input counts as having
    // no session.
    const Case cases[] = {
        {{"--vellumkey-agent-hook", "--agent-event", "x"}, R"({"session_id":"s1"})", "agent:s1"},
        {{"--vellumkey-agent-hook", "--agent-event", "x"}, "{}", "manual"},
        {{"--vellumkey-agent-hook", "--agent-event", "x", "--provider", " my-agent "}, "{}", " my-agent "},
        {{"--vellumkey-agent-hook", "--agent-event", "x", "--provider", " my-agent "}, R"({"session_id":"s1"})",
         "my-agent:s1"},
        {{"--vellumkey-agent-hook", "--agent-event", "x", "--source", " S ", "--agent-source", "  "},
         R"({"session_id":"s1"})", "agent:s1"},
        {{"--vellumkey-agent-hook", "--agent-event", "x", "--source", " S "}, R"({"session_id":"s1"})", " S "},
        {{"--vellumkey-agent-hook", "--agent-event", "x"}, "not json", "manual"},
    };
    for (const Case& cs : cases) {
        // A new listener per case, so each case can require exactly one datagram.
        TestListener listener;
        Client c(listener.port());
        c.input = cs.input;
        EXPECT_EQ(c.run(cs.args), 0);
        ASSERT_EQ(listener.received().size(), 1u);
        auto signal = json::parse<AgentSignal>(listener.received()[0]);
        ASSERT_TRUE(signal);
        EXPECT_EQ(signal->source, cs.source) << cs.input;
    }
}

TEST(HookClient, DirectInvocationReadsNothingAndHasNoOccurrence) {
    TestListener listener;
    Client c(listener.port());
    // Without the hook flag, standard input is never read. The occurrence and identifier fields
    // stay empty, and "+5" becomes ttl_ms 5.
    EXPECT_EQ(c.run({"--agent-status", "waiting_user", "--agent-ttl-ms", "+5", "--agent-event", "Stop"}), 0);
    EXPECT_EQ(c.input_reads, 0);
    ASSERT_EQ(listener.received().size(), 1u);
    EXPECT_EQ(listener.received()[0],
              R"({"source":"manual","provider":"","state":"waiting_user","event":"Stop","ttl_ms":5,)"
              R"("occurrence_id":"","turn_id":"","generation_id":"","agent_id":"","terminal_reason":"",)" + KEY + "}");
}

TEST(HookClient, InvalidFlagsAndDisabledProviders) {
    struct Case {
        std::vector<std::string> args;
        bool enabled;
        int exit;
        std::vector<std::string> errors;
    };
    // The same bad value exits 2 when invoked directly and 0 under --vellumkey-agent-hook, with
    // the error printed either way. "\xFF" in --source fails at encoding. Every case sends nothing
    // and reads no input.
    const Case cases[] = {
        {{"--agent-status", "Running"}, true, 2, {"unsupported --agent-status value"}},
        {{"--vellumkey-agent-hook", "--agent-status", "Running"}, true, 0, {"unsupported --agent-status value"}},
        {{"--agent-event", "x", "--agent-ttl-ms", "-5"}, true, 2, {"invalid --agent-ttl-ms value"}},
        {{"--vellumkey-agent-hook", "--agent-ttl-ms", ""}, true, 0, {"invalid --agent-ttl-ms value"}},
        {{"--agent-event", "x", "--source", "\xFF"}, true, 2, {"failed to encode agent status: invalid UTF-8"}},
        // A known provider without its hooks sends nothing, silently.
        {{"--vellumkey-agent-hook", "--provider", "codex", "--agent-event", "Stop"}, false, 0, {}},
    };
    for (const Case& cs : cases) {
        TestListener listener;
        Client c(listener.port());
        c.enabled = cs.enabled;
        EXPECT_EQ(c.run(cs.args), cs.exit) << cs.args.back();
        EXPECT_EQ(c.errors, cs.errors);
        EXPECT_TRUE(listener.received().empty());
        EXPECT_EQ(c.input_reads, 0);
    }
    // An unknown provider passes the switch.
    TestListener listener;
    Client c(listener.port());
    c.enabled = false;
    // is_provider_enabled returns false here, yet the datagram is still sent, so the enabled check
    // applies only to known providers.
    EXPECT_EQ(c.run({"--vellumkey-agent-hook", "--provider", "my-agent", "--agent-event", "Stop"}), 0);
    EXPECT_EQ(listener.received().size(), 1u);
}

TEST(HookClient, InputUpToTheCapIsRead) {
    const std::string head = R"({"session_id":"s1","pad":")";
    const std::string tail = R"("})";
    // Padded so that the whole input is exactly HOOK_INPUT_MAX_BYTES.
    std::string at_cap = head + std::string(HOOK_INPUT_MAX_BYTES - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_cap.size(), HOOK_INPUT_MAX_BYTES);
    for (const bool over : {false, true}) {
        TestListener listener;
        Client c(listener.port());
        c.input = over ? head + std::string(HOOK_INPUT_MAX_BYTES + 1 - head.size() - tail.size(), 'x') + tail : at_cap;
        EXPECT_EQ(c.run({"--vellumkey-agent-hook", "--agent-event", "x", "--provider", "p"}), 0);
        ASSERT_EQ(listener.received().size(), 1u);
        // One byte over the cap loses the whole input. The session is then unknown and the source
        // falls back to the bare provider "p", but the datagram is still sent.
        EXPECT_EQ(json::parse<AgentSignal>(listener.received()[0])->source, over ? "p" : "p:s1");
    }
}

// A pipe whose write end the test holds.
struct Pipe {
    // -1 marks a closed end. close_writing checks it, so the write end is closed at most once.
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        // EXPECT rather than ASSERT, because a constructor cannot return early from a test.
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        ::close(read_end);
        close_writing();
    }
    void write(std::string_view bytes) const {
        EXPECT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writing() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

// With time standing still only the input's own end (or the pipe's) ends the
// read, so an object that closes is taken at once although the pipe stays open,
// and braces inside strings do not close it.
TEST(HookInput, AClosedObjectEndsTheReadWhileThePipeStaysOpen) {
    // Each case is split so that a '}' inside a string, after an escaped quote or after an escaped
    // backslash arrives in its own piece. Leading and trailing whitespace belong to the expected
    // result too.
    const std::vector<std::vector<std::string>> cases = {
        {R"({"session_id":"s1"})"},
        {R"( {"a":"}\"{)", R"(","b":{"c":[]})", R"(}  )"},
        {R"({"a":[{"b":"]"}],)", R"("c":"\\"})"},
    };
    for (const auto& pieces : cases) {
        std::string whole;
        for (const auto& p : pieces) whole += p;
        SCOPED_TRACE(whole);
        // A default ManualClock never advances, so no wait inside read_hook_input can run out;
        // only the JSON's end or the pipe's end stops the read.
        time::ManualClock frozen;
        Pipe pipe;
        std::atomic<bool> read_ended{false};
        std::atomic<bool> closed_first{false};
        // Each piece once the reader has taken the one before, so that it sees them apart.
        const auto unread = [&] {
            int n = 0;
            // FIONREAD gives the bytes still unread in the pipe; a failed ioctl counts as zero.
            return ::ioctl(pipe.read_end, FIONREAD, &n) == 0 ? n : 0;
        };
        std::thread writer([&] {
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            for (const auto& p : pieces) {
                pipe.write(p);
                // Waits until the reader has drained this piece, the read has ended, or 20 s have
                // passed.
                while (unread() > 0 && !read_ended && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            // A read that has not ended by now waits on nothing but the pipe's end.
            while (!read_ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
            // True only if the writer had to close the pipe before the read ended, meaning the
            // reader waited for end of file instead of stopping at the closing brace.
            closed_first = !read_ended;
            pipe.close_writing();
        });
        const auto read = read_hook_input(pipe.read_end, frozen);
        read_ended = true;
        writer.join();
        EXPECT_FALSE(closed_first) << "the read waited for the end of the pipe";
        EXPECT_EQ(read, whole);
    }
}

// A clock that has passed every wait each time it is read: a client the system
// did not run for a long while. What is in the pipe is still taken.
class LateClock final : public time::Clock {
public:
    // Each call advances the time by 10 s through the mutable m_now, so any deadline computed from
    // one reading has passed by the next.
    [[nodiscard]] time::Instant now() const override { return m_now += 10s; }
    [[nodiscard]] time::WallInstant wall_now() const override { return {}; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    // Returns at once, so a wait costs no real time.
    void sleep_until(time::Instant) override {}

private:
    mutable time::Instant m_now{};
};

TEST(HookInput, WhatIsInThePipeIsTakenWhenEveryWaitHasPassed) {
    // One input is a complete object and one is cut off mid-object. Both are written in 5-byte
    // chunks before the read starts, so every byte is already in the pipe and all of it must come
    // back.
    for (const std::string& input : {std::string(R"({"session_id":"s1"})"), std::string(R"({"session_id":"s1",)")}) {
        Pipe pipe;
        for (std::size_t at = 0; at < input.size(); at += 5) pipe.write(std::string_view(input).substr(at, 5));
        LateClock late;
        EXPECT_EQ(read_hook_input(pipe.read_end, late), input);
    }
    // Nothing there and the pipe open: the read ends at once rather than waiting.
    Pipe pipe;
    LateClock late;
    // The write end is open but the pipe is empty. The always-late clock makes the read return ""
    // at once.
    EXPECT_EQ(read_hook_input(pipe.read_end, late), "");
}

TEST(HookClient, AnUnansweredSignalStartsTheBridgeAndIsSentAgain) {
    TestListener listener;
    listener.reply("error");
    Client c(listener.port());
    c.env.retry_wait = 2s;  // the answer comes; a loaded machine may take a while
    // The listener answers "error" until the kickstart changes its reply to "ok", so only the
    // resend after the kickstart is acknowledged.
    c.on_kickstart = [&] {
        listener.reply("ok");
        return Result<void, std::string>{};
    };
    EXPECT_EQ(c.run({"--vellumkey-agent-hook", "--agent-event", "Stop"}), 0);
    EXPECT_EQ(c.kickstarts, (std::vector<std::filesystem::path>{"/Applications/Vellumkey.app/x"}));
    ASSERT_EQ(listener.received().size(), 2u);
    // The resend carries exactly the same bytes as the first datagram.
    EXPECT_EQ(listener.received()[0], listener.received()[1]);
    EXPECT_TRUE(c.errors.empty());
}

TEST(HookClient, FallbackFailures) {
    struct Case {
        bool hook;
        bool executable;
        bool kickstart;
        int exit;
        std::vector<std::string> errors;
    };
    // Columns are hook flag, executable found, kickstart succeeds, exit code, printed errors. A
    // direct invocation exits 2 on any failure. A hook run exits 0 and prints only the "did not
    // become ready" line.
    const Case cases[] = {
        {false, true, false, 2, {"failed to start Vellumkey Vuvor Eriroz: not installed"}},
        {true, true, false, 0, {}},
        {false, false, true, 2, {"failed to start Vellumkey Vuvor Eriroz: cannot locate Vellumkey executable: gone"}},
        {true, false, true, 0, {}},
        {false, true, true, 2, {"Vellumkey Vuvor Eriroz did not become ready"}},
        {true, true, true, 0, {"Vellumkey Vuvor Eriroz did not become ready"}},
    };
    for (const Case& cs : cases) {
        TestListener listener;
        // A silent listener, so no send is ever acknowledged.
        listener.reply(std::nullopt);
        Client c(listener.port());
        c.env.first_wait = 50ms;
        c.env.retries = 3;
        if (!cs.executable) c.executable = fail(std::string("gone"));
        if (!cs.kickstart) c.on_kickstart = [] { return Result<void, std::string>(fail(std::string("not installed"))); };
        std::vector<std::string> args{"--agent-event", "Stop"};
        if (cs.hook) args.push_back("--vellumkey-agent-hook");
        EXPECT_EQ(c.run(args), cs.exit);
        EXPECT_EQ(c.errors, cs.errors);
        // With the bridge started there is 1 first send plus 3 retries, making 4. If the
        // executable or the kickstart fails, only the first send happens.
        const std::size_t sends = cs.executable && cs.kickstart ? 4u : 1u;
        // received_at_least is used because the client may return before the listener thread has
        // read its last unanswered datagram.
        EXPECT_EQ(listener.received_at_least(sends).size(), sends);
    }
}

TEST(HookClient, WithoutAPortKeyNothingIsSentAndTheFallbackRuns) {
    TestListener listener;
    Client c(listener.port());
    c.key = fail(std::string("Permission denied (os error 13)"));
    c.env.retries = 2;
    // A failed port key sends nothing, yet the kickstart still runs once, and the run ends with
    // the "not ready" error and exit 2.
    EXPECT_EQ(c.run({"--agent-event", "Stop"}), 2);
    EXPECT_TRUE(listener.received().empty());
    EXPECT_EQ(c.kickstarts.size(), 1u);
    EXPECT_EQ(c.errors, (std::vector<std::string>{"Vellumkey Vuvor Eriroz did not become ready"}));
}

TEST(HookClient, ProviderEventsOfInProcessProducers) {
    // TestApp gives agent_port_key below a home folder of its own to read the key from.
    shell::testing::TestApp app;  // the platform, with a home folder of its own
    TestListener listener;
    EXPECT_TRUE(
        submit_provider_event(listener.port(), " RiviVariz ", " task:7 ", std::string(100, 'e'), " o1 ", " t1 "));
    auto key = agent_port_key();
    ASSERT_TRUE(key);
    ASSERT_EQ(listener.received().size(), 1u);
    // Provider trimmed and lower-cased, source and ids trimmed, event cut to 64 characters, and
    // the real port key appended.
    EXPECT_EQ(listener.received()[0], R"({"source":"task:7","provider":"rivivariz","state":null,"event":")" +
                                          std::string(64, 'e') +
                                          R"(","ttl_ms":null,"occurrence_id":"o1","turn_id":"t1",)"
                                          R"("generation_id":"","agent_id":"","terminal_reason":"","key":")" +
                                          *key + R"("})");
    EXPECT_EQ(submit_provider_event(listener.port(), "my-agent", "s", "e", "", "").error(),
              "unsupported agent provider");
    listener.reply("error");
    // The listener's "error" reply comes back as the error text "request rejected: error".
    EXPECT_EQ(submit_provider_event(listener.port(), "codex", "s", "e", "", "").error(), "request rejected: error");
}

TEST(AgentSignalJson, Reading) {
    struct Case {
        std::string json;
        std::optional<AgentState> state;  // when it reads
        bool reads;
    };
    // Missing or null fields and unknown keys are accepted. State can be a plain string or a
    // one-key object. An unknown state name, a duplicate key, a ttl over 32 bits or a non-object
    // root makes reading fail.
    const Case cases[] = {
        {R"({})", std::nullopt, true},
        {R"({"state":null,"ttl_ms":null,"extra":1})", std::nullopt, true},
        {R"({"state":"failed"})", AgentState::failed, true},
        {R"({"state":{"waiting_user":null}})", AgentState::waiting_user, true},
        {R"({"state":"Running"})", std::nullopt, false},
        {R"({"source":"a","source":"b"})", std::nullopt, false},
        {R"({"ttl_ms":4294967296})", std::nullopt, false},
        {R"("signal")", std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto s = json::parse<AgentSignal>(c.json);
        EXPECT_EQ(s.has_value(), c.reads) << c.json;
        if (s) {
            EXPECT_EQ(s->state, c.state) << c.json;
        }
    }
    // The error text for a null document names the struct it expected.
    EXPECT_NE(json::parse<AgentSignal>("null").error().text.find("struct AgentSignal"), std::string::npos);
}

}  // namespace
}  // namespace vk::agent_status
