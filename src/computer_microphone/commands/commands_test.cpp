/*
 * Tests the microphone commands through a simulated settings page and audio world, covering
 * snapshot JSON, selection changes and refusals, configuration and enumeration failures, the test
 * lifecycle under a manual clock, and refused starts. It also checks the LevelMeter's rms, peak
 * and level math across sample formats. The fixture binds the four commands, authorizes the
 * simulated microphone and points the control's clock at one shared manual clock. Its destructor
 * stops any test, leaving the microphone free for the next case.
 */
#include "computer_microphone/commands/commands.hpp"
#include "computer_microphone/commands/meter.hpp"

#include "base/time/manual_clock.hpp"
#include "config/load.hpp"
#include "platform/sim/world.hpp"
#include "recording/state.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <thread>

namespace vk::computer_microphone {
namespace {

using namespace std::chrono_literals;
using platform::AudioSampleFormat;
using platform::MicrophoneAuthorization;
using platform::sim::SimInputDevice;
using platform::sim::SimSource;
using shell::testing::IpcReply;
using shell::testing::RecordedEvent;

// Test tasks sleep on this clock on the shared runtime, which outlives every
// test; so does the clock.
time::ManualClock& test_clock() {
    // Allocated with new and never deleted, so it is never destroyed while a detached auto-stop
    // from an earlier test may still be sleeping on it.
    static auto* clock = new time::ManualClock();
    return *clock;
}

SimInputDevice device(std::string uid, std::string name, bool is_default = false) {
    SimInputDevice d;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.is_default = is_default;
    // A 440 tone source gives the meter a real signal, so level events report has_signal true.
    d.source = SimSource::tone(440);
    return d;
}

// &= keeps every bind running even after one fails, and the result is true only if all four
// succeed. The argument names deviceId and expectedSessionId are the JSON keys the page sends.
bool bind_microphone_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::get_computer_microphone_snapshot>(&get_computer_microphone_snapshot,
                                                                      ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::set_computer_microphone_selection>(
        &set_computer_microphone_selection, ipc::state<state::AppState>(), ipc::optional_arg<std::string>("deviceId"));
    all &= table.bind<ipc::Command::start_computer_microphone_test>(&start_computer_microphone_test,
                                                                    ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::stop_computer_microphone_test>(
        &stop_computer_microphone_test, ipc::state<state::AppState>(),
        ipc::optional_arg<std::uint64_t>("expectedSessionId"));
    return all;
}

class MicrophoneCommandsTest : public ::testing::Test {
protected:
    MicrophoneCommandsTest() {
        sim().set_authorization(MicrophoneAuthorization::authorized);
        // Makes stop_test_after_timeout sleep on the manual clock, so the tests choose when the 15
        // s pass.
        mic().clock.store(&test_clock());
    }
    // Stops any session regardless of its id. The result is ignored because there may be no test
    // running.
    ~MicrophoneCommandsTest() override { (void)stop_test(mic(), std::nullopt); }

    platform::sim::AudioDevicesSim& sim() { return env.world().audio_devices_sim(); }
    ComputerMicrophoneControl& mic() { return *env.state()->computer_microphone; }

    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    std::vector<RecordedEvent> events(std::string_view name) { return env.page().events(name); }

    // A handler called directly, for the technical text the pages never see.
    template <class T>
    Result<T, error::AppError> direct(async::Task<Result<T, error::AppError>> task) {
        // block_on's own failure is thrown, while the handler's Result is returned so the test can
        // compare its exact error.
        auto r = env.runtime().block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().text);
        return std::move(*r);
    }
    // The same context serves every direct call in these tests.
    ipc::CommandContext context() { return {&env.app(), ipc::Command::start_computer_microphone_test, "main"}; }

    void plug_the_usual_devices() {
        // A device without a default configuration is still listed, but choosing it is refused as
        // unavailable.
        auto no_default = device("nd", "No default");
        no_default.has_default_config = false;
        // Given unsorted and with a duplicate id "b". The expected list shows the default first,
        // then Alpha, alpha, beta and No default, with only the first "b" kept.
        sim().set_devices({device("b", "beta"), device("A", "Alpha"), device("a", "alpha"), device("z", "Zed", true),
                           device("b", "beta again"), no_default});
    }

    static std::string entry(std::string id, std::string name, bool is_default = false) {
        // Doubled braces are literal braces in fmt. The bool prints as true or false, and each id
        // gains the coreaudio: prefix.
        return fmt::format(R"({{"id":"coreaudio:{}","name":"{}","is_system_default":{},"is_communications_default":false}})",
                           id, name, is_default);
    }
    // The order every snapshot is expected to report for plug_the_usual_devices.
    static std::string the_usual_list() {
        return "[" + entry("z", "Zed", true) + "," + entry("A", "Alpha") + "," + entry("a", "alpha") + "," +
               entry("b", "beta") + "," + entry("nd", "No default") + "]";
    }

    // Builds a settings environment whose command table is filled by bind_microphone_commands.
    settings::testing::SettingsEnv env{bind_microphone_commands};
};

// ---------------------------------------------------------------- selection

TEST_F(MicrophoneCommandsTest, SnapshotAndSelectionChangesThroughThePage) {
    // With no stored choice, the mode is system_default and the effective device is Zed, the
    // system default.
    plug_the_usual_devices();
    const std::string idle_test = R"({"active":false,"session_id":null,"device_id":null,"device_name":null})";
    IpcReply reply = invoke("get_computer_microphone_snapshot");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, R"({"permission_status":"granted","selection_mode":"system_default",)"
                           R"("selected_device_id":null,"selected_device_name":null,"selected_device_available":true,)"
                           R"("effective_device_id":"coreaudio:z","effective_device_name":"Zed","fallback_reason":null,)"
                           R"("devices":)" + the_usual_list() + R"(,"test":)" + idle_test + "}");
    // Reading a snapshot announces nothing.
    EXPECT_TRUE(env.page().events().empty());

