#pragma once
// Keeping the speech connection up while a user is logged in. Every request
// starts a new generation and one connect task: it renews the login when due,
// builds the authenticated upgrade, opens with a 10 s time-out, retries with a
// capped backoff, tells the pages when the login is no longer accepted
// ("auth-expired"), and installs the connection with its writer and reader.
// An installed connection that ends is cleared, its failure handed on (see
// failure.hpp) and reconnected 500 ms later; logout and quit disconnect.
//
// The connect task reaches what lies above the transport through
// ConnectServices in the shell's managed state (registered once by the
// application; without it a request starts no connect task).

#include "auth/jwt.hpp"
#include "base/async/channel.hpp"
#include "base/async/task_fwd.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "error/user_facing.hpp"
#include "ipc/context.hpp"
#include "transport/connect/failure.hpp"
#include "transport/control.hpp"
#include "transport/ws/client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::transport {

inline constexpr std::string_view PLATFORM_CONNECTED_EVENT = "platform-connected";
inline constexpr std::string_view AUTH_EXPIRED_EVENT = "auth-expired";
inline constexpr std::string_view CONNECT_PATH = "/ws/connect";
inline constexpr std::int64_t RENEW_BEFORE_CONNECT_SECS = 86400;
inline constexpr std::chrono::seconds OPEN_TIMEOUT{10};
inline constexpr std::chrono::milliseconds RETRY_BASE_DELAY{1000};
inline constexpr std::chrono::milliseconds RETRY_MAX_DELAY{30000};
inline constexpr std::chrono::milliseconds AUTO_RECONNECT_DELAY{500};
// A connection lost sooner than this after it was made counts as a failed
// connect for the reconnect's back-off; one that lasts resets it.
inline constexpr std::chrono::seconds SHORT_LIVED_CONNECTION{1};
inline constexpr std::chrono::seconds CHECK_CONNECTION_DEADLINE{8};

inline constexpr std::string_view REASON_AUTO_RECONNECT = "auto_reconnect_after_disconnect";
inline constexpr std::string_view REASON_ENSURE_CONNECTED = "ensure_transport_connected";
inline constexpr std::string_view REASON_APP_SETUP_LOGGED_IN = "app_setup_logged_in";

inline constexpr std::string_view NOT_LOGGED_IN = "请先登录";
inline constexpr std::string_view LOGIN_EXPIRED = "登录已过期，请重新登录";
inline constexpr std::string_view LOGIN_REQUIRED = "请先登录或重新登录";
inline constexpr std::string_view STATE_UNAVAILABLE = "应用状态不可用";
inline constexpr std::string_view CONNECT_TIMED_OUT = "连接平台超时，请稍后重试";
inline constexpr std::string_view CONNECT_FAILED_PREFIX = "连接平台失败: ";
// The state's message, beside service_unavailable, when OpenSSL cannot be
// opened for a wss:// address.
inline constexpr std::string_view TLS_LIBRARY_MISSING = "这台电脑缺少安全连接组件，无法连接语音服务。请重新安装 App 后重试。";
inline constexpr std::string_view CONNECTED_REPLY = "connected";

// ---------------------------------------------------------------- what the connect task needs

// Starts an installed connection's writer (send half, outgoing queue) and
// reader (receive half), each stopping once the closed flag is set; answers
// their abort handles.
class ConnectionTasks {
public:
    virtual ~ConnectionTasks() = default;
    struct Handles {
        async::AbortHandle writer;
        async::AbortHandle reader;
        std::shared_ptr<LinkProbe> link;  // none: the link cannot be asked
    };
    virtual Handles start(shell::App& app, ClosedFlag flag, ws::SendHalf send,
                          async::UnboundedReceiver<protocol::WsOutMessage> queue, ws::ReceiveHalf receive,
                          std::uint64_t generation) = 0;
};

// Registered in the shell's managed state.
struct ConnectServices {
    // Where connect tasks and automatic reconnects run.
    async::BoxedExecutor executor;
    // Retry waits, the open's time-out, the reconnect delay and the wait for a connection.
    time::Clock* clock = &time::system_clock();
    // Renews the login when less than the given seconds are left: true when it
    // renewed, its error text otherwise.
    std::function<async::Task<Result<bool, std::string>>(shell::App&, std::int64_t)> renew_login;
    // None: an opened connection cannot be served and is not installed.
    std::shared_ptr<ConnectionTasks> tasks;
    // The generation of the latest explicit change (a login or renewal, a new
    // platform address, logout): an older connect task's retry wait ends at
    // once, so the change does not wait out a back-off of up to 30 s.
    async::WatchSender<std::uint64_t> explicit_change = async::watch<std::uint64_t>(0).first;
};

// The registered services' clock (the system clock without services): the
// connection's tasks and handshakes keep their time with it.
[[nodiscard]] time::Clock& transport_clock(shell::App& app);

// ---------------------------------------------------------------- login and token

