/*
 * Exercises the USB status read and configuration push end to end against a simulated platform
 * world, a scripted keyboard face with its management model, and a manual clock. Each test runs
 * the blocking call on its own thread through the fixture's run, which advances the clock to the
 * next deadline whenever the call is waiting, so timeouts pass at once while their lengths stay
 * measurable on clock.now(). The tests then check the typed error fields, the feature reports the
 * keyboard received, the requests its model saw, and what reached the process-wide command
 * delivery queue. Faults injected into the world's hid.* operations drive the failure paths.
 */
#include "ai_keyboard_management/usb.hpp"

#include "ai_keyboard_content/bundle.hpp"
#include "ai_keyboard_content/transfer.hpp"
#include "ai_keyboard_hid/reports.hpp"
#include "ai_keyboard_hid/usb_management.hpp"
#include "base/crypto/crypto.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/hid_registry.hpp"
#include "platform/hidapi.hpp"
#include "platform/hidapi/hidapi_library.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/management_model.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <variant>

namespace vk::ai_keyboard_management {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace usb_cases {

using namespace std::chrono_literals;
using ai_keyboard_error::AiKeyboardCommandError;
using ai_keyboard_error::AiKeyboardEffectState;
using ai_keyboard_error::AiKeyboardErrorCode;
using ai_keyboard_error::AiKeyboardOperation;
using ai_keyboard_error::AiKeyboardRecoveryAction;
using ai_keyboard_error::AiKeyboardTransport;
using peers::keyboard::ContentStoreScript;
using peers::keyboard::HidFace;
using peers::keyboard::ManagementModel;
using peers::keyboard::StatusFields;
using peers::keyboard::StatusReplyScript;
using Kind = StatusReplyScript::Kind;

// The smallest config with one fixed text; on a content keyboard it becomes the 121-byte bundle
// written in four pieces in the content test.
constexpr std::string_view ABC = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{"K1":{"press":{"text":"abc"}}}}]})";
// Exactly 52 bytes, one legacy configuration report's whole payload.
constexpr std::string_view LEGACY = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{}}]})";

// A view over the string's own bytes with no copy, so it stays valid only while the string does;
// push and run keep it alive by having their lambdas own the string.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Little-endian 32-bit read at `at`; the top byte is widened first because a byte of 0x80 or more
// promoted to int would overflow on the 24-bit shift. Example: bytes 01 02 03 04 give 0x04030201.
// The caller must leave four bytes from `at`.
std::uint32_t u32_at(const std::vector<std::uint8_t>& r, std::size_t at) {
    return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}

// A status announcing both content_v1 and auto_sleep_v1, which sends the push down the content
// path and lets sleep settings through.
StatusFields content_keyboard() {
    StatusFields s;
    s.content_v1 = true;
    s.auto_sleep_v1 = true;
    return s;
}

// Members are built in declaration order, so the clock exists before the world stores its address,
// and they are destroyed in reverse, so the face goes before the world it registered in.
class UsbManagementTest : public ::testing::Test {
protected:
    UsbManagementTest() {
        // Report timing in the simulated HID layer follows the same manual clock that run
        // advances.
        world.hid_sim().set_clock(clock);
        face->attach_model(model);
        (void)ai_keyboard_hid::app_command_delivery().try_take_all();
        ai_keyboard_hid::reset_live_fixed_text_assembler();
    }

    // Runs `work` on its own thread, moving the clock to the next deadline
    // whenever it waits for one.
    template <class F>
    auto run(F work) {
        // std::launch::async forces a real thread; a deferred task would never run, never wait on
        // the clock, and this loop would never end.
        auto pending = std::async(std::launch::async, std::move(work));
        while (pending.wait_for(0ms) != std::future_status::ready) {
            // Wakes the keyboard face itself has scheduled on the clock; the null check covers a
            // test that has reset face.
            const std::size_t own = face ? face->scheduled_wakes() : 0;
            // The work is taken to be waiting once more waits are pending than the face accounts
            // for; the 5ms bound keeps the loop rechecking whether the work has finished.
            if (clock.wait_for_pending(own + 1, 5ms)) {
                // The keyboard scheduled a wake meanwhile: the extra one may be
                // its own, not the work's; look again.
                if (face && face->scheduled_wakes() != own) continue;
                // Jumping straight to the earliest deadline makes an 1800ms window cost no real
                // time while clock.now() still shows it passing.
                if (auto next = clock.next_deadline()) clock.advance_to(*next);
            }
        }
        // get rethrows whatever the work threw, so a throwing call fails the test instead of being
        // lost.
        return pending.get();
    }

    // The summary echoes whatever name is passed, the empty one included.
    UsbStatusResult read(std::string name = "Vellumkey AI") {
        return run([this, name] { return read_config_status_via_usb_hid_typed(name, clock); });
    }
    // The config is captured by value so its bytes stay alive on the worker thread for the whole
    // push.
    UsbPushResult push(std::string config) {
        return run([this, config] { return push_config_via_hidapi_typed("Vellumkey AI", bytes_of(config), clock); });
    }

