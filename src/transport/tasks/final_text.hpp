#pragma once
// The clean-up of a final result's texts by session mode, and the correction
// mode that was really applied (the service's report can say the correction
// fell back). Pure functions.

#include "post_process/settings.hpp"
#include "transport/protocol_client.hpp"
#include "transport/protocol_server.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vk::transport {

// The full text, the previous text, the delta and the applied correction mode.
struct FinalTexts {
    std::string full_text;
    std::string previous_text;
    std::string delta;
    std::string correction_mode;
    [[nodiscard]] bool operator==(const FinalTexts&) const = default;
};

// A correction report whose modes and status are known: the canonical
// effective mode and the status.
struct AcceptedCorrection {
    std::string effective_mode;
    std::string status;
};
[[nodiscard]] std::optional<AcceptedCorrection> accepted_correction_metadata(
    const std::optional<protocol::SttMetadata>& metadata);

// Assistant results pass unchanged (correction "raw"). Edit and voice results
// go through the user's clean-up with the snapshot's correction mode (in voice
// mode the one the report says was applied), full, previous and delta in that
// order; a missing delta is what the full text adds to the previous one. With
// remove_voice_terminal_period a voice result loses its one final period.
[[nodiscard]] FinalTexts process_final_transcription_texts(std::string_view full_text,
                                                           const std::optional<std::string>& previous_text,
                                                           const std::optional<std::string>& delta,
                                                           const post_process::PostProcessSettings& settings,
                                                           protocol::SessionMode mode,
                                                           std::string_view requested_correction_mode,
                                                           const std::optional<protocol::SttMetadata>& metadata);

// Voice mode: an accepted report's effective mode becomes `applied`.
void normalize_emitted_final_correction_metadata(protocol::SessionMode mode, std::string_view applied,
                                                 std::optional<protocol::SttMetadata>& metadata);

}  // namespace vk::transport
