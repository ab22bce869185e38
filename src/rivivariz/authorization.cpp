/*
 * Checks the authorization address the platform server returns before it may be opened. The text
 * is parsed first, then the address itself must be https on the configured authorization host with
 * no explicit port, user info or fragment and exactly the authorize path. Last, the query must
 * hold the five authorization-code parameters, each once, with this program's callback as
 * redirect. The checks run in that order, and each stage has its own message: malformed, unsafe
 * address, or unsafe parameters.
 */
#include "rivivariz/authorization.hpp"

#include "rivivariz/build_settings.hpp"

#include <map>
#include <vector>

namespace vk::rivivariz {
namespace {

constexpr std::string_view AUTHORIZE_PATH = "/openapi/v2/authorize";
constexpr std::string_view CALLBACK_PATH = "/auth/rivivariz/callback";
constexpr std::string_view FULL_SCOPE = "user.task.readable user.localassistant.readable";
constexpr std::string_view TASK_SCOPE = "user.task.readable";
constexpr std::size_t CLIENT_ID_MAX_BYTES = 256;
constexpr std::size_t STATE_MAX_BYTES = 512;

// Groups the decoded pairs by key, so a repeated key becomes one entry with several values. A
// query that is absent parses as empty and fails the count. Example: the five allowed keys with
// "scope" given twice still make five entries, but `single("scope")` sees two values, returns
// null, and the whole check fails.
bool parameters_pass(const std::optional<std::string>& query, const AuthorizationHosts& hosts) {
    std::map<std::string, std::vector<std::string>> params;
    for (auto& [key, value] : url::parse_form_urlencoded(query.value_or(std::string()))) {
        params[std::move(key)].push_back(std::move(value));
    }
    // The count of five plus the allowed-name loop means all five keys are present, so `params.at`
    // in `single` cannot throw.
    if (params.size() != 5) return false;
    for (const auto& [key, values] : params) {
        if (key != "response_type" && key != "client_id" && key != "redirect_uri" && key != "scope" && key != "state") {
            return false;
        }
    }
    // A key's single value: only when it occurs exactly once.
    auto single = [&](const char* key) -> const std::string* {
        const auto& values = params.at(key);
        return values.size() == 1 ? &values.front() : nullptr;
    };
    const std::string* response_type = single("response_type");
    const std::string* redirect_uri = single("redirect_uri");
    const std::string* scope = single("scope");
    const std::string* client_id = single("client_id");
    const std::string* state = single("state");
    // The comparisons use decoded values. A redirect written percent-encoded or literally matches
    // the same callback, and a scope written with "+" or "%20" reads as a space.
    const std::string callback = "https://" + hosts.web_host + std::string(CALLBACK_PATH);
    // The limits count bytes and are inclusive: a 256-byte client id passes and 257 fails, a
    // 512-byte state passes and 513 fails. An empty value fails.
    return response_type && *response_type == "code" && redirect_uri && *redirect_uri == callback && scope &&
           (*scope == FULL_SCOPE || *scope == TASK_SCOPE) && client_id && !client_id->empty() &&
           client_id->size() <= CLIENT_ID_MAX_BYTES && state && !state->empty() && state->size() <= STATE_MAX_BYTES;
}

}  // namespace

// Both hosts come from build-setting macros.
AuthorizationHosts configured_authorization_hosts() {
    return {std::string(RIVIVARIZ_AUTHORIZATION_HOST), std::string(VELLUMKEY_WEB_HOST)};
}

Result<url::Url, std::string> validate_authorization_url(std::string_view text, const AuthorizationHosts& hosts) {
    auto parsed = url::parse(text);
    if (!parsed) return std::unexpected(std::string(AUTHORIZATION_URL_MALFORMED));
    const url::Url& u = *parsed;
    // The parser drops the scheme's default port, so an explicit ":443" reads as none.
    if (u.scheme != "https" || u.host != hosts.authorization_host || u.port.has_value() || !u.username.empty() ||
        !u.password.empty() || u.path != AUTHORIZE_PATH || u.fragment.has_value()) {
        return std::unexpected(std::string(AUTHORIZATION_URL_UNSAFE));
    }
    if (!parameters_pass(u.query, hosts)) return std::unexpected(std::string(AUTHORIZATION_PARAMETERS_UNSAFE));
    // The parsed Url is returned, not the input text, so callers open its normalised href.
    return std::move(*parsed);
}

}  // namespace vk::rivivariz
