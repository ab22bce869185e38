// The world file's "keychain" key: {"<service>/<account>": "<value>"}, the
// generic passwords the program finds at start (the service is everything
// before the first "/", the account everything after it).
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vk::platform::sim {

void add_keychain_controls(ControlTable& table) {
    table.add_world_key("keychain", [](World& world, const json::Value& value) -> Result<void, std::string> {
        const json::Object* object = value.if_object();
        if (object == nullptr) return fail(std::string("keychain: expected an object"));
        struct Item {
            std::string service, account, password;
        };
        std::vector<Item> items;
        for (const auto& member : *object) {
            const std::string where = "keychain." + member.key + ": ";
            if (object->count(member.key) > 1) return fail(where + "given twice");
            const std::size_t slash = member.key.find('/');
            if (slash == std::string::npos || slash == 0 || slash + 1 == member.key.size()) {
                return fail(where + "expected \"<service>/<account>\"");
            }
            const std::string* password = member.value.if_string();
            if (password == nullptr) return fail(where + "expected a string");
            items.push_back({member.key.substr(0, slash), member.key.substr(slash + 1), *password});
        }
        // Checked whole before anything changes.
        for (auto& item : items) {
            world.keychain_sim().put(std::move(item.service), std::move(item.account), std::move(item.password));
        }
        return {};
    });
}

}  // namespace vk::platform::sim
