/*
 * Tests decoding of the speech service's JSON server messages into ServerMessage, and the reading
 * and writing of the result metadata and its correction report. The small helpers decode a text
 * and fail the test while still handing back a default value, so one bad case does not stop the
 * others. The cases cover required and optional members, session id range, refused input with its
 * cause, category and wording, and members a message does not read. The metadata tests check
 * canonical modes, the five statuses, and name-ordered output.
 */
#include "transport/protocol_server.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vk::transport::protocol;
using SM = ServerMessage;
using Cause = DecodeError::Cause;

// Uses EXPECT rather than ASSERT, so on a refused text it records the failure with the reader's
// wording and returns an empty SttError to let the calling test go on.
SM decode(std::string_view text) {
    auto m = SM::parse(text);
    EXPECT_TRUE(m.has_value()) << text << " -> " << (m ? "" : m.error().text);
    return m ? *m : SM(SM::SttError{});
}

// Decodes and also checks the variant holds T; on a mismatch the failure names the decoded type
// and a default T is returned, which then also fails the caller's comparison.
template <class T>
T decode_as(std::string_view text) {
    const SM m = decode(text);
    const T* v = std::get_if<T>(&m.message());
    EXPECT_NE(v, nullptr) << text << " decoded as " << m.type();
    return v ? *v : T{};
}

// Parses plain JSON for the metadata and payload tests; an unparsable text fails the test and
// yields a default json::Value.
vk::json::Value json_of(std::string_view text) {
    auto v = vk::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : vk::json::Value();
}

// Writes with the writer's default options, which the later tests show emit object members sorted
// by name.
std::string compact(const vk::json::Value& v) { return vk::json::write(v); }

// One fixture per message type; the positional braces follow the declared member order, e.g.
// SttPartial{text, stable_text, unstable_text, session_id}.
TEST(ServerMessage, EachMessageDecodesFromAFixture) {
    EXPECT_EQ(decode_as<SM::AssistantReady>(
                  R"({"type":"assistant_ready","session_id":5,"capabilities":["assistant_without_selection_v1","x"]})"),
              (SM::AssistantReady{5, {"assistant_without_selection_v1", "x"}}));
    EXPECT_EQ(decode_as<SM::AssistantUnavailable>(R"({"type":"assistant_unavailable","session_id":5,"reason":"quota"})"),
              (SM::AssistantUnavailable{5, "quota"}));
    EXPECT_EQ(decode_as<SM::RealtimeReady>(
                  R"({"type":"realtime_ready","session_id":6,"reason":"ok","source":"asr-2","capabilities":["deferred_assistant_context_v1"]})"),
              (SM::RealtimeReady{6, "ok", "asr-2", {"deferred_assistant_context_v1"}}));

    // The realtime notices derive from RealtimeNotice, so they are set member by member instead of
    // with a positional brace list.
    SM::RealtimeRecovering recovering;
    recovering.session_id = 6;
    recovering.reason = "upstream reconnect";
    recovering.source = "asr";
    EXPECT_EQ(decode_as<SM::RealtimeRecovering>(
                  R"({"type":"realtime_recovering","session_id":6,"reason":"upstream reconnect","source":"asr"})"),
              recovering);
    SM::RealtimeUnavailable unavailable;
    unavailable.reason = "busy";
    EXPECT_EQ(decode_as<SM::RealtimeUnavailable>(R"({"type":"realtime_unavailable","reason":"busy"})"), unavailable);
    SM::RealtimeLost lost;
    lost.session_id = 8;
    // A "reason" of null decodes to no reason, so only the session id is set in the expected
    // value.
    EXPECT_EQ(decode_as<SM::RealtimeLost>(R"({"type":"realtime_lost","session_id":8,"reason":null})"), lost);

    EXPECT_EQ(decode_as<SM::SttPartial>(
                  R"({"type":"stt_partial","text":"今天下午","stable_text":"今天","unstable_text":"下午","session_id":9})"),
              (SM::SttPartial{"今天下午", "今天", "下午", 9}));
    EXPECT_EQ(decode_as<SM::SttDelta>(
                  R"({"type":"stt_delta","delta":"午","full_text":"今天下午","previous_text":"今天下","session_id":9})"),
              (SM::SttDelta{"午", "今天下午", "今天下", 9}));
    EXPECT_EQ(decode_as<SM::SttError>(R"({"type":"stt_error","text":"engine failed","session_id":9})"),
              (SM::SttError{"engine failed", 9}));

    // Every member "stt" and "stt_final" read, given once, so the same text checks both types and
    // that neither ignores any member.
    const std::string result_members =
        R"("text":"t","stable_text":"s","unstable_text":"u","delta":"d","full_text":"f","previous_text":"p",)"
        R"("session_id":10,"action":"replace","original_text":"o","edit_error":"ee","assistant_error":"ae",)"
        R"("assistant_reason":"ar","metadata":{"trace":"abc"},"edit_task":"rewrite","edit_reason_code":"ok"})";
    for (const char* type : {"stt", "stt_final"}) {
        // The text is the opening brace and tag followed by result_members, whose own text ends
        // with the closing brace.
        const SM m = decode(std::string(R"({"type":")") + type + "\"," + result_members);
        EXPECT_EQ(m.type(), type);
        EXPECT_EQ(m.session_id(), 10u);
        // Stt and SttFinal are distinct alternatives sharing SttResult, so the pointer is taken
        // through the one that is held and compared as the base.
        const auto* r = std::holds_alternative<SM::Stt>(m.message())
                            ? static_cast<const SM::SttResult*>(&std::get<SM::Stt>(m.message()))
                            : static_cast<const SM::SttResult*>(std::get_if<SM::SttFinal>(&m.message()));
        ASSERT_NE(r, nullptr);
        SM::SttResult expected;
        expected.text = "t";
        expected.stable_text = "s";
        expected.unstable_text = "u";
        expected.delta = "d";
        expected.full_text = "f";
        expected.previous_text = "p";
        expected.session_id = 10;
        expected.action = "replace";
        expected.original_text = "o";
        expected.edit_error = "ee";
        expected.assistant_error = "ae";
        expected.assistant_reason = "ar";
        // A metadata object without "correction" gives no report, and its "trace" member goes into
        // extra unchanged.
        expected.metadata = SttMetadata{std::nullopt, {{"trace", "abc"}}};
        expected.edit_details = {"rewrite", "ok"};
        EXPECT_EQ(*r, expected) << type;
    }
}

