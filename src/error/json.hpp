#pragma once
// The JSON form of UserFacingErrorCode (its snake-case string), for records of
// other subsystems that carry a code.

#include "base/json/json.hpp"
#include "error/user_facing.hpp"

#include <array>
#include <span>

namespace vk::error {
// The snake-case texts in code order, for error messages that list them.
[[nodiscard]] std::span<const std::string_view> code_texts();
}  // namespace vk::error

template <>
struct vk::json::Codec<vk::error::UserFacingErrorCode> {
    static Status read(const Value& v, vk::error::UserFacingErrorCode& out, const ReadOptions&) {
        const std::string* s = v.if_string();
        if (s == nullptr) return detail::failure(errors::invalid_type(v, "a string"));
        if (auto code = vk::error::code_from_text(*s)) {
            out = *code;
            return {};
        }
        return detail::failure(errors::unknown_variant(*s, vk::error::code_texts()));
    }
    static void write(Writer& w, vk::error::UserFacingErrorCode code) { w.string(vk::error::code_text(code)); }
};
