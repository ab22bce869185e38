#pragma once
// The clipboard reader process mode: the program started with the reader flag
// as its only argument reads the general pasteboard's text, writes one reply
// (protocol.hpp) to its standard output and exits. Two watchdogs bound its
// life: it ends after 3 s whatever it is doing (74), and as soon as its
// standard input reaches its end, that is when the parent closes the pipe or
// is gone (75). Every path ends the process with _exit, so nothing of the
// program's own shutdown runs in the child.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vk::clipboard_reader_helper {

inline constexpr int EXIT_REPLIED = 0;
inline constexpr int EXIT_WRITE_FAILED = 71;
inline constexpr int EXIT_WATCHDOG_NOT_STARTED = 72;
inline constexpr int EXIT_PARENT_WATCHDOG_NOT_STARTED = 73;
inline constexpr int EXIT_WATCHDOG_FIRED = 74;
inline constexpr int EXIT_PARENT_GONE = 75;

inline constexpr const char* WATCHDOG_THREAD_NAME = "clipboard-reader-helper-watchdog";
inline constexpr const char* PARENT_WATCHDOG_THREAD_NAME = "clipboard-reader-helper-parent-watchdog";

// True for exactly the program path and the reader flag.
[[nodiscard]] bool is_clipboard_reader_invocation(std::span<const std::string> args);

// None when the mode does not apply; otherwise the mode runs and ends the
// process (this never returns then).
[[nodiscard]] std::optional<int> try_handle_clipboard_reader_helper_cli(std::span<const std::string> args);

// The reply for the pasteboard as it is now: the first item's text that reads
// as a plain-text string (0), no such item (1), no pasteboard or item list
// (2), a text above the payload limit (3).
[[nodiscard]] std::string pasteboard_text_reply();

}  // namespace vk::clipboard_reader_helper
