#include "clipboard_reader_helper/helper_mode.hpp"

#include "base/text/text.hpp"
#include "base/thread/helper_watchdogs.hpp"
#include "clipboard_reader_helper/protocol.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>

namespace vk::clipboard_reader_helper {

namespace {

constexpr std::chrono::milliseconds ABSOLUTE_WATCHDOG{3000};

std::chrono::milliseconds absolute_watchdog_period() {
#ifdef VK_ENABLE_FAULT_SEAMS
    // Lets a test see the watchdog fire without waiting its real 3 s.
    if (const char* text = std::getenv("VELLUMKEY_CLIPBOARD_READER_WATCHDOG_MS"); text != nullptr && *text != '\0') {
        return std::chrono::milliseconds(std::atol(text));
    }
#endif
    return ABSOLUTE_WATCHDOG;
}

std::string reply(ReplyStatus status, std::string_view payload = {}) {
    // Only a text can exceed the limit, and it has been checked by then.
    return encode_response(static_cast<std::uint8_t>(status), payload).value_or(std::string());
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void run_reader_mode() {
    // A parent that closed its end makes the write fail (71) instead of a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const auto watchdogs = thread::start_helper_watchdogs(
        {.deadline_thread = WATCHDOG_THREAD_NAME,
         .deadline = absolute_watchdog_period(),
         .deadline_exit = EXIT_WATCHDOG_FIRED,
         .parent_thread = PARENT_WATCHDOG_THREAD_NAME,
         .parent_gone_exit = EXIT_PARENT_GONE},
        [](thread::HelperWatchdog which, const Error&) {
            ::_exit(which == thread::HelperWatchdog::deadline ? EXIT_WATCHDOG_NOT_STARTED
                                                              : EXIT_PARENT_WATCHDOG_NOT_STARTED);
        });
    const std::string bytes = pasteboard_text_reply();
    if (!write_all(STDOUT_FILENO, bytes)) ::_exit(EXIT_WRITE_FAILED);
    // The watchdog threads are neither joined nor detached: _exit ends them.
    ::_exit(EXIT_REPLIED);
}

}  // namespace

bool is_clipboard_reader_invocation(std::span<const std::string> args) {
    return args.size() == 2 && args[1] == READER_FLAG;
}

std::optional<int> try_handle_clipboard_reader_helper_cli(std::span<const std::string> args) {
    if (!is_clipboard_reader_invocation(args)) return std::nullopt;
    run_reader_mode();
}

std::string pasteboard_text_reply() {
    if (!platform::installed()) return reply(ReplyStatus::unavailable);
    platform::Pasteboard& pasteboard = platform::pasteboard();
    if (!pasteboard.connect()) return reply(ReplyStatus::unavailable);
    const auto items = pasteboard.item_types();
    if (!items) return reply(ReplyStatus::unavailable);
    for (std::size_t index = 0; index < items->size(); ++index) {
        auto data = pasteboard.data_for_type(index, platform::PASTEBOARD_TYPE_UTF8_TEXT);
        // Bytes that do not decode are no string, as the system's string read answers.
        if (!data || !text::is_valid_utf8(*data)) continue;
        if (data->size() > PAYLOAD_LIMIT) return reply(ReplyStatus::oversized);
        return reply(ReplyStatus::text, *data);
    }
    return reply(ReplyStatus::no_text);
}

}  // namespace vk::clipboard_reader_helper
