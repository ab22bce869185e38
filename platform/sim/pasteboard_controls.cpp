// The "clipboard" op: the pasteboard's items, {"ok":true,"change_count":N,
// "items":[[{"type":"public.utf8-plain-text","text":"…"}, …], …]} (the bytes
// of each type as text, invalid UTF-8 replaced).
#include "base/text/text.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

namespace vk::platform::sim {

void add_pasteboard_controls(ControlTable& table) {
    table.add_op("clipboard", [](World& world, const json::Object& request) -> OpResult {
        for (const auto& member : request) {
            if (member.key != "op") return fail(bad_request("unknown field `" + member.key + "`"));
        }
        json::Array items;
        for (const PasteboardItem& item : world.pasteboard_sim().items()) {
            json::Array types;
            for (const PasteboardData& d : item.data) {
                types.push_back(json::Value(json::Object{{"type", d.type}, {"text", text::decode_utf8_lossy(d.bytes)}}));
            }
            items.push_back(json::Value(std::move(types)));
        }
        return json::Object{{"change_count", world.pasteboard_sim().current_change_count()},
                            {"items", json::Value(std::move(items))}};
    });
}

}  // namespace vk::platform::sim
