/*
 * Tests the json codecs through sample types that declare their shape with describe(json::tag<T>)
 * overloads: records with per-member options, enumerations with several texts, and internally
 * tagged variants, alongside the untagged Action and Binding from test_support. Each test parses
 * text into these types, writes them back, and compares exact bytes or exact error texts. Topics
 * covered: member order on write, defaults for missing members, null versus absent, the positional
 * array form, the duplicate-member policy, integer widths, member codecs of one's own, and the
 * generic Object.
 */
#include "base/json/json.hpp"
#include "base/json/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sample {

namespace json = vk::json;

// Mode, the Action variant and Binding.
using namespace json::testing;

enum class Input : std::uint8_t { automatic, typing, paste };
// Two texts read as paste: "legacy_paste", marked read_only, is accepted on read, while writing
// always gives "paste". Error texts list all four texts in this order.
inline auto describe(json::tag<Input>) {
    return json::enumeration<Input>({{"auto", Input::automatic},
                                     {"typing", Input::typing},
                                     {"legacy_paste", Input::paste, json::read_only},
                                     {"paste", Input::paste}});
}

struct Scroll {
    bool enabled = true;
    Mode mode = Mode::scroll;
    std::uint8_t speed = 3;
    bool reverse = false;
};
// defaults_when_missing gives every absent member the value of its initialiser, so {"speed": 4}
// reads as enabled true, mode scroll and reverse false. A positional array may also stop early, as
// [false, "cursor"] does.
inline auto describe(json::tag<Scroll>) {
    using namespace json;
    return record<Scroll>("Scroll", field("enabled", &Scroll::enabled), field("mode", &Scroll::mode),
                          field("speed", &Scroll::speed), field("reverse", &Scroll::reverse))
        .defaults_when_missing();
}

struct Profile {
    std::string id;
    std::map<std::string, Binding> keys;
    Scroll scroll;
};
inline auto describe(json::tag<Profile>) {
    using namespace json;
    // id and keys are required. scroll is defaulted, so it may be left out of an object and
    // dropped from the end of a positional array: ["p", {}] reads, but ["p"] does not.
    return record<Profile>("Profile", field("id", &Profile::id), field("keys", &Profile::keys),
                           field("scroll", &Profile::scroll).defaulted());
}

struct Preset {
    std::string id;
};
struct File {
    std::string path;
};
struct Disabled {};
using Source = std::variant<Preset, File, Disabled>;
inline auto describe(json::tag<Preset>) { return json::record<Preset>("Preset", json::field("id", &Preset::id)); }
inline auto describe(json::tag<File>) { return json::record<File>("File", json::field("path", &File::path)); }
inline auto describe(json::tag<Disabled>) { return json::record<Disabled>("Disabled"); }
inline auto describe(json::tag<Source>) {
    // The names match the variant's alternatives by position. The "kind" member picks the
    // alternative and is written first, ahead of that alternative's own members.
    return json::tagged<Source>("Source", "kind", {"preset", "file", "disabled"});
}

// For a parsed Config, these initialisers are what defaulted members take when they are missing.
// sleep is not defaulted, so a read without it gives none rather than 30.
struct Config {
    std::uint32_t schema = 1;
    std::string name = "Vellumkey AI";
    std::optional<std::string> device_id;
    std::optional<std::string> token;
    Input input = Input::automatic;
    double opacity = 0.7;
    std::uint64_t max_secs = 180;
    std::optional<std::uint16_t> sleep = 30;
    std::uint16_t port = 17333;
    std::int32_t offset = -3;
    std::vector<Profile> profiles;
    std::map<std::string, Action> host_actions;
    Source boot = Preset{"tarnwick"};
    std::optional<Source> last_synced;
    json::Object extra;
    std::optional<std::optional<std::string>> note;  // absent, null and text stay apart
};
inline auto describe(json::tag<Config>) {
    using namespace json;
    // device_id is left out on write when none; token is read but never written; sleep is a plain
    // optional, so a missing sleep is none and is still written as null. The positional form has
    // 16 slots in this order.
    return record<Config>("Config",
                          field("schema", &Config::schema).defaulted(),
                          field("name", &Config::name).defaulted(),
                          field("device_id", &Config::device_id).omit_if_absent().missing(std::nullopt),
                          field("token", &Config::token).never_written(),
                          field("input", &Config::input).defaulted(),
                          field("opacity", &Config::opacity).defaulted(),
                          field("max_secs", &Config::max_secs).defaulted(),
                          field("sleep", &Config::sleep),
                          field("port", &Config::port).defaulted(),
                          field("offset", &Config::offset).defaulted(),
                          field("profiles", &Config::profiles).defaulted(),
                          field("host_actions", &Config::host_actions).defaulted(),
                          field("boot", &Config::boot).defaulted(),
                          field("last_synced", &Config::last_synced).defaulted(),
                          field("extra", &Config::extra).defaulted(),
                          field("note", &Config::note).defaulted());
}

