/*
 * Implements the keyboard's Bluetooth audio link: the process-wide stream slot, opening a GATT
 * session (which gives way to a change in the owner's request), checking the control and audio
 * characteristics, and subscribing to notifications. Two tasks are spawned on the environment's
 * executor. The control writer encodes and writes commands, and it always serves the one-slot
 * terminal channel before the ordinary queue. The notification pump copies audio-characteristic
 * values into a bounded packet queue. Each task reports through a failure watch that holds an
 * optional text. The Start negotiation waits on both watches, the packet queue, a repeat timer and
 * a deadline until the keyboard acknowledges Start.
 */
#include "ai_keyboard_audio/ble/link.hpp"

#include "ai_keyboard_device/gatt.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <random>

namespace vk::ai_keyboard_audio::ble {

namespace {

using ai_keyboard_device::AiKeyboardBleSession;
using tidewire::api::CharPropFlags;

// Returns an empty value for text that is not a UUID; callers turn that into a not-ready failure.
std::optional<tidewire::Uuid> parse_uuid(std::string_view text) { return tidewire::Uuid::parse(text); }

BleAudioRecordingFailure not_ready(std::string text) { return BleAudioRecordingFailure::not_ready(std::move(text)); }

// Writes one command at a time with response, each bounded by `WRITE_TIMEOUT`. A success answers
// the command's acknowledgement and continues. A timeout or write error answers the
// acknowledgement with the text, publishes the same text on the failure watch and ends the loop.
async::Task<void> run_control_writer(tidewire::Peripheral peripheral, tidewire::api::Characteristic control,
                                     std::uint64_t session_id, time::Clock& clock,
                                     async::BoundedReceiver<ControlCommand> queue,
                                     async::BoundedReceiver<ControlCommand> terminal,
                                     async::WatchSender<std::optional<std::string>> failure) {
    while (true) {
        // Biased order: a pending terminal command is always taken before anything in the ordinary
        // queue.
        auto next = co_await async::select(async::SelectOrder::biased, async::recv(terminal), async::recv(queue));
        // Assigned branch by branch: GCC 12 mishandles a conditional over the
        // variant's members in a coroutine (the command's sender went twice).
        std::optional<ControlCommand> command;
        if (next.index() == 0) {
            command = std::move(std::get<0>(next));
        } else {
            command = std::move(std::get<1>(next));
        }
        // An empty command means the picked channel delivered nothing because it is closed. The
        // loop ends without publishing a failure, which watchers read as an orderly end.
        if (!command) break;
        // The session id goes into every record, so the keyboard can tell this session's commands
        // from older ones.
        const ControlRecord record = encode_control(command->opcode, session_id, command->argument);
        auto write = peripheral.write(control, tidewire::api::Bytes(record.begin(), record.end()),
                                      tidewire::api::WriteType::WithResponse);
        auto bounded = co_await async::timeout(clock, WRITE_TIMEOUT, std::move(write));
        std::optional<std::string> error;
        // An empty `bounded` means the 5 s timeout won; otherwise it holds the write's own result.
        if (!bounded) {
            error = std::string(text::WRITE_TIMED_OUT);
        } else if (!*bounded) {
            error = fmt::format(fmt::runtime(text::WRITE_FAILED), bounded->error().display());
        }
        if (!error) {
            // Only terminal commands carry an acknowledgement; queued commands are written without
            // anyone waiting for the answer.
            if (command->ack) (void)std::move(*command->ack).send(WriteResult{});
            continue;
        }
        if (command->ack) (void)std::move(*command->ack).send(std::unexpected(*error));
        failure.send(std::move(error));
        break;
    }
    // Commands still queued are dropped (their acknowledgements answer
    // "stopped"); the watch's receivers see it closed.
    queue.close();
    terminal.close();
    // Draining destroys each leftover command and its oneshot sender, and `send_terminal` reads
    // that as the writer having stopped before its terminal write.
    while (terminal.try_recv()) {
    }
    while (queue.try_recv()) {
    }
}

// The pump never blocks on a full queue. An overflow at 64 waiting packets publishes the overflow
// text, and the end of the notification stream publishes the closed text. Either way the task then
// ends.
async::Task<void> run_notification_pump(tidewire::NotificationStream stream, tidewire::Uuid audio,
                                        async::BoundedSender<Packet> packets,
                                        async::WatchSender<std::optional<std::string>> failure) {
    while (true) {
        auto notification = co_await stream.next();
        if (!notification) {
            failure.send(std::string(text::NOTIFICATIONS_CLOSED));
            co_return;
        }
        // Notifications of other characteristics on the same peripheral are skipped.
        if (notification->uuid != audio) continue;
        auto sent = packets.try_send(std::move(notification->value));
        if (sent) continue;
        // A send that failed but is not "full" means the packet receiver is gone, so the pump ends
        // without a failure text.
        if (sent.error().is_full()) {
            failure.send(fmt::format(fmt::runtime(text::PUMP_OVERFLOW), PACKET_QUEUE_CAPACITY));
        }
        co_return;
    }
}

}  // namespace

// ---------------------------------------------------------------- environment and slot

std::shared_ptr<async::Mutex<>> ble_audio_stream_owner() {
    // A function-local static is created once, with thread-safe initialisation. Every default
    // environment therefore shares this one mutex, and only one Bluetooth audio stream runs in the
    // process.
    static const std::shared_ptr<async::Mutex<>> BLE_AUDIO_STREAM_OWNER = std::make_shared<async::Mutex<>>();
    return BLE_AUDIO_STREAM_OWNER;
}

BleAudioEnvironment default_ble_audio_environment() {
    std::random_device entropy;
    // The first draw fills the high 32 bits and the second the low 32 bits of the loop-order seed.
    const std::uint64_t seed = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
    return BleAudioEnvironment{async::shared_runtime().executor(), &time::system_clock(),
                               ai_keyboard_device::ai_keyboard_device_manager(), ble_audio_stream_owner(), seed};
}

Result<StreamGuard, std::string> try_acquire_ble_audio_stream(async::Mutex<>& owner, std::string_view purpose) {
    // Never waits: if another stream holds the slot, the caller gets the busy text naming its own
    // purpose. The owned guard can outlive this call.
    auto guard = owner.try_lock_owned();
    if (!guard) return std::unexpected(fmt::format(fmt::runtime(text::STREAM_BUSY), purpose));
    return std::move(*guard);
}

bool request_if_continuing(RequestSender& sender, RecordingRequest next) {
    // Returning false leaves the value alone and wakes no one. So Continue→Finish returns true,
    // Finish→Abort returns false, and Continue→Continue returns false.
    return sender.send_if_modified([next](RecordingRequest& value) {
        if (value != RecordingRequest::Continue || next == RecordingRequest::Continue) return false;
        value = next;
        return true;
    });
}

// ---------------------------------------------------------------- opening

async::Task<SessionOutcome> acquire_audio_session(const BleAudioEnvironment& env, std::string preferred_name,
                                                  std::string purpose, RequestReceiver& request) {
    auto control = parse_uuid(CONTROL_UUID_TEXT);
    if (!control) co_return not_ready(fmt::format(fmt::runtime(text::INVALID_CONTROL_UUID), CONTROL_UUID_TEXT));
    auto acquisition = env.devices->acquire(GATT_READINESS, std::move(preferred_name), std::move(purpose), *control);
    // Spawned so the acquisition can be aborted and joined apart from this coroutine.
    auto handle = async::spawn(env.executor, std::move(acquisition));
    // Biased order: if the request changed and the acquisition finished at the same moment, the
    // request change wins.
    auto first = co_await async::select(async::SelectOrder::biased, async::changed(request), async::join(handle));
    if (first.index() == 0) {
        handle.abort();
        // Joining after the abort waits until the acquisition task has really ended, so nothing it
        // acquired outlives this call.
        auto dropped = co_await handle.join();
        (void)dropped;  // a session that made it anyway is released here
        co_return RequestChanged{};
    }
    auto joined = std::move(std::get<1>(first));
    if (!joined) {
        // Only a runtime that shuts down aborts it; a fault is the caller's.
        if (joined.error().is_fault()) std::rethrow_exception(joined.error().exception);
        co_return RequestChanged{};
    }
    auto acquired = std::move(*joined);
    if (!acquired) co_return not_ready(acquired.error().error.display_text());
    co_return std::move(*acquired);
}

Result<AudioLink, BleAudioRecordingFailure> prepare_audio_link(AiKeyboardBleSession session) {
    auto control_uuid = parse_uuid(CONTROL_UUID_TEXT);
    if (!control_uuid) return std::unexpected(not_ready(fmt::format(fmt::runtime(text::INVALID_CONTROL_UUID), CONTROL_UUID_TEXT)));
    auto audio_uuid = parse_uuid(AUDIO_UUID_TEXT);
    if (!audio_uuid) return std::unexpected(not_ready(fmt::format(fmt::runtime(text::INVALID_AUDIO_UUID), AUDIO_UUID_TEXT)));

    // The control characteristic is looked up on the session. If it is missing, a config error is
    // built with the stale-lifecycle marker and the device name, and only its display text is
    // kept.
    auto control = session.characteristic(*control_uuid);
    if (!control) {
        auto error = error::AppError::config(fmt::format(fmt::runtime(text::CONTROL_MISSING),
                                                         ai_keyboard_device::LIFECYCLE_STALE_MARKER,
                                                         session.device_name(), CONTROL_ROLE, CONTROL_UUID_TEXT));
        return std::unexpected(not_ready(error.display_text()));
    }
    auto audio = session.required_characteristic_after_acquire(*audio_uuid, AUDIO_ROLE);
    if (!audio) return std::unexpected(not_ready(audio.error().display_text()));
    // The property checks run only once both characteristics were found. Control must allow write
    // and audio must allow notify.
    if (!control->properties.contains(CharPropFlags::WRITE)) {
        return std::unexpected(not_ready(std::string(text::CONTROL_NOT_WRITABLE)));
    }
    if (!audio->properties.contains(CharPropFlags::NOTIFY)) {
        return std::unexpected(not_ready(std::string(text::AUDIO_NOT_NOTIFYING)));
    }
    // The decoder is created last, so a characteristic problem is reported before any decoder
    // failure.
    auto decoder = BleOpusDecoder::create();
    if (!decoder) return std::unexpected(not_ready(std::move(decoder).error()));
    return AudioLink{std::move(session), std::move(*control), std::move(*audio), std::move(*decoder)};
}

async::Task<Result<tidewire::NotificationStream, BleAudioRecordingFailure>> subscribe_audio_link(
    const AudioLink& link) {
    // The library hands the stream over at once; values flow from here on.
    tidewire::NotificationStream stream = link.session.peripheral().notifications();
    auto subscribing = link.session.ensure_notification_subscription(link.audio, std::string(AUDIO_ROLE));
    auto subscribed = co_await std::move(subscribing);
    // On failure the stream taken above is dropped together with the coroutine frame.
    if (!subscribed) co_return std::unexpected(not_ready(subscribed.error().display_text()));
    co_return std::move(stream);
}

// ---------------------------------------------------------------- the control writer

BleControlWriter spawn_control_writer(const BleAudioEnvironment& env, tidewire::Peripheral peripheral,
                                      tidewire::api::Characteristic control, std::uint64_t session_id) {
    // Ordinary commands queue up to 16 deep, while the terminal channel holds one, so a second
    // `send_terminal` waits for the first to be taken. The failure watch starts empty.
    auto [queue_tx, queue_rx] = async::bounded<ControlCommand>(CONTROL_QUEUE_CAPACITY);
    auto [terminal_tx, terminal_rx] = async::bounded<ControlCommand>(1);
    auto [failure_tx, failure_rx] = async::watch<std::optional<std::string>>(std::nullopt);
    auto task = async::spawn(env.executor,
                             run_control_writer(std::move(peripheral), std::move(control), session_id, *env.clock,
                                                std::move(queue_rx), std::move(terminal_rx), std::move(failure_tx)));
    return BleControlWriter(std::move(queue_tx), std::move(terminal_tx), std::move(failure_rx), std::move(task),
                            *env.clock);
}

BleControlWriter::~BleControlWriter() {
    // Closing both senders first lets a writer that is still running see its channels closed. The
    // abort then ends a task caught in the middle of a write.
    m_queue.reset();
    m_terminal.reset();
    if (m_task.valid()) m_task.abort();
}

std::string BleControlWriter::failure_or(std::string_view fallback) const {
    auto text = m_failure.borrow();
    // An empty watch value means no failure was published, so the caller's fallback text is used.
    return text ? std::move(*text) : std::string(fallback);
}

// Later `queue` calls find no sender and return the writer's failure text or "stopped".
void BleControlWriter::stop_queue() { m_queue.reset(); }

WriteResult BleControlWriter::queue(Opcode opcode, std::uint32_t argument) {
    // After `stop_queue` or a move, there is no sender to use.
    if (!m_queue) return std::unexpected(failure_or(text::WRITER_STOPPED));
    auto sent = m_queue->try_send(ControlCommand{opcode, argument, std::nullopt});
    if (sent) return {};
    // A full queue, for example 16 commands not yet written, is reported on its own and does not
    // stop the writer.
    if (sent.error().is_full()) return std::unexpected(std::string(text::QUEUE_FULL));
    return std::unexpected(failure_or(text::WRITER_STOPPED));
}

async::Task<WriteResult> BleControlWriter::send_terminal(Opcode opcode, std::uint32_t argument) {
    auto [ack_tx, ack_rx] = async::oneshot<WriteResult>();
    // Every temporary of an awaited call is a named local first: GCC 12 lets
    // a temporary in an awaited expression go (with the sender in it) early.
    ControlCommand command{opcode, argument, std::move(ack_tx)};
    // The send waits while another terminal command fills the one-slot channel, and it fails only
    // if the writer's receiver is gone.
    auto sending = m_terminal->send(std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(failure_or(text::WRITER_STOPPED_BEFORE_TERMINAL));
    auto receiving = ack_rx.recv();
    auto bounded = co_await async::timeout(*m_clock, TERMINAL_ACK_TIMEOUT, std::move(receiving));
    // No answer within `TERMINAL_ACK_TIMEOUT` (10 s), covering both the wait in the channel and
    // the write itself, gives the terminal timeout text.
    if (!bounded) co_return std::unexpected(std::string(text::TERMINAL_TIMED_OUT));
    auto answered = std::move(*bounded);
    // The acknowledgement sender was destroyed without an answer because the writer dropped the
    // command while ending.
    if (!answered) co_return std::unexpected(std::string(text::WRITER_STOPPED_BEFORE_TERMINAL));
    co_return std::move(*answered);
}

// ---------------------------------------------------------------- the notification pump

BleNotificationPump spawn_notification_pump(const BleAudioEnvironment& env, tidewire::NotificationStream stream,
                                            tidewire::Uuid audio) {
    // This bound of 64 is the limit whose overflow ends the pump.
    auto [packets_tx, packets_rx] = async::bounded<Packet>(PACKET_QUEUE_CAPACITY);
    auto [failure_tx, failure_rx] = async::watch<std::optional<std::string>>(std::nullopt);
    auto task = async::spawn(env.executor, run_notification_pump(std::move(stream), audio, std::move(packets_tx),
                                                                 std::move(failure_tx)));
    return BleNotificationPump(std::move(packets_rx), std::move(failure_rx), std::move(task));
}

BleNotificationPump::~BleNotificationPump() {
    // Dropping the receiver first makes any further `try_send` by the pump fail as closed, and
    // then the task is aborted.
    m_packets.reset();
    if (m_task.valid()) m_task.abort();
}

// ---------------------------------------------------------------- Start

std::string failure_watch_text(const FailureWatch& watch, std::string_view closed, std::string_view failed) {
    auto text = watch.borrow();
    // A published text always takes precedence; otherwise a vanished sender reads as `closed` and
    // a live one as `failed`.
    if (text) return std::move(*text);
    return std::string(watch.sender_gone() ? closed : failed);
}

async::Task<Result<bool, BleAudioRecordingFailure>> negotiate_v5_start(BleControlWriter& writer,
                                                                      BleNotificationPump& pump,
                                                                      RequestReceiver& request,
                                                                      std::uint64_t session_id, time::Clock& clock,
                                                                      std::minstd_rand& order) {
    using Failed = std::unexpected<BleAudioRecordingFailure>;
    // The Start asks for `CREDIT_WINDOW`; the acknowledgement must echo the same value.
    if (auto queued = writer.queue(Opcode::start, CREDIT_WINDOW); !queued) co_return Failed(not_ready(queued.error()));
    const time::Instant deadline = clock.now() + START_DEADLINE;
    // The first repeat comes 250 ms after now. A delayed tick shifts the later ticks instead of
    // firing them in a burst.
    async::Interval repeat(clock, START_REPEAT, async::MissedTick::delay, clock.now() + START_REPEAT);
    while (true) {
        // The seeded generator decides which event is taken when several are ready, so no single
        // source is always preferred.
        auto event = co_await async::select(order, async::until(clock, deadline), async::changed(request),
                                            async::tick(repeat), async::changed(writer.failure()),
                                            async::changed(pump.failure()), async::recv(pump.packets()));
        switch (event.index()) {
            // Two seconds after the first Start, with repeats every 250 ms until then, no
            // acknowledgement arrived.
            case 0: co_return Failed(not_ready(std::string(text::START_TIMED_OUT)));
            case 1: {
                const bool alive = std::get<1>(event);
                // `alive` is false when the request's sender is gone. Either that or a request
                // other than Continue means the Start is no longer wanted, which is not a failure.
                if (!alive || request.borrow() != RecordingRequest::Continue) co_return false;
                break;
            }
            case 2: {
                // Each tick queues Start again; a full or stopped writer ends the negotiation.
                auto queued = writer.queue(Opcode::start, CREDIT_WINDOW);
                if (!queued) co_return Failed(not_ready(queued.error()));
                break;
            }
            case 3:
                co_return Failed(not_ready(failure_watch_text(writer.failure(), text::WRITER_CLOSED_DURING_START,
                                                              text::WRITER_FAILED_DURING_START)));
            case 4:
                co_return Failed(not_ready(failure_watch_text(pump.failure(), text::PUMP_CLOSED_DURING_START,
                                                              text::PUMP_FAILED_DURING_START)));
            default: {
                auto& packet = std::get<5>(event);
                // An empty packet means the pump's packet channel has closed.
                if (!packet) co_return Failed(not_ready(std::string(text::PUMP_STOPPED_DURING_START)));
                const ByteView bytes(*packet);
                // Records shorter than 4 bytes, or belonging to another session, are ignored and
                // do not fail the Start.
                if (bytes.size() < 4 || is_foreign_session_record(bytes, session_id)) break;
                if (has_magic(bytes, STATUS_MAGIC)) {
                    auto status = decode_status_packet(bytes, session_id);
                    if (!status) co_return Failed(not_ready(std::string(status.error())));
                    if (status->kind == StatusKind::start_ack && status->result == StatusResult::ok) {
                        // An acknowledgement that carries a different window fails, and its text
                        // shows the requested and accepted values.
                        if (status->value != CREDIT_WINDOW) {
                            co_return Failed(not_ready(
                                fmt::format(fmt::runtime(text::WINDOW_MISMATCH), CREDIT_WINDOW, status->value)));
                        }
                        VK_LOG_INFO("Bluetooth keyboard V5 Start acknowledged session={} window={} detail={}",
                                    session_id, status->value, status->detail);
                        co_return true;
                    }
                    // Status packets that are neither an ok Start acknowledgement nor a rejection
                    // are ignored.
                    if (status->kind == StatusKind::rejected) co_return Failed(start_rejection_failure(*status));
                    break;
                }
                // An audio frame before the acknowledgement fails the Start; other unknown records
                // are skipped.
                if (has_magic(bytes, FRAME_MAGIC)) co_return Failed(not_ready(std::string(text::AUDIO_BEFORE_ACK)));
                break;
            }
        }
    }
}

}  // namespace vk::ai_keyboard_audio::ble
