#pragma once
// The IPC messages on the page connection. The page's "args" are kept as the
// exact bytes the page sent, so that the application reads them with its own
// strict reader; replies and events carry the application's JSON text as it is.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace vk::shell::envelope {

struct Invoke {
    std::string id;  // JSON text of the unsigned integer id
    std::string cmd;
    std::string args;  // JSON text of an object
};

struct Malformed {
    std::string id = "null";  // the id when it could be read
    std::string message;
};

[[nodiscard]] Result<Invoke, Malformed> parse_invoke(std::string_view text);

[[nodiscard]] bool is_json(std::string_view text);
// Text the shell writes into its JSON: as it is when valid UTF-8, else with each
// invalid sequence replaced by U+FFFD (what the pages read is always UTF-8).
[[nodiscard]] std::string valid_utf8(std::string_view text);
// Letters, digits and "-/:_", not empty.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// The key under which an event supersedes the one before it while that one
// still waits for its page: a session's partial text holds the whole text so
// far, so only the newest counts ("stt-partial" with its "session_id", and the
// overlay's "overlay-live-text" of mode "partial" that the main page passes
// on). Empty for every other event.
[[nodiscard]] std::string superseding_key(std::string_view name, std::string_view payload_json);
// Whether an event must reach its page whole, past the send cap: the final
// ("stt-final"), whose text the page delivers, may be as long as an edit.
[[nodiscard]] bool is_sent_whole(std::string_view name);

[[nodiscard]] std::string reply_ok(std::string_view id, std::string_view value_json);
[[nodiscard]] std::string reply_err(std::string_view id, std::string_view value_json);
[[nodiscard]] std::string event(std::string_view name, std::string_view payload_json);

}  // namespace vk::shell::envelope