    [[nodiscard]] std::vector<std::vector<std::uint8_t>> reports(std::uint8_t id) const {
        return face->feature_reports(id);
    }
    // 0x10 is the legacy configuration report and 0x18 the other write id counted here; a total of
    // zero means neither push path wrote anything.
    [[nodiscard]] std::size_t writes() const { return reports(0x10).size() + reports(0x18).size(); }

    time::ManualClock clock;
    // The simulated world keeps its home under a fixed temporary path and takes every wait from
    // the manual clock.
    platform::sim::World world{platform::sim::World::Options{.home = "/tmp/vk-keyboard-usb-home", .clock = &clock}};
    // Installs the simulated world as the platform for the fixture's lifetime, so the calls under
    // test reach the simulation.
    platform::ScopedInstall install{world};
    // Shared so a test can keep inspecting what the keyboard stored while the face drives it.
    std::shared_ptr<ManagementModel> model = std::make_shared<ManagementModel>();
    // Registers one simulated keyboard collection with the keyboard's own USB info; tests unplug
    // or replace it to change what is enumerated.
    std::unique_ptr<HidFace> face =
        std::make_unique<HidFace>(world.hid_sim(), peers::keyboard::keyboard_usb_info(), clock);
};

// Checks every error field at once; the streamed texts name the wrong enum value on failure, and
// every case here expects the Usb transport.
void expect_error(const AiKeyboardCommandError& e, AiKeyboardErrorCode code, AiKeyboardRecoveryAction recovery,
                  AiKeyboardEffectState effect, bool safe, std::string_view message) {
    EXPECT_EQ(e.code, code) << ai_keyboard_error::code_text(e.code) << ": " << e.diagnostic;
    EXPECT_EQ(e.recovery, recovery) << ai_keyboard_error::recovery_text(e.recovery);
    EXPECT_EQ(e.effect, effect) << ai_keyboard_error::effect_text(e.effect);
    EXPECT_EQ(e.safe_to_retry, safe);
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.transport, AiKeyboardTransport::Usb);
}

// ---------------------------------------------------------------- the status read

TEST_F(UsbManagementTest, AReadAnswersTheRecordAndPassesKeyPressesOn) {
    StatusFields s;
    s.firmware = "2.0.1";
    s.extra = R"("battery_mv":3900,"battery_percent":81)";
    model->set_status(s);
    // The keyboard sends a key press and a fixed text while the read is in flight; both must come
    // out of the queue afterwards, in that order.
    face->on_status_request([this] {
        face->send_hotkey("F13", false);
        face->send_fixed_text("你好，世界", 6);
    });
    // An empty preferred name still finds the keyboard, and the summary keeps it empty.
    for (const std::string& name : std::vector<std::string>{"Vellumkey AI", ""}) {
        auto summary = read(name);
        ASSERT_TRUE(summary) << summary.error().diagnostic;
        EXPECT_EQ(summary->device_name, name);
        EXPECT_EQ(summary->transport, AiKeyboardTransport::Usb);
        EXPECT_EQ(summary->system_connected, true);
        EXPECT_FALSE(summary->message);
        ASSERT_TRUE(summary->status);
        EXPECT_EQ(summary->status->firmware, "2.0.1");
        EXPECT_EQ(summary->status->battery_mv, 3900);
        // try_take_all drains the queue, so each round sees only its own two inputs.
        auto delivered = ai_keyboard_hid::app_command_delivery().try_take_all();
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(std::get<ai_keyboard_hid::app_command::Hotkey>(delivered[0]).name, "F13");
        EXPECT_EQ(std::get<ai_keyboard_hid::app_command::FixedText>(delivered[1]).text, "你好，世界");
    }
    // One status request per read: nothing was repeated.
    EXPECT_EQ(face->status_requests(), 2u);
    // The management request counter is back at zero once both reads have returned.
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);
}

TEST_F(UsbManagementTest, AnInvalidResponseIsRememberedPastASilentSecondAttempt) {
    // Attempt one gets a bad CRC and attempt two no reply; the error keeps the first attempt's
    // cause instead of turning into a timeout.
    face->script_status_replies({{.kind = Kind::bad_crc}, {.kind = Kind::never}});
    const auto start = clock.now();
    auto summary = read();
    ASSERT_FALSE(summary);
    expect_error(summary.error(), AiKeyboardErrorCode::ProtocolInvalidResponse, AiKeyboardRecoveryAction::Retry,
                 AiKeyboardEffectState::None, true, "键盘返回了无法识别的状态。");
    EXPECT_TRUE(summary.error().diagnostic.starts_with("status response CRC mismatch")) << summary.error().diagnostic;
    const auto requests = reports(0x13);
    ASSERT_EQ(requests.size(), 2u);
    // A retry sends a fresh request: the 32-bit value at offset 5 of the two status requests
    // differs.
    EXPECT_NE(u32_at(requests[0], 5), u32_at(requests[1], 5));
    // The first attempt ended at the bad response, the second waited out its window.
    EXPECT_EQ(clock.now() - start, 1800ms);
}

