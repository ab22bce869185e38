/*
 * Runs the reader and writer tasks of one speech-service connection, plus a silence watch and a
 * probe that end a quiet link. It also routes each decoded server message to the pages and the
 * recording session. start creates a LinkActivity fed by received bytes and sets a message size
 * limit that follows the active session's mode. It then spawns the writer, which spawns the
 * silence watch itself, and the reader. The reader marks handling around each message, so silence
 * is not counted while a handler runs. Every message's members are bounded before
 * handle_server_message routes it. An oversized message fails the session it belongs to, while the
 * connection stays up. The tasks hand over the failures they see through report_end, tagged with
 * the connection's generation.
 */
#include "transport/tasks/tasks.hpp"

#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "recording/session/state_machine.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "transport/connect/failure.hpp"
#include "transport/protocol_audio.hpp"
#include "transport/routing/routing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <variant>

namespace vk::transport {

// Bytes from the peer stamp it on the connection's strand; the reader marks the
// time it spends on a message, when what follows waits unread.
class LinkActivity {
public:
    // m_heard starts at construction, so silence is counted from the moment the activity is
    // created.
    explicit LinkActivity(time::Clock& clock) : m_clock(clock), m_heard(stamp()) {}

    // The stamp is the clock's count since its epoch. The release stores pair with the acquire
    // loads that other tasks use.
    void heard() { m_heard.store(stamp(), std::memory_order_release); }
    void begin_handling() { m_handling.store(true, std::memory_order_release); }
    // Stamping before clearing the flag means silence is measured from the end of handling, not
    // from when the message arrived.
    void end_handling() {
        heard();
        m_handling.store(false, std::memory_order_release);
    }
    [[nodiscard]] bool handling() const { return m_handling.load(std::memory_order_acquire); }
    [[nodiscard]] time::Instant last_heard() const {
        // Rebuilds an Instant from the stored count.
        return time::Instant(time::Instant::duration(m_heard.load(std::memory_order_acquire)));
    }
    [[nodiscard]] time::Clock& clock() const { return m_clock; }

private:
    time::Instant::rep stamp() const { return m_clock.now().time_since_epoch().count(); }

