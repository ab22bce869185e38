/*
 * Exercises the firmware update commands end to end against a test release server and a simulated
 * keyboard on the real clock. The fixture publishes one signed release and its image, loads the
 * app's update state from that catalog, and plugs a keyboard on demand. Each test calls the check
 * or start through `run`, which blocks on the shared runtime, and then polls
 * `firmware_update_state` as the page would until a finished phase. The cases cover a catalog
 * without a key, a probe only on request, a full update, a cancel followed by a resume from the
 * keyboard's checkpoint, refusals by the start and by the task, and cancelling a check's slot.
 */
#include "firmware_update/commands/commands.hpp"

#include "base/async/runtime.hpp"
#include "base/crypto/crypto.hpp"
#include "base/time/manual_clock.hpp"
#include "firmware_admission/device_io.hpp"
#include "firmware_update/cache.hpp"
#include "firmware_update/test_catalog.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/keyboard/firmware_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vk::firmware_update {
namespace {

using C = FirmwareUpdateErrorCode;
using Phase = FirmwareUpdatePhase;
using peers::keyboard::FirmwareScript;
using peers::keyboard::FirmwareUnit;

// The published release; its sequence 21 is above the 10 that `plug()` gives the keyboard, so an
// update is due.
constexpr std::string_view VERSION = "2.1.0";
constexpr std::uint32_t SEQ = 21;
// Bounds both the polling in `poll_until` and the wait of the held write in the cancel test.
constexpr auto LONG = std::chrono::seconds(60);

// The firmware state still needs `load_initial` before commands can see a catalog, as the
// constructor and the first test do.
state::AppState fresh_state() {
    return state::AppState::create(state::testing::ready_sources());
}

// Unwraps only the runtime's own result, throwing its text so a runtime failure ends the test; the
// command's FirmwareResult is returned for the test to check.
template <class T>
T run(async::Task<T> task) {
    auto out = async::shared_runtime().block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().text);
    return std::move(*out);
}

// The whole update against the two peers: the signed catalog over HTTPS and
// the keyboard on a simulated USB device, on the real clock.
class FirmwareCommandsTest : public ::testing::Test {
protected:
    // Order matters: the install needs the world, `load_initial` needs the catalog config from the
    // server's key, and the pointer is built from the manifest text, so the manifest comes first.
    FirmwareCommandsTest() {
        world.emplace(platform::sim::World::Options{.home = home});
        install.emplace(*world);
        env.catalog = server.config(key);
        env.cache_root = home / "caches" / "firmware-update-v1";
        env.app_version = "9.0.0";
        app.firmware_update->load_initial(env.catalog, env.cache_root);
        manifest = testing::manifest_text(testing::TEST_HOST, VERSION, SEQ, image).text();
        const std::string pointer = testing::pointer_text(testing::TEST_HOST, VERSION, SEQ, manifest).text();
        server.publish(key, VERSION, pointer, manifest);
        server.face().serve(image_path(), peers::platform_server::FirmwareAnswer::ok(image));
    }
    // Teardown runs in reverse: the keyboard goes before the world whose HID simulation it uses,
    // the server stops, then the install before the world it was made from.
    ~FirmwareCommandsTest() override {
        keyboard.reset();
        server.face().stop();
        install.reset();
        world.reset();
    }

    static std::string image_path() {
        return testing::release_path(VERSION, fmt::format("vellumkey-v2-{}.bin", VERSION));
    }
    [[nodiscard]] std::string sha256() const { return crypto::hex_lower(crypto::sha256(image)); }

    // A unit at running sequence 1 is raised to 10 for running and minimum, which is the
    // `running_release_seq` of 10 the probes expect; every script gets a 100 ms reboot-off time.
    void plug(FirmwareUnit unit = {}, FirmwareScript script = {}) {
        if (unit.running_sequence == 1) unit.running_sequence = unit.minimum_sequence = 10;
        script.reboot_off = std::chrono::milliseconds(100);
        keyboard = std::make_unique<peers::keyboard::FirmwareFace>(world->hid_sim(),
                                                                    peers::keyboard::keyboard_usb_info(), unit);
        keyboard->set_script(script);
    }

