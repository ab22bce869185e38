/*
 * Carries speaker-asset frames over USB HID through a single worker thread that owns the
 * management guard, the HID context and the device. open spawns the worker, which opens the device
 * and reports readiness over a oneshot; open waits up to USB_READY_WAIT and either hands back a
 * link or gives up. exchange queues each frame, together with a oneshot reply sender, on an
 * unbounded channel. The worker sends the frame as a feature report and reads until an answer with
 * the same opcode and request id arrives, relaying unrelated input elsewhere. close sets the
 * shared stop flag, drops the sender and joins the thread. Workers whose open timed out are kept
 * in a process-wide list until a later open finds them finished and joins them.
 */
#include "speaker_assets_transport/usb_link.hpp"

#include "ai_keyboard_hid/open.hpp"
#include "ai_keyboard_hid/usb_management.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/thread/thread.hpp"
#include "platform/platform.hpp"
#include "speaker_assets_protocol/constants.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace vk::speaker_assets_transport {

namespace {

using sap::SpeakerAssetsFrame;
using sap::SpeakerAssetsSyncError;
using Reply = Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>;
using Ready = Result<void, SpeakerAssetsSyncError>;

// Boxed: the channel hands an undelivered value back by value, which GCC 12
// misjudges for this type.
using BoxedReply = std::unique_ptr<Reply>;

// Pairs the frame with the sender the worker answers through. If the item is destroyed unanswered,
// the waiting exchange sees no reply and fails with ENDED.
struct UsbWorkerRequest {
    SpeakerAssetsFrame request;
    async::OneshotSender<BoxedReply> reply;
};

SpeakerAssetsSyncError transport(std::string_view text) { return SpeakerAssetsSyncError::transport(std::string(text)); }

// The technical text goes only to the log. The caller gets the phase's user-facing text.
SpeakerAssetsSyncError phase_failure(UsbHidPhase phase, std::string_view error_text) {
    VK_LOG_WARN("RE Dedizoda USB speaker HID failed phase={}: {}", debug_name(phase), error_text);
    return transport(user_text(phase));
}

// Without hidapi the link can never open: that is said, not a reconnect.
SpeakerAssetsSyncError initialize_failure(const platform::HidError& error) {
    // phase_failure runs first, so the warning is logged even when a missing library replaces the
    // returned error.
    SpeakerAssetsSyncError failure = phase_failure(UsbHidPhase::initialize, error.text);
    if (!error.library_missing) return failure;
    return SpeakerAssetsSyncError::transport_library_missing(std::string(usb_text::LIBRARY_MISSING));
}

void answer(UsbWorkerRequest& item, Reply reply) {
    // Nobody waiting any more (the exchange was abandoned): nothing to do.
    (void)std::move(item.reply).send(std::make_unique<Reply>(std::move(reply)));
}

// ---------------------------------------------------------------- abandoned workers

struct WorkerThread {
    thread::Thread thread;
    // Set by the thread's closure only after run_worker has returned, so a true value means
    // joining will not block.
    std::shared_ptr<std::atomic<bool>> finished;
};

struct Abandoned {
    std::mutex mutex;
    std::vector<WorkerThread> workers;
};

Abandoned& abandoned() {
    // ABANDONED_USB_WORKERS: the process's workers whose openers stopped
    // waiting, owned here until a later open joins them once they have ended.
    // Never destroyed: an abandoned worker may still be queued on the
    // management guard when the process ends, and exit must neither wait for
    // it nor end it.
    static auto* const ABANDONED_USB_WORKERS = new Abandoned;
    return *ABANDONED_USB_WORKERS;
}

void join_finished_abandoned_workers() {
    std::vector<WorkerThread> done;
    {
        std::lock_guard lock(abandoned().mutex);
        auto& all = abandoned().workers;
        // Unfinished workers are moved to the front. The finished tail is moved into `done` and
        // erased, and its Thread objects are destroyed after the lock is released.
        auto ended = std::stable_partition(all.begin(), all.end(), [](const WorkerThread& w) {
            return !w.finished->load(std::memory_order_acquire);
        });
        std::move(ended, all.end(), std::back_inserter(done));
        all.erase(ended, all.end());
    }
    // Joined outside the lock; each has already left its body.
    done.clear();
}

// ---------------------------------------------------------------- the worker

struct Device {
    // Members are destroyed in reverse order (device, then context, then guard), so the guard is
    // held until the device is closed.
    ai_keyboard_hid::UsbManagementGuard guard;
    std::unique_ptr<platform::HidContext> context;
    std::unique_ptr<platform::HidDevice> device;
};

// The guard is acquired before the HID context is created, and the device is opened
// non-exclusively. On any failure, whatever was already acquired is released when this returns.
Result<Device, SpeakerAssetsSyncError> open_device(std::string_view preferred_name) {
    auto guard = ai_keyboard_hid::UsbManagementGuard::acquire();
    if (!guard) return fail(transport(std::string(usb_text::GUARD_FAILED) + guard.error().technical_text()));
    auto context = platform::hid().create_context();
    if (!context) return fail(initialize_failure(context.error()));
    (*context)->set_open_exclusive(platform::HidExclusive::off);
    auto opened = ai_keyboard_hid::open_ai_keyboard_hid_matching(
        **context, ai_keyboard_hid::is_ai_keyboard_usb_vendor_control, preferred_name, USB_OPEN_PURPOSE);
    // Returning the error lets the guard go before the opener hears of it.
    if (!opened) return fail(transport(usb_text::NO_DEVICE));
    return Device{std::move(*guard), std::move(*context), std::move(opened->device)};
}

// The frame a read carries, if it is a speaker answer at all.
std::optional<std::span<const std::uint8_t>> speaker_frame_of(std::span<const std::uint8_t> read) {
    // Two read shapes are accepted. A 64- or 65-byte read that starts with the response report id
    // has that id byte skipped. A read of SLOT to 65 bytes that starts with the frame magic
    // carries no id byte. In both cases the frame is exactly SLOT bytes.
    const std::size_t n = read.size();
    constexpr std::size_t SLOT = sap::USB_FRAME_SLOT_BYTES;
    if ((n == 64 || n == 65) && read[0] == USB_RESPONSE_REPORT_ID) return read.subspan(1, SLOT);
    if (n >= SLOT && n <= 65 && std::equal(sap::FRAME_MAGIC.begin(), sap::FRAME_MAGIC.end(), read.begin())) {
        return read.first(SLOT);
    }
    return std::nullopt;
}

enum class AfterRequest { serve_on, stop };

class Worker {
public:
    Worker(Device device, async::UnboundedReceiver<UsbWorkerRequest>& requests, const std::atomic<bool>& stop,
           time::Clock& clock)
        : m_device(std::move(device)), m_requests(requests), m_stop(stop), m_clock(clock) {}

