#pragma once
// FFmpeg, reached only through here: the decoder's libraries are opened by
// soname on the first decode, not linked into the program, so no start of the
// program maps them (with every codec's dependencies) unless it imports a
// sound. Every function the decoder calls is a typed pointer of this table,
// bound once.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"
#include "speaker_assets_import/import.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace vk::speaker_assets_import {

// Every function the decoder calls, one line each, a list for each library:
// the table's members and their binding are made from these lists.

// libavutil
#define VK_AVUTIL_FUNCTIONS(X)   \
    X(av_strerror)               \
    X(av_log_set_level)          \
    X(av_malloc)                 \
    X(av_free)                   \
    X(av_freep)                  \
    X(av_channel_layout_compare) \
    X(av_channel_layout_copy)    \
    X(av_channel_layout_uninit)  \
    X(av_frame_alloc)            \
    X(av_frame_free)             \
    X(av_frame_unref)

// libswresample
#define VK_SWRESAMPLE_FUNCTIONS(X) \
    X(swr_alloc_set_opts2)         \
    X(swr_init)                    \
    X(swr_convert)                 \
    X(swr_free)

// libavcodec
#define VK_AVCODEC_FUNCTIONS(X)      \
    X(avcodec_find_decoder)          \
    X(avcodec_alloc_context3)        \
    X(avcodec_parameters_to_context) \
    X(avcodec_open2)                 \
    X(avcodec_send_packet)           \
    X(avcodec_receive_frame)         \
    X(avcodec_free_context)          \
    X(av_packet_alloc)               \
    X(av_packet_unref)               \
    X(av_packet_free)

// libavformat
#define VK_AVFORMAT_FUNCTIONS(X) \
    X(avio_alloc_context)        \
    X(avio_context_free)         \
    X(avformat_alloc_context)    \
    X(avformat_open_input)       \
    X(av_read_frame)             \
    X(avformat_close_input)

struct Ffmpeg {
    VK_AVUTIL_FUNCTIONS(VK_DYNLIB_MEMBER)
    VK_SWRESAMPLE_FUNCTIONS(VK_DYNLIB_MEMBER)
    VK_AVCODEC_FUNCTIONS(VK_DYNLIB_MEMBER)
    VK_AVFORMAT_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table for `libraries`, opened and bound on the first call and kept for
// the process; FFmpeg's own log is silenced then. The error is the loader's
// text for the first library or symbol missing (nothing is kept, a later call
// tries again).
[[nodiscard]] Result<const Ffmpeg*, std::string> open_ffmpeg(const DecoderLibraries& libraries);

}  // namespace vk::speaker_assets_import
