/*
 * Pins the bundle encoding byte for byte and every refusal to its exact message. config_with_texts
 * builds a configuration whose one profile maps keys K00, K01, … to press texts, so the sorted key
 * order equals the list order and the table order can be predicted. The cases step each limit to
 * just inside and just outside its bound: nesting depth, graphemes, raw bytes, escaped bytes, the
 * table total and the JSON part. The last tests show that the text-only check ignores everything
 * but the texts.
 */
#include "ai_keyboard_content/bundle.hpp"

#include "base/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vk::ai_keyboard_content {
namespace {

// This is 81 bytes. Encoded, it gives 16 header bytes, 102 JSON bytes and the 3-byte table "abc",
// 121 in all.
constexpr std::string_view ABC = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{"K1":{"press":{"text":"abc"}}}}]})";

std::string text_of(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t n) {
    return {reinterpret_cast<const char*>(bytes.data() + from), n};
}

// A configuration whose one profile holds these fixed texts, in key order K00, K01, ...
std::string config_with_texts(const std::vector<std::string>& texts, std::string extra = "") {
    std::string keys;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string escaped;
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        keys += fmt::format("{}\"K{:02}\":{{\"press\":{{\"text\":\"{}\"}}}}", i == 0 ? "" : ",", i, escaped);
    }
    return fmt::format(R"({{"schema":"ai_keyboard.v1"{},"profiles":[{{"keys":{{{}}}}}]}})", extra, keys);
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ContentBundle, MovesTheTextIntoTheTableBehindTheHeader) {
    ASSERT_EQ(ABC.size(), 81u);
    auto bundle = encode_with_text_limit(ABC, DEFAULT_TEXT_LIMIT);
    ASSERT_TRUE(bundle) << bundle.error();
    // The magic bytes V K C P, then the 1 and the 64 that the encoder writes at offsets 4 and 6.
    // The JSON length is 0x66 = 102 at offset 8 and the table length is 3 at offset 12, all
    // little-endian.
    const std::vector<std::uint8_t> header = {0x56, 0x4B, 0x43, 0x50, 0x01, 0x00, 0x40, 0x00,
                                              0x66, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    ASSERT_EQ(bundle->bytes.size(), 121u);
    EXPECT_EQ(std::vector<std::uint8_t>(bundle->bytes.begin(), bundle->bytes.begin() + 16), header);
    EXPECT_EQ(text_of(bundle->bytes, 16, 102),
              R"({"profiles":[{"keys":{"K1":{"press":{"text_ref":{"bytes":3,"offset":0}}}}}],"schema":"ai_keyboard.v1"})");
    EXPECT_EQ(text_of(bundle->bytes, 118, 3), "abc");
    // A digest of all 121 bytes, so any change to the header, the key order or the number forms
    // breaks it.
    EXPECT_EQ(crypto::hex_lower(bundle->bundle_sha256),
              "3fda671ced8249c5fd67ac29a5acb34227a9202ccf267daed69a6879d4eba615");
    EXPECT_EQ(bundle->source_sha256, crypto::sha256(ABC));
    EXPECT_FALSE(bundle->target_platform);
    EXPECT_FALSE(bundle->sleep_after_minutes);
}

TEST(ContentBundle, TextsAreTakenInKeyOrderAndOtherKeysTravelSorted) {
    const std::string config =
        R"({"wifi_password":"pw","schema":"ai_keyboard.v1","target_platform":"windows","sleep_after_minutes":15,)"
        R"("profiles":[{"keys":{"B":{"press":{"text":"second","mode":"paste"}},"A":{"hold":[{"text":"first"}]}},)"
        R"("encoder":{"cw":"vol+"}}],"audio_port":7000})";
    auto bundle = encode_with_text_limit(config, DEFAULT_TEXT_LIMIT);
    ASSERT_TRUE(bundle) << bundle.error();
    // Reads only the two low length bytes, which is enough because the JSON part is capped at
    // 16384.
    const std::string json = text_of(bundle->bytes, 16, bundle->bytes[8] | (bundle->bytes[9] << 8));
    EXPECT_EQ(json,
              R"({"audio_port":7000,"profiles":[{"encoder":{"cw":"vol+"},"keys":{"A":{"hold":[{"text_ref":{"bytes":5,"offset":0}}]},)"
              R"("B":{"press":{"mode":"paste","text_ref":{"bytes":6,"offset":5}}}}}],"schema":"ai_keyboard.v1",)"
              R"("sleep_after_minutes":15,"target_platform":"windows","wifi_password":"pw"})");
    // Texts enter the table in sorted key order: A's "first" precedes B's "second" although B
    // comes first in the source. Unknown members such as wifi_password travel through unchanged.
    EXPECT_EQ(text_of(bundle->bytes, 16 + json.size(), 11), "firstsecond");
    EXPECT_EQ(bundle->target_platform, TargetPlatform::windows);
    EXPECT_EQ(bundle->sleep_after_minutes, 15);
}

TEST(ContentBundle, RefusalsNameTheirReason) {
    // Fourteen nested arrays put the innermost empty array at depth 13, past the limit.
    // too_deep_scalar puts the 1 at depth 12, deep_ok at depth 11.
    const std::string deep = R"({"schema":"ai_keyboard.v1","profiles":)" + repeat("[", 14) + repeat("]", 14) + "}";
    const std::string deep_ok = R"({"schema":"ai_keyboard.v1","profiles":)" + repeat("[", 12) + "1" + repeat("]", 12) + "}";
    const std::string too_deep_scalar =
        R"({"schema":"ai_keyboard.v1","profiles":)" + repeat("[", 13) + "1" + repeat("]", 13) + "}";
    struct Case {
        std::string config;
        std::size_t limit;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"", DEFAULT_TEXT_LIMIT, "配置大小无效"},
        {std::string(MAX_CONFIG_BYTES + 1, ' '), DEFAULT_TEXT_LIMIT, "配置大小无效"},
        {R"({"schema":"ai_keyboard.v2","profiles":[{}]})", DEFAULT_TEXT_LIMIT, "配置版本无效"},
        {R"({"profiles":[{}]})", DEFAULT_TEXT_LIMIT, "配置版本无效"},
        {R"([1])", DEFAULT_TEXT_LIMIT, "配置版本无效"},
        {config_with_texts({"a"}, R"(,"target_platform":"linux")"), DEFAULT_TEXT_LIMIT, "平台设置无效"},
        {config_with_texts({"a"}, R"(,"target_platform":null)"), DEFAULT_TEXT_LIMIT, "平台设置无效"},
        {config_with_texts({"a"}, R"(,"sleep_after_minutes":20)"), DEFAULT_TEXT_LIMIT, "休眠时长无效"},
        {config_with_texts({"a"}, R"(,"sleep_after_minutes":5.0)"), DEFAULT_TEXT_LIMIT, "休眠时长无效"},
        {config_with_texts({"a"}, R"(,"sleep_after_minutes":-5)"), DEFAULT_TEXT_LIMIT, "休眠时长无效"},
        {config_with_texts({"a"}, R"(,"sleep_after_minutes":"5")"), DEFAULT_TEXT_LIMIT, "休眠时长无效"},
        {config_with_texts({"a"}, R"(,"sleep_after_minutes":0)"), DEFAULT_TEXT_LIMIT, ""},
        {R"({"schema":"ai_keyboard.v1"})", DEFAULT_TEXT_LIMIT, "缺少按键配置"},
        {R"({"schema":"ai_keyboard.v1","profiles":[]})", DEFAULT_TEXT_LIMIT, "按键配置格式无效"},
        {R"({"schema":"ai_keyboard.v1","profiles":{}})", DEFAULT_TEXT_LIMIT, "按键配置格式无效"},
        {deep, DEFAULT_TEXT_LIMIT, "配置层级过深"},
        {too_deep_scalar, DEFAULT_TEXT_LIMIT, "配置层级过深"},
        {deep_ok, DEFAULT_TEXT_LIMIT, ""},
        {R"({"schema":"ai_keyboard.v1","profiles":[{"k":{"text_ref":{"bytes":1,"offset":0}}}]})", DEFAULT_TEXT_LIMIT,
         "本机配置不能直接包含存储引用"},
        {R"({"schema":"ai_keyboard.v1","profiles":[{"k":{"text":5}}]})", DEFAULT_TEXT_LIMIT, "自定义文字格式无效"},
        {config_with_texts({""}), DEFAULT_TEXT_LIMIT, "当前键盘单条自定义文字最多 960 字节"},
        {config_with_texts({repeat("中", 300)}), DEFAULT_TEXT_LIMIT, ""},
        {config_with_texts({repeat("中", 301)}), DEFAULT_TEXT_LIMIT, "当前键盘单条自定义文字最多 300 个字"},
        {config_with_texts({repeat("中", 301)}), LARGE_TEXT_LIMIT, ""},
        {config_with_texts({repeat("中", 501)}), LARGE_TEXT_LIMIT, "当前键盘单条自定义文字最多 500 个字"},
        // 240 four-byte characters: 960 bytes, within the character limit.
        {config_with_texts({repeat("\U0001F600", 240)}), DEFAULT_TEXT_LIMIT, ""},
        {config_with_texts({repeat("\U0001F600", 241)}), DEFAULT_TEXT_LIMIT, "当前键盘单条自定义文字最多 960 字节"},
        // The backslash that escapes a quote counts: 959 bytes, 960 escaped, then 961.
        {config_with_texts({repeat("\U0001F600", 239) + "ab\""}), DEFAULT_TEXT_LIMIT, ""},
        {config_with_texts({repeat("\U0001F600", 239) + "a\"\""}), DEFAULT_TEXT_LIMIT,
         "当前键盘单条自定义文字最多 960 字节"},
        {R"({"schema":"ai_keyboard.v1","profiles":[{"wifi":")" + std::string(16400, 'x') + R"("}]})", DEFAULT_TEXT_LIMIT,
         "按键与网络设置超过 16 KiB；请减少配置项"},
        {R"({"schema":"ai_keyboard.v1","profiles":[1,}])", DEFAULT_TEXT_LIMIT, "expected value at line 1 column 42"},
    };
    for (const auto& c : cases) {
        auto bundle = encode_with_text_limit(c.config, c.limit);
        if (c.error.empty()) {
            EXPECT_TRUE(bundle) << c.config.substr(0, 120) << ": " << (bundle ? "" : bundle.error());
        } else {
            ASSERT_FALSE(bundle) << c.config.substr(0, 120);
            EXPECT_EQ(bundle.error(), c.error) << c.config.substr(0, 120);
        }
    }
}

