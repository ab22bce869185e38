#pragma once
// vk::json: strict JSON reading and exact JSON writing, with records described
// once and read and written from that one description.
//
// Declaring types (in the type's own namespace; found by argument-dependent lookup):
//
//   enum class Axis : std::uint8_t { vertical, horizontal, toggle };
//   inline auto describe(vk::json::tag<Axis>) {
//       return vk::json::enumeration<Axis>({{"vertical", Axis::vertical},
//                                           {"horizontal", Axis::horizontal},
//                                           {"toggle", Axis::toggle}});
//   }
//   // A text kept only for reading old files: {"legacy", Axis::vertical, vk::json::read_only}
//
//   struct Scroll { bool enabled = true; Axis axis = Axis::vertical; std::uint8_t speed = 3;
//                   std::optional<std::uint16_t> sleep; };
//   inline auto describe(vk::json::tag<Scroll>) {
//       using namespace vk::json;
//       return record<Scroll>("Scroll",
//                             field("enabled", &Scroll::enabled),
//                             field("axis", &Scroll::axis),
//                             field("speed", &Scroll::speed),
//                             field("sleep", &Scroll::sleep))   // null or absent: none
//           .defaults_when_missing();  // a missing key keeps the value of Scroll{}
//   }
//
//   struct Builtin { std::string name; };          // written as a bare string
//   struct Hotkey { std::string hotkey; };         // written as {"hotkey": "..."}
//   using Action = std::variant<Builtin, Hotkey>;
//   inline auto describe(vk::json::tag<Builtin>) { return vk::json::transparent<Builtin>(&Builtin::name); }
//   inline auto describe(vk::json::tag<Hotkey>) {
//       return vk::json::record<Hotkey>("Hotkey", vk::json::field("hotkey", &Hotkey::hotkey));
//   }
//   inline auto describe(vk::json::tag<Action>) { return vk::json::untagged<Action>("Action"); }
//   // Internally tagged instead: vk::json::tagged<Action>("Action", "kind", {"builtin", "hotkey"})
//
// Using them:
//
//   vk::Result<Scroll> s = vk::json::parse<Scroll>(text);          // text -> record
//   vk::Result<Scroll> t = vk::json::read<Scroll>(value);          // value tree -> record
//   std::string compact = vk::json::write(*s);                     // {"enabled":true,...}
//   std::string pretty = vk::json::write_pretty(*s);               // two-space indent, no final LF
//   vk::Result<std::uint64_t> id = vk::json::read_member<std::uint64_t>(args, "id");
//   vk::json::Object payload{{"session_id", 7}, {"text", "hi"}};  // generic object
//   std::string event = vk::json::write(vk::json::Value(payload));  // keys in byte order
//
// A repeated record member is refused ("duplicate field `x`") unless the call
// passes ReadOptions{.duplicates = Duplicates::last_wins} or the record sets
// .duplicates(...). Names given to record(), field(), enumeration() and
// tagged() are kept as string_views: pass string literals.
//
// Reading rules, by member type:
//   bool: true/false only.  std::string: a JSON string only.
//   integers (u8..u64, i8..i64): a number written as an integer (no fraction or
//     exponent: 3.0 and 1e3 are refused) within the type's range.
//   float/double: any number.  std::optional<T>: null is none, else T.
//   std::optional<std::optional<T>> (as a record member): absent, null and a value
//     stay apart; written only when the outer optional holds something.
//   std::vector<T>: an array.  std::map<std::string, T>: an object, written in key
//     order; a repeated key keeps the last value.
//   json::Value / Object / Array: taken as they are.
//   enumerations: their text, or {"text": null}.
//   records: an object (member order free, unknown members skipped unless the
//     record refuses them, repeats refused unless the record or the call says
//     last_wins), or an array of the member values in declared order.
//   untagged variants: the first alternative that reads the value wins.
//   tagged variants: an object whose tag member (anywhere in it) names the alternative.
//
// A record member that is missing is an error ("missing field `x`") unless it is an
// optional (then none), has .missing(value), is .defaulted() or the record says
// .defaults_when_missing() (then the member keeps the value it had: T{} for read<T>).
// In the array form a missing trailing element needs such a default as well; an
// optional alone is not enough there.
//
// Custom codecs: specialise vk::json::Codec<T> with
//   static vk::json::Status read(const vk::json::Value&, T&, const vk::json::ReadOptions&);
//   static void write(vk::json::Writer&, const T&);
// or give one member its own codec with field_as<C>("name", &R::member).

