/*
 * Runs the three speaker commands: syncing the boot sound, checking a sound source, and reading
 * the keyboard's speaker status. A sync takes the keyboard I/O admission and begins an operation
 * through a lifecycle guard. It then loads and encodes the sound, picks a carrier, opens a link
 * and reads what the keyboard holds. It builds the bundle against that base and transfers it,
 * allowing one Wi-Fi recovery for the connect, one for the status read and one for the transfer.
 * Progress and channel changes go to the operation control and are emitted to the app. The outcome
 * is recorded in the operation state and, on success, in the stored config. The JSON codecs at the
 * end write the commands' results.
 */
#include "speaker_assets_commands/commands.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "settings/service.hpp"
#include "speaker_assets_bundle/bundle.hpp"
#include "speaker_assets_commands/carrier.hpp"
#include "speaker_assets_commands/errors.hpp"
#include "speaker_assets_import/import.hpp"
#include "speaker_assets_sync/sync.hpp"
#include "speaker_assets_transport/usb_link.hpp"
#include "speaker_assets_transport/wifi_link.hpp"
#include "state/app_state.hpp"

#include <utility>

namespace vk::speaker_assets_commands {

namespace sap = speaker_assets_protocol;
namespace op = speaker_assets_operation;
using error::AppError;
using op::SpeakerAssetsChannelPhase;
using op::SpeakerAssetsOperationControl;
using sap::SpeakerAssetsSyncError;
using sap::SpeakerAssetsTransportKind;

namespace {

// ---------------------------------------------------------------- the link of a run

// The link a command holds. A USB link joins its worker when dropped (a
// request slice and a read), so it goes on the blocking pool, awaited where
// the command can wait and handed over when the command is cut short.
class LinkSlot {
public:
    LinkSlot() = default;
    LinkSlot(const LinkSlot&) = delete;
    LinkSlot& operator=(const LinkSlot&) = delete;
    // A USB link dropped here is released on the blocking pool without being awaited. A Wi-Fi link
    // is released inline.
    ~LinkSlot() {
        if (m_link && m_link->transport_kind() == SpeakerAssetsTransportKind::usb) {
            (void)async::shared_runtime().blocking().spawn([link = std::move(m_link)]() mutable { link.reset(); });
        }
    }

    void set(std::shared_ptr<SpeakerAssetsLink> link) { m_link = std::move(link); }
    [[nodiscard]] SpeakerAssetsLink& operator*() const { return *m_link; }
    [[nodiscard]] SpeakerAssetsLink* operator->() const { return m_link.get(); }

