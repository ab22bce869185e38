/*
 * Decides whether a hooks/list answer shows every expected managed hook as a user hook from the
 * given hooks file, and whether any of them needs review. hooks_list_response selects the answer
 * line by its id. classify_hooks_list checks each expected hook against every entry of every data
 * element. An entry matches on the exact command, on the event key, on source "user", and on a
 * sourcePath that resolves to the same text as the hooks file. Every matching entry's trust status
 * and enabled flag then feed the review decision. A missing hook or an unreadable status gives no
 * verdict rather than a guess.
 */
#include "codex_hook_probe/hooks_list.hpp"

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace vk::codex_hook_probe {

namespace {

using agent_adapters::AgentProviderActivationState;

// Must equal the id hooks_list_request_lines gives the hooks/list request.
constexpr std::uint64_t HOOKS_LIST_REQUEST_ID = 2;

// PreToolUse, pre_tool_use and " Pre-Tool-Use " all give "pretooluse".
std::string event_key(std::string_view text) {
    // Only ASCII letters and digits are kept, so any other byte, non-ASCII included, is dropped.
    // Names that differ only in punctuation or case share one key.
    std::string key;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    return key;
}

// Links, "." and ".." resolved where the file exists; the path as given otherwise.
std::string comparison_text(const std::filesystem::path& path) {
    std::error_code ec;
    // canonical fails when the path does not exist. The raw path is then normalized the same way,
    // so "\" and trailing "/" still compare equal.
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    return normalized_path_text(ec ? path : canonical);
}

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    // Null when the member is missing or is not a string.
    return m != nullptr ? m->if_string() : nullptr;
}

// Whether an entry's sourcePath names the hooks file. Entries of one answer
// nearly always share one sourcePath, so the last resolution is remembered.
class SourcePathMatcher {
public:
    // The hooks file is resolved once per matcher.
    explicit SourcePathMatcher(const std::filesystem::path& hooks_file) : m_target(comparison_text(hooks_file)) {}

    bool matches(const std::string& source_path) {
        // Only one previous string is remembered. A new sourcePath costs one canonical call, which
        // touches the filesystem.
        if (!m_last || *m_last != source_path) {
            m_last = source_path;
            m_last_matches = comparison_text(std::filesystem::path(source_path)) == m_target;
        }
        return m_last_matches;
    }

private:
    std::string m_target;
    std::optional<std::string> m_last;
    bool m_last_matches = false;
};

// unknown means the entry cannot be judged; classify_hooks_list then gives no verdict at all.
enum class Review { no, yes, unknown };

Review needs_review(const json::Value& entry) {
    const json::Value* enabled = entry.find("enabled");
    const std::string* trust = string_member(entry, "trustStatus");
    // enabled must be a boolean even when the status alone would decide, for example "untrusted".
    if (enabled == nullptr || !enabled->is_bool() || trust == nullptr) return Review::unknown;
    // Untrusted or modified hooks need review whether enabled or not.
    if (*trust == "untrusted" || *trust == "modified") return Review::yes;
    // Trusted or managed hooks need review only when disabled.
    if (*trust == "trusted" || *trust == "managed") return *enabled->if_bool() ? Review::no : Review::yes;
    return Review::unknown;
}

void add_key(std::vector<std::string>& keys, const std::string& key) {
    // Keeps first-seen order and drops duplicates; a linear search suffices for a handful of event
    // keys.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

std::optional<json::Value> hooks_list_response(std::string_view line) {
    // The whole line must parse as one value. Surrounding whitespace and a line ending are
    // accepted, but trailing text such as a second object is not.
    Result<json::Value> value = json::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* id = value->find("id");
    const json::Number* number = id != nullptr ? id->if_number() : nullptr;
    // The kind check rejects 2.0 and negative numbers, and a string "2" has no number at all.
    if (number == nullptr || number->kind() != json::Number::Kind::unsigned_integer ||
        number->as_u64() != HOOKS_LIST_REQUEST_ID) {
        return std::nullopt;
    }
    // The object is returned whole, whatever its other members.
    return std::move(*value);
}

std::string normalized_path_text(const std::filesystem::path& path) {
    std::string text = text::decode_utf8_lossy(path.native());
    // Backslashes become slashes, then every trailing slash goes, so "///" ends up empty.
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::optional<HooksVerdict> classify_hooks_list(const json::Value& response, const std::filesystem::path& hooks_file,
                                                std::span<const ExpectedCodexHook> expected) {
    // With nothing expected, the loop would vacuously give ready, so an empty list is refused. Any
    // "error" member, even null, means no verdict.
    if (expected.empty() || response.find("error") != nullptr) return std::nullopt;
    const json::Value* result = response.find("result");
    const json::Value* data_value = result != nullptr ? result->find("data") : nullptr;
    const json::Array* data = data_value != nullptr ? data_value->if_array() : nullptr;
    if (data == nullptr) return std::nullopt;

    SourcePathMatcher same_file(hooks_file);
    std::vector<std::string> seen;
    std::vector<std::string> to_review;
    // Each expected hook scans all entries. Duplicates are all judged, and one entry needing
    // review marks the event.
    for (const ExpectedCodexHook& hook : expected) {
        const std::string key = event_key(hook.event);
        bool matched = false;
        bool review = false;
        for (const json::Value& element : *data) {
            const json::Value* hooks_value = element.find("hooks");
            const json::Array* hooks = hooks_value != nullptr ? hooks_value->if_array() : nullptr;
            if (hooks == nullptr) continue;
            for (const json::Value& entry : *hooks) {
                // Cheap tests first; the path is looked at last.
                const std::string* command = string_member(entry, "command");
                if (command == nullptr || *command != hook.command) continue;
                const std::string* event = string_member(entry, "eventName");
                if (event == nullptr || event_key(*event) != key) continue;
                const std::string* source = string_member(entry, "source");
                const std::string* source_path = string_member(entry, "sourcePath");
                if (source == nullptr || *source != "user" || source_path == nullptr) continue;
                if (!same_file.matches(*source_path)) continue;
                matched = true;
                const Review r = needs_review(entry);
                // An unjudgeable matched entry settles the whole answer as unknown, even if
                // another entry for the same hook is fine.
                if (r == Review::unknown) return std::nullopt;
                review = review || r == Review::yes;
            }
        }
        if (!matched) return std::nullopt;
        // Keys, not hooks, are counted, so a second expected hook with a key already seen adds
        // nothing.
        add_key(seen, key);
        if (review) add_key(to_review, key);
    }
    // For example, PreToolUse and pre-tool-use both give "pretooluse": seen has 1 key against 2
    // expected, so there is no verdict.
    if (seen.size() != expected.size()) return std::nullopt;
    if (to_review.empty()) return HooksVerdict{AgentProviderActivationState::ready, 0};
    // The count is of distinct event keys with an entry to review, not of entries.
    return HooksVerdict{AgentProviderActivationState::needs_review, to_review.size()};
}

}  // namespace vk::codex_hook_probe
