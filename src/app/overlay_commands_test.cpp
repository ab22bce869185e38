/*
 * Tests the overlay window commands as the overlay's own "waveform" page calls them over IPC.
 * OverlayPage builds a settings environment with only the overlay commands bound, sets the
 * controller to epoch 1 with a ready renderer, and formats request JSON. One test drives the full
 * quiesce, prepare, present, validate, activate order and checks the replies, the recorded window
 * calls and the log lines. The other runs an ordered case table in which each case depends on the
 * state the earlier cases left, then checks input revocation and that another window's page is
 * refused.
 */
#include "app/command_bindings.hpp"

#include "base/log/log.hpp"
#include "overlay_window/state.hpp"
#include "settings/test_support.hpp"
#include "window/native_host.hpp"
#include "window/steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace vk::app {
namespace {

using shell::testing::IpcClient;
using shell::testing::IpcReply;

// Serialises text as a JSON string, so expected error replies match the quoted, escaped form that
// the IPC reply carries.
std::string json_text(std::string_view text) { return json::write(std::string(text)); }

struct OverlayPage {
    // Only the overlay window bindings are registered in this environment.
    settings::testing::SettingsEnv env{bind_overlay_window_commands};
    // The client is attached to the "waveform" window; the main page's client is refused at the
    // end of the second test.
    IpcClient waveform{env.app(), "waveform"};

    OverlayPage() {
        // Sets epoch 1 to match the epoch that request() always writes. The locked guard is
        // released when the constructor ends.
        auto c = env.state()->overlay->controller.lock();
        (*c)->epoch = 1;
        (*c)->renderer_token = "page";
        (*c)->renderer_ready = true;
    }
    // Example: request(3, "wide-single") yields
    // {"request":{"epoch":1,"revision":3,"visible":true,"sizeClass":"wide-single",…,"scaleGeneration":5}}.
    // The extra text is inserted inside the request object, so it must begin with a comma.
    static std::string request(std::uint64_t revision, std::string_view size = "compact", bool visible = true,
                               std::string_view extra = "") {
        return fmt::format(
            R"({{"request":{{"epoch":1,"revision":{},"visible":{},"sizeClass":"{}","anchorMode":"fixed","position":"bottom","scaleGeneration":5{}}}}})",
            revision, visible, size, extra);
    }
    IpcReply step(std::string_view command, const std::string& args) { return waveform.invoke(command, args); }
};

// Builds the expected reply. Replies carry scaleGeneration 0 even though requests send 5. The
// tolerance is raw JSON: "1" after prepare and null otherwise.
std::string applied(std::uint64_t revision, std::string_view status, std::string_view tolerance = "null") {
    return fmt::format(R"({{"epoch":1,"revision":{},"status":"{}","viewportRoundingTolerance":{},"scaleGeneration":0}})",
                       revision, status, tolerance);
}

TEST(OverlayWindowCommands, OneTransactionThroughThePage) {
    log::ScopedCapture capture(log::Level::info);
    OverlayPage p;
    // The test stops here if the macOS native host cannot be bootstrapped.
    ASSERT_TRUE(window::bootstrap_macos_overlay_native_host_on_main_thread(p.env.app()));
    // Clears the calls recorded during bootstrap, so the set_size and set_position checks below
    // see only calls made by the steps.
    p.env.app().faults().clear_calls();
    const std::string r = OverlayPage::request(0);

    // All five steps use the same revision-0 request in transaction order. The refusal cases in
    // the next test show that steps run out of order are rejected.
    const std::vector<std::pair<std::string_view, std::string>> steps = {
        {"quiesce_overlay_window_state", applied(0, "quiesced")},
        {"prepare_overlay_window_state", applied(0, "prepared", "1")},
        {"present_overlay_window_state", applied(0, "presented")},
        {"validate_overlay_window_presentation", R"({"epoch":1,"revision":0,"status":"valid","scaleGeneration":0})"},
        {"activate_overlay_window_input", applied(0, "activated")},
    };
    std::vector<double> took;
    for (const auto& [command, expected] : steps) {
        const auto start = std::chrono::steady_clock::now();
        const IpcReply reply = p.step(command, r);
        // Each step's time in milliseconds is only logged, never asserted.
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value;
        EXPECT_EQ(reply.value, expected) << command;
    }
    const auto& calls = p.env.app().faults().calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.operation == "window.set_size"; }));
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.operation == "window.set_position"; }));
    // After activation, the waveform window takes cursor events again.
    EXPECT_FALSE(*p.env.app().get_window("waveform")->is_ignoring_cursor_events()) << "activated";
    EXPECT_TRUE(capture.sink().contains("platform=macos stage=native_host_validated epoch=1 revision=0 visible=true"));
    EXPECT_TRUE(capture.sink().contains(
        "platform=macos stage=presentation_validation epoch=1 revision=0 status=Valid scale_generation=0"));
    VK_LOG_INFO("overlay transaction steps took ms: {:.2f} {:.2f} {:.2f} {:.2f} {:.2f}", took[0], took[1], took[2],
                took[3], took[4]);
}