#include "base/json/errors.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vk::json {

using Status = Result<void>;

// What a repeated member of a record means.
enum class Duplicates : std::uint8_t {
    inherit,    // (records only) as the read call says
    refuse,     // "duplicate field `x`"
    last_wins,  // the last one is read, the others are not looked at
};

// What a member the record does not know means.
enum class Unknown : std::uint8_t { skip, refuse };

struct ReadOptions {
    // For records that do not set their own policy.
    Duplicates duplicates = Duplicates::refuse;
};

template <class T>
struct tag {
    using type = T;
};

template <class T>
struct Codec;

template <class T>
concept Described = requires { describe(tag<T>{}); };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_double_optional : std::false_type {};
template <class T>
struct is_double_optional<std::optional<std::optional<T>>> : std::true_type {};

[[nodiscard]] inline std::unexpected<Error> failure(Error e) { return std::unexpected<Error>(std::move(e)); }

Status read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Status read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

}  // namespace detail

// ---- codecs of the basic types ---------------------------------------------------

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out, const ReadOptions&) {
        if (const bool* b = v.if_bool()) {
            out = *b;
            return {};
        }
        return detail::failure(errors::invalid_type(v, "a boolean"));
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out, const ReadOptions&) {
        if (const std::string* s = v.if_string()) {
            out = *s;
            return {};
        }
        return detail::failure(errors::invalid_type(v, "a string"));
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static Status read(const Value& v, I& out, const ReadOptions&) {
        if constexpr (std::is_unsigned_v<I>) {
            std::uint64_t u = 0;
            auto r = detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::integer_name<I>(), u);
            if (r) out = static_cast<I>(u);
            return r;
        } else {
            std::int64_t s = 0;
            auto r = detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                         detail::integer_name<I>(), s);
            if (r) out = static_cast<I>(s);
            return r;
        }
    }
    static void write(Writer& w, I x) {
        if constexpr (std::is_unsigned_v<I>)
            w.unsigned_integer(x);
        else
            w.signed_integer(x);
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static_assert(!std::is_same_v<F, long double>, "long double has no JSON form here");
    static Status read(const Value& v, F& out, const ReadOptions&) {
        if (const Number* n = v.if_number()) {
            double d = n->as_f64();
            if constexpr (std::is_same_v<F, float>) {
                // Beyond float's range the nearest float is an infinity.
                if (d > std::numeric_limits<float>::max()) d = std::numeric_limits<float>::infinity();
                if (d < -std::numeric_limits<float>::max()) d = -std::numeric_limits<float>::infinity();
            }
            out = static_cast<F>(d);
            return {};
        }
        return detail::failure(errors::invalid_type(v, std::is_same_v<F, float> ? "f32" : "f64"));
    }
    static void write(Writer& w, F x) { w.number(x); }
};

