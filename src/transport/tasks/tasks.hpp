#pragma once
// The two tasks that serve an installed speech connection on the shared
// runtime. The writer sends the outgoing queue's items in queue order (texts
// as text messages, audio as "VKA1" frames), each flushed before the next,
// with a ping at once and then every 30 s; beside it a watch ends a connection
// that has sent nothing, not even a pong, for two ping intervals (after sleep
// or a network change the socket still takes bytes that never arrive, and
// only silence tells). The reader turns each server
// message into its outcome: preparation replies to the waiting session,
// partial text and errors for the active session, the final-result path, and
// "realtime-status" for the pages. Both hand the connection's end to
// finalize_transport_disconnect; neither reconnects nor sets the closed flag.

#include "base/async/channel.hpp"
#include "base/async/task_fwd.hpp"
#include "config/app_config.hpp"
#include "transport/connect/connect.hpp"
#include "transport/control.hpp"
#include "transport/protocol_server.hpp"
#include "transport/ws/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::transport {

inline constexpr std::chrono::seconds PING_INTERVAL{30};
inline constexpr std::chrono::seconds SILENCE_LIMIT = 2 * PING_INTERVAL;

inline constexpr std::string_view STT_FINAL_EVENT = "stt-final";
inline constexpr std::string_view DONE_REASON_STT_FINAL = "stt_final";
inline constexpr std::string_view DONE_REASON_STT_ERROR = "stt_error";

inline constexpr std::string_view DETAIL_PING_FAILED = "transport ping failed: ";
inline constexpr std::string_view DETAIL_SEND_FAILED = "transport send failed: ";
inline constexpr std::string_view DETAIL_RECEIVE_FAILED = "transport receive failed: ";
inline constexpr std::string_view DETAIL_SILENT = "transport silent: nothing heard for ";
// A close frame without a code counts as 1000 with this reason.
inline constexpr std::string_view CLOSE_WITHOUT_CODE_REASON = "connection closed";

// What each member of a server message may hold, in UTF-8 bytes. A message
// with a member beyond its bound is no answer a service gives; passing it on
// would stall the pages: it ends the session it belongs to with
// "recognition_failed", as the service's error would, and nothing of it goes on.
//
// The transcript texts of a partial, delta or voice final: the longest
// recording a setting allows, at 320 bytes a second (over 100 CJK characters
// a second, more than ten times the fastest speech).
inline constexpr std::size_t SPEECH_BYTES_PER_SECOND_MAX = 320;
inline constexpr std::size_t SPEECH_TEXT_MAX_BYTES = config::MAX_RECORDING_DURATION_SECS * SPEECH_BYTES_PER_SECOND_MAX;
// The final of an edit or an assistant request is the rewritten selection or
// an answer, not speech: its texts and the echoed source may be as long as the
// edit source.
inline constexpr std::size_t EDIT_TEXT_MAX_BYTES = ws::EDIT_SOURCE_MAX_BYTES;
// A reason, a source, an action, an error, an edit task or reason code.
inline constexpr std::size_t SHORT_TEXT_MAX_BYTES = 16 * 1024;
// A final's metadata (its correction report and what else the service adds),
// as JSON.
inline constexpr std::size_t METADATA_MAX_BYTES = 64 * 1024;
// The largest message a voice session, or a connection with no session, may
// receive: a voice final's long members (six transcript texts and an echo)
// each as long as a transcript may be, escaped, with 1 MiB for the others. A
// longer one is not read into memory. An edit or assistant session takes up to
// ws::READ_MESSAGE_MAX.
inline constexpr std::size_t SPEECH_MESSAGE_MAX_BYTES =
    ws::FINAL_LONG_MEMBERS * (2 * SPEECH_TEXT_MAX_BYTES) + 1024 * 1024;

// When the peer was last heard from, shared by a connection's tasks.
class LinkActivity;

[[nodiscard]] async::Task<void> run_connection_writer(shell::App* app, ClosedFlag flag, ws::SendHalf send,
                                                      async::UnboundedReceiver<protocol::WsOutMessage> queue,
                                                      std::uint64_t generation, std::shared_ptr<LinkActivity> activity);
[[nodiscard]] async::Task<void> run_connection_reader(shell::App* app, ClosedFlag flag, ws::ReceiveHalf receive,
                                                      std::uint64_t generation, std::shared_ptr<LinkActivity> activity);

// One decoded message as the reader handles it, with the generation of the
// connection it came over; done once every step (the final path and the
// done signal included) has finished.
[[nodiscard]] async::Task<void> handle_server_message(shell::App& app, std::uint64_t generation,
                                                      protocol::ServerMessage message);

// The final-result path for "stt" and "stt_final": admission for the active
// session as its first terminal response, the clean-up, the permit,
// "stt-final", the permit's expiry, the history entry handed over (written
// and announced later, off this path) and the done signal.
[[nodiscard]] async::Task<void> process_final_result(shell::App& app, protocol::ServerMessage::SttResult result);

// The starter the connect task calls: both tasks on `executor`.
class SpeechConnectionTasks final : public ConnectionTasks {
public:
    explicit SpeechConnectionTasks(async::BoxedExecutor executor) : m_executor(std::move(executor)) {}
    Handles start(shell::App& app, ClosedFlag flag, ws::SendHalf send,
                  async::UnboundedReceiver<protocol::WsOutMessage> queue, ws::ReceiveHalf receive,
                  std::uint64_t generation) override;

private:
    async::BoxedExecutor m_executor;
};

}  // namespace vk::transport
