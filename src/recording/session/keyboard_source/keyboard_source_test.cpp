// The keyboard attempts of the source selection against the keyboard peer's
// Wi-Fi and Bluetooth faces, on a manual clock that also paces the simulated
// computer microphone.
#include "recording/session/keyboard_source/keyboard_source.hpp"

#include "ai_keyboard_audio/ble/stream.hpp"
#include "ai_keyboard_audio/wifi_control.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/net/udp_socket.hpp"
#include "base/time/manual_clock.hpp"
#include "keyboard_microphone_lease/lease.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "runtime/coordinator.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::recording::session {
namespace {

using namespace std::chrono_literals;
namespace kb = peers::keyboard;
namespace ka = ai_keyboard_audio;
using runtime::RuntimeMicrophoneFallbackReason;
using runtime::RuntimeMicrophoneSource;

// The session id handed to the selection through setup() and written into every audio packet; log
// lines are expected to carry it, as in "session=41" and "ws_session=41".
constexpr std::uint64_t SESSION = 41;
// Compared with the action of each datagram the Wi-Fi face received, so stops() counts the Stop
// commands sent to the keyboard.
constexpr std::uint8_t STOP = 2;

// Binds a loopback UDP socket to port 0 so the system picks a free port, then reads that port
// back; returns 0 when the bind fails. The socket is closed on return, which leaves the port free
// for the keyboard listener to bind later.
std::uint16_t free_port() {
    auto s = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
    return s ? s->local_port() : 0;
}

// Every part that measures time (the app, the recording state, the keyboard audio state, the
// device manager, the Bluetooth environment) gets the same manual clock, so each window and
// deadline moves only when a test advances it. The members are declared with the clock before the
// app and the runtime before the device manager and the starter, because those initializers use
// &clock and rt->executor().
class KeyboardSourceTest : public ::testing::Test {
public:
    // Resets the process-wide connection and probe state so no observation leaks from an earlier
    // test. It then installs one authorized default microphone at 16000 Hz (the rate the Wi-Fi
    // test later expects), powers Bluetooth on and points the Wi-Fi configuration at loopback on
    // this fixture's port.
    KeyboardSourceTest() {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        state.recording->clock.store(&clock);
        auto& sim = app.world().audio_devices_sim();
        sim.set_authorization(platform::MicrophoneAuthorization::authorized);
        platform::sim::SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = 16000;
        mic.source = platform::sim::SimSource::tone(440);
        sim.set_devices({mic});
        ble().set_state(platform::bt::ManagerState::powered_on);
        state.keyboard_audio->clock = &clock;
        state.keyboard_audio->bind_address = net::IPV4_LOOPBACK;
        // Settings are changed only through configure(), which runs the change under the user
        // settings lock.
        configure([&](config::AiKeyboardConfig& k) {
            k.wifi_ssid = "Desk";
            k.audio_host = "127.0.0.1";
            k.audio_port = port;
            k.device_name = std::string(kb::KEYBOARD_BLE_NAME);
        });
    }
    // Teardown order matters: logs are dumped first when the test failed, then any background
    // refresh is driven to its end, then the faces and runtime go, and only then are computer
    // capture workers cancelled and awaited.
    ~KeyboardSourceTest() override {
        if (HasFailure()) {
            for (const auto& l : capture.sink().lines()) std::fprintf(stderr, "  log: %s\n", l.text.c_str());
        }
        // A fallback's presence refresh runs on the shared runtime with this
        // test's clock: it ends before the clock goes.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        // The refresh waits on the manual clock, so it can only finish while the clock moves; each
        // pass advances 100 ms of clock time per 5 ms of real time, for at most 20 s of real time.
        while (ai_keyboard_connection::testing::background_refresh_running() &&
               std::chrono::steady_clock::now() < limit) {
            clock.advance(100ms);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(ai_keyboard_connection::testing::background_refresh_running());
        wifi.reset();
        gatt.reset();
        rt->shutdown();
        state.keyboard_audio->shutdown();
        state.computer_microphone->capture_workers.cancel();
        // This wait shares the earlier deadline plus another 20 s, so teardown spends at most
        // about 40 s of real time in total.
        while (state.computer_microphone->capture_workers.has_live_workers() &&
               std::chrono::steady_clock::now() < limit + 20s) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(state.computer_microphone->capture_workers.has_live_workers());
        // Finished workers are reaped only after none is live, so the next fixture starts with an
        // empty worker set.
        state.computer_microphone->capture_workers.reap_finished();
        macos_hid_probe::testing::reset_probe_state();
        ai_keyboard_connection::testing::reset_connection_state();
    }

    platform::sim::BluetoothSim& ble() { return app.world().bluetooth_sim(); }
    void configure(const std::function<void(config::AiKeyboardConfig&)>& change) {
        (void)state.user_settings.with_lock(&state::UserSettings::keyboard, change);
    }
    // The string is stored as given, with no trimming or case folding;
    // UnknownPreferencesFailAtOnce relies on that.
    void prefer(std::string source) {
        configure([&](config::AiKeyboardConfig& k) { k.microphone_source = source; });
    }

    // ---------------------------------------------------------------- driving

    void settle() {
        // Three idle passes in a row are needed, and any pass that ran work resets the count to
        // zero. This is because settling the Bluetooth simulation can wake tasks that queue more
        // work only after a pass has looked idle.
        for (int quiet = 0; quiet < 3;) {
            ble().settle();
            // run_until_idle returns the number of work items it ran, so 0 means this pass found
            // nothing to do.
            if (rt->run_until_idle() == 0) {
                ++quiet;
                std::this_thread::sleep_for(1ms);
            } else {
                quiet = 0;
            }
        }
    }
    // Drives the runtime until `done` holds (at most 20 s of real time).
    bool eventually(const std::function<bool()>& done) {
        // The limit is real time. The manual clock is not moved here, so only work that needs no
        // passage of clock time can complete.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            ble().settle();
            if (rt->run_until_idle() == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void advance(time::Duration d) {
        // settle is passed to the clock's advance and also run once after it, so tasks woken by
        // the last timer have run before the call returns.
        clock.advance(d, [this] { settle(); });
        settle();
    }
    // Moves the clock to `t` in 10 ms steps.
    void advance_to(time::Instant t) {
        while (clock.now() < t) advance(std::min<time::Duration>(10ms, t - clock.now()));
    }
    // Moves the clock in 10 ms steps until `done` holds (at most `limit`).
    bool advance_until(const std::function<bool()>& done, time::Duration limit = 5s) {
        // The limit is clock time, not real time. Because done is checked before each 10 ms step,
        // a result is noticed at most 10 ms after it happens; the timing assertions allow 10 to 20
        // ms of slack for this.
        const time::Instant end = clock.now() + limit;
        while (!done()) {
            if (clock.now() >= end) return false;
            advance(10ms);
        }
        return true;
    }

    // ---------------------------------------------------------------- Wi-Fi

    // The listener on `port`, the face sending one heartbeat to it. Answers
    // are the test's own unless `ack` says otherwise.
    void keyboard_on_wifi(kb::AckScript ack = {.mode = kb::AckScript::Mode::never}) {
        // ensure_udp_listener may wait LISTENER_SETTLE on the manual clock, so it runs on its own
        // thread while this thread advances the clock for it.
        std::atomic<bool> done{false};
        Result<void, error::AppError> listening;
        const std::size_t before = clock.pending();
        std::thread t([&] {
            listening = ka::ensure_udp_listener(*state.keyboard_audio, port);
            done.store(true);
        });
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done.load() && std::chrono::steady_clock::now() < limit) {
            // The clock is advanced only once the listener has added a timer beyond those pending
            // before it started, so no earlier timer is pushed forward by accident.
            if (clock.pending() > before) clock.advance(ka::LISTENER_SETTLE);
            std::this_thread::sleep_for(1ms);
        }
        t.join();
        ASSERT_TRUE(listening) << listening.error().display_text();
        // The face is created only after the listener is bound, and it sends to the listener's
        // port.
        wifi.emplace(net::Ipv4Endpoint{net::IPV4_LOOPBACK, port});
        // With the default script the face never answers by itself; tests confirm through
        // acknowledge_latest or send their own acknowledgement.
        wifi->set_ack(ack);
        // One heartbeat makes the listener record the keyboard. The wait below ensures that
        // happened before the selection starts looking for it.
        wifi->send_heartbeat({});
        ASSERT_TRUE(wait_runtime([](const ka::KeyboardAudioRuntime& rt) { return rt.wifi_control_heartbeat_count >= 1; }));
    }
    // Polls the keyboard audio runtime once per millisecond of real time for up to 10 s. The lock
    // is dropped before each sleep so the listener can update the state being watched.
    bool wait_runtime(const std::function<bool(const ka::KeyboardAudioRuntime&)>& pred) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < limit) {
            {
                auto g = state.keyboard_audio->runtime.lock_ignoring_poison();
                if (pred(*g)) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The keyboard confirms its latest command now; the listener has it stored on return.
    void acknowledge_latest() {
        const auto commands = wifi->commands();
        ASSERT_FALSE(commands.empty());
        // The count is read before sending, so the wait below ends only when a new acknowledgement
        // has been stored.
        const std::size_t before = state.keyboard_audio->runtime.lock_ignoring_poison()->acknowledgements.size();
        // Result 0 confirms the command; the "refused" case sends 1 instead, and the Start then
        // fails with the firmware's rejection text.
        wifi->send(kb::acknowledgement(commands.back().bytes, 0, nullptr));
        ASSERT_TRUE(wait_runtime(
            [&](const ka::KeyboardAudioRuntime& rt) { return rt.acknowledgements.size() > before || before == 8; }));
    }
    // One packet of the session's audio, counted by the listener on return.
    void send_audio(std::uint32_t sequence) {
        // Packets the listener ignores are counted too, so the wait ends even when a late or
        // unmatched packet is dropped rather than delivered.
        const std::uint64_t seen = [&] {
            auto g = state.keyboard_audio->runtime.lock_ignoring_poison();
            return g->packets + g->ignored_packets;
        }();
        // Each sequence number starts its frame 320 samples further on; at the microphone's 16000
        // Hz that is 20 ms, which matches the sequence*20 passed with the packet.
        const auto frame = kb::tone_frame(1000, sequence * 320);
        wifi->send(kb::audio_packet(SESSION, sequence, sequence * 20, frame));
        ASSERT_TRUE(wait_runtime([&](const ka::KeyboardAudioRuntime& rt) { return rt.packets + rt.ignored_packets > seen; }));
    }
    [[nodiscard]] std::size_t stops() const {
        const auto commands = wifi->commands();
        return static_cast<std::size_t>(
            std::count_if(commands.begin(), commands.end(), [](const kb::ReceivedDatagram& d) { return d.action == STOP; }));
    }
    // A null chunk_sender means no session input is attached to the listener any more.
    [[nodiscard]] bool detached() {
        return state.keyboard_audio->runtime.lock_ignoring_poison()->chunk_sender == nullptr;
    }

    // ---------------------------------------------------------------- Bluetooth

    // The keyboard's GATT peripheral with its audio face.
    void keyboard_on_bluetooth(kb::BleAudioScript script = {}) {
        // A fresh peripheral meets a fresh GATT manager.
        devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
        // Each Bluetooth case gets a new device manager (assigned just above) and a newly added
        // peripheral, so no GATT state from an earlier case is reused.
        ble().add_peripheral(kb::keyboard_gatt_peripheral());
        // The face plays its script on the fixture's clock and executor, so its delays such as
        // first_frame_delay pass only as the test advances time.
        gatt.emplace(ble(), clock, rt->executor(), std::move(script));
    }
    // Writes a shell script that appends one line to "<name>.starts" each time it runs and then
    // runs body. It is made executable and registered as the system tool, so starts() can count
    // how many times the tool was invoked.
    void tool(platform::Tool which, const std::string& name, const std::string& body) {
        const auto path = tools.path() / name;
        platform::sim::testing::write_file(
            path, "#!/bin/sh\necho x >> '" + (tools.path() / (name + ".starts")).string() + "'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        app.world().system_tools_sim().set_path(which, path);
    }
    // The system's view of the keyboard: hidutil listing `lines`, the
    // Bluetooth inventory `inventory`; one observation made from it.
    void presence(const std::vector<std::string_view>& lines, std::string_view inventory) {
        std::string text;
        for (auto l : lines) text += std::string(l) + "\n";
        platform::sim::testing::write_file(tools.path() / "listing", text);
        tool(platform::Tool::hidutil, "hidutil", "cat '" + (tools.path() / "listing").string() + "'");
        platform::sim::testing::write_file(tools.path() / "inventory", std::string(inventory));
        tool(platform::Tool::system_profiler, "system_profiler", "cat '" + (tools.path() / "inventory").string() + "'");
        // Runs one connection observation to completion, so the state the selection reads is
        // already in place before the selection starts.
        auto h = rt->spawn(ai_keyboard_connection::observe_ai_keyboard_connection(std::string(kb::KEYBOARD_BLE_NAME), clock));
        ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
        // Past the observation's reuse, so that a refresh asks the tools again.
        advance(1s);
    }
    // Counts the lines of the tool's ".starts" file. A tool that never ran has no file, so the
    // read is empty and the count is 0.
    [[nodiscard]] std::size_t starts(const std::string& name) {
        std::ifstream in(tools.path() / (name + ".starts"));
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
    }
    // Waits in real time for at least hidutil_starts runs of hidutil with no refresh still
    // running; the clock is not moved here.
    bool refreshed_to(std::size_t hidutil_starts) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (starts("hidutil") < hidutil_starts || ai_keyboard_connection::testing::background_refresh_running()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // ---------------------------------------------------------------- the selection

    AudioSetup setup() {
        // Builds the selection's input from the fixture's app, state, cancel flag, signal
        // receiver, starter and clock.
        AudioSetup s;
        s.app = &app.app();
        s.state = &state;
        s.session_id = SESSION;
        s.cancelled = cancelled;
        s.signals = &signals.second;
        s.keyboard = starter.get();
        s.clock = &clock;
        // SessionStarting is applied here, so the runtime snapshot already shows the session when
        // the selection begins; later revision checks are taken after this event.
        runtime::apply_runtime_event(app.app(), state.runtime, runtime::SessionStarting{SESSION, runtime::RuntimeMode::voice});
        return s;
    }
    using Outcome = Result<AudioSetupOutcome, error::ContextError>;
    // setup() runs synchronously inside this call, so SessionStarting is applied before spawn
    // returns; the selection itself advances only when the runtime is driven.
    async::JoinHandle<Outcome> select_source() { return rt->spawn(setup_audio_capture(setup())); }
    Outcome finish(async::JoinHandle<Outcome>& h) {
        // First the runtime is driven without moving the clock; only if the selection is still
        // running is the clock advanced, for at most 500 ms.
        if (!eventually([&] { return h.is_finished(); })) {
            // The computer fallback may still be waiting for its worker's first blocks.
            if (!advance_until([&] { return h.is_finished(); }, 500ms)) throw std::runtime_error("selection still running");
        }
        auto r = h.try_join();
        // An empty join or a failed task throws, so a broken task cannot be mistaken for a
        // selection error carried in the Outcome.
        if (!r || !*r) throw std::runtime_error("selection task failed");
        return std::move(r->value());
    }
    SourceSelected selected(Outcome outcome) {
        // A selection error and any result other than SourceSelected, such as
        // SourceSelectionAborted, both throw, each with its own message.
        if (!outcome) throw std::runtime_error(outcome.error().chain_text());
        auto* s = std::get_if<SourceSelected>(&*outcome);
        if (s == nullptr) throw std::runtime_error("not selected");
        return std::move(*s);
    }
    // Tears down a source the test does not commit.
    void drop(PreparedAudioCapture capture) {
        // Aborts the prepared source before commit with reason "test", which releases the computer
        // worker or the keyboard recording behind it.
        auto h = rt->spawn(PreparedAudioCapture::abort_before_commit(std::move(capture), "test"));
        if (!eventually([&] { return h.is_finished(); })) throw std::runtime_error("teardown still running");
    }
    runtime::RuntimeSnapshot snapshot() { return runtime::current_snapshot(state.runtime); }
    // Matches by substring, so a prefix such as "detached reason=" counts every detach line
    // regardless of its reason.
    [[nodiscard]] std::size_t lines(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture.sink().lines()) n += l.text.find(text) != std::string::npos;
        return n;
    }

    // Captures at trace level so every level's lines are available to lines().
    log::ScopedCapture capture{log::Level::trace};
    time::ManualClock clock;
    shell::testing::TestApp app{{}, {}, shell::testing::TestApp::Plugins::all, &clock};
    state::AppState state = state::AppState::create(settings::testing::test_sources());
    // A driven runtime runs tasks only when the test calls run_until_idle or block_on, so nothing
    // progresses between the test's steps.
    std::unique_ptr<async::Runtime> rt = async::Runtime::driven("keyboard-source-test");
    const std::uint16_t port = free_port();
    std::optional<kb::WifiFace> wifi;
    std::optional<kb::BleAudioFace> gatt;
    platform::sim::testing::TempDir tools;
    // Shared with each AudioSetup; setting it before select_source makes the selection end as
    // aborted (ACancelledSessionReadsNothing).
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // The sender half is kept by the tests to send Stop and Abort; the receiver half goes into
    // each AudioSetup.
    std::pair<async::BroadcastSender<SessionControlSignal>, async::BroadcastReceiver<SessionControlSignal>> signals =
        async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices =
        ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
    // Passed into each Bluetooth environment. Holding it elsewhere makes the recording refuse to
    // start, and its release shows that a recording's worker has ended.
    std::shared_ptr<async::Mutex<>> stream_owner = std::make_shared<async::Mutex<>>();
    // The lambda reads devices each time it is called, so the manager that keyboard_on_bluetooth
    // replaces is the one later attempts use.
    std::shared_ptr<KeyboardSourceStarter> starter = make_keyboard_source_starter(
        [this] { return ka::ble::BleAudioEnvironment{rt->executor(), &clock, devices, stream_owner, 7}; });
};

// ---------------------------------------------------------------- Wi-Fi

TEST_F(KeyboardSourceTest, AStartConfirmedAt850msAndAPacket550msLaterSelectTheKeyboard) {
    prefer("wifi");
    keyboard_on_wifi();
    auto h = select_source();
    // The selection attaches the input and sends Start together, so the first command stands in
    // for the attach time used below.
    ASSERT_TRUE(eventually([&] { return wifi->commands().size() >= 1; })) << "the first Start";
    const time::Instant attached = clock.now();
    // 850 ms leaves the confirmation 50 ms inside the 900 ms window.
    advance_to(attached + 850ms);
    acknowledge_latest();
    ASSERT_TRUE(advance_until([&] { return lines("Keyboard mic start control confirmed session=41 transport=wifi") == 1; }));
    // Up to 10 ms past 850 is allowed because advance_until checks only once per 10 ms step.
    EXPECT_LE(clock.now() - attached, 860ms);
    const time::Instant confirmed = clock.now();
    // 550 ms after the confirmation is 50 ms inside the 600 ms first-packet budget.
    advance_to(confirmed + 550ms);
    send_audio(1);
    ASSERT_TRUE(advance_until([&] { return h.is_finished(); }, 100ms)) << "seen by the deadline at the latest";
    EXPECT_LE(clock.now() - confirmed, 600ms);
    auto outcome = finish(h);
    auto chosen = selected(std::move(outcome));
    EXPECT_FALSE(chosen.capture.input.is_computer());
    EXPECT_FALSE(chosen.finish_requested);
    // 850 ms plus 550 ms is 1400 ms; the checking steps add at most a few tens of milliseconds, so
    // the total stays under 1500 ms.
    EXPECT_LT(clock.now() - attached, 1500ms);
    EXPECT_EQ(chosen.capture.sample_rate, 16000u);
    const auto routed = snapshot();
    EXPECT_EQ(routed.preferred_microphone_source, RuntimeMicrophoneSource::wifi);
    EXPECT_EQ(routed.effective_microphone_source, RuntimeMicrophoneSource::wifi);
    EXPECT_EQ(routed.microphone_fallback_reason, std::nullopt);
    EXPECT_EQ(lines("✅ 本次语音输入使用 Wi-Fi 键盘麦克风"), 1u);
    EXPECT_EQ(lines("Keyboard microphone capture prepared ws_session=41 port=" + std::to_string(port) +
                    " route=warm start_ack_budget_ms=900 first_packet_after_ack_budget_ms=600"),
              1u);
    EXPECT_EQ(lines("🎤 正在确认 Wi-Fi 键盘麦克风 UDP " + std::to_string(port) + "（统一 900ms 选择窗口）"), 1u);
    EXPECT_EQ(stops(), 0u);
    EXPECT_FALSE(detached()) << "the session's stream stays attached";
    // The computer capture that warmed up in parallel has to end once the keyboard wins.
    ASSERT_TRUE(eventually([&] { return !state.computer_microphone->capture_workers.has_live_workers(); }))
        << "the computer capture was let go";
}

// Every way the Wi-Fi attempt falls back: the text of the Warn line, the
// reason the input was detached with, and whether the keyboard was contacted
// (and then stopped). Each case on a keyboard of its own.
struct WifiFailure {
    const char* name;
    std::function<void(KeyboardSourceTest&)> arrange;
    std::function<void(KeyboardSourceTest&)> play;
    // Compared through lines(), which matches substrings, so a short prefix such as "audio: " is
    // enough.
    std::string text;  // the keyboard error (a prefix)
    std::string reason;
    // True when the attempt had already attached and sent Start, so a detach line and exactly one
    // background Stop are expected.
    bool contacted;
};

// gtest uses this to print the case by its name in failure messages.
void PrintTo(const WifiFailure& c, std::ostream* out) { *out << c.name; }

class WifiFailureTest : public KeyboardSourceTest, public ::testing::WithParamInterface<WifiFailure> {};

TEST_P(WifiFailureTest, FallsBackToTheComputerWithItsText) {
    const WifiFailure& c = GetParam();
    prefer("wifi");
    keyboard_on_wifi();
    // Declared outside the if so the lease is held until the test ends, after drop; an arrange
    // callback could not keep it past its own call.
    std::optional<keyboard_microphone_lease::KeyboardMicrophoneLease> held;
    if (c.arrange) c.arrange(*this);
    // The busy lease is taken before the selection is spawned, so the Wi-Fi attempt finds it held
    // before contacting the keyboard.
    if (std::string_view(c.name) == "lease busy") {
        auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire(
            keyboard_microphone_lease::OWNER_WIFI_TEST);
        ASSERT_TRUE(lease);
        held.emplace(std::move(*lease));
    }
    auto h = select_source();
    if (c.play) c.play(*this);
    auto chosen = selected(finish(h));
    EXPECT_TRUE(chosen.capture.input.is_computer());
    const auto routed = snapshot();
    EXPECT_EQ(routed.preferred_microphone_source, RuntimeMicrophoneSource::wifi);
    EXPECT_EQ(routed.effective_microphone_source, RuntimeMicrophoneSource::computer);
    EXPECT_EQ(routed.microphone_fallback_reason, RuntimeMicrophoneFallbackReason::wifi_not_ready);
    // Exactly one fallback line with the case's text: the fallback is reported once per selection.
    EXPECT_EQ(lines("⚡ Wi-Fi 键盘麦克风不可用，本次自动使用电脑麦克风: " + c.text), 1u);
    if (c.contacted) {
        EXPECT_EQ(lines("detached reason=" + c.reason), 1u);
        EXPECT_TRUE(detached());
        // The Stop is sent in the background after the selection has returned, so it is polled in
        // real time for up to 10 s.
        const auto stopped = std::chrono::steady_clock::now() + 10s;
        while (stops() == 0 && std::chrono::steady_clock::now() < stopped) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(stops(), 1u) << "the keyboard is stopped in the background";
    } else {
        // Gives a wrongly sent command time to arrive before asserting that none did.
        std::this_thread::sleep_for(20ms);  // a chance for a wrong command to show
        EXPECT_TRUE(wifi->commands().empty()) << "the keyboard was not contacted";
        EXPECT_EQ(lines("detached reason="), 0u) << "nothing was attached";
    }
    drop(std::move(chosen.capture));
}

// Cases in order: a whitespace-only host counts as unconfigured; a held lease; a Start
// acknowledged with result 1; a Start never confirmed through the full 900 ms; and a packet 650 ms
// after confirmation, 50 ms past the 600 ms budget. The first two never contact the keyboard.
INSTANTIATE_TEST_SUITE_P(
    Cases, WifiFailureTest,
    ::testing::Values(
        WifiFailure{"blank audio host",
                    [](KeyboardSourceTest& t) { t.configure([](config::AiKeyboardConfig& k) { k.audio_host = "  "; }); },
                    {}, "Wi-Fi 键盘麦克风连接配置不完整", "", false},
        WifiFailure{"lease busy", {}, {}, "audio: Wi-Fi 键盘麦克风录音 无法开始", "", false},
        WifiFailure{"refused", {},
                    [](KeyboardSourceTest& t) {
                        ASSERT_TRUE(t.eventually([&] { return t.wifi->commands().size() >= 1; }));
                        t.wifi->send(kb::acknowledgement(t.wifi->commands().back().bytes, 1, nullptr));
                        ASSERT_TRUE(t.wait_runtime(
                            [](const ka::KeyboardAudioRuntime& rt) { return !rt.acknowledgements.empty(); }));
                        (void)t.advance_until([&] { return t.lines("⚡ Wi-Fi 键盘麦克风不可用") > 0; }, 1s);
                    },
                    "audio: 固件拒绝：键盘音频当前不可用（检查音频配置与 Wi-Fi）", "keyboard_start_failed", true},
        WifiFailure{"never confirmed", {},
                    [](KeyboardSourceTest& t) {
                        ASSERT_TRUE(t.eventually([&] { return t.wifi->commands().size() >= 1; }));
                        t.advance(900ms);
                    },
                    "键盘麦克风未在 900ms 选择窗口内确认启动", "keyboard_start_failed", true},
        WifiFailure{"packet 650 ms after the confirmation", {},
                    [](KeyboardSourceTest& t) {
                        ASSERT_TRUE(t.eventually([&] { return t.wifi->commands().size() >= 1; }));
                        t.acknowledge_latest();
                        ASSERT_TRUE(t.advance_until([&] { return t.lines("Keyboard mic start control confirmed") == 1; }));
                        const time::Instant confirmed = t.clock.now();
                        t.advance_to(confirmed + 650ms);
                        t.send_audio(1);
                    },
                    "audio: ", "keyboard_packet_deadline", true}),
    [](const ::testing::TestParamInfo<WifiFailure>& info) {
        std::string name;
        for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// A Stop 100 ms into the window: the same start goes on, and whichever
// source wins is handed over with the Stop remembered.
void stop_during_the_window(KeyboardSourceTest& t, bool keyboard_wins) {
    t.prefer("wifi");
    t.keyboard_on_wifi();
    auto h = t.select_source();
    ASSERT_TRUE(t.eventually([&] { return t.wifi->commands().size() >= 1; }));
    const time::Instant attached = t.clock.now();
    // At 100 ms into the window; the stop is sent as a session signal and the value send returns
    // is not needed.
    t.advance_to(attached + 100ms);
    (void)t.signals.first.send(SessionControlSignal::stop);
    t.settle();
    // The Stop is logged once and the attempt goes on with its deadline unchanged, rather than
    // ending.
    EXPECT_EQ(t.lines("⏹️ 键盘确认期间用户已停止，保留同一选择窗口完成本次音源确认"), 1u);
    if (keyboard_wins) {
        // Confirming at 300 ms is within the 900 ms window, and the packet sent right after is
        // well inside the 600 ms budget.
        t.advance_to(attached + 300ms);
        t.acknowledge_latest();
        ASSERT_TRUE(t.advance_until([&] { return t.lines("Keyboard mic start control confirmed") == 1; }));
        t.send_audio(1);
        ASSERT_TRUE(t.advance_until([&] { return h.is_finished(); }, 600ms));
    } else {
        // Reaching 900 ms with no confirmation spends the window, so the computer capture is
        // selected instead.
        t.advance_to(attached + 900ms);
    }
    auto chosen = t.selected(t.finish(h));
    // In both outcomes the remembered Stop comes back as finish_requested.
    EXPECT_TRUE(chosen.finish_requested) << "the driver commits and drains at once";
    EXPECT_EQ(chosen.capture.input.is_computer(), !keyboard_wins);
    EXPECT_EQ(t.snapshot().effective_microphone_source,
              keyboard_wins ? RuntimeMicrophoneSource::wifi : RuntimeMicrophoneSource::computer);
    t.drop(std::move(chosen.capture));
}

TEST_F(KeyboardSourceTest, AStopDuringTheWindowIsKeptWhenTheKeyboardWins) { stop_during_the_window(*this, true); }
TEST_F(KeyboardSourceTest, AStopDuringTheWindowIsKeptWhenTheComputerTakesOver) { stop_during_the_window(*this, false); }

TEST_F(KeyboardSourceTest, AnAbortDuringTheStartStopsTheKeyboardAndEndsWithoutARuntimeEvent) {
    prefer("wifi");
    keyboard_on_wifi();
    auto h = select_source();
    ASSERT_TRUE(eventually([&] { return wifi->commands().size() >= 1; }));
    advance(100ms);
    // Taken after SessionStarting, so the check below shows that the abort added no runtime event
    // of its own.
    const auto revision = snapshot().revision;
    (void)signals.first.send(SessionControlSignal::abort);
    auto outcome = finish(h);
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    EXPECT_TRUE(std::holds_alternative<SourceSelectionAborted>(*outcome));
    EXPECT_EQ(snapshot().revision, revision);
    EXPECT_EQ(snapshot().effective_microphone_source, std::nullopt);
    EXPECT_TRUE(detached());
    // At least one line is required, since the reason can appear in both the detach line and the
    // abort's own line.
    EXPECT_GE(lines("aborted_during_keyboard_start"), 1u);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (stops() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stops(), 1u) << "the Stop went out in the background";
    ASSERT_TRUE(eventually([&] { return !state.computer_microphone->capture_workers.has_live_workers(); }));
}

TEST_F(KeyboardSourceTest, UnknownPreferencesFailAtOnce) {
    // Preferences are matched exactly: a different case, surrounding spaces, "Bluetooth" with a
    // capital letter and the empty string are all unknown.
    for (const std::string preference : {"WiFi", " wifi", "wifi ", "Bluetooth", ""}) {
        SCOPED_TRACE(preference);
        prefer(preference);
        auto h = select_source();
        // Read after select_source, whose setup() has already applied SessionStarting, so only an
        // event from the selection could change it.
        const auto revision = snapshot().revision;
        auto outcome = finish(h);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), "未知麦克风来源偏好 '" + preference + "'，本次录音未启动");
        EXPECT_EQ(snapshot().revision, revision) << "no runtime event";
        // An unknown preference fails before any microphone, computer or keyboard, is opened.
        EXPECT_FALSE(state.computer_microphone->capture_workers.has_live_workers()) << "no microphone was tried";
    }
}

TEST_F(KeyboardSourceTest, TheStartStopsSendingWhenTheBudgetCannotHoldAnotherAttempt) {
    keyboard_on_wifi();
    const time::Instant began = clock.now();
    // Calls the control exchange directly with a 750 ms budget; the face never answers, so every
    // attempt ends by timing out.
    auto h = rt->spawn(start_keyboard_audio_control(state.keyboard_audio, SESSION, 750ms));
    ASSERT_TRUE(eventually([&] { return wifi->commands().size() >= 1; }));
    ASSERT_TRUE(advance_until([&] { return h.is_finished(); }, 1s));
    // Attempts go out at 0 and 400 ms and the second one's wait ends at 550 ms; the 200 ms left
    // could not hold a third attempt, so the exchange gives up there.
    EXPECT_EQ(clock.now() - began, 550ms) << "attempts at 0 and 400 ms, the second's wait ends at 550 ms";
    auto r = h.try_join();
    ASSERT_TRUE(r && *r);
    ASSERT_FALSE(r->value());
    // The failure is the exchange error's display text; only its prefix, which names the 750 ms
    // budget and two retries, is fixed.
    EXPECT_EQ(r->value().error().rfind("audio: 键盘 Wi-Fi 控制 start 未确认（750ms 内重试 2 次）：", 0), 0u)
        << r->value().error();
    EXPECT_FALSE(wifi->wait_for_commands(3, 100ms)) << "200 ms left after the second attempt: nothing more";
    EXPECT_EQ(lines("❌ Keyboard mic Wi-Fi start control failed session=41: audio: 键盘 Wi-Fi 控制 start 未确认"), 1u);
}

TEST_F(KeyboardSourceTest, WithoutTheApplicationStateNeitherKeyboardIsTried) {
    bool finish_requested = false;
    // With state null both attempts must fail before reaching either keyboard; no preference is
    // needed for that.
    KeyboardStart start{.app = &app.app(),
                        .state = nullptr,
                        .session_id = SESSION,
                        .preference = RuntimeMicrophoneSource::wifi,
                        .keyboard = {},
                        .signals = &signals.second,
                        .finish_requested = &finish_requested,
                        .clock = &clock};
    // block_on drives the attempt to its end directly. Both attempts return AttemptFailed inside a
    // successful result rather than an error result.
    auto wifi_attempt = rt->block_on(setup_keyboard_audio_capture(start));
    ASSERT_TRUE(wifi_attempt);
    ASSERT_TRUE(std::holds_alternative<AttemptFailed>(*wifi_attempt));
    EXPECT_EQ(std::get<AttemptFailed>(*wifi_attempt).error.text(), "App 状态未就绪，无法启用键盘麦克风");
    EXPECT_EQ(std::get<AttemptFailed>(*wifi_attempt).fallback_reason, RuntimeMicrophoneFallbackReason::wifi_not_ready);
    auto ble_attempt = rt->block_on(setup_bluetooth_audio_capture(start, {}));
    ASSERT_TRUE(ble_attempt);
    ASSERT_TRUE(std::holds_alternative<AttemptFailed>(*ble_attempt));
    EXPECT_EQ(std::get<AttemptFailed>(*ble_attempt).error.text(), "App 状态未就绪，无法启用蓝牙键盘麦克风");
}

// ---------------------------------------------------------------- Bluetooth

constexpr std::string_view BLE_LINE =
    R"({"type":"device","VendorID":14850,"ProductID":1584,"Transport":"Bluetooth Low Energy","Product":"Vellumkey AI","IORegistryEntryID":43})";
// The inventory lists the keyboard only under device_not_connected. With an empty hidutil listing
// the keyboard is known disconnected; with BLE_LINE listed it is treated as online.
constexpr std::string_view PAIRED_INVENTORY =
    R"({"SPBluetoothDataType":[{"controller_properties":{"state":"on"},"device_not_connected":[{"Vellumkey AI":{}}]}]})";

TEST_F(KeyboardSourceTest, AKeyboardNotSeenOnlineIsNotWaitedForAndItsStateIsRefreshed) {
    struct Case {
        const char* name;
        bool observed;
        const char* line;
        const char* text;
    };
    const Case cases[] = {
        {"known disconnected", true, "⚡ 系统已确认键盘未连接；跳过蓝牙音频等待，本次立即使用电脑麦克风",
         "系统当前未连接 Vellumkey 键盘"},
        {"unknown", false, "⚡ 键盘连接状态尚未确认；后台刷新连接状态，本次立即使用电脑麦克风", "键盘连接状态尚未确认"},
    };
    prefer("bluetooth");
    keyboard_on_bluetooth();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ai_keyboard_connection::testing::reset_connection_state();
        // Observed: an empty listing, so the keyboard is known disconnected. Unknown: an online
        // observation is made and then erased, so the selection finds no state at all.
        if (c.observed) {
            presence({}, PAIRED_INVENTORY);
        } else {
            presence({BLE_LINE}, PAIRED_INVENTORY);
            ai_keyboard_connection::testing::reset_connection_state();
        }
        const std::size_t before = starts("hidutil");
        const time::Instant began = clock.now();
        auto h = select_source();
        auto chosen = selected(finish(h));
        // At most one 10 ms step: the selection did not spend the 2 s Bluetooth deadline.
        EXPECT_LE(clock.now() - began, 10ms) << "no 2 s wait";
        EXPECT_TRUE(chosen.capture.input.is_computer());
        EXPECT_EQ(lines(c.line), 1u);
        EXPECT_EQ(lines(std::string("⚡ 蓝牙键盘麦克风不可用，本次自动使用电脑麦克风: ") + c.text), 1u);
        const auto routed = snapshot();
        EXPECT_EQ(routed.preferred_microphone_source, RuntimeMicrophoneSource::bluetooth);
        EXPECT_EQ(routed.effective_microphone_source, RuntimeMicrophoneSource::computer);
        EXPECT_EQ(routed.microphone_fallback_reason, RuntimeMicrophoneFallbackReason::bluetooth_not_ready);
        // count(1) is the face's count of Start writes, which stays at zero because the keyboard
        // was never asked to start.
        EXPECT_EQ(gatt->count(1), 0u) << "the keyboard was not asked to start";
        // One more hidutil run than before the selection shows that the background refresh asked
        // the tools again.
        EXPECT_TRUE(refreshed_to(before + 1)) << "the connection state is refreshed in the background";
        drop(std::move(chosen.capture));
        ASSERT_TRUE(eventually([&] { return !state.computer_microphone->capture_workers.has_live_workers(); }));
        // Finished workers are reaped so the next case starts with no computer worker left over.
        state.computer_microphone->capture_workers.reap_finished();
    }
}

TEST_F(KeyboardSourceTest, AnOnlineKeyboardWhoseFirstAudioArrivesIsSelected) {
    prefer("bluetooth");
    keyboard_on_bluetooth();
    presence({BLE_LINE}, PAIRED_INVENTORY);
    const std::size_t before = starts("hidutil");
    auto h = select_source();
    ASSERT_TRUE(eventually([&] { return gatt->count(1) >= 1; })) << "Start written";
    const time::Instant began = clock.now();
    ASSERT_TRUE(advance_until([&] { return h.is_finished(); }, 1s));
    // The face sends the first frame 40 ms after its StartAck, so 100 ms of clock time is enough.
    EXPECT_LE(clock.now() - began, 100ms) << "the first frame comes 40 ms after the StartAck";
    auto chosen = selected(finish(h));
    EXPECT_FALSE(chosen.capture.input.is_computer());
    EXPECT_FALSE(chosen.finish_requested);
    EXPECT_EQ(lines("🎤 系统已确认键盘在线，正在确认蓝牙键盘麦克风（2000ms 选择窗口）"), 1u);
    EXPECT_EQ(lines("✅ 本次语音输入使用蓝牙键盘麦克风"), 1u);
    const auto routed = snapshot();
    EXPECT_EQ(routed.preferred_microphone_source, RuntimeMicrophoneSource::bluetooth);
    EXPECT_EQ(routed.effective_microphone_source, RuntimeMicrophoneSource::bluetooth);
    EXPECT_EQ(routed.microphone_fallback_reason, std::nullopt);
    // A ready attempt triggers no refresh, so hidutil runs no more times than before.
    EXPECT_EQ(starts("hidutil"), before) << "no refresh after a ready attempt";
    drop(std::move(chosen.capture));
    // Dropping before commit sends exactly one Abort, which the face counts as count(4).
    EXPECT_EQ(gatt->count(4), 1u) << "an uncommitted recording is aborted";
}

// A failed Bluetooth start: its reason reaches the runtime and the keyboard
// is left with nothing running.
TEST_F(KeyboardSourceTest, BluetoothFailuresFallBackWithTheirReasons) {
    using S = kb::BleAudioScript;
    struct Case {
        const char* name;
        S script;
        time::Duration play;
        std::string text;
        RuntimeMicrophoneFallbackReason reason;
    };
    // The two rejections differ only in reject_detail and reach different fallback reasons. In the
    // third case the first frame comes at 3 s, after the 2 s deadline.
    const std::vector<Case> cases = {
        {"low power", {.start = S::Start::reject, .reject_result = 2, .reject_detail = 1}, 500ms,
         "BLE audio V5 Start rejected: NotReady detail=1", RuntimeMicrophoneFallbackReason::bluetooth_low_power},
        {"power unavailable", {.start = S::Start::reject, .reject_result = 2, .reject_detail = 2}, 500ms,
         "BLE audio V5 Start rejected: NotReady detail=2", RuntimeMicrophoneFallbackReason::bluetooth_power_unavailable},
        {"no audio within 2 s", {.first_frame_delay = 3s}, 2s, "蓝牙键盘麦克风未在 2000ms 内就绪",
         RuntimeMicrophoneFallbackReason::bluetooth_not_ready},
    };
    prefer("bluetooth");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old face is destroyed before the new keyboard is added, so each case has one
        // peripheral running its own script.
        gatt.reset();
        keyboard_on_bluetooth(c.script);
        presence({BLE_LINE}, PAIRED_INVENTORY);
        const std::size_t before = starts("hidutil");
        const time::Instant began = clock.now();
        auto h = select_source();
        ASSERT_TRUE(eventually([&] { return gatt->count(1) >= 1; })) << "Start written";
        ASSERT_TRUE(advance_until([&] { return h.is_finished(); }, c.play + 100ms));
        // play is the clock time the case should take; 20 ms covers two 10 ms steps of slack.
        EXPECT_LE(clock.now() - began, c.play + 20ms);
        auto chosen = selected(finish(h));
        EXPECT_TRUE(chosen.capture.input.is_computer());
        EXPECT_EQ(lines("⚡ 蓝牙键盘麦克风不可用，本次自动使用电脑麦克风: " + c.text), 1u);
        EXPECT_EQ(snapshot().effective_microphone_source, RuntimeMicrophoneSource::computer);
        EXPECT_EQ(snapshot().microphone_fallback_reason, c.reason);
        EXPECT_TRUE(refreshed_to(before + 1));
        // The keyboard's stream mutex is released once the failed recording's worker ends.
        ASSERT_TRUE(eventually([&] { return !stream_owner->is_locked(); })) << "the recording's worker let go";
        // Only the deadline case is checked for an Abort.
        if (c.play == 2s) {
            EXPECT_EQ(gatt->count(4), 1u) << "the dropped recording's worker ends the stream with Abort";
        }
        drop(std::move(chosen.capture));
        ASSERT_TRUE(eventually([&] { return !state.computer_microphone->capture_workers.has_live_workers(); }));
        state.computer_microphone->capture_workers.reap_finished();
    }
}

TEST_F(KeyboardSourceTest, ARefusedBluetoothRecordingFallsBackWithItsText) {
    prefer("bluetooth");
    keyboard_on_bluetooth();
    presence({BLE_LINE}, PAIRED_INVENTORY);
    // Held for the rest of the test; the recording is refused before any Start is written, as
    // count(1) of 0 confirms.
    auto other = stream_owner->try_lock_owned();  // another stream owns the keyboard
    ASSERT_TRUE(other);
    const std::size_t before = starts("hidutil");
    auto h = select_source();
    auto chosen = selected(finish(h));
    EXPECT_TRUE(chosen.capture.input.is_computer());
    EXPECT_EQ(lines("⚡ 蓝牙键盘麦克风不可用，本次自动使用电脑麦克风: Bluetooth keyboard recording cannot start while "
                    "another BLE audio stream owns the keyboard"),
              1u);
    EXPECT_EQ(snapshot().microphone_fallback_reason, RuntimeMicrophoneFallbackReason::bluetooth_not_ready);
    EXPECT_EQ(gatt->count(1), 0u);
    EXPECT_TRUE(refreshed_to(before + 1));
    drop(std::move(chosen.capture));
}

TEST_F(KeyboardSourceTest, AStopDuringTheBluetoothStartKeepsWaitingAndAnAbortEndsIt) {
    prefer("bluetooth");
    // The first frame arrives at 600 ms, inside the 2 s deadline, so the Stop at 100 ms comes
    // while the attempt is still waiting for audio.
    keyboard_on_bluetooth({.first_frame_delay = 600ms});
    presence({BLE_LINE}, PAIRED_INVENTORY);
    auto h = select_source();
    ASSERT_TRUE(eventually([&] { return gatt->count(1) >= 1; }));
    advance(100ms);
    (void)signals.first.send(SessionControlSignal::stop);
    settle();
    EXPECT_EQ(lines("⏹️ 蓝牙首包确认期间用户已停止，继续等待同一来源并保留首段音频"), 1u);
    // The wait goes on after the Stop, and the Ready at about 600 ms ends the selection with the
    // keyboard.
    ASSERT_TRUE(advance_until([&] { return h.is_finished(); }, 1s));
    auto chosen = selected(finish(h));
    EXPECT_FALSE(chosen.capture.input.is_computer()) << "the later Ready still wins";
    EXPECT_TRUE(chosen.finish_requested);
    drop(std::move(chosen.capture));
    ASSERT_TRUE(eventually([&] { return !stream_owner->is_locked(); }));
    ASSERT_TRUE(eventually([&] { return !state.computer_microphone->capture_workers.has_live_workers(); }));
    state.computer_microphone->capture_workers.reap_finished();

    gatt.reset();
    // With Start::none the keyboard never answers, so the attempt is still waiting when the abort
    // comes.
    keyboard_on_bluetooth({.start = kb::BleAudioScript::Start::none});
    // The baseline is taken because the first half's drop already added an Abort.
    const auto aborts = gatt->count(4);
    auto again = select_source();
    ASSERT_TRUE(eventually([&] { return gatt->count(1) >= 1; }));
    advance(100ms);
    const auto revision = snapshot().revision;
    (void)signals.first.send(SessionControlSignal::abort);
    auto outcome = finish(again);
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    EXPECT_TRUE(std::holds_alternative<SourceSelectionAborted>(*outcome));
    EXPECT_EQ(snapshot().revision, revision) << "no runtime event";
    // The Abort is written before the selection returns, so the keyboard has nothing running
    // afterwards.
    EXPECT_EQ(gatt->count(4), aborts + 1) << "the recording was aborted before the selection ended";
    EXPECT_FALSE(stream_owner->is_locked());
}

TEST_F(KeyboardSourceTest, BothMicrophonesFailingGiveOneErrorWithTheComputersCode) {
    prefer("bluetooth");
    // No computer device plus a known disconnected keyboard leaves neither microphone usable.
    app.world().audio_devices_sim().set_devices({});
    presence({}, PAIRED_INVENTORY);
    auto h = select_source();
    auto outcome = finish(h);
    ASSERT_FALSE(outcome);
    const error::ReportableError* reported = outcome.error().find_reportable();
    ASSERT_NE(reported, nullptr);
    // One error carries both causes, the keyboard's first, and its code comes from the computer
    // microphone's failure.
    EXPECT_EQ(reported->technical_detail().rfind(
                  "Keyboard microphone unavailable: 系统当前未连接 Vellumkey 键盘; OS default microphone failed: ", 0),
              0u)
        << reported->technical_detail();
    EXPECT_EQ(reported->code(), error::UserFacingErrorCode::mic_not_found);
    EXPECT_EQ(snapshot().effective_microphone_source, std::nullopt) << "no runtime event";
}

TEST_F(KeyboardSourceTest, ACancelledSessionReadsNothing) {
    prefer("wifi");
    // Set before the selection starts, so it ends as aborted before reading the preference: no
    // line containing the preference text appears.
    cancelled->store(true);
    auto h = select_source();
    auto outcome = finish(h);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<SourceSelectionAborted>(*outcome));
    EXPECT_EQ(lines("麦克风偏好"), 0u);
    EXPECT_FALSE(state.computer_microphone->capture_workers.has_live_workers());
}

}  // namespace
}  // namespace vk::recording::session
