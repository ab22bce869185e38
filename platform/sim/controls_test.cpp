/*
 * Tests the world-file reader, the request answerer and the control socket against the shared
 * control table, with a few cases that build a table or a simulation of their own. The
 * ControlsTest fixture gives each case a temporary folder, a manual clock and a World rooted in
 * that folder. Its apply writes world.json and applies it, and its ask answers one request line
 * directly, without a socket. Most cases first check the effects of an accepted input on the
 * world. They then run a table of refused inputs whose error texts are compared after the
 * "VELLUMKEY_SIM_WORLD: <path>: " prefix. The socket cases start a ControlSocket inside the
 * temporary folder and talk to it through raw file descriptors.
 */
#include "platform/sim/controls.hpp"
#include "platform/sim/hid_registry_sim.hpp"
#include "platform/sim/launch_services_sim.hpp"

#include "base/time/manual_clock.hpp"
#include "platform/hidapi.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vk::platform::sim {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace controls_cases {

using namespace std::chrono_literals;

class ControlsTest : public ::testing::Test {
protected:
    // Every call overwrites the same world.json, so the path in each error prefix is always dir /
    // "world.json".
    Result<void, std::string> apply(const std::string& text) {
        testing::write_file(dir / "world.json", text);
        return apply_world_file(world, control_table(), dir / "world.json");
    }
    std::string ask(const std::string& line) { return answer_request(world, control_table(), line); }

    testing::TempDir dir;
    time::ManualClock clock;
    // Members are built in declaration order, so dir and clock exist before the World that takes
    // the folder's path and a pointer to the clock.
    World world{World::Options{.home = dir.path(), .clock = &clock}};
};

TEST_F(ControlsTest, WorldFileSetsDevicesWithDefaultsAndPermissions) {
    testing::write_file(dir / "hi.wav", testing::wav_bytes(8000, 1, {1000, 2000}));
    auto applied = apply(R"({"input_devices": [
        {"uid": "usb", "name": "USB Mic"},
        {"uid": "usb", "name": "USB Mic twin", "source": "tone:440"},
        {"uid": "built-in", "name": "Built-in", "default": true, "sample_rate": 16000, "channels": 0,
         "format": "i24", "source": ")" + (dir / "hi.wav").string() + R"("}],
      "permissions": {"microphone": "denied", "accessibility": true, "input_monitoring": false}})");
    ASSERT_TRUE(applied) << applied.error();

    auto devices = world.audio_devices().devices();
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ((*devices)[0]->name().value(), "USB Mic");
    // The first device was given only a uid and a name, so this is the configuration it gets by
    // default.
    EXPECT_EQ((*devices)[0]->default_input_config().value(), (InputConfig{1, 48000, std::nullopt, AudioSampleFormat::f32}));
    // The default input is the entry flagged "default": true, here the third one, not the first in
    // the list.
    auto def = world.audio_devices().default_input_device();
    ASSERT_TRUE(def);
    EXPECT_EQ((*def)->uid().value(), "built-in");
    // Channels 0, rate 16000 and format "i24" come back exactly as the file gave them; channel
    // count 0 is not refused.
    EXPECT_EQ((*def)->default_input_config().value(), (InputConfig{0, 16000, std::nullopt, AudioSampleFormat::i24}));
    EXPECT_EQ(world.audio_devices().microphone_authorization(), MicrophoneAuthorization::denied);
    EXPECT_TRUE(world.accessibility().is_process_trusted());
    // The "input_monitoring": false permission shows up as a denied HID listen check.
    EXPECT_EQ(world.hid_access().check_listen_access().value(), HID_ACCESS_DENIED);

    // A second file naming only the microphone leaves the accessibility state set by the first
    // file unchanged.
    ASSERT_TRUE(apply(R"({"permissions": {"microphone": "undetermined"}})"));
    EXPECT_EQ(world.audio_devices().microphone_authorization(), MicrophoneAuthorization::not_determined);
    EXPECT_TRUE(world.accessibility().is_process_trusted()) << "an absent permission keeps its state";
}

