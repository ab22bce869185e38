// The "clipboard" op: {"op":"clipboard"} answers the pasteboard,
// {"ok":true,"change_count":N,"items":[[{"type":"…","data":"<base64>"}, …], …]}
// (a type whose data cannot be read as {"type":"…","unreadable":true}); with
// "items" in that form it first writes them as another application would.
#include "base/crypto/crypto.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

namespace vk::platform::sim {

namespace {

// Turns the request's `items` into OfferedItems, refusing on the first bad entry with its place in
// the error, for example "items[0][0]: `unreadable` must be true and come without `data`". A
// refusal comes back before write_offered is called, so a bad request leaves the pasteboard
// unchanged.
Result<std::vector<OfferedItem>, std::string> read_items(const json::Value& value) {
    const json::Array* items = value.if_array();
    if (items == nullptr) return fail(bad_request("`items` must be a list of items"));
    std::vector<OfferedItem> out;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const json::Array* types = (*items)[i].if_array();
        if (types == nullptr) return fail(bad_request("items[" + std::to_string(i) + "] must be a list of types"));
        OfferedItem& item = out.emplace_back();
        for (std::size_t j = 0; j < types->size(); ++j) {
            const std::string where = "items[" + std::to_string(i) + "][" + std::to_string(j) + "]";
            const json::Object* entry = (*types)[j].if_object();
            const json::Value* type = entry != nullptr ? entry->find("type") : nullptr;
            if (type == nullptr || !type->if_string()) return fail(bad_request(where + ": missing field `type`"));
            const json::Value* data = entry->find("data");
            const json::Value* unreadable = entry->find("unreadable");
            // Unknown fields are checked after `type`, so an entry lacking `type` reports that
            // first.
            for (const auto& member : *entry) {
                if (member.key != "type" && member.key != "data" && member.key != "unreadable") {
                    return fail(bad_request(where + ": unknown field `" + member.key + "`"));
                }
            }
            if (unreadable != nullptr) {
                // `unreadable` must be the literal true and must not come with `data`; false or
                // any other value is refused.
                if (data != nullptr || unreadable->if_bool() == nullptr || !*unreadable->if_bool()) {
                    return fail(bad_request(where + ": `unreadable` must be true and come without `data`"));
                }
                // Unreadable types carry empty bytes.
                item.push_back(OfferedData{*type->if_string(), {}, true});
                continue;
            }
            if (data == nullptr || !data->if_string()) return fail(bad_request(where + ": missing field `data`"));
            auto bytes = crypto::base64_decode(*data->if_string());
            // The decoder's own message follows the prefix.
            if (!bytes) return fail(bad_request(where + ": `data` is not base64: " + bytes.error().message()));
            item.push_back(OfferedData{*type->if_string(), std::string(bytes->begin(), bytes->end()), false});
        }
    }
    return out;
}

// Builds the same JSON shape that `items` is read in, so a written request comes back in the same
// form; unreadable types get no `data` key.
json::Value items_json(const std::vector<OfferedItem>& items) {
    json::Array out;
    for (const OfferedItem& item : items) {
        json::Array types;
        for (const OfferedData& d : item) {
            types.push_back(json::Value(d.unreadable ? json::Object{{"type", d.type}, {"unreadable", true}}
                                                     : json::Object{{"type", d.type},
                                                                    {"data", crypto::base64_encode(d.bytes)}}));
        }
        out.push_back(json::Value(std::move(types)));
    }
    return json::Value(std::move(out));
}

}  // namespace

void add_pasteboard_controls(ControlTable& table) {
    table.add_op("clipboard", [](World& world, const json::Object& request) -> OpResult {
        // Any top-level key other than `op` and `items` is refused before the pasteboard is
        // touched, so a misspelled `items` never turns a write into a plain read.
        for (const auto& member : request) {
            if (member.key != "op" && member.key != "items") {
                return fail(bad_request("unknown field `" + member.key + "`"));
            }
        }
        PasteboardSim& pasteboard = world.pasteboard_sim();
        // Only a request with `items` writes. write_offered replaces every item, advances the
        // counter by one and logs the writer "outside".
        if (const json::Value* items = request.find("items")) {
            auto offered = read_items(*items);
            if (!offered) return fail(offered.error());
            pasteboard.write_offered(std::move(*offered));
        }
        // The answer is read back from the file after any write; if the file cannot be locked it
        // reports counter 0 and no items.
        return json::Object{{"change_count", pasteboard.current_change_count()},
                            {"items", items_json(pasteboard.offered_items())}};
    });
}

}  // namespace vk::platform::sim
