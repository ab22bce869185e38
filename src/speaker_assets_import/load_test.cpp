/*
 * Tests load_source, which turns a configured boot-sound choice (a preset id, a file path or the
 * disabled choice) into a display name plus optional 16-bit PCM, doing the decode on a blocking
 * pool. The LoadSource fixture owns a one-thread async runtime and drives each load to completion
 * with block_on. Injected BootSoundSources stand in for the preset and file decoders, either
 * counting calls or failing on purpose. The tests cover preset id matching, file naming, the
 * config errors users see, the warn lines logged, and the internal errors raised when a decoder
 * throws.
 */
#include "speaker_assets_import/import.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "speaker_assets_import/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace vk::speaker_assets_import {
namespace {

class LoadSource : public ::testing::Test {
protected:
    // Throwing here makes gtest fail the test, since no test in this fixture can run without the
    // runtime.
    LoadSource() {
        auto rt = async::Runtime::create({.name = "boot-sound-test", .threads = 1});
        if (!rt) throw std::runtime_error(rt.error().text);
        m_runtime = std::move(*rt);
    }
    // Stops the runtime's worker thread before the runtime itself is destroyed.
    ~LoadSource() override { m_runtime->shutdown(); }

    Result<LoadedBootSound, error::AppError> load(config::SpeakerBootSoundSource source,
                                                  BootSoundSources sources = default_boot_sound_sources()) {
        // block_on yields an outer Result for the task itself and an inner one for the load. An
        // outer failure becomes an exception, so callers only ever inspect the load's own
        // AppError.
        auto r = m_runtime->block_on(load_source(std::move(source), m_runtime->blocking(), std::move(sources)));
        if (!r) throw std::runtime_error("load task ended: " + r.error().text);
        return std::move(*r);
    }

    std::unique_ptr<async::Runtime> m_runtime;
};

TEST_F(LoadSource, PresetIdsAreTrimmedAndExact) {
    auto soft = load(config::SpeakerBootSoundSource::preset(" soft "));
    ASSERT_TRUE(soft) << soft.error().display_text();
    EXPECT_EQ(soft->source_name, "柔和启动");
    ASSERT_TRUE(soft->pcm);
    // 36480 samples is the soft chime's 760 ms at 48 samples per millisecond.
    EXPECT_EQ(soft->pcm->size(), 36480u);

    // The default choice must resolve to the default preset and produce sound, not an empty
    // result.
    auto voice = load(config::SpeakerBootSoundSource::default_source());
    ASSERT_TRUE(voice) << voice.error().display_text();
    EXPECT_EQ(voice->source_name, "Tarnwick");
    ASSERT_TRUE(voice->pcm);

    // Case changes, the empty id and an inner space are all refused with the same config error, so
    // only the surrounding spaces of " soft " are tolerated.
    for (const char* id : {"Soft", "", "sof t"}) {
        auto refused = load(config::SpeakerBootSoundSource::preset(id));
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), error::AppError::config("请选择有效的内置启动音")) << id;
    }
}