struct Strict {
    std::string a;
    std::uint8_t b = 0;
};
inline auto describe(json::tag<Strict>) {
    using namespace json;
    // refuse_unknown makes an unknown member an error that names the known ones; object_only
    // refuses the positional array form altogether.
    return record<Strict>("Strict", field("a", &Strict::a), field("b", &Strict::b)).refuse_unknown().object_only();
}

}  // namespace sample

namespace {

namespace json = vk::json;
using namespace sample;

template <class T>
std::string error_of(std::string_view text, json::ReadOptions o = {}) {
    // A parse that succeeds returns "<no error>", so an unexpected success shows up as a failed
    // comparison rather than as an error() call on a value.
    auto r = json::parse<T>(text, o);
    if (r) return "<no error>";
    return r.error().text;
}

// Shows the write rules: two-space indent, members in declared order, map keys in byte order
// (KEY1, KEY10, KEY2), token absent, opacity written as a double with ".0". The escaped slash of
// the input is written back unescaped, and non-ASCII text is written as it is.
const char* const GOLDEN = R"({
  "schema": 1,
  "name": "键盘 \"K\"\\/",
  "device_id": "mic-1",
  "input": "paste",
  "opacity": 1200.0,
  "max_secs": 18446744073709551615,
  "sleep": null,
  "port": 65535,
  "offset": -2147483648,
  "profiles": [
    {
      "id": "default",
      "keys": {
        "KEY1": {
          "press": "voice_ptt_hold"
        },
        "KEY10": {
          "press": {
            "text": "hi\n"
          }
        },
        "KEY2": {
          "press": {
            "hotkey": "Return"
          }
        }
      },
      "scroll": {
        "enabled": true,
        "mode": "cursor",
        "speed": 255,
        "reverse": false
      }
    }
  ],
  "host_actions": {},
  "boot": {
    "kind": "file",
    "path": "/tmp/a.wav"
  },
  "last_synced": {
    "kind": "disabled"
  },
  "extra": {
    "a": [
      1e-7,
      0.7
    ],
    "z": {}
  },
  "note": null
})";

TEST(JsonRecord, GoldenRecordRoundTripsToExactBytes) {
    // Input in another member order, with repeats of unknown members, an
    // unknown member, a read-only enum text, the object form of an enum and
    // the keys of a map out of order.
    const char* input = R"({"note": null, "unknown": [1, 2], "unknown": 3, "token": "secret",
        "extra": {"z": {}, "a": [1e-7, 0.70]}, "last_synced": {"kind": "disabled"},
        "boot": {"path": "/tmp/a.wav", "kind": "file"}, "host_actions": {},
        "profiles": [["default", {"KEY2": {"press": {"hotkey": "Return", "text": "x"}},
                                  "KEY10": {"press": {"text": "hi\n"}},
                                  "KEY1": {"press": "voice_ptt_hold", "hold": "ignored"}},
                      {"mode": {"cursor": null}, "speed": 255}]],
        "offset": -2147483648, "port": 65535, "sleep": null, "max_secs": 18446744073709551615,
        "opacity": 1200, "input": "legacy_paste", "device_id": "mic-1",
        "name": "键盘 \"K\"\\\/", "schema": 1})";
    // Each quirk in the input tests one read rule: unknown members are dropped, even when
    // repeated. "legacy_paste" reads as paste, and {"cursor": null} is the map form of an enum.
    // The Profile is a positional array. Extra members inside the Action objects are dropped, and
    // 0.70 comes back as 0.7.
    auto c = json::parse<Config>(input);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->token, "secret");
    EXPECT_EQ(c->input, Input::paste);
    EXPECT_EQ(c->sleep, std::nullopt);
    ASSERT_TRUE(c->note.has_value());
    EXPECT_EQ(*c->note, std::nullopt);
    EXPECT_EQ(json::write_pretty(*c), GOLDEN);

    // Reading GOLDEN and writing it again gives the same bytes, so the text is a fixed point; the
    // compact form keeps the same order with no whitespace.
    auto again = json::parse<Config>(GOLDEN);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(json::write_pretty(*again), GOLDEN);
    EXPECT_EQ(json::write(*again),
              R"({"schema":1,"name":"键盘 \"K\"\\/","device_id":"mic-1","input":"paste","opacity":1200.0,)"
              R"("max_secs":18446744073709551615,"sleep":null,"port":65535,"offset":-2147483648,)"
              R"("profiles":[{"id":"default","keys":{"KEY1":{"press":"voice_ptt_hold"},)"
              R"("KEY10":{"press":{"text":"hi\n"}},"KEY2":{"press":{"hotkey":"Return"}}},)"
              R"("scroll":{"enabled":true,"mode":"cursor","speed":255,"reverse":false}}],)"
              R"("host_actions":{},"boot":{"kind":"file","path":"/tmp/a.wav"},)"
              R"("last_synced":{"kind":"disabled"},"extra":{"a":[1e-7,0.7],"z":{}},"note":null})");
}

