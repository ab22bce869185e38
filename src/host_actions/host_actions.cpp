/*
 * Discovers, describes and launches the macOS applications that Host Actions are bound to.
 * Discovery walks the system application folders and the user's Applications folder, and reads
 * each .app bundle's Info.plist into a LaunchableHostApplication. It then keeps one entry per
 * bundle identifier and sorts the list by lowercase display name. Executing an action copies its
 * binding out of the keyboard settings and posts the launch to the main thread, where the
 * workspace opens the bundle asynchronously and the completion is only logged. The two coroutine
 * entry points hand the blocking filesystem work to run_blocking.
 */
#include "host_actions/host_actions.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "macos_bundle/property_list.hpp"
#include "platform/app.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

namespace vk::host_actions {

namespace {

namespace stdfs = std::filesystem;
using config::AiKeyboardHostApplicationTarget;
using MacosApplication = AiKeyboardHostApplicationTarget::MacosApplication;

// Each root is kept only when workspace.system_folder returns a path for it.
constexpr std::array<std::string_view, 3> SYSTEM_ROOTS = {"/Applications", "/System/Applications",
                                                          "/System/Library/CoreServices/Applications"};

// Lossy decoding still yields text for file names that are not valid UTF-8.
std::string lossy(const stdfs::path& path) { return text::decode_utf8_lossy(path.native()); }

// Inputs of different lengths compare unequal. Only A–Z are folded, so ".APP" equals ".app" while
// any other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Whether the path's extension is "app" in any ASCII case (valid UTF-8 only).
bool has_app_extension(const stdfs::path& path) {
    // The extension includes the leading dot and is empty when the file name has no dot, so
    // "Foo.App" gives ".App".
    const std::string extension = path.extension().native();
    return text::is_valid_utf8(extension) && ascii_iequals(extension, ".app");
}

// The trimmed text when the key holds a string that is not blank.
std::optional<std::string> usable_name(const macos_bundle::PropertyList& info, std::string_view key) {
    auto value = info.string_value(key);
    if (!value) return std::nullopt;
    // A value that is only whitespace counts as absent.
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// This only logs. By the time it runs, the launcher has already returned success to its caller.
void log_completion(const std::string& bundle_id, const Result<void, std::string>& outcome) {
    if (outcome) {
        VK_LOG_INFO("Host Action opened application via LaunchServices bundle_id={}", bundle_id);
    } else {
        VK_LOG_WARN("Host Action LaunchServices completion failed bundle_id={}: {}", bundle_id, outcome.error());
    }
}

// A pool job that faulted or was cancelled reads as `what` and the failure's text.
auto failed_as(std::string_view what) {
    // The result reads, for example, "application discovery task failed: " followed by the failure
    // text.
    return [what](const std::string& text) { return fmt::format("{}: {}", what, text); };
}

}  // namespace

// Only the length (1 to 255) and the characters (ASCII letters, digits, dot and hyphen) are
// checked. "com.example.app" passes, "com.example_app" fails on the underscore, and "..." passes
// because structure is not checked.
bool is_valid_bundle_identifier(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

bool is_valid_action_id(std::string_view id) {
    // Accepts only the lowercase 8-4-4-4-12 hex form with hyphens at indices 8, 13, 18 and 23, so
    // uppercase hex is rejected.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// System roots come first, in SYSTEM_ROOTS order, then ~/Applications, which is skipped when the
// home folder is empty.
std::vector<stdfs::path> application_roots() {
    std::vector<stdfs::path> roots;
    auto& workspace = platform::workspace();
    for (std::string_view root : SYSTEM_ROOTS) {
        if (auto folder = workspace.system_folder(root)) roots.push_back(std::move(*folder));
    }
    if (const stdfs::path home = platform::user_folders().home(); !home.empty()) roots.push_back(home / "Applications");
    return roots;
}

// Checks run in order: the path must be a directory with an .app extension, Info.plist must parse
// as a dictionary, and the bundle must have a valid identifier. Only then is a name chosen.
Result<LaunchableHostApplication, std::string> describe_macos_application(const stdfs::path& bundle) {
    std::error_code ec;
    if (!stdfs::is_directory(bundle, ec) || !has_app_extension(bundle)) {
        return fail(std::string("choose a valid macOS .app bundle"));
    }
    auto info = macos_bundle::PropertyList::read(bundle / "Contents" / "Info.plist");
    if (!info) return fail("cannot read application metadata: " + info.error());
    if (!info->is_dictionary()) return fail(std::string("application metadata is not a dictionary"));
    // The identifier becomes both the "macos:"-prefixed id and the launch target.
    auto identifier = info->string_value("CFBundleIdentifier");
    if (!identifier || !is_valid_bundle_identifier(*identifier)) {
        return fail(std::string("application has no valid Bundle ID"));
    }
    // A display name that is present but unusable does not fall back to the bundle name.
    std::optional<std::string> name = info->contains("CFBundleDisplayName") ? usable_name(*info, "CFBundleDisplayName")
                                                                            : usable_name(*info, "CFBundleName");
    // For example, a blank CFBundleDisplayName with CFBundleName "Notes" still lands here, and the
    // name comes from the bundle's file name.
    if (!name) {
        // The stem of "/Applications/Foo.app" is "Foo".
        const stdfs::path stem = bundle.stem();
        if (stem.empty()) return fail(std::string("application has no display name"));
        name = lossy(stem);
    }
    LaunchableHostApplication app;
    app.id = "macos:" + *identifier;
    app.display_name = std::move(*name);
    // The full bundle path is stored as a hint, which the launcher checks again before using it.
    app.target.value = MacosApplication{*identifier, lossy(bundle)};
    return app;
}

void collect_macos_applications(const stdfs::path& folder, std::size_t depth,
                                std::vector<LaunchableHostApplication>& out) {
    // Roots are depth 0, so folders more than MAX_SCAN_DEPTH levels below a root are not read.
    if (depth > MAX_SCAN_DEPTH) return;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return;
    // An error while advancing ends the scan of this folder. Entries already collected stay in
    // out.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const stdfs::path& path = it->path();
        // Entries with an .app extension are never descended into, even when they fail to
        // describe, so bundles nested inside a bundle are not listed.
        if (has_app_extension(path)) {
            if (auto app = describe_macos_application(path)) out.push_back(std::move(*app));
            continue;
        }
        std::error_code type_ec;
        // symlink_status does not follow links, so symlinked folders are not walked.
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (stdfs::is_directory(status)) collect_macos_applications(path, depth + 1, out);
    }
}

std::vector<LaunchableHostApplication> list_host_applications_impl(const std::vector<stdfs::path>& roots) {
    std::vector<LaunchableHostApplication> found;
    for (const auto& root : roots) collect_macos_applications(root, 0, found);

    // Duplicates across roots collapse to one entry per bundle identifier. The lexicographically
    // smaller path wins, so "/Applications/Foo.app" beats "/System/Applications/Foo.app" because
    // 'A' sorts before 'S'.
    std::map<std::string, LaunchableHostApplication> by_identifier;
    for (auto& app : found) {
        const auto* macos = std::get_if<MacosApplication>(&app.target.value);
        if (macos == nullptr) continue;
        // The id is rebuilt from the target, so it always matches the key used here.
        app.id = "macos:" + macos->bundle_id;
        auto [slot, inserted] = by_identifier.try_emplace(macos->bundle_id, app);
        if (!inserted && macos->path_hint < std::get<MacosApplication>(slot->second.target.value).path_hint) {
            slot->second = app;
        }
    }
    struct Keyed {
        std::string name;
        LaunchableHostApplication app;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(by_identifier.size());
    // The lowercase display name is the sort key. Ties fall back to the id, so two apps both named
    // "Mail" still get a fixed order.
    for (auto& [id, app] : by_identifier) keyed.push_back({text::to_lower(app.display_name), std::move(app)});
    std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.app.id < b.app.id;
    });
    std::vector<LaunchableHostApplication> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.app));
    return out;
}