    // Waits in slices of USB_REQUEST_SLICE so that the stop flag is rechecked between waits. A
    // closed channel, from close() dropping the sender, ends serving.
    void serve() {
        while (!stopping()) {
            auto item = m_requests.blocking_recv_until(m_clock, m_clock.now() + USB_REQUEST_SLICE);
            if (!item) {
                if (item.error() == async::RecvTimeoutError::closed) return;
                continue;
            }
            // Dropped unanswered: its exchange learns that the worker went.
            if (stopping()) return;
            if (handle(*item) == AfterRequest::stop) return;
        }
    }

private:
    [[nodiscard]] bool stopping() const { return m_stop.load(std::memory_order_acquire); }

    // Stops taking requests before the last reply goes out, so that the next
    // exchange is told the worker stopped rather than left without an answer.
    AfterRequest fail_and_stop(UsbWorkerRequest& item, SpeakerAssetsSyncError error) {
        m_requests.close();
        answer(item, fail(std::move(error)));
        return AfterRequest::stop;
    }

    // Encoding, decoding and timeout failures answer the one request and keep serving. Write and
    // read errors, and a stop during the wait, end the worker.
    AfterRequest handle(UsbWorkerRequest& item) {
        const SpeakerAssetsFrame& request = item.request;
        auto encoded = sap::encode_logical_frame(request, sap::USB_MAX_BODY_BYTES);
        if (!encoded) {
            answer(item, fail(SpeakerAssetsSyncError(encoded.error())));
            return AfterRequest::serve_on;
        }
        // Byte 0 is the request report id, the encoded frame follows, and the rest of the report
        // stays zero.
        std::array<std::uint8_t, USB_REPORT_BYTES> report{};
        report[0] = USB_REQUEST_REPORT_ID;
        std::ranges::copy(*encoded, report.begin() + 1);
        auto sent = m_device.device->send_feature_report(report);
        if (!sent) return fail_and_stop(item, phase_failure(UsbHidPhase::data_write, sent.error().text));

        // One deadline covers every read for this request, including reads that are relayed or
        // ignored.
        const time::Instant deadline = m_clock.now() + USB_RESPONSE_DEADLINE;
        std::array<std::uint8_t, USB_READ_BUFFER_BYTES> buffer{};
        while (true) {
            if (m_clock.now() >= deadline) {
                answer(item, fail(transport(usb_text::RESPONSE_TIMEOUT)));
                return AfterRequest::serve_on;
            }
            if (stopping()) return fail_and_stop(item, transport(usb_text::CANCELLED));
            auto read = m_device.device->read_timeout(buffer, USB_READ_TIMEOUT);
            if (!read) return fail_and_stop(item, phase_failure(UsbHidPhase::response_read, read.error().text));
            // A read of zero bytes means the read timed out with nothing arrived, so the loop
            // rechecks the deadline and the stop flag.
            if (*read == 0) continue;
            // Capped at the buffer size so that the span never exceeds what was read into.
            const std::span<const std::uint8_t> bytes(buffer.data(), std::min(*read, buffer.size()));
            const auto frame = speaker_frame_of(bytes);
            if (!frame) {
                // Key commands, texts and acknowledgements the keyboard sent meanwhile.
                ai_keyboard_hid::relay_usb_management_background_input(bytes);
                continue;
            }
            auto decoded = sap::decode_logical_frame(*frame, sap::USB_MAX_BODY_BYTES, sap::SpeakerAssetsPadding::allowed);
            if (!decoded) {
                answer(item, fail(SpeakerAssetsSyncError(decoded.error())));
                return AfterRequest::serve_on;
            }
            // A timed-out request's answer can arrive during a later exchange. Matching both the
            // opcode and the request id keeps it from being taken as the current reply.
            if (decoded->opcode == request.opcode && decoded->request_id == request.request_id) {
                answer(item, std::move(*decoded));
                return AfterRequest::serve_on;
            }
            // A late answer to an earlier request that was given up.
            VK_LOG_DEBUG("USB 音效同步忽略旧响应: opcode={} request_id={}", sap::debug_name(decoded->opcode),
                         decoded->request_id);
        }
    }

