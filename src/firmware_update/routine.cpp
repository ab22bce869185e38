/*
 * Decides whether a keyboard can take a routine update, first from the firmware version text it
 * reports and then from a queried device status against one verified release. The plan either
 * confirms the update, refuses it as a downgrade, or issues a repair authorization for the
 * recovery install. The private probe opens the device, queries its status once, parses the status
 * and checks the transport. The preflight keeps only that status, while the boot-identity query
 * also uses the open handle to ask about the content import.
 */
#include "firmware_update/routine.hpp"

#include "ai_keyboard_hid/content.hpp"
#include "base/text/text.hpp"
#include "firmware_update/device.hpp"

#include <charconv>

namespace vk::firmware_update {

namespace {

using C = FirmwareUpdateErrorCode;

constexpr std::string_view OTA_MARKER = "-idf-v2-ota-v";
constexpr std::string_view NOT_OFFICIAL = "尚未确认目标键盘已正常运行官方固件。";
constexpr std::string_view CONTENT_UNCONFIRMED = "尚未确认原有设置已完成导入，请保持连接后重试。";

// Parses a whole decimal part after at most one leading '+'. Empty text, any other character or a
// value above 4294967295 gives none, so "+7" is 7 but "+", "7x" and "4294967296" fail.
std::optional<std::uint32_t> number(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// Opens, queries and checks the channel; the device stays open for the caller.
struct Probed {
    FirmwareDevice device;
    FirmwareDeviceStatus status;
};
// Any failing step (open, query, parse, transport selection) ends the probe with its error; the
// query uses a fresh nonzero id and a flag that is never set.
FirmwareResult<Probed> probe(std::string_view preferred_name, time::Clock& clock) {
    FirmwareDevice device = VK_TRY(open_firmware_device(preferred_name, clock));
    const std::atomic<bool> never{false};
    const QueriedStatus queried = VK_TRY(query_device(*device.device, next_nonzero_u32(), 1, &never, clock));
    const FirmwareDeviceStatus status = VK_TRY(parse_device_status(queried.reply));
    VK_TRY(select_transaction_transport(TransactionChannel::unbound, queried.legacy, status));
    return Probed{std::move(device), status};
}

}  // namespace

std::optional<ReleaseVersion> current_firmware_version(std::string_view text) {
    text = text::trim(text);
    // Only the text before the first '-' is the version, so "-1.2.3" leaves an empty core and
    // fails.
    const std::string_view core = text.substr(0, text.find('-'));
    if (core.empty()) return std::nullopt;
    std::uint32_t parts[3]{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = core.find('.', start);
        if (count == 3) return std::nullopt;
        auto value = number(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::nullopt;
    return ReleaseVersion{parts[0], parts[1], parts[2]};
}

bool routine_ota_supported(std::string_view text) {
    text = text::trim(text);
    const auto version = current_firmware_version(text);
    if (!version) return false;
    if (version->major == 0 && version->minor <= 4) return false;
    // Rebuilt from the parsed numbers and matched literally, so "+0.5.0..." or a padded "00.5.0"
    // parses as a version yet is refused here.
    const std::string prefix =
        std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
    if (!text.starts_with(prefix)) return false;
    std::string_view rest = text.substr(prefix.size());
    if (!rest.starts_with(OTA_MARKER)) return false;
    rest.remove_prefix(OTA_MARKER.size());
    // The build number after the marker must be digits with no leading zero: "v3" passes, but
    // "v03", "v" and "v3x" do not.
    if (rest.empty() || rest.front() == '0') return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

bool rom_recovery_required(std::string_view text) {
    return !text::trim(text).empty() && !routine_ota_supported(text);
}

RoutinePlan plan_routine_update(const FirmwareDeviceStatus& s, const VerifiedCatalog& catalog) {
    const FirmwareReleaseManifest& release = catalog.manifest;
    const std::uint32_t a = release.release_seq;
    const std::uint32_t m = s.minimum_sequence;
    const std::uint32_t r = s.running_sequence;
    const auto downgrade = [] {
        return FirmwareUpdateCommandError::make(C::downgrade_rejected, messages::DOWNGRADE_REJECTED);
    };
    const auto repair = [&](FirmwareRepairReason reason, std::uint32_t minimum) {
        return RoutineRequiresInstall{FirmwareRepairAuthorization{release.version, release.image_sha256, a, r, minimum,
                                                                  s.device_id, reason}};
    };
    // Without security, a minimum above the release refuses; otherwise the repair keeps the
    // device's minimum, e.g. release 20 with minimum 12 authorizes with minimum 12.
    if (!s.security_available) {
        if (a < m) return downgrade();
        return repair(FirmwareRepairReason::security_unavailable, m);
    }
    // Only an explicit false counts; an unknown confirmation goes on to the sequence checks.
    if (s.security_confirmed == false) {
        if (m > a) return downgrade();
        return repair(FirmwareRepairReason::security_unavailable, m);
    }
    // A high minimum refuses only while the running sequence is below the release. With release
    // 20, minimum 20 and running 10, the result is a history conflict recording 20 as minimum; a
    // running sequence of 20 or more is confirmed.
    if (m > a && r < a) return downgrade();
    if (m == a && r < a) return repair(FirmwareRepairReason::release_history_conflict, a);
    return RoutineConfirmed{r};
}

FirmwareResult<FirmwareDeviceStatus> preflight_firmware_device(std::string_view preferred_name, time::Clock& clock) {
    Probed probed = VK_TRY(probe(preferred_name, clock));
    return probed.status;
}

FirmwareResult<BootIdentity> query_recovery_boot_identity(std::string_view preferred_name, bool content_expected,
                                                         time::Clock& clock) {
    Probed probed = VK_TRY(probe(preferred_name, clock));
    const FirmwareDeviceStatus& s = probed.status;
    // An unknown confirmation passes; only unavailable or explicitly unconfirmed security is
    // rejected.
    if (!s.security_available || s.security_confirmed == false)
        return std::unexpected(FirmwareUpdateCommandError::make(C::device_changed, NOT_OFFICIAL));
    bool ready = false;
    if (content_expected) {
        // Asked on the probe's still-open handle; no answer is an error, while a false answer only
        // leaves content_ready false.
        auto answer = ai_keyboard_hid::content_ready_on_owned_usb(*probed.device.device, clock);
        if (!answer)
            return std::unexpected(FirmwareUpdateCommandError::make(C::recovery_boot_unconfirmed, CONTENT_UNCONFIRMED));
        ready = *answer;
    }
    return BootIdentity{format_device_identity(s.device_id), s.running_sequence, ready};
}

}  // namespace vk::firmware_update
