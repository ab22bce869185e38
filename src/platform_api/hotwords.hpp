#pragma once
// The user's hotwords on the platform ("/api/hotwords/mine", the access token
// as bearer): the upload replaces the account's list with the cleaned local
// words, the fetch reads the user's own entries back. Every failure is a text
// for the dictionary's messages; nothing is retried, logged or cached. The
// address follows the account's credentials rule: the token goes only to an
// address the settings accept.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform_api {

inline constexpr std::string_view PATH_HOTWORDS = "/api/hotwords/mine";
inline constexpr std::size_t MAX_WORD_CHARS = 64;
inline constexpr std::size_t MAX_WORDS = 500;
inline constexpr std::int64_t WORD_WEIGHT = 5;

inline constexpr std::string_view SYNC_FAILED = "同步失败";
inline constexpr std::string_view SYNC_FAILED_PREFIX = "同步失败: ";
inline constexpr std::string_view FETCH_FAILED_PREFIX = "拉取失败: ";
inline constexpr std::string_view RELOGIN_REQUIRED = "登录信息异常，请重新登录";
// When libcurl cannot be opened (the technical text is logged).
inline constexpr std::string_view HTTP_LIBRARY_MISSING = "这台电脑缺少网络连接组件，无法同步词库。请重新安装 App 后重试。";

// Trimmed of Unicode white space, blanks skipped, cut to 64 scalar values,
// later equal texts skipped (case-sensitive), at most 500, in order.
[[nodiscard]] std::vector<std::string> prepare_words(const std::vector<std::string>& words);

// A detail about the token's payload or a missing field asks for a new login.
[[nodiscard]] std::string map_detail_error(std::string_view detail);

// PUT {"items":[{"text":…,"weight":5},…]} (an empty list is sent too); the
// count the platform stored, or the failure's text.
[[nodiscard]] async::Task<Result<std::uint64_t, std::string>> sync_hotwords_to_platform(
    std::string platform_url, std::string access_token, std::vector<std::string> words);

// GET; the texts whose "source" is absent, null or "user", as listed.
[[nodiscard]] async::Task<Result<std::vector<std::string>, std::string>> fetch_hotwords_from_platform(
    std::string platform_url, std::string access_token);

}  // namespace vk::platform_api
