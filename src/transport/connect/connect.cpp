/*
 * Keeps one persistent transport connection to the platform. Each request bumps a generation
 * counter under mutation_lock, closes and clears whatever was installed, publishes "connecting",
 * and then, with the lock released, spawns a connect task. That task renews the login, builds the
 * authenticated upgrade, opens it against a deadline and retries with a growing delay until it
 * installs a sender and closed flag and hands the connection to the reader and writer tasks. Every
 * write of a result first checks that its generation is still the current one, so the work of an
 * older request changes nothing. The locks are taken in a fixed order: mutation_lock, then sender,
 * liveness and the session record. A lost connection is cleared once, and while the login is
 * active a reconnect is scheduled after a delay that grows when connections keep dying soon after
 * they open.
 */
#include "transport/connect/connect.hpp"

#include "base/async/mutex.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "transport/connection.hpp"

#include <limits>
#include <utility>

namespace vk::transport {

namespace {

using error::UserFacingErrorCode;
using protocol::WsOutMessage;

std::shared_ptr<state::AppState> state_of(shell::App& app) { return app.state<state::AppState>(); }

std::string seconds_text(const std::optional<auth::JwtExpiry>& expiry) {
    return expiry ? std::to_string(expiry->seconds_until_exp) : "none";
}

// What a request logs about the login, read before the mutation lock is taken
// (no other plain lock is held under it).
struct LoginFacts {
    bool active = false;
    bool token_present = false;
    std::optional<auth::JwtExpiry> expiry;
};

LoginFacts login_facts(const state::AppState& state) {
    LoginFacts facts;
    // A poisoned auth lock leaves every fact false, so callers that need an active login, such as
    // the generation-bound reconnect, do nothing.
    auto token = state.auth.with_lock(&auth::AuthCache::access_token, [](const auto& t) { return t; });
    if (!token) {
        VK_LOG_ERROR("读取认证状态失败，跳过自动重连: {}", token.error().text());
        return facts;
    }
    if (!*token) return facts;
    facts.token_present = true;
    facts.expiry = auth::inspect_jwt_exp(**token, state.auth->wall_clock());
    // A token whose expiry cannot be read still counts as an active login; only a readable expiry
    // that has passed makes it inactive.
    facts.active = !facts.expiry || !facts.expiry->expired;
    return facts;
}

template <class T>
std::optional<T> take(sync::Mutex<std::optional<T>>& slot) {
    auto guard = slot.lock();
    if (!guard) return std::nullopt;
    return std::exchange(**guard, std::nullopt);
}

// With mutation_lock held: empties sender, liveness and the session record's
// sender, in the lock order; a poisoned slot is skipped. Whether a sender was installed.
bool empty_connection_slots(state::AppState& state) {
    TransportControl& control = *state.transport;
    bool had_sender = false;
    auto sender = control.sender.lock();
    if (sender) had_sender = std::exchange(**sender, std::nullopt).has_value();
    auto flag = control.liveness.lock();
    if (flag) (*flag)->reset();
    auto record = state.recording->speech_session.lock();
    if (record) (*record)->sender.reset();
    return had_sender;
}

// The three slots that installing or clearing a connection writes, held in
// their written order: sender, liveness, then the session record (released in
// the reverse order).
struct ConnectionSlots {
    // Members are declared in lock order, and C++ destroys members in reverse declaration order,
    // which gives the release order: record, liveness, sender.
    sync::Mutex<std::optional<OutgoingSender>>::Guard sender;
    sync::Mutex<std::optional<ClosedFlag>>::Guard liveness;
    sync::Mutex<recording::WsSessionState>::Guard record;
};

// With mutation_lock held: the three guards, or none when one is poisoned.
std::optional<ConnectionSlots> lock_connection_slots(state::AppState& state) {
    auto sender = state.transport->sender.lock();
    if (!sender) return std::nullopt;
    auto liveness = state.transport->liveness.lock();
    if (!liveness) return std::nullopt;
    auto record = state.recording->speech_session.lock();
    if (!record) return std::nullopt;
    return ConnectionSlots{std::move(*sender), std::move(*liveness), std::move(*record)};
}

void set_installed_flag(TransportControl& control) {
    auto flag = control.liveness.lock();
    // Only when the slot locks, holds a flag and the flag is non-null: the installed connection's
    // closed flag is set to true before its slots are emptied.
    if (flag && **flag && ***flag) (***flag)->store(true);
}

std::shared_ptr<ConnectServices> services_of(shell::App& app) { return app.state<ConnectServices>(); }

// Declared ahead because spawn_connect, defined before it, starts this task.
async::Task<void> connect_task(shell::App* app, std::shared_ptr<async::Mutex<>> connect_lock,
                               std::uint64_t generation);

// The caller holds mutation_lock; the answer is the new generation, whose
// connect task the caller starts with spawn_connect once it has let go of the
// lock (a task spawned from a runtime thread may start at once, on this very
// thread, and its first publication takes mutation_lock).
std::uint64_t request_locked(shell::App& app, state::AppState& state, std::string_view reason,
                             const LoginFacts& facts) {
    TransportControl& control = *state.transport;
    // fetch_add returns the old value, so from 4 the new generation is 5, and every task or
    // handler still holding 4 now fails is_current.
    const std::uint64_t generation = control.generation.fetch_add(1) + 1;
    VK_LOG_INFO("🔄 请求重建 transport 连接: generation={} reason={} logged_in={} token_present={} expired={} "
                "seconds_until_exp={}",
                generation, reason, facts.active, facts.token_present, facts.expiry && facts.expiry->expired,
                seconds_text(facts.expiry));
    // Order: mark the old connection closed, abort its tasks, empty its slots, and only then
    // publish connecting.
    set_installed_flag(control);
    abort_spawned_tasks(control);
    (void)empty_connection_slots(state);
    publish_snapshot_locked(app, control, TransportSnapshot::connecting());
    return generation;
}

// Starts the connect task of `generation`; the caller holds no transport lock.
void spawn_connect(shell::App& app, state::AppState& state, std::uint64_t generation) {
    if (auto services = services_of(app)) {
        async::spawn_detached(services->executor, connect_task(&app, state.transport->connect_lock, generation));
    } else {
        // No task starts, so the snapshot published by request_locked stays at connecting.
        VK_LOG_WARN("transport connect services unavailable: generation={}", generation);
    }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Emits "auth-expired" for a failure that says the login is not accepted, or
// a permanent one while the cached token has expired.
void authentication_check(shell::App& app, const ConnectionError& error) {
    const std::string& t = error.text;
    bool expired = false;
    // The token's expiry is consulted only for a permanent failure; a temporary one leads to
    // auth-expired only through the text markers.
    if (error.is_permanent()) {
        auto expiry = current_token_expiry(app);
        expired = expiry && expiry->expired;
    }
    if (contains(t, "登录已过期") || contains(t, "Unauthorized") || contains(t, "Invalid Token") || expired) {
        emit_auth_expired(app, t);
    }
}

std::string_view kind_text(const ConnectionError& e) { return e.is_permanent() ? "permanent" : "temporary"; }

// The platform address, the cached token and the upgrade built from them.
Result<ws::UpgradeRequest, std::string> build_connection_request(shell::App& app) {
    auto state = state_of(app);
    if (!state) return fail(std::string(STATE_UNAVAILABLE));
    auto url = state->platform.with_lock(&state::PlatformConfig::platform_url, [](const auto& u) { return u; });
    if (!url) return fail(std::string(url.error().text()));
    auto token = state->auth.with_lock(&auth::AuthCache::access_token, [](const auto& t) { return t; });
    if (!token) return fail(std::string(token.error().text()));
    const time::Clock& clock = state->auth->wall_clock();
    // No token means no expiry to log; select_ws_token then fails with NOT_LOGGED_IN.
    const auto expiry = *token ? auth::inspect_jwt_exp(**token, clock) : std::nullopt;
    VK_LOG_INFO("🔗 build_connection_request: token_present={} expired={} seconds_until_exp={}", token->has_value(),
                expiry && expiry->expired, seconds_text(expiry));
    auto chosen = select_ws_token(*token, clock);
    if (!chosen) return fail(std::move(chosen.error()));
    return ws::build_ws_auth_request(*url + std::string(CONNECT_PATH), *chosen);
}

// The retry delay, cut short by an explicit change made after `generation`.
async::Task<void> retry_wait(time::Clock& clock, std::uint32_t& attempt, std::string_view what,
                             std::string_view text, async::WatchReceiver<std::uint64_t>& changes,
                             std::uint64_t generation) {
    // next_retry_delay also increments attempt, so each wait in the same connect task is longer
    // than the one before until the cap.
    const auto delay = next_retry_delay(attempt);
    if (text.empty()) {
        VK_LOG_INFO("🔄 transport {} {}ms 后重试 (attempt={})", what, delay.count(), attempt);
    } else {
        VK_LOG_INFO("🔄 transport {} {}ms 后重试 (attempt={}): {}", what, delay.count(), attempt, text);
    }
    const time::Instant until = clock.now() + delay;
    for (;;) {
        // Biased: when the deadline and a change are both ready, the deadline wins and the wait
        // ends normally.
        auto next = async::select(async::SelectOrder::biased, async::until(clock, until), async::changed(changes));
        auto woke = co_await std::move(next);
        if (woke.index() == 0) co_return;
        // When the change watch reports false, the rest of the delay is slept out without watching
        // for changes.
        if (!std::get<1>(woke)) {
            co_await async::sleep_until(clock, until);
            co_return;
        }
        // A change at or below this task's own generation does not end the wait; the loop selects
        // again against the same deadline.
        if (changes.borrow() > generation) {
            VK_LOG_INFO("⏭️ transport 重试等待被新的连接请求结束 generation={}", generation);
            co_return;
        }
    }
}

bool is_current(const TransportControl& control, std::uint64_t generation) {
    return control.generation.load() == generation;
}

void log_stale(std::uint64_t generation) { VK_LOG_INFO("⏭️ transport 连接已过期，忽略 generation={}", generation); }

async::Task<void> connect_task(shell::App* app, std::shared_ptr<async::Mutex<>> connect_lock,
                               std::uint64_t generation) {
    // Only one connect task runs at a time; a task that gets the lock after a newer request was
    // made stops at the generation check.
    auto held = co_await connect_lock->lock();
    auto state = state_of(*app);
    auto services = services_of(*app);
    if (!state || !services) co_return;
    // Before the generation check: a change made after it ends the waits below.
    auto changes = services->explicit_change.subscribe();
    if (!is_current(*state->transport, generation)) co_return;
    TransportControl& control = *state->transport;
    time::Clock& clock = *services->clock;
    // Counts failed attempts within this task; it drives the retry delay and is reset once an open
    // succeeds.
    std::uint32_t attempt = 0;
    for (;;) {
        if (!is_current(control, generation)) {
            log_stale(generation);
            co_return;
        }
        // Renewal is optional and its failure is only logged; the attempt goes on with whatever
        // token is cached.
        if (services->renew_login) {
            auto renewal = services->renew_login(*app, RENEW_BEFORE_CONNECT_SECS);
            auto renewed = co_await std::move(renewal);
            if (!renewed) {
                VK_LOG_WARN("⚠️ WebSocket 连接前自动续期失败: {}", renewed.error());
            } else if (*renewed) {
                VK_LOG_INFO("🔁 WebSocket 连接前已刷新登录态");
            }
        }

        auto request = build_connection_request(*app);
        if (!request) {
            const ConnectionError error = ConnectionError::classify(std::move(request.error()));
            VK_LOG_WARN("🔗 连接失败: reason={} status=none kind={}", error.text, kind_text(error));
            authentication_check(*app, error);
            // A refused publication means this generation is stale; a permanent error stops after
            // its failed snapshot is published.
            if (!publish_snapshot_for_generation(*app, control, generation, connect_error_snapshot(error)) ||
                error.is_permanent()) {
                co_return;
            }
            auto wait = retry_wait(clock, attempt, "连接将在", "", changes, generation);
            co_await std::move(wait);
            continue;
        }

        VK_LOG_INFO("🔌 建立持久 transport 连接 (generation={}, attempt={})", generation, attempt);
        const time::Instant open_deadline = clock.now() + OPEN_TIMEOUT;
        auto opening = async::timeout_at(clock, open_deadline, ws::open(std::move(*request)));
        auto opened = co_await std::move(opening);
        // An open cut short by the deadline answers its cancellation: still the time-out.
        if (!opened || (!*opened && clock.now() >= open_deadline)) {
            if (!publish_snapshot_for_generation(*app, control, generation,
                                                 TransportSnapshot::failed(UserFacingErrorCode::service_timeout))) {
                co_return;
            }
            auto wait = retry_wait(clock, attempt, "连接超时，将在", "", changes, generation);
            co_await std::move(wait);
            continue;
        }
        if (!*opened) {
            const std::optional<unsigned> status = opened->error().status;
            const ConnectionError error =
                ConnectionError::classify(std::string(CONNECT_FAILED_PREFIX) + opened->error().text);
            VK_LOG_WARN("🔗 连接失败: reason={} status={} kind={}", error.text,
                        status ? std::to_string(*status) : "none", kind_text(error));
            // HTTP 401 always signals auth-expired; other failures go through the text and expiry
            // check.
            if (status == 401u) {
                emit_auth_expired(*app, error.text);
            } else {
                authentication_check(*app, error);
            }
            TransportSnapshot failed = connect_error_snapshot(error);
            // Overrides the failed snapshot's error text when the TLS library is missing.
            if (opened->error().library_missing) failed.last_error = std::string(TLS_LIBRARY_MISSING);
            if (!publish_snapshot_for_generation(*app, control, generation, std::move(failed))) co_return;
            if (error.is_permanent()) {
                VK_LOG_WARN("❌ transport 永久性错误，停止重试: {}", error.text);
                co_return;
            }
            auto wait = retry_wait(clock, attempt, "连接将在", error.text, changes, generation);
            co_await std::move(wait);
            continue;
        }

        // The delay sequence restarts for any later failure in this task.
        attempt = 0;
        ws::Connection connection = std::move(**opened);
        if (!is_current(control, generation)) {
            log_stale(generation);
            co_return;  // dropping the connection closes it
        }
        // The open connection is dropped on return, and the failed snapshot is only published if
        // the generation is still current.
        if (!services->tasks) {
            VK_LOG_ERROR("❌ transport connection tasks unavailable: generation={}", generation);
            (void)publish_snapshot_for_generation(*app, control, generation,
                                                  TransportSnapshot::failed(UserFacingErrorCode::service_unavailable));
            co_return;
        }
        // The sender half is installed into state for other code to send on; the queue half goes
        // to the writer task.
        auto [sender, queue] = async::unbounded<WsOutMessage>();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Install fails when the generation moved on or a slot is poisoned; the flag is set to
        // true and the connection is dropped on return.
        if (!install_transport_connection(*app, generation, sender, flag)) {
            flag->store(true);
            co_return;
        }
        auto handles = services->tasks->start(*app, flag, std::move(connection.send), std::move(queue),
                                              std::move(connection.receive), generation);
        (void)register_transport_task_handles_if_current(*app, generation, std::move(handles.writer),
                                                         std::move(handles.reader), std::move(handles.link));
        co_return;
    }
}

async::Task<void> auto_reconnect(shell::App* app, time::Clock* clock, std::uint64_t generation,
                                 std::chrono::milliseconds delay) {
    // After the delay the reconnect happens only if the lost generation is still current and the
    // login is active, so any request made in between wins.
    co_await async::sleep_for(*clock, delay);
    (void)request_transport_reconnect_if_generation(*app, generation, REASON_AUTO_RECONNECT);
}

// A login, a renewal, a new platform address or a logout: what the lost
// connections taught about the old setting no longer holds.
void reset_loss_backoff(TransportControl& control) {
    if (auto backoff = control.loss_backoff.lock()) **backoff = LossBackoff{};
}

// Called once for each lost connection: the wait before its reconnect.
std::chrono::milliseconds reconnect_delay_after_loss(TransportControl& control, time::Clock& clock,
                                                     std::uint64_t generation) {
    auto backoff = control.loss_backoff.lock();
    if (!backoff) return AUTO_RECONNECT_DELAY;
    LossBackoff& b = **backoff;
    // installed_at is taken out, so a second call for the same install sees none and gets the
    // plain delay.
    const auto made = std::exchange(b.installed_at, std::nullopt);
    // A lost connection of unknown age, or one that lived at least SHORT_LIVED_CONNECTION, resets
    // the backoff and waits the fixed AUTO_RECONNECT_DELAY.
    if (!made || clock.now() - *made >= SHORT_LIVED_CONNECTION) {
        b.attempt = 0;
        return AUTO_RECONNECT_DELAY;
    }
    // A short-lived connection waits as long as a failed open would, and the count grows, so
    // repeated quick drops back off further each time.
    const std::chrono::milliseconds delay = next_retry_delay(b.attempt);
    VK_LOG_INFO("⏳ transport 连接建立后 {}ms 即断开，按连接失败退避: generation={} delay_ms={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - *made).count(), generation,
                delay.count());
    return delay;
}

}  // namespace

time::Clock& transport_clock(shell::App& app) {
    auto services = services_of(app);
    // Without ConnectServices the system clock is used.
    return services ? *services->clock : time::system_clock();
}

// ---------------------------------------------------------------- login and token

bool has_active_auth_session(shell::App& app) {
    auto state = state_of(app);
    return state && login_facts(*state).active;
}

std::optional<auth::JwtExpiry> current_token_expiry(shell::App& app) {
    auto state = state_of(app);
    if (!state) return std::nullopt;
    auto token = state->auth.with_lock(&auth::AuthCache::access_token, [](const auto& t) { return t; });
    if (!token || !*token) return std::nullopt;
    return auth::inspect_jwt_exp(**token, state->auth->wall_clock());
}

Result<std::string, std::string> select_ws_token(const std::optional<std::string>& token, const time::Clock& clock) {
    if (!token) return fail(std::string(NOT_LOGGED_IN));
    // A token whose expiry cannot be read is used as it is.
    if (auto expiry = auth::inspect_jwt_exp(*token, clock); expiry && expiry->expired) {
        VK_LOG_WARN("⚠️ JWT 已过期(seconds_until_exp={})", expiry->seconds_until_exp);
        return fail(std::string(LOGIN_EXPIRED));
    }
    return *token;
}

// ---------------------------------------------------------------- failures of an attempt

ConnectionError ConnectionError::classify(std::string text) {
    // Matching is case-sensitive substring search, and any one marker makes the failure permanent:
    // "HTTP 403" and "Invalid Token" are permanent, while "token expired" in lower case stays
    // temporary.
    static constexpr std::string_view MARKERS[] = {"403", "401", "Unauthorized", "请先登录", "登录已过期", "Token"};
    Kind kind = Kind::temporary;
    for (std::string_view m : MARKERS)
        if (contains(text, m)) kind = Kind::permanent;
    return ConnectionError{kind, std::move(text)};
}

TransportSnapshot connect_error_snapshot(const ConnectionError& error) {
    // Permanent failures map to auth_failed, temporary ones to service_unavailable.
    return TransportSnapshot::failed(error.is_permanent() ? UserFacingErrorCode::auth_failed
                                                          : UserFacingErrorCode::service_unavailable);
}

std::chrono::milliseconds next_retry_delay(std::uint32_t& attempt) {
    constexpr std::uint64_t cap = RETRY_MAX_DELAY.count();
    constexpr std::uint64_t base = RETRY_BASE_DELAY.count();
    // 2^attempt saturates from 64 on, and so does the product; either way past the cap.
    const std::uint64_t factor = attempt >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << attempt;
    // Compares against cap / base before multiplying, so the product never overflows: the delay is
    // base times 2^attempt, clamped to the cap, so attempt 0 gives base and attempt 1 gives twice
    // base.
    const std::uint64_t product = factor > cap / base ? cap : factor * base;
    // attempt stops growing at the largest uint32 value instead of wrapping back to zero.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    return std::chrono::milliseconds(std::min(cap, product));
}

void emit_auth_expired(shell::App& app, std::string_view reason) {
    const auto expiry = current_token_expiry(app);
    VK_LOG_WARN("🔐 登录态已失效，通知前端重新登录: reason={} seconds_until_exp={}", reason, seconds_text(expiry));
    json::Object o;
    o.append("code", json::Value(std::string(error::code_text(UserFacingErrorCode::auth_failed))));
    o.append("message", json::Value(std::string(error::user_message(UserFacingErrorCode::auth_failed))));
    o.append("reason", json::Value("auth_expired"));
    // null when the cached token has no readable expiry, or there is no token.
    o.append("seconds_until_exp", expiry ? json::Value(expiry->seconds_until_exp) : json::Value(nullptr));
    (void)app.emit(AUTH_EXPIRED_EVENT, json::write(json::Value(std::move(o)), {json::Style::compact, json::KeyOrder::as_is}));
}

namespace {

// The mutation lock; its poisoning is logged here for every caller.
auto lock_mutation(TransportControl& control) {
    auto mutation = control.mutation_lock.lock();
    if (!mutation) VK_LOG_ERROR("{}", LOG_MUTATION_LOCK_POISONED);
    return mutation;
}

}  // namespace

// ---------------------------------------------------------------- requests

void request_transport_reconnect(shell::App& app, std::string_view reason) {
    auto state = state_of(app);
    if (!state) return;
    // Read before mutation_lock is taken, as LoginFacts requires.
    const LoginFacts facts = login_facts(*state);
    std::uint64_t generation = 0;
    {
        auto mutation = lock_mutation(*state->transport);
        // A poisoned mutation lock makes the request a no-op.
        if (!mutation) return;
        generation = request_locked(app, *state, reason, facts);
        reset_loss_backoff(*state->transport);
        // Sent under the lock; a retry wait ends only when the value sent is greater than its own
        // generation, so this cuts short the waits of older tasks.
        if (auto services = services_of(app)) services->explicit_change.send(generation);
    }
    // The block has released mutation_lock, so a task that starts at once can take it.
    spawn_connect(app, *state, generation);
}

// Used by auto reconnect: it neither resets the loss backoff nor sends an explicit change, so a
// backoff built up by short-lived connections carries over.
bool request_transport_reconnect_if_generation(shell::App& app, std::uint64_t generation, std::string_view reason) {
    auto state = state_of(app);
    if (!state) return false;
    const LoginFacts facts = login_facts(*state);
    if (!facts.active) return false;
    std::uint64_t next = 0;
    {
        auto mutation = lock_mutation(*state->transport);
        if (!mutation) return false;
        if (!is_current(*state->transport, generation)) return false;
        next = request_locked(app, *state, reason, facts);
    }
    spawn_connect(app, *state, next);
    return true;
}

bool request_transport_reconnect_if_missing_or_same(shell::App& app, std::string_view reason,
                                                    const std::optional<OutgoingSender>& observed) {
    auto state = state_of(app);
    if (!state) return false;
    const LoginFacts facts = login_facts(*state);
    TransportControl& control = *state->transport;
    std::uint64_t generation = 0;
    {
        auto mutation = lock_mutation(control);
        if (!mutation) return false;
        TransportStatus status = TransportStatus::disconnected;
        // A poisoned snapshot lock counts as disconnected, and a poisoned sender lock as no sender
        // installed.
        if (auto snapshot = control.snapshot.lock()) status = (*snapshot)->status;
        std::optional<OutgoingSender> installed;
        if (auto sender = control.sender.lock()) installed = **sender;
        if (status == TransportStatus::connecting) return false;
        const bool same = installed && observed && installed->same_channel(*observed);
        // With a sender installed, the request goes ahead only if it is the channel the caller
        // observed; a nullopt observed never matches one.
        if (installed && !same) return false;
        generation = request_locked(app, *state, reason, facts);
    }
    spawn_connect(app, *state, generation);
    return true;
}

bool install_transport_connection(shell::App& app, std::uint64_t generation, const OutgoingSender& sender,
                                  const ClosedFlag& flag) {
    auto state = state_of(app);
    if (!state) return false;
    // Read before mutation_lock is taken; it becomes the install time used by the loss backoff.
    const time::Instant made = transport_clock(app).now();
    TransportControl& control = *state->transport;
    auto mutation = lock_mutation(control);
    if (!mutation) return false;
    if (!is_current(control, generation)) return false;
    {
        auto slots = lock_connection_slots(*state);
        // All three slots are locked before any is written, so either all three take the new
        // connection or none does.
        if (!slots) return false;
        *slots->sender = sender;
        *slots->liveness = flag;
        // A session already under way sends on the new connection.
        slots->record->sender = sender;
    }
    if (auto backoff = control.loss_backoff.lock()) (*backoff)->installed_at = made;
    publish_snapshot_locked(app, control, TransportSnapshot::connected());
    (void)app.emit(PLATFORM_CONNECTED_EVENT, "null");
    return true;
}

bool register_transport_task_handles_if_current(shell::App& app, std::uint64_t generation,
                                                async::AbortHandle writer, async::AbortHandle reader,
                                                std::shared_ptr<LinkProbe> link) {
    auto state = state_of(app);
    auto refuse = [&] {
        writer.abort();
        reader.abort();
        return false;
    };
    if (!state) return refuse();
    TransportControl& control = *state->transport;
    // Takes the lock directly, so unlike lock_mutation a poisoned lock is not logged here.
    auto mutation = control.mutation_lock.lock();
    if (!mutation || !is_current(control, generation)) return refuse();
    // For each slot: a poisoned slot aborts the new handle; otherwise the previous handle is
    // aborted and the new one stored.
    for (auto [slot, handle] : {std::pair{&control.writer_task, &writer}, std::pair{&control.reader_task, &reader}}) {
        auto guard = slot->lock();
        if (!guard) {
            handle->abort();
            continue;
        }
        if (**guard) (**guard)->abort();
        **guard = std::move(*handle);
    }
    // After the swap the previous probe sits in the local link and is released when the function
    // returns.
    if (auto slot = control.link_probe.lock()) std::swap(**slot, link);
    return true;
}

async::Task<Result<TransportSnapshot, std::string>> ensure_transport_connected(shell::App& app,
                                                                               std::chrono::milliseconds deadline) {
    auto state = state_of(app);
    if (state) {
        auto snapshot = current_transport_snapshot(*state->transport);
        // The fast path needs both a connected snapshot and an installed sender.
        if (snapshot && snapshot->status == TransportStatus::connected && get_transport_sender(*state->transport)) {
            co_return *snapshot;
        }
    }
    if (!has_active_auth_session(app)) {
        if (auto expiry = current_token_expiry(app); expiry && expiry->expired) emit_auth_expired(app, LOGIN_EXPIRED);
        co_return fail(std::string(LOGIN_REQUIRED));
    }
    (void)request_transport_reconnect_if_missing_or_same(app, REASON_ENSURE_CONNECTED, std::nullopt);
    if (!state) co_return fail(std::string(STATE_UNAVAILABLE));
    auto watch = state->transport->snapshot_watch.subscribe();
    time::Clock& clock = transport_clock(app);
    const time::Instant until = clock.now() + deadline;
    for (;;) {
        // Marks the value as seen, so changed() waits for a later publication.
        const TransportSnapshot latest = watch.borrow_and_update();
        if (latest.status == TransportStatus::connected) co_return latest;
        // A disconnected snapshot carrying an error ends the wait with that error; any other state
        // keeps waiting until the deadline.
        if (latest.status == TransportStatus::disconnected && latest.last_error) co_return fail(*latest.last_error);
        if (clock.now() >= until) co_return fail(std::string(CONNECT_TIMED_OUT));
        auto waiting = async::timeout_at(clock, until, watch.changed());
        auto changed = co_await std::move(waiting);
        // A fired deadline or a watch that reports false both end as a time-out.
        if (!changed || !*changed) co_return fail(std::string(CONNECT_TIMED_OUT));
    }
}

async::Task<Result<std::string, error::AppError>> check_platform_connection(const ipc::CommandContext& ctx) {
    // Connection errors reach the caller as network AppErrors.
    auto waiting = ensure_transport_connected(ctx.application(), CHECK_CONNECTION_DEADLINE);
    auto connected = co_await std::move(waiting);
    if (!connected) {
        VK_LOG_WARN("⚠️ 持久 transport 检查失败: {}", connected.error());
        co_return fail(error::AppError::network(std::move(connected.error())));
    }
    co_return std::string(CONNECTED_REPLY);
}

// ---------------------------------------------------------------- ends

void disconnect_transport(shell::App& app) {
    auto state = state_of(app);
    if (!state) return;
    TransportControl& control = *state->transport;
    auto mutation = lock_mutation(control);
    if (!mutation) return;
    // Same teardown as a reconnect request, but it publishes disconnected and starts no task; the
    // explicit change ends the retry waits of older tasks.
    const std::uint64_t generation = control.generation.fetch_add(1) + 1;
    reset_loss_backoff(control);
    if (auto services = services_of(app)) services->explicit_change.send(generation);
    set_installed_flag(control);
    abort_spawned_tasks(control);
    (void)empty_connection_slots(*state);
    publish_snapshot_locked(app, control, TransportSnapshot::disconnected());
}

bool clear_transport_connection_if_current(shell::App& app, std::uint64_t generation,
                                           const std::optional<TransportSnapshot>& snapshot) {
    auto state = state_of(app);
    if (!state) return false;
    TransportControl& control = *state->transport;
    auto mutation = lock_mutation(control);
    if (!mutation) return false;
    if (!is_current(control, generation)) return false;
    bool had_sender = false;
    {
        auto slots = lock_connection_slots(*state);
        if (!slots) return false;
        // The three slots are cleared together or, when one is poisoned, not at all.
        had_sender = std::exchange(*slots->sender, std::nullopt).has_value();
        slots->liveness->reset();
        slots->record->sender.reset();
    }
    std::shared_ptr<LinkProbe> probe;
    // Moved out so the slot is left empty; the probe is released when the function returns.
    if (auto slot = control.link_probe.lock()) probe = std::move(**slot);
    // Without a snapshot nothing is published; the answer still says whether a sender was cleared.
    if (!snapshot) return had_sender;
    if (!had_sender) return false;
    publish_snapshot_locked(app, control, *snapshot);
    return true;
}

// The probe is copied under mutation_lock and awaited after the lock has been released.
async::Task<bool> end_connection_if_silent_since(shell::App& app, const TransportConnectionLease& lease,
                                                time::Instant since) {
    auto state = state_of(app);
    if (!state) co_return false;
    TransportControl& control = *state->transport;
    std::shared_ptr<LinkProbe> probe;
    {
        auto mutation = lock_mutation(control);
        if (!mutation) co_return false;
        auto slot = control.link_probe.lock();
        if (!slot) co_return false;
        probe = **slot;
    }
    if (!probe || !transport_connection_lease_is_current(control, lease)) co_return false;
    auto ended = probe->end_if_silent_since(since);
    co_return co_await std::move(ended);
}

async::Task<void> finalize_transport_disconnect(shell::App& app, std::uint64_t generation,
                                                std::optional<TransportSnapshot> snapshot,
                                                std::optional<error::ReportableError> failure,
                                                std::optional<DisconnectKind> kind) {
    auto state = state_of(app);
    if (!state || !is_current(*state->transport, generation)) co_return;
    // Proceeds only when a sender was cleared, so a second finalize for the same generation stops
    // here.
    if (!clear_transport_connection_if_current(app, generation, snapshot)) co_return;
    if (failure) {
        VK_LOG_WARN("transport generation={} 已断开: code={} detail={}", generation,
                    error::code_text(failure->code()), failure->technical_detail());
    }
    const DisconnectClaim claim = claim_active_disconnect(*state->recording, std::move(failure));
    // A failure recorded for a session is handed to it; when no session is active, the disconnect
    // event is emitted instead, but only when a kind was given.
    if (const auto* claimed = std::get_if<ClaimedForSession>(&claim); claimed && claimed->recorded) {
        if (!deliver_pending_transport_failure(*state->recording, claimed->session_id)) {
            VK_LOG_INFO("transport failure 等待 session consumer 发布: session={}", claimed->session_id);
        }
    } else if (std::holds_alternative<NoActiveSession>(claim) && kind) {
        const DisconnectEvent event = transport_disconnect_payload(*kind);
        (void)app.emit(event.name, event.payload);
    }
    auto services = services_of(app);
    // Computed even when no reconnect follows, which uses up the recorded install time.
    const std::chrono::milliseconds delay =
        reconnect_delay_after_loss(*state->transport, transport_clock(app), generation);
    // A reconnect is scheduled only with services, an active login and the generation unchanged
    // since the clear.
    if (services && has_active_auth_session(app) && is_current(*state->transport, generation)) {
        VK_LOG_INFO("🔄 transport 已断开，准备自动重连: generation={}", generation);
        async::spawn_detached(services->executor, auto_reconnect(&app, services->clock, generation, delay));
    }
}

}  // namespace vk::transport