    // A probe of nullopt leaves the choice to the command; the first probe test shows that it then
    // probes.
    FirmwareResult<FirmwareUpdateCheckResult> check(std::optional<bool> probe, std::optional<std::string> id = "r1",
                                                    std::string current = "2.0.0-idf-v2-ota-v1") {
        return run(check_firmware_update(app, std::move(current), "Vellumkey AI", probe, std::move(id), env));
    }
    // An empty `sha` stands for the image's real digest, so only tests that pass a wrong one get a
    // mismatched request.
    FirmwareResult<FirmwareUpdateSnapshot> start(std::string sha = "") {
        FirmwareStartRequest request{std::string(VERSION), SEQ, sha.empty() ? sha256() : sha, "Vellumkey AI",
                                     "2.0.0-idf-v2-ota-v1"};
        return run(start_firmware_update(app, std::move(request), env));
    }
    // Polls the state as the page does until `done` holds; every phase seen, in order.
    std::vector<Phase> poll_until(const std::function<bool(const FirmwareUpdateSnapshot&)>& done) {
        // A phase is recorded only when it differs from the last one seen, so the result is the
        // distinct sequence; the revision is checked never to go backwards.
        std::vector<Phase> phases;
        std::uint64_t revision = 0;
        const auto deadline = std::chrono::steady_clock::now() + LONG;
        for (;;) {
            const FirmwareUpdateSnapshot s = firmware_update_state(app);
            EXPECT_GE(s.revision, revision);
            revision = s.revision;
            if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
            if (done(s)) return phases;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the update did not reach the state in time: " << json::write(s);
                return phases;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // True for any phase that is neither active nor idle, such as succeeded, failed or cancelled.
    static bool finished(const FirmwareUpdateSnapshot& s) {
        return !is_active_phase(s.phase) && s.phase != Phase::idle;
    }
    // Counts requests for the image path on the server; a resume from the cache must leave this at
    // one.
    std::size_t image_downloads() {
        std::size_t n = 0;
        for (const auto& r : server.face().requests())
            if (r.target == image_path()) ++n;
        return n;
    }

    // A folder of this test alone: tests of this fixture run side by side.
    platform::sim::testing::TempDir folder;
    // Initialised from `folder`, which is declared just before it, so the temporary folder exists
    // first.
    std::filesystem::path home = folder.path();
    testing::ReleaseKey key;
    testing::FirmwareServer server;
    // Optional so that the destructor can end the world and the install in a set order.
    std::optional<platform::sim::World> world;
    std::optional<platform::ScopedInstall> install;
    FirmwareCommandEnvironment env;
    // Made during member initialisation, before the constructor body loads the catalog into it.
    state::AppState app = fresh_state();
    std::string image = testing::image_bytes(20'000);
    std::string manifest;
    std::unique_ptr<peers::keyboard::FirmwareFace> keyboard;
};

// With an empty key the state reports `configured` false, the check returns a blank result and the
// start is refused; revision 0 and no server request show nothing was touched.
TEST_F(FirmwareCommandsTest, WithoutACatalogKeyNothingIsCheckedOrBegun) {
    FirmwareCommandEnvironment blank = env;
    blank.catalog.key = "";
    state::AppState fresh = fresh_state();
    fresh.firmware_update->load_initial(blank.catalog, blank.cache_root);
    EXPECT_EQ(json::write(firmware_update_state(fresh)),
              R"({"revision":0,"operation_id":0,"configured":false,"catalog_profile":"production",)"
              R"("catalog_channel":"stable","phase":"idle","candidate":null,"completed_bytes":0,"total_bytes":0,)"
              R"("cached_bundle_available":false,"resumable":false,"official_repair_available":false,"message":"",)"
              R"("error":null})");
    // No probe choice and no request id.
    auto checked = run(check_firmware_update(fresh, "2.0.0", "Vellumkey AI", std::nullopt, std::nullopt, blank));
    ASSERT_TRUE(checked);
    EXPECT_EQ(json::write(*checked),
              R"({"configured":false,"catalog_profile":"production","catalog_channel":"stable",)"
              R"("current_firmware":"2.0.0","release_available":false,"routine_probe":{"outcome":"not_checked"},)"
              R"("candidate":null})");
    auto started = run(start_firmware_update(
        fresh, FirmwareStartRequest{std::string(VERSION), SEQ, sha256(), "Vellumkey AI", ""}, blank));
    ASSERT_FALSE(started);
    EXPECT_EQ(json::write(started.error()),
              R"({"code":"not_configured","message":"当前 App 尚未配置键盘固件发布公钥，已拒绝检查和写入。"})");
    EXPECT_EQ(firmware_update_state(fresh).revision, 0u);
    EXPECT_TRUE(server.face().requests().empty());
}

// A probed check takes the admission slot only for its duration and sends one keyboard request.
TEST_F(FirmwareCommandsTest, TheCheckProbesTheKeyboardOnlyWhenAsked) {
    plug();
    auto probed = check(std::nullopt);
    ASSERT_TRUE(probed) << debug_text(probed.error());
    EXPECT_TRUE(probed->configured);
    EXPECT_TRUE(probed->release_available);
    EXPECT_EQ(json::write(probed->routine_probe), R"({"outcome":"confirmed","running_release_seq":10})");
    ASSERT_TRUE(probed->candidate);
    EXPECT_EQ(probed->candidate->version, VERSION);
    // One request from the single probe.
    EXPECT_EQ(keyboard->requests().size(), 1u);
    // The slot is free again.
    EXPECT_FALSE(app.firmware_admission->lock()->owning_request_id);

    // An explicit false with no request id: nothing is sent, so the count stays at one.
    auto quiet = check(false, std::nullopt);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(json::write(quiet->routine_probe), R"({"outcome":"not_checked"})");
    EXPECT_EQ(keyboard->requests().size(), 1u);

    // A keyboard already at the release: no release available.
    keyboard.reset();
    // Running and minimum at SEQ, so the published release is not newer and none is offered.
    FirmwareUnit current_unit;
    current_unit.running_sequence = SEQ;
    current_unit.minimum_sequence = SEQ;
    plug(current_unit);
    auto current = check(true);
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->release_available);

    // No keyboard: the probe is unavailable, the check itself succeeds.
    keyboard.reset();
    // With no keyboard the probe fails with `device_not_found`, yet the check as a whole succeeds.
    auto missing = check(true);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->routine_probe.outcome, FirmwareRoutineOutcome::unavailable);
    EXPECT_EQ(missing->routine_probe.error->code, C::device_not_found);
}

// Checks in a row each probe the keyboard afresh and free the slot; their
// median is printed (the catalog and the keyboard are loopback peers).
TEST_F(FirmwareCommandsTest, ProbedChecksInARowEachConfirmTheKeyboard) {
    // Twenty checks, each with its own request id `r0` to `r19`, and each must free the admission
    // slot again.
    plug();
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        auto probed = check(true, fmt::format("r{}", i));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
        ASSERT_TRUE(probed) << debug_text(probed.error());
        EXPECT_EQ(json::write(probed->routine_probe), R"({"outcome":"confirmed","running_release_seq":10})");
        EXPECT_FALSE(app.firmware_admission->lock()->owning_request_id);
    }
    EXPECT_EQ(keyboard->requests().size(), 20u);
    std::sort(ms.begin(), ms.end());
    // Twenty sorted timings have two middle values, at indices 9 and 10; their mean is the median.
    std::printf("probed check over %zu runs: median %.1f ms\n", ms.size(), (ms[9] + ms[10]) / 2);
}

