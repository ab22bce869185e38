/*
 * Commands for the user's dictionary: read, export, save, import, and pull from the platform. A
 * write goes to local storage first. The parsed word list is then installed into the in-process
 * dictionary through update_dictionary_for_future_sessions, and, when a token is present, the
 * words are uploaded to the platform. The access token and platform URL are copied out under their
 * locks before any co_await, so no lock is held across a suspension. Saving reports a failed
 * snapshot refresh or upload in its result instead of failing, import fails on a failed refresh,
 * and every command only logs a failed upload.
 */
#include "data/dictionary_commands.hpp"

#include "base/async/task.hpp"
#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "base/text/text.hpp"
#include "config/save.hpp"
#include "platform_api/hotwords.hpp"
#include "state/app_state.hpp"
#include "storage/dictionary.hpp"
#include "storage/user_file.hpp"

#include <optional>
#include <utility>

namespace vk::data {

namespace {

std::string lock_text(const Error& e) { return e.text; }

// The access token, copied out under its lock.
Result<std::optional<std::string>, std::string> copy_token(const state::AppState& state) {
    auto guard = sync::safe_lock(state.auth->access_token);
    if (!guard) return std::unexpected(lock_text(guard.error()));
    return **guard;
}

Result<std::string, std::string> copy_platform_url(const state::AppState& state) {
    auto guard = sync::safe_lock(state.platform->platform_url);
    if (!guard) return std::unexpected(lock_text(guard.error()));
    return **guard;
}

// Joins with newlines and no trailing one: {"a", "b"} gives "a\nb", and an empty list gives "".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += '\n';
        out += words[i];
    }
    return out;
}

}  // namespace

// Returns the revision from replace_words; a lock failure becomes a config error.
Result<std::uint64_t, AppError> update_dictionary_for_future_sessions(state::AppState& state,
                                                                      std::vector<std::string> words) {
    auto guard = sync::safe_lock(state.user_settings->dictionary);
    if (!guard) return std::unexpected(AppError::config(guard.error().text));
    return (*guard)->replace_words(std::move(words));
}

std::string get_dictionary(const ipc::CommandContext&) { return storage::load_dictionary_text(); }

Result<std::string, FileCommandError> export_dictionary(const ipc::CommandContext&, std::string path) {
    const std::string text = storage::load_dictionary_text();
    auto content = [&text](fs::File& file) { return file.write_all(text); };
    // MissingFolder::refuse makes the export fail rather than create a missing folder; on success
    // the caller gets the path back.
    if (auto written = storage::write_user_file(path, content, storage::MissingFolder::refuse, config::get_app_data_dir());
        !written) {
        return fail(export_failed(written.error()));
    }
    return path;
}

async::Task<Result<DictionarySaveResult, AppError>> save_dictionary(const ipc::CommandContext&, StatePtr state,
                                                                    std::string text) {
    // The local save comes first; if it fails, nothing else runs.
    if (auto saved = storage::save_dictionary_text(text); !saved) {
        co_return std::unexpected(AppError::config(saved.error().text));
    }
    std::vector<std::string> words = storage::parse_dictionary_words(text);
    const std::size_t count = words.size();
    // words is passed by value, so this call takes a copy and words stays intact for the upload
    // below.
    auto installed = update_dictionary_for_future_sessions(*state, words);
    if (installed) {
        VK_LOG_INFO("📖 词库已保存，将从下次录音生效: revision={}, user_words_count={}", *installed, count);
    } else {
        VK_LOG_ERROR("词库已写入本机，但未能刷新当前进程的词库快照: {}", installed.error().display_text());
    }

    DictionarySaveResult result;
    // Once the local save has succeeded, a token lock failure is only reported as a failed cloud
    // sync; the save itself still stands.
    auto token = copy_token(*state);
    if (!token) {
        VK_LOG_ERROR("词库本机保存成功，但读取登录状态失败: {}", token.error());
        result.cloud_sync = DictionaryCloudSyncStatus::failed;
        co_return result;
    }
    // Not signed in is a normal outcome: the cloud sync is marked skipped, not failed.
    if (!*token) {
        result.cloud_sync = DictionaryCloudSyncStatus::skipped_not_signed_in;
        co_return result;
    }
    auto url = copy_platform_url(*state);
    if (!url) {
        VK_LOG_ERROR("词库本机保存成功，但读取平台地址失败: {}", url.error());
        result.cloud_sync = DictionaryCloudSyncStatus::failed;
        co_return result;
    }
    auto upload = platform_api::sync_hotwords_to_platform(std::move(*url), std::move(**token), std::move(words));
    auto uploaded = co_await std::move(upload);
    if (uploaded) {
        result.cloud_sync = DictionaryCloudSyncStatus::synced;
    } else {
        VK_LOG_WARN("词库已保存到本机，但云同步失败: {}", uploaded.error());
        result.cloud_sync = DictionaryCloudSyncStatus::failed;
    }
    co_return result;
}

