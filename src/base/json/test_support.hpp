#pragma once
// A keyboard-configuration-like sample the codec's tests and the JSON bench
// both read and write: an enumeration, an untagged variant of a transparent
// and two one-field records, and a record that holds it.

#include "base/json/json.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vk::json::testing {

enum class Mode : std::uint8_t { scroll, cursor };
inline auto describe(json::tag<Mode>) {
    return json::enumeration<Mode>({{"scroll", Mode::scroll}, {"cursor", Mode::cursor}});
}

struct Builtin {
    std::string name;
};
struct Hotkey {
    std::string hotkey;
};
struct Text {
    std::string text;
};
using Action = std::variant<Builtin, Hotkey, Text>;
inline auto describe(json::tag<Builtin>) { return json::transparent<Builtin>(&Builtin::name); }
inline auto describe(json::tag<Hotkey>) { return json::record<Hotkey>("Hotkey", json::field("hotkey", &Hotkey::hotkey)); }
inline auto describe(json::tag<Text>) { return json::record<Text>("Text", json::field("text", &Text::text)); }
inline auto describe(json::tag<Action>) { return json::untagged<Action>("Action"); }

struct Binding {
    Action press;
};
inline auto describe(json::tag<Binding>) { return json::record<Binding>("Binding", json::field("press", &Binding::press)); }

}  // namespace vk::json::testing