// An absent "text" becomes the empty string, while the refused cases below show an explicit null
// "text" is a wrong_type error; absent and null differ there.
TEST(ServerMessage, AbsentMembersTakeTheirDefaultsAndNullMeansNone) {
    const auto final_without_text = decode_as<SM::SttFinal>(R"({"type":"stt_final"})");
    EXPECT_EQ(final_without_text.text, "");
    EXPECT_EQ(final_without_text.session_id, std::nullopt);
    EXPECT_EQ(final_without_text.metadata, std::nullopt);
    EXPECT_EQ(final_without_text.edit_details, EditResultDetails{});

    // A null on an optional member means none, so this decodes equal to a default Stt, metadata
    // included.
    const auto nulls = decode_as<SM::Stt>(
        R"({"type":"stt","session_id":null,"full_text":null,"edit_task":null,"edit_reason_code":null,"metadata":null})");
    EXPECT_EQ(nulls, SM::Stt{});

    EXPECT_EQ(decode_as<SM::RealtimeReady>(R"({"type":"realtime_ready"})"), SM::RealtimeReady{});
    // An empty capabilities array compares equal to the default, which has no capabilities either.
    EXPECT_EQ(decode_as<SM::AssistantReady>(R"({"type":"assistant_ready","capabilities":[]})"), SM::AssistantReady{});
    EXPECT_EQ(decode_as<SM::SttError>(R"({"type":"stt_error","session_id":3})"), (SM::SttError{"", 3}));
}

// The tag's position among the members must not change the result; all four texts decode to the
// same value.
TEST(ServerMessage, TypeMayStandAnywhereAndBlanksMaySurround) {
    const SM first = decode(R"({"type":"stt_partial","session_id":4,"text":"a"})");
    EXPECT_EQ(decode(R"({"session_id":4,"text":"a","type":"stt_partial"})"), first);
    EXPECT_EQ(decode(R"({"session_id":4,"type":"stt_partial","text":"a"})"), first);
    // Whitespace before and after the object and around the colon and comma is accepted.
    EXPECT_EQ(decode(" \r\n\t{\"text\":\"a\" , \"session_id\" : 4,\"type\":\"stt_partial\"}\n "), first);
}

