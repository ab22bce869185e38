/*
 * Runs the HID enumeration child mode: recognise the flag, start the watchdogs, walk the
 * registry's matching IOHIDDevice services, serialise the snapshot to standard output and _exit.
 * Held ties each registry object to a scope, so early returns through VK_TRY still release it.
 * number and string validate individual properties, and a single bad property fails the whole
 * pass. Every failure becomes one prefixed line on standard error through exit_with_line, and the
 * watchdogs are started before any registry call, so a hanging call is still bounded.
 */
#include "macos_hid_native/helper_mode.hpp"

#include "base/text/text.hpp"
#include "base/thread/helper_watchdogs.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>

namespace vk::macos_hid_native {

namespace {

// The deadline handed to the watchdogs; when it passes, the process exits with EXIT_DEADLINE.
constexpr std::chrono::seconds DEADLINE{3};
constexpr std::string_view HID_DEVICE_CLASS = "IOHIDDevice";

// Renders a registry result as eight lowercase hex digits, for example 0xe00002bc; a zero result
// gives 0x00000000.
std::string hex_code(platform::RegistryResult code) { return fmt::format("0x{:08x}", static_cast<std::uint32_t>(code)); }

using text::ascii_lower;

// One registry object, released when its step ends.
class Held {
public:
    // Holds one registry object for the rest of the scope. A zero object is never passed to
    // release, so a failed call's result can be held without special cases.
    Held(platform::HidRegistry& registry, platform::RegistryObject object) : m_registry(registry), m_object(object) {}
    ~Held() {
        if (m_object != 0) m_registry.release(m_object);
    }
    // Copying is deleted so that each object is released exactly once.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    [[nodiscard]] platform::RegistryObject get() const { return m_object; }

private:
    platform::HidRegistry& m_registry;
    platform::RegistryObject m_object;
};

// An absent key gives an empty optional, written as null. A present value must be a number whose
// int64 reading lies in 0..65535. The cast to uint64_t turns -1 into a huge value, so negatives
// fail along with 70000. A number with no int64 reading also fails.
Result<std::optional<std::uint16_t>, std::string> number(const platform::RegistryProperties& properties,
                                                         std::string_view key) {
    const platform::RegistryValue* value = properties.find(key);
    if (value == nullptr) return std::optional<std::uint16_t>{};
    const auto* n = std::get_if<platform::RegistryNumber>(value);
    if (n != nullptr && n->as_i64 && static_cast<std::uint64_t>(*n->as_i64) < 65'536) {
        return std::optional(static_cast<std::uint16_t>(*n->as_i64));
    }
    return fail("invalid numeric property: " + std::string(key));
}

// An absent key gives none. A non-string value fails. A value also fails if either its UTF-16
// length or its UTF-8 size exceeds MAX_STRING_BYTES; in the tests, 1024 bytes passes and 1025
// fails.
Result<std::optional<std::string>, std::string> string(const platform::RegistryProperties& properties,
                                                       std::string_view key) {
    const platform::RegistryValue* value = properties.find(key);
    if (value == nullptr) return std::optional<std::string>{};
    const auto* s = std::get_if<platform::RegistryString>(value);
    if (s == nullptr) return fail("invalid string property: " + std::string(key));
    if (s->utf16_length > MAX_STRING_BYTES || s->utf8.size() > MAX_STRING_BYTES) {
        return fail("property exceeds limit: " + std::string(key));
    }
    return std::optional(s->utf8);
}

// Replaces any property match with the three identities: the USB vendor and product pair, the
// Bluetooth pair, and the vendor usage page and usage.
platform::RegistryMatching matching_pairs(platform::RegistryMatching matching) {
    matching.property_match = {
        {{"VendorID", 0x303A}, {"ProductID", 0x1006}},
        {{"VendorID", 0x3A02}, {"ProductID", 0x0630}},
        {{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 0x0002}},
    };
    return matching;
}

// Copies the properties first, then the registry entry id, and treats an id of 0 as a failure.
// Each property goes through VK_TRY, so the first invalid one fails this device and with it the
// pass. An absent Product or Manufacturer becomes an empty string, while absent numbers stay null.
// A Transport text that native_transport_of does not recognise also stays null.
Result<NativeDevice, std::string> read_service(platform::HidRegistry& registry, platform::RegistryObject service) {
    auto [copied, properties] = registry.copy_properties(service);
    if (copied != platform::REGISTRY_SUCCESS) return fail("registry properties failed: " + hex_code(copied));
    if (!properties) return fail(std::string("registry properties missing"));
    auto [identified, registry_id] = registry.registry_entry_id(service);
    if (identified != platform::REGISTRY_SUCCESS || registry_id == 0) {
        return fail("registry identity failed: " + hex_code(identified));
    }
    NativeDevice device;
    device.registry_id = registry_id;
    if (auto transport = VK_TRY(string(*properties, "Transport"))) device.transport = native_transport_of(*transport);
    device.vendor_id = VK_TRY(number(*properties, "VendorID"));
    device.product_id = VK_TRY(number(*properties, "ProductID"));
    device.usage_page = VK_TRY(number(*properties, "PrimaryUsagePage"));
    device.usage = VK_TRY(number(*properties, "PrimaryUsage"));
    device.product = VK_TRY(string(*properties, "Product")).value_or(std::string());
    device.manufacturer = VK_TRY(string(*properties, "Manufacturer")).value_or(std::string());
    return device;
}

// Retries writes interrupted by EINTR and advances past partial writes. On failure, *error gets
// strerror text, or a fixed message when write returns 0. On success *error is left untouched, so
// callers check whether it is empty.
void write_all(int fd, std::string_view bytes, std::string* error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? std::strerror(errno) : "failed to write whole buffer";
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Any error writing the line is ignored because the process ends either way. _exit skips atexit
// handlers and static destructors.
[[noreturn]] void exit_with_line(int code, std::string_view prefix, std::string_view message) {
    std::string line;
    line.append(prefix).append(message).push_back('\n');
    std::string ignored;
    write_all(STDERR_FILENO, line, &ignored);
    ::_exit(code);
}

[[noreturn]] void run_helper_mode() {
    // A parent that closed its end makes the write fail (71) instead of a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Any error the watchdogs report through this callback ends the process with EXIT_WATCHDOG and
    // a prefixed line.
    const auto watchdogs = thread::start_helper_watchdogs(
        {.deadline_thread = DEADLINE_THREAD_NAME,
         .deadline = DEADLINE,
         .deadline_exit = EXIT_DEADLINE,
         .parent_thread = PARENT_THREAD_NAME,
         .parent_gone_exit = EXIT_PARENT_GONE},
        [](thread::HelperWatchdog, const Error& error) {
            exit_with_line(EXIT_WATCHDOG, "[MAC_HID_NATIVE_WATCHDOG] ", error.text);
        });

    // Without an installed platform, the pass fails as an ordinary enumeration error (71) with the
    // text "no HID registry".
    auto snapshot = platform::installed() ? enumerate_native_devices(platform::hid_registry())
                                          : Result<NativeSnapshot, std::string>(fail(std::string("no HID registry")));
    if (!snapshot) exit_with_line(EXIT_ENUMERATION, "[MAC_HID_NATIVE_ENUMERATION] ", snapshot.error());
    std::string document;
    document.reserve(128);
    document = write_native_snapshot(*snapshot);
    // An oversized document is never written, so standard output stays empty whenever the exit
    // code is not 0.
    if (document.size() > MAX_DOCUMENT_BYTES) {
        exit_with_line(EXIT_ENUMERATION, "[MAC_HID_NATIVE_ENUMERATION] ", "response exceeds byte limit");
    }
    std::string error;
    write_all(STDOUT_FILENO, document, &error);
    if (!error.empty()) exit_with_line(EXIT_ENUMERATION, "[MAC_HID_NATIVE_ENUMERATION] ", error);
    // The watchdog threads are neither joined nor detached: _exit ends them.
    ::_exit(EXIT_WRITTEN);
}

}  // namespace

// args[0] is the program path, so only the flag in args[1] claims the run; the flag in any later
// position does not.
bool is_helper_invocation(std::span<const std::string> args) { return args.size() >= 2 && args[1] == HELPER_FLAG; }

std::optional<int> try_handle_macos_hid_helper_cli(std::span<const std::string> args) {
    if (!is_helper_invocation(args)) return std::nullopt;
    // Any argument after the flag, even an empty string, gives 64 without enumerating anything.
    if (args.size() > 2) {
        std::string ignored;
        write_all(STDERR_FILENO, "[MAC_HID_NATIVE_ARGUMENTS] unexpected helper arguments\n", &ignored);
        return EXIT_ARGUMENTS;
    }
    run_helper_mode();
}

// Trims, then lowercases ASCII. For example, "  Bluetooth Low Energy " becomes "bluetooth low
// energy", which maps to bluetooth. "Bluetooth-LE" is not in the list and gives none.
std::optional<NativeTransport> native_transport_of(std::string_view transport) {
    const std::string word = ascii_lower(text::trim(transport));
    if (word == "usb") return NativeTransport::usb;
    if (word == "ble" || word == "bluetooth" || word == "bluetooth le" || word == "bluetoothlowenergy" ||
        word == "bluetooth low energy") {
        return NativeTransport::bluetooth;
    }
    return std::nullopt;
}

Result<NativeSnapshot, std::string> enumerate_native_devices(platform::HidRegistry& registry) {
    auto matching = registry.service_matching(HID_DEVICE_CLASS);
    if (!matching) return fail(std::string("cannot create IOHIDDevice matching dictionary"));
    // The three pairs go under the dictionary's "IOPropertyMatch": any one of them matches.
    auto [result, iterator_object] = registry.matching_services(matching_pairs(std::move(*matching)));
    // The iterator is held even on this path, so a nonzero object returned alongside an error is
    // still released.
    if (result != platform::REGISTRY_SUCCESS || iterator_object == 0) {
        Held discarded(registry, iterator_object);
        return fail("matching services failed: " + hex_code(result));
    }
    Held iterator(registry, iterator_object);
    NativeSnapshot snapshot;
    for (;;) {
        // Each service is released at the end of its iteration, including when read_service fails
        // and VK_TRY returns early.
        Held service(registry, registry.iterator_next(iterator.get()));
        if (service.get() == 0) break;
        // The check comes before the push, so exactly MAX_DEVICES services fit and one more fails
        // the pass; the tests show this at 256.
        if (snapshot.devices.size() >= MAX_DEVICES) return fail(std::string("device count exceeds limit"));
        snapshot.devices.push_back(VK_TRY(read_service(registry, service.get())));
    }
    // Checked once the walk ends: if the registry changed while iterating, the collected list is
    // discarded instead of returned.
    if (!registry.iterator_is_valid(iterator.get())) return fail(std::string("registry changed during enumeration"));
    return snapshot;
}

}  // namespace vk::macos_hid_native
