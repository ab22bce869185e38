#pragma once
// The sign-in view's commands: password login (with the unverified-address
// answer), the fixed-error login, registration with its e-mail code, and the
// password reset. A login or a verified registration is stored through
// persist_auth_success ("auth_success", hotkey listener restarted). No command
// trims or checks its arguments; texts go to the server as given.

#include "auth/api.hpp"
#include "auth/session/session.hpp"
#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/json_codec.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vk::auth {

inline constexpr std::string_view LOGIN_STATUS_SUCCESS = "success";
inline constexpr std::string_view LOGIN_STATUS_VERIFICATION_REQUIRED = "verification_required";
inline constexpr std::string_view CODE_EMAIL_UNVERIFIED = "email_unverified";
inline constexpr std::string_view REGISTER_CODE_SENT = "验证码已发送，请先完成邮箱验证";
inline constexpr std::string_view GOOGLE_LOGIN_CLOSED = "Google 登录暂未开放，请先使用邮箱注册或登录";

// {"status":"success","user":…} or {"status":"verification_required","email":…,"detail":…}.
struct PasswordLoginResult {
    std::string status;
    std::optional<UserInfo> user;
    std::optional<std::string> email;
    std::optional<std::string> detail;
    [[nodiscard]] bool operator==(const PasswordLoginResult&) const = default;

    [[nodiscard]] static PasswordLoginResult success(UserInfo user);
    [[nodiscard]] static PasswordLoginResult verification_required(std::string email, std::string detail);
};

inline auto describe(json::tag<PasswordLoginResult>) {
    using P = PasswordLoginResult;
    return json::record<P>("PasswordLoginResult", json::field("status", &P::status),
                           json::field("user", &P::user).omit_if_absent(),
                           json::field("email", &P::email).omit_if_absent(),
                           json::field("detail", &P::detail).omit_if_absent());
}

// The password login after the platform address was read: "email_unverified"
// is the verification-required answer with `email` as given; any other
// failure its message; a reply stored (persist_auth_success's text on failure).
[[nodiscard]] async::Task<Result<PasswordLoginResult, std::string>> password_login(StatePtr state, shell::App& app,
                                                                                  std::string platform_url,
                                                                                  std::string email,
                                                                                  std::string password);

// ---------------------------------------------------------------- commands

[[nodiscard]] async::Task<Result<PasswordLoginResult, std::string>> login_password(const ipc::CommandContext& ctx,
                                                                                  StatePtr state, std::string email,
                                                                                  std::string password);
// Every failure is the Auth error; an unverified address too.
[[nodiscard]] async::Task<Result<UserInfo, AppError>> login(const ipc::CommandContext& ctx, StatePtr state,
                                                           std::string email, std::string password);
[[nodiscard]] async::Task<Result<VerificationPendingResult, std::string>> start_email_registration(
    const ipc::CommandContext& ctx, StatePtr state, std::string email, std::string password,
    std::optional<std::string> nickname);
// Never succeeds: a started registration answers REGISTER_CODE_SENT.
[[nodiscard]] async::Task<Result<void, std::string>> register_account(const ipc::CommandContext& ctx, StatePtr state,
                                                                      std::string email, std::string password,
                                                                      std::optional<std::string> nickname);
[[nodiscard]] async::Task<Result<UserInfo, std::string>> verify_email_registration(const ipc::CommandContext& ctx,
                                                                                  StatePtr state, std::string email,
                                                                                  std::string code);
// These three answer the reply's "detail".
[[nodiscard]] async::Task<Result<std::string, std::string>> resend_verification_code(const ipc::CommandContext& ctx,
                                                                                    StatePtr state, std::string email);
[[nodiscard]] async::Task<Result<std::string, std::string>> start_password_reset(const ipc::CommandContext& ctx,
                                                                                StatePtr state, std::string email);
[[nodiscard]] async::Task<Result<std::string, std::string>> complete_password_reset(const ipc::CommandContext& ctx,
                                                                                   StatePtr state, std::string email,
                                                                                   std::string code,
                                                                                   std::string new_password);
[[nodiscard]] async::Task<Result<void, std::string>> login_with_google(const ipc::CommandContext& ctx);

}  // namespace vk::auth
