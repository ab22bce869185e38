/*
 * Converts system identifier text to a Uuid, throwing std::logic_error when it does not parse.
 * System text is passed through only when it is present and valid UTF-8; otherwise the result is
 * nullopt.
 */
#include "tidewire/src/corebluetooth/utils.hpp"

#include "base/text/text.hpp"

#include <stdexcept>

namespace tidewire::corebluetooth::utils {

Uuid nsuuid_to_uuid(std::string_view uuid_string) {
    auto uuid = Uuid::parse(uuid_string);
    if (!uuid) throw std::logic_error("CoreBluetooth peripheral identifier did not parse as a UUID: " + std::string(uuid_string));
    return *uuid;
}

std::optional<std::string> nsstring_to_string(const std::optional<std::string>& text) {
    if (!text || !vk::text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace tidewire::corebluetooth::utils