TEST_F(ControlsTest, WorldFileKeychainHoldsItemsByServiceAndAccount) {
    // Each key is split at its first slash into service and account, so "Other/x/y" is service
    // "Other", account "x/y", and its empty value is stored.
    ASSERT_TRUE(apply(R"({"keychain": {"Vellumkey/jwt_token": "a.b.c", "Vellumkey/user@example.com": "pw/with/slashes",
                                      "Other/x/y": ""}})"));
    Keychain& keychain = world.keychain();
    EXPECT_EQ(keychain.get_generic_password("Vellumkey", "jwt_token").value(), "a.b.c");
    EXPECT_EQ(keychain.get_generic_password("Vellumkey", "user@example.com").value(), "pw/with/slashes");
    EXPECT_EQ(keychain.get_generic_password("Other", "x/y").value(), "") << "the service ends at the first slash";
    EXPECT_EQ(keychain.get_generic_password("Vellumkey", "refresh_token").error().kind, KeychainErrorKind::not_found);

    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": ";
    // These cases are refused by the keychain handler itself: a list, a key with no slash, an
    // empty service, an empty account, a non-string value and a key given twice. The last one
    // needs its own check, because apply_world_file only checks duplicates among top-level keys.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"keychain": ["Vellumkey/a"]})", "keychain: expected an object"},
        {R"({"keychain": {"Vellumkey/a": "1", "nokey": "2"}})", R"(keychain.nokey: expected "<service>/<account>")"},
        {R"({"keychain": {"/a": "1"}})", R"(keychain./a: expected "<service>/<account>")"},
        {R"({"keychain": {"Vellumkey/": "1"}})", R"(keychain.Vellumkey/: expected "<service>/<account>")"},
        {R"({"keychain": {"Vellumkey/a": 1}})", "keychain.Vellumkey/a: expected a string"},
        {R"({"keychain": {"Vellumkey/a": "1", "Vellumkey/a": "2"}})", "keychain.Vellumkey/a: given twice"},
    };
    for (const auto& [text, reason] : refused) {
        EXPECT_EQ(apply(text).error(), prefix + reason) << text;
    }
    EXPECT_EQ(world.keychain_sim().size(), 3u) << "a refused file changes nothing";
}

TEST_F(ControlsTest, WorldFileSetsToolsAndTheSystemRoot) {
    auto& workspace = world.workspace();
    // Until a "system_root" is set, system_folder finds nothing.
    EXPECT_EQ(workspace.system_folder("/Applications"), std::nullopt) << "no system folders without a root";
    ASSERT_TRUE(apply(R"({"tools": {"sw_vers": "/t/sw_vers", "open": "/t/open"}, "system_root": "/t/root"})"));
    EXPECT_EQ(world.system_tools().path(Tool::sw_vers), "/t/sw_vers");
    EXPECT_EQ(world.system_tools().path(Tool::open), "/t/open");
    // Tools the file does not name keep their default paths, here /usr/bin/id.
    EXPECT_EQ(world.system_tools().path(Tool::id), "/usr/bin/id") << "the others keep their places";
    // A system folder resolves by putting the root in front of it: "/System/Applications" becomes
    // "/t/root/System/Applications".
    EXPECT_EQ(workspace.system_folder("/System/Applications"), std::filesystem::path("/t/root/System/Applications"));

    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": ";
    const std::pair<std::string, std::string> refused[] = {
        {R"({"tools": {"sw_vers": "/x", "teleport": "/y"}})", "unknown tool: teleport"},
        {R"({"tools": {"open": "bin/open"}})", "tools.open: expected an absolute path"},
        {R"({"tools": {"open": 1}})", "tools.open: expected an absolute path"},
        {R"({"tools": ["open"]})", "tools: expected an object"},
        {R"({"system_root": "rel"})", "system_root: expected an absolute path"},
    };
    for (const auto& [text, reason] : refused) EXPECT_EQ(apply(text).error(), prefix + reason) << text;
    EXPECT_EQ(world.system_tools().path(Tool::sw_vers), "/t/sw_vers") << "a refused file changes nothing";

    // Opening records the configuration and the bundle's identifier from the registry.
    world.launch_services_sim().register_application("com.x", "/t/root/Applications/X.app");
    EXPECT_EQ(workspace.url_for_application("com.x"), std::filesystem::path("/t/root/Applications/X.app"));
    EXPECT_EQ(workspace.url_for_application("com.y"), std::nullopt);
    int answered = 0;
    // The completion has already run when open_application returns, because answered is checked
    // right after it with no clock step.
    workspace.open_application("/t/root/Applications/X.app", OpenConfiguration{},
                               [&](RunningApplicationHandle app, std::optional<WorkspaceError> error) {
                                   answered += app != nullptr && !error;
                               });
    EXPECT_EQ(answered, 1);
    auto events = world.events().since(0).events;
    ASSERT_EQ(events.size(), 1u);
    // "t_ms" depends on the clock, so it is dropped before the rest of the event is compared.
    events[0].erase("t_ms");
    EXPECT_EQ(events[0], (json::Object{{"kind", "opened"}, {"path", "/t/root/Applications/X.app"}, {"bundle_id", "com.x"},
                                       {"activates", true}, {"creates_new_instance", false},
                                       {"allows_substitution", true}, {"adds_to_recent", true}}));
}