// A start returns at once in the downloading phase; the spawned task then runs to success while
// the test polls.
TEST_F(FirmwareCommandsTest, AnUpdateRunsThroughItsPhasesAndEmptiesTheCache) {
    plug();
    auto started = start();
    ASSERT_TRUE(started) << debug_text(started.error());
    EXPECT_EQ(started->phase, Phase::downloading);
    const auto phases = poll_until(finished);
    const FirmwareUpdateSnapshot done = firmware_update_state(app);
    EXPECT_EQ(done.phase, Phase::succeeded) << json::write(done);
    EXPECT_EQ(done.message, "键盘已启动新固件并通过本地自检。");
    EXPECT_EQ(done.completed_bytes, image.size());
    EXPECT_FALSE(done.resumable);
    // The poll may miss a short phase on a loaded machine, but never sees one out of order.
    EXPECT_TRUE(std::ranges::is_sorted(phases)) << json::write(done);
    EXPECT_EQ(image_downloads(), 1u);
    EXPECT_NE(std::ranges::find(phases, Phase::rebooting), phases.end());
    EXPECT_EQ(keyboard->unit().running_sequence, SEQ);
    // No resume record is left after a success, so nothing is offered from the cache later.
    EXPECT_FALSE(load_resume_record_untrusted(env.cache_root));
    // The keyboard and the recordings are free again.
    EXPECT_TRUE(app.device_io->lock->try_write());
    EXPECT_TRUE(app.recording->lifecycle_lock->try_lock());

    // Again, with the keyboard at the release: already current.
    auto again = start();
    ASSERT_TRUE(again);
    poll_until(finished);
    EXPECT_EQ(firmware_update_state(app).message, "键盘当前固件版本不低于所选版本，无需重复写入。");
    EXPECT_FALSE(load_resume_record_untrusted(env.cache_root));
}

