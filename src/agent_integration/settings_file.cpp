/*
 * Reads and replaces an agent's JSON settings file. read_json_config reads at most
 * MAX_SETTINGS_FILE_BYTES from a regular file, treats a missing or blank file as an empty object,
 * and canonicalizes the parsed value so every object is key-sorted with the last repeat of a key
 * kept. write_json_config creates the parent folder, refuses a symlink at the path, copies the old
 * bytes to the backup name with the old mode, and hands the serialized document to
 * replace_through_temporary. Both writes go through replace_file and fs::atomic_write, whose
 * temporary name is built from temporary_path. A failed write is mapped by its failing step to a
 * message naming either the temporary path or the target.
 */
#include "agent_integration/settings_file.hpp"

#include "agent_integration/messages.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace vk::agent_integration {

namespace {

// A path with no file name part gives empty text. Lossy decoding turns a name that is not valid
// UTF-8 into a usable string.
std::string file_name_text(const std::filesystem::path& path) {
    return path.has_filename() ? text::decode_utf8_lossy(path.filename().native()) : std::string();
}

// Writes through atomic_write with a temporary name of our own beside the target.
fs::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              std::optional<mode_t> final_mode) {
    // The prefix is, for example, ".hooks.json.vellumkey.tmp-4242." followed by six random
    // characters. The file is 0600 while it is written and gets final_mode only when one is given.
    // No parent is created here because write_json_config has already made it.
    return fs::atomic_write(target, bytes,
                            fs::AtomicWriteOptions{
                                .temp_prefix = temporary_path(target).filename().native() + ".",
                                .random_chars = 6,
                                .mode = 0600,
                                .final_mode = final_mode,
                                .create_parent = false,
                            });
}

// Keys are sorted again at output, and the text ends with a line feed.
std::string serialize(const json::Value& value) {
    std::string text = json::write_pretty(value, json::KeyOrder::sorted);
    text.push_back('\n');
    return text;
}

}  // namespace

// Arrays recurse into their elements. Scalars are left as they are.
void canonicalize(json::Value& value) {
    if (json::Array* array = value.if_array()) {
        for (json::Value& element : *array) canonicalize(element);
        return;
    }
    json::Object* object = value.if_object();
    if (object == nullptr) return;
    // The members are moved out. The object is overwritten with the rebuilt one at the end, so its
    // moved-from state is never seen.
    std::vector<json::Member> members(std::make_move_iterator(object->begin()), std::make_move_iterator(object->end()));
    // The sort is stable, so equal keys keep their read order and the last in each run is the one
    // read last. For {"a":1,"a":{}}, "a" keeps {}.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    json::Object sorted;
    sorted.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Of a run of equal keys the last one was read last.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        // Only the kept member is canonicalized. Dropped repeats are discarded untouched.
        canonicalize(members[i].value);
        sorted.append(std::move(members[i].key), std::move(members[i].value));
    }
    *object = std::move(sorted);
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    // For "/h/.codex/hooks.json" this gives "/h/.codex/.hooks.json.vellumkey.tmp-<pid>". A bare
    // file name gives a bare name with no folder.
    const std::string name = "." + file_name_text(path) + ".vellumkey.tmp-" + std::to_string(::getpid());
    return path.has_parent_path() ? path.parent_path() / name : std::filesystem::path(name);
}

Result<json::Value, std::string> read_json_config(const std::filesystem::path& path) {
    fs::Result<std::string> bytes = fs::read_regular_file(path, MAX_SETTINGS_FILE_BYTES);
    if (!bytes) {
        // Only not_found, which includes a dangling link, becomes an empty object. A folder, a
        // FIFO or a path below a regular file is reported as read_failed.
        if (bytes.error().is(fs::ErrorKind::not_found)) return json::Value(json::Object{});
        return std::unexpected(messages::read_failed(path, bytes.error()));
    }
    // A file holding only white space is treated as empty before parsing, so it never produces a
    // parse error.
    if (text::trim(*bytes).empty()) return json::Value(json::Object{});
    Result<json::Value> parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(messages::parse_failed(path, parsed.error().text));
    // Canonicalizing here means callers already see sorted objects with no repeated keys.
    canonicalize(*parsed);
    return std::move(*parsed);
}

Result<void, std::string> write_json_config(const std::filesystem::path& path, const json::Value& value) {
    // "/" has no parent and is refused before anything is touched.
    const std::optional<fs::Path> parent = fs::parent_directory(path);
    if (!parent) return std::unexpected(messages::no_parent(path));
    // A failure names the parent folder. Below a regular file, for example, it ends "Not a
    // directory (os error 20)".
    if (fs::Result<void> made = fs::create_directories(*parent, 0777); !made) {
        return std::unexpected(messages::create_failed(*parent, made.error()));
    }

    // The entry itself, not what a link points to: a link is never written through.
    std::optional<mode_t> keep_mode;
    fs::Result<fs::Metadata> existing = fs::symlink_metadata(path);
    if (existing) {
        if (existing->type == fs::FileType::symlink) return std::unexpected(messages::is_symlink(path));
        // The existing mode is reused for both the backup and the new file.
        keep_mode = existing->mode;
        // The file is read again, with the same size bound, to copy it. A failure here is reported
        // as a backup failure, and the settings file is left unchanged.
        fs::Result<std::string> old_bytes = fs::read_regular_file(path, MAX_SETTINGS_FILE_BYTES);
        if (!old_bytes) return std::unexpected(messages::backup_failed(path, old_bytes.error()));
        fs::Path backup = path;
        // "settings.json" becomes "settings.json.vellumkey.bak" in the same folder.
        backup.replace_filename(file_name_text(path) + std::string(BACKUP_SUFFIX));
        // The backup goes through replace_file as well, so a link at the backup name is replaced
        // rather than followed.
        if (fs::Result<void> saved = replace_file(backup, *old_bytes, keep_mode); !saved) {
            return std::unexpected(messages::backup_failed(path, saved.error()));
        }
    } else if (!existing.error().is(fs::ErrorKind::not_found)) {
        return std::unexpected(messages::read_failed(path, existing.error()));
    }

    // The file is replaced only after the backup has succeeded.
    return replace_through_temporary(path, serialize(value), keep_mode);
}

Result<void, std::string> replace_through_temporary(const std::filesystem::path& path, std::string_view bytes,
                                                    std::optional<mode_t> keep_mode) {
    if (fs::Result<void> written = replace_file(path, bytes, keep_mode); !written) {
        const fs::Error& e = written.error();
        // Creating the temporary file failed, so the message names the temporary path without its
        // random suffix.
        if (e.step == "create_temp") return std::unexpected(messages::create_failed(temporary_path(path), e));
        if (e.step == "write" || e.step == "mode" || e.step == "sync") {
            return std::unexpected(messages::write_failed(temporary_path(path), e));
        }
        // Any other step, the final rename for example, is reported against the target path.
        return std::unexpected(messages::save_failed(path, e));
    }
    return {};
}

}  // namespace vk::agent_integration
