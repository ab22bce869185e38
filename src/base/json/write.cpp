/*
 * Turns numbers, strings and value trees into JSON text. The free functions format floats and
 * escape strings. Writer appends to m_out as it is driven, using three pieces of state: depth,
 * whether the innermost container has no element yet, and whether a key was just written. Calls
 * must nest properly: each begin_ is matched by its end_, and inside an object each value follows
 * key(). value() walks a tree recursively and hands objects to object(), which applies the key
 * order.
 */
#include "base/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vk::json {
namespace {

// Lays out the shortest round-trip digits of a value (digits × 10^k) the way
// the common shortest-float printers do: plain decimal with ".0" below 1e16
// (1e13 for single precision), "0.000…" down to 1e-5, exponent form beyond.
void lay_out(std::string& out, bool negative, std::string_view digits, int k, int max_plain) {
    // Worked cases: 1200 is digits "12" with k=2, kk=4, giving "1200.0"; 123456.789 is "123456789"
    // with k=-3, kk=6, giving "123456.789"; 0.7 is "7" with k=-1, kk=0, giving "0.7"; 1e-7 is "1"
    // with kk=-6, giving "1e-7"; 1e16 has kk=17 > 16, giving "1e16".
    if (negative) out += '-';
    int length = static_cast<int>(digits.size());
    int kk = length + k;  // position of the decimal point relative to the first digit
    // The value is an integer whose point falls within max_plain places, so it is padded with
    // zeros and marked with ".0".
    if (0 <= k && kk <= max_plain) {
        out.append(digits);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= max_plain) {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out += '.';
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'e';
        // One digit stands before the point, so the exponent is kk-1. std::to_string writes it
        // with no plus sign and no leading zeros.
        int e = kk - 1;
        out += std::to_string(e);
    }
}

template <class F>
void append_shortest(std::string& out, F v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // signbit keeps the sign of negative zero, which writes as "-0.0".
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // to_chars with a format but no precision gives the shortest digits that read back to the same
    // value.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf holds "[-]d[.ddd]e[+-]xx".
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = s[0] == '-';
    if (negative) s.remove_prefix(1);
    std::size_t epos = s.find('e');
    std::string_view mantissa = s.substr(0, epos);
    int exp10 = 0;
    std::string_view exp_text = s.substr(epos + 1);
    // from_chars for integers does not accept a leading '+', so it is removed first; a leading '-'
    // and leading zeros parse as they are.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    // The mantissa's point is dropped to leave the bare significant digits. A double has at most
    // 17 of them, well below 32.
    char digits[32];
    std::size_t n = 0;
    for (char c : mantissa)
        if (c != '.') digits[n++] = c;
    // value = d1.d2..dn × 10^exp10 = d1d2..dn × 10^(exp10 - (n - 1))
    lay_out(out, negative, std::string_view(digits, n), exp10 - static_cast<int>(n - 1),
            std::is_same_v<F, float> ? 13 : 16);
}

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

void append_double(std::string& out, double v) { append_shortest(out, v); }
void append_float(std::string& out, float v) { append_shortest(out, v); }

// Unescaped bytes are copied in runs: `run` marks the start of the bytes not yet copied, and each
// escape first flushes [run, p).
void append_string(std::string& out, std::string_view s) {
    out += '"';
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        // Without the cast, a signed char would make UTF-8 bytes negative; they would fail the
        // 0x20 test and be escaped.
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    // This flushes the run after the last escape, or the whole string if nothing was escaped.
    out.append(run, end);
    out += '"';
}

void Writer::newline_indent() {
    m_out += '\n';
    m_out.append(m_depth * 2, ' ');
}

// After key() the comma and indentation are already written. At depth 0 there is no container, so
// a top-level value gets neither, even in pretty style.
void Writer::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_depth == 0) return;
    // A single m_empty flag is enough for all levels: begin_ sets it for the new level, and end_
    // clears it because the closed container is itself an element of its parent.
    if (!m_empty) m_out += ',';
    if (m_options.style == Style::pretty) newline_indent();
    m_empty = false;
}

void Writer::null() {
    before_value();
    m_out += "null";
}

void Writer::boolean(bool b) {
    before_value();
    m_out += b ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
}

void Writer::number(double v) {
    before_value();
    append_double(m_out, v);
}

void Writer::number(float v) {
    before_value();
    append_float(m_out, v);
}

// Integer texts pass through unchanged. Other texts are rewritten from their double, so "1.00"
// becomes "1.0", "1000e0" becomes "1000.0" and "1e-400" becomes "0.0".
void Writer::number(const Number& n) {
    before_value();
    if (n.is_integer()) {
        // Integer texts within 64 bits are already in their shortest form.
        m_out.append(n.text());
    } else {
        append_double(m_out, n.as_f64());
    }
}

void Writer::string(std::string_view s) {
    before_value();
    append_string(m_out, s);
}

void Writer::begin_object() {
    before_value();
    m_out += '{';
    // Depth rises only after before_value, so the opening bracket is indented at the parent's
    // level.
    ++m_depth;
    m_empty = true;
}

// key() writes the separator and indentation itself and sets m_after_key, so the value's
// before_value adds nothing. It does not check that an object is open.
void Writer::key(std::string_view k) {
    if (!m_empty) m_out += ',';
    if (m_options.style == Style::pretty) newline_indent();
    m_empty = false;
    append_string(m_out, k);
    m_out += ':';
    if (m_options.style == Style::pretty) m_out += ' ';
    m_after_key = true;
}

void Writer::end_object() {
    // Depth drops before the line break, so the closing bracket lines up with its opener. An empty
    // container stays "{}".
    --m_depth;
    if (!m_empty && m_options.style == Style::pretty) newline_indent();
    m_out += '}';
    m_empty = false;
}

void Writer::begin_array() {
    before_value();
    m_out += '[';
    ++m_depth;
    m_empty = true;
}

void Writer::end_array() {
    --m_depth;
    if (!m_empty && m_options.style == Style::pretty) newline_indent();
    m_out += ']';
    m_empty = false;
}

void Writer::object(const Object& o) {
    begin_object();
    // With fewer than two members there is nothing to sort or to deduplicate.
    if (m_options.key_order == KeyOrder::as_is || o.size() < 2) {
        for (const Member& m : o) {
            key(m.key);
            value(m.value);
        }
    } else {
        // Pointers are sorted so the members are not copied. std::string's < compares bytes as
        // unsigned, so "B" comes before "a" and "é" after "b".
        std::vector<const Member*> order;
        order.reserve(o.size());
        for (const Member& m : o) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Of equal keys, the stable sort leaves the last one read last.
            if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
            key(order[i]->key);
            value(order[i]->value);
        }
    }
    end_object();
}

// Arrays are written inline and objects go through object() for key ordering; the recursion depth
// follows the nesting depth.
void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: null(); break;
        case Value::Kind::boolean: boolean(*v.if_bool()); break;
        case Value::Kind::number: number(*v.if_number()); break;
        case Value::Kind::string: string(*v.if_string()); break;
        case Value::Kind::array:
            begin_array();
            for (const Value& e : *v.if_array()) value(e);
            end_array();
            break;
        case Value::Kind::object: object(*v.if_object()); break;
    }
}

}  // namespace vk::json