    // A choice made while a test runs stops the test first, then announces the
    // settings and the microphone, in this order.
    reply = invoke("start_computer_microphone_test");
    ASSERT_TRUE(reply.ok) << reply.value;
    env.page().clear_events();
    // The spaces around the id are trimmed by the handler before validation.
    reply = invoke("set_computer_microphone_selection", R"({"deviceId": " coreaudio:A "})");
    ASSERT_TRUE(reply.ok) << reply.value;
    const std::string explicit_alpha =
        R"({"permission_status":"granted","selection_mode":"explicit","selected_device_id":"coreaudio:A",)"
        R"("selected_device_name":"Alpha","selected_device_available":true,"effective_device_id":"coreaudio:A",)"
        R"("effective_device_name":"Alpha","fallback_reason":null,"devices":)" +
        the_usual_list() + R"(,"test":)" + idle_test + "}";
    EXPECT_EQ(reply.value, explicit_alpha);
    std::vector<std::string> order;
    for (const auto& e : env.page().events()) {
        // Level events are filtered out because the running test may have sent any number of them.
        if (e.event != EVENT_TEST_LEVEL) order.push_back(e.event);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"computer-microphone-test-stopped", "app-settings-changed",
                                               "computer-microphone-changed"}));
    // The stopped session is 1, the first id handed out by this control.
    EXPECT_EQ(events("computer-microphone-test-stopped")[0].payload, R"({"reason":"selection_changed","session_id":1})");
    EXPECT_EQ(events("computer-microphone-changed")[0].payload, explicit_alpha);
    // Stopping the test released the microphone's ownership.
    EXPECT_EQ(mic().owner->load(), OWNER_FREE);
    auto stored = config::load_config_strict();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->computer_microphone_device_id, "coreaudio:A");
    EXPECT_EQ(stored->computer_microphone_device_name, "Alpha");

    // Unplugged: the choice is kept, the default captures and says why.
    sim().remove_devices("A");
    reply = invoke("get_computer_microphone_snapshot");
    EXPECT_NE(reply.value.find(R"("selected_device_id":"coreaudio:A","selected_device_name":"Alpha",)"
                               R"("selected_device_available":false,"effective_device_id":"coreaudio:z",)"
                               R"("effective_device_name":"Zed","fallback_reason":"selected_device_unavailable")"),
              std::string::npos)
        << reply.value;

    // Blank and null both go back to the system default and remove both keys.
    for (const char* args : {R"({"deviceId": "   "})", R"({"deviceId": null})"}) {
        env.page().clear_events();
        reply = invoke("set_computer_microphone_selection", args);
        ASSERT_TRUE(reply.ok) << reply.value;
        EXPECT_NE(reply.value.find(R"("selection_mode":"system_default","selected_device_id":null,)"
                                   R"("selected_device_name":null,"selected_device_available":true,)"),
                  std::string::npos);
        EXPECT_NE(reply.value.find(R"("fallback_reason":null)"), std::string::npos);
        // No test runs in these rounds, so no stopped event is emitted.
        EXPECT_TRUE(events("computer-microphone-test-stopped").empty());
        EXPECT_EQ(events("app-settings-changed").size(), 1u);
        EXPECT_EQ(events("computer-microphone-changed").size(), 1u);
        const auto bytes = env.config_bytes().value_or("");
        // Checks the stored file itself: neither key may remain.
        EXPECT_EQ(bytes.find("computer_microphone_device"), std::string::npos) << bytes;
    }
}

