/*
 * Turns a boot-sound choice into its display name and PCM: a preset or a file is produced on the
 * blocking pool through the replaceable BootSoundSources, while the silent choice needs no work. A
 * pool job that ends without a result becomes Internal; every other failure becomes a Config
 * sentence for the user, with the technical text sent to the log.
 */
#include "speaker_assets_import/import.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "speaker_assets_import/presets.hpp"

#include <string>
#include <utility>

namespace vk::speaker_assets_import {
namespace {

constexpr std::string_view INVALID_PRESET = "请选择有效的内置启动音";
constexpr std::string_view PRESET_UNAVAILABLE = "这个内置音效暂时不可用，请更新 App 后重试";
constexpr std::string_view FILE_TASK_ENDED = "音频导入任务意外结束：";
constexpr std::string_view PRESET_TASK_ENDED = "内置音效生成任务意外结束：";
constexpr std::string_view SILENT_NAME = "开机音效";
constexpr std::string_view CUSTOM_FILE_NAME = "自定义音频";

using Loaded = Result<LoadedBootSound, error::AppError>;

async::Task<Loaded> load_preset(std::string id, async::BlockingPool& pool, BootSoundSources sources) {
    // The preset function is moved out of `sources` and `id` is copied, so the job holds its own
    // copies of what it runs on.
    auto job = pool.spawn([preset = std::move(sources.preset), id] { return preset(id); });
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(error::AppError::internal(std::string(PRESET_TASK_ENDED) + joined.error().text));
    std::optional<Result<Pcm, SpeakerAssetImportError>> outcome = std::move(*joined);
    // None means the id is not in the preset table, which the user is told is not a valid choice.
    if (!outcome) co_return std::unexpected(error::AppError::config(std::string(INVALID_PRESET)));
    if (!*outcome) {
        const SpeakerAssetImportError& failure = outcome->error();
        VK_LOG_ERROR("读取内置启动音失败 preset='{}': {}", id, failure.text());
        // Without the decoder's libraries no update of the presets helps: that is said.
        const auto* decoder = std::get_if<SpeakerAssetImportError::DecoderFailed>(&failure.value);
        if (decoder != nullptr && decoder->libraries_missing) co_return std::unexpected(import_error(failure));
        co_return std::unexpected(error::AppError::config(std::string(PRESET_UNAVAILABLE)));
    }
    // The display name is the preset's own name, or the id itself when find_preset has no entry
    // for it.
    std::optional<SpeakerBootSoundPreset> preset = find_preset(id);
    co_return LoadedBootSound{preset ? preset->name : id, std::move(**outcome)};
}

async::Task<Loaded> load_file(std::string path, async::BlockingPool& pool, BootSoundSources sources) {
    auto job = pool.spawn([file = std::move(sources.file), path] { return file(path); });
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(error::AppError::internal(std::string(FILE_TASK_ENDED) + joined.error().text));
    Result<Pcm, SpeakerAssetImportError> outcome = std::move(*joined);
    if (!outcome) {
        VK_LOG_WARN("导入键盘启动音失败 file='{}': {}", path, outcome.error().text());
        // Every file failure reaches the user as import_error's sentence; the path and technical
        // text go only to the log.
        co_return std::unexpected(import_error(outcome.error()));
    }
    co_return LoadedBootSound{file_display_name(path), std::move(*outcome)};
}

}  // namespace

BootSoundSources default_boot_sound_sources() {
    return {.preset = [](std::string_view id) { return preset_pcm(id); },
            .file = [](const std::string& path) { return import_boot_sound_file(path); }};
}

std::string file_display_name(std::string_view path) {
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // An empty, "." or "..", non-UTF-8 or blank component falls back to the generic name; "/" and
    // "dir/.." both do.
    if (last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last) || text::trim(last).empty()) {
        return std::string(CUSTOM_FILE_NAME);
    }
    return std::string(last);
}

async::Task<Loaded> load_source(config::SpeakerBootSoundSource source, async::BlockingPool& pool,
                                BootSoundSources sources) {
    using S = config::SpeakerBootSoundSource;
    if (const auto* preset = std::get_if<S::Preset>(&source.value)) {
        // The id is trimmed first, so spaces around it do not make a preset invalid.
        auto loaded = co_await load_preset(std::string(text::trim(preset->id)), pool, std::move(sources));
        co_return loaded;
    }
    if (const auto* file = std::get_if<S::File>(&source.value)) {
        auto loaded = co_await load_file(file->path, pool, std::move(sources));
        co_return loaded;
    }
    // Neither a preset nor a file: the silent choice, with no PCM.
    co_return LoadedBootSound{std::string(SILENT_NAME), std::nullopt};
}

}  // namespace vk::speaker_assets_import
