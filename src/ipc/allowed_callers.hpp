#pragma once
// Which windows may call a command. A command with a row here is answered only
// for a caller whose window label the row names; every other command may be
// called from any window. The dispatcher checks this after it has chosen the
// handler and before it reads any argument.
//
// Adding a row (in allowed_callers.cpp):
//     {Command::present_overlay_window_state, {"waveform"}},

#include "ipc/commands.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vk::ipc {

inline constexpr std::size_t MAX_CALLER_WINDOWS = 2;

struct AllowedCallers {
    Command command{};
    // The window labels that may call `command`; unused places stay empty.
    std::array<std::string_view, MAX_CALLER_WINDOWS> windows{};
};

// The application's rows.
[[nodiscard]] std::span<const AllowedCallers> allowed_callers();

// True when `rows` let `window` call `command`. Allocates nothing.
[[nodiscard]] bool caller_allowed(std::span<const AllowedCallers> rows, Command command,
                                  std::string_view window) noexcept;

// The error text a refused caller is answered with.
[[nodiscard]] std::string caller_refused_message(std::string_view command, std::string_view window);

}  // namespace vk::ipc
