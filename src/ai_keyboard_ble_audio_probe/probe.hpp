#pragma once
// The Bluetooth audio probe: records the keyboard's microphone over
// Bluetooth LE for 10 to 3600 seconds into a WAV file, without a recording
// session, and keeps live counters of the stream for polling. It takes the
// same stream slot, microphone lease and device I/O admission as a
// recording and speaks the same records, link tasks and Start negotiation,
// with its own session id and a cancel watch. The last probe's state stays
// readable until the next start replaces it.

#include "ai_keyboard_audio/ble/link.hpp"
#include "ai_keyboard_ble_audio_probe/wav_writer.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"
#include "state/app_state.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::ai_keyboard_ble_audio_probe {

using namespace std::chrono_literals;

inline constexpr std::uint64_t MIN_DURATION_SECS = 10;
inline constexpr std::uint64_t MAX_DURATION_SECS = 3600;
inline constexpr std::string_view PROBE_FOLDER = "ble-audio-probes";
inline constexpr std::uint64_t FLUSH_EVERY_FRAMES = 25;
inline constexpr std::uint64_t PUBLISH_EVERY_FRAMES = 10;

namespace text {
inline constexpr std::string_view DURATION = "BLE 音频测试时长必须在 {} 到 {} 秒之间";
inline constexpr std::string_view ALREADY_RUNNING = "BLE 音频探针已经在运行，请先停止当前测试";
inline constexpr std::string_view NO_DATA_DIR = "无法定位 App 数据目录: {}";
inline constexpr std::string_view NO_FOLDER = "无法创建 BLE 音频目录: {}";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view CREATE_WAV = "create BLE probe WAV failed: {}";
inline constexpr std::string_view WRITE_CONCEALED = "write concealed Opus PCM failed: {}";
inline constexpr std::string_view WRITE_PCM = "write BLE PCM failed: {}";
inline constexpr std::string_view FLUSH_WAV = "flush BLE probe WAV failed: {}";
inline constexpr std::string_view FINALIZE_WAV = "finalize BLE probe WAV failed: {}";
inline constexpr std::string_view DRAIN_TIMED_OUT = "BLE audio probe drain timed out for session {}";
inline constexpr std::string_view DRAINED_BEFORE_FINISH = "BLE audio probe Drained arrived before Finish";
inline constexpr std::string_view REJECTED_WHILE_PROBING = "BLE audio V5 control rejected while probing: {}";
}  // namespace text

enum class BleAudioProbePhase : std::uint8_t { idle, starting, running, stopping, completed, cancelled, failed };

[[nodiscard]] bool is_active(BleAudioProbePhase phase);

inline auto describe(json::tag<BleAudioProbePhase>) {
    using P = BleAudioProbePhase;
    return json::enumeration<P>({{"idle", P::idle},
                                 {"starting", P::starting},
                                 {"running", P::running},
                                 {"stopping", P::stopping},
                                 {"completed", P::completed},
                                 {"cancelled", P::cancelled},
                                 {"failed", P::failed}});
}

struct BleAudioProbeSnapshot {
    BleAudioProbePhase phase = BleAudioProbePhase::idle;
    std::string session_id;
    std::uint64_t requested_duration_secs = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t frames = 0;
    std::uint64_t gap_frames = 0;
    std::uint64_t invalid_frames = 0;
    std::uint64_t out_of_order_frames = 0;
    std::uint64_t received_bytes = 0;
    std::uint32_t latest_capture_timestamp_ms = 0;
    std::uint64_t max_interarrival_ms = 0;
    std::uint32_t rms_milli = 0;
    std::uint32_t peak_milli = 0;
    std::optional<std::string> output_path;
    std::optional<std::string> error;
    [[nodiscard]] bool operator==(const BleAudioProbeSnapshot&) const = default;
};

inline auto describe(json::tag<BleAudioProbeSnapshot>) {
    using S = BleAudioProbeSnapshot;
    return json::record<S>(
        "BleAudioProbeSnapshot", json::field("phase", &S::phase), json::field("session_id", &S::session_id),
        json::field("requested_duration_secs", &S::requested_duration_secs),
        json::field("elapsed_ms", &S::elapsed_ms), json::field("frames", &S::frames),
        json::field("gap_frames", &S::gap_frames), json::field("invalid_frames", &S::invalid_frames),
        json::field("out_of_order_frames", &S::out_of_order_frames),
        json::field("received_bytes", &S::received_bytes),
        json::field("latest_capture_timestamp_ms", &S::latest_capture_timestamp_ms),
        json::field("max_interarrival_ms", &S::max_interarrival_ms), json::field("rms_milli", &S::rms_milli),
        json::field("peak_milli", &S::peak_milli), json::field("output_path", &S::output_path),
        json::field("error", &S::error));
}

// The snapshot's exact JSON (keys in the record's order, nulls written).
[[nodiscard]] std::string snapshot_json(const BleAudioProbeSnapshot& snapshot);

using SharedSnapshot = std::shared_ptr<async::Mutex<BleAudioProbeSnapshot>>;

struct ProbeHandle {
    SharedSnapshot snapshot;
    std::shared_ptr<ai_keyboard_audio::ble::RequestSender> cancel;
};

// Where a probe runs and writes: the link's environment, the application's
// data folder, the process id that goes into session ids, the WAV seam.
struct ProbeEnvironment {
    ai_keyboard_audio::ble::BleAudioEnvironment link;
    std::function<Result<std::filesystem::path, std::string>()> data_dir;
    std::function<std::uint32_t()> process_id;
    WavFaults wav_faults{};
};

// The latest probe (running or ended) and the session counter; the program
// has one (process_probe_runtime), which its commands use; tests make their
// own, so each starts from an idle probe. A running probe holds only its
// snapshot, so a runtime may go before the probe it started has ended.
class BleAudioProbeRuntime {
public:
    async::Mutex<std::optional<ProbeHandle>> handle{std::nullopt};
    std::atomic<std::uint64_t> next_session_id{1};
};

[[nodiscard]] BleAudioProbeRuntime& process_probe_runtime();

// (nanoseconds since the epoch) XOR (counter rotated left by 17) XOR pid; never 0.
[[nodiscard]] std::uint64_t probe_session_id(std::int64_t unix_ns, std::uint64_t counter, std::uint32_t pid);
// "ble-audio-<%Y%m%d-%H%M%S>-<id>.wav".
[[nodiscard]] std::string probe_file_name(const time::Clock& clock, std::uint64_t session_id);

[[nodiscard]] async::Task<Result<BleAudioProbeSnapshot, error::AppError>> start_probe(
    BleAudioProbeRuntime& runtime, ProbeEnvironment env, state::KeyboardDeviceIoAdmission admission,
    std::string preferred_name, std::uint64_t duration_secs);
[[nodiscard]] async::Task<BleAudioProbeSnapshot> stop_probe(BleAudioProbeRuntime& runtime);
[[nodiscard]] async::Task<BleAudioProbeSnapshot> probe_state(BleAudioProbeRuntime& runtime);

}  // namespace vk::ai_keyboard_ble_audio_probe