TEST_F(UsbManagementTest, TwoSilentAttemptsTimeOut) {
    // A reply carrying the wrong request id counts as no reply, so both attempts run out.
    face->script_status_replies({{.kind = Kind::never}, {.kind = Kind::wrong_request_id}});
    const auto start = clock.now();
    auto summary = read();
    ASSERT_FALSE(summary);
    expect_error(summary.error(), AiKeyboardErrorCode::ProtocolTimeout, AiKeyboardRecoveryAction::ReconnectDevice,
                 AiKeyboardEffectState::None, true, "等待键盘状态响应超时。");
    EXPECT_EQ(summary.error().diagnostic, "two bounded status requests completed without a matching request_id response");
    // Two full 1800ms windows: 2 × 1800 = 3600ms.
    EXPECT_EQ(clock.now() - start, 3600ms);
}

TEST_F(UsbManagementTest, WithoutHidapiTheReadAndThePushSayToReinstallAndNothingIsWritten) {
    const std::string said = "这台电脑缺少连接键盘所需的组件，无法读写键盘设置。请重新安装 App 后重试。";
    // The real hidapi backend, so hiding its shared library makes opening fail.
    world.use_hid_backend(&platform::hidapi_hid());
    {
        // The library stays hidden only inside this block.
        dynlib::testing::HiddenLibrary hide(platform::hidapi::HIDAPI_SONAME);
        auto summary = read();
        ASSERT_FALSE(summary);
        expect_error(summary.error(), AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::Retry,
                     AiKeyboardEffectState::None, true, said);
        // The diagnostic names the library file that could not be loaded.
        EXPECT_NE(summary.error().diagnostic.find("libvk-absent-libhidapi-hidraw.so.0"), std::string::npos)
            << summary.error().diagnostic;
        auto pushed = push(std::string(LEGACY));
        ASSERT_FALSE(pushed);
        // The push reports NotStarted where the read reports None, with the same message.
        expect_error(pushed.error(), AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::Retry,
                     AiKeyboardEffectState::NotStarted, true, said);
    }
    // Back to the simulated backend before counting the face's writes.
    world.use_hid_backend(nullptr);
    EXPECT_EQ(writes(), 0u);
}

TEST_F(UsbManagementTest, AReadErrorReopensOnceWithANewRequest) {
    // Only the first read fails, so the call reopens the collection and sends a new request, as
    // the two opens and the differing request values show.
    world.faults().fail("hid.read", "", "device is gone", 1);
    auto summary = read();
    ASSERT_TRUE(summary) << summary.error().diagnostic;
    EXPECT_EQ(world.faults().count("hid.open"), 2u);
    const auto requests = reports(0x13);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(u32_at(requests[0], 5), u32_at(requests[1], 5));

    // Two failures use up both attempts, and the diagnostic names attempt 2.
    world.faults().fail("hid.read", "", "device is gone", 2);
    auto failed = read();
    ASSERT_FALSE(failed);
    expect_error(failed.error(), AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                 AiKeyboardEffectState::None, true, "USB 键盘管理通道读取失败。");
    EXPECT_EQ(failed.error().diagnostic, "status response attempt 2 failed: device is gone");
}

TEST_F(UsbManagementTest, ReadFailuresByTheirRows) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        AiKeyboardErrorCode code;
        AiKeyboardRecoveryAction recovery;
        std::string_view message;
        std::string diagnostic;  // a prefix
    };
    // Faults keyed by this path hit only the keyboard's collection; rules with an empty path apply
    // to any.
    const std::string path = face->device().info().path;
    const std::vector<Case> cases = {
        {"context", [this] { world.faults().fail("hid.context", "", "hid_init failed", 1); },
         AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::Retry, "暂时无法初始化键盘管理通道。",
         "hid_init failed"},
        {"busy", [this, path] { world.faults().fail("hid.open", path, "resource busy", 1); },
         AiKeyboardErrorCode::ManagementBusy, AiKeyboardRecoveryAction::CloseConflictingApp,
         "键盘管理通道正被其他程序占用。", "1 HID candidate(s) failed: "},
        {"denied",
         [this, path] {
             // The open fails with access marked denied, and the error points to the input
             // monitoring settings rather than to a busy channel.
             world.hid_access_sim().set_access(platform::HID_ACCESS_DENIED);
             world.faults().fail("hid.open", path, "privilege violation", 1);
         },
         AiKeyboardErrorCode::InputMonitoringDenied, AiKeyboardRecoveryAction::OpenInputMonitoringSettings,
         "macOS 未允许 Vellumkey 使用输入监控。", "1 HID candidate(s) failed: "},
        {"send", [this, path] { world.faults().fail("hid.send", path, "pipe error", 1); },
         AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice, "USB 键盘管理通道写入失败。",
         "status request attempt 1 failed: pipe error"},
        {"unparsable", [this] { face->script_status_replies({{.kind = Kind::raw, .json = "{not json"}}); },
         AiKeyboardErrorCode::ProtocolInvalidResponse, AiKeyboardRecoveryAction::Retry, "键盘返回了无法识别的状态。",
         "config: 解析 RE Dedizoda 配置状态失败: "},
        {"too large",
         [this] {
             face->script_status_replies(
                 {{.kind = Kind::raw,
                   .json = R"({"schema":"ai_keyboard.config_status.v1","phase":"idle","status":"status_too_large"})"}});
         },
         AiKeyboardErrorCode::ProtocolInvalidResponse, AiKeyboardRecoveryAction::Retry, "键盘返回了无法识别的状态。",
         "config: RE Dedizoda 状态超过管理协议安全长度"},
        {"missing", [this, path] { world.hid_sim().unplug(path); }, AiKeyboardErrorCode::ManagementChannelMissing,
         AiKeyboardRecoveryAction::ReconnectDevice, "键盘管理通道暂时不可用。",
         "no trusted usage_page=0xFF00 / usage=0x0002 HID collection was enumerated"},
    };
    // All cases share one fixture: clear_rules drops only the fault rules, so the unplug in the
    // last case is never undone and has to stay last.
    for (const auto& c : cases) {
        c.arrange();
        auto summary = read();
        ASSERT_FALSE(summary) << c.name;
        // Every read failure reports no effect on the keyboard and sets safe_to_retry.
        expect_error(summary.error(), c.code, c.recovery, AiKeyboardEffectState::None, true, c.message);
        EXPECT_TRUE(summary.error().diagnostic.starts_with(c.diagnostic)) << c.name << ": " << summary.error().diagnostic;
        EXPECT_EQ(summary.error().operation, AiKeyboardOperation::ReadStatus);
        world.faults().clear_rules();
    }
}