TEST(JsonRecord, MissingMembersTakeTheirDefaults) {
    const char* want =
        R"({"schema":1,"name":"Vellumkey AI","input":"auto","opacity":0.7,"max_secs":180,"sleep":null,)"
        R"("port":17333,"offset":-3,"profiles":[],"host_actions":{},"boot":{"kind":"preset","id":"tarnwick"},)"
        R"("last_synced":null,"extra":{}})";
    // "token" and "sleep" are optionals without a default: absent in an object
    // is none, but the array form must reach them.
    for (const char* text : {"{}", R"([1, "Vellumkey AI", null, null, "auto", 0.7, 180, null])"}) {
        auto c = json::parse<Config>(text);
        ASSERT_TRUE(c) << text << ": " << c.error().text;
        EXPECT_EQ(json::write(*c), want) << text;
        // A missing note leaves the outer optional empty, so it is not written at all; compare
        // null below, which is written.
        EXPECT_FALSE(c->note.has_value());
    }
    // Both arrays are shorter than the 8 elements the form needs, and both errors name the full
    // 16-element form.
    EXPECT_EQ(error_of<Config>("[]"), "invalid length 3, expected struct Config with 16 elements");
    EXPECT_EQ(error_of<Config>(R"([1, "n", null, null])"), "invalid length 7, expected struct Config with 16 elements");
    // A new record keeps its own initialisers; a read one takes the missing values.
    EXPECT_NE(json::write(Config{}).find(R"("sleep":30)"), std::string::npos);
}

struct ErrorCase {
    std::string text;
    std::string error;
};

