#pragma once
// The speaker face's reports on the keyboard's vendor HID collection, as
// bytes: the answer shapes, the request a feature report carries, and the
// keyboard's own texts and hotkeys. Shared by the simulated device and the
// bridged keyboard of keyboard_peer.

#include "tests/peers/keyboard/speaker_model.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vk::peers::keyboard {

enum class SpeakerAnswerShape : std::uint8_t {
    with_id,     // 64 bytes: 0x15, then the frame zero-padded to 63
    with_id_65,  // the same and one more zero byte
    bare_63,     // the frame zero-padded to 63, no id
    bare_64,
    bare_65,
};

// One fixed text as the keyboard sends it: input reports 0x11, kind 1, in
// chunks of `chunk_size` bytes.
[[nodiscard]] std::vector<Bytes> fixed_text_reports(std::string_view text, std::size_t chunk_size = 59);
// A hotkey press or release (kind 2) as one input report.
[[nodiscard]] Bytes hotkey_report(std::string_view name, bool released);

// The report bytes of one answer frame in `shape`.
[[nodiscard]] Bytes speaker_answer_report(const Bytes& frame, SpeakerAnswerShape shape);
// The request frame a feature report 0x14 carries (its header's length), or
// none when it is not one.
[[nodiscard]] std::optional<Bytes> speaker_request_of(std::span<const std::uint8_t> report);

}  // namespace vk::peers::keyboard
