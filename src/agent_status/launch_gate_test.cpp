/*
 * Tests the launch gate, the port setting and send_local_request against real loopback sockets.
 * SkippingClock makes the gate's pauses instant and countable. Holder occupies a port on a
 * background thread and scripts a reply per request, optionally releasing the port afterwards.
 * GateRun wires a LaunchGate with a recording print_error, a fixed executable path and the key
 * "k1". LaunchGateTest clears the process-wide parked listener before and after each test, because
 * that slot is shared global state.
 */
#include "agent_status/launch_gate.hpp"
#include "agent_status/local_request.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;

// Sleeps return at once and are counted, so the 40 attempts cost no real time.
class SkippingClock final : public time::Clock {
public:
    [[nodiscard]] time::Instant now() const override { return m_now; }
    [[nodiscard]] time::WallInstant wall_now() const override { return {}; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    void sleep_until(time::Instant deadline) override {
        ++sleeps;
        // The time only moves forward, so now() reports the latest deadline slept to.
        if (deadline > m_now) m_now = deadline;
    }
    int sleeps = 0;

private:
    time::Instant m_now{};
};

// Holds a loopback port and answers each datagram through `answer`, which sees
// the request and its number and says what to reply (empty: nothing) and
// whether to let the port go afterwards.
class Holder {
public:
    struct Step {
        std::string reply;
        bool release = false;
    };
    // The 20 ms read time-out lets run notice m_stop, so the destructor's join returns.
    explicit Holder(std::function<Step(const std::string&, int)> answer) : m_answer(std::move(answer)) {
        auto s = UdpSocket::bind_loopback(0);
        EXPECT_TRUE(s.has_value());
        m_socket.emplace(std::move(*s));
        (void)m_socket->set_read_timeout(20ms);
        m_port = m_socket->local_port();
        m_thread = std::thread([this] { run(); });
    }
    ~Holder() {
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void run() {
        // The loop also ends once the socket is released, since nothing can be read after that.
        while (!m_stop && m_socket) {
            auto d = m_socket->receive(2048);
            if (!d) continue;
            int n = 0;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(d->bytes);
                // n is the 1-based count of requests, including this one.
                n = static_cast<int>(m_requests.size());
            }
            const Step step = m_answer(d->bytes, n);
            // Answered from the held socket itself, as the listener does.
            if (!step.reply.empty()) (void)m_socket->send_to(d->from_port, step.reply);
            // Releasing closes the socket and frees the port, so the newcomer's next reservation
            // can succeed.
            if (step.release) m_socket.reset();
        }
    }

    std::function<Step(const std::string&, int)> m_answer;
    std::optional<UdpSocket> m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

struct GateRun {
    SkippingClock clock;
    std::vector<std::string> printed;
    LaunchGate gate;

    explicit GateRun(std::uint16_t port, std::vector<std::string> args = {"vellumkey"}) {
        gate.args = std::move(args);
        gate.port = port;
        gate.print_error = [this](std::string_view line) { printed.emplace_back(line); };
        // This fixed path is what the bridge check test expects its validator to receive.
        gate.current_executable = [] { return Result<std::filesystem::path>(std::filesystem::path("/opt/vk/vellumkey")); };
        gate.port_key = [] { return Result<std::string, std::string>(std::string("k1")); };
        gate.clock = &clock;
    }
};

class LaunchGateTest : public ::testing::Test {
protected:
    void SetUp() override { release_reserved_listener(); }
    void TearDown() override { release_reserved_listener(); }
};

// The socket closes when this returns, so the port is only likely to be free: another process may
// take it before the test binds it.
std::uint16_t free_port() {
    auto s = UdpSocket::bind_loopback(0);
    return s ? s->local_port() : 0;
}

TEST(AgentBridgeMode, AnyArgumentEqualToTheFlagCountsArgumentZeroIncluded) {
    // Only an exact match counts. A value suffix, a change of case or an empty list does not.
    const std::vector<std::string> cases[] = {{"vk", "--agent-bridge"}, {"--agent-bridge"}, {"vk", "x", "--agent-bridge"}};
    for (const auto& args : cases) EXPECT_TRUE(is_agent_bridge_mode(args));
    const std::vector<std::string> not_bridge[] = {{"vk"}, {"vk", "--agent-bridge=1"}, {"vk", "--Agent-Bridge"}, {}};
    for (const auto& args : not_bridge) EXPECT_FALSE(is_agent_bridge_mode(args));
}

TEST(AgentBridgeMode, WithoutArgumentsItReadsThoseOfTheProcess) {
    // This test program, started without the flag.
    const std::vector<std::string> own = process_arguments();
    ASSERT_FALSE(own.empty());
    // Compares against /proc/self/exe, which exists on Linux.
    EXPECT_EQ(std::filesystem::path(own.front()).filename(),
              std::filesystem::read_symlink("/proc/self/exe").filename());
    EXPECT_FALSE(is_agent_bridge_mode());
}

TEST(AgentPortSetting, OnlyPlainDecimalPortsAreTaken) {
    EXPECT_EQ(parse_port_setting("17341"), 17341);
    EXPECT_EQ(parse_port_setting("1"), 1);
    EXPECT_EQ(parse_port_setting("65535"), 65535);
    // Rejects 0, values over 65535, signs, surrounding spaces, hex and over-long numbers.
    for (std::string_view bad : {"", "0", "65536", "+5", " 5", "5 ", "0x10", "123456"}) {
        EXPECT_FALSE(parse_port_setting(bad).has_value()) << bad;
    }
}

TEST(AgentPortSetting, TheEnvironmentNamesThePortOrIsRefused) {
    // The variable's old value is saved and restored so that tests run after this one see the same
    // environment.
    const char* saved = std::getenv(AGENT_PORT_ENV_VAR);
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv(AGENT_PORT_ENV_VAR);
    EXPECT_EQ(agent_port_from_environment(), DEFAULT_AGENT_LISTENER_PORT);
    ::setenv(AGENT_PORT_ENV_VAR, "17400", 1);
    EXPECT_EQ(agent_port_from_environment(), 17400);
    EXPECT_EQ(agent_port_setting(), 17400);
    ::setenv(AGENT_PORT_ENV_VAR, "port", 1);
    auto refused = agent_port_from_environment();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "VELLUMKEY_AGENT_PORT is not a port number: 'port'");
    // An invalid setting is refused, and agent_port_setting keeps the default port.
    EXPECT_EQ(agent_port_setting(), DEFAULT_AGENT_LISTENER_PORT) << "a run keeps the default";
    if (before) {
        ::setenv(AGENT_PORT_ENV_VAR, before->c_str(), 1);
    } else {
        ::unsetenv(AGENT_PORT_ENV_VAR);
    }
}

TEST_F(LaunchGateTest, FreePortIsReservedAndParkedWithNothingSent) {
    const auto port = free_port();
    GateRun run(port);
    EXPECT_EQ(prepare_agent_app_launch(run.gate), std::nullopt);
    EXPECT_TRUE(run.printed.empty());
    auto parked = take_reserved_listener();
    ASSERT_TRUE(parked.has_value());
    EXPECT_EQ(parked->local_port(), port);
    EXPECT_FALSE(has_reserved_listener());
    // The parked socket really holds the port.
    auto again = UdpSocket::bind_loopback(port);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().address_in_use());
}

