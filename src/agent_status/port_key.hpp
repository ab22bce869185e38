#pragma once
// The agent port's key: a per-user secret every sender adds to its datagram as
// the last member "key", so that only this user's processes are heard on the
// loopback port. "agent-port.key" in the application's data folder holds 64
// lower-case hex digits (32 random bytes), a regular file of this user with no
// group or other bits. A missing or unusable file is (re)created through an
// exclusive 0600 temporary file; when two processes race to create it, the
// loser reads the winner's key. The key is never logged.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::agent_status {

inline constexpr std::string_view PORT_KEY_FILE_NAME = "agent-port.key";
inline constexpr std::size_t PORT_KEY_HEX_DIGITS = 64;
inline constexpr std::string_view PORT_KEY_UNAVAILABLE = "agent port key unavailable: ";

// The key kept in `folder` (created 0700 when missing), made when needed.
[[nodiscard]] Result<std::string, std::string> load_or_create_port_key(const std::filesystem::path& folder);
// The key of this user, in the platform's application data folder.
[[nodiscard]] Result<std::string, std::string> agent_port_key();

// A compact JSON object with the member "key" added last.
[[nodiscard]] std::string with_port_key(std::string_view compact_object, std::string_view key);
// The payload with this user's key, or "agent port key unavailable: {}".
[[nodiscard]] Result<std::string, std::string> keyed_payload(std::string_view compact_object);

}  // namespace vk::agent_status