// Zero and 18446744073709551615 are the range ends; null and absence both mean no session id.
TEST(ServerMessage, SessionIdIsAStrictUnsigned64BitNumber) {
    EXPECT_EQ(decode(R"({"type":"stt_error","session_id":0})").session_id(), 0u);
    EXPECT_EQ(decode(R"({"type":"stt_error","session_id":18446744073709551615})").session_id(),
              18446744073709551615u);
    EXPECT_EQ(decode(R"({"type":"stt_error","session_id":null})").session_id(), std::nullopt);
    EXPECT_EQ(decode(R"({"type":"stt_error"})").session_id(), std::nullopt);
    // Negative, fractional, exponent, "-0", string, boolean, container and one past the largest
    // u64 are each refused as wrong_type in the data category, for a result type, two realtime and
    // assistant types and a partial alike.
    for (const char* bad : {"-1", "1.5", "1e3", "1.0", "-0", "\"1\"", "18446744073709551616", "true", "[1]", "{}"}) {
        for (const char* type : {"stt_final", "realtime_ready", "stt_partial", "assistant_unavailable"}) {
            const std::string text = std::string(R"({"type":")") + type + R"(","session_id":)" + bad + "}";
            const auto m = SM::parse(text);
            ASSERT_FALSE(m.has_value()) << text;
            EXPECT_EQ(m.error().cause, Cause::wrong_type) << text;
            EXPECT_EQ(m.error().category_text(), "data") << text;
        }
    }
    // The error text is the reader's own, naming the value and the expected u64.
    EXPECT_EQ(SM::parse(R"({"type":"stt","session_id":-1})").error().text, "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(SM::parse(R"({"type":"stt","session_id":"1"})").error().text,
              "invalid type: string \"1\", expected u64");
}

// Each case names the expected cause and log category; empty and truncated texts are "eof", extra
// text after the object or bad tokens are "syntax", and well-formed JSON that is not a known
// message is "data".
TEST(ServerMessage, BadInputIsRefusedWithItsCause) {
    const struct {
        std::string_view text;
        Cause cause;
        std::string_view category;
    } cases[] = {
        // Not JSON, or not one object.
        {"", Cause::malformed_json, "eof"},
        {R"({"type":"stt")", Cause::malformed_json, "eof"},
        {R"({"type":"stt"} x)", Cause::malformed_json, "syntax"},
        {R"({"type":"stt"}{})", Cause::malformed_json, "syntax"},
        {R"({"type":'stt'})", Cause::malformed_json, "syntax"},
        {R"({"type":"stt",})", Cause::malformed_json, "syntax"},
        {R"(["stt"])", Cause::not_an_object, "data"},
        {R"("stt")", Cause::not_an_object, "data"},
        {"null", Cause::not_an_object, "data"},
        // The tag.
        {R"({"text":"a"})", Cause::missing_type, "data"},
        {R"({})", Cause::missing_type, "data"},
        {R"({"type":"stt","type":"stt"})", Cause::repeated_type, "data"},
        {R"({"type":"stt","text":"a","type":"stt_final"})", Cause::repeated_type, "data"},
        {R"({"type":"STT_FINAL"})", Cause::unknown_type, "data"},
        {R"({"type":"Stt"})", Cause::unknown_type, "data"},
        {R"({"type":"stt_final "})", Cause::unknown_type, "data"},
        {R"({"type":"config"})", Cause::unknown_type, "data"},
        {R"({"type":""})", Cause::unknown_type, "data"},
        {R"({"type":null})", Cause::wrong_type, "data"},
        {R"({"type":5})", Cause::wrong_type, "data"},
        // Members the message reads: repeated, or of the wrong type.
        {R"({"type":"stt","text":"a","text":"a"})", Cause::repeated_member, "data"},
        {R"({"type":"stt_final","edit_task":"a","edit_task":null})", Cause::repeated_member, "data"},
        {R"({"type":"stt_partial","session_id":1,"session_id":1})", Cause::repeated_member, "data"},
        {R"({"type":"stt_final","metadata":{},"metadata":{}})", Cause::repeated_member, "data"},
        {R"({"type":"stt_final","text":null})", Cause::wrong_type, "data"},
        {R"({"type":"stt_error","text":5})", Cause::wrong_type, "data"},
        {R"({"type":"stt_partial","stable_text":["a"]})", Cause::wrong_type, "data"},
        {R"({"type":"realtime_ready","capabilities":null})", Cause::wrong_type, "data"},
        {R"({"type":"realtime_ready","capabilities":["a",1]})", Cause::wrong_type, "data"},
        {R"({"type":"assistant_ready","capabilities":"a"})", Cause::wrong_type, "data"},
        {R"({"type":"assistant_unavailable","reason":42})", Cause::wrong_type, "data"},
        {R"({"type":"realtime_lost","source":{}})", Cause::wrong_type, "data"},
        {R"({"type":"stt","edit_task":7})", Cause::wrong_type, "data"},
        {R"({"type":"stt_final","edit_reason_code":false})", Cause::wrong_type, "data"},
    };
    // ASSERT stops at the first text that decodes, since error() would not hold a value to read.
    for (const auto& c : cases) {
        const auto m = SM::parse(c.text);
        ASSERT_FALSE(m.has_value()) << c.text;
        EXPECT_EQ(m.error().cause, c.cause) << c.text << " -> " << m.error().text;
        EXPECT_EQ(m.error().category_text(), c.category) << c.text;
        EXPECT_FALSE(m.error().text.empty()) << c.text;
    }
    // The texts are the reader's own serde-style wording.
    EXPECT_EQ(SM::parse(R"({"text":"a"})").error().text, "missing field `type`");
    // A repeated member is reported by name even when both occurrences hold strings.
    EXPECT_EQ(SM::parse(R"({"type":"stt","text":"a","text":"b"})").error().text, "duplicate field `text`");
    EXPECT_EQ(SM::parse(R"({"type":"stt_final","text":null})").error().text, "invalid type: null, expected a string");
    // Only the start of the text is checked; the rest lists the expected variants.
    EXPECT_TRUE(SM::parse(R"({"type":"STT_FINAL"})").error().text.starts_with("unknown variant `STT_FINAL`, expected one of `assistant_ready`"));
}

// Repetition and type are checked only for members the decoded type reads; the same names repeated
// or mistyped elsewhere are skipped.
TEST(ServerMessage, MembersAMessageDoesNotReadAreIgnored) {
    // Unknown members, and other messages' members of any type or repeated.
    EXPECT_EQ(decode_as<SM::SttPartial>(
                  R"({"type":"stt_partial","text":"a","seq":1,"seq":{},"edit_task":5,"edit_task":6,"capabilities":null,"metadata":1})"),
              (SM::SttPartial{"a", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(decode_as<SM::SttError>(R"({"type":"stt_error","text":"x","reason":1,"full_text":[],"edit_reason_code":2})"),
              (SM::SttError{"x", std::nullopt}));
    EXPECT_EQ(decode_as<SM::AssistantReady>(R"({"type":"assistant_ready","reason":7,"source":7,"text":null})"),
              SM::AssistantReady{});
    EXPECT_EQ(decode_as<SM::RealtimeReady>(R"({"type":"realtime_ready","text":1,"edit_task":[],"x":null})"),
              SM::RealtimeReady{});
    // The edit details are read only by "stt" and "stt_final".
    EXPECT_EQ(decode_as<SM::Stt>(R"({"type":"stt","edit_task":"t","future":1})").edit_details,
              (EditResultDetails{"t", std::nullopt}));
}

// A non-object metadata value is not an error: the message still decodes and the metadata is none.
TEST(SttMetadata, OnlyAnObjectGivesMetadata) {
    for (const char* value : {R"("x")", "3", "[]", "null", "true"}) {
        const auto r = decode_as<SM::SttFinal>(std::string(R"({"type":"stt_final","metadata":)") + value + "}");
        EXPECT_EQ(r.metadata, std::nullopt) << value;
    }
    // An empty object gives metadata that is present but holds no report and no extra members.
    const auto empty = decode_as<SM::SttFinal>(R"({"type":"stt_final","metadata":{}})");
    ASSERT_TRUE(empty.metadata.has_value());
    EXPECT_EQ(*empty.metadata, SttMetadata{});
}

// Each report is wrapped in a metadata object with two other members, which must survive whatever
// becomes of the report.
TEST(SttMetadata, CorrectionReportReading) {
    const std::string base_extra = R"("trace":"t1","nested":{"k":[1,2.5]})";
    // Returns only the report, so each case compares just the correction part.
    auto metadata = [&](std::string_view correction) {
        auto m = deserialize_optional_stt_metadata(
            json_of(std::string("{") + base_extra + R"(,"correction":)" + std::string(correction) + "}"));
        EXPECT_TRUE(m.has_value());
        // The other members stay whatever becomes of the report, and "correction" is never one of them.
        EXPECT_EQ(m->extra.size(), 2u) << correction;
        EXPECT_FALSE(m->extra.contains("correction"));
        return m ? m->correction : std::nullopt;
    };

    // Every field set; latency_ms at the largest u64 checks the upper end of its range.
    CorrectionMetadata full;
    full.requested_mode = "smart";
    full.effective_mode = "raw";
    full.status = "fallback";
    full.reason = "guard";
    full.guard_reason = "too_long";
    full.prompt_version = "v3";
    full.model = "m-1";
    full.latency_ms = 18446744073709551615u;
    // The test expects requested_mode "tidy" to come back as "smart", and the unknown report
    // member to be left out.
    EXPECT_EQ(metadata(R"({"requested_mode":"tidy","effective_mode":"raw","status":"fallback","reason":"guard",)"
                       R"("guard_reason":"too_long","prompt_version":"v3","model":"m-1",)"
                       R"("latency_ms":18446744073709551615,"unknown":1})"),
              full);

    CorrectionMetadata minimal;
    minimal.requested_mode = "custom";
    minimal.effective_mode = "smart";
    minimal.status = "applied";
    // Expected back as "custom" and "smart" in minimal, so "structured" is read as "smart" and
    // "custom" is kept.
    const std::string modes = R"("requested_mode":"custom","effective_mode":"structured")";
    const struct {
        std::string report;
        std::optional<CorrectionMetadata> expected;
    } cases[] = {
        {"{" + modes + R"(,"status":"applied"})", minimal},
        {"{" + modes + R"(,"status":"applied","latency_ms":null})", minimal},
        // Optional texts of another type are dropped, not fatal.
        {"{" + modes + R"(,"status":"applied","reason":42,"model":null,"guard_reason":[],"prompt_version":{}})",
         minimal},
        {"{" + modes + R"(,"status":"applied","latency_ms":0})",
         [&] { auto c = minimal; c.latency_ms = 0; return c; }()},
        {"{" + modes + R"(,"status":"Applied"})", std::nullopt},
        {"{" + modes + R"(,"status":"done"})", std::nullopt},
        {"{" + modes + R"(,"status":1})", std::nullopt},
        {"{" + modes + "}", std::nullopt},
        {R"({"requested_mode":"Raw","effective_mode":"raw","status":"applied"})", std::nullopt},
        {R"({"requested_mode":" raw","effective_mode":"raw","status":"applied"})", std::nullopt},
        {R"({"effective_mode":"raw","status":"applied"})", std::nullopt},
        {R"({"requested_mode":"raw","effective_mode":"fancy","status":"applied"})", std::nullopt},
        {R"({"requested_mode":"raw","effective_mode":null,"status":"applied"})", std::nullopt},
        {"{" + modes + R"(,"status":"applied","latency_ms":12.5})", std::nullopt},
        {"{" + modes + R"(,"status":"applied","latency_ms":-3})", std::nullopt},
        {"{" + modes + R"(,"status":"applied","latency_ms":1e3})", std::nullopt},
        {"{" + modes + R"(,"status":"applied","latency_ms":"12"})", std::nullopt},
        {"{" + modes + R"(,"status":"applied","latency_ms":true})", std::nullopt},
        {"{" + modes + R"(,"status":"applied","latency_ms":18446744073709551616})", std::nullopt},
        {R"("applied")", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
    };
    // A report with the wrong status case, an unknown status, a missing status, a bad or missing
    // mode, or a latency that is not a strict u64 gives none, while wrong-typed optional texts are
    // only dropped.
    for (const auto& c : cases) EXPECT_EQ(metadata(c.report), c.expected) << c.report;

    // The five statuses, each kept exactly as sent.
    for (const char* status : {"applied", "skipped", "fallback", "unchanged", "unavailable"}) {
        const auto c = metadata("{" + modes + R"(,"status":")" + status + "\"}");
        ASSERT_TRUE(c.has_value()) << status;
        EXPECT_EQ(c->status, status);
    }
}

TEST(SttMetadata, WrittenBackAsNameOrderedObjects) {
    // Decoded from a message, written into an event: members in name order,
    // unknown metadata members unchanged, unknown report members gone, absent
    // report fields left out rather than null.
    const auto r = decode_as<SM::SttFinal>(
        R"({"type":"stt_final","metadata":{"zeta":{"b":1,"a":[true,null]},"correction":{"status":"skipped",)"
        R"("requested_mode":"light","effective_mode":"raw","latency_ms":37,"model":"m","secret_sauce":1},"alpha":"x"}})");
    ASSERT_TRUE(r.metadata.has_value());
    // "light" is written back as "smart", the unknown report member "secret_sauce" is gone, and
    // absent report fields such as reason do not appear.
    EXPECT_EQ(compact(r.metadata->serialize()),
              R"({"alpha":"x","correction":{"effective_mode":"raw","latency_ms":37,"model":"m","requested_mode":"smart",)"
              R"("status":"skipped"},"zeta":{"a":[true,null],"b":1}})");
    // The same bytes whichever key order the writer is asked for: the objects are built in name order.
    EXPECT_EQ(vk::json::write(r.metadata->serialize(), {.key_order = vk::json::KeyOrder::as_is}),
              R"({"alpha":"x","correction":{"effective_mode":"raw","latency_ms":37,"model":"m","requested_mode":"smart",)"
              R"("status":"skipped"},"zeta":{"b":1,"a":[true,null]}})");

    // Positional order follows the declaration: requested_mode "raw" then effective_mode "smart",
    // as the written names confirm.
    CorrectionMetadata all{"raw", "smart", "applied", "r", "g", "v", "m", 5};
    EXPECT_EQ(compact(all.serialize()),
              R"({"effective_mode":"smart","guard_reason":"g","latency_ms":5,"model":"m","prompt_version":"v",)"
              R"("reason":"r","requested_mode":"raw","status":"applied"})");
    EXPECT_EQ(compact(CorrectionMetadata{}.serialize()), "{}");

    EXPECT_EQ(compact(SttMetadata{}.serialize()), "{}");
    // The first 15 characters show "correction" leading when extra is empty.
    EXPECT_EQ(compact(SttMetadata{all, {}}.serialize()).substr(0, 15), R"({"correction":{)");
    // "correction" is placed among the extra names by name order: after "a" and "b" here, before
    // "d" and "e" below.
    SttMetadata after{CorrectionMetadata{}, {{"a", 1}, {"b", 2}}};
    EXPECT_EQ(vk::json::write(after.serialize(), {.key_order = vk::json::KeyOrder::as_is}),
              R"({"a":1,"b":2,"correction":{}})");
    SttMetadata before{CorrectionMetadata{}, {{"d", 1}, {"e", 2}}};
    EXPECT_EQ(vk::json::write(before.serialize(), {.key_order = vk::json::KeyOrder::as_is}),
              R"({"correction":{},"d":1,"e":2})");
}

// Both "x" and "correction" occur twice; the last occurrence wins, so the valid report is replaced
// by 5, which gives none, and the serialized metadata keeps only "x":2.
TEST(SttMetadata, RepeatedMetadataMembersKeepTheLast) {
    const auto m = deserialize_optional_stt_metadata(json_of(
        R"({"x":1,"correction":{"requested_mode":"raw","effective_mode":"raw","status":"applied"},"x":2,"correction":5})"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->correction, std::nullopt);
    EXPECT_EQ(compact(m->serialize()), R"({"x":2})");
}

// Default details overwrite the old "edit_task" text with null and add "edit_reason_code" as null;
// other members stay.
TEST(EditResultDetails, ExtendEventSetsBothMembers) {
    auto payload = json_of(R"({"session_id":1,"edit_task":"old","text":"t"})");
    EditResultDetails{}.extend_event(payload);
    EXPECT_EQ(compact(payload), R"({"edit_reason_code":null,"edit_task":null,"session_id":1,"text":"t"})");

    // The same payload again; both members now take the texts, replacing the nulls.
    EditResultDetails{"rewrite", "length_guard"}.extend_event(payload);
    EXPECT_EQ(compact(payload),
              R"({"edit_reason_code":"length_guard","edit_task":"rewrite","session_id":1,"text":"t"})");
}

// Only "a" yields a text; "b", "c" and a missing name give none, and the three present ones are
// all removed.
TEST(TakeOptionalString, RemovesTheMemberWhateverItHeld) {
    auto object = json_of(R"({"a":"x","b":42,"c":null,"d":1})");
    EXPECT_EQ(take_optional_string(object, "a"), "x");
    EXPECT_EQ(take_optional_string(object, "b"), std::nullopt);
    EXPECT_EQ(take_optional_string(object, "c"), std::nullopt);
    EXPECT_EQ(take_optional_string(object, "missing"), std::nullopt);
    // Only the untouched "d" remains after the four takes.
    EXPECT_EQ(compact(object), R"({"d":1})");
}

}  // namespace
