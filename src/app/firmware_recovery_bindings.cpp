/*
 * Registers the five firmware recovery commands in an IPC command table. Each lambda receives the
 * shared AppState together with the page's named arguments and calls the matching
 * firmware_recovery function. The inspect, start and confirm-boot commands also get an environment
 * holding the app version and the firmware update cache root, so recovery reads from the same
 * cache location that the update code uses. Bind results are combined with &= in the same way as
 * for the update commands.
 */
#include "app/command_bindings.hpp"

#include "firmware_recovery/commands/commands.hpp"
#include "firmware_update/cache.hpp"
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

// Built for each call, so cache_root() is asked anew every time.
firmware_recovery::RecoveryCommandEnvironment recovery_environment_of(const CommandContext& ctx) {
    firmware_recovery::RecoveryCommandEnvironment env;
    env.app_version = ctx.application().version();
    env.cache_root = firmware_update::cache_root();
    return env;
}

}  // namespace

bool bind_firmware_recovery_commands(ipc::CommandTable& table) {
    namespace fr = firmware_recovery;
    bool all = true;
    // preserveExisting reaches inspect_firmware_recovery as an optional, with no default applied
    // here.
    all &= table.bind<Command::inspect_ai_keyboard_firmware_recovery>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s, std::string current, std::optional<bool> keep) {
            return fr::inspect_firmware_recovery(*s, std::move(current), keep, recovery_environment_of(ctx));
        },
        ipc::state<AppState>(), ipc::arg<std::string>("currentFirmware"), ipc::optional_arg<bool>("preserveExisting"));
    // confirmReplaceCurrent and confirmPowerStable are required bools, so a call that leaves one
    // out is refused while its arguments are parsed. An absent confirmEraseAll is taken as false.
    all &= table.bind<Command::start_ai_keyboard_firmware_recovery>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s, std::uint64_t op, std::string mac,
           std::string version, bool replace, bool power, std::optional<bool> erase) {
            return fr::start_firmware_recovery(
                *s, fr::RecoveryStartRequest{op, std::move(mac), std::move(version), replace, power, erase.value_or(false)},
                recovery_environment_of(ctx));
        },
        ipc::state<AppState>(), ipc::arg<std::uint64_t>("operationId"), ipc::arg<std::string>("expectedMac"),
        ipc::arg<std::string>("expectedTargetVersion"), ipc::arg<bool>("confirmReplaceCurrent"),
        ipc::arg<bool>("confirmPowerStable"), ipc::optional_arg<bool>("confirmEraseAll"));
    // preferredDeviceName is passed on as an optional. Unlike confirmEraseAll, it gets no default
    // here.
    all &= table.bind<Command::confirm_ai_keyboard_firmware_recovery_boot>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s, std::string current,
           std::optional<std::string> preferred) {
            return fr::confirm_firmware_recovery_boot(*s, std::move(current), std::move(preferred),
                                                      recovery_environment_of(ctx));
        },
        ipc::state<AppState>(), ipc::arg<std::string>("currentFirmware"),
        ipc::optional_arg<std::string>("preferredDeviceName"));
    all &= table.bind<Command::disconnect_ai_keyboard_firmware_recovery>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return fr::disconnect_firmware_recovery(*s); },
        ipc::state<AppState>());
    all &= table.bind<Command::get_ai_keyboard_firmware_recovery_state>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return fr::firmware_recovery_state(*s); },
        ipc::state<AppState>());
    // False if any of the five binds failed.
    return all;
}

}  // namespace vk::app
