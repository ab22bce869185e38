#pragma once
// The remembered login password: one keychain item of the service
// "Vellumkey" per normalised e-mail address (the session tokens' accounts hold
// no "@", so an address must), the hint the sign-in view reads, saving and
// clearing it inside the configuration write protocol, and the login with the
// saved password. "config.json" keeps only "remembered_login_email" and
// "remember_login_password".

#include "auth/session/login.hpp"
#include "auth/session/session.hpp"
#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "ipc/context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vk::auth {

inline constexpr std::string_view SAVED_LOGIN_SERVICE = "Vellumkey";
inline constexpr std::string_view INVALID_EMAIL = "请输入有效邮箱地址";
inline constexpr std::string_view EMPTY_PASSWORD = "密码不能为空";
inline constexpr std::string_view KEYCHAIN_SAVE_FAILED = "保存密码到系统凭据失败: ";
inline constexpr std::string_view KEYCHAIN_READ_FAILED = "读取系统凭据失败: ";
inline constexpr std::string_view SAVED_PASSWORD_MISSING = "未找到本机保存的密码，请重新输入密码";

// Unicode white space trimmed at both ends (blank: none), then A–Z lowered;
// everything else as it is.
[[nodiscard]] std::optional<std::string> normalize_saved_login_email(std::string_view email);

// The keychain account of an address: its normalised form, which must hold
// an "@"; otherwise INVALID_EMAIL and the keychain is not touched.
[[nodiscard]] Result<std::string, std::string> saved_login_entry(std::string_view email);
// The normalised address; INVALID_EMAIL, EMPTY_PASSWORD (a password of
// spaces is kept as typed), or KEYCHAIN_SAVE_FAILED + the keychain's text.
[[nodiscard]] Result<std::string, std::string> save_password_to_keyring(std::string_view email,
                                                                       std::string_view password);
// A blank address or one without "@" has nothing to delete; a missing item
// counts as deleted; other failures KEYCHAIN_CLEAR_FAILED + the keychain's text.
[[nodiscard]] Result<void, std::string> delete_password_from_keyring(std::string_view email);

struct SavedLoginHint {
    std::optional<std::string> email;
    bool has_password = false;
    bool remember_password_enabled = false;
    [[nodiscard]] bool operator==(const SavedLoginHint&) const = default;
};

inline auto describe(json::tag<SavedLoginHint>) {
    using H = SavedLoginHint;
    return json::record<H>("SavedLoginHint", json::field("email", &H::email),
                           json::field("has_password", &H::has_password),
                           json::field("remember_password_enabled", &H::remember_password_enabled));
}

// From the configuration alone; the keychain is not asked.
[[nodiscard]] SavedLoginHint saved_login_hint_of(const config::AppConfig& config);
[[nodiscard]] SavedLoginHint get_saved_login_hint();

// ---------------------------------------------------------------- commands

[[nodiscard]] SavedLoginHint get_saved_login_hint_command(const ipc::CommandContext& ctx);
// The errors are the AppError's display text ("auth: …", "config: …"). A
// failure leaves "config.json" and the keychain items as they were.
[[nodiscard]] async::Task<Result<SavedLoginHint, std::string>> save_login_password(const ipc::CommandContext& ctx,
                                                                                  StatePtr state, std::string email,
                                                                                  std::string password);
[[nodiscard]] async::Task<Result<SavedLoginHint, std::string>> clear_saved_login_password(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> email);
// The password login with the stored password; a missing item switches
// remembering off for that address.
[[nodiscard]] async::Task<Result<PasswordLoginResult, std::string>> login_with_saved_password(
    const ipc::CommandContext& ctx, StatePtr state, std::string email);

}  // namespace vk::auth
