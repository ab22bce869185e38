#include "text_injection/typed_text.hpp"

#include "base/log/log.hpp"

namespace vk::text_injection {

namespace {

// C0 without tab and line feed, and DEL.
bool is_dropped_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// U+0080..U+009F (C1, CSI among them) are C2 80..C2 9F.
bool is_c1_control(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xC2) return false;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    return b1 >= 0x80 && b1 <= 0x9F;
}

// U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
bool is_bidi_control(std::string_view text, std::size_t i) {
    if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return false;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

TypedText typed_text(std::string_view text) {
    TypedText out;
    out.text.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // UTF-8 never uses bytes below 0x80 inside a multi-byte character, so a
        // byte-wise test cannot split one.
        if (is_dropped_control(static_cast<unsigned char>(text[i]))) {
            ++out.dropped;
            ++i;
        } else if (is_c1_control(text, i)) {
            ++out.dropped;
            i += 2;
        } else if (is_bidi_control(text, i)) {
            ++out.dropped;
            i += 3;
        } else {
            out.text.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

TypedText deliverable_text(std::string_view text, std::string_view road) {
    TypedText cleaned = typed_text(text);
    if (cleaned.dropped > 0) {
        // Counts only: the text itself is what the user said.
        VK_LOG_WARN("⚠️ 交付文本含控制字符，已移除: road={} dropped_chars={} kept_bytes={}", road, cleaned.dropped,
                    cleaned.text.size());
    }
    return cleaned;
}

}  // namespace vk::text_injection