TEST_F(UsbManagementTest, AFailedReadDropsAHalfReceivedFixedText) {
    // The first request is met by half a text; the read after it fails.
    face->on_status_request([this, sent = std::make_shared<bool>(false)] {
        if (!std::exchange(*sent, true)) face->send_body(1, 0, 2, bytes_of("half"));
    });
    // The counter fails the second hid.read, after the first has taken in half a text; the retry
    // then succeeds.
    world.faults().before("hid.read", "", [this, n = std::make_shared<int>(0)] {
        if (++*n == 2) world.faults().fail("hid.read", "", "device is gone", 1);
    });
    auto summary = read();
    ASSERT_TRUE(summary) << summary.error().diagnostic;
    // The second half alone is now out of order instead of completing "halfx".
    std::vector<std::uint8_t> rest(64, 0);
    // A hand-built input report 0x11 carrying the closing 'x' of the text.
    rest[0] = 0x11;
    rest[1] = 1;
    rest[2] = 1;
    rest[3] = 2;
    rest[4] = 1;
    rest[5] = 'x';
    // Fed straight to the live router, as if the keyboard had sent it after the read.
    auto routed = ai_keyboard_hid::route_live_hid_input(rest);
    ASSERT_TRUE(routed);
    // Invalid because the failed attempt reset the assembler, so no earlier part waits for this
    // one, and nothing reaches the queue.
    ASSERT_TRUE(std::holds_alternative<ai_keyboard_hid::routed::Invalid>(*routed));
    EXPECT_TRUE(ai_keyboard_hid::app_command_delivery().try_take_all().empty());
}

