/*
 * Pure text work for a final result. It maps the session mode to a clean-up mode, checks the
 * service's correction report in the metadata, and produces the cleaned full, previous and delta
 * texts together with the correction mode really applied. process_final_transcription_texts uses
 * accepted_correction_metadata to pick the applied mode in voice mode.
 * normalize_emitted_final_correction_metadata then writes that mode back into the metadata, so the
 * emitted report matches the texts.
 */
#include "transport/tasks/final_text.hpp"

#include "config/correction_mode.hpp"
#include "post_process/post_process.hpp"

#include <algorithm>

namespace vk::transport {

namespace {

using protocol::SessionMode;

// The return after the switch covers a value outside the three enumerators, which falls back to
// voice clean-up.
post_process::CleanupMode cleanup_mode(SessionMode mode) {
    switch (mode) {
        case SessionMode::voice: return post_process::CleanupMode::voice;
        case SessionMode::edit: return post_process::CleanupMode::edit;
        case SessionMode::assistant: return post_process::CleanupMode::assistant;
    }
    return post_process::CleanupMode::voice;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// What `full` adds to `previous`, or all of it when it does not continue it.
std::string continuation(const std::string& full, const std::string& previous) {
    // Example: full "hello world" with previous "hello " gives "world". With previous "hi", the
    // whole "hello world" is returned. An empty previous always gives all of full.
    return starts_with(full, previous) ? full.substr(previous.size()) : full;
}

}  // namespace

// A report is accepted only when its requested mode, effective mode and status are all present,
// both modes are canonical, and the status is one of CORRECTION_STATUSES. Only the effective mode
// is returned, in its canonical form.
std::optional<AcceptedCorrection> accepted_correction_metadata(const std::optional<protocol::SttMetadata>& metadata) {
    if (!metadata || !metadata->correction) return std::nullopt;
    const auto& c = *metadata->correction;
    if (!c.requested_mode || !c.effective_mode || !c.status) return std::nullopt;
    if (!config::canonical_correction_mode(*c.requested_mode)) return std::nullopt;
    const auto effective = config::canonical_correction_mode(*c.effective_mode);
    if (!effective) return std::nullopt;
    const auto& statuses = protocol::CORRECTION_STATUSES;
    if (std::find(std::begin(statuses), std::end(statuses), *c.status) == std::end(statuses)) return std::nullopt;
    return AcceptedCorrection{std::string(*effective), *c.status};
}

FinalTexts process_final_transcription_texts(std::string_view full_text, const std::optional<std::string>& previous_text,
                                             const std::optional<std::string>& delta,
                                             const post_process::PostProcessSettings& settings, SessionMode mode,
                                             std::string_view requested_correction_mode,
                                             const std::optional<protocol::SttMetadata>& metadata) {
    FinalTexts out;
    // Assistant texts are not cleaned and the mode is always raw. A missing delta is the
    // continuation of the raw texts.
    if (mode == SessionMode::assistant) {
        out.full_text = std::string(full_text);
        out.previous_text = previous_text.value_or("");
        out.delta = delta ? *delta : continuation(out.full_text, out.previous_text);
        out.correction_mode = std::string(config::CORRECTION_MODE_RAW);
        return out;
    }
    // The validated requested mode stays in place unless a voice result brings an accepted report.
    std::string applied(config::validate_correction_mode(requested_correction_mode));
    // A skipped, fallback or unavailable status means raw was applied. Any other accepted status
    // applies the report's effective mode.
    if (mode == SessionMode::voice && applied != config::CORRECTION_MODE_RAW) {
        if (auto report = accepted_correction_metadata(metadata)) {
            const bool fell_back =
                report->status == "skipped" || report->status == "fallback" || report->status == "unavailable";
            applied = fell_back ? std::string(config::CORRECTION_MODE_RAW) : report->effective_mode;
        }
    }
    const auto clean = [&](std::string_view text) {
        return post_process::process_transcription_output(text, settings, cleanup_mode(mode));
    };
    // Each text is cleaned on its own. A missing delta is then derived from the cleaned texts, not
    // the raw ones.
    out.full_text = clean(full_text);
    out.previous_text = previous_text ? clean(*previous_text) : std::string();
    out.delta = delta ? clean(*delta) : continuation(out.full_text, out.previous_text);

    if (mode == SessionMode::voice && settings.remove_voice_terminal_period) {
        std::string stripped = post_process::strip_single_terminal_statement_period(out.full_text);
        if (stripped != out.full_text) {
            // When previous equals full (nothing new was said), previous is stripped too, so the
            // delta comes out empty. Example: both are "Ok." and stripping gives "Ok", so previous
            // becomes "Ok" and delta becomes "".
            if (out.previous_text == out.full_text) out.previous_text = stripped;
            // The delta is recomputed from the stripped text while that text still continues
            // previous. Otherwise the period is stripped from the delta itself.
            out.delta = starts_with(stripped, out.previous_text)
                            ? stripped.substr(out.previous_text.size())
                            : post_process::strip_single_terminal_statement_period(out.delta);
            out.full_text = std::move(stripped);
        }
    }
    out.correction_mode = std::move(applied);
    return out;
}

void normalize_emitted_final_correction_metadata(SessionMode mode, std::string_view applied,
                                                 std::optional<protocol::SttMetadata>& metadata) {
    // Leaves the metadata alone outside voice mode and when the report is not accepted. This is
    // the same test that chose the applied mode.
    if (mode != SessionMode::voice || !accepted_correction_metadata(metadata)) return;
    metadata->correction->effective_mode = std::string(applied);
}

}  // namespace vk::transport
