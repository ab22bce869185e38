/*
 * Gets the machine's hardware UUID by running system_profiler with SPHardwareDataType under a
 * deadline and a stdout cap, and scanning its output line by line. parse_hardware_uuid is a pure
 * scan that get_device_id applies to the captured stdout.
 */
#include "websocket/device_id.hpp"

#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"
#include "platform/platform.hpp"
#include "platform/system_tools.hpp"

namespace vk::websocket {

namespace {
constexpr std::string_view UUID_LABEL = "Hardware UUID:";
}

std::optional<std::string> parse_hardware_uuid(std::string_view output) {
    // Invalid bytes become replacement characters before the search, so the returned value is
    // always valid UTF-8.
    const std::string text = text::decode_utf8_lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A final line without a newline is still examined; an empty `rest` ends the loop. A CR
        // before the newline stays in the line and is trimmed with the rest of the white space.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.find(UUID_LABEL) == std::string_view::npos) continue;
        // Everything after the first ':' is the value, so a value holding colons stays whole.
        const std::size_t colon = line.find(':');
        return std::string(text::trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> get_device_id(time::Clock& clock) {
    process::Command command;
    command.program = platform::system_tools().path(platform::Tool::system_profiler);
    command.args = {"SPHardwareDataType"};
    // Only stdout is parsed; stderr is thrown away.
    command.stderr_to = process::OutputTo::null();

    auto captured = process::run(command, clock, clock.now() + DEVICE_ID_TOOL_DEADLINE,
                                 process::Caps{.stdout_bytes = DEVICE_ID_TOOL_OUTPUT_CAP});
    if (!captured) {
        // A tool that cannot be started gives none without any log line. A timeout or an output
        // over the cap is warned about. The exit status is never examined.
        if (captured.error().kind != process::RunError::Kind::spawn) {
            VK_LOG_WARN("system_profiler gave no usable report: {}", captured.error().text);
        }
        return std::nullopt;
    }
    auto id = parse_hardware_uuid(captured->stdout_bytes);
    if (!id) {
        VK_LOG_WARN("⚠️ 无法获取 macOS 硬件 UUID");
        return std::nullopt;
    }
    VK_LOG_INFO("🆔 macOS Hardware UUID: {}", *id);
    return id;
}

}  // namespace vk::websocket