TEST_F(UsbManagementTest, APoisonedGuardIsAnInternalError) {
    // The threadsafe style re-executes the test binary for the child, which copes with the threads
    // this process already runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The guard is process-wide, so it is poisoned in a child process that exits with the verdict
    // instead of spoiling later tests; the calls run without run because they return before
    // waiting on the clock, which the zero status requests confirm.
    EXPECT_EXIT(
        {
            try {
                // Throwing while the guard is held, and catching outside its scope, leaves the
                // guard poisoned.
                auto guard = ai_keyboard_hid::UsbManagementGuard::acquire();
                throw std::runtime_error("inside");
            } catch (const std::runtime_error&) {
            }
            auto read_result = read_config_status_via_usb_hid_typed("Vellumkey AI", clock);
            auto push_result = push_config_via_hidapi_typed("Vellumkey AI", bytes_of(LEGACY), clock);
            const bool ok = !read_result && read_result.error().code == AiKeyboardErrorCode::Internal &&
                            read_result.error().recovery == AiKeyboardRecoveryAction::RestartApp &&
                            !read_result.error().safe_to_retry && read_result.error().message == "键盘管理服务需要重新启动。" &&
                            !push_result && push_result.error().code == AiKeyboardErrorCode::Internal &&
                            push_result.error().effect == AiKeyboardEffectState::NotStarted &&
                            face->status_requests() == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- the push

TEST_F(UsbManagementTest, TheAbcConfigGoesToAContentKeyboardInOneTransaction) {
    // The store starts at generation 6 with 10 minutes of sleep; the commit proof comes back with
    // generation 7 and sleep_after_minutes 10.
    model->set_status(content_keyboard());
    model->set_content_store(6, 0, 10);
    auto pushed = push(std::string(ABC));
    ASSERT_TRUE(pushed) << pushed.error().diagnostic;
    ASSERT_TRUE(*pushed);
    const AiKeyboardPushSummary& s = **pushed;
    EXPECT_TRUE(s.confirmed);
    // The eight chunks are the eight content requests checked below.
    EXPECT_EQ(s.chunks, 8u);
    // bytes counts the 81-byte source config, not the 121-byte bundle.
    EXPECT_EQ(s.bytes, ABC.size());
    EXPECT_EQ(s.device_name, "Vellumkey AI");
    ASSERT_TRUE(s.content);
    EXPECT_EQ(s.content->generation, 7u);
    EXPECT_EQ(s.content->bundle_sha256, "3fda671ced8249c5fd67ac29a5acb34227a9202ccf267daed69a6879d4eba615");
    EXPECT_EQ(s.content->source_sha256, crypto::hex_lower(crypto::sha256(ABC)));
    EXPECT_EQ(s.content->sleep_after_minutes, 10);
    EXPECT_TRUE(s.status);

    const auto requests = model->content_requests();
    struct Expected {
        std::uint8_t op;
        std::uint32_t argument;
        std::size_t payload;
    };
    // Traced: op 1 with nothing; op 2 with argument 6, the generation the store started at, and
    // the 32-byte bundle hash; op 3 at offsets 0, 34, 68 and 102 with 34 + 34 + 34 + 19 = 121
    // bytes; op 4 with the total 121; op 1 again.
    const std::vector<Expected> expected = {{1, 0, 0}, {2, 6, 32}, {3, 0, 34}, {3, 34, 34},
                                            {3, 68, 34}, {3, 102, 19}, {4, 121, 0}, {1, 0, 0}};
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].op, expected[i].op) << i;
        EXPECT_EQ(requests[i].argument, expected[i].argument) << i;
        EXPECT_EQ(requests[i].payload.size(), expected[i].payload) << i;
    }
    // The op 2 payload is the raw bundle hash that the summary reports in hex.
    EXPECT_EQ(crypto::hex_lower(requests[1].payload), s.content->bundle_sha256);
    EXPECT_EQ(model->generation(), 7u);
    EXPECT_EQ(model->content().size(), 121u);
    // The content path sends no legacy configuration reports.
    EXPECT_EQ(reports(0x10).size(), 0u);
    EXPECT_EQ(face->status_requests(), 2u);  // the capabilities, then the saved state
    EXPECT_TRUE(write_push_summary(s).starts_with(
        R"({"device_name":"Vellumkey AI","bytes":81,"chunks":8,"transport":"usb","confirmed":true,"status":{"schema":)"))
        << write_push_summary(s);
    EXPECT_TRUE(write_push_summary(s).ends_with(R"(,"content":)" + ai_keyboard_content::write_commit_proof(*s.content) + "}"));
}

TEST_F(UsbManagementTest, ALegacyKeyboardGetsTheConfigurationReports) {
    // The report layout below needs the config to fill exactly one 52-byte payload.
    ASSERT_EQ(LEGACY.size(), 52u);
    auto pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed) << pushed.error().diagnostic;
    ASSERT_TRUE(*pushed);
    EXPECT_TRUE((*pushed)->confirmed);
    EXPECT_EQ((*pushed)->chunks, 1u);
    EXPECT_FALSE((*pushed)->content);
    ASSERT_TRUE((*pushed)->status);
    EXPECT_EQ((*pushed)->status->phase, "push");
    const auto sent = reports(0x10);
    ASSERT_EQ(sent.size(), 1u);
    // The first 12 bytes form the report header; bytes 12 to 63 carry the whole config.
    const std::vector<std::uint8_t> head = {0x10, 0x53, 0x33, 0x43, 0x01, 0x00, 0x01, 0x34, 0x00, 0x34, 0xFD, 0x9B};
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin(), sent[0].begin() + 12), head);
    EXPECT_EQ(std::string(sent[0].begin() + 12, sent[0].begin() + 64), LEGACY);
    // The model stored exactly the bytes that were sent.
    EXPECT_EQ(model->config(), std::vector<std::uint8_t>(LEGACY.begin(), LEGACY.end()));
}

TEST_F(UsbManagementTest, ThePushWaitsTwentyMillisecondsAfterEachReport) {
    std::string config = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{}}],"wifi_ssid":")";
    // Padding the ssid brings the config to exactly 2048 bytes, the legacy size limit.
    config += std::string(2048 - config.size() - 2, 'w') + "\"}";
    ASSERT_EQ(config.size(), 2048u);
    const auto start = clock.now();
    auto pushed = push(config);
    ASSERT_TRUE(pushed && *pushed);
    // 2048 / 52 rounds up to 40 reports.
    EXPECT_EQ((*pushed)->chunks, 40u);
    EXPECT_TRUE((*pushed)->confirmed);
    // 40 × 20ms = 800ms; the pre-read and read-back reply at once, so the clock moves only by the
    // per-report waits.
    EXPECT_EQ(clock.now() - start, 40 * 20ms);
}

