/*
 * Golden-byte tests for the client message JSON, the generic mode and selection forms, and the
 * payload accessors of queue items. An audio item is also run through the frame builder to check
 * the bytes that would go on the wire.
 */
#include "transport/protocol_audio.hpp"
#include "transport/protocol_client.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace vk::transport::protocol;
using CM = ClientMessage;

// 2^64 − 1 checks that the largest id is written as all 20 digits, with no sign and no loss of
// precision.
constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

// Each case pairs a message with its exact expected text, so key order, escaping and spacing are
// all checked.
TEST(ClientMessage, GoldenBytes) {
    const struct {
        ClientMessage message;
        std::string_view json;
    } cases[] = {
        {CM::AssistantPrepare{7}, R"({"type":"assistant_prepare","session_id":7})"},
        {CM::StreamPrepare{7}, R"({"type":"stream_prepare","session_id":7})"},
        // A voice session without source text: nulls written, no pending flag.
        {CM::StreamStart{7, SessionMode::voice, std::nullopt, std::nullopt, false},
         R"({"type":"stream_start","session_id":7,"mode":"voice","original_text":null,"selection_metadata":null})"},
        // Escaping only of quote, backslash and control characters; UTF-8 and "/" as they are.
        {CM::StreamStart{MAX_ID, SessionMode::edit, std::string("改写 \"这段\"\n\\ \x1f/ é"),
                         SelectionMeta{SelectionSource::clipboard, SelectionWriteMode::insert_at_cursor}, true},
         "{\"type\":\"stream_start\",\"session_id\":18446744073709551615,\"mode\":\"edit\","
         "\"original_text\":\"改写 \\\"这段\\\"\\n\\\\ \\u001f/ é\","
         "\"selection_metadata\":{\"source\":\"clipboard\",\"write_mode\":\"insert_at_cursor\"},"
         "\"edit_context_pending\":true}"},
        {CM::StreamStart{12, SessionMode::assistant, std::string(), std::nullopt, true},
         R"({"type":"stream_start","session_id":12,"mode":"assistant","original_text":"","selection_metadata":null,"edit_context_pending":true})"},
        {CM::StreamEditContext{3, "", SelectionMeta{SelectionSource::windows_uia, SelectionWriteMode::replace_selection}},
         R"({"type":"stream_edit_context","session_id":3,"original_text":"","selection_metadata":{"source":"windows_uia","write_mode":"replace_selection"}})"},
        {CM::StreamEditContext{3, "选中的文字", std::nullopt},
         R"({"type":"stream_edit_context","session_id":3,"original_text":"选中的文字","selection_metadata":null})"},
        {CM::StreamAssistantContext{1}, R"({"type":"stream_assistant_context","session_id":1})"},
        {CM::StreamEnd{1}, R"({"type":"stream_end","session_id":1})"},
        {CM::Cancel{MAX_ID}, R"({"type":"cancel","session_id":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        // The message type is printed on failure to show which case broke.
        EXPECT_EQ(c.message.serialize(), c.json) << c.message.type();
    }
}

TEST(ClientMessage, GenericFormsOfModeAndSelection) {
    using vk::json::write;
    // Each mode serializes to a bare JSON string, not to an object.
    EXPECT_EQ(write(serialize(SessionMode::voice)), R"("voice")");
    EXPECT_EQ(write(serialize(SessionMode::edit)), R"("edit")");
    EXPECT_EQ(write(serialize(SessionMode::assistant)), R"("assistant")");
    const SelectionMeta meta{SelectionSource::clipboard, SelectionWriteMode::insert_at_cursor};
    // The same bytes under either key order: "source" sorts before "write_mode".
    for (auto order : {vk::json::KeyOrder::sorted, vk::json::KeyOrder::as_is}) {
        // Writing under both sorted and as-is key order shows that serialize(SelectionMeta) is
        // independent of the writer's ordering.
        EXPECT_EQ(write(serialize(meta), {.key_order = order}),
                  R"({"source":"clipboard","write_mode":"insert_at_cursor"})");
    }
    // An empty optional writes as null, while a default SelectionMeta writes its defaults, ax and
    // replace_selection.
    EXPECT_EQ(write(serialize(std::optional<SelectionMeta>{})), "null");
    EXPECT_EQ(write(serialize(std::optional<SelectionMeta>{SelectionMeta{}})),
              R"({"source":"ax","write_mode":"replace_selection"})");
}

TEST(WsOutMessage, ItemsCarryTheirPayloadUnchanged) {
    // A config item's text comes back exactly as it was given. It is neither parsed nor
    // reformatted.
    const auto config = WsOutMessage::config(R"({"type":"config"})");
    ASSERT_NE(config.text_payload(), nullptr);
    EXPECT_EQ(*config.text_payload(), R"({"type":"config"})");
    EXPECT_EQ(config.audio_payload(), nullptr);

    // The text item holds the output of ClientMessage::serialize for StreamEnd{9}.
    const auto text = WsOutMessage::text(CM::StreamEnd{9});
    ASSERT_NE(text.text_payload(), nullptr);
    EXPECT_EQ(*text.text_payload(), R"({"type":"stream_end","session_id":9})");

    // 0.5 becomes 16383 = 0x3FFF, written FF 3F, and −1.5 clamps to −32768 = 0x8000, written 00
    // 80. The session id 9 lands in the last header byte.
    const float samples[] = {0.5f, -1.5f};
    const auto audio = WsOutMessage::audio(9, pcm16le_from_samples(samples));
    EXPECT_EQ(audio.text_payload(), nullptr);
    ASSERT_NE(audio.audio_payload(), nullptr);
    EXPECT_EQ(audio.audio_payload()->session_id, 9u);
    const auto frame = build_audio_frame(audio.audio_payload()->session_id, audio.audio_payload()->bytes);
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{'V', 'K', 'A', '1', 0, 0, 0, 0, 0, 0, 0, 9, 0xFF, 0x3F, 0x00, 0x80}));
}

}  // namespace