TEST_F(LoadSource, AFileIsNamedByItsLastComponentAndItsFailureLogged) {
    testing::TempFolder dir;
    const auto wav = dir / "开机 chime.wav";
    // Three mono s16 samples already at 48000 Hz skip resampling, so the PCM must equal them
    // exactly.
    testing::write_file(wav, testing::wav_bytes(48000, 1, testing::WavFormat::s16, {100, -100, 200}));
    auto loaded = load(config::SpeakerBootSoundSource::file(wav.string()));
    ASSERT_TRUE(loaded) << loaded.error().display_text();
    EXPECT_EQ(loaded->source_name, "开机 chime.wav");
    EXPECT_EQ(loaded->pcm, (Pcm{100, -100, 200}));

    // Capture begins before the failing load so that its warn line is recorded.
    log::ScopedCapture capture;
    const std::string missing = (dir / "gone.mp3").string();
    auto failed = load(config::SpeakerBootSoundSource::file(missing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error::AppError::config("无法打开这个音频文件，请确认文件仍在原位置并且可以读取"));
    bool logged = false;
    // The user-facing error stays generic, while the logged line carries the full path and the
    // system's open error text.
    for (const auto& line : capture.sink().lines()) {
        logged |= line.level == log::Level::warn &&
                  line.text == "导入键盘启动音失败 file='" + missing + "': failed to open audio file " + missing +
                                   ": No such file or directory";
    }
    EXPECT_TRUE(logged);
}

TEST(BootSoundDisplayName, LastComponentOrTheFallback) {
    struct Case {
        std::string path;
        std::string name;
    };
    // The last component is kept even after a trailing slash. Root, empty, whitespace-only, ".."
    // and non-UTF-8 names all fall back to the fixed name.
    for (const Case& c : {Case{"/Users/a/Music/boot.mp3", "boot.mp3"}, Case{"/Users/a/Music/boot.mp3/", "boot.mp3"},
                          Case{"relative.wav", "relative.wav"}, Case{"/", "自定义音频"}, Case{"", "自定义音频"},
                          Case{"/music/  ", "自定义音频"}, Case{"/music/..", "自定义音频"},
                          Case{"/music/\xff\xfe.wav", "自定义音频"}}) {
        EXPECT_EQ(file_display_name(c.path), c.name) << c.path;
    }
}

TEST_F(LoadSource, TheSilentChoiceTouchesNeitherDecoderNorPool) {
    std::atomic<int> calls{0};
    BootSoundSources counting{.preset = [&](std::string_view) -> std::optional<Result<Pcm, SpeakerAssetImportError>> {
                                  ++calls;
                                  return std::nullopt;
                              },
                              .file = [&](const std::string&) -> Result<Pcm, SpeakerAssetImportError> {
                                  ++calls;
                                  return Pcm{};
                              }};
    // The pool is shut down first, so the load would never complete if the disabled choice ever
    // queued work. A pass therefore shows that choice stays off the pool.
    async::BlockingPool pool(1);
    pool.shutdown();  // a job given to it now would never run
    auto r = m_runtime->block_on(load_source(config::SpeakerBootSoundSource::disabled(), pool, counting));
    // Both the task result and the load result must succeed.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->source_name, "开机音效");
    EXPECT_FALSE((*r)->pcm);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(LoadSource, APresetThatFailsToDecodeAndTasksThatDie) {
    log::ScopedCapture capture;
    BootSoundSources broken{
        .preset = [](std::string_view) -> std::optional<Result<Pcm, SpeakerAssetImportError>> {
            // A decoder result of Empty maps to a config error for the user, and its error text
            // appears in the warn log.
            return Result<Pcm, SpeakerAssetImportError>(std::unexpected(SpeakerAssetImportError{SpeakerAssetImportError::Empty{}}));
        },
        .file = [](const std::string&) -> Result<Pcm, SpeakerAssetImportError> { throw std::runtime_error("disk gone"); }};
    auto preset = load(config::SpeakerBootSoundSource::preset("tarnwick"), broken);
    ASSERT_FALSE(preset);
    EXPECT_EQ(preset.error(), error::AppError::config("这个内置音效暂时不可用，请更新 App 后重试"));
    EXPECT_TRUE(capture.sink().contains("读取内置启动音失败 preset='tarnwick': the audio file contains no samples"));

    auto file = load(config::SpeakerBootSoundSource::file("/x.wav"), broken);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), error::AppErrorKind::internal);
    // rfind with position 0 acts as a starts-with test.
    EXPECT_EQ(file.error().technical_text().rfind("音频导入任务意外结束：", 0), 0u) << file.error().technical_text();
    EXPECT_NE(file.error().technical_text().find("disk gone"), std::string::npos) << file.error().technical_text();

    // Only the preset decoder is replaced, so a throw during preset generation is checked against
    // its own prefix.
    broken.preset = [](std::string_view) -> std::optional<Result<Pcm, SpeakerAssetImportError>> {
        throw std::runtime_error("synthesis fault");
    };
    auto died = load(config::SpeakerBootSoundSource::preset("soft"), broken);
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().kind(), error::AppErrorKind::internal);
    EXPECT_EQ(died.error().technical_text().rfind("内置音效生成任务意外结束：", 0), 0u) << died.error().technical_text();
}

}  // namespace
}  // namespace vk::speaker_assets_import
