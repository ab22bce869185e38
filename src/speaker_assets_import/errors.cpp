/*
 * Renders a SpeakerAssetImportError in two ways. text() gives an English technical description of
 * each variant, and import_error wraps the variant's user-facing message in a Config AppError.
 * import_refusal_message works in reverse: it recognises a Config error's text by comparing it
 * with the same constants and formats. Changing a message or its formatting therefore also changes
 * what is recognised as an import refusal.
 */
#include "speaker_assets_import/import.hpp"

#include "base/text/text.hpp"

#include <fmt/core.h>

namespace vk::speaker_assets_import {
namespace {

using E = SpeakerAssetImportError;

// Lets std::visit take one lambda per variant alternative; an alternative without a lambda fails
// to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

constexpr std::string_view OPEN_FAILED_MESSAGE = "无法打开这个音频文件，请确认文件仍在原位置并且可以读取";
constexpr std::string_view UNRECOGNISED_MESSAGE = "无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件";
// The file's size, then the bound; the size varies, the rest of the sentence does not.
constexpr std::string_view TOO_LARGE_START = "这个音频文件有 ";
// Formatted at runtime with the limit in megabytes. The size before it varies, which is why
// refusals are matched by prefix and suffix.
constexpr std::string_view TOO_LARGE_END = "，超过了开机音文件的上限 {}。请选择一个较短的音频文件。";
constexpr std::string_view EMPTY_MESSAGE = "这个音频文件没有可播放内容，请选择其他文件";
// The placeholder takes the error's seconds value.
constexpr std::string_view TOO_LONG_MESSAGE = "开机音不能超过 {} 秒，请选择更短的音频";
constexpr std::string_view UNSUPPORTED_ENCODING_MESSAGE = "这个音频的编码方式暂不受支持，请换一个音频文件后重试";
constexpr std::string_view DECODER_MISSING_MESSAGE = "这台电脑缺少音频解码组件，无法读取音频，请重新安装 App 后重试";

}  // namespace

std::string SpeakerAssetImportError::text() const {
    return std::visit(
        Overloaded{
            [](const E::OpenFailed& e) { return fmt::format("failed to open audio file {}: {}", e.path, e.error); },
            [](const E::TooLarge& e) {
                return fmt::format("audio file of {} bytes exceeds the {}-byte limit", e.size, e.limit);
            },
            [](const E::Unsupported& e) { return "unsupported or invalid audio file: " + e.detail; },
            [](const E::NoAudioTrack&) { return std::string("the file does not contain a supported audio track"); },
            [](const E::DecoderFailed& e) { return "failed to create audio decoder: " + e.detail; },
            [](const E::DecodeFailed& e) { return "failed to decode audio: " + e.detail; },
            [](const E::MissingSampleRate&) { return std::string("decoded audio does not declare a sample rate"); },
            [](const E::NoChannels&) { return std::string("decoded audio does not contain any channels"); },
            [](const E::SampleRateChanged& e) {
                return fmt::format("audio sample rate changed from {} Hz to {} Hz", e.from, e.to);
            },
            [](const E::Empty&) { return std::string("the audio file contains no samples"); },
            [](const E::TooLong& e) { return fmt::format("boot sound exceeds the {}-second limit", e.seconds); },
            [](const E::ResampleFailed& e) { return "failed to resample audio: " + e.detail; },
        },
        value);
}

error::AppError import_error(const SpeakerAssetImportError& error) {
    const std::string message = std::visit(
        Overloaded{
            [](const E::OpenFailed&) { return std::string(OPEN_FAILED_MESSAGE); },
            [](const E::TooLarge& e) {
                // The message is the fixed start, then the file size through text::megabytes, then
                // the end with the limit through the same formatter.
                return std::string(TOO_LARGE_START) + text::megabytes(e.size) +
                       fmt::format(fmt::runtime(TOO_LARGE_END), text::megabytes(e.limit));
            },
            [](const E::Unsupported&) { return std::string(UNRECOGNISED_MESSAGE); },
            [](const E::NoAudioTrack&) { return std::string(UNRECOGNISED_MESSAGE); },
            [](const E::DecoderFailed& e) {
                // Only libraries that could not be loaded get their own message; other
                // decoder-setup failures read as an unrecognised file.
                return std::string(e.libraries_missing ? DECODER_MISSING_MESSAGE : UNRECOGNISED_MESSAGE);
            },
            [](const E::DecodeFailed&) { return std::string(UNRECOGNISED_MESSAGE); },
            [](const E::Empty&) { return std::string(EMPTY_MESSAGE); },
            [](const E::TooLong& e) { return fmt::format(fmt::runtime(TOO_LONG_MESSAGE), e.seconds); },
            [](const E::MissingSampleRate&) { return std::string(UNSUPPORTED_ENCODING_MESSAGE); },
            [](const E::NoChannels&) { return std::string(UNSUPPORTED_ENCODING_MESSAGE); },
            [](const E::SampleRateChanged&) { return std::string(UNSUPPORTED_ENCODING_MESSAGE); },
            [](const E::ResampleFailed&) { return std::string(UNSUPPORTED_ENCODING_MESSAGE); },
        },
        error.value);
    // Every import failure becomes a Config error, with the message as its technical text.
    return error::AppError::config(message);
}

std::optional<std::string> import_refusal_message(const error::AppError& error) {
    // Only Config errors can carry one of the import messages.
    if (error.kind() != error::AppErrorKind::config) return std::nullopt;
    const std::string& said = error.technical_text();
    for (const std::string_view message :
         {OPEN_FAILED_MESSAGE, UNRECOGNISED_MESSAGE, EMPTY_MESSAGE, UNSUPPORTED_ENCODING_MESSAGE,
          DECODER_MISSING_MESSAGE}) {
        if (said == message) return said;
    }
    // Matches only a TooLong built with MAX_SECONDS; any other seconds value is not recognised.
    if (said == fmt::format(fmt::runtime(TOO_LONG_MESSAGE), MAX_SECONDS)) return said;
    // Too-large messages are matched against the current MAX_FILE_BYTES limit, while the size in
    // the middle can be anything.
    if (said.starts_with(TOO_LARGE_START) &&
        said.ends_with(fmt::format(fmt::runtime(TOO_LARGE_END), text::megabytes(MAX_FILE_BYTES)))) {
        return said;
    }
    // Any other text, including Config errors from elsewhere, is not an import refusal.
    return std::nullopt;
}

}  // namespace vk::speaker_assets_import
