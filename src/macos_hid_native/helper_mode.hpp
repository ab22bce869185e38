#pragma once
// The HID enumeration process mode. Started with the enumeration flag as its
// only argument, the program lists the registry's HID services that match one
// of the keyboard's three identities (the USB ids, the Bluetooth ids, the
// vendor collection), writes the document (snapshot.hpp) to standard output
// and exits. It runs as a child so that a hanging registry call cannot stall
// the application: it ends itself 3 s after its watchdogs start (74), and as
// soon as its standard input reaches its end, that is when the parent closes
// the pipe or is gone (75). Every ending goes through _exit, so none of the
// program's own shutdown runs under the enumerating thread.
//
// Exit codes: 0 document written; 64 arguments after the flag; 70 a watchdog
// thread did not start; 71 enumeration, serialisation or writing failed (one
// line on standard error); 74 and 75 as above.

#include "base/result.hpp"
#include "macos_hid_native/snapshot.hpp"
#include "platform/hid_service_registry.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::macos_hid_native {

inline constexpr std::string_view HELPER_FLAG = "--vellumkey-macos-hid-enumerate-v1";

inline constexpr int EXIT_WRITTEN = 0;
inline constexpr int EXIT_ARGUMENTS = 64;
inline constexpr int EXIT_WATCHDOG = 70;
inline constexpr int EXIT_ENUMERATION = 71;
inline constexpr int EXIT_DEADLINE = 74;
inline constexpr int EXIT_PARENT_GONE = 75;

inline constexpr const char* DEADLINE_THREAD_NAME = "hid-enumeration-deadline";
inline constexpr const char* PARENT_THREAD_NAME = "hid-enumeration-parent";

// True when the first argument after the program path is the flag.
[[nodiscard]] bool is_helper_invocation(std::span<const std::string> args);

// None when the mode does not apply. Otherwise: 64 for further arguments (its
// line written), or the mode runs and ends the process (this never returns).
[[nodiscard]] std::optional<int> try_handle_macos_hid_helper_cli(std::span<const std::string> args);

// One pass over the registry: the document, or the message that follows
// "[MAC_HID_NATIVE_ENUMERATION] ". Every registry object taken is released.
[[nodiscard]] Result<NativeSnapshot, std::string> enumerate_native_devices(platform::HidRegistry& registry);

// The transport of a "Transport" property (trimmed, ASCII case ignored).
[[nodiscard]] std::optional<NativeTransport> native_transport_of(std::string_view transport);

}  // namespace vk::macos_hid_native