TEST_F(UsbManagementTest, RefusalsBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::string config;
        std::function<void()> arrange;
        std::string_view message;
        std::string diagnostic;
        std::size_t status_requests;
    };
    // Fifteen minutes passes the value check, so this case reaches the capability check.
    const std::string sleepy = R"({"schema":"ai_keyboard.v1","sleep_after_minutes":15,"profiles":[{"keys":{}}]})";
    const std::string long_text = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{"K":{"text":")" +
                                  std::string(1000, 'a') + R"("}}}]})";
    // 2100 x's take the config past the 2048-byte limit.
    const std::string too_large = R"({"schema":"ai_keyboard.v1","profiles":[{"x":")" + std::string(2100, 'x') + "\"}]}";
    const std::string sleep_text = "键盘休眠设置尚未确认，配置未写入。请检查时长并更新键盘后重试。";
    const std::string not_sent = "键盘配置尚未发送，请检查内容及设备状态。";
    // The status_requests column shows where each refusal happens: the sleep value 20 is refused
    // before any read, every other case after the one capability read; the last case's content
    // status persists past the loop.
    const std::vector<Case> cases = {
        {"sleep value", R"({"schema":"ai_keyboard.v1","sleep_after_minutes":20,"profiles":[{}]})", [] {}, sleep_text,
         "auto sleep preflight rejected before any config write: config: 休眠时长只能是", 0},
        {"no auto sleep", sleepy, [] {}, sleep_text,
         "auto sleep preflight rejected before any config write: config: 当前键盘版本不支持调整休眠时长", 1},
        {"empty pre-read", std::string(LEGACY), [this] { face->script_status_replies({{.kind = Kind::never}}); },
         not_sent, "无法读取键盘当前能力，配置尚未发送", 1},
        {"legacy text limit", long_text, [] {}, not_sent, "当前键盘单条自定义文字最多 300 个字", 1},
        {"legacy too large", too_large, [] {}, not_sent,
         fmt::format("RE Dedizoda 配置过大: {} > 2048 bytes", too_large.size()), 1},
        {"content encoding",
         R"({"schema":"ai_keyboard.v1","profiles":[{"K":{"text":")" + std::string(961, 'a') + R"("}}]})",
         [this] { model->set_status(content_keyboard()); }, not_sent, "当前键盘单条自定义文字最多 300 个字", 1},
    };
    for (const auto& c : cases) {
        // The face counts status requests over the whole test, so each case takes its own starting
        // count.
        const std::size_t before = face->status_requests();
        c.arrange();
        auto pushed = push(c.config);
        ASSERT_FALSE(pushed) << c.name;
        expect_error(pushed.error(), AiKeyboardErrorCode::InvalidConfig, AiKeyboardRecoveryAction::EditConfiguration,
                     AiKeyboardEffectState::NotStarted, true, c.message);
        EXPECT_TRUE(pushed.error().diagnostic.starts_with(c.diagnostic)) << c.name << ": " << pushed.error().diagnostic;
        EXPECT_EQ(face->status_requests() - before, c.status_requests) << c.name;
        EXPECT_EQ(writes(), 0u) << c.name;
    }
}

TEST_F(UsbManagementTest, AFailedPreReadNamesTheRead) {
    // A JSON array where a status object is expected.
    face->script_status_replies({{.kind = Kind::raw, .json = "[]"}});
    auto pushed = push(std::string(LEGACY));
    ASSERT_FALSE(pushed);
    // In a push a failed pre-read is reported as a ReadStatus failure with effect None and
    // ManagementIoFailed.
    EXPECT_EQ(pushed.error().operation, AiKeyboardOperation::ReadStatus);
    expect_error(pushed.error(), AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                 AiKeyboardEffectState::None, true, "无法读取键盘配置状态。");
    EXPECT_EQ(writes(), 0u);
}

TEST_F(UsbManagementTest, TheTextLimitFollowsTheKeyboard) {
    // Each U+1F600 is four UTF-8 bytes, so 250 and 384 of them make 1000 and 1536 bytes.
    auto with_text = [](std::size_t emoji) {
        std::string text;
        for (std::size_t i = 0; i < emoji; ++i) text += "\U0001F600";
        return R"({"schema":"ai_keyboard.v1","profiles":[{"K":{"text":")" + text + R"("}}]})";
    };
    StatusFields s = content_keyboard();
    s.fixed_text_max_bytes = 1536;
    model->set_status(s);
    for (std::size_t emoji : {250, 384}) {  // 1,000 and 1,536 bytes
        auto pushed = push(with_text(emoji));
        ASSERT_TRUE(pushed && *pushed) << (pushed ? "" : pushed.error().diagnostic);
        EXPECT_TRUE((*pushed)->confirmed);
    }

    // With 1024 announced, the diagnostic gives a 960-byte limit, which the 1000-byte text
    // exceeds.
    s.fixed_text_max_bytes = 1024;
    model->set_status(s);
    auto refused = push(with_text(250));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "当前键盘单条自定义文字最多 960 字节");
}