async::Task<Result<std::string, FileCommandError>> import_dictionary(const ipc::CommandContext&, StatePtr state,
                                                                     std::string path) {
    // The read is bounded by MAX_IMPORT_BYTES before anything is saved.
    auto bytes = storage::read_user_text_file(path, MAX_IMPORT_BYTES);
    if (!bytes) co_return std::unexpected(import_failed(bytes.error()));
    std::string text = std::move(*bytes);
    // The file is saved before the token and URL are read, so a lock error below returns a failure
    // after the dictionary has already been replaced on disk.
    if (auto saved = storage::save_dictionary_text(text); !saved) {
        co_return std::unexpected(AppError::config(saved.error().text));
    }
    auto token = copy_token(*state);
    if (!token) co_return std::unexpected(AppError::config(std::move(token.error())));
    auto url = copy_platform_url(*state);
    if (!url) co_return std::unexpected(AppError::config(std::move(url.error())));

    std::vector<std::string> words = storage::parse_dictionary_words(text);
    auto installed = update_dictionary_for_future_sessions(*state, words);
    // Unlike save_dictionary, import fails when the in-process snapshot cannot be refreshed.
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    VK_LOG_INFO("📖 词库已导入，将从下次录音生效: revision={}, user_words_count={}", *installed, words.size());

    // Without a token there is no upload; the imported text is still returned.
    if (*token) {
        auto upload = platform_api::sync_hotwords_to_platform(std::move(*url), std::move(**token), std::move(words));
        auto uploaded = co_await std::move(upload);
        if (!uploaded) VK_LOG_WARN("导入后同步平台失败: {}", uploaded.error());
    }
    co_return text;
}

async::Task<Result<std::string, AppError>> load_dictionary_from_platform(const ipc::CommandContext&, StatePtr state) {
    auto token = copy_token(*state);
    if (!token) co_return std::unexpected(AppError::config(std::move(token.error())));
    auto url = copy_platform_url(*state);
    if (!url) co_return std::unexpected(AppError::config(std::move(url.error())));
    // Lock errors are checked before sign-in, and being signed out is an auth error, not a config
    // error.
    if (!*token) co_return std::unexpected(AppError::auth(std::string(NOT_SIGNED_IN)));

    auto fetch = platform_api::fetch_hotwords_from_platform(*url, **token);
    auto fetched = co_await std::move(fetch);
    if (!fetched) {
        VK_LOG_WARN("拉取平台词库失败: {}", fetched.error());
        co_return std::unexpected(AppError::network(std::move(fetched.error())));
    }
    std::vector<std::string> platform_words = std::move(*fetched);

    // A list of blank texts only would wipe the dictionary with nothing: it
    // counts as an empty list.
    bool any_word = false;
    // Example: {"", "  "} leaves any_word false, so the platform list counts as empty.
    for (const std::string& w : platform_words) any_word = any_word || !text::trim(w).empty();

    if (any_word) {
        std::string text = joined(platform_words);
        if (auto saved = storage::save_dictionary_text(text); !saved) {
            co_return std::unexpected(AppError::config(saved.error().text));
        }
        // The count is taken before the words are moved into the update call.
        const std::size_t count = platform_words.size();
        auto installed = update_dictionary_for_future_sessions(*state, std::move(platform_words));
        if (!installed) co_return std::unexpected(std::move(installed.error()));
        VK_LOG_INFO("📖 平台词库已更新，将从下次录音生效: revision={}, user_words_count={}", *installed, count);
        co_return text;
    }

    // With an empty platform list, the local dictionary is reinstalled and, if it has words,
    // pushed to the platform; the local text is returned either way.
    std::string local = storage::load_dictionary_text();
    std::vector<std::string> words = storage::parse_dictionary_words(local);
    auto installed = update_dictionary_for_future_sessions(*state, words);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    // No local words means nothing to upload.
    if (words.empty()) co_return local;
    auto upload = platform_api::sync_hotwords_to_platform(std::move(*url), std::move(**token), std::move(words));
    auto uploaded = co_await std::move(upload);
    if (uploaded) {
        VK_LOG_INFO("平台词库为空，已将本地词库同步到平台");
    } else {
        VK_LOG_WARN("平台词库为空，尝试同步本地词库失败: {}", uploaded.error());
    }
    co_return local;
}

}  // namespace vk::data
