/*
 * Each record has a describe overload on json::tag that names its JSON fields, so the field
 * strings given there, not the member names, form the wire format. The error codes and check
 * reasons are written as the strings listed in their enumerations, which match the enumerator
 * names.
 */
#pragma once
// The records of self-update: why a check runs, what a check found, the
// published update state and the errors of the update commands with their
// fixed user messages.

#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::app_update {

// The event name under which each published UpdateSnapshot is sent to the app as JSON.
inline constexpr std::string_view APP_UPDATE_STATE_EVENT = "app-update-state";

// A manual request starts a check whenever no check or install is running. scheduled and resume
// start one only once next_check_at has passed. online also starts one after a failure, once
// ONLINE_RETRY_AFTER_MS have passed since the last attempt. A request made while a check runs
// joins it.
enum class CheckReason : std::uint8_t { manual, scheduled, resume, online };
inline auto describe(json::tag<CheckReason>) {
    return json::enumeration<CheckReason>({{"manual", CheckReason::manual},
                                           {"scheduled", CheckReason::scheduled},
                                           {"resume", CheckReason::resume},
                                           {"online", CheckReason::online}});
}

struct AppUpdateCheckResult {
    // False when no updater is set up; a check reporting false also clears the check schedule.
    bool configured = false;
    std::string current_version;
    bool available = false;
    // version, notes and pub_date are cleared by the service when a check that a manual request
    // joined fails.
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    [[nodiscard]] bool operator==(const AppUpdateCheckResult&) const = default;
};
inline auto describe(json::tag<AppUpdateCheckResult>) {
    using namespace json;
    using R = AppUpdateCheckResult;
    return record<R>("AppUpdateCheckResult", field("configured", &R::configured),
                     field("current_version", &R::current_version), field("available", &R::available),
                     field("version", &R::version), field("notes", &R::notes), field("pub_date", &R::pub_date));
}

// The JSON strings in the next enumeration match these names one to one.
enum class AppUpdateErrorCode : std::uint8_t {
    check_failed,
    recording_active,
    hardware_operation_active,
    app_location_unstable,
    update_unavailable,
    update_changed,
    update_in_progress,
    install_failed,
    internal,
};
inline auto describe(json::tag<AppUpdateErrorCode>) {
    using C = AppUpdateErrorCode;
    return json::enumeration<C>({{"check_failed", C::check_failed},
                                 {"recording_active", C::recording_active},
                                 {"hardware_operation_active", C::hardware_operation_active},
                                 {"app_location_unstable", C::app_location_unstable},
                                 {"update_unavailable", C::update_unavailable},
                                 {"update_changed", C::update_changed},
                                 {"update_in_progress", C::update_in_progress},
                                 {"install_failed", C::install_failed},
                                 {"internal", C::internal}});
}
// The one fixed user message of each code.
[[nodiscard]] std::string_view error_message(AppUpdateErrorCode code);

// What check_failed and install_failed say instead of their fixed text when
// the cause is a library of the program that cannot be opened.
[[nodiscard]] std::string_view library_missing_message(AppUpdateErrorCode code);

// {"code","message"}; the message is the code's fixed text, or for a library
// that cannot be opened the code's library_missing_message.
struct AppUpdateCommandError {
    // A default-constructed error is internal with an empty message; of always fills in the
    // message.
    AppUpdateErrorCode code = AppUpdateErrorCode::internal;
    std::string message;

    [[nodiscard]] static AppUpdateCommandError of(AppUpdateErrorCode code) {
        return {code, std::string(error_message(code))};
    }
    // With library_missing false this equals of(code); true changes the text only for check_failed
    // and install_failed.
    [[nodiscard]] static AppUpdateCommandError of(AppUpdateErrorCode code, bool library_missing) {
        return {code, std::string(library_missing ? library_missing_message(code) : error_message(code))};
    }
    // Equality compares the message too, so the same code with a different text compares unequal.
    [[nodiscard]] bool operator==(const AppUpdateCommandError&) const = default;
};
inline auto describe(json::tag<AppUpdateCommandError>) {
    using namespace json;
    using E = AppUpdateCommandError;
    return record<E>("AppUpdateCommandError", field("code", &E::code), field("message", &E::message));
}

struct UpdateSnapshot {
    // Raised by one on every publish, so subscribers can order snapshots; the first snapshot
    // carries 0.
    std::uint64_t revision = 0;
    AppUpdateCheckResult status;
    // Set while a check runs and cleared by complete_check; a request that finds it set joins the
    // running check.
    bool is_checking = false;
    // Set by begin_install; while set, requests return no snapshot and begin_install refuses.
    bool is_installing = false;
    bool has_checked = false;
    // Both errors are cleared whenever a check or an install starts.
    std::optional<AppUpdateCommandError> check_error;
    std::optional<AppUpdateCommandError> install_error;
    // Milliseconds since the Unix epoch.
    std::optional<std::int64_t> last_checked_at;
    // Start time of the latest check, used by the online retry rule.
    std::optional<std::int64_t> last_attempt_at;
    // Absent when the app is unconfigured; the scheduler stops once it is absent.
    std::optional<std::int64_t> next_check_at;
    [[nodiscard]] bool operator==(const UpdateSnapshot&) const = default;
};
inline auto describe(json::tag<UpdateSnapshot>) {
    using namespace json;
    using S = UpdateSnapshot;
    return record<S>("UpdateSnapshot", field("revision", &S::revision), field("status", &S::status),
                     field("is_checking", &S::is_checking), field("is_installing", &S::is_installing),
                     field("has_checked", &S::has_checked), field("check_error", &S::check_error),
                     field("install_error", &S::install_error), field("last_checked_at", &S::last_checked_at),
                     field("last_attempt_at", &S::last_attempt_at), field("next_check_at", &S::next_check_at));
}

// The success of install_app_update: {"configured"}.
struct AppUpdateInstallResult {
    // False when bridge mode is on or no public key is set; no restart happens then.
    bool configured = false;
};
inline auto describe(json::tag<AppUpdateInstallResult>) {
    return json::record<AppUpdateInstallResult>("AppUpdateInstallResult",
                                                json::field("configured", &AppUpdateInstallResult::configured));
}

// {"visible","focused","busy"}.
struct AppUpdateActivity {
    bool visible = false;
    bool focused = false;
    // True when any activity that would block an install is seen, or when its state can't be read.
    bool busy = false;
    [[nodiscard]] bool operator==(const AppUpdateActivity&) const = default;
};
inline auto describe(json::tag<AppUpdateActivity>) {
    using namespace json;
    using A = AppUpdateActivity;
    return record<A>("AppUpdateActivity", field("visible", &A::visible), field("focused", &A::focused),
                     field("busy", &A::busy));
}

}  // namespace vk::app_update