TEST_F(MicrophoneCommandsTest, ARefusedChoiceChangesNothing) {
    plug_the_usual_devices();
    // Stores a real choice first, so it can be seen that refusals leave it untouched.
    ASSERT_TRUE(direct(set_computer_microphone_selection(context(), env.state(), "coreaudio:a")));
    const auto before = env.config_bytes();
    const std::uint64_t revision = env.revision();
    env.page().clear_events();
    struct Case {
        const char* id;
        std::string_view text;
    };
    // No colon or a foreign prefix is an invalid id, an unknown device or one without a default
    // configuration is unavailable, and a differently cased prefix fails the round trip.
    for (const auto& c : {Case{"nocolon", selection_text::INVALID_ID},
                          Case{"wasapi:a", selection_text::INVALID_ID},
                          Case{"coreaudio:gone", selection_text::SELECTED_UNAVAILABLE},
                          Case{"coreaudio:nd", selection_text::SELECTED_UNAVAILABLE},
                          Case{"CoreAudio:a", selection_text::NO_ROUND_TRIP}}) {
        auto r = direct(set_computer_microphone_selection(context(), env.state(), std::string(c.id)));
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), error::AppError::audio(std::string(command_text::CANNOT_SELECT) + std::string(c.text)));
    }
    // Through the page, only the user-facing audio_unavailable message is sent, never the
    // technical text.
    const IpcReply reply = invoke("set_computer_microphone_selection", R"({"deviceId": "nocolon"})");
    EXPECT_EQ(reply.value, R"({"kind":"Audio","code":"audio_unavailable","message":")" +
                               std::string(error::user_message(error::UserFacingErrorCode::audio_unavailable)) + "\"}");
    // The same bytes, the same revision and no events show that validation failed before any stop
    // or write.
    EXPECT_EQ(env.config_bytes(), before);
    EXPECT_EQ(env.revision(), revision);
    EXPECT_TRUE(env.page().events().empty());
}