TEST(OverlayWindowCommands, RefusalsAndErrorTexts) {
    OverlayPage p;
    ASSERT_TRUE(window::bootstrap_macos_overlay_native_host_on_main_thread(p.env.app()));
    struct Case {
        const char* name;
        std::string_view command;
        std::string args;
        bool ok;
        std::string value;
    };
    // Cases run in order against one controller. The first two find revision 3 untouched, and
    // quiesce then allows prepare, and so on. A conflict case repeats revision 3 with a different
    // sizeClass and is refused, while the identical request is accepted. The array form
    // re-presents revision 3 positionally and gets the same "presented" reply.
    const Case cases[] = {
        {"prepare before quiesce", "prepare_overlay_window_state", OverlayPage::request(3), false,
         json_text("Overlay revision 1:3 was not quiesced before bounds prepare")},
        {"validate before anything", "validate_overlay_window_presentation", OverlayPage::request(3), true,
         R"({"epoch":1,"revision":3,"status":"not_presented","scaleGeneration":0})"},
        {"quiesce", "quiesce_overlay_window_state", OverlayPage::request(3), true, applied(3, "quiesced")},
        {"present before prepare", "present_overlay_window_state", OverlayPage::request(3), false,
         json_text("Overlay revision 1:3 was not prepared")},
        {"activate before present", "activate_overlay_window_input", OverlayPage::request(3), false,
         json_text("Overlay revision 1:3 was not committed before input activation")},
        {"prepare conflict", "prepare_overlay_window_state", OverlayPage::request(3, "wide-single"), false,
         json_text("Conflicting overlay window intent for epoch 1 revision 3")},
        {"prepare", "prepare_overlay_window_state", OverlayPage::request(3), true, applied(3, "prepared", "1")},
        {"present conflict", "present_overlay_window_state", OverlayPage::request(3, "wide-error-3"), false,
         json_text("Conflicting overlay present intent for epoch 1 revision 3")},
        {"validate conflict", "validate_overlay_window_presentation", OverlayPage::request(3, "wide-error-3"), false,
         json_text("Conflicting overlay validation intent for epoch 1 revision 3")},
        {"validate prepared", "validate_overlay_window_presentation", OverlayPage::request(3), true,
         R"({"epoch":1,"revision":3,"status":"not_presented","scaleGeneration":0})"},
        {"present", "present_overlay_window_state", OverlayPage::request(3), true, applied(3, "presented")},
        {"activate conflict", "activate_overlay_window_input", OverlayPage::request(3, "wide-error-2"), false,
         json_text("Conflicting overlay input activation for epoch 1 revision 3")},
        {"quiesce conflict", "quiesce_overlay_window_state", OverlayPage::request(3, "wide-error-2"), false,
         json_text("Conflicting overlay quiesce intent for epoch 1 revision 3")},
        {"custom x not a number", "quiesce_overlay_window_state",
         OverlayPage::request(4, "compact", true, R"(,"customPosition":{"x":"left","y":1})"), false, ""},
        {"custom position of three values", "quiesce_overlay_window_state",
         OverlayPage::request(4, "compact", true, R"(,"customPosition":[1,2,3])"), false, ""},
        {"array form", "present_overlay_window_state",
         R"({"request":[1,3,true,"compact","fixed","bottom",null,0]})", true, applied(3, "presented")},
        {"unknown size class", "quiesce_overlay_window_state", OverlayPage::request(4, "huge"), false, ""},
        {"duplicate key", "quiesce_overlay_window_state",
         R"({"request":{"epoch":1,"epoch":1,"revision":4,"visible":true,"sizeClass":"compact","anchorMode":"fixed","position":"bottom"}})",
         false, ""},
        {"first missing key", "quiesce_overlay_window_state", R"({"request":{"epoch":1,"visible":true}})", false, ""},
    };
    for (const Case& c : cases) {
        const IpcReply reply = p.step(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.name << ": " << reply.value;
        // An empty expected value means the error text is only required to mention "request", the
        // argument that failed to decode.
        if (!c.value.empty()) {
            EXPECT_EQ(reply.value, c.value) << c.name;
        } else {
            EXPECT_TRUE(reply.value.find("request") != std::string::npos) << c.name << ": " << reply.value;
        }
    }
    // This body lacks revision, sizeClass, anchorMode and position, and the error must mention
    // revision.
    EXPECT_NE(p.step("quiesce_overlay_window_state", R"({"request":{"epoch":1,"visible":true}})").value.find("revision"),
              std::string::npos)
        << "the first missing key is named";

    // Validate while the window takes input, then revoke and activate again.
    ASSERT_TRUE(p.step("activate_overlay_window_input", OverlayPage::request(3)).ok);
    // Validating while the window takes input reports native_host_invalid rather than valid.
    EXPECT_EQ(p.step("validate_overlay_window_presentation", OverlayPage::request(3)).value,
              R"({"epoch":1,"revision":3,"status":"native_host_invalid","scaleGeneration":0})");
    window::revoke_overlay_input_and_force_click_through(p.env.app(), *p.env.state());
    // Once input is revoked and click-through is forced, repeating the same activation is answered
    // with status "ignored" instead of "activated".
    EXPECT_EQ(p.step("activate_overlay_window_input", OverlayPage::request(3)).value, applied(3, "ignored"));

    // Only the overlay's own page may drive its window.
    for (std::string_view command : {"quiesce_overlay_window_state", "prepare_overlay_window_state",
                                     "present_overlay_window_state", "validate_overlay_window_presentation",
                                     "activate_overlay_window_input"}) {
        const IpcReply refused = p.env.page().invoke(command, OverlayPage::request(3));
        EXPECT_FALSE(refused.ok) << command;
        // The expected refusal text comes from ipc::caller_refused_message with the caller label
        // "main".
        EXPECT_EQ(refused.value, json_text(ipc::caller_refused_message(command, "main"))) << command;
    }
}

}  // namespace
}  // namespace vk::app