TEST(JsonRecord, ErrorTextsReadLikeSerde) {
    // Each case breaks a single member, and the expected text must match exactly, including
    // quoting, variant lists and the position of trailing characters.
    const ErrorCase config_cases[] = {
        {R"("x")", R"(invalid type: string "x", expected struct Config)"},
        {"null", "invalid type: null, expected struct Config"},
        {"7", "invalid type: integer `7`, expected struct Config"},
        {R"({"name": null})", "invalid type: null, expected a string"},
        {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"port": 17333.5})", "invalid type: floating point `17333.5`, expected u16"},
        {R"({"port": "1"})", R"(invalid type: string "1", expected u16)"},
        {R"({"max_secs": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"offset": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"opacity": "0.5"})", R"(invalid type: string "0.5", expected f64)"},
        {R"({"profiles": {}})", "invalid type: map, expected a sequence"},
        {R"({"host_actions": []})", "invalid type: sequence, expected a map"},
        {R"({"extra": []})", "invalid type: sequence, expected a map"},
        {R"({"input": "apple"})", "unknown variant `apple`, expected one of `auto`, `typing`, `legacy_paste`, `paste`"},
        {R"({"input": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"input": {"auto": null, "typing": null}})", "invalid value: map, expected map with a single key"},
        {R"({"input": {}})", "invalid value: map, expected map with a single key"},
        {R"({"input": {"auto": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"input": {"nope": 1}})", "unknown variant `nope`, expected one of `auto`, `typing`, `legacy_paste`, `paste`"},
        {R"({"boot": "x"})", R"(invalid type: string "x", expected internally tagged enum Source)"},
        {R"({"boot": {"id": "x"}})", "missing field `kind`"},
        {R"({"boot": {"kind": 1}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"boot": {"kind": "Preset"}})", "unknown variant `Preset`, expected one of `preset`, `file`, `disabled`"},
        {R"({"boot": {"kind": "preset"}})", "missing field `id`"},
        {R"({"boot": {"kind": "preset", "id": "a", "kind": "file"}})", "duplicate field `kind`"},
        {R"({"host_actions": {"a": 5}})", "data did not match any variant of untagged enum Action"},
        {R"({"profiles": [{"id": "a"}]})", "missing field `keys`"},
        {R"({"profiles": [{"keys": {}}]})", "missing field `id`"},
        {R"({"profiles": [{"id": "a", "keys": {"K": {}}}]})", "missing field `press`"},
        {R"({"profiles": [{"id": "a", "keys": {"K": {"press": {}}}}]})", "data did not match any variant of untagged enum Action"},
        {R"({"profiles": [{"id": "a", "keys": {"K": {"press": {"text": 5}}}}]})", "data did not match any variant of untagged enum Action"},
        {R"({"profiles": [{"id": "a", "keys": {"K": "x"}}]})", R"(invalid type: string "x", expected struct Binding)"},
        {R"({"profiles": [{"id": "a", "keys": {}, "scroll": null}]})", "invalid type: null, expected struct Scroll"},
        {R"({"profiles": [{"id": "a", "keys": {}, "scroll": {"speed": 256}}]})", "invalid value: integer `256`, expected u8"},
        {R"({"profiles": [{"id": "a", "keys": {}, "scroll": {"speed": 3.0}}]})", "invalid type: floating point `3.0`, expected u8"},
        {R"({"profiles": [{"id": "a", "keys": {}, "scroll": {"mode": "x"}}]})", "unknown variant `x`, expected `scroll` or `cursor`"},
        {R"({"profiles": [{"id": "a", "keys": {}, "scroll": {"enabled": 1}}]})", "invalid type: integer `1`, expected a boolean"},
        {R"({"profiles": [["a"]]})", "invalid length 1, expected struct Profile with 3 elements"},
        {R"({"profiles": [["a", {}, {}, 4]]})", "invalid length 4, expected fewer elements in array"},
        {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : config_cases) EXPECT_EQ(error_of<Config>(c.text), c.error) << c.text;

    // The error lists the known member names, joined with "or" when there are two.
    EXPECT_EQ(error_of<Strict>(R"({"a": "x", "c": 1})"), "unknown field `c`, expected `a` or `b`");
    EXPECT_EQ(error_of<Strict>(R"(["x", 1])"), "invalid type: sequence, expected struct Strict");
    // A record with one member uses the singular "element".
    EXPECT_EQ(error_of<Hotkey>(R"([])"), "invalid length 0, expected struct Hotkey with 1 element");

    auto syntax = json::parse<Config>("{");
    ASSERT_FALSE(syntax);
    // An unclosed object and a trailing bracket are both syntax errors; only a wrong value type,
    // as with "port": true, gives DATA_ERROR.
    EXPECT_EQ(syntax.error().code, json::SYNTAX_ERROR);
    auto data = json::parse<Config>("[]]");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().code, json::SYNTAX_ERROR);
    auto bad = json::parse<Config>(R"({"port": true})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, json::DATA_ERROR);
    EXPECT_EQ(bad.error().text, "invalid type: boolean `true`, expected u16");
}

TEST(JsonRecord, ReadIntoLeavesTheTargetAloneOnError) {
    Config c;
    c.name = "mine";
    c.port = 1;
    // port 2 is read before name fails, yet port stays 1: read_into changes the target only when
    // the whole read succeeds.
    EXPECT_FALSE(json::read_into(*json::parse(R"({"port": 2, "name": 5})"), c));
    EXPECT_EQ(c.port, 1);
    EXPECT_EQ(c.name, "mine");
    ASSERT_TRUE(json::read_into(*json::parse(R"({"port": 2})"), c));
    EXPECT_EQ(c.port, 2);
    // In read_into, a missing defaulted member keeps the target's current value, not the
    // initialiser of a new Config.
    EXPECT_EQ(c.name, "mine");  // a defaulted member keeps what the target had
}

TEST(JsonRecord, FirstMissingRequiredMemberIsNamedInDeclaredOrder) {
    // Required members are checked in declared order once the object has been read, so id is named
    // even when keys is also missing.
    EXPECT_EQ(error_of<Profile>(R"({"scroll": {}})"), "missing field `id`");
    EXPECT_EQ(error_of<Profile>(R"({"keys": {}, "scroll": {}})"), "missing field `id`");
    // The first bad value in document order wins over a missing member.
    EXPECT_EQ(error_of<Profile>(R"({"keys": 1})"), "invalid type: integer `1`, expected a map");
}

struct DupCase {
    std::string text;
    json::Duplicates call_policy;
    std::string result;  // the id read, or the error
};