TEST_F(LaunchGateTest, ParkingASecondSocketClosesTheFirst) {
    const auto first = free_port();
    ASSERT_TRUE(reserve_agent_listener(first).has_value());
    const auto second = free_port();
    ASSERT_TRUE(reserve_agent_listener(second).has_value());
    EXPECT_TRUE(UdpSocket::bind_loopback(first).has_value()) << "the first socket is still open";
    auto parked = take_reserved_listener();
    ASSERT_TRUE(parked.has_value());
    EXPECT_EQ(parked->local_port(), second);
}

TEST_F(LaunchGateTest, BindFailureOtherThanAddressInUseEndsWithTwoAndTheSystemError) {
    GateRun run(free_port());
    // The injected EACCES makes the reservation fail without binding. The printed line carries the
    // system's text and the error number.
    run.gate.reserve_fault = EACCES;
    EXPECT_EQ(prepare_agent_app_launch(run.gate), 2);
    ASSERT_EQ(run.printed.size(), 1u);
    EXPECT_EQ(run.printed[0], "failed to reserve Vellumkey Vuvor Eriroz listener: Permission denied (os error 13)");
    EXPECT_FALSE(has_reserved_listener());
}

TEST_F(LaunchGateTest, HolderThatAnswersOkEndsTheNewcomerWithZeroAfterOneRequest) {
    Holder holder([](const std::string&, int) { return Holder::Step{"ok"}; });
    GateRun run(holder.port());
    EXPECT_EQ(prepare_agent_app_launch(run.gate), 0);
    EXPECT_TRUE(run.printed.empty());
    // One request, or a few when a loaded machine lets the holder's "ok"
    // come after the 250 ms the newcomer waits in real time: each request
    // not answered in time is followed by one pause.
    const auto requests = holder.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r, R"({"command":"show","key":"k1"})");
    // Only failed attempts pause; the answered one returns before its pause, so sleeps is one less
    // than requests.
    EXPECT_EQ(run.clock.sleeps, static_cast<int>(requests.size()) - 1);
}

TEST_F(LaunchGateTest, WithoutAPortKeyNothingIsSentAndThePortStaysTheHolders) {
    Holder holder([](const std::string&, int) { return Holder::Step{"ok"}; });
    GateRun run(holder.port());
    // With no key, none of the 40 attempts sends anything. The gate then prints the "owned"
    // message and exits 0.
    run.gate.port_key = [] { return Result<std::string, std::string>(fail(std::string("Permission denied"))); };
    EXPECT_EQ(prepare_agent_app_launch(run.gate), 0);
    EXPECT_TRUE(holder.requests().empty());
    EXPECT_EQ(run.printed, std::vector<std::string>{"another Vellumkey process owns the Vuvor Eriroz listener"});
}

