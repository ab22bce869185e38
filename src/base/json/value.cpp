/*
 * Implements the JSON tree declared in value.hpp: numbers, objects and the value wrapper. A Number
 * keeps only its text, and kind() classifies that text afresh on each call; as_u64, as_i64, as_f64
 * and operator== all branch on it. An Object is a vector of members searched linearly. Lookups
 * scan from the back, so the last of several repeated keys wins, while set() collapses repeats
 * onto the position of the first one. Value::find forwards to the object when the value holds one.
 */
#include "base/json/value.hpp"

#include "base/json/write.hpp"

#include <charconv>
#include <cmath>

namespace vk::json {

// Twenty-four bytes fit the 20 digits of the largest uint64; the signed version needs at most 20
// characters, counting the minus sign.
Number Number::from_unsigned(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Number(std::string(buf, r.ptr));
}

Number Number::from_signed(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Number(std::string(buf, r.ptr));
}

// append_double always writes a fraction or an exponent, so the result classifies as floating. A
// non-finite v would come out as "null", which is not number text; Value(double) checks isfinite
// before calling this.
Number Number::from_double(double v) {
    std::string s;
    append_double(s, v);
    return Number(std::move(s));
}

namespace {

// Parses an unsigned decimal integer text of digits only; false on overflow.
bool parse_u64_digits(std::string_view digits, std::uint64_t& out) {
    // from_chars reports result_out_of_range above 2^64-1. Requiring every character to be
    // consumed rejects any trailing text.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // An empty digit run (the text "-" alone) counts as not integer.
    return !s.empty();
}

}  // namespace

// Worked cases: "18446744073709551615" is unsigned; "18446744073709551616" fails the parse and is
// floating; "-9223372036854775808" has magnitude INT64_MAX+1 and is signed; "-9223372036854775809"
// and "1e3" are floating.
Number::Kind Number::kind() const {
    std::string_view t = m_text;
    bool neg = !t.empty() && t[0] == '-';
    std::string_view digits = neg ? t.substr(1) : t;
    if (!all_digits(digits)) return Kind::floating;
    std::uint64_t u = 0;
    if (!parse_u64_digits(digits, u)) return Kind::floating;
    if (!neg) return Kind::unsigned_integer;
    // "-0" reads as a float (negative zero), and a magnitude beyond the signed
    // range has no integer form.
    if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX) + 1) return Kind::floating;
    return Kind::signed_integer;
}

std::optional<std::uint64_t> Number::as_u64() const {
    if (kind() != Kind::unsigned_integer) return std::nullopt;
    std::uint64_t u = 0;
    // The kind is unsigned, so the text has no sign and already parsed once; the result flag can
    // be ignored.
    parse_u64_digits(m_text, u);
    return u;
}

std::optional<std::int64_t> Number::as_i64() const {
    switch (kind()) {
        case Kind::unsigned_integer: {
            std::uint64_t u = *as_u64();
            // Unsigned texts from 9223372036854775808 upwards have no int64 form.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Kind::signed_integer: {
            std::int64_t i = 0;
            // kind() has already proved that the text, minus sign included, lies within int64, so
            // this parse cannot fail.
            std::from_chars(m_text.data(), m_text.data() + m_text.size(), i);
            return i;
        }
        case Kind::floating: break;
    }
    return std::nullopt;
}

double Number::as_f64() const {
    double d = 0;
    auto r = std::from_chars(m_text.data(), m_text.data() + m_text.size(), d);
    // On an error, from_chars leaves d untouched, so the signed zero is returned explicitly:
    // "1e-400" gives 0.0 and "-1e-400" gives -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        // The parser refuses overflowing texts, so this is an underflow.
        return m_text[0] == '-' ? -0.0 : 0.0;
    }
    return d;
}

// Floating texts compare as doubles, so "-0" and "0.0" are equal (-0.0 == 0.0). "1" and "1.0" are
// unequal because their kinds differ.
bool Number::operator==(const Number& other) const {
    Kind k = kind();
    if (k != other.kind()) return false;
    switch (k) {
        case Kind::unsigned_integer: return as_u64() == other.as_u64();
        case Kind::signed_integer: return as_i64() == other.as_i64();
        case Kind::floating: return as_f64() == other.as_f64();
    }
    return false;
}

Value::Value(double v) {
    // Otherwise m_data keeps its default alternative, nullptr, and the value is null.
    if (std::isfinite(v)) m_data = Number::from_double(v);
}

const Value* Value::find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
    Object* o = if_object();
    return o ? o->find(key) : nullptr;
}

Object::Object(std::initializer_list<Member> members) : m_members(members) {}

const Value* Object::find(std::string_view key) const {
    // The backward scan makes the last repeat the one found.
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

std::size_t Object::count(std::string_view key) const {
    std::size_t n = 0;
    for (const Member& m : m_members) n += m.key == key;
    return n;
}

// This is a single pass that compacts in place. Survivors slide down over dropped repeats, and
// `first` records the first match's index in the compacted order. Example: [a,k,b,k,c] with
// set("k") becomes [a,k,b,c], with first=1 holding the new value. The returned reference points
// into the vector, so any later insertion can invalidate it.
Value& Object::set(std::string_view key, Value value) {
    std::optional<std::size_t> first;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        if (m_members[i].key == key) {
            if (first) continue;  // a later repeat: dropped
            first = kept;
        }
        // Moving only when kept lags behind i spares self-moves while nothing has been dropped
        // yet.
        if (kept != i) m_members[kept] = std::move(m_members[i]);
        ++kept;
    }
    // This drops the moved-from tail left behind by the compaction.
    m_members.resize(kept);
    if (!first) {
        m_members.push_back(Member{std::string(key), std::move(value)});
        return m_members.back().value;
    }
    m_members[*first].value = std::move(value);
    return m_members[*first].value;
}

// Repeats are left as they are. An existing key yields its last member, and a missing key appends
// a null member that the caller fills through the returned reference.
Value& Object::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    m_members.push_back(Member{std::string(key), Value()});
    return m_members.back().value;
}

Value& Object::append(std::string key, Value value) {
    m_members.push_back(Member{std::move(key), std::move(value)});
    return m_members.back().value;
}

std::size_t Object::erase(std::string_view key) {
    // std::erase_if returns the number of members removed, which is 0 when the key is absent.
    return std::erase_if(m_members, [&](const Member& m) { return m.key == key; });
}

std::optional<Value> Object::take(std::string_view key) {
    std::optional<Value> out;
    // Each later match overwrites `out`, so the last member's value survives. The moved-from
    // members are then removed by erase.
    for (Member& m : m_members)
        if (m.key == key) out = std::move(m.value);
    if (out) erase(key);
    return out;
}

// Equality depends on order and on repeats: {"a":1,"b":2} differs from {"b":2,"a":1}.
bool Object::operator==(const Object& other) const { return m_members == other.m_members; }

std::string_view kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return "boolean";
        case Value::Kind::number: return "number";
        case Value::Kind::string: return "string";
        case Value::Kind::array: return "array";
        case Value::Kind::object: return "object";
    }
    // This is the fallback for a value outside the listed enumerators.
    return "value";
}

}  // namespace vk::json
