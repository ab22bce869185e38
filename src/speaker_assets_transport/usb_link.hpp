#pragma once
// The speaker link over the keyboard's vendor HID collection on USB. HID I/O
// blocks, so one thread, "speaker-assets-usb", owns the device for the link's
// whole life: it holds the USB management guard, sends each request frame as
// feature report 0x14, reads input reports until the matching 0x15 answer
// comes and hands every other report to the keyboard link's relay, so that
// no key press or text is lost during a sync. Tasks reach the thread through
// a request queue with a one-shot reply per request.
//
//   auto link = SpeakerAssetsUsbLink::open("Vellumkey AI");   // blocking: run it on the blocking pool
//   auto answer = co_await (*link)->exchange(request);
//   link->reset();                                            // joins the worker: the blocking pool again
//
// Nothing is detached: an opener that stops waiting after 8 s moves the
// worker's thread to a process-wide list, and every later open joins those of
// them that have ended.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "speaker_assets_protocol/engine.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::speaker_assets_transport {

namespace sap = speaker_assets_protocol;

inline constexpr std::string_view USB_WORKER_THREAD_NAME = "speaker-assets-usb";
inline constexpr std::string_view USB_OPEN_PURPOSE = "speaker assets synchronization";
inline constexpr std::uint8_t USB_REQUEST_REPORT_ID = 0x14;
inline constexpr std::uint8_t USB_RESPONSE_REPORT_ID = 0x15;
inline constexpr std::size_t USB_REPORT_BYTES = 64;
inline constexpr std::size_t USB_READ_BUFFER_BYTES = 65;

inline constexpr time::Duration USB_READY_WAIT = std::chrono::seconds(8);
inline constexpr time::Duration USB_REQUEST_SLICE = std::chrono::milliseconds(100);
inline constexpr std::chrono::milliseconds USB_READ_TIMEOUT{100};
inline constexpr time::Duration USB_RESPONSE_DEADLINE = std::chrono::seconds(900);

// The step in which a HID call failed.
enum class UsbHidPhase : std::uint8_t { initialize, data_write, response_read };
// "Initialize", "DataWrite", "ResponseRead".
[[nodiscard]] std::string_view debug_name(UsbHidPhase phase);
// The user's text of the Transport error it gives.
[[nodiscard]] std::string_view user_text(UsbHidPhase phase);

namespace usb_text {
inline constexpr std::string_view THREAD_SPAWN = "无法启动键盘音效 USB 同步任务：";
inline constexpr std::string_view OPEN_TIMEOUT = "打开键盘音效 USB 通道超时，请重新连接数据线后重试";
inline constexpr std::string_view ENDED_AT_START = "键盘音效 USB 同步任务在启动时意外结束，请重新连接数据线后重试";
inline constexpr std::string_view GUARD_FAILED = "无法占用键盘 USB 管理通道：";
inline constexpr std::string_view LIBRARY_MISSING =
    "这台电脑缺少连接键盘所需的组件，无法通过 USB 同步或读取键盘音效。请重新安装 App 后重试。";
inline constexpr std::string_view NO_DEVICE = "没有找到支持音效同步的键盘 USB 管理通道，请确认数据线已连接并升级固件";
inline constexpr std::string_view RESPONSE_TIMEOUT = "键盘音效同步响应超时，请保持键盘唤醒并确认数据线连接稳定";
inline constexpr std::string_view CANCELLED = "键盘音效 USB 同步已取消";
inline constexpr std::string_view CLOSED = "键盘音效 USB 同步通道已经关闭，请重新开始";
inline constexpr std::string_view STOPPED = "键盘音效 USB 同步任务已经停止，请重新连接数据线后重试";
inline constexpr std::string_view ENDED = "键盘音效 USB 同步任务意外结束，请重新连接数据线后重试";
}  // namespace usb_text

class SpeakerAssetsUsbLink final : public sap::SpeakerAssetsLink {
public:
    // Starts the worker and waits at most 8 s on `clock` until it holds the
    // management channel and the device. Blocking.
    [[nodiscard]] static Result<std::unique_ptr<SpeakerAssetsUsbLink>, sap::SpeakerAssetsSyncError> open(
        std::string_view preferred_name, time::Clock& clock = time::system_clock());

    // Closes: stops the worker and joins it (within a request slice and a read).
    ~SpeakerAssetsUsbLink() override;
    SpeakerAssetsUsbLink(const SpeakerAssetsUsbLink&) = delete;
    SpeakerAssetsUsbLink& operator=(const SpeakerAssetsUsbLink&) = delete;

    [[nodiscard]] sap::SpeakerAssetsTransportKind transport_kind() const override;
    [[nodiscard]] std::size_t maximum_body_bytes() const override;
    [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> wifi_listener_epoch_nonce() const override;
    // No time limit of its own: the worker's 900 s response deadline bounds it.
    async::Task<Result<sap::SpeakerAssetsFrame, sap::SpeakerAssetsSyncError>> exchange(
        sap::SpeakerAssetsFrame request) override;

    // What dropping the link does; later exchanges fail as closed. Blocking.
    void close();
    // The flag close() sets first; a test reads it to know the worker has been told.
    [[nodiscard]] std::shared_ptr<const std::atomic<bool>> stop_flag() const;

    struct Impl;

private:
    explicit SpeakerAssetsUsbLink(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The workers openers stopped waiting for, not yet joined: how many, and how
// many of them have ended.
struct AbandonedUsbWorkers {
    std::size_t held = 0;
    std::size_t finished = 0;
};
[[nodiscard]] AbandonedUsbWorkers abandoned_usb_workers();

}  // namespace vk::speaker_assets_transport