TEST_F(ControlsTest, OpenApplicationScriptsTheCompletionAndReopenReachesTheProgram) {
    auto& workspace = world.workspace();
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> answers;
    };
    // Each completion holds a copy of the shared_ptr, and the list is read and written under the
    // mutex, so a completion run on another thread after a delay still has a live, guarded list.
    auto seen = std::make_shared<Seen>();
    auto open = [&] {
        workspace.open_application("/A/X.app", OpenConfiguration{},
                                   [seen](RunningApplicationHandle app, std::optional<WorkspaceError> error) {
                                       std::lock_guard lock(seen->mutex);
                                       seen->answers.push_back(
                                           app ? "application"
                                               : error ? error->localized_description + "|" + error->domain + "|" +
                                                             std::to_string(error->code)
                                                       : "neither");
                                   });
    };
    auto answers = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->answers;
    };
    // An "error" completion reports its description, domain and code, which this test joins as
    // "No.|D|-7".
    ASSERT_TRUE(apply(R"({"open_application": {"completion": "error", "error": {"description": "No.", "domain": "D", "code": -7}}})"));
    open();
    ASSERT_TRUE(apply(R"({"open_application": {"completion": "neither"}})"));
    open();
    // A "never" completion calls back not at all, so three opens leave only two answers.
    ASSERT_TRUE(apply(R"({"open_application": {"completion": "never"}})"));
    open();
    EXPECT_EQ(answers(), (std::vector<std::string>{"No.|D|-7", "neither"}));
    // Answered on another thread once the delay has passed on the world's clock.
    ASSERT_TRUE(apply(R"({"open_application": {"completion": "application", "delay_ms": 250}})"));
    open();
    // With delay_ms 250, nothing is answered until the world's clock has moved 250 ms.
    EXPECT_EQ(answers().size(), 2u);
    clock.advance(250ms);
    // The delayed answer arrives on another thread, so the test polls in real time for up to 10
    // seconds instead of checking once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answers().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(answers().back(), "application");
    // Four opens make four events, including the one whose completion was "never".
    EXPECT_EQ(world.events().since(0).events.size(), 4u) << "every open is an \"opened\" event";

    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": ";
    // delay_ms is accepted only from 0 to 600000, so -1 is refused, and unknown keys are refused
    // both in "error" and at the top of "open_application".
    const std::pair<std::string, std::string> refused[] = {
        {R"({"open_application": {"completion": "maybe"}})",
         R"(open_application.completion: expected "application", "error", "neither" or "never")"},
        {R"({"open_application": {"delay_ms": -1}})", "open_application.delay_ms: expected 0 to 600000"},
        {R"({"open_application": {"error": {"reason": "x"}}})", "open_application.error: unknown key: reason"},
        {R"({"open_application": {"error": {"code": 1.5}}})", "open_application.error.code: expected an integer"},
        {R"({"open_application": {"wait": 1}})", "open_application: unknown key: wait"},
        {R"({"open_application": true})", "open_application: expected an object"},
    };
    for (const auto& [text, reason] : refused) EXPECT_EQ(apply(text).error(), prefix + reason) << text;

    // Without a reopen handler the op fails. With one set it answers {"ok":true} with no other
    // members and calls the handler once.
    EXPECT_EQ(ask(R"({"op":"reopen"})"), R"({"ok":false,"error":"no application to reopen"})");
    int reopened = 0;
    world.set_reopen_handler([&] { ++reopened; });
    EXPECT_EQ(ask(R"({"op":"reopen"})"), R"({"ok":true})");
    EXPECT_EQ(reopened, 1);
    // The handler is cleared before the test ends, because its lambda captures the local reopened
    // by reference.
    world.set_reopen_handler(nullptr);
}

TEST_F(ControlsTest, TheHidBackendKeyChoosesWhereTheProgramsDevicesComeFrom) {
    Hid* simulated = &world.hid();
    ASSERT_TRUE(apply(R"({"hid_backend": "hidapi"})"));
    // "hidapi" makes world.hid() the process-wide hidapi_hid() object.
    EXPECT_EQ(&world.hid(), &hidapi_hid());
    ASSERT_TRUE(apply(R"({"hid_backend": "sim"})"));
    EXPECT_EQ(&world.hid(), simulated);
    for (const char* text : {R"({"hid_backend": "usb"})", R"({"hid_backend": 1})"}) {
        auto refused = apply(text);
        ASSERT_FALSE(refused) << text;
        // Only part of the error is compared, with find, so any text around the reason is allowed.
        EXPECT_NE(refused.error().find(R"(hid_backend: expected "hidapi" or "sim")"), std::string::npos) << refused.error();
    }
    EXPECT_EQ(&world.hid(), simulated) << "a refused file changes nothing";
}