template <class T>
struct Codec<std::optional<T>> {
    static Status read(const Value& v, std::optional<T>& out, const ReadOptions& o) {
        if (v.is_null()) {
            // For a nested optional, null is the inner "none": the outer one
            // records that the member was there.
            if constexpr (detail::is_optional_v<T>)
                out.emplace(std::nullopt);
            else
                out.reset();
            return {};
        }
        out.emplace();
        return Codec<T>::read(v, *out, o);
    }
    static void write(Writer& w, const std::optional<T>& x) {
        if (x)
            Codec<T>::write(w, *x);
        else
            w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(const Value& v, std::vector<T>& out, const ReadOptions& o) {
        const Array* a = v.if_array();
        if (!a) return detail::failure(errors::invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(a->size());
        for (const Value& e : *a) {
            T item{};
            auto r = Codec<T>::read(e, item, o);
            if (!r) return r;
            out.push_back(std::move(item));
        }
        return {};
    }
    static void write(Writer& w, const std::vector<T>& x) {
        w.begin_array();
        for (const T& e : x) Codec<T>::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static Status read(const Value& v, std::map<std::string, T>& out, const ReadOptions& o) {
        const Object* obj = v.if_object();
        if (!obj) return detail::failure(errors::invalid_type(v, "a map"));
        out.clear();
        for (const Member& m : *obj) {
            T item{};
            auto r = Codec<T>::read(m.value, item, o);
            if (!r) return r;
            out.insert_or_assign(m.key, std::move(item));
        }
        return {};
    }
    static void write(Writer& w, const std::map<std::string, T>& x) {
        w.begin_object();
        for (const auto& [k, e] : x) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
};

template <>
struct Codec<Value> {
    static Status read(const Value& v, Value& out, const ReadOptions&) {
        out = v;
        return {};
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

template <>
struct Codec<Object> {
    static Status read(const Value& v, Object& out, const ReadOptions&) {
        if (const Object* o = v.if_object()) {
            out = *o;
            return {};
        }
        return detail::failure(errors::invalid_type(v, "a map"));
    }
    static void write(Writer& w, const Object& o) { w.object(o); }
};

template <>
struct Codec<Array> {
    static Status read(const Value& v, Array& out, const ReadOptions&) {
        if (const Array* a = v.if_array()) {
            out = *a;
            return {};
        }
        return detail::failure(errors::invalid_type(v, "a sequence"));
    }
    static void write(Writer& w, const Array& a) {
        w.begin_array();
        for (const Value& e : a) w.value(e);
        w.end_array();
    }
};

// ---- records ---------------------------------------------------------------------

// Whether a missing member is an error, keeps its value, or takes a given value.
enum class WhenMissing : std::uint8_t { inherit, required, keep, value };
// When the writer writes a member.
enum class WhenWriting : std::uint8_t { always, if_present, never };

template <class Owner, class M, class C>
class Field {
public:
    using member_type = M;

    Field(std::string_view name, M Owner::*member) : m_name(name), m_member(member) {
        if constexpr (detail::is_double_optional<M>::value) m_write = WhenWriting::if_present;
    }

    // A missing member is an error, also for an optional and in a record that
    // defaults missing members.
    [[nodiscard]] Field required() const {
        Field f = *this;
        f.m_missing = WhenMissing::required;
        return f;
    }
    // A missing member keeps the value it had before reading.
    [[nodiscard]] Field defaulted() const {
        Field f = *this;
        f.m_missing = WhenMissing::keep;
        return f;
    }
    // A missing member takes `v` (in the object and in the array form).
    template <class V>
    [[nodiscard]] Field missing(V&& v) const {
        Field f = *this;
        f.m_missing = WhenMissing::value;
        f.m_missing_value.emplace(std::forward<V>(v));
        return f;
    }
    // An optional that holds nothing is left out instead of written as null.
    [[nodiscard]] Field omit_if_absent() const {
        static_assert(detail::is_optional_v<M>, "omit_if_absent() is for optional members");
        Field f = *this;
        f.m_write = WhenWriting::if_present;
        return f;
    }
    // Read but never written (values that must not reach the file).
    [[nodiscard]] Field never_written() const {
        Field f = *this;
        f.m_write = WhenWriting::never;
        return f;
    }

    [[nodiscard]] std::string_view name() const { return m_name; }

    template <class T>
    Status read(const Value& v, T& out, const ReadOptions& o) const {
        return C::read(v, out.*m_member, o);
    }

    // `defaults`: the record defaults missing members. `positional`: reading the array form.
    template <class T>
    [[nodiscard]] bool on_missing(T& out, bool defaults, bool positional) const {
        switch (m_missing) {
            case WhenMissing::value: out.*m_member = *m_missing_value; return true;
            case WhenMissing::keep: return true;
            case WhenMissing::required: return false;
            case WhenMissing::inherit: break;
        }
        if (defaults) return true;
        if constexpr (detail::is_optional_v<M>) {
            if (!positional) {
                (out.*m_member).reset();
                return true;
            }
        }
        return false;
    }

    template <class T>
    void write_member(Writer& w, const T& x) const {
        if (m_write == WhenWriting::never) return;
        const M& value = x.*m_member;
        if constexpr (detail::is_optional_v<M>) {
            if (m_write == WhenWriting::if_present && !value.has_value()) return;
        }
        w.key(m_name);
        C::write(w, value);
    }

private:
    std::string_view m_name;
    M Owner::*m_member;
    WhenMissing m_missing = WhenMissing::inherit;
    WhenWriting m_write = WhenWriting::always;
    std::optional<M> m_missing_value;
};

template <class Owner, class M>
[[nodiscard]] Field<Owner, M, Codec<M>> field(std::string_view name, M Owner::*member) {
    return Field<Owner, M, Codec<M>>(name, member);
}

// A member read and written by the codec C instead of Codec<M>.
template <class C, class Owner, class M>
[[nodiscard]] Field<Owner, M, C> field_as(std::string_view name, M Owner::*member) {
    return Field<Owner, M, C>(name, member);
}

namespace detail {
std::string length_expectation(std::string_view expected, std::size_t count);
}

template <class T, class... F>
class Record {
public:
    static constexpr std::size_t N = sizeof...(F);

    Record(std::string_view name, F... fields)
        : m_name(name),
          m_expected("struct " + std::string(name)),
          m_length_expected(detail::length_expectation(m_expected, N)),
          m_fields(std::move(fields)...),
          m_names(std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name()...}; },
                             m_fields)) {}

    // Members the record does not know are errors ("unknown field `x`, expected ...").
    [[nodiscard]] Record refuse_unknown() const {
        Record r = *this;
        r.m_unknown = Unknown::refuse;
        return r;
    }
    [[nodiscard]] Record duplicates(Duplicates d) const {
        Record r = *this;
        r.m_duplicates = d;
        return r;
    }
    // Every member not marked required keeps its value when missing.
    [[nodiscard]] Record defaults_when_missing() const {
        Record r = *this;
        r.m_defaults = true;
        return r;
    }
    // Only the object form is accepted.
    [[nodiscard]] Record object_only() const {
        Record r = *this;
        r.m_positional = false;
        return r;
    }

    [[nodiscard]] std::string_view name() const { return m_name; }

    Status read(const Value& v, T& out, const ReadOptions& o) const {
        if (const Object* obj = v.if_object()) return read_members(*obj, out, o, std::nullopt);
        if (const Array* arr = v.if_array(); arr && m_positional) return read_positional(*arr, out, o);
        return detail::failure(errors::invalid_type(v, m_expected));
    }

    // Reads the members of `obj`; `skip` names a member that belongs to the
    // caller (the tag of a tagged variant).
    Status read_members(const Object& obj, T& out, const ReadOptions& o, std::optional<std::string_view> skip) const {
        const Duplicates dup = m_duplicates == Duplicates::inherit ? o.duplicates : m_duplicates;
        const auto& members = obj.members();
        constexpr std::size_t NONE = static_cast<std::size_t>(-1);
        std::array<bool, N> seen{};
        std::array<std::size_t, N> last{};
        if (dup == Duplicates::last_wins) {
            last.fill(NONE);
            std::size_t hint = 0;
            for (std::size_t j = 0; j < members.size(); ++j) {
                std::size_t i = find(members[j].key, hint);
                if (i != NONE) {
                    last[i] = j;
                    hint = i + 1;
                }
            }
        }
        std::size_t hint = 0;
        for (std::size_t j = 0; j < members.size(); ++j) {
            const Member& m = members[j];
            if (skip && m.key == *skip) continue;
            std::size_t i = find(m.key, hint);
            if (i == NONE) {
                if (m_unknown == Unknown::refuse) return detail::failure(errors::unknown_field(m.key, m_names));
                continue;
            }
            hint = i + 1;
            if (dup == Duplicates::last_wins) {
                if (last[i] != j) continue;
            } else if (seen[i]) {
                return detail::failure(errors::duplicate_field(m_names[i]));
            }
            seen[i] = true;
            auto r = READERS[i](*this, m.value, out, o);
            if (!r) return r;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && !MISSING[i](*this, out, false)) return detail::failure(errors::missing_field(m_names[i]));
        }
        return {};
    }

    void write(Writer& w, const T& x) const {
        w.begin_object();
        write_members(w, x);
        w.end_object();
    }

    void write_members(Writer& w, const T& x) const {
        std::apply([&](const auto&... f) { (f.write_member(w, x), ...); }, m_fields);
    }

private:
    using Reader = Status (*)(const Record&, const Value&, T&, const ReadOptions&);
    using MissingHandler = bool (*)(const Record&, T&, bool);

    template <std::size_t I>
    static Status read_one(const Record& r, const Value& v, T& out, const ReadOptions& o) {
        return std::get<I>(r.m_fields).read(v, out, o);
    }
    template <std::size_t I>
    static bool missing_one(const Record& r, T& out, bool positional) {
        return std::get<I>(r.m_fields).on_missing(out, r.m_defaults, positional);
    }
    template <std::size_t... I>
    static constexpr std::array<Reader, N> readers(std::index_sequence<I...>) {
        return {&read_one<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<MissingHandler, N> missing_handlers(std::index_sequence<I...>) {
        return {&missing_one<I>...};
    }
    static constexpr std::array<Reader, N> READERS = readers(std::make_index_sequence<N>{});
    static constexpr std::array<MissingHandler, N> MISSING = missing_handlers(std::make_index_sequence<N>{});

    // Documents mostly list members in declared order, so the member after the
    // previous match is tried first.
    [[nodiscard]] std::size_t find(std::string_view key, std::size_t hint) const {
        if (hint < N && m_names[hint] == key) return hint;
        for (std::size_t i = 0; i < N; ++i)
            if (m_names[i] == key) return i;
        return static_cast<std::size_t>(-1);
    }

    Status read_positional(const Array& arr, T& out, const ReadOptions& o) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (i < arr.size()) {
                auto r = READERS[i](*this, arr[i], out, o);
                if (!r) return r;
            } else if (!MISSING[i](*this, out, true)) {
                return detail::failure(errors::invalid_length(i, m_length_expected));
            }
        }
        if (arr.size() > N) return detail::failure(errors::invalid_length(arr.size(), "fewer elements in array"));
        return {};
    }

    std::string_view m_name;
    std::string m_expected;
    std::string m_length_expected;
    std::tuple<F...> m_fields;
    std::array<std::string_view, N> m_names;
    Unknown m_unknown = Unknown::skip;
    Duplicates m_duplicates = Duplicates::inherit;
    bool m_defaults = false;
    bool m_positional = true;
};

// A record named `name` (errors say "struct <name>") with members in the order
// they are written.
template <class T, class... F>
[[nodiscard]] Record<T, F...> record(std::string_view name, F... fields) {
    static_assert(std::is_default_constructible_v<T>, "records are read into T{}");
    return Record<T, F...>(name, std::move(fields)...);
}

// ---- enumerations ----------------------------------------------------------------

enum class TextUse : std::uint8_t { read_and_write, read_only };
// Marks an enumeration text accepted on reading but never written.
inline constexpr TextUse read_only = TextUse::read_only;

template <class E>
struct EnumText {
    std::string_view text;
    E value;
    TextUse use = TextUse::read_and_write;
};

template <class E>
class Enumeration {
public:
    explicit Enumeration(std::initializer_list<EnumText<E>> texts) : m_texts(texts) {
        for (const auto& t : m_texts) m_names.push_back(t.text);
    }

    Status read(const Value& v, E& out, const ReadOptions&) const {
        std::string_view text;
        const Value* content = nullptr;
        if (const std::string* s = v.if_string()) {
            text = *s;
        } else if (const Object* o = v.if_object()) {
            if (o->size() != 1) return detail::failure(errors::invalid_value("map", "map with a single key"));
            text = o->members()[0].key;
            content = &o->members()[0].value;
        } else {
            return detail::failure(errors::invalid_type(v, "string or map"));
        }
        for (const auto& t : m_texts) {
            if (t.text == text) {
                if (content && !content->is_null()) return detail::failure(errors::invalid_type(*content, "unit"));
                out = t.value;
                return {};
            }
        }
        return detail::failure(errors::unknown_variant(text, m_names));
    }

    void write(Writer& w, E x) const {
        for (const auto& t : m_texts) {
            if (t.value == x && t.use == TextUse::read_and_write) {
                w.string(t.text);
                return;
            }
        }
        w.null();  // a value outside the declared set has no text
    }

    // The text the writer uses for `x`, empty for a value outside the set.
    [[nodiscard]] std::string_view text(E x) const {
        for (const auto& t : m_texts)
            if (t.value == x && t.use == TextUse::read_and_write) return t.text;
        return {};
    }

private:
    std::vector<EnumText<E>> m_texts;
    std::vector<std::string_view> m_names;
};

// Texts in the order an unknown-variant error lists them.
template <class E>
[[nodiscard]] Enumeration<E> enumeration(std::initializer_list<EnumText<E>> texts) {
    return Enumeration<E>(texts);
}

// ---- transparent wrappers ----------------------------------------------------------

template <class T, class Owner, class M, class C>
class Transparent {
public:
    explicit Transparent(M Owner::*member) : m_member(member) {}
    Status read(const Value& v, T& out, const ReadOptions& o) const { return C::read(v, out.*m_member, o); }
    void write(Writer& w, const T& x) const { C::write(w, x.*m_member); }

private:
    M Owner::*m_member;
};

// T is read and written as its one member.
template <class T, class Owner, class M>
[[nodiscard]] Transparent<T, Owner, M, Codec<M>> transparent(M Owner::*member) {
    return Transparent<T, Owner, M, Codec<M>>(member);
}

// ---- variants ----------------------------------------------------------------------

template <class V>
class Untagged {
public:
    static constexpr std::size_t N = std::variant_size_v<V>;

    explicit Untagged(std::string_view name) : m_name(name) {}

    Status read(const Value& v, V& out, const ReadOptions& o) const { return try_from<0>(v, out, o); }

    void write(Writer& w, const V& x) const {
        std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::write(w, a); }, x);
    }

private:
    template <std::size_t I>
    Status try_from(const Value& v, V& out, const ReadOptions& o) const {
        if constexpr (I == N) {
            return detail::failure(errors::no_variant_matched(m_name));
        } else {
            using A = std::variant_alternative_t<I, V>;
            A a{};
            if (Codec<A>::read(v, a, o)) {
                out.template emplace<I>(std::move(a));
                return {};
            }
            return try_from<I + 1>(v, out, o);
        }
    }

