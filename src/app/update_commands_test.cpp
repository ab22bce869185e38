/*
 * Exercises the update commands end to end against a loopback update server. start builds a
 * two-thread runtime, the server, a command table with the update commands and a test application.
 * The application's updater points at the server with the test key, and its running bundle is
 * written under the test home. offer serves a signed manifest and bundle, and the page client
 * invokes commands with JSON arguments. Tests compare replies, snapshot fields, server request
 * counts and the bundle folder's files before and after.
 */
#include "app/command_bindings.hpp"

#include "app_update/update.hpp"
#include "base/async/runtime.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/http/curl_library.hpp"
#include "platform/user_folders.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "shell/updater/archive_library.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/platform_server/peer.hpp"
#include "tests/peers/platform_server/release.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vk::app_update {
namespace {

namespace fs = std::filesystem;
namespace peer = peers::platform_server;
using shell::testing::IpcReply;

// This identifier is written into the running bundle and into served bundles; a served bundle with
// a different identifier is refused at install.
constexpr std::string_view IDENTIFIER = "com.marrowfen.vellum-key";
// One path is shared by the server route and the updater endpoint, so requests_to(MANIFEST) counts
// update checks.
constexpr std::string_view MANIFEST = "/updates/latest.json";

// The exact reply text expected for an error that carries only a code.
std::string error_json(AppUpdateErrorCode code) { return json::write(AppUpdateCommandError::of(code)); }

// The application with the update commands, its updater pointed at the
// loopback update server with the test's key, and the running bundle under
// the test home's "Applications" (or another folder).
class UpdateCommands : public ::testing::Test {
protected:
    // The ASSERT macros here return only from start, so every test wraps the call in
    // ASSERT_NO_FATAL_FAILURE. A folder other than "Applications" exercises the
    // app_location_unstable refusal.
    void start(std::string apps_folder = "Applications") {
        auto rt = async::Runtime::create({.name = "update-commands", .threads = 2});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        ASSERT_TRUE(server.start());
        auto table = std::make_shared<ipc::CommandTable>();
        ASSERT_TRUE(app::bind_app_update_commands(*table));
        ipc::Dispatcher dispatcher(table, runtime->executor());
        m_app = std::make_unique<shell::testing::TestApp>(
            [&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); },
            [&](shell::Context& c) {
                // This runs while the context is set up and fills apps and executable, which
                // files() and the restart checks read later.
                apps = platform::user_folders().home() / apps_folder;
                executable = peer::write_app_bundle(apps.string(), IDENTIFIER, "vellumkey", "old");
                c.package_version = "0.1.42";
                // The running executable goes into the updater configuration, and a successful
                // install's restart request is expected to carry this same path.
                c.updater = shell::UpdaterConfig{{server.http_url() + std::string(MANIFEST)}, key.public_key(), executable};
            });
        state = state::testing::ready_state();
        ASSERT_TRUE(app().manage(state));
        // The service is seeded as configured with the same version as package_version, 0.1.42, so
        // checks can report an offered 0.2.0 as newer.
        AppUpdateCheckResult status;
        status.configured = true;
        status.current_version = "0.1.42";
        service = std::make_shared<AppUpdateService>(status, runtime->executor(), time::system_clock());
        ASSERT_TRUE(app().manage(service));
        page = std::make_unique<shell::testing::IpcClient>(app(), "main");
    }
    // The service and runtime are stopped before the page, app and server are destroyed. Each one
    // is null-checked because a failed start can leave it unset.
    void TearDown() override {
        if (service) service->shutdown();
        if (runtime) runtime->shutdown();
        page.reset();
        m_app.reset();
        server.stop();
    }
    shell::App& app() { return m_app->app(); }

