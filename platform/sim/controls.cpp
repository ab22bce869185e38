// The table of world-file keys and socket operations, the world-file reader and
// the request answerer.
#include "platform/sim/controls.hpp"

#include "base/fs/fs.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vk::platform::sim {

void ControlTable::add_world_key(std::string name, WorldKeyHandler handler) {
    // std::map::emplace would keep the first handler without any sign, so a repeated name is
    // refused before it.
    if (m_keys.contains(name)) throw std::logic_error("world-file key registered twice: " + name);
    m_keys.emplace(std::move(name), std::move(handler));
}

void ControlTable::add_op(std::string name, OpHandler handler) {
    if (m_ops.contains(name)) throw std::logic_error("control op registered twice: " + name);
    m_ops.emplace(std::move(name), std::move(handler));
}

// The comparator std::less<> lets a string_view be looked up without building a std::string, and
// the pointer returned points into the map.
const WorldKeyHandler* ControlTable::world_key(std::string_view name) const {
    auto it = m_keys.find(name);
    return it == m_keys.end() ? nullptr : &it->second;
}

const OpHandler* ControlTable::op(std::string_view name) const {
    auto it = m_ops.find(name);
    return it == m_ops.end() ? nullptr : &it->second;
}

const ControlTable& control_table() {
    // Built once, on the first call, by a function-local static. A name registered twice throws
    // out of that first call.
    static const ControlTable table = [] {
        ControlTable t;
        add_permission_controls(t);
        add_audio_controls(t);
        add_bluetooth_controls(t);
        add_desktop_controls(t);
        add_event_tap_controls(t);
        add_keychain_controls(t);
        add_pasteboard_controls(t);
        add_launch_controls(t);
        add_hid_controls(t);
        add_serial_controls(t);
        return t;
    }();
    return table;
}

std::string bad_request(std::string_view cause) { return "bad request: " + std::string(cause); }

std::string unknown_op(std::string_view op) { return "unknown op: " + std::string(op); }

Result<void, std::string> apply_world_file(World& world, const ControlTable& table, const std::filesystem::path& path) {
    const std::string prefix = std::string(WORLD_ENV_VAR) + ": " + path.string() + ": ";
    auto text = fs::read_file(path);
    if (!text) return fail(prefix + text.error().text);
    auto value = json::parse(*text);
    if (!value) return fail(prefix + value.error().text);
    const json::Object* object = value->if_object();
    if (object == nullptr) return fail(prefix + "expected a JSON object");
    // All keys are checked, both duplicates and unknown names, before any handler runs, so such a
    // file applies nothing at all.
    for (const auto& member : *object) {
        if (object->count(member.key) > 1) return fail(prefix + "duplicate key: " + member.key);
        if (table.world_key(member.key) == nullptr) return fail(prefix + "unknown key: " + member.key);
    }
    for (const auto& member : *object) {
        // This lookup cannot be null, because the first pass found every key. Members apply in
        // object order, and the first failure stops the rest.
        if (auto applied = (*table.world_key(member.key))(world, member.value); !applied) {
            return fail(prefix + applied.error());
        }
    }
    return {};
}

bool world_file_named() {
    const char* path = std::getenv(WORLD_ENV_VAR);
    return path != nullptr && *path != '\0';
}

Result<void, std::string> apply_world_file_from_environment(World& world) {
    // An unset or empty variable gives success without reading any file.
    if (!world_file_named()) return {};
    return apply_world_file(world, control_table(), std::getenv(WORLD_ENV_VAR));
}

namespace {

// "ok" is always written first, and any member a handler names "ok" is skipped, so an answer never
// has two.
std::string answer_line(const OpResult& result) {
    json::Writer w;
    w.begin_object();
    w.key("ok");
    w.boolean(result.has_value());
    if (result) {
        for (const auto& member : *result) {
            if (member.key == "ok") continue;
            w.key(member.key);
            w.value(member.value);
        }
    } else {
        w.key("error");
        w.string(result.error());
    }
    w.end_object();
    return w.take();
}

// Each refusal becomes a bad_request or unknown_op text that answer_line turns into
// {"ok":false,...}.
OpResult dispatch(World& world, const ControlTable& table, std::string_view line) {
    auto value = json::parse(line);
    if (!value) return fail(bad_request(value.error().text));
    const json::Object* request = value->if_object();
    if (request == nullptr) return fail(bad_request("expected a JSON object"));
    const json::Value* op = request->find("op");
    if (op == nullptr) return fail(bad_request("missing op"));
    // find returns the first "op". The duplicate check follows the missing check, so a request
    // with no op is reported as missing.
    if (request->count("op") > 1) return fail(bad_request("duplicate op"));
    const std::string* name = op->if_string();
    if (name == nullptr) return fail(bad_request("op must be a string"));
    const OpHandler* handler = table.op(*name);
    if (handler == nullptr) return fail(unknown_op(*name));
    // Only exceptions derived from std::exception are turned into an "internal error" answer.
    try {
        return (*handler)(world, *request);
    } catch (const std::exception& e) {
        // A fault in one handler must not take the socket (or the program) down.
        return fail("internal error: " + std::string(e.what()));
    }
}

}  // namespace

std::string answer_request(World& world, const ControlTable& table, std::string_view line) {
    // One trailing carriage return is dropped, so lines ending in a carriage return and line feed
    // parse like lines ending in a line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return answer_line(dispatch(world, table, line));
}

}  // namespace vk::platform::sim