    // Lets the link go before the next one opens.
    async::Task<void> drop() {
        // Moving the link out empties the slot even when it is Wi-Fi. For USB, the release is
        // awaited so the worker is joined before a new link opens, and the join's outcome is
        // ignored.
        std::shared_ptr<SpeakerAssetsLink> link = std::move(m_link);
        if (!link) co_return;
        if (link->transport_kind() != SpeakerAssetsTransportKind::usb) co_return;
        auto handle = async::shared_runtime().blocking().spawn([link = std::move(link)]() mutable { link.reset(); });
        auto join = handle.join();
        (void)co_await std::move(join);
    }

private:
    std::shared_ptr<SpeakerAssetsLink> m_link;
};

// Opens the USB link on the blocking pool. An open that outlives its command
// drops the link it got there and then.
async::Task<Result<std::shared_ptr<SpeakerAssetsLink>, AppError>> open_usb_link(std::string preferred_name,
                                                                               time::Clock& clock) {
    using Opened = Result<std::shared_ptr<SpeakerAssetsLink>, SpeakerAssetsSyncError>;
    // The open blocks, so it runs on the blocking pool with a cancel token. The clock is captured
    // by reference.
    auto handle = async::shared_runtime().blocking().spawn(
        [preferred_name = std::move(preferred_name), &clock](async::CancelToken token) -> Opened {
            auto link = speaker_assets_transport::SpeakerAssetsUsbLink::open(preferred_name, clock);
            if (!link) return fail(std::move(link.error()));
            std::shared_ptr<SpeakerAssetsLink> out(std::move(*link));
            // If the command was abandoned while the open ran, the fresh link is released at once
            // and the result is an error nobody reads.
            if (token.is_cancelled()) {
                out.reset();
                return fail(SpeakerAssetsSyncError::transport("abandoned"));
            }
            return out;
        });
    // While this coroutine waits, destroying it aborts the job. The abort is released once the
    // join returns, so a finished job is left alone.
    async::AbortOnDrop abort(handle.abort_handle());
    auto join = handle.join();
    auto joined = co_await std::move(join);
    abort.release();
    if (!joined) co_return fail(AppError::internal("音效 USB 通道任务意外结束：" + joined.error().text));
    // The outer failure means the job itself ended abnormally and becomes Internal. The inner
    // failure is the open's own error, mapped for the user.
    if (!*joined) co_return fail(speaker_usb_open_error(joined->error()));
    co_return std::move(**joined);
}

// Yields the listener epoch of a Wi-Fi link, for reopen_wifi_link to avoid.
std::optional<ListenerEpoch> epoch_of(const LinkSlot& link) { return link->wifi_listener_epoch_nonce(); }

// ---------------------------------------------------------------- the sync's guard

class SpeakerSyncLifecycleGuard {
public:
    SpeakerSyncLifecycleGuard(shell::App& app, sync::Shared<SpeakerAssetsOperationControl> control, std::string id)
        : m_app(app), m_control(std::move(control)), m_id(std::move(id)) {}
    SpeakerSyncLifecycleGuard(const SpeakerSyncLifecycleGuard&) = delete;
    SpeakerSyncLifecycleGuard& operator=(const SpeakerSyncLifecycleGuard&) = delete;
    // A command cut short (aborted, or its task failed) still ends its operation.
    ~SpeakerSyncLifecycleGuard() {
        // If neither finish ran, the operation is closed as failed with the interrupted text.
        if (m_finished) return;
        finish_failure_with({error::UserFacingErrorCode::operation_failed, std::string(command_text::INTERRUPTED)});
    }

    static Result<std::unique_ptr<SpeakerSyncLifecycleGuard>, AppError> begin(
        shell::App& app, sync::Shared<SpeakerAssetsOperationControl> control, std::string id,
        const config::SpeakerBootSoundSource& source) {
        // begin_sync can refuse, for example while another sync is running. The refusal is
        // returned as it is, and no guard exists to finish anything.
        auto begun = control->begin_sync(id, source);
        if (!begun) return fail(std::move(begun.error()));
        op::emit_operation_state(app, *begun);
        return std::make_unique<SpeakerSyncLifecycleGuard>(app, std::move(control), std::move(id));
    }

    // The control may return no new state, for instance if the operation id no longer matches.
    // Nothing is emitted then, but the guard still counts as finished.
    void finish_success(const SpeakerBootSoundSyncResult& result) {
        if (auto s = m_control->finish_success(m_id, result)) op::emit_operation_state(m_app, *s);
        m_finished = true;
    }
    void finish_failure(const AppError& error) { finish_failure_with(speaker_operation_failure(error)); }

    [[nodiscard]] const std::string& id() const { return m_id; }

private:
    void finish_failure_with(op::SpeakerAssetsOperationFailure failure) {
        if (auto s = m_control->finish_failure(m_id, std::move(failure))) op::emit_operation_state(m_app, *s);
        m_finished = true;
    }