    std::string_view m_name;
};

// A std::variant read by trying its alternatives in order; written as the held
// alternative alone. Errors say "data did not match any variant of untagged enum <name>".
template <class V>
[[nodiscard]] Untagged<V> untagged(std::string_view name) {
    return Untagged<V>(name);
}

template <class V>
class Tagged {
public:
    static constexpr std::size_t N = std::variant_size_v<V>;

    Tagged(std::string_view name, std::string_view tag_key, std::array<std::string_view, N> texts)
        : m_tag(tag_key), m_texts(texts), m_expected("internally tagged enum " + std::string(name)) {}

    [[nodiscard]] Tagged duplicates(Duplicates d) const {
        Tagged t = *this;
        t.m_duplicates = d;
        return t;
    }

    Status read(const Value& v, V& out, const ReadOptions& o) const {
        const Object* obj = v.if_object();
        if (!obj) return detail::failure(errors::invalid_type(v, m_expected));
        const Duplicates dup = m_duplicates == Duplicates::inherit ? o.duplicates : m_duplicates;
        const Value* tag_value = nullptr;
        for (const Member& m : *obj) {
            if (m.key != m_tag) continue;
            if (tag_value && dup == Duplicates::refuse) return detail::failure(errors::duplicate_field(m_tag));
            tag_value = &m.value;
        }
        if (!tag_value) return detail::failure(errors::missing_field(m_tag));
        const std::string* text = tag_value->if_string();
        if (!text) return detail::failure(errors::invalid_type(*tag_value, "variant identifier"));
        for (std::size_t i = 0; i < N; ++i)
            if (m_texts[i] == *text) return READERS[i](*this, *obj, out, o);
        return detail::failure(errors::unknown_variant(*text, m_texts));
    }

