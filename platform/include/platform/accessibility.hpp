#pragma once
// Accessibility: the trust of this process, and the UI elements of running
// applications with their attributes. Elements are reference-counted handles;
// two handles name the same element when `==` says so (the platform's own
// equality, not the handle's address).

#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vk::platform {

// The platform's AX error codes (0 is success).
using AxErrorCode = std::int32_t;
inline constexpr AxErrorCode AX_SUCCESS = 0;
inline constexpr AxErrorCode AX_ERROR_FAILURE = -25200;
inline constexpr AxErrorCode AX_ERROR_ILLEGAL_ARGUMENT = -25201;
inline constexpr AxErrorCode AX_ERROR_INVALID_UI_ELEMENT = -25202;
inline constexpr AxErrorCode AX_ERROR_CANNOT_COMPLETE = -25204;  // also what a messaging time-out answers
inline constexpr AxErrorCode AX_ERROR_ATTRIBUTE_UNSUPPORTED = -25205;
inline constexpr AxErrorCode AX_ERROR_API_DISABLED = -25211;
inline constexpr AxErrorCode AX_ERROR_NO_VALUE = -25212;

// A retained reference to one UI element; empty when creation failed.
class AxElement {
public:
    class Object {
    public:
        virtual ~Object() = default;
        [[nodiscard]] virtual bool equals(const Object& other) const = 0;
    };

    AxElement() = default;
    explicit AxElement(std::shared_ptr<const Object> object) : m_object(std::move(object)) {}

    [[nodiscard]] explicit operator bool() const { return m_object != nullptr; }
    [[nodiscard]] const Object* object() const { return m_object.get(); }
    // Two empty handles are equal; an empty and a filled one are not.
    [[nodiscard]] friend bool operator==(const AxElement& a, const AxElement& b) {
        if (!a.m_object || !b.m_object) return a.m_object == b.m_object;
        return a.m_object == b.m_object || a.m_object->equals(*b.m_object);
    }

private:
    std::shared_ptr<const Object> m_object;
};

// The value-type number of a boxed AX value; 4 is a CFRange.
inline constexpr std::int32_t AX_VALUE_TYPE_CF_RANGE = 4;

struct AxRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    [[nodiscard]] bool operator==(const AxRange&) const = default;
};

// A boxed value (AXValue) of some value type; `range` is what extracting a
// CFRange yields, empty when the box cannot be read as one.
struct AxBoxedValue {
    std::int32_t type = AX_VALUE_TYPE_CF_RANGE;
    std::optional<AxRange> range;
    [[nodiscard]] bool operator==(const AxBoxedValue&) const = default;
};

// A value of any other type (a number, a URL, ...), by its type name.
struct AxOtherValue {
    std::string type_name;
    [[nodiscard]] bool operator==(const AxOtherValue&) const = default;
};

struct AxValue;
using AxArray = std::vector<AxValue>;

// What an attribute read yields: nothing (success without a value), a boolean,
// a string, an element, an array, a boxed value or something else.
struct AxValue {
    std::variant<std::monostate, bool, std::string, AxElement, AxArray, AxBoxedValue, AxOtherValue> value;

    AxValue() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, AxValue>)
    AxValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
    AxValue(const char* s) : value(std::string(s)) {}

    [[nodiscard]] bool is_none() const { return std::holds_alternative<std::monostate>(value); }
    [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&value); }
    [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&value); }
    [[nodiscard]] const AxElement* if_element() const { return std::get_if<AxElement>(&value); }
    [[nodiscard]] const AxArray* if_array() const { return std::get_if<AxArray>(&value); }
    [[nodiscard]] const AxBoxedValue* if_boxed() const { return std::get_if<AxBoxedValue>(&value); }
    [[nodiscard]] bool operator==(const AxValue&) const = default;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Asks without any prompt.
    virtual bool is_process_trusted() = 0;
    // With `prompt`, the system shows its Accessibility dialog when the process
    // is not trusted yet; the answer is the trust at the time of asking.
    virtual bool is_process_trusted_with_prompt(bool prompt) = 0;

    // Elements. Creation answers an empty handle when it fails.
    virtual AxElement system_wide_element() = 0;
    virtual AxElement application_element(std::int32_t pid) = 0;
    // Bounds every later request made through `element` (the system-wide
    // element: every request of the process).
    virtual Result<void, AxErrorCode> set_messaging_timeout(const AxElement& element, double seconds) = 0;
    virtual Result<AxValue, AxErrorCode> copy_attribute_value(const AxElement& element, std::string_view attribute) = 0;
    virtual Result<bool, AxErrorCode> is_attribute_settable(const AxElement& element, std::string_view attribute) = 0;
    virtual Result<std::int32_t, AxErrorCode> element_pid(const AxElement& element) = 0;
};

}  // namespace vk::platform