TEST_F(UsbManagementTest, ALegacyPushWithoutReadBackIsUnconfirmed) {
    // Empty braces give the default reply for the pre-read; the read-back never comes.
    face->script_status_replies({{}, {.kind = Kind::never}});
    auto pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed && *pushed);
    // The report went out but was never read back, so the push succeeds unconfirmed and without a
    // status.
    EXPECT_FALSE((*pushed)->confirmed);
    EXPECT_FALSE((*pushed)->status);
    EXPECT_EQ(reports(0x10).size(), 1u);
}

TEST_F(UsbManagementTest, AnAckWithoutSaveIsLoggedAndTheReadWaitsOn) {
    log::ScopedCapture capture(log::Level::info);
    // The keyboard acknowledges the config without saving it.
    model->set_push_outcome("save_failed");
    // The read-back arrives 900ms late, inside the 1800ms window, and is still waited for.
    face->script_status_replies({{}, {.late = 900ms}});
    auto pushed = push(std::string(LEGACY));
    ASSERT_FALSE(pushed);
    expect_error(pushed.error(), AiKeyboardErrorCode::ConfigNotSaved, AiKeyboardRecoveryAction::Retry,
                 AiKeyboardEffectState::NotCommitted, true, "键盘接收了配置，但保存失败。");
    // The logged ack shows bytes=52, LEGACY's size.
    EXPECT_TRUE(capture.sink().contains(
        "USB configuration ACK rejected a matching payload (uncorrelated attempt), code=ConfigNotSaved: config ack "
        "phase=1 ok=true saved=false bytes=52 crc16=39933"));

    // unsupported_key leaves safe_to_retry false, unlike save_failed.
    model->set_push_outcome("unsupported_key");
    auto rejected = push(std::string(LEGACY));
    ASSERT_FALSE(rejected);
    expect_error(rejected.error(), AiKeyboardErrorCode::InvalidConfig, AiKeyboardRecoveryAction::EditConfiguration,
                 AiKeyboardEffectState::NotCommitted, false, "键盘拒绝了这份配置，请检查设置或更新键盘。");
    // No log line carries config content: the schema string never appears.
    for (const auto& line : capture.sink().lines()) {
        EXPECT_EQ(line.text.find("ai_keyboard.v1"), std::string::npos) << line.text;
    }
}

TEST_F(UsbManagementTest, AFailedReportLeavesTheRestUnsent) {
    std::string config = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{}}],"wifi_ssid":")";
    // 65 prefix characters + 200 + 2 give 267 bytes, so n below is (267 + 51) / 52 = 6.
    config += std::string(200, 'w') + "\"}";
    const std::string path = face->device().info().path;
    // The status request is send 1; report 3 is send 4.
    world.faults().before("hid.send", path, [this, path, n = std::make_shared<int>(0)] {
        if (++*n == 4) world.faults().fail("hid.send", path, "data was not found", 1);
    });
    auto pushed = push(config);
    ASSERT_FALSE(pushed);
    expect_error(pushed.error(), AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                 AiKeyboardEffectState::Unknown, false, "USB 键盘配置写入失败。");
    const std::size_t n = (config.size() + 51) / 52;
    EXPECT_EQ(pushed.error().diagnostic,
              fmt::format("feature report 3/{} failed for product 'Vellumkey AI': data was not found", n));
    // Only reports 1 and 2 arrived; the failure stops the push with effect Unknown and
    // safe_to_retry false.
    EXPECT_EQ(reports(0x10).size(), 2u);
    // No read-back follows the failed report.
    EXPECT_EQ(face->status_requests(), 1u);
}

TEST_F(UsbManagementTest, TheHigherRankedCollectionIsOpenedFirst) {
    // A collection known by name only ranks below the keyboard's own ids.
    auto by_name = peers::keyboard::keyboard_usb_info("sim:by-name");
    // A vendor id other than the keyboard's own, so this collection matches by name only.
    by_name.vendor_id = 0x1234;
    // The fixture's face is removed and replaced by two collections, one of each rank.
    world.hid_sim().unplug(face->device().info().path);
    face.reset();
    // second lives until the end of the test body.
    HidFace second(world.hid_sim(), by_name, clock);
    face = std::make_unique<HidFace>(world.hid_sim(), peers::keyboard::keyboard_usb_info("sim:own-ids"), clock);
    auto other_model = std::make_shared<ManagementModel>();
    second.attach_model(other_model);
    face->attach_model(model);

    // Both match, and the collection with the keyboard's own ids gets the config.
    auto pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed && *pushed);
    EXPECT_EQ(model->configs_received(), 1u);
    EXPECT_EQ(other_model->configs_received(), 0u);

    // When that one fails to open once, the by-name collection is used instead.
    world.faults().fail("hid.open", "sim:own-ids", "no such device", 1);
    pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed && *pushed);
    EXPECT_EQ(model->configs_received(), 1u);
    EXPECT_EQ(other_model->configs_received(), 1u);

    // With both opens failing, the error is busy and counts two failed candidates.
    world.faults().fail("hid.open", "", "resource busy", 2);
    auto busy = push(std::string(LEGACY));
    ASSERT_FALSE(busy);
    expect_error(busy.error(), AiKeyboardErrorCode::ManagementBusy, AiKeyboardRecoveryAction::CloseConflictingApp,
                 AiKeyboardEffectState::NotStarted, true, "键盘管理通道正被其他程序占用。");
    EXPECT_TRUE(busy.error().diagnostic.starts_with("2 HID candidate(s) failed: ")) << busy.error().diagnostic;
}