TEST(ContentBundle, TheTextTableHoldsAtMost64KiB) {
    // 384 four-byte characters: 1536 bytes and 384 characters each.
    const std::string big = repeat("\U0001F600", 384);
    const std::vector<std::string> fits(42, big);
    auto bundle = encode_with_text_limit(config_with_texts(fits), LARGE_TEXT_LIMIT);
    ASSERT_TRUE(bundle) << bundle.error();
    // Reads the three low bytes of the table length. 42 × 1536 = 64512, and a 43rd text would need
    // 66048, past the 65536 limit.
    EXPECT_EQ(bundle->bytes[12] | (bundle->bytes[13] << 8) | (bundle->bytes[14] << 16), 64512);

    std::vector<std::string> over = fits;
    over.push_back(big);
    auto refused = encode_with_text_limit(config_with_texts(over), LARGE_TEXT_LIMIT);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "自定义文字总量超过 64 KiB");
}

TEST(ContentBundle, TheLegacyCheckAppliesTheTextRulesOnly) {
    // A configuration with no profiles passes whatever its schema.
    EXPECT_TRUE(validate_text_limit(R"({"schema":"anything"})", DEFAULT_TEXT_LIMIT));
    EXPECT_TRUE(validate_text_limit(config_with_texts({repeat("中", 300)}), DEFAULT_TEXT_LIMIT));
    // "ok" passes, and the walk reports the first text that fails.
    auto refused = validate_text_limit(config_with_texts({"ok", repeat("中", 301)}), DEFAULT_TEXT_LIMIT);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "当前键盘单条自定义文字最多 300 个字");
    // Text that does not parse still fails here.
    EXPECT_FALSE(validate_text_limit("{", DEFAULT_TEXT_LIMIT));
}

}  // namespace
}  // namespace vk::ai_keyboard_content
