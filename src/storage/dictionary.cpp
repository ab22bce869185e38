/*
 * Reads, writes and splits the hotword dictionary file, a JSON record with one "text" field in the
 * app data folder. Loading falls back to an empty text on any problem, saving replaces the file
 * through an atomic write serialised by a process-wide lock, and parse_dictionary_words turns the
 * text into the word list.
 */
#include "storage/dictionary.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "base/text/text.hpp"
#include "config/save.hpp"

namespace vk::storage {

// json::parse and json::write use this description to map DictionaryStore to and from its one
// field, "text".
inline auto describe(json::tag<DictionaryStore>) {
    return json::record<DictionaryStore>("DictionaryStore", json::field("text", &DictionaryStore::text));
}

namespace {

// Two saves at once would otherwise race their renames; each still writes a
// file of its own, so neither can see the other's bytes.
sync::Mutex<> SAVE_LOCK;

}  // namespace

fs::Path dictionary_path() { return config::get_app_data_dir() / DICTIONARY_FILE_NAME; }

std::string load_dictionary_text() { return load_dictionary_text_at(dictionary_path()); }

std::string load_dictionary_text_at(const fs::Path& path) {
    auto bytes = fs::read_file(path);
    // A missing, unreadable or non-UTF-8 file yields "" without a log line; only a document that
    // fails to parse is logged.
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    auto store = json::parse<DictionaryStore>(*bytes);
    if (!store) {
        // The path is logged as a JSON string, with quotes and escapes. The parser's own message
        // is not logged.
        VK_LOG_ERROR("{}{}", LOG_DICTIONARY_INVALID, json::write(json::Value(path.string())));
        return {};
    }
    return std::move(store->text);
}

Result<void> save_dictionary_text(std::string_view text) { return save_dictionary_text_at(dictionary_path(), text); }

Result<void> save_dictionary_text_at(const fs::Path& path, std::string_view text) {
    // The document is built before the lock is taken, so only the write itself is serialised.
    const std::string bytes = json::write_pretty(DictionaryStore{std::string(text)});
    auto held = SAVE_LOCK.lock_ignoring_poison();
    auto written = fs::atomic_write(path, bytes,
                                    fs::AtomicWriteOptions{.temp_prefix = std::string(DICTIONARY_TEMP_PREFIX),
                                                           .random_chars = 8,
                                                           .mode = 0600,
                                                           .create_parent = true,
                                                           .sync_after_rename = true});
    if (!written) return fail(vk::Error(written.error()));
    return {};
}

std::vector<std::string> parse_dictionary_words(std::string_view text) {
    std::vector<std::string> words;
    while (!text.empty()) {
        // A CR is removed only when an LF follows it. "a\r\n" gives "a". A final CR with no LF
        // stays until trim, and a CR in mid-line, as in "a\rb", stays.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty()) words.emplace_back(line);
    }
    return words;
}

}  // namespace vk::storage