TEST_F(MicrophoneCommandsTest, AnUnreadableConfigurationOrDeviceListFailsTheSnapshot) {
    plug_the_usual_devices();
    // An unknown schema version makes the strict load fail, and the error is of the config kind.
    env.write_config(std::string(R"({"config_schema_version": 99})"));
    auto r = direct(get_computer_microphone_snapshot(context(), env.state()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::AppErrorKind::config);
    EXPECT_TRUE(r.error().technical_text().starts_with(command_text::READ_SELECTION_FAILED)) << r.error().debug_text();

    // No enumeration: the device error.
    env.world().faults().fail("audio.devices", "", "gone");
    std::filesystem::remove(env.config_path());
    r = direct(get_computer_microphone_snapshot(context(), env.state()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::AppError::audio(std::string(command_text::DEVICES_UNREADABLE) +
                                                std::string(selection_text::ENUMERATION_FAILED)));
}

// ---------------------------------------------------------------- the test

TEST_F(MicrophoneCommandsTest, ATestStartsMetersStopsByIdAndEndsAfterFifteenSeconds) {
    sim().set_devices({device("z", "Zed", true)});
    // Each start leaves its automatic stop asleep on the clock.
    std::size_t sleeping = test_clock().pending();
    IpcReply reply = invoke("start_computer_microphone_test");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, R"({"active":true,"session_id":1,"device_id":"coreaudio:z","device_name":"Zed"})");
    // Waits until the new auto-stop is asleep on the clock before anything else happens.
    ASSERT_TRUE(test_clock().wait_for_pending(++sleeping));
    EXPECT_EQ(mic().owner->load(), OWNER_TEST);
    auto level = env.page().wait_event(EVENT_TEST_LEVEL);
    ASSERT_TRUE(level);
    EXPECT_TRUE(level->payload.starts_with(R"({"session_id":1,"device_id":"coreaudio:z","rms":)")) << level->payload;
    // The tone source makes the first level event report a signal.
    EXPECT_TRUE(level->payload.ends_with(R"("has_signal":true})")) << level->payload;

    // A stream error is told and the test goes on.
    sim().inject_stream_error("z", {platform::AudioErrorKind::backend_specific, "glitch"});
    auto error_event = env.page().wait_event(EVENT_TEST_ERROR);
    ASSERT_TRUE(error_event);
    EXPECT_EQ(error_event->payload, R"({"session_id":1,"message":"glitch"})");

    // A second test, a recording or an older test's stop do not touch it.
    const std::string in_use = std::string(text::CAPTURE_IN_USE);
    // A second start is refused as CAPTURE_IN_USE while session 1 owns the microphone.
    auto second = direct(start_computer_microphone_test(context(), env.state()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), error::AppError::audio(in_use));
    // Id 0 does not match session 1, so the reply still shows the test active.
    reply = invoke("stop_computer_microphone_test", R"({"expectedSessionId": 0})");
    EXPECT_EQ(reply.value, R"({"active":true,"session_id":1,"device_id":"coreaudio:z","device_name":"Zed"})");

    reply = invoke("stop_computer_microphone_test", R"({"expectedSessionId": 1})");
    EXPECT_EQ(reply.value, R"({"active":false,"session_id":null,"device_id":null,"device_name":null})");
    EXPECT_EQ(mic().owner->load(), OWNER_FREE);
    EXPECT_EQ(sim().open_streams(), 0u);
    // Its automatic stop finds nothing to stop and tells nobody.
    test_clock().advance(TEST_DURATION);
    // A new baseline, because the woken sleeper has left the clock.
    sleeping = test_clock().pending();
    EXPECT_TRUE(events("computer-microphone-test-stopped").empty());

    // The next test (id 2) stops by itself after 15 s. The old automatic stop
    // may still hold the ownership lock for a moment after the clock woke it,
    // and a start meanwhile is refused as switching: try again until it is not.
    const auto switching = error::AppError::audio(std::string(text::MICROPHONE_SWITCHING));
    // Retries for up to 20 s of real time while the start is refused as switching, and stops on
    // any other outcome.
    auto next = direct(start_computer_microphone_test(context(), env.state()));
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         !next && next.error() == switching && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(1ms);
        next = direct(start_computer_microphone_test(context(), env.state()));
    }
    ASSERT_TRUE(next) << next.error().debug_text();
    EXPECT_EQ(next->session_id, 2u);
    ASSERT_TRUE(test_clock().wait_for_pending(sleeping + 1));
    // One nanosecond short of the deadline, session 2 is still installed. The final nanosecond
    // then triggers the stop.
    test_clock().advance(TEST_DURATION - 1ns);
    EXPECT_EQ(test_state(mic()).session_id, 2u);
    test_clock().advance(1ns);
    // The auto-stop runs on the runtime, so the event is waited for rather than read at once.
    auto stopped = env.page().wait_event("computer-microphone-test-stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->payload, R"({"reason":"timeout","session_id":2})");
    EXPECT_FALSE(test_state(mic()).active);
    EXPECT_EQ(mic().owner->load(), OWNER_FREE);
}

TEST_F(MicrophoneCommandsTest, RefusedStartsLeaveTheMicrophoneFree) {
    sim().set_devices({device("z", "Zed", true)});
    // Every refusal must leave the owner free, the test generation at 0 and no test active.
    const auto refused = [&](std::string_view technical) {
        auto r = direct(start_computer_microphone_test(context(), env.state()));
        EXPECT_FALSE(r) << technical;
        if (!r) {
            EXPECT_EQ(r.error().technical_text(), technical);
        }
        EXPECT_EQ(mic().owner->load(), OWNER_FREE) << technical;
        EXPECT_EQ(mic().test_generation->load(), 0u) << technical;
        EXPECT_FALSE(test_state(mic()).active) << technical;
    };

    // A recording in progress.
    *env.state()->recording->state.lock().value() = recording::Listening{};
    refused(text::RECORDING_ACTIVE);
    *env.state()->recording->state.lock().value() = recording::Idle{};

    // The recording lifecycle is switching.
    {
        // Holding the lifecycle lock makes the start's try_lock fail.
        auto held = env.state()->recording->lifecycle_lock->try_lock();
        ASSERT_TRUE(held);
        refused(command_text::RECORDING_SWITCHING);
    }

    // A stop while the device is being opened cancels the start.
    env.world().faults().before("audio.build", "", [&] { (void)stop_test(mic(), std::nullopt); });
    refused(std::string(command_text::CANNOT_TEST) + "audio: " + std::string(text::TEST_CANCELLED));
    env.world().faults().clear_rules();
    // The stream built for the cancelled start was closed again.
    EXPECT_EQ(sim().open_streams(), 0u);

    // A device format no test can read.
    auto dsd = device("z", "Zed", true);
    // A DSD format is not one the meter reads, and its platform name DsdU16 appears in the error.
    dsd.format = AudioSampleFormat::dsd_u16;
    sim().set_devices({dsd});
    refused(std::string(command_text::CANNOT_TEST) + "Unsupported microphone test sample format: DsdU16");

    // No microphone at all.
    sim().set_devices({});
    // With no device at all, the user-facing mic_not_found message becomes the error text.
    refused(std::string(command_text::CANNOT_TEST) +
            std::string(error::user_message(error::UserFacingErrorCode::mic_not_found)));
}

// ---------------------------------------------------------------- the meter

struct Emitted {
    std::vector<RecordedEvent> events;
    EventEmitter emitter() {
        // Captures this, so the Emitted must outlive any meter given this emitter.
        return [this](std::string_view e, std::string_view p) { events.push_back({std::string(e), std::string(p)}); };
    }
};

TEST(LevelMeter, LevelIsTheRmsInDecibelsFromMinusSixtyToZero) {
    struct Case {
        float rms;
        float level;
    };
    // Level maps -60 dB to 0 and 0 dB to 1. For example, 10^-1.5 is -30 dB, giving (−30 + 60) / 60
    // = 0.5. Values at or below 0.001, NaN and infinity all give 0.
    for (const auto& c : {Case{0.0f, 0.0f}, Case{1.0f, 1.0f}, Case{0.001f, 0.0f}, Case{0.0005f, 0.0f},
                          Case{static_cast<float>(std::pow(10.0, -1.5)), 0.5f}, Case{NAN, 0.0f},
                          Case{INFINITY, 0.0f}}) {
        EXPECT_NEAR(meter_level(c.rms), c.level, 1e-6) << c.rms;
    }
}

TEST(LevelMeter, BuffersOfEveryFormatBecomeEventsAtMostEvery90Ms) {
    time::ManualClock clock;
    Emitted out;
    // Session 3 and device id "coreaudio:x" appear in every payload below.
    LevelMeter meter(out.emitter(), clock, 3, "coreaudio:x");

    // Silence in 16 bits.
    const std::vector<std::int16_t> zeros(160, 0);
    // The first block is sent at once, because no earlier event exists to wait after.
    meter.on_block<audio::SampleFormat::i16>(zeros);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0], (RecordedEvent{std::string(EVENT_TEST_LEVEL),
                                            R"({"session_id":3,"device_id":"coreaudio:x","rms":0.0,"peak":0.0,)"
                                            R"("level":0.0,"has_signal":false})"}));

    // Buffers every 10 ms only accumulate until 90 ms have passed; the event
    // then covers all of them (here: full scale beyond ±1, and half scale).
    const std::vector<float> loud = {2.0f, -3.0f, 1.0f, -1.0f};
    // Unsigned 8-bit samples are centred on 128, so (192 − 128) / 128 = 0.5 and (64 − 128) / 128 =
    // −0.5.
    const std::vector<std::uint8_t> half = {192, 64, 192, 64};  // ±0.5
    // Eight blocks 10 ms apart reach only 80 ms, so they accumulate without an event. The ninth
    // block, at 90 ms, sends one event covering all nine.
    for (int i = 0; i < 8; ++i) {
        clock.advance(10ms);
        meter.on_block<audio::SampleFormat::f32>(loud);
    }
    EXPECT_EQ(out.events.size(), 1u);
    clock.advance(10ms);
    meter.on_block<audio::SampleFormat::u8>(half);
    ASSERT_EQ(out.events.size(), 2u);
    // 32 samples of 1 and 4 of 0.5: rms = sqrt((32 + 1) / 36).
    const auto expected_rms = static_cast<float>(std::sqrt(33.0 / 36.0));
    std::string rms_text;
    // The expected numbers are written with the same JSON float writer, so their text matches
    // exactly.
    json::append_float(rms_text, expected_rms);
    std::string level_text;
    json::append_float(level_text, meter_level(expected_rms));
    EXPECT_EQ(out.events[1].payload, R"({"session_id":3,"device_id":"coreaudio:x","rms":)" + rms_text +
                                         R"(,"peak":1.0,"level":)" + level_text + R"(,"has_signal":true})");

    // Only non-finite samples: nothing counted, nothing sent.
    clock.advance(100ms);
    const std::vector<double> broken = {NAN, INFINITY, -INFINITY};
    meter.on_block<audio::SampleFormat::f64>(broken);
    EXPECT_EQ(out.events.size(), 2u);

    // The threshold of "has signal" is 0.003 as a 32-bit float.
    for (const auto& [amplitude, heard] : {std::pair{0.0029f, false}, std::pair{0.003f, true}}) {
        clock.advance(100ms);
        const std::vector<float> flat(8, amplitude);
        meter.on_block<audio::SampleFormat::f32>(flat);
        EXPECT_TRUE(out.events.back().payload.ends_with(heard ? R"("has_signal":true})" : R"("has_signal":false})"))
            << amplitude;
    }

    // A poisoned meter stays silent.
    settings::testing::poison(meter.accumulator());
    clock.advance(100ms);
    const auto before = out.events.size();
    meter.on_block<audio::SampleFormat::f32>(loud);
    EXPECT_EQ(out.events.size(), before);
}

