/*
 * Registers the five firmware update commands in an IPC command table. Each one is a lambda that
 * receives the shared AppState, resolved through ipc::state, plus the page's named arguments, and
 * forwards them to the matching firmware_update function. The check and start commands also get an
 * environment built from the calling context. Bind results are folded together with &=, so every
 * bind is attempted and the function returns false if any one of them failed.
 */
#include "app/command_bindings.hpp"

#include "firmware_update/commands/commands.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;
using state::AppState;

namespace {

// Built afresh for each call from the calling application. Only app_version is filled in; every
// other field keeps its default.
firmware_update::FirmwareCommandEnvironment environment_of(const CommandContext& ctx) {
    firmware_update::FirmwareCommandEnvironment env;
    env.app_version = ctx.application().version();
    return env;
}

}  // namespace

bool bind_firmware_update_commands(ipc::CommandTable& table) {
    namespace fw = firmware_update;
    bool all = true;
    // The lambda's parameters follow the order of the descriptors after it: the state, then
    // currentFirmware, preferredDeviceName, the optional probeDevice and the optional requestId.
    // Reordering one list without the other would pair values with the wrong names.
    all &= table.bind<Command::check_ai_keyboard_firmware_update>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s, std::string current, std::string preferred,
           std::optional<bool> probe, std::optional<std::string> request_id) {
            return fw::check_firmware_update(*s, std::move(current), std::move(preferred), probe,
                                             std::move(request_id), environment_of(ctx));
        },
        ipc::state<AppState>(), ipc::arg<std::string>("currentFirmware"), ipc::arg<std::string>("preferredDeviceName"),
        ipc::optional_arg<bool>("probeDevice"), ipc::optional_arg<std::string>("requestId"));
    // expectedReleaseSeq is parsed as a uint32. The five values go into FirmwareStartRequest in
    // the same order as the named arguments are listed.
    all &= table.bind<Command::start_ai_keyboard_firmware_update>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s, std::string version, std::uint32_t seq,
           std::string sha256, std::string preferred, std::string current) {
            return fw::start_firmware_update(
                *s, fw::FirmwareStartRequest{std::move(version), seq, std::move(sha256), std::move(preferred),
                                             std::move(current)},
                environment_of(ctx));
        },
        ipc::state<AppState>(), ipc::arg<std::string>("expectedVersion"), ipc::arg<std::uint32_t>("expectedReleaseSeq"),
        ipc::arg<std::string>("expectedImageSha256"), ipc::arg<std::string>("preferredDeviceName"),
        ipc::arg<std::string>("currentFirmware"));
    all &= table.bind<Command::cancel_ai_keyboard_firmware_update>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return fw::cancel_firmware_update(*s); },
        ipc::state<AppState>());
    // This lambda returns nothing, so whatever cancel_firmware_update_check yields is not passed
    // back to the page.
    all &= table.bind<Command::cancel_ai_keyboard_firmware_update_check>(
        [](const CommandContext&, std::shared_ptr<AppState> s, std::string request_id) {
            fw::cancel_firmware_update_check(*s, request_id);
        },
        ipc::state<AppState>(), ipc::arg<std::string>("requestId"));
    all &= table.bind<Command::get_ai_keyboard_firmware_update_state>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return fw::firmware_update_state(*s); },
        ipc::state<AppState>());
    // True only when all five binds succeeded.
    return all;
}

}  // namespace vk::app