// A cancel mid-transfer keeps the downloaded bundle and the keyboard's stored bytes, and the next
// start writes on from there.
TEST_F(FirmwareCommandsTest, ACancelledUpdateResumesWithoutANewDownload) {
    FirmwareScript slow;
    // A 1 ms round trip per request slows the transfer enough for the test to see it under way.
    slow.round_trip = std::chrono::milliseconds(1);
    plug({}, slow);
    // The keyboard holds a write past the first progress step until the test
    // has seen the update under way (a loaded machine could miss it otherwise).
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool held = false;
    bool released = false;
    // Blocks the first HID write or send once the keyboard holds at least 12,000 of the 20,000
    // bytes, until `release` runs or LONG passes; `held` makes it block only once.
    auto hold = [&] {
        std::unique_lock lock(hold_mutex);
        if (held || keyboard->stored_bytes(FirmwareUnit{}.device_id).size() < 12'000) return;
        held = true;
        hold_changed.wait_for(lock, LONG, [&] { return released; });
    };
    auto release = [&] {
        {
            std::lock_guard lock(hold_mutex);
            released = true;
        }
        hold_changed.notify_all();
    };
    // Both write paths are hooked, so the hold applies whichever one the transfer uses.
    world->faults().before("hid.write", "", hold);
    world->faults().before("hid.send", "", hold);
    ASSERT_TRUE(start());
    poll_until([](const FirmwareUpdateSnapshot& s) { return s.phase == Phase::transferring && s.completed_bytes > 0; });
    // While it writes, other keyboard work is refused with the update's text.
    EXPECT_EQ(app.keyboard_device_io_admission().refusal(), state::DeviceIoRefusal::firmware_update);
    const auto io = firmware_admission::device_io_state(*app.firmware_admission, *app.firmware_update,
                                                        *app.firmware_recovery);
    EXPECT_TRUE(io.blocked);
    // The generation string includes the update's current `io_generation` counter.
    EXPECT_EQ(io.generation, fmt::format("{}:1:0:0", app.firmware_update->io_generation.load()));
    // The cancel answers at once with the cancelling phase; releasing the held write then lets the
    // task notice it and stop.
    EXPECT_EQ(cancel_firmware_update(app).phase, Phase::cancelling);
    release();
    poll_until(finished);
    // Cleared so that the hold does not block the resumed run.
    world->faults().clear_rules();
    const FirmwareUpdateSnapshot cancelled = firmware_update_state(app);
    EXPECT_EQ(cancelled.phase, Phase::cancelled);
    EXPECT_TRUE(cancelled.resumable);
    EXPECT_TRUE(cancelled.cached_bundle_available);
    EXPECT_TRUE(load_resume_record_untrusted(env.cache_root));
    // Still a single download: the cached bundle serves the resumed start.
    EXPECT_EQ(image_downloads(), 1u);

    // The bytes the keyboard kept are its checkpoint for the resume.
    const std::size_t stored = keyboard->stored_bytes(FirmwareUnit{}.device_id).size();
    ASSERT_GT(stored, 0u);
    const std::size_t before = keyboard->requests().size();
    // A quick script without the slow round trip for the resumed run.
    FirmwareScript quick;
    quick.reboot_off = std::chrono::milliseconds(100);
    keyboard->set_script(quick);
    ASSERT_TRUE(start());
    poll_until(finished);
    EXPECT_EQ(firmware_update_state(app).phase, Phase::succeeded);
    EXPECT_EQ(image_downloads(), 1u);
    const auto requests = keyboard->requests();
    // Searches only the requests after `before`, so it finds the first write of the resumed run;
    // its offset must equal the stored bytes, not zero.
    const auto first_write = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                          [](const auto& r) { return r.opcode == 3; });
    ASSERT_NE(first_write, requests.end());
    EXPECT_EQ(first_write->argument_a, stored);
}