    void write(Writer& w, const V& x) const {
        w.begin_object();
        w.key(m_tag);
        w.string(m_texts[x.index()]);
        WRITERS[x.index()](w, x);
        w.end_object();
    }

private:
    using Reader = Status (*)(const Tagged&, const Object&, V&, const ReadOptions&);
    using MemberWriter = void (*)(Writer&, const V&);

    template <std::size_t I>
    static Status read_one(const Tagged& t, const Object& obj, V& out, const ReadOptions& o) {
        using A = std::variant_alternative_t<I, V>;
        A a{};
        auto r = Codec<A>::desc().read_members(obj, a, o, t.m_tag);
        if (!r) return r;
        out.template emplace<I>(std::move(a));
        return {};
    }
    template <std::size_t I>
    static void write_one(Writer& w, const V& x) {
        using A = std::variant_alternative_t<I, V>;
        Codec<A>::desc().write_members(w, std::get<I>(x));
    }
    template <std::size_t... I>
    static constexpr std::array<Reader, N> readers(std::index_sequence<I...>) {
        return {&read_one<I>...};
    }
    template <std::size_t... I>
    static constexpr std::array<MemberWriter, N> writers(std::index_sequence<I...>) {
        return {&write_one<I>...};
    }
    static constexpr std::array<Reader, N> READERS = readers(std::make_index_sequence<N>{});
    static constexpr std::array<MemberWriter, N> WRITERS = writers(std::make_index_sequence<N>{});

