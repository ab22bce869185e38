// The permission states of the world file and the "permissions" op:
// {"accessibility": bool, "input_monitoring": bool,
//  "microphone": "granted" | "denied" | "undetermined"}, each optional.
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

namespace vk::platform::sim {

namespace {

// is_request is true for the socket op, whose object is the request itself, so its "op" member is
// skipped; an empty object, or a request with only "op", succeeds and changes nothing.
Result<void, std::string> apply_permissions(World& world, const json::Object& object, bool is_request) {
    // A socket request's malformed value is a bad request; an unknown name is refused as such.
    auto malformed = [&](std::string text) { return is_request ? bad_request(text) : text; };
    for (const auto& member : object) {
        if (is_request && member.key == "op") continue;
        const std::string where = "permissions." + member.key + ": ";
        // A repeated key is refused even when both values are valid, for example two "microphone"
        // entries with "granted".
        if (object.count(member.key) > 1) return fail(malformed(where + "given twice"));
        if (member.key == "accessibility" || member.key == "input_monitoring") {
            if (!member.value.is_bool()) return fail(malformed(where + "expected true or false"));
        } else if (member.key == "microphone") {
            const std::string* state = member.value.if_string();
            if (state == nullptr || (*state != "granted" && *state != "denied" && *state != "undetermined")) {
                return fail(malformed(where + "expected \"granted\", \"denied\" or \"undetermined\""));
            }
        } else {
            return fail("unknown permission: " + member.key);
        }
    }
    // Checked whole before anything changes.
    for (const auto& member : object) {
        // Dereferencing if_bool and if_string here is sound only because the first loop already
        // proved each member's type.
        if (member.key == "accessibility") world.accessibility_sim().set_trusted(*member.value.if_bool());
        if (member.key == "input_monitoring") {
            // true maps to HID_ACCESS_GRANTED and false to HID_ACCESS_DENIED, so this key can
            // never put input monitoring back to HID_ACCESS_UNKNOWN.
            world.hid_access_sim().set_access(*member.value.if_bool() ? HID_ACCESS_GRANTED : HID_ACCESS_DENIED);
        }
        if (member.key == "microphone") {
            const std::string& state = *member.value.if_string();
            // After validation the only value left is "undetermined", which falls to
            // not_determined.
            world.audio_devices_sim().set_authorization(state == "granted"  ? MicrophoneAuthorization::authorized
                                                        : state == "denied" ? MicrophoneAuthorization::denied
                                                                            : MicrophoneAuthorization::not_determined);
        }
    }
    return {};
}

}  // namespace

void add_permission_controls(ControlTable& table) {
    table.add_world_key("permissions", [](World& world, const json::Value& value) -> Result<void, std::string> {
        const json::Object* object = value.if_object();
        // A world file with a non-object value fails before validation; world-file errors are
        // plain text, never wrapped by bad_request.
        if (object == nullptr) return fail(std::string("permissions: expected an object"));
        return apply_permissions(world, *object, false);
    });
    table.add_op("permissions", [](World& world, const json::Object& request) -> OpResult {
        // Success answers with an empty object; any error from apply_permissions is passed on
        // unchanged.
        if (auto applied = apply_permissions(world, request, true); !applied) return fail(applied.error());
        return json::Object{};
    });
}

}  // namespace vk::platform::sim
