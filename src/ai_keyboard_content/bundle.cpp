/*
 * Parses a keyboard configuration once and turns it into a content bundle: a 16-byte header, then
 * the configuration as compact JSON with sorted keys in which each fixed "text" has become a
 * "text_ref" {bytes, offset}, then all the texts end to end. KeyboardConfig::read parses the text
 * and reorders every object's keys the way the writer will, keeping the text as received.
 * extract_text walks the profiles depth-first and hands each object holding a text to take_text,
 * which checks the limits and appends the text to the table. validate_text_limit runs the same
 * walk on a copy with a scratch table. encode_with_text_limit checks the top-level settings, runs
 * the walk, then writes the header with the two lengths and digests the result.
 */
#include "ai_keyboard_content/bundle.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/graphemes.hpp"
#include "base/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace vk::ai_keyboard_content {

namespace {

// Nothing may sit deeper than this below the profiles.
constexpr std::size_t MAX_DEPTH = 12;
// Only a text_limit exactly equal to LARGE_TEXT_LIMIT gets this larger count; every other limit
// falls back to 300.
constexpr std::size_t DEFAULT_GRAPHEME_LIMIT = 300;
constexpr std::size_t LARGE_GRAPHEME_LIMIT = 500;
// The only sleep values accepted; 20, for example, is refused.
constexpr std::array<std::uint64_t, 6> SLEEP_MINUTES = {0, 5, 10, 15, 30, 60};

// Writes v little-endian, lowest byte first, into an already sized buffer: 102 becomes 66 00 00
// 00. The caller must have at least at + 4 bytes.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Produces the bundle's JSON part with the same sorted key order that sort_like_written gives the
// value it reads.
std::string write_sorted(const json::Value& value) {
    json::Writer writer(json::WriteOptions{json::Style::compact, json::KeyOrder::sorted});
    writer.value(value);
    return writer.take();
}

// The value as written with sorted keys would read back: every object's
// members in ascending byte order of their keys with only the last of repeated
// keys, and every number that is not an integer in the shortest form of its
// double (integer texts are already in their shortest form).
void sort_like_written(json::Value& value) {
    if (const json::Number* number = value.if_number()) {
        if (!number->is_integer()) value = json::Value(number->as_f64());
        return;
    }
    if (json::Array* array = value.if_array()) {
        for (json::Value& element : *array) sort_like_written(element);
        return;
    }
    json::Object* object = value.if_object();
    if (object == nullptr) return;
    // Of equal keys, the stable sort leaves the last one read last.
    std::stable_sort(object->begin(), object->end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    // After the sort, equal keys sit next to each other with the last one read at the end, so
    // skipping any member whose successor has the same key keeps only the last. For example, Zeta,
    // Alpha, Alpha{last} becomes Alpha{last}, Zeta. Only kept members are recursed into.
    json::Object sorted;
    sorted.reserve(object->size());
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (std::next(it) != object->end() && std::next(it)->key == it->key) continue;
        sort_like_written(it->value);
        sorted.append(std::move(it->key), std::move(it->value));
    }
    *object = std::move(sorted);
}

// The escaped length is what json::append_string writes, minus the two added by the quotes around
// the text. For example, 959 raw bytes that include one quote give 960.
std::size_t escaped_length(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    json::append_string(out, text);
    return out.size() - 2;
}

// Precondition: the object has a "text" member, because find's result is dereferenced without a
// check, and extract_text only calls this after contains("text"). The checks run in this order:
// type, grapheme count, emptiness and byte sizes, table total, so a 301-character text reports the
// character limit first.
Result<void, std::string> take_text(json::Object& object, std::string& table, std::size_t text_limit) {
    const json::Value* value = object.find("text");
    const std::string* text = value->if_string();
    if (text == nullptr) return fail(std::string("自定义文字格式无效"));
    const std::size_t grapheme_limit = text_limit == LARGE_TEXT_LIMIT ? LARGE_GRAPHEME_LIMIT : DEFAULT_GRAPHEME_LIMIT;
    if (text::grapheme_count(*text) > grapheme_limit) {
        return fail(fmt::format("当前键盘单条自定义文字最多 {} 个字", grapheme_limit));
    }
    if (text->empty() || text->size() > text_limit || escaped_length(*text) > text_limit) {
        return fail(fmt::format("当前键盘单条自定义文字最多 {} 字节", text_limit));
    }
    // The total counts raw bytes. 42 texts of 1536 bytes make 64512 and fit; a 43rd would reach
    // 66048.
    if (table.size() + text->size() > MAX_TEXT_TABLE) return fail(std::string("自定义文字总量超过 64 KiB"));
    json::Object reference;
    reference.set("bytes", json::Value(static_cast<std::uint64_t>(text->size())));
    // The offset is the table size before this text is appended, so the offsets follow walk order.
    // For example, "first" then "second" get offsets 0 and 5.
    reference.set("offset", json::Value(static_cast<std::uint64_t>(table.size())));
    table += *text;
    // The other members of the object, such as "mode", stay beside the new reference.
    object.erase("text");
    object.set("text_ref", json::Value(std::move(reference)));
    return {};
}

}  // namespace