std::vector<LaunchableHostApplication> list_host_applications_impl() {
    return list_host_applications_impl(application_roots());
}

Result<void, std::string> classify_macos_workspace_open_completion(bool application_returned,
                                                                   const std::optional<std::string>& error) {
    // A reported error wins even when an application handle came back. Getting neither counts as a
    // failure.
    if (error) return fail("LaunchServices could not open application: " + *error);
    if (application_returned) return {};
    return fail(std::string("LaunchServices returned neither an application nor an error"));
}

Result<void, std::string> launch_host_application_impl(const AiKeyboardHostApplicationTarget& target,
                                                       std::string_view display_name) {
    (void)display_name;
    // Only the macOS application variant of a target can be launched.
    const auto* macos = std::get_if<MacosApplication>(&target.value);
    if (macos == nullptr) return fail(std::string("local mapping is not a macOS application"));
    if (!is_valid_bundle_identifier(macos->bundle_id)) return fail(std::string("local mapping has an invalid Bundle ID"));
    auto& workspace = platform::workspace();

    // The remembered bundle only while it still is the bound application.
    std::optional<stdfs::path> url;
    // If the bundle at the hint no longer parses, or now has another identifier, the workspace is
    // asked to locate the bundle by its identifier instead.
    if (auto hinted = describe_macos_application(macos->path_hint)) {
        const auto& found = std::get<MacosApplication>(hinted->target.value);
        if (found.bundle_id == macos->bundle_id) url = stdfs::path(macos->path_hint);
    }
    if (!url) url = workspace.url_for_application(macos->bundle_id);
    if (!url) return fail(std::string("application is no longer installed"));

    // The launch brings the app to the front, reuses a running instance and is kept out of recent
    // items.
    platform::OpenConfiguration configuration;
    configuration.activates = true;
    configuration.creates_new_application_instance = false;
    configuration.allows_running_application_substitution = true;
    configuration.adds_to_recent_items = false;
    // Opening is asynchronous, so returning success below means only that the request was made.
    // The real outcome reaches only the log, through the completion.
    workspace.open_application(*url, configuration,
                               [bundle_id = macos->bundle_id](platform::RunningApplicationHandle application,
                                                              std::optional<platform::WorkspaceError> error) {
                                   std::optional<std::string> text;
                                   if (error) {
                                       text = fmt::format("{} (domain={}, code={})", error->localized_description,
                                                          error->domain, error->code);
                                   }
                                   log_completion(bundle_id,
                                                  classify_macos_workspace_open_completion(application != nullptr, text));
                               });
    return {};
}