TEST_F(UsbManagementTest, NoCollectionIsTheEmptyResultAndTheAppErrorFormCarriesTheMessage) {
    // With nothing enumerated the push returns an empty optional rather than an error.
    world.hid_sim().unplug(face->device().info().path);
    auto pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed);
    EXPECT_FALSE(*pushed);

    world.faults().fail("hid.context", "", "hid_init failed", 1);
    // The AppError form prefixes the message with "config: ".
    auto app = run([this] { return push_config_via_hidapi("Vellumkey AI", bytes_of(LEGACY), clock); });
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().display_text(), "config: 暂时无法初始化键盘管理通道。");
}

TEST_F(UsbManagementTest, ContentTransactionFailures) {
    struct Case {
        const char* name;
        ContentStoreScript script;
        std::function<void()> arrange;
        std::string diagnostic;
    };
    const std::vector<Case> cases = {
        {"save failed", {.force_op = 4, .force_result = 10}, [] {}, "键盘保存失败，原设置仍保留"},
        {"settings changed", {.force_op = 2, .force_result = 7}, [] {}, "键盘设置已发生变化，请重新读取后再同步"},
        {"wrong transaction", {.wrong_transaction_op = 3}, [] {}, "同步回执不属于本次事务"},
        {"wrong value", {.wrong_value_op = 3}, [] {}, "保存结果未确认；请重新连接并核对，勿自动重发"},
        {"wrong proof", {.wrong_proof = true}, [] {}, "键盘提交回执与本次完整内容或设置不一致"},
        {"silent", {}, [this] { face->set_content_script({.silent = true}); }, "内容通道回执超时，未切换设备或载体重发"},
        {"busy past the deadline", {.busy = 1'000'000}, [] {}, "同步确认超时"},
    };
    for (const auto& c : cases) {
        // Each case starts from a content keyboard whose store is at generation 3.
        model->set_status(content_keyboard());
        model->set_content_store(3, 0, 0);
        model->set_content_script(c.script);
        // Resets the face script so the silent case does not carry into later cases.
        face->set_content_script({});
        c.arrange();
        const auto start = clock.now();
        auto pushed = push(std::string(ABC));
        ASSERT_FALSE(pushed) << c.name;
        expect_error(pushed.error(), AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                     AiKeyboardEffectState::Unknown, false, "键盘内容保存未确认，请核对连接后重试。");
        EXPECT_EQ(pushed.error().diagnostic, c.diagnostic) << c.name;
        // A keyboard that stays busy is given up on only after at least 240s of clock time.
        if (c.diagnostic == "同步确认超时") {
            EXPECT_GE(clock.now() - start, 240s);
        }
        // Only a keyboard that committed can send a wrong proof.
        EXPECT_EQ(model->generation(), c.script.wrong_proof ? 4u : 3u) << c.name;
    }
}

TEST_F(UsbManagementTest, AProvenTransactionStaysConfirmedWithoutTheStatus) {
    model->set_status(content_keyboard());
    // The store starts at generation 1 with 5 minutes of sleep.
    model->set_content_store(1, 1, 5);
    // Two busy replies and three commit polls each cost one request: 8 + 2 + 3 = 13 chunks.
    model->set_content_script({.busy = 2, .committing_polls = 3});
    // The status read-back after the commit never comes.
    face->script_status_replies({{}, {.kind = Kind::never}});
    auto pushed = push(std::string(ABC));
    ASSERT_TRUE(pushed && *pushed) << (pushed ? "" : pushed.error().diagnostic);
    // The transaction's own proof confirms the push even without a status.
    EXPECT_TRUE((*pushed)->confirmed);
    EXPECT_FALSE((*pushed)->status);
    EXPECT_EQ((*pushed)->chunks, 8u + 2u + 3u);
    EXPECT_EQ((*pushed)->content->target_platform, "windows");
    EXPECT_EQ((*pushed)->content->sleep_after_minutes, 5);

    // The same content again ends at the begin.
    model->set_content_script({.equal_content_ends_at_begin = true});
    auto again = push(std::string(ABC));
    ASSERT_TRUE(again && *again);
    // Two requests in all, and the proof reports generation 3.
    EXPECT_EQ((*again)->chunks, 2u);
    EXPECT_EQ((*again)->content->generation, 3u);
}

}  // namespace usb_cases
}  // namespace
}  // namespace vk::ai_keyboard_management
