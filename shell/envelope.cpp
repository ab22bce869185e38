/*
 * Frames the messages on a page connection. parse_invoke first checks the whole text with the full
 * JSON reader. It then walks the top-level object by hand with the skip helpers, so each member is
 * kept as a slice of the original text and "args" reaches the application byte for byte. Replies
 * and events are built by splicing JSON text that is already written between fixed fragments, with
 * no re-encoding. superseding_key and is_sent_whole sort outgoing events. The vk::shell helpers at
 * the end build the shell's error texts.
 */
#include "shell/envelope.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "shell/shell.hpp"

#include <map>

namespace vk::shell::envelope {

namespace {

// These are the four JSON whitespace bytes; any other byte ends a run of whitespace.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves i in place so the caller carries on from the first byte that is not whitespace, or from
// s.size() when only whitespace is left.
void skip_ws(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_ws(s[i])) ++i;
}

// Past the end of the string token that starts at s[i] == '"'.
std::size_t skip_string(std::string_view s, std::size_t i) {
    // Starts one byte past the opening quote.
    for (++i; i < s.size(); ++i) {
        // A backslash also skips the byte after it, so the escaped quote in "a\"b" does not end
        // the token.
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            // Returns the index just past the closing quote: for "ab" starting at 0, that is 4.
            return i + 1;
        }
    }
    // An unterminated string runs to the end of the text, which cannot happen once is_json has
    // passed.
    return s.size();
}

// Past the end of the value that starts at s[i]. The text is known to be valid JSON.
std::size_t skip_value(std::string_view s, std::size_t i) {
    if (s[i] == '"') return skip_string(s, i);
    // Both bracket kinds share one depth counter; because the text is valid JSON they always pair
    // up, so an opening brace never meets a closing square bracket.
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            // Strings are jumped over whole, so a bracket or quote inside one never changes the
            // depth.
            if (c == '"') {
                i = skip_string(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                // For [1,[2]] the depth goes 1, 2, 1, 0, and the result is one past the last
                // bracket.
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return s.size();
    }
    while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    // A scalar (number, true, false, null) ends at whitespace, a comma or a closing bracket; the
    // index returned is that delimiter's own, not one past it.
    return i;
}

// The value of one member's raw text (already known to be valid JSON).
json::Value member_value(std::string_view raw) {
    // Parses one slice again; if that ever failed, the caller would get a default-constructed
    // Value instead of an error.
    auto value = json::parse(raw);
    return value ? std::move(*value) : json::Value();
}

}  // namespace

// The page's arguments pass through as sent and the application's own reader
// applies its limits, so the shell only guards its recursive reader's stack.
constexpr std::size_t MAX_JSON_DEPTH = 1024;

// The depth cap makes input nested deeper than MAX_JSON_DEPTH fail to parse instead of recursing
// further.
bool is_json(std::string_view text) { return json::parse(text, json::ParseOptions{MAX_JSON_DEPTH}).has_value(); }

// An empty result means the event supersedes nothing: any other name, a payload that does not
// parse, or a missing or unusable session id.
std::string superseding_key(std::string_view name, std::string_view payload_json) {
    const bool live_text = name == "overlay-live-text";
    if (name != "stt-partial" && !live_text) return {};
    const auto payload = json::parse(payload_json, json::ParseOptions{MAX_JSON_DEPTH});
    if (!payload) return {};
    // The overlay's final and reset items replace nothing and are never replaced.
    if (live_text) {
        const json::Value* mode = payload->find("mode");
        const std::string* mode_text = mode ? mode->if_string() : nullptr;
        // A missing mode, a mode that is not a string, or any text other than "partial" gives no
        // key.
        if (mode_text == nullptr || *mode_text != "partial") return {};
    }
    const json::Value* session = payload->find("session_id");
    if (session == nullptr) return {};
    // The main page names its sessions in text ("9"), the core in numbers.
    if (const json::Number* id = session->if_number()) return std::string(name) + ":" + std::string(id->text());
    // An empty string, a bool, an object or null gives no key.
    if (const std::string* id = session->if_string(); id != nullptr && !id->empty())
        return std::string(name) + ":" + *id;
    return {};
}

bool is_sent_whole(std::string_view name) { return name == "stt-final"; }

