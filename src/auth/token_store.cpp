/*
 * Wraps the keychain's generic-password calls for the two session items. On a read a missing item
 * becomes an absent value, on a delete it counts as success, and every other failure becomes its
 * message text. Storing writes the access item and then the refresh item, and stops at the first
 * failure; clearing and restoring try both items and answer the first failure. At start-up
 * load_session_tokens chooses between the keychain items and the file's legacy values, moves
 * legacy values into the keychain, and reports whether the file must lose its legacy keys, which
 * drop_legacy_tokens_from_config then rewrites.
 */
#include "auth/token_store.hpp"

#include "base/log/log.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "platform/keychain.hpp"
#include "platform/platform.hpp"

namespace vk::auth {

namespace {

using platform::KeychainErrorKind;

// There are three outcomes: a value, none (not found), or the keychain's error text.
Result<std::optional<std::string>, std::string> read_item(std::string_view account) {
    auto item = platform::keychain().get_generic_password(TOKEN_KEYCHAIN_SERVICE, account);
    if (item) return std::optional<std::string>(std::move(*item));
    if (item.error().kind == KeychainErrorKind::not_found) return std::optional<std::string>();
    return std::unexpected(std::move(item).error().message);
}

Result<void, std::string> set_item(std::string_view account, std::string_view value) {
    auto r = platform::keychain().set_generic_password(TOKEN_KEYCHAIN_SERVICE, account, value);
    if (!r) return std::unexpected(std::move(r).error().message);
    return {};
}

Result<void, std::string> delete_item(std::string_view account) {
    auto r = platform::keychain().delete_generic_password(TOKEN_KEYCHAIN_SERVICE, account);
    // Deleting an item that is already gone succeeds, so clearing twice is harmless.
    if (!r && r.error().kind != KeychainErrorKind::not_found) return std::unexpected(std::move(r).error().message);
    return {};
}

// Both results are computed before this call, so both operations have already run; the answer is
// `a` when it failed, otherwise `b`.
Result<void, std::string> first_failure(Result<void, std::string> a, Result<void, std::string> b) {
    return !a ? a : b;
}

}  // namespace

Result<void, std::string> store_session_tokens(std::string_view access_token, std::string_view refresh_token) {
    // If the access write fails, the refresh item is not touched. If the refresh write fails, the
    // access item already holds the new value.
    VK_TRY(set_item(ACCESS_TOKEN_ACCOUNT, access_token));
    return set_item(REFRESH_TOKEN_ACCOUNT, refresh_token);
}

Result<void, std::string> clear_session_tokens() {
    // Both deletions run before the results are combined, so a failed first deletion does not skip
    // the second.
    auto access = delete_item(ACCESS_TOKEN_ACCOUNT);
    auto refresh = delete_item(REFRESH_TOKEN_ACCOUNT);
    return first_failure(std::move(access), std::move(refresh));
}

Result<SessionTokens, std::string> read_session_tokens() {
    SessionTokens out;
    // VK_TRY returns early, so a failed access read skips the refresh read.
    out.access_token = VK_TRY(read_item(ACCESS_TOKEN_ACCOUNT));
    out.refresh_token = VK_TRY(read_item(REFRESH_TOKEN_ACCOUNT));
    return out;
}

Result<void, std::string> restore_session_tokens(const SessionTokens& tokens) {
    auto one = [](std::string_view account, const std::optional<std::string>& value) {
        // An absent value deletes the item, which brings back a state where that item did not
        // exist.
        return value ? set_item(account, *value) : delete_item(account);
    };
    auto access = one(ACCESS_TOKEN_ACCOUNT, tokens.access_token);
    auto refresh = one(REFRESH_TOKEN_ACCOUNT, tokens.refresh_token);
    return first_failure(std::move(access), std::move(refresh));
}

LoadedSessionTokens load_session_tokens(bool user_present, std::optional<std::string> legacy_access,
                                        std::optional<std::string> legacy_refresh) {
    const bool had_legacy = legacy_access.has_value() || legacy_refresh.has_value();
    LoadedSessionTokens out;
    if (!user_present) {
        if (auto r = clear_session_tokens(); !r) VK_LOG_WARN(LOG_CLEAR_TOKENS_FAILED, r.error());
        // The legacy keys are dropped whenever any were present, even if clearing the items
        // failed.
        out.drop_legacy_keys = had_legacy;
        return out;
    }
    // A read failure is logged and treated as missing, so start-up goes on without that token.
    auto read = [](std::string_view account) -> std::optional<std::string> {
        auto item = read_item(account);
        if (item) return std::move(*item);
        VK_LOG_WARN(LOG_READ_TOKEN_FAILED, item.error());
        return std::nullopt;
    };
    out.tokens.access_token = read(ACCESS_TOKEN_ACCOUNT);
    out.tokens.refresh_token = read(REFRESH_TOKEN_ACCOUNT);
    // Any item in the keychain wins. For example, with only a refresh item in the keychain and
    // both keys in the file, the tokens are {none, the item} and the legacy keys are dropped.
    if (out.tokens.access_token || out.tokens.refresh_token) {
        // The items are the session; the file's copies are stale.
        out.drop_legacy_keys = had_legacy;
        return out;
    }
    // With nothing in the keychain and nothing in the file, there is no session and nothing to
    // drop.
    if (!had_legacy) return out;
    out.tokens = SessionTokens{std::move(legacy_access), std::move(legacy_refresh)};
    Result<void, std::string> moved;
    // Only the legacy values that are present are written. The else branch runs only when just the
    // refresh value exists, because had_legacy is true and there is no access value.
    if (out.tokens.access_token && out.tokens.refresh_token) {
        moved = store_session_tokens(*out.tokens.access_token, *out.tokens.refresh_token);
    } else if (out.tokens.access_token) {
        moved = set_item(ACCESS_TOKEN_ACCOUNT, *out.tokens.access_token);
    } else {
        moved = set_item(REFRESH_TOKEN_ACCOUNT, *out.tokens.refresh_token);
    }
    // drop_legacy_keys stays false, so the file keeps its values and nothing is lost.
    if (!moved) {
        // The file keeps the only copy until a later save.
        VK_LOG_WARN(LOG_MOVE_LEGACY_FAILED, moved.error());
        return out;
    }
    out.drop_legacy_keys = true;
    return out;
}

void drop_legacy_tokens_from_config(const fs::Path& path) {
    auto loaded = config::load_config_from_path_with_migration_writer(path, config::WriteBackFailure::tolerate,
                                                                     config::KeychainFailure::leave_unknown);
    if (!loaded) {
        VK_LOG_WARN(LOG_LEGACY_WRITE_BACK_FAILED, loaded.error().text);
        return;
    }
    // When neither key is present, nothing is written.
    if (!loaded->config.jwt_token && !loaded->config.refresh_token) return;
    // The writer never writes the two keys, so writing the record back drops them.
    loaded->config.jwt_token.reset();
    loaded->config.refresh_token.reset();
    if (auto r = config::write_back_config(path, *loaded); !r) VK_LOG_WARN(LOG_LEGACY_WRITE_BACK_FAILED, r.error().text);
}

}  // namespace vk::auth
