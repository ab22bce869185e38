/*
 * Prepares an edit session's source and the configuration the session commits from it.
 * prepare_edit_source runs the blocking selection capture on a pool worker and races it against a
 * time-out. It maps a time-out, a failed job and a capture error each to a reportable error.
 * build_committed_edit_snapshot turns the result into an edit configuration or an assistant
 * configuration, and the two payload builders produce the text of the matching started event.
 * verify_source_first_assistant_capability works on the shared run: it may fill `run.snapshot`,
 * and it returns the connection lease only after the service has confirmed the assistant
 * capability on that same lease.
 */
#include "recording/session/edit_source.hpp"

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "recording/session/edit_preroll.hpp"
#include "recording/session/session.hpp"
#include "shell/shell.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"
#include "transport/routing/routing.hpp"

#include <fmt/format.h>

#include <utility>

namespace vk::recording::session {

using error::ReportableError;
using error::UserFacingErrorCode;
using transport::protocol::SessionMode;

EditSourceCapture system_edit_source_capture() {
    // Adapts the system capture to the EditSourceCapture shape, so prepare_edit_source can take it
    // or any other callable with that signature.
    return [](std::uint64_t session_id, std::shared_ptr<selection::EditPreparationCancellation> cancellation) {
        return selection::capture_edit_selection(session_id, std::move(cancellation));
    };
}

async::Task<EditSourceOutcome> prepare_edit_source(async::BlockingPool& pool, time::Clock& clock,
                                                   EditSourceCapture capture, std::uint64_t session_id,
                                                   std::shared_ptr<selection::EditPreparationCancellation> cancellation) {
    // The job holds its own references: once left behind it may outlive this task.
    auto job = pool.spawn([capture = std::move(capture), session_id, cancellation] {
        return capture(session_id, cancellation);
    });
    // The select is biased, so the join is checked before the timer. When the job and the time-out
    // are both ready at one wake-up, the job's result wins. Index 0 is the job and index 1 is the
    // time-out.
    auto first = co_await async::select(async::SelectOrder::biased, async::join(job),
                                        async::after(clock, EDIT_SOURCE_TIMEOUT));
    if (first.index() == 1) {
        // The cancellation is shared with the job, which is how the abandoned worker can see the
        // request. Nothing awaits the job after this point, and whatever it returns is dropped.
        cancellation->cancel();
        // Whole seconds for the message: the 5 s time-out fills the placeholder with 5.
        const auto secs = static_cast<long long>(EDIT_SOURCE_TIMEOUT.count());
        VK_LOG_WARN("⏱️ 读取编辑原文超时，已取消并放弃后台读取 session={}", session_id);
        co_return fail(ReportableError(UserFacingErrorCode::edit_source_timeout,
                                       fmt::format(edit_text::CAPTURE_TIMED_OUT, secs, session_id)));
    }
    auto& joined = std::get<0>(first);
    // An error on the join means the worker job itself did not finish normally. It is reported as
    // recording_internal, apart from capture errors.
    if (!joined) {
        co_return fail(ReportableError(UserFacingErrorCode::recording_internal,
                                       fmt::format(edit_text::CAPTURE_TASK_FAILED, joined.error().text)));
    }
    auto& captured = *joined;
    // The cancellation handle goes along so the resolver can take into account whether a cancel
    // was requested.
    if (!captured) co_return fail(resolve_edit_source_failure(session_id, *cancellation, std::move(captured.error())));
    co_return std::move(*captured);
}

WsConfigSnapshot build_committed_edit_snapshot(const SessionRun& run, const selection::EditSourcePreparation& source) {
    const SessionOptions& o = run.options;
    // A captured selection gives an edit session, and its original text fills two argument
    // positions alongside its metadata. Every other alternative falls through to an assistant
    // session with empty text and no metadata.
    if (const auto* selected = std::get_if<selection::CapturedSource>(&source)) {
        return build_ws_config_snapshot(run.session_id, run.processing, run.dictionary, selected->original_text,
                                        selected->original_text, selected->selection_metadata, o.streaming,
                                        o.require_realtime, SessionMode::edit, o.require_injection_target);
    }
    return build_ws_config_snapshot(run.session_id, run.processing, run.dictionary, std::string(), std::nullopt,
                                    std::nullopt, o.streaming, o.require_realtime, SessionMode::assistant,
                                    o.require_injection_target);
}

std::string edit_session_started_payload(std::uint64_t session_id, const selection::CapturedSource& source) {
    // The keys are listed in alphabetical order; the text comes from sorted_payload_text.
    return sorted_payload_text(json::Object{
        {"original_text", source.original_text},
        {"selection_metadata", transport::protocol::serialize(source.selection_metadata)},
        {"session_id", session_id},
    });
}

std::string assistant_session_started_payload(std::uint64_t session_id) {
    return sorted_payload_text(json::Object{{"session_id", session_id}});
}

async::Task<Result<transport::TransportConnectionLease, std::string>> verify_source_first_assistant_capability(
    SessionRun& run, StreamingSteps& streaming) {
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    {
        // The outcome of the reconnect request is discarded. The ensure step below is what decides
        // whether a connection is usable. The block scope destroys each temporary before the next
        // await.
        auto reconnect =
            streaming.request_transport_reconnect_if_owned(run, std::string(edit_text::ASSISTANT_RECONNECT_REASON),
                                                           std::nullopt);
        (void)co_await std::move(reconnect);
    }
    {
        // The 5 s deadline is converted to 5000 ms for the connect call.
        auto connecting = transport::ensure_transport_connected(
            app, std::chrono::duration_cast<std::chrono::milliseconds>(ASSISTANT_CONNECT_DEADLINE));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return fail(std::move(connected.error()));
    }
    std::shared_ptr<state::AppState> state = app.state<state::AppState>();
    if (!state) co_return fail(std::string(transport::ASSISTANT_NO_STATE));
    // The lease is taken once. It is used both for the preparation and for the currency check
    // after the awaited answer.
    std::optional<transport::TransportConnectionLease> lease = transport::get_transport_connection_lease(*state->transport);
    if (!lease) co_return fail(std::string(edit_text::NO_LEASE));
    // The snapshot is built only when the run has none; an existing one is kept. NoSelection
    // selects the assistant branch of build_committed_edit_snapshot.
    if (!run.snapshot) run.snapshot = build_committed_edit_snapshot(run, selection::NoSelection{});

    auto preparing = transport::prepare_assistant_session(app, *lease, id, run.snapshot->config_message(),
                                                          transport::PREPARATION_DEADLINE);
    auto answer = co_await std::move(preparing);
    if (!answer) co_return fail(std::move(answer.error()));
    // A successful answer is not enough: it must also list the no-selection assistant capability.
    if (!answer->supports(transport::CAPABILITY_ASSISTANT_WITHOUT_SELECTION)) {
        co_return fail(std::string(edit_text::CAPABILITY_MISSING));
    }
    // The connection may have been replaced while the preparation was awaited. Returning the old
    // lease would bind the session to a connection that is no longer installed.
    if (!transport::transport_connection_lease_is_current(*state->transport, *lease)) {
        co_return fail(std::string(edit_text::LEASE_REPLACED));
    }
    co_return std::move(*lease);
}

}  // namespace vk::recording::session
