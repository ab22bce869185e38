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

Result<void, std::string> bind_avutil(Ffmpeg& f, const dynlib::Library& lib) {
    dynlib::Binder bind(lib);
    bind(f.av_strerror, "av_strerror");
    bind(f.av_log_set_level, "av_log_set_level");
    bind(f.av_malloc, "av_malloc");
    bind(f.av_free, "av_free");
    bind(f.av_freep, "av_freep");
    bind(f.av_channel_layout_compare, "av_channel_layout_compare");
    bind(f.av_channel_layout_copy, "av_channel_layout_copy");
    bind(f.av_channel_layout_uninit, "av_channel_layout_uninit");
    bind(f.av_frame_alloc, "av_frame_alloc");
    bind(f.av_frame_free, "av_frame_free");
    bind(f.av_frame_unref, "av_frame_unref");
    return bind.result();
}

Result<void, std::string> bind_swresample(Ffmpeg& f, const dynlib::Library& lib) {
    dynlib::Binder bind(lib);
    bind(f.swr_alloc_set_opts2, "swr_alloc_set_opts2");
    bind(f.swr_init, "swr_init");
    bind(f.swr_convert, "swr_convert");
    bind(f.swr_free, "swr_free");
    return bind.result();
}

Result<void, std::string> bind_avcodec(Ffmpeg& f, const dynlib::Library& lib) {
    dynlib::Binder bind(lib);
    bind(f.avcodec_find_decoder, "avcodec_find_decoder");
    bind(f.avcodec_alloc_context3, "avcodec_alloc_context3");
    bind(f.avcodec_parameters_to_context, "avcodec_parameters_to_context");
    bind(f.avcodec_open2, "avcodec_open2");
    bind(f.avcodec_send_packet, "avcodec_send_packet");
    bind(f.avcodec_receive_frame, "avcodec_receive_frame");
    bind(f.avcodec_free_context, "avcodec_free_context");
    bind(f.av_packet_alloc, "av_packet_alloc");
    bind(f.av_packet_unref, "av_packet_unref");
    bind(f.av_packet_free, "av_packet_free");
    return bind.result();
}

Result<void, std::string> bind_avformat(Ffmpeg& f, const dynlib::Library& lib) {
    dynlib::Binder bind(lib);
    bind(f.avio_alloc_context, "avio_alloc_context");
    bind(f.avio_context_free, "avio_context_free");
    bind(f.avformat_alloc_context, "avformat_alloc_context");
    bind(f.avformat_open_input, "avformat_open_input");
    bind(f.av_read_frame, "av_read_frame");
    bind(f.avformat_close_input, "avformat_close_input");
    return bind.result();
}

Result<std::unique_ptr<Ffmpeg>, std::string> load(const DecoderLibraries& libraries) {
    auto f = std::make_unique<Ffmpeg>();
    // In dependency order: each library's own dependencies are found loaded.
    const auto avutil = VK_TRY(dynlib::Library::open(libraries.avutil));
    VK_TRY(bind_avutil(*f, avutil));
    const auto swresample = VK_TRY(dynlib::Library::open(libraries.swresample));
    VK_TRY(bind_swresample(*f, swresample));
    const auto avcodec = VK_TRY(dynlib::Library::open(libraries.avcodec));
    VK_TRY(bind_avcodec(*f, avcodec));
    const auto avformat = VK_TRY(dynlib::Library::open(libraries.avformat));
    VK_TRY(bind_avformat(*f, avformat));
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