    std::string_view m_tag;
    std::array<std::string_view, N> m_texts;
    std::string m_expected;
    Duplicates m_duplicates = Duplicates::inherit;
};

// A std::variant of records written as one object whose member `tag_key` holds
// the alternative's text (one text per alternative, in the variant's order:
// tagged<V>("Name", "type", {"a", "b"})), followed by the record's own
// members. On reading the tag may stand anywhere in the object.
template <class V, std::size_t K>
[[nodiscard]] Tagged<V> tagged(std::string_view name, std::string_view tag_key, const std::string_view (&texts)[K]) {
    static_assert(K == std::variant_size_v<V>, "one text per alternative");
    std::array<std::string_view, K> a{};
    for (std::size_t i = 0; i < K; ++i) a[i] = texts[i];
    return Tagged<V>(name, tag_key, a);
}

// ---- codecs of described types ------------------------------------------------------

template <class T>
    requires Described<T>
struct Codec<T> {
    static const auto& desc() {
        static const auto d = describe(tag<T>{});
        return d;
    }
    static Status read(const Value& v, T& out, const ReadOptions& o) { return desc().read(v, out, o); }
    static void write(Writer& w, const T& x) { desc().write(w, x); }
};

// ---- entry points --------------------------------------------------------------------

// The text an enumeration value is written as (empty for a value outside its set).
template <class E>
    requires(std::is_enum_v<E> && Described<E>)