TEST_F(ControlsTest, HidDevicesFromTheWorldFileAndTheSocket) {
    ASSERT_TRUE(apply(R"({"hid_devices": [{"path": "sim:kb", "bus": "usb", "vendor_id": 12346, "product_id": 4102,
        "usage_page": 65280, "usage": 2, "product": "Vellumkey AI", "manufacturer": null}]})"));
    auto kb = world.hid_sim().find("sim:kb");
    ASSERT_TRUE(kb);
    EXPECT_EQ(kb->info().bus_type, HidBusType::usb);
    EXPECT_EQ(kb->info().vendor_id, 0x303A);
    EXPECT_EQ(kb->info().product_string, std::optional<std::string>("Vellumkey AI"));
    EXPECT_EQ(kb->info().manufacturer_string, std::nullopt) << "null: not convertible";

    auto context = world.hid().create_context();
    ASSERT_TRUE(context);
    auto handle = (*context)->open_path("sim:kb");
    ASSERT_TRUE(handle);
    EXPECT_EQ(ask(R"({"op":"hid_input","path":"sim:kb","report":"11AB"})"), R"({"ok":true})");
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ((*handle)->read_timeout(buffer, 0ms).value(), 2u);
    EXPECT_EQ(buffer[1], 0xAB);
    const std::uint8_t feature[] = {0x12, 1, 2};
    ASSERT_TRUE((*handle)->send_feature_report(feature));
    // The feature log returns the reports from index "since" onward as hex, and "next" is the
    // index to ask from next time: since 0 gives one report and next 1, and since 1 gives none and
    // next stays 1.
    EXPECT_EQ(ask(R"({"op":"hid_feature_log","path":"sim:kb","since":0})"), R"({"ok":true,"reports":["120102"],"next":1})");
    EXPECT_EQ(ask(R"({"op":"hid_feature_log","path":"sim:kb","since":1})"), R"({"ok":true,"reports":[],"next":1})");

    // Handler errors are passed on as they are, and the handler's own "bad request:" texts come
    // from bad_request. A report with an odd number of hex digits, such as "1", is refused.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"op":"hid_attach","device":{"path":"sim:kb","bus":"usb"}})", "hid device already attached: sim:kb"},
        {R"({"op":"hid_input","path":"sim:none","report":"11"})", "unknown hid device: sim:none"},
        {R"({"op":"hid_detach","path":"sim:none"})", "unknown hid device: sim:none"},
        {R"({"op":"hid_input","path":"sim:kb","report":"1"})", "bad request: report: expected hex bytes"},
        {R"({"op":"hid_attach","device":{"path":"sim:x","bus":"serial"}})",
         R"(bad request: device.bus: expected \"usb\", \"bluetooth\" or \"other\")"},
    };
    for (auto [request, error] : refused) {
        // The error is placed raw between the quotes, so expected texts that contain quotes carry
        // their JSON escapes in the table.
        EXPECT_EQ(ask(request), std::string(R"({"ok":false,"error":")") + error + "\"}") << request;
    }
    EXPECT_EQ(ask(R"({"op":"hid_attach","device":{"path":"sim:bt","bus":"bluetooth","product":"Vellumkey AI"}})"),
              R"({"ok":true})");
    EXPECT_EQ(ask(R"({"op":"hid_detach","path":"sim:kb"})"), R"({"ok":true})");
    EXPECT_FALSE(world.hid_sim().find("sim:kb"));
    EXPECT_TRUE(world.hid_sim().find("sim:bt"));
}

TEST_F(ControlsTest, BadWorldFileGivesOneLineNamingFileAndReason) {
    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": ";
    // Reasons are compared with starts_with. The "colour" case has an empty reason, so it checks
    // only that the file is refused with the prefix, and the missing WAV case ends at ": " because
    // a system error text follows.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[]", "expected a JSON object"},
        {R"({"teleporter": {}})", "unknown key: teleporter"},
        {R"({"permissions": {}, "permissions": {}})", "duplicate key: permissions"},
        {R"({"input_devices": [{"name": "x"}]})", "input_devices[0]: missing field `uid`"},
        {R"({"input_devices": [{"uid": "a", "name": "x", "colour": 1}]})", ""},
        {R"({"input_devices": [{"uid": "a", "name": "x", "format": "s16"}]})", "input_devices[0]: unknown format: s16"},
        {R"({"input_devices": [{"uid": "a", "name": "x", "default": true}, {"uid": "b", "name": "y", "default": true}]})",
         "input_devices[1]: a second default device"},
        {R"({"input_devices": [{"uid": "a", "name": "x", "source": "tone:-3"}]})",
         "input_devices[0]: tone needs a positive frequency in Hz: tone:-3"},
        {R"({"input_devices": [{"uid": "a", "name": "x", "source": "/nonexistent/x.wav"}]})",
         "input_devices[0]: cannot play /nonexistent/x.wav: "},
        {R"({"input_devices": "alsa"})", "input_devices: unknown back end: alsa"},
        {R"({"permissions": {"microphone": "restricted"}})",
         R"(permissions.microphone: expected "granted", "denied" or "undetermined")"},
        {R"({"permissions": {"camera": true}})", "unknown permission: camera"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto applied = apply(text);
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with(prefix + reason)) << applied.error();
        // Each error must stay on one line, since start-up prints it as the single line it ends
        // with.
        EXPECT_EQ(applied.error().find('\n'), std::string::npos);
    }
    // The refused device lists leave the world with no input devices.
    EXPECT_TRUE(world.audio_devices().devices()->empty()) << "a refused device list sets nothing";

    // For a missing file only the prefix is checked; the reason that follows comes from
    // fs::read_file.
    auto missing = apply_world_file(world, control_table(), dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("VELLUMKEY_SIM_WORLD: " + (dir / "none.json").string() + ": "));
}

