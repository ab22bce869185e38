/*
 * Carries out the permission requests and their fallbacks. Accessibility and input monitoring ask
 * the system first and then launch the permission assistant. The assistant is searched for in the
 * resource folder and, in builds that define a source path, there too. It is tracked in a
 * lock-guarded slot of the application state, so a new launch ends the previous one. When no
 * assistant is found or it fails to spawn, open_system_prefs runs sw_vers to pick the privacy pane
 * and starts open with the built URL without waiting. The microphone request blocks on a one-shot
 * channel for the system's callback up to a deadline, and runs on the blocking pool when issued as
 * a task.
 */
#include "permissions/requests/requests.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "platform/accessibility.hpp"
#include "platform/audio_devices.hpp"
#include "platform/hid_registry.hpp"
#include "platform/platform.hpp"
#include "platform/process_info.hpp"
#include "platform/system_tools.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "text_injection/macos/keys.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <system_error>
#include <vector>

namespace vk::permissions {

namespace {

namespace stdfs = std::filesystem;

// A u32 in decimal, with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Only one leading '+' is dropped. A '-' stays and makes from_chars fail, so '-3' gives
    // nullopt. Other examples: '+12' gives 12, '12a' fails the end check, and '99999999999'
    // overflows.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<stdfs::path> assistant_candidates(const shell::App& app) {
    std::vector<stdfs::path> out;
    // The resource folder is listed first, so it is tried before the build-time source path; the
    // caller tests which ones exist.
    if (auto resources = app.resource_dir()) out.push_back(*resources / ASSISTANT_FILE_NAME);
#ifdef VK_ASSISTANT_SOURCE_RESOURCES
    out.push_back(stdfs::path(VK_ASSISTANT_SOURCE_RESOURCES) / ASSISTANT_FILE_NAME);
#endif
    return out;
}

std::string_view wait_error_text(async::RecvTimeoutError error) {
    // Only timed_out is told apart; every other wait error gets the closed-sender text.
    return error == async::RecvTimeoutError::timed_out ? "timed out waiting on channel"
                                                       : "channel is empty and sending half is closed";
}

}  // namespace

std::string_view assistant_argument(AssistantPermission permission) {
    return permission == AssistantPermission::Accessibility ? "accessibility" : "input_monitoring";
}

std::string_view settings_anchor(AssistantPermission permission) {
    return permission == AssistantPermission::Accessibility ? "Accessibility" : "ListenEvent";
}

// ---------------------------------------------------------------- System Settings

std::string_view privacy_pane_for(const Result<process::Captured, process::RunError>& run) {
    // A failed run, a non-zero exit or output that is not UTF-8 falls back to the new pane.
    if (!run || !run->status.success() || !text::is_valid_utf8(run->stdout_bytes)) return PRIVACY_PANE;
    std::string_view output = run->stdout_bytes;
    // The major number is the text before the first dot, trimmed; with no dot the whole output is
    // used. For example, '12.7.4' gives '12' and the legacy pane, ' 11 .6' trims to '11', and
    // '13.0' gives the new pane.
    const std::string_view major = text::trim(output.substr(0, output.find('.')));
    const auto number = parse_u32(major);
    // A major that cannot be parsed, such as 'twelve' or '-3', counts as 13 or later.
    return number && *number < 13 ? LEGACY_PRIVACY_PANE : PRIVACY_PANE;
}

std::string system_prefs_url(std::string_view pane, std::string_view anchor) {
    return fmt::format("x-apple.systempreferences:{}?Privacy_{}", pane, anchor);
}

void open_system_prefs(std::string_view anchor, time::Clock& clock) {
    auto& tools = platform::system_tools();
    process::Command sw_vers;
    sw_vers.program = tools.path(platform::Tool::sw_vers);
    sw_vers.args = {"-productVersion"};
    sw_vers.stderr_to = process::OutputTo::null();
    // The run is bounded by SW_VERS_DEADLINE on the given clock and its output is capped. A
    // sw_vers that hangs past the deadline becomes a failed run, and therefore the new pane.
    const auto run = process::run(sw_vers, clock, clock.now() + SW_VERS_DEADLINE,
                                  process::Caps{SW_VERS_OUTPUT_CAP, SW_VERS_OUTPUT_CAP});
    const std::string url = system_prefs_url(privacy_pane_for(run), anchor);

    process::Command open;
    open.program = tools.path(platform::Tool::open);
    open.args = {url};
    open.stdout_to = process::OutputTo::null();
    open.stderr_to = process::OutputTo::null();
    // Not waited for: the reaper collects it whenever it ends.
    if (auto child = process::Child::spawn(open)) (void)child->release_to_reaper(0);
}

