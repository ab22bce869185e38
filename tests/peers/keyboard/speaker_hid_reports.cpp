/*
 * Builds and reads the raw bytes of the keyboard's vendor HID reports: 64-byte input reports with
 * id 0x11 for fixed texts and hotkeys, answer frames wrapped in one of five report shapes, and
 * request frames taken out of feature reports with id 0x14. The functions keep no state, and
 * user_body lays out the input-report form that the text and hotkey builders both fill.
 */
#include "tests/peers/keyboard/speaker_hid_reports.hpp"

#include <algorithm>

namespace vk::peers::keyboard {

namespace {
constexpr std::uint8_t REQUEST_ID = 0x14;
constexpr std::uint8_t ANSWER_ID = 0x15;
constexpr std::uint8_t USER_INPUT_ID = 0x11;
constexpr std::size_t SLOT = 63;
constexpr std::size_t REPORT_HEADER = 24;

// Layout: id, kind, index, count, data length, then up to 59 data bytes, so 5 + 59 fills the 64
// bytes exactly. Longer data is cut, and unused bytes stay zero.
Bytes user_body(std::uint8_t kind, std::uint8_t index, std::uint8_t count, std::span<const std::uint8_t> data) {
    Bytes report(64, 0);
    report[0] = USER_INPUT_ID;
    report[1] = kind;
    report[2] = index;
    report[3] = count;
    const std::size_t n = std::min<std::size_t>(data.size(), 59);
    report[4] = static_cast<std::uint8_t>(n);
    std::copy_n(data.begin(), n, report.begin() + 5);
    return report;
}
}  // namespace

std::vector<Bytes> fixed_text_reports(std::string_view text, std::size_t chunk_size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // There is at least one report even for empty text. Example: 130 bytes in 59-byte chunks gives
    // 3 reports carrying 59, 59 and 12 bytes.
    const std::size_t count = std::max<std::size_t>(1, (text.size() + chunk_size - 1) / chunk_size);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = std::min(i * chunk_size, text.size());
        const std::size_t n = std::min(chunk_size, text.size() - start);
        out.push_back(user_body(1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count),
                                std::span(bytes + start, n)));
    }
    return out;
}

Bytes hotkey_report(std::string_view name, bool released) {
    // The first data byte is 1 for a press and 2 for a release, followed by the name. Under the
    // 59-byte cap a name keeps at most 58 bytes.
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(released ? 2 : 1)};
    data.insert(data.end(), name.begin(), name.end());
    return user_body(2, 0, 1, data);
}

Bytes speaker_answer_report(const Bytes& frame, SpeakerAnswerShape shape) {
    Bytes slot(frame.begin(), frame.end());
    // resize both pads a short frame with zeros and cuts a longer one to 63, so every shape
    // carries a 63-byte slot.
    slot.resize(SLOT, 0);
    Bytes out;
    switch (shape) {
        case SpeakerAnswerShape::with_id:
        case SpeakerAnswerShape::with_id_65:
            out.assign(shape == SpeakerAnswerShape::with_id ? 64 : 65, 0);
            out[0] = ANSWER_ID;
            std::copy(slot.begin(), slot.end(), out.begin() + 1);
            break;
        case SpeakerAnswerShape::bare_63: out = slot; break;
        case SpeakerAnswerShape::bare_64:
            out = slot;
            out.resize(64, 0);
            break;
        case SpeakerAnswerShape::bare_65:
            out = slot;
            out.resize(65, 0);
            break;
    }
    return out;
}

std::optional<Bytes> speaker_request_of(std::span<const std::uint8_t> report) {
    if (report.size() < 1 + REPORT_HEADER || report[0] != REQUEST_ID) return std::nullopt;
    const auto slot = report.subspan(1, std::min(report.size() - 1, SLOT));
    // The length word at slot bytes 6 and 7 (little-endian) counts body bytes after the 24-byte
    // header, so a length of 10 claims 34 bytes.
    const std::size_t claimed = REPORT_HEADER + static_cast<std::size_t>(slot[6] | (slot[7] << 8));
    // A frame that claims more than the slot holds is handed over whole; the
    // model refuses it as it would any unreadable request.
    const std::size_t n = std::min(claimed, slot.size());
    return Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace vk::peers::keyboard