std::string_view target_platform_text(TargetPlatform platform) {
    // Any value other than windows reads as "macos".
    return platform == TargetPlatform::windows ? "windows" : "macos";
}

// depth is 0 at the profiles value itself and is checked before the type, so even a scalar fails
// past MAX_DEPTH. A 1 inside 12 nested arrays sits at depth 11 and passes. Inside 13 it sits at
// depth 12 and passes too. Inside 14 it fails. The first failure stops the walk.
Result<void, std::string> extract_text(json::Value& value, std::string& table, std::size_t depth,
                                       std::size_t text_limit) {
    if (depth > MAX_DEPTH) return fail(std::string("配置层级过深"));
    if (json::Array* array = value.if_array()) {
        for (json::Value& element : *array) {
            auto walked = extract_text(element, table, depth + 1, text_limit);
            if (!walked) return walked;
        }
        return {};
    }
    json::Object* object = value.if_object();
    if (object == nullptr) return {};
    // This is checked before "text", so an object holding both is refused for the reference. An
    // object with a text is not walked any further.
    if (object->contains("text_ref")) return fail(std::string("本机配置不能直接包含存储引用"));
    if (object->contains("text")) return take_text(*object, table, text_limit);
    for (json::Member& member : *object) {
        auto walked = extract_text(member.value, table, depth + 1, text_limit);
        if (!walked) return walked;
    }
    return {};
}

// Parsing reads the text before it is moved into the config, and the text is kept whether or not
// it parsed. Only the reader's message is kept as the error.
KeyboardConfig KeyboardConfig::read(std::string text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        std::string error = std::move(parsed.error().text);
        return KeyboardConfig(std::move(text), fail(std::move(error)));
    }
    sort_like_written(*parsed);
    return KeyboardConfig(std::move(text), std::move(*parsed));
}

Result<void, std::string> validate_text_limit(const KeyboardConfig& config, std::size_t text_limit) {
    // The stored parse error is reported unchanged.
    if (!config.value()) return fail(config.value().error());
    const json::Value* profiles = config.value()->find("profiles");
    // With no profiles, this check passes. encode_with_text_limit refuses the same case, and
    // neither the schema nor the sizes are checked here.
    if (profiles == nullptr) return {};
    // The walk replaces the texts it takes; the check works on a copy.
    json::Value walked = *profiles;
    std::string scratch;
    return extract_text(walked, scratch, 0, text_limit);
}

Result<void, std::string> validate_text_limit(std::string_view config_json, std::size_t text_limit) {
    return validate_text_limit(KeyboardConfig::read(std::string(config_json)), text_limit);
}

Result<ContentBundle, std::string> encode_with_text_limit(std::string_view config_json, std::size_t text_limit) {
    return encode_with_text_limit(KeyboardConfig::read(std::string(config_json)), text_limit);
}

