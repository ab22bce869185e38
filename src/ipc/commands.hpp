#pragma once
// The command table: the 134 IPC command names the pages may call, each with
// the mode it runs in, and the recogniser that finds a command by its exact name
// without allocating.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::ipc {

enum class Mode : std::uint8_t {
    inline_call,  // on the calling (main) thread, answered before dispatch returns
    task,         // as a task on the shared runtime, answered when it ends
};

enum class Command : std::uint8_t {
#define VK_IPC_COMMAND(name, mode) name,
#define VK_IPC_COMMAND_AS(ident, name, mode) ident,
#include "ipc/command_list.hpp"
#undef VK_IPC_COMMAND
#undef VK_IPC_COMMAND_AS
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
};

// As many rows as the list has commands, in the order of the enumeration.
inline constexpr auto COMMAND_SPECS = std::to_array<CommandSpec>({
#define VK_IPC_COMMAND(name, mode) {#name, Mode::mode},
#define VK_IPC_COMMAND_AS(ident, name, mode) {#name, Mode::mode},
#include "ipc/command_list.hpp"
#undef VK_IPC_COMMAND
#undef VK_IPC_COMMAND_AS
});
inline constexpr std::size_t COMMAND_COUNT = COMMAND_SPECS.size();

inline constexpr std::size_t MIN_COMMAND_NAME = 5;
inline constexpr std::size_t MAX_COMMAND_NAME = 44;

[[nodiscard]] constexpr std::size_t index_of(Command command) { return static_cast<std::size_t>(command); }
[[nodiscard]] constexpr std::string_view command_name(Command command) { return COMMAND_SPECS[index_of(command)].name; }
[[nodiscard]] constexpr Mode command_mode(Command command) { return COMMAND_SPECS[index_of(command)].mode; }

// The command with exactly this name (case-sensitive, no trimming, no prefix
// match); none for any other text. Allocates nothing.
[[nodiscard]] std::optional<Command> recognise_command(std::string_view name) noexcept;

}  // namespace vk::ipc
