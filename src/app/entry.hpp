#pragma once
// Process entry. main tries the helper modes, then the single-instance launch
// gate, then runs the application: the window-less Vuvor Eriroz with
// "--agent-bridge", else the full application.
//
// Settings a run takes from its environment (tests give their own):
//   VELLUMKEY_AGENT_PORT                the agent listener's loopback port (default 17341)
//   VELLUMKEY_KEYBOARD_AUDIO_BIND       the keyboard audio listener's IPv4 bind address (default 0.0.0.0)
//   VELLUMKEY_FAULT_AGENT_BIND_ERRNO    test builds only: the listener's bind fails with this error number

#include "base/result.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::app {

inline constexpr const char* AGENT_BIND_FAULT_ENV_VAR = "VELLUMKEY_FAULT_AGENT_BIND_ERRNO";
inline constexpr const char* KEYBOARD_AUDIO_BIND_ENV_VAR = "VELLUMKEY_KEYBOARD_AUDIO_BIND";
inline constexpr int BAD_SETTING_EXIT_CODE = 2;
inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8u * 1024u * 1024u;
inline constexpr std::string_view CONTEXT_THREAD_FAILED = "unable to create thread with 8MiB stack";
inline constexpr std::string_view CONTEXT_PANICKED =
    "vellumkey: the generated application context panicked during creation";
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;
inline constexpr std::string_view APP_BUILD_FAILED = "error while building Vellumkey application: ";
inline constexpr std::string_view BRIDGE_BUILD_FAILED = "error while building Vellumkey Vuvor Eriroz";
inline constexpr std::string_view SETUP_FAILED = "Failed to setup app: ";
inline constexpr std::string_view STATE_REGISTERED_TWICE = "AppState registered twice: ";

// The whole process: what main returns.
int main_entry(int argc, char** argv);

// The application part of a run, after the launch gate let it go on: logging,
// the fault hook, the start lines, the context, then the bridge or the full
// application. Answers the exit code.
int run();

// Runs `make` on a thread with an 8 MiB stack and waits for it. Errors:
// thread_not_started (the thread could not be created) or panicked (`make` threw).
enum class ContextFailure { thread_not_started, panicked };
[[nodiscard]] Result<shell::Context, ContextFailure> create_context_on_large_stack(
    const std::function<shell::Context()>& make);

// The product's context: the two windows and their pages, the main window
// announced by its setup stage rather than by the shell, the opener really
// opening only in a desktop session.
[[nodiscard]] shell::Context generated_context();

}  // namespace vk::app