    // The marker becomes the contents of the bundle's executable and its version.txt, as the
    // success test reads back.
    std::string bundle(std::string_view marker) {
        return peer::make_tar(peer::app_bundle_entries(IDENTIFIER, "vellumkey", marker));
    }
    // The server offers `version` with `served` as its bundle, signed over `signed_bytes`.
    void offer(std::string_view version, const std::string& served, const std::string& signed_bytes) {
        // Earlier routes are cleared first, so only the latest offer is served. The manifest
        // signature is computed over signed_bytes, which lets a test serve bytes that differ from
        // the ones that were signed.
        server.clear_routes();
        server.answer("GET", std::string(MANIFEST),
                      peer::Answer::respond(200, peer::update_manifest(version, server.http_url() + "/b.tar",
                                                                       key.sign(signed_bytes), "fixes",
                                                                       "2025-03-07T14:05:09Z")));
        server.answer("GET", "/b.tar", peer::Answer::respond(200, served));
    }
    // The usual case: the signature covers exactly the bytes that are served.
    void offer(std::string_view version, const std::string& bytes) { offer(version, bytes, bytes); }

    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return page->invoke(command, args); }
    UpdateSnapshot snapshot() {
        // An unparsable reply records a failure and yields a default snapshot, so the test keeps
        // running.
        auto s = json::parse<UpdateSnapshot>(invoke("get_app_update_snapshot").value);
        EXPECT_TRUE(s);
        return s ? *s : UpdateSnapshot{};
    }
    std::size_t requests_to(std::string_view path) { return server.requests_to(path).size(); }
    // Maps each path under apps to its bytes, or to "<dir>" for a directory; comparing two maps
    // shows whether an install touched anything.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(apps)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream bytes;
            if (e.is_regular_file()) bytes << in.rdbuf();
            out[fs::relative(e.path(), apps).string()] = e.is_regular_file() ? bytes.str() : "<dir>";
        }
        return out;
    }
    // Calls install_app_update on the runtime directly with a context for window "main", returning
    // the typed result instead of reply text. If block_on itself fails, the result is an internal
    // error.
    Result<AppUpdateInstallResult, AppUpdateCommandError> install_directly(std::string version) {
        ipc::CommandContext ctx{&app(), ipc::Command::install_app_update, "main"};
        auto out = runtime->block_on(install_app_update(ctx, service, state, std::move(version)));
        EXPECT_TRUE(out);
        return out ? *out : std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::internal));
    }

    std::unique_ptr<async::Runtime> runtime;
    peer::PlatformServerPeer server;
    peer::ReleaseKey key;
    std::unique_ptr<shell::testing::TestApp> m_app;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<AppUpdateService> service;
    std::unique_ptr<shell::testing::IpcClient> page;
    fs::path apps;
    std::string executable;
};

TEST_F(UpdateCommands, ACheckWithoutAReasonIsManualAndOtherReasonsWaitForTheSchedule) {
    ASSERT_NO_FATAL_FAILURE(start());
    offer("0.2.0", bundle("new"));
    // A scheduled check does not fetch the manifest: the request count stays 0 and has_checked
    // stays false.
    const IpcReply scheduled = invoke("check_app_update", R"({"reason":"scheduled"})");
    ASSERT_TRUE(scheduled.ok) << scheduled.value;
    EXPECT_EQ(requests_to(MANIFEST), 0u);
    EXPECT_FALSE(json::parse<UpdateSnapshot>(scheduled.value)->has_checked);

    const IpcReply manual = invoke("check_app_update");
    ASSERT_TRUE(manual.ok) << manual.value;
    EXPECT_EQ(requests_to(MANIFEST), 1u);
    auto s = json::parse<UpdateSnapshot>(manual.value);
    ASSERT_TRUE(s);
    // The reply is exactly the serialized snapshot, and get_app_update_snapshot returns the same
    // text.
    EXPECT_EQ(manual.value, json::write(*s));
    EXPECT_EQ(s->status.version, "0.2.0");
    EXPECT_EQ(s->status.notes, "fixes");
    EXPECT_EQ(s->status.pub_date, "2025-03-07T14:05:09Z");
    EXPECT_TRUE(s->status.available);
    // The attempt time must not be later than the check time.
    EXPECT_TRUE(s->last_checked_at && s->last_attempt_at && *s->last_attempt_at <= *s->last_checked_at);
    EXPECT_EQ(invoke("get_app_update_snapshot").value, manual.value);

    // An unreadable manifest is not the command's error: it is in the snapshot.
    server.clear_routes();
    // The body "{" cannot be parsed, so the check fails while the call still succeeds.
    server.answer("GET", std::string(MANIFEST), peer::Answer::respond(200, "{"));
    const IpcReply failed = invoke("check_app_update", R"({"reason":"manual"})");
    ASSERT_TRUE(failed.ok);
    EXPECT_EQ(json::parse<UpdateSnapshot>(failed.value)->check_error, AppUpdateCommandError::of(AppUpdateErrorCode::check_failed));

    // An unknown reason makes the call itself fail.
    EXPECT_FALSE(invoke("check_app_update", R"({"reason":"later"})").ok);
}

TEST_F(UpdateCommands, InstallRefusalsBeforeAdmissionLeaveTheInstallErrorAlone) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Before any check, install refuses with update_unavailable.
    EXPECT_EQ(invoke("install_app_update", R"({"expectedVersion":"0.2.0"})").value,
              error_json(AppUpdateErrorCode::update_unavailable));
    offer("0.2.0", bundle("new"));
    ASSERT_TRUE(invoke("check_app_update").ok);
    const IpcReply other = invoke("install_app_update", R"({"expectedVersion":"0.1.99"})");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, error_json(AppUpdateErrorCode::update_changed));
    EXPECT_EQ(requests_to("/b.tar"), 0u);
    // The mismatched expected version is refused without fetching the manifest again (the count
    // stays 1) and without setting install_error.
    EXPECT_EQ(requests_to(MANIFEST), 1u);
    EXPECT_FALSE(snapshot().install_error);
    EXPECT_FALSE(snapshot().is_installing);
}