TEST_F(ControlsTest, RequestsAreAnsweredOrRefusedWithTheirTexts) {
    SimInputDevice d;
    d.uid = "mic";
    // The two devices share the uid "mic", so a mic op for that uid has more than one device to
    // reach.
    world.audio_devices_sim().set_devices({d, d});
    testing::write_file(dir / "hi.wav", testing::wav_bytes(8000, 1, {1000, 2000}));
    // A file holding only the four bytes "RIFF" is refused with "not a WAV file".
    testing::write_file(dir / "bad.wav", "RIFF");

    // The first group plays three kinds of source. The rest cover each refusal that dispatch or
    // the handlers produce: unknown device, unplayable file, bad source, missing field, unknown
    // op, missing op, non-string op, non-object and unparsable text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"op":"mic","uid":"mic","source":"tone:440"})", R"({"ok":true})"},
        {R"({"op":"mic","uid":"mic","source":"silence"})", R"({"ok":true})"},
        {R"({"op":"mic","uid":"mic","source":")" + (dir / "hi.wav").string() + R"("})", R"({"ok":true})"},
        {R"({"op":"mic","uid":"nope","source":"silence"})", R"({"ok":false,"error":"unknown input device: nope"})"},
        {R"({"op":"mic","uid":"mic","source":")" + (dir / "bad.wav").string() + R"("})",
         R"({"ok":false,"error":"cannot play )" + (dir / "bad.wav").string() + R"(: not a WAV file"})"},
        {R"({"op":"mic","uid":"mic","source":"loud"})",
         R"({"ok":false,"error":"bad request: source must be \"silence\", \"tone:<hz>\" or an absolute WAV path: loud"})"},
        {R"({"op":"mic","uid":"mic"})", R"({"ok":false,"error":"bad request: missing field `source`"})"},
        {R"({"op":"warp"})", R"({"ok":false,"error":"unknown op: warp"})"},
        {R"({"uid":"mic"})", R"({"ok":false,"error":"bad request: missing op"})"},
        {R"({"op":7})", R"({"ok":false,"error":"bad request: op must be a string"})"},
        {R"(["op"])", R"({"ok":false,"error":"bad request: expected a JSON object"})"},
        {"mic please", R"({"ok":false,"error":"bad request: expected value at line 1 column 1"})"},
        {R"({"op":"permissions","microphone":"granted"})", R"({"ok":true})"},
        {R"({"op":"permissions","microphone":1})",
         R"({"ok":false,"error":"bad request: permissions.microphone: expected \"granted\", \"denied\" or \"undetermined\""})"},
        {R"({"op":"permissions","camera":true})", R"({"ok":false,"error":"unknown permission: camera"})"},
    };
    for (const auto& [request, answer] : cases) EXPECT_EQ(ask(request), answer) << request;
    // Only the accepted permissions request changed the microphone state; the two refused ones
    // after it did not.
    EXPECT_EQ(world.audio_devices().microphone_authorization(), MicrophoneAuthorization::authorized);
}

TEST_F(ControlsTest, MicPlaysOnEveryDeviceWithThatUidWhetherOpenOrNot) {
    SimInputDevice d;
    d.uid = "mic";
    // At 1000 samples a second each millisecond is one sample, so every clock step below is a
    // whole number of samples.
    d.sample_rate = 1000;
    world.audio_devices_sim().set_devices({d, d});
    EXPECT_EQ(ask(R"({"op":"mic","uid":"mic","source":"tone:250"})"), R"({"ok":true})");
    // At 250 Hz and 1 kHz one period is four samples. Opening one sample late shifts the expected
    // sequence 0, 0.5, 0, -0.5 by one, so got starts at 0.5.
    clock.advance(1ms);  // the tone is already 1 ms in when the stream opens
    const auto devices = world.audio_devices().devices().value();
    for (const auto& device : devices) {
        std::vector<float> got;
        // Each stream's callback gets four samples once the clock moves 4 ms. The second device
        // opens at 5 ms, one period plus one sample, so it sees the same 0.5, 0, -0.5 as the
        // first.
        auto stream = device->build_input_stream({1, 1000, 4}, AudioSampleFormat::f32,
                                                 [&](const InputData& in) {
                                                     auto s = in.as<float>();
                                                     got.assign(s.begin(), s.end());
                                                 },
                                                 nullptr);
        ASSERT_TRUE((*stream)->play());
        clock.advance(4ms);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_NEAR(got[0], 0.5f, 1e-6);  // 250 Hz at 1 kHz: 0, 0.5, 0, −0.5, …
        EXPECT_NEAR(got[1], 0.0f, 1e-6);
        EXPECT_NEAR(got[2], -0.5f, 1e-6);
    }
}