void execute_host_action(shell::App& app, std::string_view action_id) {
    // Invalid ids are dropped before the settings are touched and are not written to the log.
    if (!is_valid_action_id(action_id)) {
        VK_LOG_WARN("Host Action ignored invalid id");
        return;
    }
    std::optional<config::AiKeyboardHostActionBinding> binding;
    // Without app state, or without the settings lock, the action is treated as having no mapping.
    if (auto state = app.state<state::AppState>()) {
        // Copied under the lock, which is released at once.
        if (auto keyboard = state->user_settings->keyboard.lock()) {
            auto found = (*keyboard)->host_actions.find(std::string(action_id));
            if (found != (*keyboard)->host_actions.end()) binding = found->second;
        }
    }
    if (!binding) {
        VK_LOG_WARN("Host Action has no local mapping id={}", action_id);
        return;
    }
    // The target and name move into the closure, which runs later on the main thread. This
    // function does not wait for the launch.
    const bool posted = app.run_on_main_thread(
        [target = std::move(binding->target), name = std::move(binding->display_name)] {
            if (auto launched = launch_host_application_impl(target, name); !launched) {
                VK_LOG_WARN("Host Action could not launch {}: {}", name, launched.error());
            }
        });
    // posted is false only when the main thread can no longer accept work.
    if (!posted) VK_LOG_WARN("Host Action could not reach macOS main thread: {}", "the event loop has ended");
}

async::Task<Result<std::vector<LaunchableHostApplication>, std::string>> list_host_applications() {
    // A job that faults or is cancelled surfaces as a failed Result with a prefixed message, not
    // as an exception.
    auto task = async::run_blocking(
        []() -> Result<std::vector<LaunchableHostApplication>, std::string> { return list_host_applications_impl(); },
        failed_as("application discovery task failed"));
    auto listed = co_await std::move(task);
    co_return listed;
}

async::Task<Result<LaunchableHostApplication, std::string>> describe_host_application(std::string path) {
    // The path moves into the job, so it lives as long as the pooled work does.
    auto task = async::run_blocking([path = std::move(path)] { return describe_macos_application(path); },
                                    failed_as("application inspection task failed"));
    auto described = co_await std::move(task);
    co_return described;
}

}  // namespace vk::host_actions