TEST_F(FirmwareCommandsTest, RefusalsOfTheStartAndOfTheTask) {
    plug();
    // An invalid selection begins nothing.
    auto short_sha = start(std::string(63, 'a'));
    ASSERT_FALSE(short_sha);
    EXPECT_EQ(short_sha.error(), FirmwareUpdateCommandError::make(C::update_changed, "所选固件版本无效，请重新检查更新。"));
    EXPECT_EQ(firmware_update_state(app).operation_id, 0u);

    // A recording in progress: admitted, then failed by the task, resumable.
    *app.recording->state.lock_ignoring_poison() = recording::Listening{};
    ASSERT_TRUE(start());
    poll_until(finished);
    FirmwareUpdateSnapshot s = firmware_update_state(app);
    EXPECT_EQ(s.phase, Phase::failed);
    EXPECT_EQ(s.error->code, C::recording_active);
    EXPECT_TRUE(s.resumable);
    EXPECT_TRUE(keyboard->requests().empty());
    *app.recording->state.lock_ignoring_poison() = recording::Idle{};

    // The keyboard microphone in use (its test running): failed by the task, nothing written.
    app.keyboard_audio->runtime.lock_ignoring_poison()->confirmation_active = true;
    // A microphone confirmation in progress fails the task in the same way, with `hardware_busy`
    // and no keyboard request.
    ASSERT_TRUE(start());
    poll_until(finished);
    s = firmware_update_state(app);
    EXPECT_EQ(s.error, FirmwareUpdateCommandError::make(C::hardware_busy, "键盘麦克风或音频任务正在进行，请结束后再更新固件。"));
    EXPECT_TRUE(keyboard->requests().empty());
    app.keyboard_audio->runtime.lock_ignoring_poison()->confirmation_active = false;

    // A keyboard read that holds the device I/O past 5 s.
    time::ManualClock clock;
    env.clock = &clock;
    auto reader = app.device_io->lock->try_read();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(start());
    poll_until([](const FirmwareUpdateSnapshot& s) { return s.phase == Phase::waiting_for_device; });
    // Waits until the task has one pending timer before advancing, so the advance reaches that
    // wait.
    ASSERT_TRUE(clock.wait_for_pending(1, std::chrono::seconds(10)));
    clock.advance(std::chrono::seconds(5));
    poll_until(finished);
    s = firmware_update_state(app);
    EXPECT_EQ(s.error, FirmwareUpdateCommandError::make(C::hardware_busy, "另一项键盘操作尚未结束，请完成后重试键盘更新。"));
    reader.reset();

    // A start while the page's read permit cannot be had: refused at once.
    auto writer = app.device_io->lock->try_write();
    ASSERT_TRUE(writer);
    auto held = start();
    EXPECT_EQ(held.error(), FirmwareUpdateCommandError::make(C::hardware_busy, "应用更新或键盘维护正在进行，请稍后重试。"));
}

// Only the exact request id frees the slot; the prefix `page-` of `page-7` leaves it owned.
TEST_F(FirmwareCommandsTest, CancellingTheCheckFreesOnlyItsOwnSlot) {
    auto lease = firmware_admission::begin_check(app.firmware_admission, "page-7", app.firmware_update,
                                                 app.firmware_recovery);
    ASSERT_TRUE(lease);
    cancel_firmware_update_check(app, "page-");
    EXPECT_TRUE(app.firmware_admission->lock()->owning_request_id);
    cancel_firmware_update_check(app, "page-7");
    EXPECT_FALSE(app.firmware_admission->lock()->owning_request_id);
}

}  // namespace
}  // namespace vk::firmware_update