// ---------------------------------------------------------------- the assistant

AssistantAppIdentity assistant_app_identity(const Result<stdfs::path>& executable) {
    AssistantAppIdentity identity;
    if (!executable) {
        identity.bundle = stdfs::path(DEFAULT_APP_NAME);
    } else {
        identity.bundle = *executable;
        // Walks from the executable up through its parents and stops at the first path whose
        // extension is exactly '.app'. The match is case-sensitive, so 'Y.APP' does not count, and
        // a bare '.app' has no extension under std::filesystem rules.
        for (stdfs::path p = *executable; !p.empty(); p = p.parent_path()) {
            const std::string extension = p.extension().native();
            if (extension == ".app" && text::is_valid_utf8(extension)) {
                identity.bundle = p;
                break;
            }
            // The root is its own parent, so this ends the walk on absolute paths; relative paths
            // end when parent_path becomes empty.
            if (p == p.parent_path()) break;
        }
    }
    const std::string stem = identity.bundle.stem().native();
    // A stem that is empty or not UTF-8 falls back to DEFAULT_APP_NAME while the bundle path is
    // kept as found.
    identity.name = !stem.empty() && text::is_valid_utf8(stem) ? stem : std::string(DEFAULT_APP_NAME);
    return identity;
}

void stop_permission_assistant_process(state::AppState& state) {
    // The guard returned by lock lives to the end of the function, so the check, kill and wait all
    // happen under the slot's lock.
    auto slot = state.permission_assistant->child.lock();
    if (!slot) return;
    std::optional<process::Child>& child = **slot;
    if (!child) return;
    auto exited = child->try_wait();
    // Only a child that has already exited is dropped without a kill and a wait. A failed status
    // check still goes on to the kill.
    if (exited && *exited) {
        child.reset();
        return;
    }
    if (!exited) VK_LOG_WARN("⚠️ 检查权限助手进程状态失败: {}", exited.error().text);
    if (auto killed = child->kill(); !killed) VK_LOG_WARN("⚠️ 结束权限助手进程失败: {}", killed.error().text);
    if (auto waited = child->wait(); !waited) VK_LOG_WARN("⚠️ 等待权限助手进程退出失败: {}", waited.error().text);
    // A child whose reaping failed goes to the background reaper here.
    child.reset();
}

void launch_permission_assistant(shell::App& app, state::AppState& state, AssistantPermission permission,
                                 time::Clock& clock) {
    // Stopping first keeps at most one assistant tracked. The previous one is ended even when this
    // launch then falls back to System Settings.
    stop_permission_assistant_process(state);

    std::optional<stdfs::path> program;
    for (auto& candidate : assistant_candidates(app)) {
        std::error_code ec;
        // The error_code overload makes an unreadable candidate count as absent instead of
        // throwing.
        if (stdfs::is_regular_file(candidate, ec)) {
            program = std::move(candidate);
            break;
        }
    }
    if (!program) {
        VK_LOG_WARN("⚠️ 未找到权限助手，回退到系统设置页");
        open_system_prefs(settings_anchor(permission), clock);
        return;
    }

    const AssistantAppIdentity identity = assistant_app_identity(platform::current_executable());
    process::Command command;
    command.program = *program;
    // The permission, the app identity and this process's pid are passed as flag and value pairs.
    command.args = {"--permission", std::string(assistant_argument(permission)),
                    "--app-name",   identity.name,
                    "--app-bundle", identity.bundle.string(),
                    "--parent-pid", std::to_string(::getpid())};
    command.stdout_to = process::OutputTo::null();
    command.stderr_to = process::OutputTo::null();
    auto child = process::Child::spawn(command);
    if (!child) {
        VK_LOG_WARN("⚠️ 启动权限助手失败: {}，回退到系统设置页", child.error().text);
        open_system_prefs(settings_anchor(permission), clock);
        return;
    }
    // The slot is locked again only after spawning, so the spawn itself happens outside the lock.
    auto slot = state.permission_assistant->child.lock();
    if (!slot) {
        // Untracked from here on; the reaper collects it when it ends.
        (void)child->release_to_reaper(0);
        return;
    }
    **slot = std::move(*child);
}

