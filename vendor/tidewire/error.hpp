#pragma once
// The library's one error type. Every fallible operation answers a value or
// one of these; display() gives the exact texts callers match on.

#include "tidewire/api.hpp"

#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tidewire {

// What a request that cannot reach the worker (its channel is gone) fails with.
inline constexpr std::string_view CHANNEL_CLOSED = "Channel closed";

class Error {
public:
    enum class Kind {
        PermissionDenied,
        DeviceNotFound,
        NotConnected,
        UnexpectedCallback,
        UnexpectedCharacteristic,
        NoSuchCharacteristic,
        NotSupported,
        TimedOut,
        UuidParse,
        InvalidBluetoothAddress,
        RuntimeError,
        Other,
    };

    [[nodiscard]] static Error permission_denied() { return Error(Kind::PermissionDenied); }
    [[nodiscard]] static Error device_not_found() { return Error(Kind::DeviceNotFound); }
    [[nodiscard]] static Error not_connected() { return Error(Kind::NotConnected); }
    [[nodiscard]] static Error unexpected_callback() { return Error(Kind::UnexpectedCallback); }
    [[nodiscard]] static Error unexpected_characteristic() { return Error(Kind::UnexpectedCharacteristic); }
    [[nodiscard]] static Error no_such_characteristic() { return Error(Kind::NoSuchCharacteristic); }
    [[nodiscard]] static Error not_supported(std::string text) { return Error(Kind::NotSupported, std::move(text)); }
    [[nodiscard]] static Error timed_out(std::chrono::nanoseconds after);
    // `parse_error` is the UUID parse error's own text.
    [[nodiscard]] static Error uuid_parse(std::string parse_error) { return Error(Kind::UuidParse, std::move(parse_error)); }
    [[nodiscard]] static Error invalid_bluetooth_address(api::bdaddr::ParseBDAddrError error);
    [[nodiscard]] static Error runtime_error(std::string text) { return Error(Kind::RuntimeError, std::move(text)); }
    // Any other error, shown as its own text.
    [[nodiscard]] static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
    // A request the worker's channel refused: Other "Channel closed".
    [[nodiscard]] static Error channel_closed() { return other(std::string(CHANNEL_CLOSED)); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The payload's text (NotSupported, UuidParse, RuntimeError, Other); empty otherwise.
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] std::optional<std::chrono::nanoseconds> duration() const { return m_duration; }
    [[nodiscard]] const std::optional<api::bdaddr::ParseBDAddrError>& address_error() const { return m_address; }

    // "Permission denied", "Timed out after 5s", "Runtime Error: ...", ...
    [[nodiscard]] std::string display() const;

    [[nodiscard]] bool operator==(const Error&) const = default;

private:
    explicit Error(Kind kind, std::string text = {}) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
    std::optional<std::chrono::nanoseconds> m_duration;
    std::optional<api::bdaddr::ParseBDAddrError> m_address;
};

template <class T>
using Result = vk::Result<T, Error>;

// A duration's debug text: "5s", "1.5s", "250ms", "12µs", "7ns".
[[nodiscard]] std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace tidewire
