#pragma once
// The user's hotword dictionary: one free text, a word or phrase per line,
// kept verbatim in "dictionary.json" ({"text": …}) in the data folder, and the
// word list recognition uses, derived from it line by line.

#include "base/fs/fs.hpp"
#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vk::storage {

inline constexpr std::string_view DICTIONARY_FILE_NAME = "dictionary.json";
// A save writes a uniquely named temporary file beside the target first.
inline constexpr std::string_view DICTIONARY_TEMP_PREFIX = "dictionary.json.tmp.";
inline constexpr std::string_view LOG_DICTIONARY_INVALID = "dictionary.json is invalid: ";

struct DictionaryStore {
    std::string text;
};

// config::get_app_data_dir() / "dictionary.json".
[[nodiscard]] fs::Path dictionary_path();

// The stored text; the empty text for a missing, unreadable or non-UTF-8 file
// (silently) and for a document of another shape (with one error line naming
// the path). Accepts {"text": "…"} (other members ignored) and ["…"].
[[nodiscard]] std::string load_dictionary_text();
[[nodiscard]] std::string load_dictionary_text_at(const fs::Path& path);

// {, LF, two spaces, "text": <the text as a JSON string>, LF, } with no final
// LF. Saves are serialised within the process; each goes through its own
// temporary file, flushed and renamed over the target (mode 0600, folders
// created). A failure before the rename leaves the old file whole.
[[nodiscard]] Result<void> save_dictionary_text(std::string_view text);
[[nodiscard]] Result<void> save_dictionary_text_at(const fs::Path& path, std::string_view text);

// Lines split at LF (a CR right before the LF belongs to the break), each
// trimmed of Unicode white space, the empty ones dropped; order and repeats kept.
[[nodiscard]] std::vector<std::string> parse_dictionary_words(std::string_view text);

}  // namespace vk::storage