    shell::App& m_app;
    sync::Shared<SpeakerAssetsOperationControl> m_control;
    std::string m_id;
    bool m_finished = false;
};

// ---------------------------------------------------------------- reports

class ProgressReporter final : public speaker_assets_sync::SpeakerAssetsProgressReporter {
public:
    ProgressReporter(shell::App& app, SpeakerAssetsOperationControl& control, std::string id)
        : m_app(app), m_control(control), m_id(std::move(id)) {}
    // Each progress update that changes the operation state is emitted at once.
    void report(sap::SpeakerAssetsSyncStage stage, std::uint64_t completed, std::uint64_t total) override {
        if (auto s = m_control.update_progress(m_id, stage, completed, total)) op::emit_operation_state(m_app, *s);
    }

private:
    shell::App& m_app;
    SpeakerAssetsOperationControl& m_control;
    std::string m_id;
};

// References only: the guard's id string and the state must outlive every use of the run.
struct SyncRun {
    shell::App& app;
    state::AppState& state;
    SpeakerAssetsOperationControl& control;
    const std::string& id;
    time::Clock& clock;

    // The phase change is logged and emitted only when the control accepts it for this operation.
    void channel(SpeakerAssetsTransportKind transport, SpeakerAssetsChannelPhase phase) const {
        auto s = control.update_channel(id, transport, phase);
        if (!s) return;
        VK_LOG_INFO("音效同步通道 operation={} transport={} phase={}", id, sap::debug_name(transport),
                    op::debug_name(phase));
        op::emit_operation_state(app, *s);
    }
};

// The one recovery of each kind a sync may use.
struct RecoveryBudget {
    // Each flag is set when its recovery is used. A second failure of the same kind then ends the
    // sync.
    bool connect = false;
    bool status_read = false;
    bool transfer = false;
};

AppError user_facing(error::ReportableError e) { return AppError::user_facing(std::move(e)); }

std::uint32_t duration_ms_of(const speaker_assets_import::LoadedBootSound& loaded) {
    if (!loaded.pcm) return 0;
    // The sample count is converted to milliseconds and rounded down. A source with no PCM, the
    // silent choice, reports 0.
    return static_cast<std::uint32_t>(loaded.pcm->size() * 1000 / speaker_assets_import::OUTPUT_RATE);
}

bool is_wifi(const LinkSlot& link) { return link->transport_kind() == SpeakerAssetsTransportKind::wifi; }

async::Task<Result<SpeakerBootSoundSyncResult, AppError>> sync_inner(const SyncRun& run, std::string preferred_name,
                                                                     config::SpeakerBootSoundSource source) {
    // Loading happens before any device work, so a bad source fails without touching the keyboard.
    auto loaded = co_await speaker_assets_import::load_source(source, async::shared_runtime().blocking());
    if (!loaded) co_return fail(std::move(loaded.error()));
    const std::uint32_t duration_ms = duration_ms_of(*loaded);
    std::optional<speaker_assets_bundle::DeviceSoundResource> sound;
    // Without PCM, no unit is encoded and the bundle built later has no units.
    if (loaded->pcm) {
        // A local, not a temporary in the awaited expression (GCC 12).
        auto encode = [pcm = std::move(*loaded->pcm)] { return speaker_assets_bundle::encode_device_sound(pcm); };
        auto encoding = async::run_blocking(std::move(encode));
        auto encoded = co_await std::move(encoding);
        if (!encoded) co_return fail(AppError::internal("音效编码任务意外结束：" + encoded.error()));
        // The outer check covers the encoding job itself. The inner one is the encoder's refusal,
        // such as audio that is too long, and it is reported as Config.
        if (!*encoded) {
            co_return fail(AppError::config("无法生成键盘音效：" + std::string(sap::debug_name(encoded->error()))));
        }
        sound = std::move(**encoded);
    }

    auto carrier = co_await require_present_carrier(run.state);
    if (!carrier) co_return fail(std::move(carrier.error()));
    // Connecting is reported before the open, so that a slow open already shows in the operation
    // state.
    run.channel(carrier->transport, SpeakerAssetsChannelPhase::connecting);

    LinkSlot link;
    RecoveryBudget budget;
    if (carrier->transport == SpeakerAssetsTransportKind::usb) {
        auto opened = co_await open_usb_link(preferred_name, run.clock);
        if (!opened) co_return fail(std::move(opened.error()));
        link.set(std::move(*opened));
    } else {
        // The first failed Wi-Fi open is logged and uses up the connect recovery. The reopen
        // accepts any epoch, because no link has been held yet.
        auto opened = co_await speaker_assets_transport::SpeakerAssetsWifiLink::open(*carrier->endpoint, run.clock);
        if (opened) {
            link.set(std::move(*opened));
        } else {
            (void)speaker_wifi_open_error(opened.error());
            budget.connect = true;
            VK_LOG_WARN("首次连接键盘 Wi-Fi 音效通道失败，正在重新发现并鉴权（连接恢复 1/1）：{}",
                        opened.error().debug_text());
            run.channel(SpeakerAssetsTransportKind::wifi, SpeakerAssetsChannelPhase::recovering);
            auto reopened = co_await reopen_wifi_link(run.state, std::nullopt);
            if (!reopened) co_return fail(user_facing(std::move(reopened.error())));
            link.set(std::shared_ptr<SpeakerAssetsLink>(std::move(*reopened)));
        }
    }
    run.channel(link->transport_kind(), SpeakerAssetsChannelPhase::connected);

    // What the keyboard holds: the base the bundle is built against.
    std::optional<sap::SpeakerAssetsPreflight> preflight;
    // The read is retried only on Wi-Fi and only after a transport failure, and only once. A USB
    // failure, a device answer, or a second Wi-Fi failure ends the sync.
    while (!preflight) {
        auto read = co_await sap::read_speaker_assets_current_active(*link, run.clock);
        if (read) {
            preflight = std::move(*read);
            break;
        }
        if (!is_wifi(link) || !read.error().is_transport() || budget.status_read) {
            co_return fail(user_facing(speaker_sync_error(read.error())));
        }
        budget.status_read = true;
        VK_LOG_WARN("读取键盘音效版本时 Wi-Fi 中断，正在建立新链路（状态恢复 1/1）：{}", read.error().debug_text());
        // The epoch is taken before the drop so that the reopen skips the listener that failed.
        // The old link is then released before the new one opens.
        const auto previous = epoch_of(link);
        co_await link.drop();
        run.channel(SpeakerAssetsTransportKind::wifi, SpeakerAssetsChannelPhase::recovering);
        auto reopened = co_await reopen_wifi_link(run.state, previous);
        if (!reopened) co_return fail(user_facing(std::move(reopened.error())));
        link.set(std::shared_ptr<SpeakerAssetsLink>(std::move(*reopened)));
        run.channel(SpeakerAssetsTransportKind::wifi, SpeakerAssetsChannelPhase::connected);
    }

    // The bundle is built only after the preflight, because its plan names the keyboard's current
    // generation and digest as its base.
    const auto base = preflight->current_active;
    auto build = [sound = std::move(sound), base] {
        return speaker_assets_bundle::build_boot_bundle(sound, base.generation, base.bundle_sha256);
    };
    auto building = async::run_blocking(std::move(build));
    auto built = co_await std::move(building);
    if (!built) co_return fail(AppError::internal("音效包生成任务意外结束：" + built.error()));
    // As with encoding, a failed job is Internal and a refusal from the builder is Config.
    if (!*built) co_return fail(AppError::config("无法生成键盘音效包：" + std::string(sap::debug_name(built->error()))));
    const speaker_assets_bundle::DeviceSoundBundle bundle = std::move(**built);

    ProgressReporter reporter(run.app, run.control, run.id);
    std::optional<sap::SpeakerAssetsPreflight> first = std::move(preflight);
    std::optional<speaker_assets_sync::SpeakerAssetsSyncSummary> summary;
    while (!summary) {
        // Only the first attempt reuses the preflight already read. std::exchange leaves nothing
        // for later attempts, so those make the sync read the state itself.
        auto ran = co_await speaker_assets_sync::sync_device_sound_bundle_with_preflight(
            *link, bundle, reporter, std::exchange(first, std::nullopt), run.clock);
        if (ran) {
            summary = *ran;
            break;
        }
        const SpeakerAssetsSyncError failure = std::move(ran.error());
        const bool commit_unknown = failure.kind() == SpeakerAssetsSyncError::Kind::commit_outcome_unknown;
        // Recovery covers only Wi-Fi transport failures and a Commit whose outcome is unknown,
        // once per sync. A failure after that recovery is final.
        if (!is_wifi(link) || !(failure.is_transport() || commit_unknown) || budget.transfer) {
            co_return fail(user_facing(speaker_sync_error(failure)));
        }
        budget.transfer = true;
        VK_LOG_WARN("键盘音效同步 Wi-Fi 链路中断，正在建立新链路并继续同一音效包（传输恢复 1/1）：{}",
                    failure.debug_text());
        const auto previous = epoch_of(link);
        co_await link.drop();
        run.channel(SpeakerAssetsTransportKind::wifi, SpeakerAssetsChannelPhase::recovering);
        auto reopened = co_await reopen_wifi_link(run.state, previous);
        // If the reopen fails after an unknown Commit, the user still gets the unknown-commit
        // code, with the reopen's message appended.
        if (!reopened) {
            if (!commit_unknown) co_return fail(user_facing(std::move(reopened.error())));
            co_return fail(user_facing(
                error::ReportableError(error::UserFacingErrorCode::speaker_commit_outcome_unknown,
                                       "COMMIT 结果未知且 Wi-Fi 恢复失败：" + std::string(reopened.error().message()))));
        }
        link.set(std::shared_ptr<SpeakerAssetsLink>(std::move(*reopened)));
        run.channel(SpeakerAssetsTransportKind::wifi, SpeakerAssetsChannelPhase::connected);
        // After a transport failure, the same bundle and plan are sent again over the new link.
        if (!commit_unknown) continue;

        // Settle the Commit whose answer went down with the old link.
        if (bundle.manifest.size() != bundle.plan.manifest_length || bundle.manifest.empty() ||
            bundle.payload.size() != bundle.plan.payload_length) {
            co_return fail(user_facing(
                speaker_sync_error(SpeakerAssetsSyncError::device_contract("待同步音效包的长度信息不一致"))));
        }
        // Reads what the keyboard now holds. Only an exact match of bank, generation and digest
        // with the Commit's expectation counts as applied.
        auto active = co_await sap::read_speaker_assets_current_active(*link, run.clock);
        if (!active) co_return fail(user_facing(speaker_sync_error(active.error())));
        const auto& expected = failure.expectation();
        const auto& now = active->current_active;
        if (now.bank == expected.bank && now.generation == expected.generation &&
            now.bundle_sha256 == expected.bundle_sha256) {
            // A matched Commit is reported as success with the expected values and the bundle's
            // own lengths, without transferring again.
            summary = speaker_assets_sync::SpeakerAssetsSyncSummary{
                link->transport_kind(), expected.bank, expected.generation, expected.bundle_sha256,
                static_cast<std::uint32_t>(bundle.manifest.size()), static_cast<std::uint32_t>(bundle.payload.size())};
            break;
        }
        // If no match is found, the loop runs the same plan again. Its recovery is already spent,
        // so any further failure ends the sync.
        VK_LOG_INFO("新 Wi-Fi 链路未发现本次 COMMIT 已生效，将以同一计划查询进度并续传");
    }
    co_return SpeakerBootSoundSyncResult{loaded->source_name, duration_ms, *summary};
}

// The choice is recorded once the keyboard holds it; a failure here leaves
// the keyboard's new sound in place and the sync successful.
async::Task<void> record_sync(std::shared_ptr<state::AppState> state, shell::App& app,
                              config::SpeakerBootSoundSource source) {
    // Records the source as the last successful sync. A save failure is only logged, and no
    // settings change is emitted.
    auto record = [source](config::AppConfig& c) { c.speaker_boot_sound.record_successful_sync(source); };
    auto saved = co_await settings::persist_config_update(state, std::move(record));
    if (!saved) {
        VK_LOG_ERROR("键盘音效已同步，但本机同步基线保存失败：{}", saved.error().technical_text());
        co_return;
    }
    settings::emit_settings_changed(app, saved->snapshot);
}

async::Task<Result<SpeakerBootSoundSyncResult, AppError>> sync_command(const ipc::CommandContext& context,
                                                                       std::shared_ptr<state::AppState> state,
                                                                       std::string preferred_name,
                                                                       config::SpeakerBootSoundSource source,
                                                                       std::string operation_id) {
    // Admission comes first, so that a second device command is refused before anything else is
    // checked.
    auto admitted = co_await state->keyboard_device_io_admission().acquire();
    if (!admitted) co_return fail(AppError::config(std::string(state::device_io_refusal_message(admitted.error()))));
    // An id longer than the limit, or one that is blank after trimming, is refused before any
    // operation begins.
    if (operation_id.size() > OPERATION_ID_LIMIT || text::trim(operation_id).empty()) {
        co_return fail(AppError::config(std::string(command_text::BAD_OPERATION_ID)));
    }
    auto guard = SpeakerSyncLifecycleGuard::begin(context.application(), state->speaker_assets_operation,
                                                  operation_id, source);
    if (!guard) co_return fail(std::move(guard.error()));

    // The clock is the keyboard audio control's clock, the same one the carrier waits run on.
    const SyncRun run{context.application(), *state, *state->speaker_assets_operation, (*guard)->id(),
                      *state->keyboard_audio->clock};
    auto result = co_await sync_inner(run, std::move(preferred_name), source);
    // The guard finishes the operation before the error is returned, so the operation state shows
    // the failure first.
    if (!result) {
        (*guard)->finish_failure(result.error());
        co_return fail(std::move(result.error()));
    }
    (*guard)->finish_success(*result);
    // Recording runs after the operation is already marked successful, and its failure does not
    // change the result.
    co_await record_sync(state, context.application(), std::move(source));
    co_return std::move(*result);
}

// ---------------------------------------------------------------- the status read

class SpeakerStatusReadLifecycleGuard {
public:
    SpeakerStatusReadLifecycleGuard(shell::App& app, sync::Shared<SpeakerAssetsOperationControl> control)
        : m_app(app), m_control(std::move(control)) {}
    SpeakerStatusReadLifecycleGuard(const SpeakerStatusReadLifecycleGuard&) = delete;
    SpeakerStatusReadLifecycleGuard& operator=(const SpeakerStatusReadLifecycleGuard&) = delete;
    // A status read that is cut short still ends its operation, with no status.
    ~SpeakerStatusReadLifecycleGuard() {
        if (!m_finished) finish(std::nullopt);
    }