// A present access token not known to have expired (an unreadable one counts).
// A poisoned cache lock logs and answers false.
[[nodiscard]] bool has_active_auth_session(shell::App& app);
[[nodiscard]] std::optional<auth::JwtExpiry> current_token_expiry(shell::App& app);
// NOT_LOGGED_IN without a token, LOGIN_EXPIRED (logged) for one expired by
// `clock`; any other token as it is.
[[nodiscard]] Result<std::string, std::string> select_ws_token(const std::optional<std::string>& token,
                                                               const time::Clock& clock);

// ---------------------------------------------------------------- failures of an attempt

struct ConnectionError {
    enum class Kind : std::uint8_t { temporary, permanent };
    Kind kind = Kind::temporary;
    std::string text;

    // Permanent when the text holds "403", "401", "Unauthorized", "请先登录",
    // "登录已过期" or "Token".
    [[nodiscard]] static ConnectionError classify(std::string text);
    [[nodiscard]] bool is_permanent() const { return kind == Kind::permanent; }
};

// auth_failed for a permanent failure, service_unavailable otherwise.
[[nodiscard]] TransportSnapshot connect_error_snapshot(const ConnectionError& error);

// min(30000, 1000 × 2^attempt) ms with saturation; then attempt grows by one (saturating).
[[nodiscard]] std::chrono::milliseconds next_retry_delay(std::uint32_t& attempt);

// Logs and emits "auth-expired" {"code","message","reason":"auth_expired","seconds_until_exp"}.
void emit_auth_expired(shell::App& app, std::string_view reason);

// ---------------------------------------------------------------- requests

// A new generation and its connect task; does not check the login. The callers
// are explicit changes (start-up, login, renewal, platform address): an older
// task waiting to retry stops waiting. The two requests below are automatic and
// leave an older task's schedule alone.
void request_transport_reconnect(shell::App& app, std::string_view reason);
// Only with an active login and while `generation` is still current.
bool request_transport_reconnect_if_generation(shell::App& app, std::uint64_t generation, std::string_view reason);
// A recording session's recovery: only while not Connecting and either no
// connection is installed or `observed` feeds the installed queue.
bool request_transport_reconnect_if_missing_or_same(shell::App& app, std::string_view reason,
                                                    const std::optional<OutgoingSender>& observed);

// Under the mutation lock, for a current generation: the connection's queue,
// its flag and the session record's sender installed, Connected published and
// "platform-connected" emitted.
bool install_transport_connection(shell::App& app, std::uint64_t generation, const OutgoingSender& sender,
                                  const ClosedFlag& flag);
// Stores both handles (and the link's probe) for a current generation;
// otherwise aborts both tasks.
bool register_transport_task_handles_if_current(shell::App& app, std::uint64_t generation,
                                                async::AbortHandle writer, async::AbortHandle reader,
                                                std::shared_ptr<LinkProbe> link = nullptr);

// Waits until the connection is up: at once when connected; without a login
// LOGIN_REQUIRED (with "auth-expired" for an expired token); otherwise a
// request when none is under way, then the published snapshots until
// Connected, a failure's text, or CONNECT_TIMED_OUT at the deadline.
[[nodiscard]] async::Task<Result<TransportSnapshot, std::string>> ensure_transport_connected(
    shell::App& app, std::chrono::milliseconds deadline);
// The command: "connected", or the Network error with the text.
[[nodiscard]] async::Task<Result<std::string, error::AppError>> check_platform_connection(
    const ipc::CommandContext& ctx);

// ---------------------------------------------------------------- ends

// Logout and quit: a new generation without a connect task, the flag set,
// the tasks aborted, the slots and the session record's sender emptied,
// Disconnected published; a connect task waiting to retry ends at once.
void disconnect_transport(shell::App& app);
// For a current generation: the sender, the flag and the session record's
// sender taken out; with a snapshot, published when a sender was installed.
bool clear_transport_connection_if_current(shell::App& app, std::uint64_t generation,
                                           const std::optional<TransportSnapshot>& snapshot);
// A recording session whose result did not come: while `lease` is current
// and nothing has come from the peer since `since` (the transport clock's
// instant the session's final audio went out), the connection is ended
// through the failure path, so that the next session finds a fresh one
// rather than waiting on a dead link. True when it was ended.
[[nodiscard]] async::Task<bool> end_connection_if_silent_since(shell::App& app, const TransportConnectionLease& lease,
                                                               time::Instant since);
// The end of an installed connection, run by its writer or reader: cleared
// (only the first caller goes on), the failure handed to the active session
// or the kind's event to the pages, and with an active login a reconnect of
// that generation 500 ms later, or after the next retry delay when the
// connection was lost within SHORT_LIVED_CONNECTION of being made.
async::Task<void> finalize_transport_disconnect(shell::App& app, std::uint64_t generation,
                                                std::optional<TransportSnapshot> snapshot,
                                                std::optional<error::ReportableError> failure,
                                                std::optional<DisconnectKind> kind);

}  // namespace vk::transport
