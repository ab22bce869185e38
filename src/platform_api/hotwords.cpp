/*
 * Uploads the user's hotword list to the platform and fetches it back over HTTP with a bearer
 * token. Both public calls go through exchange, which builds the checked URL, headers and body and
 * turns transport failures into texts. A non-2xx reply goes to refusal_text, and a successful body
 * is decoded from JSON. prepare_words cleans the words before they are serialized, and
 * map_detail_error turns login-related server details into the relogin text.
 */
#include "platform_api/hotwords.hpp"

#include "auth/api.hpp"
#include "base/http/http.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"

#include <set>
#include <utility>

namespace vk::platform_api {

namespace {

// Body of a successful upload. The tests expect a reply missing count to fail parsing even when it
// carries a message; message itself is optional.
struct SyncResponse {
    bool success = false;
    std::uint64_t count = 0;
    std::optional<std::string> message;
};

inline auto describe(json::tag<SyncResponse>) {
    using S = SyncResponse;
    return json::record<S>("SyncResponse", json::field("success", &S::success), json::field("count", &S::count),
                           json::field("message", &S::message));
}

std::string parse_failure(std::string_view text) { return std::string(auth::PARSE_FAILED_PREFIX) + std::string(text); }

// The reply, or the failure's text. The bearer is never logged nor put in a text.
async::Task<Result<http::Response, std::string>> exchange(http::Method method, const std::string& platform_url,
                                                          std::string access_token, std::optional<std::string> body) {
    auto url = auth::checked_api_url(platform_url, PATH_HOTWORDS);
    if (!url) co_return std::unexpected(std::move(url).error().message);
    http::Request request;
    request.method = method;
    request.url = std::move(*url);
    request.timeout = auth::DEFAULT_REQUEST_TIMEOUT;
    request.headers.push_back({"Authorization", "Bearer " + access_token, true});
    // The by-value token copy is cleared once it sits in the header, so this frame keeps no second
    // copy while the request is in flight.
    access_token.clear();
    if (body) {
        request.headers.push_back({"Content-Type", "application/json", false});
        request.body = std::move(*body);
    }
    auto send = http::send(std::move(request));
    auto sent = co_await std::move(send);
    if (!sent) {
        // A missing HTTP library gives the user the reinstall text and sends the technical text
        // only to the log. Every other failure is prefixed as client or network by its kind.
        if (sent.error().library_missing) {
            VK_LOG_ERROR("❌ 无法发送词库请求: {}", sent.error().text);
            co_return std::unexpected(std::string(HTTP_LIBRARY_MISSING));
        }
        const std::string_view prefix =
            sent.error().kind == http::ErrorKind::client ? auth::CLIENT_FAILED_PREFIX : auth::NETWORK_FAILED_PREFIX;
        co_return std::unexpected(std::string(prefix) + sent.error().text);
    }
    co_return std::move(*sent);
}

// A non-2xx reply: a JSON object's text "detail" (mapped), else the fallback and the status.
std::string refusal_text(const http::Response& response, std::string_view fallback_prefix) {
    // A body that failed to read counts as empty, so parsing fails and the status fallback is
    // used.
    const std::string body = response.body_error ? std::string() : response.body;
    if (auto value = json::parse(body)) {
        if (const json::Object* object = value->if_object()) {
            if (const json::Value* detail = object->find("detail")) {
                if (const std::string* text = detail->if_string()) return map_detail_error(*text);
            }
        }
    }
    // Example from the tests: a 500 with an HTML body yields SYNC_FAILED_PREFIX plus "500 Internal
    // Server Error". A "detail" that is an array also ends here.
    return std::string(fallback_prefix) + http::status_text(response.status);
}

}  // namespace

std::vector<std::string> prepare_words(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const std::string& word : words) {
        // The cap counts kept words, so blanks and duplicates do not use up MAX_WORDS.
        if (kept.size() >= MAX_WORDS) break;
        std::string_view trimmed = text::trim(word);
        if (trimmed.empty()) continue;
        std::u32string scalars = text::to_utf32(trimmed);
        // The cut counts scalar values, not bytes, so no character is split. seen is checked after
        // the cut, so two words alike in their first 64 scalars keep only the first. The cut text
        // is not trimmed again.
        std::string cut = scalars.size() > MAX_WORD_CHARS
                              ? text::from_utf32(std::u32string_view(scalars).substr(0, MAX_WORD_CHARS))
                              : std::string(trimmed);
        if (!seen.insert(cut).second) continue;
        kept.push_back(std::move(cut));
    }
    return kept;
}

std::string map_detail_error(std::string_view detail) {
    if (detail.find("token payload") != std::string_view::npos || detail.find("缺少必需字段") != std::string_view::npos)
        return std::string(RELOGIN_REQUIRED);
    return std::string(detail);
}

async::Task<Result<std::uint64_t, std::string>> sync_hotwords_to_platform(std::string platform_url,
                                                                         std::string access_token,
                                                                         std::vector<std::string> words) {
    json::Array items;
    for (std::string& word : prepare_words(words)) {
        json::Object item;
        item.append("text", json::Value(std::move(word)));
        item.append("weight", json::Value(WORD_WEIGHT));
        items.push_back(json::Value(std::move(item)));
    }
    json::Object body;
    body.append("items", json::Value(std::move(items)));
    auto put = exchange(http::Method::put, platform_url, std::move(access_token), json::write(json::Value(std::move(body))));
    auto reply = co_await std::move(put);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // Checks run in this order: transport failure, non-2xx status, unreadable body, JSON shape,
    // success flag. A false flag uses the server's message when present, else SYNC_FAILED.
    if (!reply->is_success()) co_return std::unexpected(refusal_text(*reply, SYNC_FAILED_PREFIX));
    if (reply->body_error) co_return std::unexpected(parse_failure(reply->body_error->text));
    auto decoded = json::parse<SyncResponse>(reply->body);
    if (!decoded) co_return std::unexpected(parse_failure(decoded.error().text));
    if (!decoded->success) co_return std::unexpected(decoded->message ? *decoded->message : std::string(SYNC_FAILED));
    co_return decoded->count;
}

async::Task<Result<std::vector<std::string>, std::string>> fetch_hotwords_from_platform(std::string platform_url,
                                                                                       std::string access_token) {
    auto get = exchange(http::Method::get, platform_url, std::move(access_token), std::nullopt);
    auto reply = co_await std::move(get);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    if (!reply->is_success()) co_return std::unexpected(refusal_text(*reply, FETCH_FAILED_PREFIX));
    if (reply->body_error) co_return std::unexpected(parse_failure(reply->body_error->text));
    auto decoded = json::parse<std::vector<auth::HotwordItem>>(reply->body);
    if (!decoded) co_return std::unexpected(parse_failure(decoded.error().text));
    std::vector<std::string> texts;
    for (auth::HotwordItem& item : *decoded) {
        // Kept texts are untouched and in server order, with duplicates and surrounding spaces
        // included.
        if (!item.source || *item.source == "user") texts.push_back(std::move(item.text));
    }
    co_return texts;
}

}  // namespace vk::platform_api
