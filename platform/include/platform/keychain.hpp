#pragma once
// Generic passwords in the user's keychain, found by service and account.

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::platform {

enum class KeychainErrorKind { not_found, failure };

struct KeychainError {
    KeychainErrorKind kind = KeychainErrorKind::failure;
    // The keychain's own status code (errSecItemNotFound is -25300).
    std::int32_t status = 0;
    std::string message;

    [[nodiscard]] bool operator==(const KeychainError&) const = default;
};

inline constexpr std::int32_t KEYCHAIN_ITEM_NOT_FOUND = -25300;

class Keychain {
public:
    virtual ~Keychain() = default;
    virtual Result<std::string, KeychainError> get_generic_password(std::string_view service,
                                                                    std::string_view account) = 0;
    // Creates the item or replaces its value.
    virtual Result<void, KeychainError> set_generic_password(std::string_view service,
                                                             std::string_view account,
                                                             std::string_view password) = 0;
    virtual Result<void, KeychainError> delete_generic_password(std::string_view service,
                                                                std::string_view account) = 0;
};

}  // namespace vk::platform
