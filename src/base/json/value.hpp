#pragma once
// The JSON value tree of vk::json. Objects keep their members in document order
// and keep repeated keys (the record readers decide what a repeat means), and
// numbers keep their exact text, so a reader can tell 1000 from 1e3 and read a
// 64-bit integer without a detour through double.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vk::json {

class Value;
struct Member;

// A JSON number as written. Its kind follows the usual reading of JSON numbers:
// an integer text without sign that fits 64 bits is unsigned, a negative integer
// text that fits 64 bits is signed, everything else (a fraction, an exponent,
// "-0", an integer too large for 64 bits) is floating point.
class Number {
public:
    enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };

    Number() : m_text("0") {}
    // `text` must already be a valid JSON number (the parser guarantees this).
    static Number from_text(std::string text) { return Number(std::move(text)); }
    static Number from_unsigned(std::uint64_t v);
    static Number from_signed(std::int64_t v);
    // The shortest text that reads back to `v`; `v` must be finite.
    static Number from_double(double v);

    [[nodiscard]] std::string_view text() const { return m_text; }
    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool is_integer() const { return kind() != Kind::floating; }
    // The value when the kind is unsigned (as_u64) or signed or unsigned within
    // range (as_i64); none otherwise.
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<std::int64_t> as_i64() const;
    // Any number as the nearest double.
    [[nodiscard]] double as_f64() const;

    // Equal when of the same kind and value (1 and 1.0 differ, 1.0 and 1.00 do not).
    [[nodiscard]] bool operator==(const Number& other) const;

private:
    explicit Number(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

using Array = std::vector<Value>;

// A JSON object: members in the order they were read or added. Lookups by key
// see the last member with that key, as a last-wins map would.
class Object {
public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() = default;
    Object(std::initializer_list<Member> members);

    [[nodiscard]] std::size_t size() const { return m_members.size(); }
    [[nodiscard]] bool empty() const { return m_members.empty(); }
    [[nodiscard]] iterator begin() { return m_members.begin(); }
    [[nodiscard]] iterator end() { return m_members.end(); }
    [[nodiscard]] const_iterator begin() const { return m_members.begin(); }
    [[nodiscard]] const_iterator end() const { return m_members.end(); }
    [[nodiscard]] const std::vector<Member>& members() const { return m_members; }

    // The value of the last member named `key`, or nullptr.
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] Value* find(std::string_view key);
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    // How many members are named `key` (more than one only in parsed text).
    [[nodiscard]] std::size_t count(std::string_view key) const;

    // Sets `key` to `value`: replaces the first member of that name and drops any
    // later repeats, or appends a new member.
    Value& set(std::string_view key, Value value);
    // The value of `key`, appending a null member when there is none.
    Value& operator[](std::string_view key);
    // Appends without looking for an existing member of that name.
    Value& append(std::string key, Value value);
    // Removes every member named `key`; returns how many there were.
    std::size_t erase(std::string_view key);
    // Removes every member named `key` and returns the last one's value.
    std::optional<Value> take(std::string_view key);
    void reserve(std::size_t n) { m_members.reserve(n); }
    void clear() { m_members.clear(); }

    // Same members with the same keys in the same order.
    [[nodiscard]] bool operator==(const Object& other) const;

private:
    std::vector<Member> m_members;
};

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_data(b) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I v)
        : m_data(std::is_signed_v<I> ? Number::from_signed(static_cast<std::int64_t>(v))
                                     : Number::from_unsigned(static_cast<std::uint64_t>(v))) {}
    // A float that is not finite becomes null, as JSON has no text for it.
    Value(double v);
    Value(float v) : Value(static_cast<double>(v)) {}
    Value(Number n) : m_data(std::move(n)) {}
    Value(std::string s) : m_data(std::move(s)) {}
    Value(std::string_view s) : m_data(std::string(s)) {}
    Value(const char* s) : m_data(std::string(s)) {}
    Value(Array a) : m_data(std::move(a)) {}
    Value(Object o) : m_data(std::move(o)) {}
    // An empty optional is null.
    template <class T>
    Value(const std::optional<T>& v) : Value() {
        if (v) *this = Value(*v);
    }

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(m_data.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
    [[nodiscard]] bool is_bool() const { return kind() == Kind::boolean; }
    [[nodiscard]] bool is_number() const { return kind() == Kind::number; }
    [[nodiscard]] bool is_string() const { return kind() == Kind::string; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::object; }

    // Typed access: a pointer to the content when the value has that kind, else nullptr.
    [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&m_data); }
    [[nodiscard]] const Number* if_number() const { return std::get_if<Number>(&m_data); }
    [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&m_data); }
    [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&m_data); }
    [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&m_data); }
    [[nodiscard]] bool* if_bool() { return std::get_if<bool>(&m_data); }
    [[nodiscard]] Number* if_number() { return std::get_if<Number>(&m_data); }
    [[nodiscard]] std::string* if_string() { return std::get_if<std::string>(&m_data); }
    [[nodiscard]] Array* if_array() { return std::get_if<Array>(&m_data); }
    [[nodiscard]] Object* if_object() { return std::get_if<Object>(&m_data); }

    // The member `key` of an object value (last one wins), or nullptr for any
    // other kind or a missing member.
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] Value* find(std::string_view key);

    [[nodiscard]] bool operator==(const Value& other) const = default;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> m_data;
};

struct Member {
    std::string key;
    Value value;

    [[nodiscard]] bool operator==(const Member& other) const = default;
};

// The word a message uses for a kind: "null", "boolean", "number", "string",
// "array", "object".
[[nodiscard]] std::string_view kind_name(Value::Kind kind);

}  // namespace vk::json