TEST_F(UpdateCommands, ANewerOfferAtInstallTimeIsAChangeThatStaysInTheSnapshot) {
    ASSERT_NO_FATAL_FAILURE(start());
    offer("0.2.0", bundle("new"));
    ASSERT_TRUE(invoke("check_app_update").ok);
    // The install re-reads the manifest and finds 0.3.0 instead of the expected 0.2.0, so it
    // refuses with update_changed. That error, unlike the refusal above, is kept in install_error.
    offer("0.3.0", bundle("newer"));
    const IpcReply changed = invoke("install_app_update", R"({"expectedVersion":"0.2.0"})");
    EXPECT_EQ(changed.value, error_json(AppUpdateErrorCode::update_changed));
    EXPECT_EQ(snapshot().install_error, AppUpdateCommandError::of(AppUpdateErrorCode::update_changed));
    EXPECT_FALSE(snapshot().is_installing);
    EXPECT_EQ(requests_to("/b.tar"), 0u);
}

TEST_F(UpdateCommands, OutsideAnApplicationsFolderNothingIsFetched) {
    ASSERT_NO_FATAL_FAILURE(start("Downloads"));
    offer("0.2.0", bundle("new"));
    ASSERT_TRUE(invoke("check_app_update").ok);
    const std::size_t before = server.requests().size();
    const IpcReply refused = invoke("install_app_update", R"({"expectedVersion":"0.2.0"})");
    EXPECT_EQ(refused.value, error_json(AppUpdateErrorCode::app_location_unstable));
    // An unchanged request count shows that the refusal comes before any network use.
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(snapshot().install_error, AppUpdateCommandError::of(AppUpdateErrorCode::app_location_unstable));
}

TEST_F(UpdateCommands, ChecksDuringAnInstallAreRefusedAsInProgress) {
    ASSERT_NO_FATAL_FAILURE(start());
    offer("0.2.0", bundle("new"));
    ASSERT_TRUE(invoke("check_app_update").ok);
    server.clear_routes();
    server.answer("GET", std::string(MANIFEST),
                  peer::Answer::respond(200, peer::update_manifest("0.2.0", server.http_url() + "/b.tar", key.sign("x"))));
    server.answer("GET", "/b.tar", peer::Answer::of_kind(peer::Answer::Kind::no_answer));
    ipc::CommandContext ctx{&app(), ipc::Command::install_app_update, "main"};
    // The install is spawned rather than blocked on, so the test can send commands while it is
    // stuck.
    auto install = runtime->spawn(install_app_update(ctx, service, state, "0.2.0"));
    // Three requests are expected: the earlier check, then the install's manifest request and its
    // bundle request.
    ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(20)));
    EXPECT_EQ(invoke("check_app_update").value, error_json(AppUpdateErrorCode::update_in_progress));
    EXPECT_EQ(invoke("install_app_update", R"({"expectedVersion":"0.2.0"})").value,
              error_json(AppUpdateErrorCode::update_in_progress));
    EXPECT_TRUE(snapshot().is_installing);
    // The install is abandoned mid-download: nothing was touched.
    const auto before = files();
    install.abort();
    (void)install.wait();
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(app().restart_request());
}

TEST_F(UpdateCommands, ASignedBundleReplacesTheRunningOneAndTheApplicationRestarts) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string next = bundle("new");
    offer("0.2.0", next);
    ASSERT_TRUE(invoke("check_app_update").ok);
    auto installed = install_directly("0.2.0");
    ASSERT_TRUE(installed) << json::write(installed.error());
    EXPECT_TRUE(installed->configured);
    const auto after = files();
    EXPECT_EQ(after.at("Vellumkey.app/Contents/MacOS/vellumkey"), "new");
    EXPECT_EQ(after.at("Vellumkey.app/Contents/Resources/version.txt"), "new");
    // Every path still starts with the bundle folder's name, so the install left nothing beside
    // the bundle.
    for (const auto& [path, _] : after) EXPECT_TRUE(path.starts_with("Vellumkey.app")) << path;
    const auto restart = app().restart_request();
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->executable, executable);
    // A success leaves the state as it is: the process restarts.
    EXPECT_TRUE(service->snapshot().is_installing);
}