    Device m_device;
    async::UnboundedReceiver<UsbWorkerRequest>& m_requests;
    const std::atomic<bool>& m_stop;
    time::Clock& m_clock;
};

// The device is opened on the worker thread itself, so the guard, context and device are created
// and released on the same thread.
void run_worker(async::UnboundedReceiver<UsbWorkerRequest> requests, async::OneshotSender<Ready> ready,
                std::shared_ptr<std::atomic<bool>> stop, std::string preferred_name, time::Clock& clock) {
    auto device = open_device(preferred_name);
    if (!device) {
        (void)std::move(ready).send(fail(std::move(device.error())));
        return;
    }
    // An opener that gave up is gone; the stop flag is set then and ends the serving at once.
    (void)std::move(ready).send(Ready{});
    {
        Worker worker(std::move(*device), requests, *stop, clock);
        worker.serve();
        // Leaving: the queue's end first (requests still queued are dropped
        // unanswered), then the device, then the guard.
        requests.close();
        // Draining destroys each queued item's reply sender, so every exchange still waiting fails
        // instead of hanging.
        while (requests.try_recv()) {
        }
    }
}

}  // namespace

std::string_view debug_name(UsbHidPhase phase) {
    switch (phase) {
        case UsbHidPhase::initialize: return "Initialize";
        case UsbHidPhase::data_write: return "DataWrite";
        case UsbHidPhase::response_read: return "ResponseRead";
    }
    // Reached only if the enum holds a value outside the three listed cases.
    return "Initialize";
}

std::string_view user_text(UsbHidPhase phase) {
    switch (phase) {
        case UsbHidPhase::initialize: return "无法初始化键盘 USB 音效通道，请重新连接数据线后重试";
        case UsbHidPhase::data_write: return "向键盘发送音效数据失败，请确认 USB 连接稳定后重试";
        case UsbHidPhase::response_read: return "读取键盘音效同步响应失败，请重新连接数据线后重试";
    }
    return "";
}

// requests is optional so that close() can drop the sender, which closes the channel. worker is
// optional so that it is joined at most once.
struct SpeakerAssetsUsbLink::Impl {
    std::optional<async::UnboundedSender<UsbWorkerRequest>> requests;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<thread::Thread> worker;
};