Result<ContentBundle, std::string> encode_with_text_limit(const KeyboardConfig& checked, std::size_t text_limit) {
    const std::string& config_json = checked.text();
    // The size is checked before the parse result, so an empty text reports the size error, not
    // the reader's.
    if (config_json.empty() || config_json.size() > MAX_CONFIG_BYTES) return fail(std::string("配置大小无效"));
    if (!checked.value()) return fail(checked.value().error());
    // The texts move into the table on a copy: the record stays as read.
    json::Value config = *checked.value();

    const json::Value* schema = config.find("schema");
    if (schema == nullptr || schema->if_string() == nullptr || *schema->if_string() != "ai_keyboard.v1") {
        return fail(std::string("配置版本无效"));
    }
    ContentBundle bundle;
    // When the platform is absent it stays unset. When it is present, anything but these two
    // strings, null included, is refused.
    if (const json::Value* platform = config.find("target_platform")) {
        const std::string* name = platform->if_string();
        if (name != nullptr && *name == "macos") bundle.target_platform = TargetPlatform::macos;
        else if (name != nullptr && *name == "windows") bundle.target_platform = TargetPlatform::windows;
        else return fail(std::string("平台设置无效"));
    }
    if (const json::Value* sleep = config.find("sleep_after_minutes")) {
        const json::Number* number = sleep->if_number();
        // Only numbers parsed as unsigned integers count, so 5.0, -5 and "5" are all refused,
        // while 0 is accepted.
        const std::optional<std::uint64_t> minutes =
            number != nullptr && number->kind() == json::Number::Kind::unsigned_integer ? number->as_u64()
                                                                                       : std::nullopt;
        if (!minutes || std::ranges::find(SLEEP_MINUTES, *minutes) == SLEEP_MINUTES.end()) {
            return fail(std::string("休眠时长无效"));
        }
        bundle.sleep_after_minutes = static_cast<std::uint8_t>(*minutes);
    }
    json::Value* profiles = config.find("profiles");
    if (profiles == nullptr) return fail(std::string("缺少按键配置"));
    // The profiles must be a non-empty array; an object or [] gets the format error.
    if (profiles->if_array() == nullptr || profiles->if_array()->empty()) return fail(std::string("按键配置格式无效"));

    std::string table;
    auto walked = extract_text(*profiles, table, 0, text_limit);
    if (!walked) return fail(std::move(walked.error()));
    // The whole configuration, with its texts already replaced, is written and measured. The table
    // is not part of this limit.
    const std::string json_part = write_sorted(config);
    if (json_part.size() > MAX_BUNDLE_JSON) return fail(std::string("按键与网络设置超过 16 KiB；请减少配置项"));

    std::vector<std::uint8_t>& out = bundle.bytes;
    // The header is zero-filled first, so the bytes not set below stay 0.
    out.assign(BUNDLE_HEADER_SIZE, 0);
    out[0] = 'V';
    out[1] = 'K';
    out[2] = 'C';
    out[3] = 'P';
    out[4] = 1;
    out[6] = 64;
    // Bytes 8 to 11 hold the JSON length and bytes 12 to 15 the table length, both little-endian.
    // The limits above keep both far below 2^32.
    put_u32(out, 8, static_cast<std::uint32_t>(json_part.size()));
    put_u32(out, 12, static_cast<std::uint32_t>(table.size()));
    out.insert(out.end(), json_part.begin(), json_part.end());
    out.insert(out.end(), table.begin(), table.end());
    // The bundle digest covers header, JSON and table. The source digest is of the received text,
    // not the normalized value.
    bundle.bundle_sha256 = hash(out);
    bundle.source_sha256 = hash(config_json);
    return bundle;
}

crypto::Sha256Digest hash(crypto::BytesView bytes) { return crypto::sha256(bytes); }

}  // namespace vk::ai_keyboard_content
