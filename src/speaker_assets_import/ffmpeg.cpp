#include "speaker_assets_import/ffmpeg.hpp"

#include "base/dynlib/dynlib.hpp"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>
}

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace vk::speaker_assets_import {
namespace {

// The sonames of the major versions this program was compiled against.
std::string soname(const char* name, int major) { return std::string(name) + ".so." + std::to_string(major); }

Result<std::unique_ptr<Ffmpeg>, std::string> load(const DecoderLibraries& libraries) {
    auto f = std::make_unique<Ffmpeg>();
    // In dependency order: each library's own dependencies are found loaded.
    const auto avutil = VK_TRY(dynlib::Library::open(libraries.avutil));
    VK_TRY(dynlib::bind_table(avutil, *f, VK_DYNLIB_BIND_ALL(VK_AVUTIL_FUNCTIONS)));
    const auto swresample = VK_TRY(dynlib::Library::open(libraries.swresample));
    VK_TRY(dynlib::bind_table(swresample, *f, VK_DYNLIB_BIND_ALL(VK_SWRESAMPLE_FUNCTIONS)));
    const auto avcodec = VK_TRY(dynlib::Library::open(libraries.avcodec));
    VK_TRY(dynlib::bind_table(avcodec, *f, VK_DYNLIB_BIND_ALL(VK_AVCODEC_FUNCTIONS)));
    const auto avformat = VK_TRY(dynlib::Library::open(libraries.avformat));
    VK_TRY(dynlib::bind_table(avformat, *f, VK_DYNLIB_BIND_ALL(VK_AVFORMAT_FUNCTIONS)));
    // FFmpeg's own log would go to standard error; every failure reaches the
    // decoder as a return value instead.
    f->av_log_set_level(AV_LOG_QUIET);
    return f;
}

}  // namespace

DecoderLibraries system_decoder_libraries() {
    return DecoderLibraries{
        .avutil = soname("libavutil", LIBAVUTIL_VERSION_MAJOR),
        .swresample = soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR),
        .avcodec = soname("libavcodec", LIBAVCODEC_VERSION_MAJOR),
        .avformat = soname("libavformat", LIBAVFORMAT_VERSION_MAJOR),
    };
}

Result<const Ffmpeg*, std::string> open_ffmpeg(const DecoderLibraries& libraries) {
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    // Held across the libraries' opening: state/app_state.hpp's lock order ranks it.
    static std::mutex lock;
    static std::map<Key, std::unique_ptr<Ffmpeg>> opened;
    std::lock_guard guard(lock);
    Key key{libraries.avutil, libraries.swresample, libraries.avcodec, libraries.avformat};
    const auto it = opened.find(key);
    if (it != opened.end() && !dynlib::detail::libraries_hidden()) return it->second.get();
    auto loaded = VK_TRY(load(libraries));
    if (it != opened.end()) return it->second.get();
    return opened.emplace(std::move(key), std::move(loaded)).first->second.get();
}

}  // namespace vk::speaker_assets_import