TEST(JsonRecord, RepeatedMembersFollowThePolicy) {
    using D = json::Duplicates;
    // The policy is passed per call. Without one, as in the parse below and in the error table
    // above, a repeated member is refused.
    const DupCase cases[] = {
        {R"({"id": "a", "keys": {}, "id": "b"})", D::refuse, "duplicate field `id`"},
        {R"({"id": "a", "keys": {}, "id": "b"})", D::last_wins, "b"},
        // Under last-wins the earlier values are not read at all.
        {R"({"id": 5, "keys": {}, "id": "b"})", D::last_wins, "b"},
        {R"({"id": "a", "keys": {}, "id": 5})", D::last_wins, "invalid type: integer `5`, expected a string"},
        // Repeated unknown members are never an error.
        {R"({"id": "a", "keys": {}, "x": 1, "x": 2})", D::refuse, "a"},
        // Map keys keep the last value under either policy.
        {R"({"id": "a", "keys": {"K": {"press": "x"}, "K": {"press": "y"}}})", D::refuse, "a"},
    };
    for (const auto& c : cases) {
        auto p = json::parse<Profile>(c.text, {.duplicates = c.call_policy});
        // A success gives the id read, and a failure gives the error text, so one column holds
        // both outcomes.
        EXPECT_EQ(p ? p->id : p.error().text, c.result) << c.text;
    }
    // With the call's default policy, a repeated map key keeps its last value, "y", and is not an
    // error.
    auto p = json::parse<Profile>(R"({"id": "a", "keys": {"K": {"press": "x"}, "K": {"press": "y"}}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<Builtin>(p->keys.at("K").press).name, "y");

    // A record's own policy overrides the call's.
    struct Geo {
        std::uint8_t version = 0;
    };
    // duplicates() on the record itself takes precedence over the ReadOptions passed to read(), so
    // last_wins there has no effect.
    auto strict = json::record<Geo>("Geo", json::field("version", &Geo::version)).duplicates(D::refuse);
    Geo g;
    auto r = strict.read(*json::parse(R"({"version": 1, "version": 1})"), g, {.duplicates = D::last_wins});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "duplicate field `version`");
}

struct WidthCase {
    std::string text;
    std::string u8, u16, u32, u64, i32;  // what each width reads ("ok" or the error)
};

template <class T>
std::string width_result(const std::string& text) {
    auto v = json::parse<T>(text);
    return v ? "ok" : v.error().text;
}