// Waits up to five seconds for the descriptor to become readable. Only a recv of zero, an orderly
// close by the other side, counts; data, an error or a timeout gives false.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(ControlsTest, SocketIsPrivateServesClientsApartAndIsRemovedAtTheEnd) {
    const auto path = dir / "control.sock";
    auto socket = ControlSocket::start(world, control_table(), path);
    ASSERT_TRUE(socket) << socket.error();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner's read and write bits are set on the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second start on the same path is refused because the file exists, and the running socket
    // is left untouched.
    auto again = ControlSocket::start(world, control_table(), path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "VELLUMKEY_SIM_CONTROL: " + path.string() + ": already exists");

    const int silent = testing::connect_to(path);
    // This connection holds half a request with no line feed, and the other clients below are
    // still answered, so one unfinished line does not hold up the rest.
    testing::send_all(silent, R"({"op":"mi)");  // half a request, then nothing
    const int client = testing::connect_to(path);
    ASSERT_GE(client, 0);
    // Two requests in one send, the second ending in a carriage return and line feed, are answered
    // in order, one line each.
    testing::send_all(client, "{\"op\":\"nope\"}\n{\"op\":\"permissions\"}\r\n");
    EXPECT_EQ(testing::read_line(client), R"({"ok":false,"error":"unknown op: nope"})");
    EXPECT_EQ(testing::read_line(client), R"({"ok":true})");

    const int flooder = testing::connect_to(path);
    // 65546 bytes with no line feed pass CONTROL_LINE_LIMIT, so the flooder gets one error line
    // and then the server closes its connection.
    testing::send_all(flooder, std::string(CONTROL_LINE_LIMIT + 10, 'x'));
    EXPECT_EQ(testing::read_line(flooder), R"({"ok":false,"error":"bad request: line longer than 65536 bytes"})");
    EXPECT_TRUE(closed_by_peer(flooder));

    testing::send_all(client, "{\"op\":\"permissions\"}\n");
    EXPECT_EQ(testing::read_line(client), R"({"ok":true})") << "other connections go on";
    // Completing the silent client's line turns it into a mic request that is answered like any
    // other.
    testing::send_all(silent, "c\",\"uid\":\"x\",\"source\":\"silence\"}\n");
    EXPECT_EQ(testing::read_line(silent), R"({"ok":false,"error":"unknown input device: x"})");

    // Destroying the ControlSocket stops its thread, closes every connection and removes the
    // socket file, as the checks below show.
    socket->reset();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(closed_by_peer(client));
    for (int fd : {silent, client, flooder}) ::close(fd);
    // No private folder is left behind either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// `count` answer lines, read in large pieces (or what came before a close or
// five silent seconds, then "<end>").
std::vector<std::string> read_lines(int fd, std::size_t count) {
    // Lines are split on line feeds as the data arrives. A close, an error or five silent seconds
    // adds the unfinished text plus "<end>" and stops, so the caller then gets fewer lines than
    // asked or a marked last line.
    std::vector<std::string> lines;
    std::string partial;
    // A 256 KiB buffer takes the answers of about a megabyte in a few reads.
    std::vector<char> buffer(256 * 1024);
    while (lines.size() < count) {
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, buffer.data(), buffer.size(), 0) : -1;
        if (n <= 0) {
            lines.push_back(partial + "<end>");
            break;
        }
        partial.append(buffer.data(), static_cast<std::size_t>(n));
        for (std::size_t at; (at = partial.find('\n')) != std::string::npos;) {
            lines.push_back(partial.substr(0, at));
            partial.erase(0, at + 1);
        }
    }
    return lines;
}