    static Result<std::unique_ptr<SpeakerStatusReadLifecycleGuard>, AppError> begin(
        shell::App& app, sync::Shared<SpeakerAssetsOperationControl> control) {
        auto begun = control->begin_status_read();
        if (!begun) return fail(std::move(begun.error()));
        op::emit_operation_state(app, *begun);
        return std::make_unique<SpeakerStatusReadLifecycleGuard>(app, std::move(control));
    }

    // A status passed in is recorded, and none means the read failed. Either way the guard counts
    // as finished.
    void finish(std::optional<SpeakerAssetsDeviceStatus> status) {
        if (auto s = m_control->finish_status_read_with(std::move(status))) op::emit_operation_state(m_app, *s);
        m_finished = true;
    }

private:
    shell::App& m_app;
    sync::Shared<SpeakerAssetsOperationControl> m_control;
    bool m_finished = false;
};

async::Task<Result<SpeakerAssetsDeviceStatus, AppError>> read_status_inner(std::shared_ptr<state::AppState> state,
                                                                          std::string preferred_name) {
    time::Clock& clock = *state->keyboard_audio->clock;
    auto carrier = co_await require_present_carrier(*state);
    if (!carrier) co_return fail(std::move(carrier.error()));

    LinkSlot link;
    // Same choice of link as the sync, but with no budget and no channel phases reported.
    if (carrier->transport == SpeakerAssetsTransportKind::usb) {
        auto opened = co_await open_usb_link(std::move(preferred_name), clock);
        if (!opened) co_return fail(std::move(opened.error()));
        link.set(std::move(*opened));
    } else {
        auto opened = co_await speaker_assets_transport::SpeakerAssetsWifiLink::open(*carrier->endpoint, clock);
        if (opened) {
            link.set(std::move(*opened));
        } else {
            VK_LOG_WARN("读取音效状态时首次连接 Wi-Fi 服务失败，正在重新发现 listener epoch：{}",
                        opened.error().debug_text());
            auto reopened = co_await reopen_wifi_link(*state, std::nullopt);
            if (!reopened) co_return fail(user_facing(std::move(reopened.error())));
            link.set(std::shared_ptr<SpeakerAssetsLink>(std::move(*reopened)));
        }
    }

    // One recovery on a Wi-Fi transport failure: the link opened on the failed listener epoch is
    // dropped and the status is read once more. The second result, good or bad, is final.
    auto read = co_await sap::read_speaker_assets_current_active(*link, clock);
    if (!read && is_wifi(link) && read.error().is_transport()) {
        VK_LOG_WARN("读取音效状态时已建立的 Wi-Fi listener epoch 中断，等待新世代：{}", read.error().debug_text());
        const auto previous = epoch_of(link);
        co_await link.drop();
        auto reopened = co_await reopen_wifi_link(*state, previous);
        if (!reopened) co_return fail(user_facing(std::move(reopened.error())));
        link.set(std::shared_ptr<SpeakerAssetsLink>(std::move(*reopened)));
        read = co_await sap::read_speaker_assets_current_active(*link, clock);
    }
    if (!read) co_return fail(user_facing(speaker_sync_error(read.error())));
    const auto& active = read->current_active;
    SpeakerAssetsDeviceStatus status;
    status.transport = link->transport_kind();
    // Any answered read counts as supported. The digest is sent as lowercase hex.
    status.supported = true;
    status.active_bank = active.bank;
    status.generation = active.generation;
    status.bundle_sha256 = crypto::hex_lower(active.bundle_sha256);
    co_return status;
}

async::Task<Result<SpeakerAssetsDeviceStatus, AppError>> status_command(const ipc::CommandContext& context,
                                                                       std::shared_ptr<state::AppState> state,
                                                                       std::string preferred_name) {
    auto admitted = co_await state->keyboard_device_io_admission().acquire();
    if (!admitted) co_return fail(AppError::config(std::string(state::device_io_refusal_message(admitted.error()))));
    auto guard = SpeakerStatusReadLifecycleGuard::begin(context.application(), state->speaker_assets_operation);
    if (!guard) co_return fail(std::move(guard.error()));

    time::Clock& clock = *state->keyboard_audio->clock;
    // The whole inner read, carrier wait and reopens included, is bounded by STATUS_READ_LIMIT. On
    // timeout, the inner task is dropped along with its link slot.
    auto outcome = co_await async::timeout(clock, STATUS_READ_LIMIT, read_status_inner(state, std::move(preferred_name)));
    // The outer failure is the timeout, reported as Config. The inner failure is the read's own
    // error.
    if (!outcome) {
        (*guard)->finish(std::nullopt);
        co_return fail(AppError::config(std::string(command_text::STATUS_READ_TIMEOUT)));
    }
    if (!*outcome) {
        (*guard)->finish(std::nullopt);
        co_return fail(std::move(outcome->error()));
    }
    (*guard)->finish(**outcome);
    co_return std::move(**outcome);
}

template <class T>
Result<T, AppError> logged(const ipc::CommandContext& context, Result<T, AppError> r) {
    // Failures are logged under the command's name and passed on unchanged.
    if (!r) VK_LOG_WARN("{} failed: {}", context.name(), r.error().display_text());
    return r;
}

}  // namespace

std::string to_ipc_json(const SyncCommandError& failure) {
    // An import refusal gets its own sentence. A Config error whose text is exactly the
    // missing-USB-library text is shown as that text; any other error keeps the default rendering.
    auto sentence = speaker_assets_import::import_refusal_message(failure.error);
    if (!sentence && failure.error.kind() == error::AppErrorKind::config &&
        failure.error.technical_text() == speaker_assets_transport::usb_text::LIBRARY_MISSING) {
        sentence = failure.error.technical_text();
    }
    return sentence ? error::to_ipc_json(failure.error, *sentence) : error::to_ipc_json(failure.error);
}

async::Task<Result<SpeakerBootSoundSyncResult, SyncCommandError>> sync_ai_keyboard_boot_sound(
    const ipc::CommandContext& context, std::shared_ptr<state::AppState> state, std::string preferred_device_name,
    config::SpeakerBootSoundSource source, std::string operation_id) {
    auto r = co_await sync_command(context, std::move(state), std::move(preferred_device_name), std::move(source),
                                   std::move(operation_id));
    auto answered = logged(context, std::move(r));
    if (!answered) co_return std::unexpected(SyncCommandError{std::move(answered.error())});
    co_return std::move(*answered);
}

async::Task<Result<BootSoundCheck, SyncCommandError>> check_ai_keyboard_boot_sound_source(
    const ipc::CommandContext& context, config::SpeakerBootSoundSource source) {
    // The check loads the source only. It takes no admission and needs no keyboard.
    auto load = speaker_assets_import::load_source(std::move(source), async::shared_runtime().blocking());
    auto loaded = co_await std::move(load);
    auto answered = logged(context, std::move(loaded));
    if (!answered) co_return std::unexpected(SyncCommandError{std::move(answered.error())});
    co_return BootSoundCheck{answered->source_name, duration_ms_of(*answered)};
}

async::Task<Result<SpeakerAssetsDeviceStatus, SyncCommandError>> read_ai_keyboard_speaker_assets_status(
    const ipc::CommandContext& context, std::shared_ptr<state::AppState> state, std::string preferred_device_name) {
    auto r = co_await status_command(context, std::move(state), std::move(preferred_device_name));
    auto answered = logged(context, std::move(r));
    if (!answered) co_return std::unexpected(SyncCommandError{std::move(answered.error())});
    co_return std::move(*answered);
}

}  // namespace vk::speaker_assets_commands

