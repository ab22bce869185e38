/*
 * Reads a JSON test script into the Script model. JSON is first decoded into plain spec structs
 * whose json::record descriptions refuse unknown fields and non-object values. Each upgrade spec
 * then becomes an UpgradeAnswer, and each rule's trigger and steps become a Rule of Actions, with
 * the checks the schema cannot express. The first failure stops parsing with an "invalid_script"
 * error. fill_session_id is used when a rule's text is sent, to put the session id into it.
 */
#include "tests/peers/speech_service/script.hpp"

#include "base/json/json.hpp"

#include <fmt/core.h>

namespace vk::peers::speech_service {

namespace {

// The file's shapes, read strictly and then checked into the script model.
struct UpgradeSpec {
    std::string answer;
    std::optional<unsigned> status;
};
struct StepSpec {
    std::optional<std::string> text;
    std::optional<std::string> binary_hex;
    std::optional<std::string> ping;
    // The outer optional marks a close step. The inner one holds its code, which may be absent.
    std::optional<std::optional<std::uint16_t>> close;
    std::optional<std::string> reason;
    std::optional<bool> reset;
    std::optional<bool> stop_reading;
    std::optional<std::uint64_t> delay_ms;
    std::optional<std::uint64_t> connection;
};
struct TriggerSpec {
    std::string type;
    std::optional<std::uint64_t> session_id;
    std::optional<std::uint64_t> connection;
};
struct RuleSpec {
    TriggerSpec on;
    std::vector<StepSpec> send;
    std::optional<std::uint32_t> times;
};
struct ScriptSpec {
    std::vector<UpgradeSpec> upgrades;
    std::vector<RuleSpec> rules;
};

auto describe(json::tag<UpgradeSpec>) {
    using S = UpgradeSpec;
    return json::record<S>("Upgrade", json::field("answer", &S::answer), json::field("status", &S::status))
        .refuse_unknown()
        .object_only();
}
auto describe(json::tag<StepSpec>) {
    using S = StepSpec;
    return json::record<S>("Step", json::field("text", &S::text), json::field("binary_hex", &S::binary_hex),
                           json::field("ping", &S::ping), json::field("close", &S::close),
                           json::field("reason", &S::reason), json::field("reset", &S::reset),
                           json::field("stop_reading", &S::stop_reading), json::field("delay_ms", &S::delay_ms),
                           json::field("connection", &S::connection))
        .refuse_unknown()
        .object_only();
}
auto describe(json::tag<TriggerSpec>) {
    using S = TriggerSpec;
    return json::record<S>("Trigger", json::field("type", &S::type), json::field("session_id", &S::session_id),
                           json::field("connection", &S::connection))
        .refuse_unknown()
        .object_only();
}
auto describe(json::tag<RuleSpec>) {
    using S = RuleSpec;
    // "send" may be left out, giving a rule with no steps.
    return json::record<S>("Rule", json::field("on", &S::on), json::field("send", &S::send).defaulted(),
                           json::field("times", &S::times))
        .refuse_unknown()
        .object_only();
}
auto describe(json::tag<ScriptSpec>) {
    using S = ScriptSpec;
    return json::record<S>("Script", json::field("upgrades", &S::upgrades).defaulted(),
                           json::field("rules", &S::rules).defaulted())
        .refuse_unknown()
        .object_only();
}

Error script_error(std::string text) { return Error{"invalid_script", std::move(text)}; }

// Two digits per byte, in either case: "4f" gives 4 * 16 + 15 = 79.
Result<std::string> from_hex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Rejecting odd lengths first keeps hex[i + 1] in range inside the loop.
    if (hex.size() % 2 != 0) return fail(script_error("binary_hex has an odd number of digits"));
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return fail(script_error("binary_hex holds a non-hex digit"));
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

Result<UpgradeAnswer> to_answer(const UpgradeSpec& s) {
    if (s.answer == "accept") return UpgradeAnswer::accept();
    if (s.answer == "stall") return UpgradeAnswer::stall();
    if (s.answer == "accept_then_close") return UpgradeAnswer::accept_then_close();
    if (s.answer == "refuse") {
        // A refusal must carry a status from 100 to 599. Other answers ignore the status.
        if (!s.status || *s.status < 100 || *s.status > 599)
            return fail(script_error("a refusal needs an HTTP status between 100 and 599"));
        return UpgradeAnswer::refuse(*s.status);
    }
    return fail(script_error(fmt::format("unknown upgrade answer: {}", s.answer)));
}

Result<Action> to_action(const StepSpec& s) {
    // reset and stop_reading count only when true, so {"text":"x","reset":false} is one kind and
    // still valid.
    const int kinds = int(s.text.has_value()) + int(s.binary_hex.has_value()) + int(s.ping.has_value()) +
                      int(s.close.has_value()) + int(s.reset.value_or(false)) + int(s.stop_reading.value_or(false));
    if (kinds != 1)
        return fail(script_error("a step needs exactly one of text, binary_hex, ping, close, reset, stop_reading"));
    // A reason without a close step is refused rather than ignored.
    if (s.reason && !s.close) return fail(script_error("reason belongs to a close step"));
    Action a;
    // The order here follows the single kind counted above, so exactly one branch applies.
    if (s.text) a = Action::text(*s.text);
    else if (s.binary_hex) a = Action::binary(VK_TRY(from_hex(*s.binary_hex)));
    else if (s.ping) a = Action::ping(*s.ping);
    else if (s.close) a = Action::close(*s.close, s.reason.value_or(""));
    else if (s.reset) a = Action::reset();
    else a = Action::stop_reading();
    // Without delay_ms the step has no delay, and without connection it uses 0.
    a.delay = std::chrono::milliseconds(s.delay_ms.value_or(0));
    a.connection = s.connection.value_or(0);
    return a;
}

}  // namespace

Result<Script> parse_script(std::string_view text) {
    auto spec = json::parse<ScriptSpec>(text);
    // Schema errors get the "invalid_script" code, like the checks below.
    if (!spec) return fail(script_error(spec.error().text));
    Script script;
    for (const auto& u : spec->upgrades) script.upgrades.push_back(VK_TRY(to_answer(u)));
    for (const auto& r : spec->rules) {
        // A trigger without a type would have nothing to match, so the rule is refused.
        if (r.on.type.empty()) return fail(script_error("a rule needs a trigger type"));
        Rule rule{{r.on.type, r.on.session_id, r.on.connection}, {}, r.times};
        for (const auto& s : r.send) rule.send.push_back(VK_TRY(to_action(s)));
        script.rules.push_back(std::move(rule));
    }
    return script;
}

// Replaces every occurrence of the placeholder. For "{\"s\":${session_id}}" with id 4 the result
// is {"s":4}. With no id it is {"s":null}, which keeps JSON text valid.
std::string fill_session_id(std::string_view text, std::optional<std::uint64_t> session_id) {
    constexpr std::string_view PLACEHOLDER = "${session_id}";
    const std::string value = session_id ? std::to_string(*session_id) : std::string("null");
    std::string out;
    for (;;) {
        const auto at = text.find(PLACEHOLDER);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        out.append(value);
        text.remove_prefix(at + PLACEHOLDER.size());
    }
    out.append(text);
    return out;
}

}  // namespace vk::peers::speech_service