TEST_F(ControlsTest, LongAnswersAreRefusedWithAnErrorAndTheConnectionGoesOn) {
    ControlTable table;
    // A table of its own with one op, "sized", whose answer carries n copies of 'x', so that
    // answer lengths can be set exactly.
    table.add_op("sized", [](World&, const json::Object& request) -> OpResult {
        return json::Object{{"text", std::string(static_cast<std::size_t>(*request.find("n")->if_number()->as_u64()), 'x')}};
    });
    const auto path = dir / "control.sock";
    auto socket = ControlSocket::start(world, table, path);
    ASSERT_TRUE(socket) << socket.error();
    const int client = testing::connect_to(path);
    ASSERT_GE(client, 0);
    const auto sized = [](std::size_t n) { return R"({"op":"sized","n":)" + std::to_string(n) + "}\n"; };
    // The answer with an empty text is 21 bytes, so n = 1048576 - 21 = 1048555 gives an answer of
    // exactly MAX_ANSWER.
    const std::string envelope = R"({"ok":true,"text":""})";
    const std::size_t limit = 1024 * 1024;

    testing::send_all(client, sized(limit - envelope.size()));
    auto lines = read_lines(client, 1);
    EXPECT_EQ(lines.at(0).size(), limit) << "an answer of exactly the limit goes whole";

    // One more byte makes 1048577, which is replaced by the error line. The request sent after it
    // is still answered on the same connection, in order.
    testing::send_all(client, sized(limit - envelope.size() + 1) + R"({"op":"nope"})" + "\n");
    lines = read_lines(client, 2);
    EXPECT_EQ(lines.at(0), R"({"ok":false,"error":"answer longer than 1048576 bytes: 1048577"})");
    EXPECT_EQ(lines.at(1), R"({"ok":false,"error":"unknown op: nope"})");

    // Five large answers asked at once, read only afterwards: together they
    // pass what is queued for a client, whose later requests then wait for
    // it to read instead of the connection being dropped.
    std::string five;
    // Five answers of 700021 bytes, about 3.5 MB, pass the 1 MiB pending-output limit. The server
    // stops reading this client's requests while that much is queued and picks them up again as
    // the client reads.
    for (int i = 0; i < 5; ++i) five += sized(700'000);
    testing::send_all(client, five);
    lines = read_lines(client, 5);
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_EQ(line.size(), 700'000 + envelope.size()) << line.substr(0, 40);
    ::close(client);
}

// Written in upper case while the world file below uses lower case, yet every lookup finds the
// peripheral, so UUIDs are matched without regard to case.
constexpr std::string_view KBD = "7D2F4D10-0000-4000-8000-00000000000A";

TEST_F(ControlsTest, BluetoothWorldFileBuildsPeripheralsAndRefusesBadInput) {
    // authorization 0 and state 4 become not_determined and powered_off. A characteristic's
    // "value" and a descriptor's "value" are hex texts, and a descriptor may have no value.
    auto applied = apply(R"({"bluetooth": {"authorization": 0, "state": 4, "peripherals": [
        {"uuid": "7d2f4d10-0000-4000-8000-00000000000a", "name": "Kbd", "connected": true, "services": [
            {"uuid": "180a", "characteristics": [
                {"uuid": "2a29", "properties": 18, "value": "4B62",
                 "descriptors": [{"uuid": "2902", "value": "0100"}, {"uuid": "2901"}]}]}]},
        {"uuid": "7d2f4d10-0000-4000-8000-00000000000b"}]}})");
    ASSERT_TRUE(applied) << applied.error();
    BluetoothSim& ble = world.bluetooth_sim();
    EXPECT_EQ(world.bluetooth().authorization(), bt::Authorization::not_determined);
    EXPECT_EQ(ble.state(), bt::ManagerState::powered_off);
    ASSERT_TRUE(ble.knows(KBD));
    EXPECT_EQ(ble.peripheral(KBD)->name(), "Kbd");
    EXPECT_TRUE(ble.knows("7d2f4d10-0000-4000-8000-00000000000b"));
    auto c = ble.characteristic(KBD, "2A29");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->properties(), 18u);
    EXPECT_EQ(c->value(), (bt::Bytes{0x4b, 0x62}));
    ASSERT_TRUE(ble.descriptor(KBD, "2A29", "2902"));
    EXPECT_EQ(ble.descriptor(KBD, "2A29", "2902")->value(), bt::DescriptorValue(bt::Bytes{0x01, 0x00}));
    // A descriptor given no value holds an empty DescriptorValue.
    EXPECT_EQ(ble.descriptor(KBD, "2A29", "2901")->value(), bt::DescriptorValue());

    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": bluetooth: ";
    // "12" is no UUID form at all. "180A" is a valid short UUID but a peripheral needs the long
    // form, "abc" has an odd number of hex digits, and state is accepted only from 0 to 5.
    const std::pair<const char*, std::string> refused[] = {
        {R"({"bluetooth": {"power": true}})", "unknown field `power`"},
        {R"({"bluetooth": {"peripherals": [{"uuid": "12"}]}})", "peripherals[0]: bad UUID: 12"},
        {R"({"bluetooth": {"peripherals": [{"uuid": "180A"}]}})", "peripherals[0]: a peripheral needs a 128-bit UUID: 180A"},
        {R"({"bluetooth": {"peripherals": [{"uuid": "7d2f4d10-0000-4000-8000-00000000000c",
             "services": [{"uuid": "180a", "characteristics": [{"uuid": "2a29", "value": "abc"}]}]}]}})",
         "peripherals[0]: services[0]: characteristics[0]: bad hex value: abc"},
        {R"({"bluetooth": {"state": 6}})", "state must be 0 to 5: 6"},
    };
    // Reasons sit under nested "bluetooth: peripherals[0]: ..." prefixes, so both the prefix and
    // the reason are looked for with find.
    for (const auto& [text, reason] : refused) {
        auto r = apply(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find(prefix), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find('\n'), std::string::npos);
    }
    EXPECT_FALSE(ble.knows("7d2f4d10-0000-4000-8000-00000000000c")) << "a refused file changes nothing";
    EXPECT_EQ(ble.state(), bt::ManagerState::powered_off);

    // The world file built into the test, VK_SIM_WORLD_FILE, must apply without error over the
    // current state and power the manager on.
    auto shipped = apply_world_file(world, control_table(), VK_SIM_WORLD_FILE);
    ASSERT_TRUE(shipped) << shipped.error();
    EXPECT_EQ(ble.state(), bt::ManagerState::powered_on);
    EXPECT_TRUE(ble.characteristic("5a1b2c3d-0000-4000-8000-00000000000a", "7d2f4d10-6f6b-4a2d-8b01-6d4653320006"));
}

