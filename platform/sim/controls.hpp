#pragma once
// Driving the simulated world from outside the process.
//
//   VELLUMKEY_SIM_WORLD=<file>     a JSON object read once at start; each member
//                                  is handled by the capability that registered
//                                  its key. A missing file, bad JSON or an
//                                  unknown key ends start-up with exit code 2
//                                  and the one line "VELLUMKEY_SIM_WORLD: <path>: <reason>".
//   VELLUMKEY_SIM_CONTROL=<path>   a Unix socket (mode 0600, owner only) that the
//                                  full application listens on: one JSON request
//                                  a line (at most 64 KiB), one JSON answer a line,
//                                  {"ok":true,...} or {"ok":false,"error":"<text>"}.
//
// Capabilities add their world-file keys and socket operations to the one
// table in controls.cpp (add_<capability>_controls). Handlers run on the
// socket's thread (operations) or at start (keys); they must not block.

#include "base/json/value.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vk::platform::sim {

class World;

inline constexpr const char* WORLD_ENV_VAR = "VELLUMKEY_SIM_WORLD";
inline constexpr const char* CONTROL_ENV_VAR = "VELLUMKEY_SIM_CONTROL";
// Start-up ends with this code when the world file or the socket cannot be set up.
inline constexpr int BAD_CONTROL_EXIT_CODE = 2;
inline constexpr std::size_t CONTROL_LINE_LIMIT = 64 * 1024;

// The answer's members besides "ok", or the error text.
using OpResult = Result<json::Object, std::string>;
// `request` is the whole request object, "op" included.
using OpHandler = std::function<OpResult(World& world, const json::Object& request)>;
// Applies one world-file member; the error is the reason (the caller adds the path).
using WorldKeyHandler = std::function<Result<void, std::string>(World& world, const json::Value& value)>;

class ControlTable {
public:
    // A name registered twice is a programming error (std::logic_error).
    void add_world_key(std::string name, WorldKeyHandler handler);
    void add_op(std::string name, OpHandler handler);
    [[nodiscard]] const WorldKeyHandler* world_key(std::string_view name) const;
    [[nodiscard]] const OpHandler* op(std::string_view name) const;

private:
    std::map<std::string, WorldKeyHandler, std::less<>> m_keys;
    std::map<std::string, OpHandler, std::less<>> m_ops;
};

// Every capability's registrations, in one place.
[[nodiscard]] const ControlTable& control_table();
void add_permission_controls(ControlTable& table);
void add_audio_controls(ControlTable& table);
void add_bluetooth_controls(ControlTable& table);
void add_desktop_controls(ControlTable& table);
void add_event_tap_controls(ControlTable& table);
void add_keychain_controls(ControlTable& table);
void add_pasteboard_controls(ControlTable& table);
void add_launch_controls(ControlTable& table);
void add_hid_controls(ControlTable& table);
void add_serial_controls(ControlTable& table);

// The texts of refused requests.
[[nodiscard]] std::string bad_request(std::string_view cause);   // "bad request: <cause>"
[[nodiscard]] std::string unknown_op(std::string_view op);       // "unknown op: <op>"

// Applies the world file at `path`; the error is the whole line to print.
Result<void, std::string> apply_world_file(World& world, const ControlTable& table, const std::filesystem::path& path);
// Whether VELLUMKEY_SIM_WORLD names a world file (it is set and not empty).
[[nodiscard]] bool world_file_named();
// The same for VELLUMKEY_SIM_WORLD; nothing when it is unset or empty.
Result<void, std::string> apply_world_file_from_environment(World& world);

// The answer line (without its line feed) to one request line.
[[nodiscard]] std::string answer_request(World& world, const ControlTable& table, std::string_view line);

// The listening socket and its thread. Destroying it stops the thread, closes
// every connection and removes the socket file.
class ControlSocket {
public:
    // Fails (the whole line to print) when the path exists or cannot be bound.
    static Result<std::unique_ptr<ControlSocket>, std::string> start(World& world, const ControlTable& table,
                                                                     const std::filesystem::path& path);
    virtual ~ControlSocket() = default;
    [[nodiscard]] virtual const std::filesystem::path& path() const = 0;
};

// ControlSocket::start for VELLUMKEY_SIM_CONTROL; nullptr when it is unset or empty.
Result<std::unique_ptr<ControlSocket>, std::string> start_control_socket_from_environment(World& world);

}  // namespace vk::platform::sim