[[nodiscard]] std::string_view enum_text(E x) {
    return Codec<E>::desc().text(x);
}

// Reads into an existing value: members missing with a kept default keep what
// `out` holds. On an error `out` is left as it was.
template <class T>
Status read_into(const Value& v, T& out, const ReadOptions& o = {}) {
    T copy = out;
    auto r = Codec<T>::read(v, copy, o);
    if (r) out = std::move(copy);
    return r;
}

template <class T>
[[nodiscard]] Result<T> read(const Value& v, const ReadOptions& o = {}) {
    T out{};
    auto r = Codec<T>::read(v, out, o);
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

// Parses `text` and reads it as T. Syntax errors have code SYNTAX_ERROR, data
// errors DATA_ERROR.
template <class T>
[[nodiscard]] Result<T> parse(std::string_view text, const ReadOptions& o = {}) {
    auto v = parse(text);
    if (!v) return std::unexpected(std::move(v).error());
    return read<T>(*v, o);
}

// Reads the member `key` of the object `v` as T. A missing member is "missing
// field `key`" unless T is an optional; a repeated one follows `o.duplicates`.
template <class T>
[[nodiscard]] Result<T> read_member(const Value& v, std::string_view key, const ReadOptions& o = {}) {
    const Object* obj = v.if_object();
    if (!obj) return std::unexpected(errors::invalid_type(v, "a map"));
    if (o.duplicates == Duplicates::refuse && obj->count(key) > 1)
        return std::unexpected(errors::duplicate_field(key));
    const Value* m = obj->find(key);
    if (!m) {
        if constexpr (detail::is_optional_v<T>)
            return T{};
        else
            return std::unexpected(errors::missing_field(key));
    }
    return read<T>(*m, o);
}

template <class T>
[[nodiscard]] std::string write(const T& x, WriteOptions options = {}) {
    Writer w(options);
    Codec<T>::write(w, x);
    return w.take();
}

template <class T>
[[nodiscard]] std::string write_pretty(const T& x, KeyOrder key_order = KeyOrder::sorted) {
    return write(x, WriteOptions{Style::pretty, key_order});
}

// The value tree of what write() would produce.
template <class T>
[[nodiscard]] Value to_value(const T& x) {
    auto v = parse(write(x, WriteOptions{Style::compact, KeyOrder::as_is}));
    return v ? std::move(*v) : Value();
}

}  // namespace vk::json