TEST_F(ControlsTest, HidDevicesScriptTheRegistry) {
    // The registry serves the devices of the installed world, and it is reset before and after so
    // that its counts of objects taken and released start at zero.
    ScopedInstall install(world);  // the registry serves the installed world's devices
    simulated_hid_registry().reset();
    ASSERT_TRUE(apply(R"({"hid_devices": [{"path": "sim:kb", "bus": "bluetooth", "vendor_id": 12346, "product_id": 4102,
        "registry_id": 99, "registry": {"properties": {"VendorID": "x", "Product": null}, "fail": "registry_id",
        "invalidate_iterator_after": true}}]})"));
    HidRegistry& registry = hid_registry();
    auto matching = registry.service_matching("IOHIDDevice").value();
    matching.property_match = {{{"ProductID", 4102}}};
    auto [result, iterator] = registry.matching_services(matching);
    ASSERT_EQ(result, REGISTRY_SUCCESS);
    const RegistryObject service = registry.iterator_next(iterator);
    ASSERT_NE(service, 0u);
    auto properties = registry.copy_properties(service).second.value();
    EXPECT_NE(std::get_if<RegistryString>(properties.find("VendorID")), nullptr);
    EXPECT_EQ(properties.find("Product"), nullptr);
    // The "bluetooth" bus shows up as the Transport "Bluetooth Low Energy".
    EXPECT_EQ(std::get<RegistryString>(*properties.find("Transport")).utf8, "Bluetooth Low Energy");
    EXPECT_EQ(registry.registry_entry_id(service).first, REGISTRY_ERROR);
    EXPECT_EQ(registry.iterator_next(iterator), 0u);
    EXPECT_FALSE(registry.iterator_is_valid(iterator));
    registry.release(service);
    registry.release(iterator);
    // Every registry object handed out was released again by the two release calls above.
    EXPECT_EQ(simulated_hid_registry().objects_taken(), simulated_hid_registry().objects_released());
    simulated_hid_registry().reset();

    const std::string prefix = "VELLUMKEY_SIM_WORLD: " + (dir / "world.json").string() + ": ";
    // Only the names of registry calls are accepted for "hang", and unknown keys inside "registry"
    // are refused with the full member path.
    EXPECT_EQ(apply(R"({"hid_devices": [{"path": "a", "bus": "usb", "registry": {"hang": "properties_missing"}}]})").error(),
              prefix + "hid_devices[0].registry.hang: expected a registry call");
    EXPECT_EQ(apply(R"({"hid_devices": [{"path": "a", "bus": "usb", "registry": {"ports": 1}}]})").error(),
              prefix + "hid_devices[0].registry: unknown key: ports");
}

// On the real clock, an open still waiting out its delay when answering stops
// is dropped unanswered, and stopping does not wait for the delay.
TEST(LaunchServicesSimStop, APendingDelayedOpenIsDroppedAtOnce) {
    // Not a ControlsTest: the simulation is built directly on the real system clock, so a delay is
    // real time.
    Faults faults;
    WorldEvents events;
    auto& clock = time::system_clock();
    LaunchServicesSim sim(faults, events, clock, clock.now());
    // A ten-minute delay is set, and stop_answering must return within a minute, so it does not
    // wait for the pending open.
    sim.set_open_delay(std::chrono::minutes(10));
    std::atomic<int> answered{0};
    sim.open_application("/A/X.app", OpenConfiguration{},
                         [&](RunningApplicationHandle, std::optional<WorkspaceError>) { ++answered; });
    const auto started = clock.now();
    sim.stop_answering();
    EXPECT_LT(clock.now() - started, std::chrono::minutes(1));
    // After stopping, even an open with no delay is never answered.
    sim.set_open_delay(time::Duration::zero());
    sim.open_application("/A/X.app", OpenConfiguration{},
                         [&](RunningApplicationHandle, std::optional<WorkspaceError>) { ++answered; });
    EXPECT_EQ(answered.load(), 0);
    // Both opens are recorded even though neither completion ran.
    EXPECT_EQ(sim.opens().size(), 2u) << "both opens are still recorded";
}

}  // namespace controls_cases
}  // namespace
}  // namespace vk::platform::sim
