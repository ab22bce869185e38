#pragma once
// The main page's dictionary commands and the reconciliation of the local
// dictionary with the signed-in user's copy on the platform. Saving and
// importing write "dictionary.json", install the words for every recording
// started afterwards and upload them when a user is signed in; loading from
// the platform makes the account's list the local dictionary, or uploads the
// local words when the account has none. get_dictionary and export_dictionary
// run inline; the others are tasks that await only the HTTP requests. No lock
// is held across a wait: the token and the address are copied out first.

#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "data/file_errors.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vk::state {
class AppState;
}

namespace vk::data {

using error::AppError;

inline constexpr std::string_view NOT_SIGNED_IN = "未登录";

enum class DictionaryCloudSyncStatus : std::uint8_t { synced, skipped_not_signed_in, failed };

inline auto describe(json::tag<DictionaryCloudSyncStatus>) {
    using S = DictionaryCloudSyncStatus;
    return json::enumeration<S>(
        {{"synced", S::synced}, {"skipped_not_signed_in", S::skipped_not_signed_in}, {"failed", S::failed}});
}

struct DictionarySaveResult {
    // A failed local write is an error reply instead, so always true.
    bool local_saved = true;
    DictionaryCloudSyncStatus cloud_sync = DictionaryCloudSyncStatus::skipped_not_signed_in;
    [[nodiscard]] bool operator==(const DictionarySaveResult&) const = default;
};

inline auto describe(json::tag<DictionarySaveResult>) {
    using R = DictionarySaveResult;
    return json::record<R>("DictionarySaveResult", json::field("local_saved", &R::local_saved),
                           json::field("cloud_sync", &R::cloud_sync));
}

// Installs the words for sessions started from now on (the held list and its
// revision stay for an equal list); the revision in force. A poisoned lock is
// a Config error and changes nothing.
[[nodiscard]] Result<std::uint64_t, AppError> update_dictionary_for_future_sessions(state::AppState& state,
                                                                                   std::vector<std::string> words);

using StatePtr = std::shared_ptr<state::AppState>;

// The stored text (empty when there is none).
[[nodiscard]] std::string get_dictionary(const ipc::CommandContext& ctx);
// Writes the stored text, raw, to the chosen path, whole or not at all (its
// folder must exist); replies with the path.
[[nodiscard]] Result<std::string, FileCommandError> export_dictionary(const ipc::CommandContext& ctx,
                                                                      std::string path);

[[nodiscard]] async::Task<Result<DictionarySaveResult, AppError>> save_dictionary(const ipc::CommandContext& ctx,
                                                                                 StatePtr state, std::string text);
// A word list is far below this; a larger file is refused with its size.
inline constexpr std::size_t MAX_IMPORT_BYTES = 4u * 1024u * 1024u;
// Replies with the text read from the file (a regular file, read without
// blocking, at most MAX_IMPORT_BYTES of UTF-8).
[[nodiscard]] async::Task<Result<std::string, FileCommandError>> import_dictionary(const ipc::CommandContext& ctx,
                                                                          StatePtr state, std::string path);
// Replies with the dictionary text now in force.
[[nodiscard]] async::Task<Result<std::string, AppError>> load_dictionary_from_platform(const ipc::CommandContext& ctx,
                                                                                      StatePtr state);

}  // namespace vk::data