TEST(LevelMeter, IntegerFormatsAreScaledByTheirMidpoint) {
    time::ManualClock clock;
    Emitted out;
    // A meter without a device id reports "device_id":null.
    LevelMeter meter(out.emitter(), clock, 1, std::nullopt);
    // Advances 100 ms first, so every block sends an event. Returns that event's peak, or −1 if
    // the payload has no numeric peak.
    auto peak_of = [&](auto emit_one) {
        clock.advance(100ms);
        emit_one();
        auto value = json::parse(out.events.back().payload);
        const json::Value* peak = value ? value->find("peak") : nullptr;
        return peak && peak->if_number() ? peak->if_number()->as_f64() : -1.0;
    };
    using audio::SampleFormat;
    // Each sample sits half or full scale from its format's midpoint: −64 / 128 = 0.5, |0 − 32768|
    // / 32768 = 1, (1 << 22) / (1 << 23) = 0.5, (0xC0000000 − 0x80000000) / 0x80000000 = 0.5, and
    // the int64 minimum is full scale.
    const std::vector<std::int8_t> i8 = {-64};
    const std::vector<std::uint16_t> u16 = {0};
    const std::vector<std::int32_t> i24 = {-(1 << 22)};
    const std::vector<std::uint32_t> u32 = {0xC0000000u};
    const std::vector<std::int64_t> i64 = {std::numeric_limits<std::int64_t>::min()};
    EXPECT_EQ(peak_of([&] { meter.on_block<SampleFormat::i8>(i8); }), 0.5);
    EXPECT_EQ(peak_of([&] { meter.on_block<SampleFormat::u16>(u16); }), 1.0);
    EXPECT_EQ(peak_of([&] { meter.on_block<SampleFormat::i24>(i24); }), 0.5);
    EXPECT_EQ(peak_of([&] { meter.on_block<SampleFormat::u32>(u32); }), 0.5);
    EXPECT_EQ(peak_of([&] { meter.on_block<SampleFormat::i64>(i64); }), 1.0);
    EXPECT_TRUE(out.events.back().payload.starts_with(R"({"session_id":1,"device_id":null,)"));
}

}  // namespace
}  // namespace vk::computer_microphone