    time::Clock& m_clock;
    std::atomic<time::Instant::rep> m_heard;
    std::atomic<bool> m_handling{false};
};

namespace {

using error::UserFacingErrorCode;
using protocol::ServerMessage;

// What the routing's log lines call a message that was not kept.
constexpr std::string_view OVERSIZED_MESSAGE_EVENT = "oversized message";

// What a task hands over when it sees the connection end.
async::Task<void> report_end(shell::App& app, std::uint64_t generation, std::string detail, DisconnectKind kind) {
    // Every end is reported as service_unavailable with the given detail. The kind tells an error
    // apart from a close.
    auto end = finalize_transport_disconnect(app, generation,
                                             TransportSnapshot::failed(UserFacingErrorCode::service_unavailable),
                                             error::ReportableError(UserFacingErrorCode::service_unavailable,
                                                                    std::move(detail)),
                                             kind);
    co_await std::move(end);
}

// The flag is read with acquire ordering on each check, because another task may set it.
bool is_closed(const ClosedFlag& flag) { return flag->load(std::memory_order_acquire); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A close that says the login is no longer accepted also tells the pages so.
void close_authentication_check(shell::App& app, std::uint16_t code, std::string_view reason) {
    // The login counts as expired for codes 401 and 4401, for a reason that contains one of three
    // phrases, or for code 1008 when the current token's expiry says it has expired.
    bool expired = code == 401 || code == 4401;
    if (!expired) {
        expired = contains(reason, "登录已过期") || contains(reason, "Unauthorized") || contains(reason, "Invalid Token");
    }
    if (!expired && code == 1008) {
        // The token's expiry is consulted only for code 1008, and only when the code and the
        // reason did not already decide.
        const auto expiry = current_token_expiry(app);
        expired = expiry && expiry->expired;
    }
    if (expired) emit_auth_expired(app, reason);
}

void emit_sorted(shell::App& app, std::string_view event, const json::Object& payload) {
    (void)app.emit(event, recording::sorted_payload_text(payload));
}

// Absent values are passed as optionals into the object and written through sorted_payload_text.
void emit_realtime_status(shell::App& app, std::string_view type, const std::optional<std::uint64_t>& session_id,
                          const std::optional<std::string>& reason, const std::optional<std::string>& source) {
    emit_sorted(app, REALTIME_STATUS_EVENT,
                json::Object{{"reason", reason}, {"session_id", session_id}, {"source", source}, {"type", type}});
}

// Carries only the notice's reason into the preparation result.
PreparationUnavailable unavailable(const ServerMessage::RealtimeNotice& notice) { return {notice.reason}; }

// An absent member counts as zero bytes.
std::size_t size_of(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// The mode of the active session once it has its snapshot, when `session_id`
// (if any) names it.
std::optional<protocol::SessionMode> active_mode(shell::App& app, const std::optional<std::uint64_t>& session_id) {
    auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    auto record = state->recording->speech_session.lock();
    if (!record) return std::nullopt;
    const auto& snapshot = (*record)->snapshot;
    // With no snapshot yet, there is no mode, and callers fall back to the speech limits.
    if (!snapshot || (session_id && *session_id != snapshot->session_id)) return std::nullopt;
    return snapshot->mode;
}

// Voice, or no known mode at all, counts as neither editing nor asking.
bool edits_or_asks(const std::optional<protocol::SessionMode>& mode) {
    return mode && *mode != protocol::SessionMode::voice;
}

// The bound of a final's long members: EDIT_TEXT_MAX_BYTES when it is for the
// active session and that session edits or asks; a final for another session
// is dropped on its path anyway.
std::size_t final_text_limit(shell::App& app, const std::optional<std::uint64_t>& session_id) {
    // Example: an edit session's final for that session is bounded by EDIT_TEXT_MAX_BYTES. A final
    // naming another session gets SPEECH_TEXT_MAX_BYTES.
    return edits_or_asks(active_mode(app, session_id)) ? EDIT_TEXT_MAX_BYTES : SPEECH_TEXT_MAX_BYTES;
}

// The largest message the connection takes now: what the active session may
// be sent (an edit's or an assistant's final is the largest of all).
std::size_t message_read_limit(shell::App& app) {
    // Asked for the active session whatever session a message names, since the message is not yet
    // read.
    return edits_or_asks(active_mode(app, std::nullopt)) ? ws::READ_MESSAGE_MAX : SPEECH_MESSAGE_MAX_BYTES;
}

// The length of `value` written as compact JSON (without escapes), counted
// only until it passes `limit`.
std::size_t json_size_past(const json::Value& value, std::size_t limit) {
    constexpr std::size_t scalar = 24;  // a number, a literal, quotes and separators
    if (const std::string* s = value.if_string()) return s->size() + 2;
    std::size_t size = 2;
    if (const json::Array* list = value.if_array()) {
        for (const json::Value& element : *list) {
            // Tested before each child, so a huge array is not walked in full once its bound is
            // passed.
            if (size > limit) break;
            // The child gets only the remaining budget. The min keeps the subtraction from
            // wrapping below zero.
            size += 1 + json_size_past(element, limit - std::min(limit, size));
        }
        return size;
    }
    if (const json::Object* object = value.if_object()) {
        for (const json::Member& m : *object) {
            if (size > limit) break;
            size += m.key.size() + 4 + json_size_past(m.value, limit - std::min(limit, size));
        }
        return size;
    }
    return scalar;
}

// The same for a final's metadata, as the pages get it (the service's own
// members are measured where they are, not copied).
std::size_t metadata_size_past(const protocol::SttMetadata& metadata, std::size_t limit) {
    // Only the correction is serialized to be measured. An absent correction counts as the 2 bytes
    // of an empty object.
    std::size_t size = metadata.correction ? json_size_past(metadata.correction->serialize(), limit) : 2;
    for (const auto& [key, value] : metadata.extra) {
        if (size > limit) break;
        // Each extra member adds its key, quotes, colon and separator, with the remaining budget
        // passed on.
        size += key.size() + 4 + json_size_past(value, limit - std::min(limit, size));
    }
    return size;
}

// A message with a member beyond its bound: the event it would have been,
// the session it names, the member, its length and the bound it passed.
struct OversizedMessage {
    std::string_view event;
    std::optional<std::uint64_t> session_id;
    std::string_view member;
    std::size_t bytes = 0;
    std::size_t limit = 0;
};

// Measures members one by one and keeps the first beyond its bound.
class MemberBounds {
public:
    // The event and the session are fixed here, and only the member details are filled in later.
    MemberBounds(std::string_view event, std::optional<std::uint64_t> session_id) {
        m_found.event = event;
        m_found.session_id = session_id;
    }

    // Only the first member past its bound is recorded. Later members are still passed through but
    // ignored, even larger ones.
    MemberBounds& bytes(std::string_view member, std::size_t bytes, std::size_t limit) {
        if (!m_over && bytes > limit) {
            m_found.member = member;
            m_found.bytes = bytes;
            m_found.limit = limit;
            m_over = true;
        }
        return *this;
    }
    MemberBounds& text(std::string_view member, const std::optional<std::string>& value, std::size_t limit) {
        return bytes(member, size_of(value), limit);
    }
    [[nodiscard]] std::optional<OversizedMessage> found() const {
        if (!m_over) return std::nullopt;
        return m_found;
    }

private:
    OversizedMessage m_found;
    bool m_over = false;
};

// Stt and SttFinal are both reported under STT_FINAL_EVENT.
std::optional<OversizedMessage> oversized_result(shell::App& app, const ServerMessage::SttResult& r) {
    // The seven speech text members share one limit, chosen from the longest of them.
    const std::size_t longest = std::max({r.text.size(), size_of(r.stable_text), size_of(r.unstable_text),
                                          size_of(r.delta), size_of(r.full_text), size_of(r.previous_text),
                                          size_of(r.original_text)});
    // The session is looked up only for a text longer than speech.
    const std::size_t limit = longest > SPEECH_TEXT_MAX_BYTES ? final_text_limit(app, r.session_id) : SPEECH_TEXT_MAX_BYTES;
    MemberBounds bounds(STT_FINAL_EVENT, r.session_id);
    bounds.bytes("text", r.text.size(), limit)
        .text("stable_text", r.stable_text, limit)
        .text("unstable_text", r.unstable_text, limit)
        .text("delta", r.delta, limit)
        .text("full_text", r.full_text, limit)
        .text("previous_text", r.previous_text, limit)
        .text("original_text", r.original_text, limit)
        .text("action", r.action, SHORT_TEXT_MAX_BYTES)
        .text("edit_error", r.edit_error, SHORT_TEXT_MAX_BYTES)
        .text("assistant_error", r.assistant_error, SHORT_TEXT_MAX_BYTES)
        .text("assistant_reason", r.assistant_reason, SHORT_TEXT_MAX_BYTES)
        .text("edit_task", r.edit_details.edit_task, SHORT_TEXT_MAX_BYTES)
        .text("edit_reason_code", r.edit_details.edit_reason_code, SHORT_TEXT_MAX_BYTES);
    // The metadata is measured only up to METADATA_MAX_BYTES, so a huge metadata costs little to
    // refuse.
    if (r.metadata) bounds.bytes("metadata", metadata_size_past(*r.metadata, METADATA_MAX_BYTES), METADATA_MAX_BYTES);
    return bounds.found();
}

// The three realtime notices share this check on reason and source.
std::optional<OversizedMessage> oversized_notice(std::string_view type, const std::optional<std::uint64_t>& session_id,
                                                 const std::optional<std::string>& reason,
                                                 const std::optional<std::string>& source) {
    return MemberBounds(type, session_id)
        .text("reason", reason, SHORT_TEXT_MAX_BYTES)
        .text("source", source, SHORT_TEXT_MAX_BYTES)
        .found();
}

// The first member of `message` beyond what it may hold. An error's text is
// never passed on (only its length is logged) and needs no bound of its own.
std::optional<OversizedMessage> oversized_member(shell::App& app, const ServerMessage& message) {
    // Only the message types named below have bounds. Every other type passes unchecked.
    const auto& m = message.message();
    if (const auto* p = std::get_if<ServerMessage::SttPartial>(&m)) {
        return MemberBounds(STT_PARTIAL_EVENT, p->session_id)
            .bytes("text", p->text.size(), SPEECH_TEXT_MAX_BYTES)
            .text("stable_text", p->stable_text, SPEECH_TEXT_MAX_BYTES)
            .text("unstable_text", p->unstable_text, SPEECH_TEXT_MAX_BYTES)
            .found();
    }
    if (const auto* d = std::get_if<ServerMessage::SttDelta>(&m)) {
        return MemberBounds(STT_DELTA_EVENT, d->session_id)
            .text("delta", d->delta, SPEECH_TEXT_MAX_BYTES)
            .text("full_text", d->full_text, SPEECH_TEXT_MAX_BYTES)
            .text("previous_text", d->previous_text, SPEECH_TEXT_MAX_BYTES)
            .found();
    }
    // Both final kinds go through the same check as each other.
    if (const auto* r = std::get_if<ServerMessage::Stt>(&m)) return oversized_result(app, *r);
    if (const auto* r = std::get_if<ServerMessage::SttFinal>(&m)) return oversized_result(app, *r);
    if (const auto* u = std::get_if<ServerMessage::AssistantUnavailable>(&m)) {
        return MemberBounds(message.type(), u->session_id).text("reason", u->reason, SHORT_TEXT_MAX_BYTES).found();
    }
    if (const auto* ready = std::get_if<ServerMessage::RealtimeReady>(&m)) {
        return oversized_notice(message.type(), ready->session_id, ready->reason, ready->source);
    }
    if (const auto* n = std::get_if<ServerMessage::RealtimeRecovering>(&m)) {
        return oversized_notice(message.type(), n->session_id, n->reason, n->source);
    }
    if (const auto* n = std::get_if<ServerMessage::RealtimeUnavailable>(&m)) {
        return oversized_notice(message.type(), n->session_id, n->reason, n->source);
    }
    if (const auto* n = std::get_if<ServerMessage::RealtimeLost>(&m)) {
        return oversized_notice(message.type(), n->session_id, n->reason, n->source);
    }
    return std::nullopt;
}

// Ends the session a refused message belongs to with the failure, through the
// road a lost connection takes, so that capture stops even while no page
// answers. The connection stays up.
void fail_session_of_refused_message(shell::App& app, std::string_view event,
                                     const std::optional<std::uint64_t>& session_id, std::string detail) {
    // A message whose session cannot be resolved fails nothing.
    const auto session = resolve_scoped_transport_event_session(app, event, session_id);
    if (!session) return;
    auto state = app.state<state::AppState>();
    if (!state) return;
    error::ReportableError failure(UserFacingErrorCode::recognition_failed, std::move(detail));
    // When the failure cannot be claimed for this session, nothing is delivered.
    if (!claim_session_failure(*state->recording, *session, std::move(failure))) return;
    // When the failure cannot be delivered now, it waits for the session's consumer, and only an
    // info line is logged.
    if (!deliver_pending_transport_failure(*state->recording, *session)) {
        VK_LOG_INFO("transport failure 等待 session consumer 发布: session={}", *session);
    }
}

// Nothing of the message reaches the pages or a waiter.
void refuse_oversized_member(shell::App& app, std::string_view type, const OversizedMessage& found) {
    // Only the sizes and the member name are logged, never the content.
    VK_LOG_WARN("⚠️ 丢弃超长的语音结果: type={}, session={}, member={}, bytes={}, limit={}", type,
                found.session_id ? std::to_string(*found.session_id) : std::string("None"), found.member, found.bytes,
                found.limit);
    fail_session_of_refused_message(app, found.event, found.session_id,
                                    fmt::format("speech result too large: type={}, member={}, bytes={}, limit={}", type,
                                                found.member, found.bytes, found.limit));
}

// A message longer than the active session may be sent was not kept: which
// message it was is unknown, and it counts against the active session.
void refuse_oversized_message(shell::App& app, std::size_t bytes, std::size_t limit) {
    // The message was never read, so it carries no session id. The failure goes to whatever
    // session resolves for the event.
    VK_LOG_WARN("⚠️ 丢弃超长的语音服务消息: bytes={}, limit={}", bytes, limit);
    fail_session_of_refused_message(app, OVERSIZED_MESSAGE_EVENT, std::nullopt,
                                    fmt::format("speech message too large: bytes={}, limit={}", bytes, limit));
}

// Ends the connection through the same hand-over as a failed ping once the peer
// has been silent for SILENCE_LIMIT, then drops the socket so that the reader's
// pending read ends too. Apart from the writer, whose send may hang on a link
// that takes no more bytes.
async::Task<void> watch_for_silence(shell::App* app, ClosedFlag flag, ws::SendHalf send,
                                    std::shared_ptr<LinkActivity> activity, std::uint64_t generation) {
    // While a message is being handled, the deadline moves to a full SILENCE_LIMIT from now.
    // Otherwise it runs from the last bytes heard.
    time::Clock& clock = activity->clock();
    for (;;) {
        const time::Instant due =
            activity->handling() ? clock.now() + SILENCE_LIMIT : activity->last_heard() + SILENCE_LIMIT;
        auto wait = async::sleep_until(clock, due);
        // The deadline is checked again after waking, because bytes or handling may have come in
        // during the sleep. Example: with a 30 s limit, bytes heard at 10 s move the end from 30 s
        // to 40 s.
        co_await std::move(wait);
        // A connection that is already closed ends the watch without any report.
        if (is_closed(flag)) co_return;
        if (activity->handling() || clock.now() < activity->last_heard() + SILENCE_LIMIT) continue;
        // The detail names the silence limit in seconds.
        auto end = report_end(*app, generation, fmt::format("{}{} s", DETAIL_SILENT, SILENCE_LIMIT.count()),
                              DisconnectError{false});
        co_await std::move(end);
        send.abandon();
        co_return;
    }
}

// Asked by a recording session whose result did not come: a link that has
// sent nothing since the session's final audio went out is ended as the
// silence watch ends one.
class SilenceProbe final : public LinkProbe {
public:
    // Holds its own copies of the flag, the send half and the activity, so it can end the link
    // after the tasks are started.
    SilenceProbe(shell::App* app, ClosedFlag flag, ws::SendHalf send, std::shared_ptr<LinkActivity> activity,
                 std::uint64_t generation)
        : m_app(app), m_flag(std::move(flag)), m_send(std::move(send)), m_activity(std::move(activity)),
          m_generation(generation) {}

    async::Task<bool> end_if_silent_since(time::Instant since) override {
        // Returns false, and changes nothing, when the connection is closed, a message is being
        // handled, or any bytes were heard at or after `since`.
        if (is_closed(m_flag) || m_activity->handling() || m_activity->last_heard() >= since) co_return false;
        // The silent time is measured from `since`, the moment the final audio went out, and
        // logged in milliseconds.
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(m_activity->clock().now() - since);
        auto end = report_end(*m_app, m_generation,
                              fmt::format("{}{} ms since the final audio", DETAIL_SILENT, silent.count()),
                              DisconnectError{false});
        co_await std::move(end);
        m_send.abandon();
        // True tells the session that the link was ended.
        co_return true;
    }

private:
    shell::App* m_app;
    ClosedFlag m_flag;
    ws::SendHalf m_send;
    std::shared_ptr<LinkActivity> m_activity;
    std::uint64_t m_generation;
};

}  // namespace

async::Task<void> run_connection_writer(shell::App* app, ClosedFlag flag, ws::SendHalf send,
                                        async::UnboundedReceiver<protocol::WsOutMessage> queue,
                                        std::uint64_t generation, std::shared_ptr<LinkActivity> activity) {
    // The watch runs on the writer's executor. The AbortOnDrop below aborts it whenever the writer
    // ends.
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    auto watch = async::spawn(executor, watch_for_silence(app, flag, send, std::move(activity), generation));
    const async::AbortOnDrop watch_scope(watch.abort_handle());
    // The keepalive delays ticks it missed rather than bursting them.
    async::Interval keepalive(transport_clock(*app), PING_INTERVAL, async::MissedTick::delay);
    for (;;) {
        if (is_closed(flag)) co_return;
        // The random order keeps a busy queue from starving the keepalive, and pings from starving
        // the queue.
        auto next = async::select(async::SelectOrder::random, async::tick(keepalive), async::recv(queue));
        auto chosen = co_await std::move(next);
        Result<void, std::string> sent;
        std::string_view detail = DETAIL_SEND_FAILED;
        // Index 0 is the keepalive tick, so a failure there is reported as a failed ping.
        if (chosen.index() == 0) {
            detail = DETAIL_PING_FAILED;
            auto ping = send.ping({});
            sent = co_await std::move(ping);
        } else {
            auto& item = std::get<1>(chosen);
            // The writer ends without reporting when every sender is gone.
            if (!item) co_return;  // no sender is left
            // An item that is not text is taken as audio and framed with its session id.
            if (const std::string* text = item->text_payload()) {
                auto op = send.send_text(*text);
                sent = co_await std::move(op);
            } else {
                const auto* audio = item->audio_payload();
                auto op = send.send_binary(protocol::build_audio_frame(audio->session_id, audio->bytes));
                sent = co_await std::move(op);
            }
        }
        // Any failed send ends the connection and the writer, and with it the watch.
        if (!sent) {
            auto end = report_end(*app, generation, std::string(detail) + sent.error(), DisconnectError{false});
            co_await std::move(end);
            co_return;
        }
    }
}

async::Task<void> run_connection_reader(shell::App* app, ClosedFlag flag, ws::ReceiveHalf receive,
                                        std::uint64_t generation, std::shared_ptr<LinkActivity> activity) {
    for (;;) {
        auto next = receive.receive();
        ws::Incoming in = co_await std::move(next);
        // A receive that completes after the flag is set ends the loop without reporting.
        if (is_closed(flag)) break;
        if (in.kind == ws::Incoming::Kind::error) {
            auto end = report_end(*app, generation, std::string(DETAIL_RECEIVE_FAILED) + in.data, DisconnectError{false});
            co_await std::move(end);
            break;
        }
        if (in.kind == ws::Incoming::Kind::close) {
            // A close without a code is treated as code 1000. Its reason is replaced only when
            // there is also no text.
            const std::uint16_t code = in.close_code.value_or(1000);
            const std::string reason =
                !in.close_code && in.data.empty() ? std::string(CLOSE_WITHOUT_CODE_REASON) : std::move(in.data);
            // Checked before the end is reported, so the pages learn of an expired login as well.
            close_authentication_check(*app, code, reason);
            auto end = report_end(*app, generation, fmt::format("transport closed: close_code={}, reason={}", code, reason),
                                  DisconnectClosed{code});
            co_await std::move(end);
            break;
        }
        // Refused at read time by message_read_limit. The active session fails and reading goes
        // on.
        if (in.kind == ws::Incoming::Kind::oversized) {
            refuse_oversized_message(*app, in.size, in.limit);
            continue;
        }
        if (in.kind != ws::Incoming::Kind::text) continue;  // binary, ping, pong

        // Messages that fail to parse are logged only by their size and error category.
        auto decoded = ServerMessage::parse(in.data);
        if (!decoded) {
            VK_LOG_DEBUG("⏭️ 未识别的服务器消息: {}", fmt::format("type=unrecognized, bytes={}, error_kind={}",
                                                                 in.data.size(), decoded.error().category_text()));
            continue;
        }
        VK_LOG_INFO("📩 transport 收到消息: {}", fmt::format("type={}, bytes={}", decoded->type(), in.data.size()));
        // The watch and the probe hold off while the handler runs, even when it awaits for a long
        // time.
        activity->begin_handling();
        auto handled = handle_server_message(*app, generation, std::move(*decoded));
        co_await std::move(handled);
        activity->end_handling();
    }
    // Reached after any break. The connection is cleared only when the flag is closed and this
    // generation is still the current one.
    if (is_closed(flag)) (void)clear_transport_connection_if_current(*app, generation, std::nullopt);
}

async::Task<void> handle_server_message(shell::App& app, std::uint64_t generation, ServerMessage message) {
    // A refused message produces no event and completes no preparation.
    if (const auto oversized = oversized_member(app, message)) {
        refuse_oversized_member(app, message.type(), *oversized);
        co_return;
    }
    auto& m = message.message();
    // Assistant preparation is completed only when this generation owns it, and no status event is
    // emitted.
    if (auto* ready = std::get_if<ServerMessage::AssistantReady>(&m)) {
        (void)complete_assistant_preparation_if_owned(app, generation, ready->session_id,
                                                      {PreparationReady{ready->capabilities}});
    } else if (auto* refused = std::get_if<ServerMessage::AssistantUnavailable>(&m)) {
        (void)complete_assistant_preparation_if_owned(app, generation, refused->session_id,
                                                      {PreparationUnavailable{refused->reason}});
    } else if (auto* ready = std::get_if<ServerMessage::RealtimeReady>(&m)) {
        (void)complete_realtime_preparation_if_owned(app, generation, ready->session_id,
                                                     {PreparationReady{ready->capabilities}});
        emit_realtime_status(app, message.type(), ready->session_id, ready->reason, ready->source);
    } else if (auto* notice = std::get_if<ServerMessage::RealtimeRecovering>(&m)) {
        (void)complete_realtime_preparation_if_owned(app, generation, notice->session_id, {unavailable(*notice)});
        emit_realtime_status(app, message.type(), notice->session_id, notice->reason, notice->source);
    } else if (auto* notice = std::get_if<ServerMessage::RealtimeUnavailable>(&m)) {
        (void)complete_realtime_preparation_if_owned(app, generation, notice->session_id, {unavailable(*notice)});
        emit_realtime_status(app, message.type(), notice->session_id, notice->reason, notice->source);
    } else if (auto* notice = std::get_if<ServerMessage::RealtimeLost>(&m)) {
        (void)complete_realtime_preparation_if_owned(app, generation, notice->session_id, {unavailable(*notice)});
        emit_realtime_status(app, message.type(), notice->session_id, notice->reason, notice->source);
    } else if (auto* partial = std::get_if<ServerMessage::SttPartial>(&m)) {
        // Emitted only when the message resolves to a session. The payload carries the resolved
        // session's id.
        if (auto session = resolve_scoped_transport_event_session(app, STT_PARTIAL_EVENT, partial->session_id)) {
            emit_sorted(app, STT_PARTIAL_EVENT,
                        json::Object{{"session_id", *session},
                                     {"stable_text", partial->stable_text},
                                     {"text", partial->text},
                                     {"unstable_text", partial->unstable_text}});
        }
    } else if (auto* delta = std::get_if<ServerMessage::SttDelta>(&m)) {
        if (auto session = resolve_scoped_transport_event_session(app, STT_DELTA_EVENT, delta->session_id)) {
            // Missing members go to the pages as empty strings.
            emit_sorted(app, STT_DELTA_EVENT,
                        json::Object{{"delta", delta->delta.value_or("")},
                                     {"full_text", delta->full_text.value_or("")},
                                     {"previous_text", delta->previous_text.value_or("")},
                                     {"session_id", *session}});
        }
    } else if (auto* result = std::get_if<ServerMessage::Stt>(&m)) {
        // Awaited, so the reader takes its next message only after the final path, and its done
        // notice, have finished.
        auto path = process_final_result(app, std::move(*result));
        co_await std::move(path);
    } else if (auto* result = std::get_if<ServerMessage::SttFinal>(&m)) {
        auto path = process_final_result(app, std::move(*result));
        co_await std::move(path);
    } else if (auto* failure = std::get_if<ServerMessage::SttError>(&m)) {
        // Only a claimed terminal response reaches the pages, and it always goes as
        // recognition_failed.
        if (auto session = claim_scoped_terminal_response(app, recording::STT_ERROR_EVENT, failure->session_id)) {
            // The service's text may quote what was said: only its length is logged.
            VK_LOG_WARN("平台返回 STT 失败: session={}, detail_bytes={}", *session, failure->text.size());
            emit_sorted(app, recording::STT_ERROR_EVENT,
                        recording::user_facing_stt_error_payload(*session, UserFacingErrorCode::recognition_failed));
            auto done = recording::notify_recording_done(app, std::string(DONE_REASON_STT_ERROR), *session);
            co_await std::move(done);
        }
    }
}

SpeechConnectionTasks::Handles SpeechConnectionTasks::start(shell::App& app, ClosedFlag flag, ws::SendHalf send,
                                                            async::UnboundedReceiver<protocol::WsOutMessage> queue,
                                                            ws::ReceiveHalf receive, std::uint64_t generation) {
    // One activity is shared by the bytes callback, the writer's watch, the reader and the probe.
    auto activity = std::make_shared<LinkActivity>(transport_clock(app));
    receive.on_bytes_received([activity] { activity->heard(); });
    // The limit is asked again for each message, so it follows the active session's mode as it
    // changes.
    receive.set_message_limit([&app] { return message_read_limit(app); });
    // Built before `send` and `flag` are moved into the tasks, so the probe keeps its own copies.
    auto probe = std::make_shared<SilenceProbe>(&app, flag, send, activity, generation);
    auto writer = async::spawn(m_executor, run_connection_writer(&app, flag, std::move(send), std::move(queue),
                                                                 generation, activity));
    auto reader = async::spawn(m_executor, run_connection_reader(&app, std::move(flag), std::move(receive),
                                                                 generation, std::move(activity)));
    // The caller gets the abort handles of both tasks together with the probe.
    return {writer.abort_handle(), reader.abort_handle(), std::move(probe)};
}

}  // namespace vk::transport