TEST_F(UpdateCommands, ATamperedBundleLeavesEveryFileAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string signed_bundle = bundle("new");
    std::string tampered = signed_bundle;
    // Changing one byte means the served bytes no longer match the signature over signed_bundle.
    tampered[tampered.find("new")] = 'N';
    offer("0.2.0", tampered, signed_bundle);
    ASSERT_TRUE(invoke("check_app_update").ok);
    const auto before = files();
    auto refused = install_directly("0.2.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppUpdateCommandError::of(AppUpdateErrorCode::install_failed));
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(app().restart_request());
    EXPECT_EQ(snapshot().install_error, refused.error());

    // A bundle of another application is refused by the final check.
    offer("0.2.0", peer::make_tar(peer::app_bundle_entries("com.example.other", "vellumkey", "new")));
    // This bundle is correctly signed, because offer signs what it serves, yet it is still refused
    // with install_failed.
    EXPECT_EQ(install_directly("0.2.0").error(), AppUpdateCommandError::of(AppUpdateErrorCode::install_failed));
    EXPECT_EQ(files(), before);
}

TEST_F(UpdateCommands, WithoutTheHttpOrArchiveLibraryThePageIsToldToReinstallAndEveryFileStaysAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start());
    offer("0.2.0", bundle("new"));
    const auto before = files();
    const AppUpdateCommandError check_missing{AppUpdateErrorCode::check_failed,
                                              "这台电脑缺少网络连接组件，无法检查更新。请重新安装 App 后重试。"};
    {
        // Each HiddenLibrary hides the named library only for its own scope.
        dynlib::testing::HiddenLibrary hide(http::CURL_SONAME);
        const IpcReply checked = invoke("check_app_update");
        ASSERT_TRUE(checked.ok);
        // With the HTTP library hidden, the check error carries the missing-library message, and
        // the server sees no request.
        EXPECT_EQ(json::parse<UpdateSnapshot>(checked.value)->check_error, check_missing);
    }
    EXPECT_EQ(requests_to(MANIFEST), 0u);
    // The check just before the download.
    ASSERT_TRUE(invoke("check_app_update").ok);
    {
        dynlib::testing::HiddenLibrary hide(http::CURL_SONAME);
        // With the HTTP library hidden during install, the install returns the same check_failed
        // error as the check above.
        EXPECT_EQ(install_directly("0.2.0").error(), check_missing);
    }
    ASSERT_TRUE(invoke("check_app_update").ok);
    {
        dynlib::testing::HiddenLibrary hide(shell::updater::ARCHIVE_SONAME);
        auto refused = install_directly("0.2.0");
        ASSERT_FALSE(refused);
        // A hidden archive library gives install_failed with its own message, and that error is
        // recorded in install_error.
        EXPECT_EQ(refused.error(),
                  (AppUpdateCommandError{AppUpdateErrorCode::install_failed,
                                         "这台电脑缺少安装更新所需的组件，更新未安装，当前版本保持不变。请重新安装 App 后重试。"}));
        EXPECT_EQ(snapshot().install_error, refused.error());
    }
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(app().restart_request());
}

TEST_F(UpdateCommands, ABusyApplicationIsRefusedBeforeTheDownload) {
    ASSERT_NO_FATAL_FAILURE(start());
    offer("0.2.0", bundle("new"));
    ASSERT_TRUE(invoke("check_app_update").ok);
    *state->recording->state.lock_ignoring_poison() = recording::Listening{};
    // A Listening recording state makes install refuse before the bundle is requested.
    EXPECT_EQ(invoke("install_app_update", R"({"expectedVersion":"0.2.0"})").value,
              error_json(AppUpdateErrorCode::hardware_operation_active));
    EXPECT_EQ(requests_to("/b.tar"), 0u);
}

TEST_F(UpdateCommands, ActivityFollowsTheMainWindowAndTheRecording) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto main = app().get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    // pump lets the page register the window's visibility and focus before activity is read.
    page->pump();
    EXPECT_EQ(invoke("get_app_update_activity").value, R"({"visible":true,"focused":true,"busy":false})");
    ASSERT_TRUE(main->hide());
    page->pump();
    EXPECT_EQ(invoke("get_app_update_activity").value, R"({"visible":false,"focused":false,"busy":false})");
    *state->recording->state.lock_ignoring_poison() = recording::Listening{};
    EXPECT_EQ(invoke("get_app_update_activity").value, R"({"visible":false,"focused":false,"busy":true})");
    *state->recording->state.lock_ignoring_poison() = recording::Idle{};
    // The runtime phase alone also marks the app busy, even while the recording state is Idle.
    state->runtime->snapshot->lock_ignoring_poison()->phase = runtime::RuntimePhase::recording;
    EXPECT_EQ(json::parse<AppUpdateActivity>(invoke("get_app_update_activity").value)->busy, true);
}

}  // namespace
}  // namespace vk::app_update