// ---------------------------------------------------------------- the requests

bool request_accessibility_permission(shell::App& app, state::AppState& state, time::Clock& clock) {
    // The trust check runs before the launch and its answer is returned unchanged; the assistant
    // is launched whatever it says.
    const bool trusted = text_injection::macos::ensure_ax_trusted();
    launch_permission_assistant(app, state, AssistantPermission::Accessibility, clock);
    return trusted;
}

PlatformPermissionState request_input_monitoring_permission(shell::App& app, state::AppState& state,
                                                            time::Clock& clock) {
    PlatformPermissionState current = check_input_monitoring();
    // Only NotDetermined triggers the system request; Denied and Unavailable go straight to the
    // assistant.
    if (current == PlatformPermissionState::NotDetermined) {
        auto requested = platform::hid_access().request_listen_access();
        if (!requested) {
            VK_LOG_WARN("⌨️ 无法请求 macOS 输入监控权限: {}", requested.error());
            launch_permission_assistant(app, state, AssistantPermission::InputMonitoring, clock);
            // A request that cannot be made still launches the assistant, but reports Unavailable
            // whatever the earlier check said.
            return PlatformPermissionState::Unavailable;
        }
        // The answer is advisory; the check tells.
        current = check_input_monitoring();
    }
    // Granted is the only result that skips the assistant.
    if (current == PlatformPermissionState::Granted) return current;
    launch_permission_assistant(app, state, AssistantPermission::InputMonitoring, clock);
    return current;
}

std::string request_microphone_access(time::Clock& clock) {
    const std::string_view status = check_microphone();
    if (status == MICROPHONE_GRANTED) return std::string(status);
    // Any status other than granted or not_determined opens the Microphone pane and returns that
    // status without asking.
    if (status != MICROPHONE_NOT_DETERMINED) {
        open_system_prefs("Microphone", clock);
        return std::string(status);
    }
    auto [sender, receiver] = async::oneshot<bool>();
    // The sender sits in a shared optional so the callback, held by the platform, sends at most
    // once and then empties it; a second callback finds nothing to send.
    auto shared_sender = std::make_shared<std::optional<async::OneshotSender<bool>>>(std::move(sender));
    // Set before asking, so a test that answers the wait by the clock sees it.
    const auto deadline = clock.now() + MICROPHONE_REQUEST_WAIT;
    VK_LOG_INFO("🎤 调用 AVFoundation 原生麦克风权限请求");
    platform::audio_devices().request_microphone_access([shared_sender](bool granted) {
        if (*shared_sender) (void)std::move(**shared_sender).send(granted);
        shared_sender->reset();
    });
    // Yields the callback's answer, or an error when the deadline on `clock` passes or the sender
    // is dropped without sending.
    auto answer = receiver.blocking_recv_until(clock, deadline);
    if (answer) {
        const std::string_view text = *answer ? MICROPHONE_GRANTED : MICROPHONE_DENIED;
        VK_LOG_INFO("🎤 AVFoundation 麦克风权限回调: {}", text);
        return std::string(text);
    }
    // After a timeout or a closed channel the status is asked again, and that answer is returned
    // in place of an error.
    const std::string_view now = check_microphone();
    VK_LOG_WARN("🎤 等待麦克风权限回调超时/失败: {}，当前状态: {}", wait_error_text(answer.error()), now);
    return std::string(now);
}

async::Task<std::string> request_microphone_permission(time::Clock& clock) {
    // The clock is captured by reference, so it must outlive the spawned work.
    auto handle = async::shared_runtime().blocking().spawn([&clock] { return request_microphone_access(clock); });
    auto join = handle.join();
    auto joined = co_await std::move(join);
    // A failed join also falls back to a fresh check, so the task never yields an error.
    if (!joined) {
        VK_LOG_WARN("🎤 麦克风权限请求任务失败: {}", joined.error().text);
        co_return std::string(check_microphone());
    }
    co_return std::move(*joined);
}

}  // namespace vk::permissions
