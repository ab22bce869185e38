#pragma once
// The exact JSON writers. Their bytes are part of formats that other programs
// and signatures compare, so every choice is fixed here:
// - compact: no blank anywhere; pretty: one member or element per line, two
//   spaces per level, "key": value, "{}" and "[]" for empty containers, and no
//   line feed after the last closing bracket;
// - strings escape only the quote, the backslash and control characters (\b \f
//   \n \r \t, else \u00xx in lower case); "/" and non-ASCII are written as they are;
// - floats take the shortest text that reads back to the same double, always
//   with a fraction or an exponent (1200.0, 0.7, 1e-7, 1.5e300); a float that
//   is not finite is written as null.

#include "base/json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::json {

enum class Style : std::uint8_t { compact, pretty };

// How the members of generic objects (json::Object) are ordered on writing.
// Typed records always write their members in declared order; generic objects
// are name-ordered maps unless asked otherwise.
enum class KeyOrder : std::uint8_t {
    sorted,   // ascending byte order of the keys; of repeated keys only the last is written
    as_is,    // the object's own member order, repeats included
};

struct WriteOptions {
    Style style = Style::compact;
    KeyOrder key_order = KeyOrder::sorted;
};

// Appends the float forms described above.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

// A streaming writer: the record codecs drive it member by member, and it puts
// separators, line breaks and indentation where the style wants them.
class Writer {
public:
    explicit Writer(WriteOptions options = {}) : m_options(options) {}

    void null();
    void boolean(bool b);
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    void number(double v);
    void number(float v);
    // A number given as valid JSON number text, written in the form of its value.
    void number(const Number& n);
    void string(std::string_view s);
    void value(const Value& v);
    // A generic object, members ordered by options().key_order.
    void object(const Object& o);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    [[nodiscard]] const WriteOptions& options() const { return m_options; }
    [[nodiscard]] const std::string& text() const { return m_out; }
    [[nodiscard]] std::string take() { return std::move(m_out); }

private:
    void before_value();
    void newline_indent();

    WriteOptions m_options;
    std::string m_out;
    std::size_t m_depth = 0;
    bool m_empty = true;       // no element written yet in the innermost open container
    bool m_after_key = false;  // the next value belongs to the key just written
};

}  // namespace vk::json
