/*
 * Builds keyboard characteristic UUIDs from the management service UUID and turns transport and
 * preparation failures into the error values the acquisition passes upward. Acquire errors are
 * made only through the named factories, each of which sets the kind and two flags together.
 * Prepare errors carry either an AppError or, for a missing channel, the required UUID and the
 * discovered list. Stale lifecycle failures are recognised by searching an error's display text
 * for the library's lifecycle text or the stale marker, so a marker placed anywhere in a message
 * is later read back as the StaleLifecycle kind.
 */
#include "ai_keyboard_device/device_manager.hpp"

#include <fmt/core.h>

namespace vk::ai_keyboard_device {

tidewire::Uuid keyboard_uuid(std::uint8_t nn) {
    // Copies the management service UUID and overwrites its last byte with nn. For example, nn = 3
    // turns the final byte 01 into 03, which gives STATUS_READ_UUID's value.
    tidewire::Uuid u = *tidewire::Uuid::parse(MANAGEMENT_SERVICE_UUID);
    u.bytes[15] = nn;
    return u;
}

std::string_view debug(AiKeyboardAcquireErrorKind kind) {
    switch (kind) {
        case AiKeyboardAcquireErrorKind::Unavailable: return "Unavailable";
        case AiKeyboardAcquireErrorKind::ChannelMissing: return "ChannelMissing";
        case AiKeyboardAcquireErrorKind::StaleLifecycle: return "StaleLifecycle";
        case AiKeyboardAcquireErrorKind::Timeout: return "Timeout";
        case AiKeyboardAcquireErrorKind::Other: break;
    }
    return "Other";
}

// Each factory sets the kind with its two flags: other false/false, timeout true/false,
// unavailable true/true, channel_missing false/true and stale false/false. Only stale carries
// evidence.
AiKeyboardAcquireError AiKeyboardAcquireError::other(AppError e) {
    return {std::nullopt, std::move(e), false, false, AiKeyboardAcquireErrorKind::Other};
}
AiKeyboardAcquireError AiKeyboardAcquireError::timeout(AppError e) {
    return {std::nullopt, std::move(e), true, false, AiKeyboardAcquireErrorKind::Timeout};
}
AiKeyboardAcquireError AiKeyboardAcquireError::unavailable(AppError e) {
    return {std::nullopt, std::move(e), true, true, AiKeyboardAcquireErrorKind::Unavailable};
}
AiKeyboardAcquireError AiKeyboardAcquireError::channel_missing(AppError e) {
    return {std::nullopt, std::move(e), false, true, AiKeyboardAcquireErrorKind::ChannelMissing};
}
AiKeyboardAcquireError AiKeyboardAcquireError::stale(StaleEvidence evidence, AppError e) {
    return {std::move(evidence), std::move(e), false, false, AiKeyboardAcquireErrorKind::StaleLifecycle};
}

// Matches by substring of the display text, so either LIBRARY_LIFECYCLE_TEXT or
// LIFECYCLE_STALE_MARKER counts anywhere in the message, including after a wrapping prefix.
bool is_stale_lifecycle_error(const AppError& error) {
    const std::string text = error.display_text();
    return text.find(LIBRARY_LIFECYCLE_TEXT) != std::string::npos || text.find(LIFECYCLE_STALE_MARKER) != std::string::npos;
}

namespace {
// Builds the comma-separated UUID text for the channel-missing message; an empty list gives an
// empty string.
std::string joined(const std::vector<Uuid>& uuids) {
    std::string out;
    for (const auto& u : uuids) {
        if (!out.empty()) out += ", ";
        out += u.to_string();
    }
    return out;
}
}  // namespace

// Leaves required and discovered empty. Those fields are filled only for ChannelMissing, which
// require_characteristic builds directly without an AppError.
PrepareSessionError PrepareSessionError::of(Kind kind, AppError e) { return {kind, std::move(e), {}, {}}; }

PrepareSessionError PrepareSessionError::from_app_error(AppError e) {
    // The kind is Failed unless the text carries a lifecycle marker. A caller that wraps a lower
    // error therefore keeps its stale classification, as long as the wrapped text is included.
    const Kind kind = is_stale_lifecycle_error(e) ? Kind::StaleLifecycle : Kind::Failed;
    return of(kind, std::move(e));
}

// ChannelMissing has no AppError, so its text is built from the required UUID and the discovered
// count; every other kind reads the stored error.
std::string PrepareSessionError::display() const {
    if (kind == Kind::ChannelMissing) {
        return fmt::format("RE Dedizoda 没有控制特征 {}；已发现 {} 个特征", required.to_string(), discovered.size());
    }
    return error->display_text();
}

AppError PrepareSessionError::into_app_error() const {
    if (kind == Kind::ChannelMissing) {
        // Puts CHANNEL_MISSING_MARKER at the front so a later layer can recognise this failure
        // from the text alone. It lists every discovered UUID rather than only their count.
        return AppError::config(fmt::format("{}: RE Dedizoda 没有控制特征 {}；已发现特征: {}", CHANNEL_MISSING_MARKER,
                                            required.to_string(), joined(discovered)));
    }
    return *error;
}

std::string_view debug(ConnectFailureDisposition disposition) {
    switch (disposition) {
        case ConnectFailureDisposition::RetryWithinAcquisition: return "RetryWithinAcquisition";
        case ConnectFailureDisposition::StaleLifecycle: return "StaleLifecycle";
        case ConnectFailureDisposition::StillPending: return "StillPending";
        case ConnectFailureDisposition::Terminal: break;
    }
    return "Terminal";
}

// Every connect failure becomes a config AppError that wraps the library text. The disposition
// starts as retry, and only the cases below change it. For example, a RuntimeError whose text
// contains "Connection request already pending" yields StillPending, while any unlisted kind stays
// RetryWithinAcquisition.
std::pair<ConnectFailureDisposition, AppError> classify_connect_failure(const tidewire::Error& error) {
    using Kind = tidewire::Error::Kind;
    auto message = AppError::config("建立当前 App 的 RE Dedizoda GATT 连接失败: " + error.display());
    ConnectFailureDisposition d = ConnectFailureDisposition::RetryWithinAcquisition;
    switch (error.kind()) {
        case Kind::PermissionDenied:
        case Kind::NotSupported:
        case Kind::UuidParse:
        case Kind::InvalidBluetoothAddress:
            d = ConnectFailureDisposition::Terminal;
            break;
        case Kind::RuntimeError:
            // The error's own text; the lifecycle text is tested first.
            if (error.text().find(LIBRARY_LIFECYCLE_TEXT) != std::string::npos) {
                d = ConnectFailureDisposition::StaleLifecycle;
            } else if (error.text().find("Connection request already pending") != std::string::npos) {
                d = ConnectFailureDisposition::StillPending;
            }
            break;
        default:
            break;
    }
    return {d, std::move(message)};
}

// Folds the peripheral UUID, the characteristic UUID and the lifecycle token with multiplier 31,
// so the token takes part in the hash along with both UUIDs.
std::size_t SubscriptionHash::operator()(const NotificationSubscriptionGeneration& s) const noexcept {
    std::size_t h = std::hash<Uuid>{}(s.peripheral_id.uuid);
    h = h * 31 + std::hash<Uuid>{}(s.characteristic);
    return h * 31 + std::hash<std::uint64_t>{}(s.lifecycle_token);
}

}  // namespace vk::ai_keyboard_device