Result<Invoke, Malformed> parse_invoke(std::string_view text) {
    // Checking the whole text first is what lets the walk below assume well-formed JSON and skip
    // its own syntax checks.
    if (!is_json(text)) return fail(Malformed{"null", "malformed message: not JSON"});
    std::size_t i = 0;
    skip_ws(text, i);
    // A valid top-level array, string or number is refused here.
    if (i >= text.size() || text[i] != '{') return fail(Malformed{"null", "malformed message: not an object"});
    ++i;

    // Raw text of each top-level member.
    std::map<std::string, std::string_view> members;
    // A duplicate is only noted for now, so that its error can carry the id once that is known.
    bool duplicate = false;
    skip_ws(text, i);
    // Each pass takes one member. For "{}" the loop never runs, and the message fails further down
    // because "id" is missing.
    while (i < text.size() && text[i] != '}') {
        const std::size_t key_end = skip_string(text, i);
        json::Value key_value = member_value(text.substr(i, key_end - i));
        std::string key = key_value.is_string() ? std::move(*key_value.if_string()) : std::string();
        i = key_end;
        skip_ws(text, i);
        // Steps over the colon without checking it; the text being valid JSON guarantees the colon
        // is there.
        ++i;  // ':'
        skip_ws(text, i);
        const std::size_t value_end = skip_value(text, i);
        // std::map keeps the first occurrence and a later duplicate only sets the flag. The stored
        // views point into text, so they are valid only while text is.
        if (!members.emplace(std::move(key), text.substr(i, value_end - i)).second) duplicate = true;
        i = value_end;
        skip_ws(text, i);
        // Valid JSON puts a comma only between members, so at most one is skipped.
        if (i < text.size() && text[i] == ',') {
            ++i;
            skip_ws(text, i);
        }
    }

    std::string id = "null";
    if (auto it = members.find("id"); it != members.end()) {
        const json::Value value = member_value(it->second);
        const json::Number* number = value.if_number();
        const std::optional<std::uint64_t> unsigned_id =
            number != nullptr && number->kind() == json::Number::Kind::unsigned_integer ? number->as_u64() : std::nullopt;
        if (!unsigned_id) return fail(Malformed{"null", "malformed message: \"id\" must be an unsigned integer"});
        // Replies carry the decimal form of the value, not the page's own spelling of it.
        id = std::to_string(*unsigned_id);
    } else {
        return fail(Malformed{"null", "malformed message: \"id\" is missing"});
    }
    // Unlike the checks above, this error names the request.
    if (duplicate) return fail(Malformed{id, "malformed message: duplicate key"});

    Invoke out;
    out.id = std::move(id);
    auto cmd = members.find("cmd");
    if (cmd == members.end()) return fail(Malformed{out.id, "malformed message: \"cmd\" is missing"});
    json::Value cmd_value = member_value(cmd->second);
    // An empty string is refused in the same way as a value that is not a string.
    if (!cmd_value.is_string() || cmd_value.if_string()->empty())
        return fail(Malformed{out.id, "malformed message: \"cmd\" must be a non-empty string"});
    out.cmd = std::move(*cmd_value.if_string());

    // When "args" is absent the Invoke still holds an object text.
    if (auto args = members.find("args"); args == members.end()) {
        out.args = "{}";
    } else if (args->second.empty() || args->second.front() != '{') {
        return fail(Malformed{out.id, "malformed message: \"args\" must be an object"});
    } else {
        out.args = std::string(args->second);
    }
    return out;
}

// ASCII only: "stt-partial" and "shell:dialog-request" pass, while a space or a dot fails the
// name.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    // Valid input is copied unchanged; only invalid input goes through lossy decoding.
    return vk::text::is_valid_utf8(text) ? std::string(text) : vk::text::decode_utf8_lossy(text);
}

// id and value_json are inserted as they are and must already be JSON text. The reserve covers the
// fixed fragments plus one byte. reply_ok("7", "true") gives {"id":7,"ok":true}.
std::string reply_ok(std::string_view id, std::string_view value_json) {
    std::string out;
    out.reserve(id.size() + value_json.size() + 14);
    out.append(R"({"id":)").append(id).append(R"(,"ok":)").append(value_json).append("}");
    return out;
}

// Same layout as reply_ok with "err" as the member, so the fixed fragments are one byte longer.
std::string reply_err(std::string_view id, std::string_view value_json) {
    std::string out;
    out.reserve(id.size() + value_json.size() + 15);
    out.append(R"({"id":)").append(id).append(R"(,"err":)").append(value_json).append("}");
    return out;
}

std::string event(std::string_view name, std::string_view payload_json) {
    std::string out;
    out.reserve(name.size() + payload_json.size() + 24);
    // name goes between quotes without escaping; a name that passes is_valid_event_name contains
    // neither a quote nor a backslash.
    out.append(R"({"event":")").append(name).append(R"(","payload":)").append(payload_json).append("}");
    return out;
}

}  // namespace vk::shell::envelope

namespace vk::shell {

// Returns a complete quoted JSON string. Invalid UTF-8 is repaired first, so the escaper only ever
// sees valid UTF-8.
std::string json_string(std::string_view text) {
    std::string out;
    if (vk::text::is_valid_utf8(text)) {
        json::append_string(out, text);
    } else {
        json::append_string(out, vk::text::decode_utf8_lossy(text));
    }
    return out;
}

std::string busy_message() {
    // The limit is read from MAX_INVOKES_IN_FLIGHT, so the message follows that constant.
    return "too many commands in flight on this page (limit " + std::to_string(MAX_INVOKES_IN_FLIGHT) + ")";
}

std::string standby_message() { return "这个窗口已在另一个页面中打开，这个页面的操作不会执行"; }

std::string command_not_found_message(std::string_view command) {
    // The command name is inserted as it was given, without quotes.
    return "command " + std::string(command) + " not found";
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view detail) {
    // ("save", "path", "expected a string") gives "invalid args `path` for command `save`:
    // expected a string".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

}  // namespace vk::shell
