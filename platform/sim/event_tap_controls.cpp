// The socket ops of the outside keyboard and the system's notifications:
//   {"op":"key","key":<key name>,"down":bool} → {"swallowed":bool}
//   {"op":"notification","name":<workspace or distributed name>} → {"observers":n}
// and the "notification" entry of the world's event log.
#include "base/json/json.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace vk::platform::sim {

namespace {

struct KeyRequest {
    std::string op;
    std::string key;
    bool down = false;
};

// The op field is declared though unread, so refuse_unknown accepts the op key every request
// carries. key and down are both required, so a request without down fails as a bad request.
auto describe(json::tag<KeyRequest>) {
    using namespace json;
    return record<KeyRequest>("key request", field("op", &KeyRequest::op), field("key", &KeyRequest::key).required(),
                              field("down", &KeyRequest::down).required())
        .refuse_unknown();
}

struct NotificationRequest {
    std::string op;
    std::string name;
};

auto describe(json::tag<NotificationRequest>) {
    using namespace json;
    return record<NotificationRequest>("notification request", field("op", &NotificationRequest::op),
                                       field("name", &NotificationRequest::name).required())
        .refuse_unknown();
}

// Which centre fires is chosen by membership in these two lists; a name in neither is refused
// before anything fires or is logged.
constexpr std::array<std::string_view, 3> WORKSPACE_NAMES = {WORKSPACE_DID_WAKE, WORKSPACE_SCREENS_DID_WAKE,
                                                             WORKSPACE_SESSION_DID_BECOME_ACTIVE};
constexpr std::array<std::string_view, 4> DISTRIBUTED_NAMES = {SCREEN_IS_LOCKED, SCREEN_IS_UNLOCKED,
                                                               SCREENSAVER_DID_START, SCREENSAVER_DID_STOP};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void add_event_tap_controls(ControlTable& t) {
    t.add_op("key", [](World& world, const json::Object& request) -> OpResult {
        // The request object is wrapped back into a Value so the described record can check it; a
        // read failure becomes a bad request carrying the reader's text.
        auto r = json::read<KeyRequest>(json::Value(request));
        if (!r) return fail(bad_request(r.error().text));
        // Key names are matched exactly against NAMED_KEY_CODES. A name absent there, such as
        // CapsLock in the tests, is refused before the held-key state changes.
        const auto* named = std::find_if(NAMED_KEY_CODES.begin(), NAMED_KEY_CODES.end(),
                                         [&](const NamedKeyCode& k) { return k.name == r->key; });
        if (named == NAMED_KEY_CODES.end()) return fail("unknown key: " + r->key);
        // swallowed is true once any enabled tap's callback swallows the event; a tap that times
        // out counts as passing.
        const bool swallowed = world.event_taps_sim().press_outside_key(named->code, r->down);
        return json::Object{{"swallowed", swallowed}};
    });
    t.add_op("notification", [](World& world, const json::Object& request) -> OpResult {
        auto r = json::read<NotificationRequest>(json::Value(request));
        if (!r) return fail(bad_request(r.error().text));
        std::size_t observers = 0;
        if (listed(WORKSPACE_NAMES, r->name)) {
            observers = world.notifications_sim().fire_workspace(r->name);
        } else if (listed(DISTRIBUTED_NAMES, r->name)) {
            observers = world.notifications_sim().fire_distributed(r->name);
        } else {
            return fail("unknown notification: " + r->name);
        }
        // t_ms is the time since the desktop started, read from the world clock, in whole
        // milliseconds truncated by duration_cast.
        const auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(world.clock().now() -
                                                                                world.desktop().started_at());
        // Logged even when no observer was reached: a known name with zero observers still gets an
        // entry, while an unknown name returned above leaves none.
        world.events().append("notification", json::Object{{"name", r->name},
                                                           {"observers", static_cast<std::uint64_t>(observers)},
                                                           {"t_ms", static_cast<std::int64_t>(t_ms.count())}});
        return json::Object{{"observers", static_cast<std::uint64_t>(observers)}};
    });
}

}  // namespace vk::platform::sim
