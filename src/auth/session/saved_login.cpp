/*
 * Manages the remembered login address in the config and its password in the platform keychain
 * under SAVED_LOGIN_SERVICE, keyed by the normalized address. Save and clear run inside one
 * settings update. The mutate lambda changes the config and fills a shared Plan, before_save does
 * the keychain writes just before the config is written, and on_save_failure puts back the
 * keychain items recorded as PreviousItem. login_with_saved_password reads the item and hands it
 * to password_login, and turns remembering off when the item is gone. Addresses are trimmed and
 * lower-cased in ASCII only, and a keychain account must contain '@'.
 */
#include "auth/session/saved_login.hpp"

#include "auth/session/messages.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "config/load.hpp"
#include "platform/keychain.hpp"
#include "platform/platform.hpp"
#include "settings/service.hpp"

#include <memory>
#include <utility>

namespace vk::auth {

namespace {

using platform::KeychainErrorKind;

// An item's value before a change, to put back when a later step fails.
struct PreviousItem {
    std::string account;
    std::optional<std::string> value;  // none: there was no item
};

// A not_found error becomes a PreviousItem without a value, so put_back later deletes instead of
// restoring; any other keychain error fails the step.
Result<PreviousItem, std::string> read_previous(const std::string& account) {
    auto item = platform::keychain().get_generic_password(SAVED_LOGIN_SERVICE, account);
    if (item) return PreviousItem{account, std::move(*item)};
    if (item.error().kind == KeychainErrorKind::not_found) return PreviousItem{account, std::nullopt};
    return std::unexpected(std::string(KEYCHAIN_ACCESS_FAILED) + item.error().message);
}

// Restores the old value or deletes the item. not_found on a delete already matches the old state
// and is ignored; other failures are only logged.
void put_back(const PreviousItem& previous) {
    auto& keychain = platform::keychain();
    auto r = previous.value ? keychain.set_generic_password(SAVED_LOGIN_SERVICE, previous.account, *previous.value)
                            : keychain.delete_generic_password(SAVED_LOGIN_SERVICE, previous.account);
    if (!r && r.error().kind != KeychainErrorKind::not_found) {
        VK_LOG_WARN("⚠️ 恢复已保存密码失败: {}", r.error().message);
    }
}

// The config's address, normalized like the argument, so comparisons ignore case and surrounding
// spaces.
std::optional<std::string> configured_address(const config::AppConfig& c) {
    return c.remembered_login_email ? normalize_saved_login_email(*c.remembered_login_email) : std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_saved_login_email(std::string_view email) {
    std::string out(text::trim(email));
    if (out.empty()) return std::nullopt;
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

Result<std::string, std::string> saved_login_entry(std::string_view email) {
    auto account = normalize_saved_login_email(email);
    // The '@' check is the only format test: "bob" is rejected with INVALID_EMAIL, while "a@" is
    // accepted.
    if (!account || account->find('@') == std::string::npos) return std::unexpected(std::string(INVALID_EMAIL));
    return std::move(*account);
}

Result<std::string, std::string> save_password_to_keyring(std::string_view email, std::string_view password) {
    if (!normalize_saved_login_email(email)) return std::unexpected(std::string(INVALID_EMAIL));
    if (password.empty()) return std::unexpected(std::string(EMPTY_PASSWORD));
    auto account = saved_login_entry(email);
    if (!account) return std::unexpected(std::move(account).error());
    // Written under the normalized account, which is also what is returned.
    auto r = platform::keychain().set_generic_password(SAVED_LOGIN_SERVICE, *account, password);
    if (!r) return std::unexpected(std::string(KEYCHAIN_SAVE_FAILED) + r.error().message);
    return std::move(*account);
}

Result<void, std::string> delete_password_from_keyring(std::string_view email) {
    auto account = saved_login_entry(email);
    // An address that can't form an entry counts as nothing to delete and succeeds; a missing item
    // also succeeds.
    if (!account) return {};
    auto r = platform::keychain().delete_generic_password(SAVED_LOGIN_SERVICE, *account);
    if (!r && r.error().kind != KeychainErrorKind::not_found) {
        return std::unexpected(std::string(KEYCHAIN_CLEAR_FAILED) + r.error().message);
    }
    return {};
}

SavedLoginHint saved_login_hint_of(const config::AppConfig& config) {
    SavedLoginHint hint;
    hint.email = configured_address(config);
    // has_password follows only the config flag and address, without consulting the keychain;
    // remember_password_enabled always equals it.
    hint.has_password = config.remember_login_password && hint.email.has_value();
    hint.remember_password_enabled = hint.has_password;
    return hint;
}

// Loads the config on each call instead of reading the app state.
SavedLoginHint get_saved_login_hint() { return saved_login_hint_of(config::load_config()); }

SavedLoginHint get_saved_login_hint_command(const ipc::CommandContext&) { return get_saved_login_hint(); }

// The keychain work runs right before the save, under the write lock: a
// failure before it or of the save itself leaves the items as they were.
async::Task<Result<SavedLoginHint, std::string>> save_login_password(const ipc::CommandContext&, StatePtr state,
                                                                    std::string email, std::string password) {
    // Filled by mutate and before_save, then read by on_save_failure; make_shared lets all three
    // separate lambdas share it.
    struct Plan {
        std::string account;
        std::optional<std::string> old_account;
        std::optional<PreviousItem> previous;
        std::optional<PreviousItem> old_previous;
    };
    auto plan = std::make_shared<Plan>();
    // Validation runs inside the update, so a bad address or an empty password aborts before any
    // keychain change.
    auto mutate = [plan, email, password](config::AppConfig& c) -> Result<SavedLoginHint, AppError> {
        if (!normalize_saved_login_email(email)) return std::unexpected(AppError::auth(std::string(INVALID_EMAIL)));
        if (password.empty()) return std::unexpected(AppError::auth(std::string(EMPTY_PASSWORD)));
        auto account = saved_login_entry(email);
        if (!account) return std::unexpected(AppError::auth(std::move(account).error()));
        plan->account = *account;
        // A different, previously remembered address is recorded so that its item can be removed
        // once the new one is written.
        if (auto old = configured_address(c); old && *old != *account) plan->old_account = *old;
        c.remembered_login_email = *account;
        c.remember_login_password = true;
        return saved_login_hint_of(c);
    };
    settings::ConfigHooks hooks;
    hooks.before_save = [plan, password](const config::AppConfig&) -> Result<void, AppError> {
        auto previous = read_previous(plan->account);
        if (!previous) return std::unexpected(AppError::auth(std::move(previous).error()));
        plan->previous = std::move(*previous);
        // The new password is written before the old address's item is deleted. If that delete
        // fails, the new account's previous item is put back and the save is aborted.
        if (auto saved = save_password_to_keyring(plan->account, password); !saved) {
            return std::unexpected(AppError::auth(std::move(saved).error()));
        }
        if (plan->old_account) {
            if (auto old = saved_login_entry(*plan->old_account)) {
                if (auto value = read_previous(*old)) plan->old_previous = std::move(*value);
            }
            if (auto deleted = delete_password_from_keyring(*plan->old_account); !deleted) {
                put_back(*plan->previous);
                return std::unexpected(AppError::auth(std::move(deleted).error()));
            }
        }
        return {};
    };
    hooks.on_save_failure = [plan](const config::AppConfig&) {
        if (plan->previous) put_back(*plan->previous);
        // The old account's item is put back only if it had a value; when it had none, there is
        // nothing to recreate.
        if (plan->old_previous && plan->old_previous->value) put_back(*plan->old_previous);
    };
    auto update = settings::try_persist_config_update(std::move(state), std::move(mutate), std::move(hooks));
    auto saved = co_await std::move(update);
    if (!saved) co_return std::unexpected(saved.error().display_text());
    co_return std::move(saved->value);
}

async::Task<Result<SavedLoginHint, std::string>> clear_saved_login_password(const ipc::CommandContext&, StatePtr state,
                                                                           std::optional<std::string> email) {
    struct Plan {
        std::optional<std::string> address;
        std::optional<PreviousItem> previous;
    };
    auto plan = std::make_shared<Plan>();
    auto mutate = [plan, email](config::AppConfig& c) -> Result<SavedLoginHint, AppError> {
        const auto argument = email ? normalize_saved_login_email(*email) : std::nullopt;
        const auto configured = configured_address(c);
        plan->address = argument ? argument : configured;
        if (!argument || configured == plan->address) {
            c.remembered_login_email.reset();
            c.remember_login_password = false;
        }
        return saved_login_hint_of(c);
    };
    settings::ConfigHooks hooks;
    hooks.before_save = [plan](const config::AppConfig&) -> Result<void, AppError> {
        // Nothing is remembered and no email was given, so there is no keychain work.
        if (!plan->address) return {};
        if (auto account = saved_login_entry(*plan->address)) {
            if (auto previous = read_previous(*account)) plan->previous = std::move(*previous);
        }
        if (auto deleted = delete_password_from_keyring(*plan->address); !deleted) {
            return std::unexpected(AppError::auth(std::move(deleted).error()));
        }
        return {};
    };
    hooks.on_save_failure = [plan](const config::AppConfig&) {
        // A deleted item is recreated only if it had a value before.
        if (plan->previous && plan->previous->value) put_back(*plan->previous);
    };
    auto update = settings::try_persist_config_update(std::move(state), std::move(mutate), std::move(hooks));
    auto saved = co_await std::move(update);
    if (!saved) co_return std::unexpected(saved.error().display_text());
    co_return std::move(saved->value);
}

async::Task<Result<PasswordLoginResult, std::string>> login_with_saved_password(const ipc::CommandContext& ctx,
                                                                               StatePtr state, std::string email) {
    auto account = saved_login_entry(email);
    if (!account) co_return std::unexpected(std::move(account).error());
    // The normalized account is used both to read the item and as the login address sent to the
    // server.
    auto item = platform::keychain().get_generic_password(SAVED_LOGIN_SERVICE, *account);
    if (!item) {
        if (item.error().kind != KeychainErrorKind::not_found) {
            co_return std::unexpected(std::string(KEYCHAIN_READ_FAILED) + item.error().message);
        }
        // The page offers the password field next time.
        auto forget = settings::persist_config_update(state, [address = *account](config::AppConfig& c) {
            // Remembering is turned off only if the config still names this address; a failure of
            // that update is only logged, and the answer stays SAVED_PASSWORD_MISSING.
            if (configured_address(c) == address) {
                c.remembered_login_email.reset();
                c.remember_login_password = false;
            }
        });
        auto forgotten = co_await std::move(forget);
        if (!forgotten) VK_LOG_WARN("⚠️ 关闭密码记忆失败: {}", forgotten.error().display_text());
        co_return std::unexpected(std::string(SAVED_PASSWORD_MISSING));
    }
    VK_LOG_INFO("🔑 使用已保存密码登录: {}", *account);
    // The platform address is read only after the keychain lookup has succeeded.
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(std::move(platform_url).error());
    auto flow = password_login(std::move(state), ctx.application(), std::move(*platform_url), std::move(*account),
                               std::move(*item));
    co_return co_await std::move(flow);
}

}  // namespace vk::auth