namespace vk::json {

namespace {

// The sound a sync installed or a check read: its display name and length.
void write_sound_fields(Writer& w, std::string_view source_name, std::uint32_t duration_ms) {
    // Written by both the sync result and the check, so that the two share field names.
    w.key("source_name");
    w.string(source_name);
    w.key("duration_ms");
    w.unsigned_integer(duration_ms);
}

}  // namespace

void Codec<speaker_assets_operation::SpeakerBootSoundSyncResult>::write(
    Writer& w, const speaker_assets_operation::SpeakerBootSoundSyncResult& result) {
    w.begin_object();
    write_sound_fields(w, result.source_name, result.duration_ms);
    // The summary writes its fields into the same object, after the name and duration.
    result.summary.write_json_fields(w);
    w.end_object();
}

void Codec<speaker_assets_commands::BootSoundCheck>::write(Writer& w, const speaker_assets_commands::BootSoundCheck& check) {
    w.begin_object();
    write_sound_fields(w, check.source_name, check.duration_ms);
    w.end_object();
}

void Codec<speaker_assets_operation::SpeakerAssetsDeviceStatus>::write(
    Writer& w, const speaker_assets_operation::SpeakerAssetsDeviceStatus& status) {
    w.begin_object();
    w.key("transport");
    w.string(speaker_assets_protocol::wire_name(status.transport));
    w.key("supported");
    w.boolean(status.supported);
    w.key("active_bank");
    // A status without an active bank writes null rather than leaving the key out.
    if (status.active_bank) {
        w.unsigned_integer(*status.active_bank);
    } else {
        w.null();
    }
    w.key("generation");
    w.unsigned_integer(status.generation);
    w.key("bundle_sha256");
    w.string(status.bundle_sha256);
    w.end_object();
}

}  // namespace vk::json