TEST_F(LaunchGateTest, BridgeAsksWithPingAndOnlyWithACheckedExecutable) {
    Holder holder([](const std::string&, int) { return Holder::Step{"ok"}; });
    const std::vector<std::string> bridge{"vellumkey", "--agent-bridge"};

    // No validate_bridge_executable is set, so this bridge is refused.
    GateRun unchecked(holder.port(), bridge);
    EXPECT_EQ(prepare_agent_app_launch(unchecked.gate), 0);

    GateRun refused(holder.port(), bridge);
    std::filesystem::path checked;
    refused.gate.validate_bridge_executable = [&](const std::filesystem::path& p) -> Result<void, std::string> {
        checked = p;
        return fail(std::string("not an installed application"));
    };
    EXPECT_EQ(prepare_agent_app_launch(refused.gate), 0);
    EXPECT_EQ(checked, "/opt/vk/vellumkey");

    GateRun no_path(holder.port(), bridge);
    no_path.gate.validate_bridge_executable = [](const std::filesystem::path&) -> Result<void, std::string> { return {}; };
    no_path.gate.current_executable = [] { return Result<std::filesystem::path>(fail("io", "gone")); };
    EXPECT_EQ(prepare_agent_app_launch(no_path.gate), 0);

    // None of the refusals said anything or asked the holder.
    EXPECT_TRUE(unchecked.printed.empty() && refused.printed.empty() && no_path.printed.empty());
    EXPECT_TRUE(holder.requests().empty());

    GateRun accepted(holder.port(), bridge);
    accepted.gate.validate_bridge_executable = [](const std::filesystem::path&) -> Result<void, std::string> { return {}; };
    EXPECT_EQ(prepare_agent_app_launch(accepted.gate), 0);
    EXPECT_EQ(holder.requests(), std::vector<std::string>{R"({"command":"ping","key":"k1"})"});
}

TEST_F(LaunchGateTest, HolderThatHandsThePortOverLetsTheNewcomerStart) {
    // A bridge: "takeover" to the first show, then it lets the port go.
    Holder holder([](const std::string&, int n) { return Holder::Step{"takeover", n >= 1}; });
    GateRun run(holder.port());
    EXPECT_EQ(prepare_agent_app_launch(run.gate), std::nullopt);
    EXPECT_TRUE(has_reserved_listener());
    EXPECT_TRUE(run.printed.empty());
}

TEST_F(LaunchGateTest, PortHeldForGoodEndsWithZeroAndTheMessageAfterFortyAttempts) {
    Holder holder([](const std::string&, int) { return Holder::Step{"error"}; });
    GateRun run(holder.port());
    EXPECT_EQ(prepare_agent_app_launch(run.gate), 0);
    // Forty requests and forty pauses: every failed attempt pauses, the last one included.
    EXPECT_EQ(holder.requests().size(), 40u);
    EXPECT_EQ(run.clock.sleeps, 40);
    EXPECT_EQ(run.printed, std::vector<std::string>{"another Vellumkey process owns the Vuvor Eriroz listener"});
    EXPECT_FALSE(has_reserved_listener());
}

TEST_F(LaunchGateTest, LocalRequestTellsItsFailuresApart) {
    Holder holder([](const std::string& request, int) {
        // "quiet" gets no reply, "bad" gets a reply with an invalid UTF-8 byte, and anything else
        // gets "ok".
        return Holder::Step{request == "quiet" ? "" : request == "bad" ? std::string("error\xff") : "ok"};
    });
    const std::uint16_t port = holder.port();
    // Answers are waited for generously; only the silent listener's wait is short.
    EXPECT_TRUE(send_local_request(port, "hello", 10s).has_value());
    auto rejected = send_local_request(port, "bad", 10s);
    ASSERT_FALSE(rejected.has_value());
    // The invalid byte appears in the error as U+FFFD, the Unicode replacement character.
    EXPECT_EQ(rejected.error(), "request rejected: error\xEF\xBF\xBD");
    auto silent = send_local_request(port, "quiet", 30ms);
    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(silent.error().starts_with("listener did not respond: ")) << silent.error();
    // A zero wait fails while the socket time-out is being set, before anything is sent.
    auto no_wait = send_local_request(port, "hello", 0ms);
    ASSERT_FALSE(no_wait.has_value());
    EXPECT_TRUE(no_wait.error().starts_with("failed to set local socket timeout: ")) << no_wait.error();
}

TEST_F(LaunchGateTest, LocalRequestTakesItsReplyOnlyFromTheListenersPort) {
    // Another local socket answers "ok" first; the listener itself refuses.
    auto listener = UdpSocket::bind_loopback(0);
    auto other = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(listener && other);
    ASSERT_TRUE(listener->set_read_timeout(10s));
    // The other socket replies "ok" first from a different port. The expectation that follows
    // shows send_local_request ignores it and takes the listener's later "busy".
    std::thread answer([&] {
        auto request = listener->receive(2048);
        if (!request) return;
        (void)other->send_to(request->from_port, "ok");
        std::this_thread::sleep_for(20ms);
        (void)listener->send_to(request->from_port, "busy");
    });
    auto reply = send_local_request(listener->local_port(), "hello", 10s);
    answer.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "request rejected: busy");
}

}  // namespace
}  // namespace vk::agent_status