SpeakerAssetsUsbLink::SpeakerAssetsUsbLink(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SpeakerAssetsUsbLink::~SpeakerAssetsUsbLink() { close(); }

Result<std::unique_ptr<SpeakerAssetsUsbLink>, SpeakerAssetsSyncError> SpeakerAssetsUsbLink::open(
    std::string_view preferred_name, time::Clock& clock) {
    // Cleans up earlier timed-out opens before starting another worker.
    join_finished_abandoned_workers();

    auto [requests_tx, requests_rx] = async::unbounded<UsbWorkerRequest>();
    auto [ready_tx, ready_rx] = async::oneshot<Ready>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Kept apart from stop: stop tells the worker to quit, while finished tells the abandoned list
    // that it has quit.
    auto finished = std::make_shared<std::atomic<bool>>(false);

    auto spawned = thread::Thread::spawn(
        std::string(USB_WORKER_THREAD_NAME), {},
        [rx = std::move(requests_rx), ready = std::move(ready_tx), stop, finished, name = std::string(preferred_name),
         &clock]() mutable {
            run_worker(std::move(rx), std::move(ready), stop, std::move(name), clock);
            finished->store(true, std::memory_order_release);
        });
    if (!spawned) return fail(transport(std::string(usb_text::THREAD_SPAWN) + spawned.error().text));
    thread::Thread worker = std::move(*spawned);

    // Three outcomes: the worker's own answer (ready or an error), a timeout, or a closed oneshot
    // if the worker ended without sending.
    auto outcome = ready_rx.blocking_recv_until(clock, clock.now() + USB_READY_WAIT);
    if (outcome && *outcome) {
        auto impl = std::make_unique<Impl>();
        impl->requests.emplace(std::move(requests_tx));
        impl->stop = std::move(stop);
        impl->worker.emplace(std::move(worker));
        return std::unique_ptr<SpeakerAssetsUsbLink>(new SpeakerAssetsUsbLink(std::move(impl)));
    }
    // Set before joining or abandoning, so a worker that later reaches the device sends its ready
    // signal to nobody and stops serving at once.
    stop->store(true, std::memory_order_release);
    if (outcome) {
        // The worker already sent its error and returns right after, so this join does not wait
        // long.
        worker.join();
        return fail(std::move(outcome->error()));
    }
    if (outcome.error() == async::RecvTimeoutError::timed_out) {
        // Still waiting for the management guard, most likely: it finds the
        // stop flag once it gets there, and a later open joins it.
        std::lock_guard lock(abandoned().mutex);
        abandoned().workers.push_back({std::move(worker), std::move(finished)});
        return fail(transport(usb_text::OPEN_TIMEOUT));
    }
    // The oneshot closed without a value, so the worker has ended and can be joined.
    worker.join();
    return fail(transport(usb_text::ENDED_AT_START));
}

// Can be called more than once, as the destructor does: after the first call the sender is gone
// and worker is empty, so later calls only store the flag again.
void SpeakerAssetsUsbLink::close() {
    if (!m_impl) return;
    m_impl->stop->store(true, std::memory_order_release);
    m_impl->requests.reset();
    if (m_impl->worker) {
        m_impl->worker->join();
        m_impl->worker.reset();
    }
}

// Shares the same atomic the worker reads, so holders see close() or a failed open as soon as it
// happens.
std::shared_ptr<const std::atomic<bool>> SpeakerAssetsUsbLink::stop_flag() const { return m_impl->stop; }

sap::SpeakerAssetsTransportKind SpeakerAssetsUsbLink::transport_kind() const {
    return sap::SpeakerAssetsTransportKind::usb;
}
std::size_t SpeakerAssetsUsbLink::maximum_body_bytes() const { return sap::USB_MAX_BODY_BYTES; }
// USB has no Wi-Fi listener, so there is never a nonce.
std::optional<std::array<std::uint8_t, 16>> SpeakerAssetsUsbLink::wifi_listener_epoch_nonce() const {
    return std::nullopt;
}

// Three failures come before any reply: the link is already closed (CLOSED), the worker has closed
// its queue (STOPPED), or the worker went without answering, either as a dropped oneshot or an
// empty box (ENDED).
async::Task<Reply> SpeakerAssetsUsbLink::exchange(SpeakerAssetsFrame request) {
    if (!m_impl->requests) co_return fail(transport(usb_text::CLOSED));
    auto [reply_tx, reply_rx] = async::oneshot<BoxedReply>();
    auto queued = m_impl->requests->send(UsbWorkerRequest{std::move(request), std::move(reply_tx)});
    if (!queued) co_return fail(transport(usb_text::STOPPED));
    auto reply = co_await reply_rx.recv();
    if (!reply || !*reply) co_return fail(transport(usb_text::ENDED));
    co_return std::move(**reply);
}

// A snapshot taken under the lock: how many workers are held, and how many of those have already
// finished and await a join.
AbandonedUsbWorkers abandoned_usb_workers() {
    std::lock_guard lock(abandoned().mutex);
    AbandonedUsbWorkers out;
    out.held = abandoned().workers.size();
    for (const auto& w : abandoned().workers) out.finished += w.finished->load(std::memory_order_acquire) ? 1 : 0;
    return out;
}

}  // namespace vk::speaker_assets_transport