TEST(JsonScalars, IntegersNeedIntegerTextWithinTheirWidth) {
    // Integers past the u64 range, and texts with an exponent or "-0", come in as floats, so every
    // width refuses them as an invalid type even when the value is whole. Floats are quoted in
    // their written form: 1000.0, -0.0, 1.8446744073709552e19.
    const WidthCase cases[] = {
        {"0", "ok", "ok", "ok", "ok", "ok"},
        {"255", "ok", "ok", "ok", "ok", "ok"},
        {"256", "invalid value: integer `256`, expected u8", "ok", "ok", "ok", "ok"},
        {"65536", "invalid value: integer `65536`, expected u8", "invalid value: integer `65536`, expected u16", "ok",
         "ok", "ok"},
        {"4294967296", "invalid value: integer `4294967296`, expected u8",
         "invalid value: integer `4294967296`, expected u16", "invalid value: integer `4294967296`, expected u32", "ok",
         "invalid value: integer `4294967296`, expected i32"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u8",
         "invalid type: floating point `1.8446744073709552e19`, expected u16",
         "invalid type: floating point `1.8446744073709552e19`, expected u32",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected i32"},
        {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u16",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64", "ok"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected u8",
         "invalid value: integer `-2147483649`, expected u16", "invalid value: integer `-2147483649`, expected u32",
         "invalid value: integer `-2147483649`, expected u64", "invalid value: integer `-2147483649`, expected i32"},
        {"1.5", "invalid type: floating point `1.5`, expected u8", "invalid type: floating point `1.5`, expected u16",
         "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected i32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u8",
         "invalid type: floating point `1000.0`, expected u16", "invalid type: floating point `1000.0`, expected u32",
         "invalid type: floating point `1000.0`, expected u64", "invalid type: floating point `1000.0`, expected i32"},
        {"-0", "invalid type: floating point `-0.0`, expected u8", "invalid type: floating point `-0.0`, expected u16",
         "invalid type: floating point `-0.0`, expected u32", "invalid type: floating point `-0.0`, expected u64",
         "invalid type: floating point `-0.0`, expected i32"},
        {"\"1\"", "invalid type: string \"1\", expected u8", "invalid type: string \"1\", expected u16",
         "invalid type: string \"1\", expected u32", "invalid type: string \"1\", expected u64",
         "invalid type: string \"1\", expected i32"},
        {"true", "invalid type: boolean `true`, expected u8", "invalid type: boolean `true`, expected u16",
         "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected u64",
         "invalid type: boolean `true`, expected i32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(width_result<std::uint8_t>(c.text), c.u8) << c.text;
        EXPECT_EQ(width_result<std::uint16_t>(c.text), c.u16) << c.text;
        EXPECT_EQ(width_result<std::uint32_t>(c.text), c.u32) << c.text;
        EXPECT_EQ(width_result<std::uint64_t>(c.text), c.u64) << c.text;
        EXPECT_EQ(width_result<std::int32_t>(c.text), c.i32) << c.text;
    }
    // The u64 maximum and the i64 minimum read exactly. One past the i64 maximum is an integer
    // that i64 cannot hold, so it is an invalid value, not an invalid type.
    EXPECT_EQ(*json::parse<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(*json::parse<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(width_result<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(JsonScalars, FloatsBooleansAndTexts) {
    // A double accepts integer text, and "-0.5e1" reads as -5.0.
    EXPECT_EQ(*json::parse<double>("1"), 1.0);
    EXPECT_EQ(*json::parse<double>("-0.5e1"), -5.0);
    EXPECT_EQ(*json::parse<float>("0.7"), 0.7f);
    EXPECT_EQ(width_result<double>("null"), "invalid type: null, expected f64");
    EXPECT_EQ(width_result<bool>("0"), "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(width_result<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(width_result<std::string>("[]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(width_result<std::string>("{}"), "invalid type: map, expected a string");
    EXPECT_EQ(width_result<std::string>("\"a\\n\\\"\\u0001\""), "ok");
    EXPECT_EQ(width_result<std::uint8_t>("\"a\\n\\\"\\u0001\""),
              "invalid type: string \"a\\n\\\"\\u{1}\", expected u8");
    // NaN is written as null, a whole double keeps its ".0", and "/" and non-ASCII text are
    // written unescaped.
    EXPECT_EQ(json::write(std::nan("")), "null");
    EXPECT_EQ(json::write(1.0), "1.0");
    EXPECT_EQ(json::write(std::uint8_t{7}), "7");
    EXPECT_EQ(json::write(std::string("a/é")), "\"a/é\"");
}

TEST(JsonScalars, ReadMemberOfArguments) {
    // read_member reads one member of an object and applies the same missing, null and duplicate
    // rules as records do.
    auto args = *json::parse(R"({"id": 5, "name": "x", "gone": null, "twice": 1, "twice": 2})");
    EXPECT_EQ(*json::read_member<std::uint64_t>(args, "id"), 5u);
    EXPECT_EQ(json::read_member<std::uint64_t>(args, "name").error().text,
              R"(invalid type: string "x", expected u64)");
    EXPECT_EQ(json::read_member<std::string>(args, "missing").error().text, "missing field `missing`");
    // For an optional, a missing member and a null member both give none.
    EXPECT_EQ(*json::read_member<std::optional<std::string>>(args, "missing"), std::nullopt);
    EXPECT_EQ(*json::read_member<std::optional<std::string>>(args, "gone"), std::nullopt);
    EXPECT_EQ(json::read_member<std::uint8_t>(args, "twice").error().text, "duplicate field `twice`");
    EXPECT_EQ(*json::read_member<std::uint8_t>(args, "twice", {.duplicates = json::Duplicates::last_wins}), 2);
    // A value that is not an object is an invalid type with "expected a map".
    EXPECT_EQ(json::read_member<std::uint8_t>(json::Value(3), "x").error().text,
              "invalid type: integer `3`, expected a map");
}

struct NullCase {
    std::string text;
    std::string key;
    std::string written;  // the member as written, "<absent>", or the error
};

// The member `key` as it appears in the compact text of the record read from `text`.
std::string member_written(const std::string& text, const std::string& key) {
    // The cut runs from `"key":` to the next comma or closing brace, so it is used only for
    // members whose written value holds neither.
    auto r = json::parse<Config>(text);
    if (!r) return r.error().text;
    std::string out = json::write(*r);
    std::size_t at = out.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    return out.substr(at, out.find_first_of(",}", at) - at);
}

TEST(JsonRecord, NullAndAbsentStayApartWhereTheRecordSaysSo) {
    // sleep, device_id and note are three different optional members, each with its own null and
    // absent rules; the cases check each one.
    const NullCase cases[] = {
        // An optional written as null; missing takes none, not the T{} value 30.
        {R"({})", "sleep", R"("sleep":null)"},
        {R"({"sleep": null})", "sleep", R"("sleep":null)"},
        {R"({"sleep": 7})", "sleep", R"("sleep":7)"},
        // An optional left out when absent.
        {R"({"device_id": null})", "device_id", "<absent>"},
        {R"({"device_id": "m"})", "device_id", R"("device_id":"m")"},
        // Absent, null and a value as three states.
        {R"({})", "note", "<absent>"},
        {R"({"note": null})", "note", R"("note":null)"},
        {R"({"note": "n"})", "note", R"("note":"n")"},
        // A member that is not optional refuses null.
        {R"({"port": null})", "port", "invalid type: null, expected u16"},
        {R"({"boot": null})", "boot", "invalid type: null, expected internally tagged enum Source"},
        {R"({"last_synced": null})", "last_synced", R"("last_synced":null)"},
        // Read, but never written.
        {R"({"token": "t"})", "token", "<absent>"},
    };
    for (const auto& c : cases) EXPECT_EQ(member_written(c.text, c.key), c.written) << c.text;
    EXPECT_EQ(json::parse<Config>(R"({"token": "t"})")->token, "t");
}

struct PositionalCase {
    std::string text;
    std::string result;  // compact profile, or the error
};

TEST(JsonRecord, PositionalArrays) {
    // Trailing defaulted members may be left off the array, a nested Scroll may itself be a
    // positional array, and extra elements are refused with "expected fewer elements".
    const PositionalCase cases[] = {
        {R"(["p", {}, {"speed": 4}])",
         R"({"id":"p","keys":{},"scroll":{"enabled":true,"mode":"scroll","speed":4,"reverse":false}})"},
        {R"(["p", {}])", R"({"id":"p","keys":{},"scroll":{"enabled":true,"mode":"scroll","speed":3,"reverse":false}})"},
        {R"(["p", {}, [false, "cursor"]])",
         R"({"id":"p","keys":{},"scroll":{"enabled":false,"mode":"cursor","speed":3,"reverse":false}})"},
        {R"([])", "invalid length 0, expected struct Profile with 3 elements"},
        {R"(["p"])", "invalid length 1, expected struct Profile with 3 elements"},
        {R"(["p", {}, {}, null])", "invalid length 4, expected fewer elements in array"},
        {R"([5, {}])", "invalid type: integer `5`, expected a string"},
        {R"(["p", {}, [true, "scroll", 3, false, 1]])", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto p = json::parse<Profile>(c.text);
        EXPECT_EQ(p ? json::write(*p) : p.error().text, c.result) << c.text;
    }
    // An optional member without a default has no positional default.
    struct Opt {
        std::string a;
        std::optional<std::string> b;
    };
    // b is an optional without a default, so the array form must still include it; the object form
    // may leave it out.
    auto d = json::record<Opt>("Opt", json::field("a", &Opt::a), json::field("b", &Opt::b));
    Opt o;
    EXPECT_EQ(d.read(*json::parse(R"(["x"])"), o, {}).error().text, "invalid length 1, expected struct Opt with 2 elements");
    EXPECT_TRUE(d.read(*json::parse(R"({"a": "x"})"), o, {}));
}

TEST(JsonVariant, UntaggedTriesAlternativesInOrder) {
    // Untagged alternatives are tried in order. Both members fit here and Hotkey wins, so writing
    // drops "text"; with hotkey 5, Hotkey fails and Text is taken.
    auto b = json::parse<Binding>(R"({"press": {"text": "t", "hotkey": "Return"}})");
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<Hotkey>(b->press).hotkey, "Return");
    EXPECT_EQ(json::write(*b), R"({"press":{"hotkey":"Return"}})");
    auto e = json::parse<Binding>(R"({"press": ""})");
    ASSERT_TRUE(e);
    EXPECT_EQ(json::write(*e), R"({"press":""})");
    auto t = json::parse<Binding>(R"({"press": {"text": "t", "hotkey": 5}})");
    ASSERT_TRUE(t);
    EXPECT_EQ(std::get<Text>(t->press).text, "t");
}

TEST(JsonVariant, TaggedFindsTheTagAnywhere) {
    // The tag may come after other members, and unknown members are ignored; writing always puts
    // the tag first.
    for (const char* text : {R"({"kind": "preset", "id": "x"})", R"({"id": "x", "extra": 1, "kind": "preset"})"}) {
        auto s = json::parse<Source>(text);
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(std::get<Preset>(*s).id, "x");
        EXPECT_EQ(json::write(*s), R"({"kind":"preset","id":"x"})");
    }
    // Under last_wins the final "kind" chooses Disabled, and the member of the earlier file
    // alternative is not used.
    auto last = json::parse<Source>(R"({"kind": "file", "path": "p", "kind": "disabled"})",
                                    {.duplicates = json::Duplicates::last_wins});
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<Disabled>(*last));
    EXPECT_EQ(json::write_pretty(Source{Disabled{}}), "{\n  \"kind\": \"disabled\"\n}");
}

// A member with its own codec: true/false, or the integers 0 and 1.
struct BoolOrZeroOne {
    // Booleans go to the bool codec. Any other value must read as a u8, or the untagged-style
    // error follows; 2 passes that read and is then refused by the n > 1 check. Writing always
    // gives a boolean, so 0 and 1 become false and true.
    static json::Status read(const json::Value& v, bool& out, const json::ReadOptions& o) {
        if (v.is_bool()) return json::Codec<bool>::read(v, out, o);
        std::uint8_t n = 0;
        if (!v.is_number() || !json::Codec<std::uint8_t>::read(v, n, o))
            return std::unexpected(json::errors::custom("data did not match any variant of untagged enum BoolOrZeroOne"));
        if (n > 1) return std::unexpected(json::errors::custom("expected boolean or 0/1, got " + std::to_string(n)));
        out = n == 1;
        return {};
    }
    static void write(json::Writer& w, bool b) { w.boolean(b); }
};

struct Power {
    bool usb = false;
    std::optional<bool> cycle;
};

TEST(JsonRecord, MemberWithItsOwnCodec) {
    // field_as swaps in BoolOrZeroOne for usb only; cycle keeps the plain optional<bool> codec,
    // which refuses 1.
    auto d = json::record<Power>("Power", json::field_as<BoolOrZeroOne>("usb", &Power::usb),
                                 json::field("cycle", &Power::cycle))
                 .defaults_when_missing();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"usb": 1})", "true"},
        {R"({"usb": false})", "false"},
        {R"({"usb": 0})", "false"},
        {R"({"usb": 2})", "expected boolean or 0/1, got 2"},
        {R"({"usb": "1"})", "data did not match any variant of untagged enum BoolOrZeroOne"},
        {R"({"cycle": 1})", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& [text, want] : cases) {
        Power p;
        auto r = d.read(*json::parse(text), p, {});
        EXPECT_EQ(r ? (p.usb ? "true" : "false") : r.error().text, want) << text;
    }
    json::Writer w;
    d.write(w, Power{true, std::nullopt});
    // cycle has no omit_if_absent, so none is written as null.
    EXPECT_EQ(w.text(), R"({"usb":true,"cycle":null})");
}

TEST(JsonValue, ToValueAndGenericObjects) {
    EXPECT_EQ(json::enum_text(Input::paste), "paste");
    EXPECT_EQ(json::enum_text(Mode::cursor), "cursor");
    json::Value v = json::to_value(Scroll{});
    EXPECT_EQ(v.find("speed")->if_number()->as_u64(), 3u);
    // The Object constructor and set() take a null pointer, a text or a number; set() with an
    // empty optional stores null.
    json::Object payload{{"session_id", 7}, {"text", "hi"}, {"edit_task", nullptr}};
    payload.set("edit_reason_code", std::optional<std::string>("x"));
    payload.set("missing", std::optional<std::uint64_t>());
    EXPECT_TRUE(payload.find("missing")->is_null());
    payload.erase("missing");
    // Setting an existing key replaces its value in place: "text" stays second under
    // KeyOrder::as_is, while the default write sorts keys.
    payload.set("text", "again");
    EXPECT_EQ(json::write(json::Value(payload)),
              R"({"edit_reason_code":"x","edit_task":null,"session_id":7,"text":"again"})");
    EXPECT_EQ(json::write(json::Value(payload), {json::Style::compact, json::KeyOrder::as_is}),
              R"({"session_id":7,"text":"again","edit_task":null,"edit_reason_code":"x"})");
    // The parsed object keeps all three "a" members. set() collapses them into one entry at the
    // position of the first, and erase() reports the number removed.
    json::Object repeated = json::parse(R"({"a": 1, "b": 2, "a": 3, "c": 4, "a": 5})")->if_object()[0];
    repeated.set("a", 9);
    EXPECT_EQ(json::write(json::Value(repeated), {json::Style::compact, json::KeyOrder::as_is}), R"({"a":9,"b":2,"c":4})");
    EXPECT_EQ(repeated.erase("b"), 1u);
    EXPECT_EQ(repeated.size(), 2u);

    // take() removes the member and hands back its value, so the object no longer contains it.
    auto taken = payload.take("text");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken->if_string(), "again");
    EXPECT_FALSE(payload.contains("text"));
}

}  // namespace
