/*
 * An in-memory store of generic passwords, keyed by the (service, account) pair and guarded by one
 * mutex. The get, set and delete calls first ask the fault rules, under "keychain.get",
 * "keychain.set" and "keychain.delete" with the account as subject; a matching rule fails the call
 * with a simulated-failure error before the store is read or changed. put, peek and size skip the
 * fault rules, so scripting and inspecting the store never fail. get and delete answer not_found
 * for a missing pair, while set inserts or overwrites.
 */
#include "platform/sim/world.hpp"

namespace vk::platform::sim {

namespace {
KeychainError simulated_failure(std::string text) {
    return KeychainError{KeychainErrorKind::failure, KEYCHAIN_SIMULATED_FAILURE, std::move(text)};
}
KeychainError not_found() {
    return KeychainError{KeychainErrorKind::not_found, KEYCHAIN_ITEM_NOT_FOUND,
                         "The specified item could not be found in the keychain."};
}
}  // namespace

Result<std::string, KeychainError> KeychainSim::get_generic_password(std::string_view service,
                                                                     std::string_view account) {
    // The fault check comes before the lock and lookup, so a matching rule fails the call even
    // when the item exists.
    if (auto failure = m_faults.check("keychain.get", account)) return fail(simulated_failure(*failure));
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(std::pair{std::string(service), std::string(account)});
    if (it == m_items.end()) return fail(not_found());
    return it->second;
}

Result<void, KeychainError> KeychainSim::set_generic_password(std::string_view service, std::string_view account,
                                                              std::string_view password) {
    if (auto failure = m_faults.check("keychain.set", account)) return fail(simulated_failure(*failure));
    std::lock_guard lock(m_mutex);
    // operator[] inserts a missing pair or overwrites an existing one, so set has no not-found
    // case.
    m_items[std::pair{std::string(service), std::string(account)}] = std::string(password);
    return {};
}

Result<void, KeychainError> KeychainSim::delete_generic_password(std::string_view service,
                                                                 std::string_view account) {
    if (auto failure = m_faults.check("keychain.delete", account)) return fail(simulated_failure(*failure));
    std::lock_guard lock(m_mutex);
    // erase returns how many entries it removed; 0 means the pair was absent, which is reported as
    // not_found.
    if (m_items.erase(std::pair{std::string(service), std::string(account)}) == 0) return fail(not_found());
    return {};
}

// No fault check here, unlike set_generic_password, so loading a world file cannot hit a scripted
// failure.
void KeychainSim::put(std::string service, std::string account, std::string password) {
    std::lock_guard lock(m_mutex);
    m_items[std::pair{std::move(service), std::move(account)}] = std::move(password);
}

std::optional<std::string> KeychainSim::peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(std::pair{std::string(service), std::string(account)});
    if (it == m_items.end()) return std::nullopt;
    return it->second;
}

std::size_t KeychainSim::size() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

}  // namespace vk::platform::sim
