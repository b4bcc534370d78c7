// Typed records: fields declared once per record give its reader (from text or a generic value, with
// the typed-reader messages) and its writer (declared key order and skip rules).
//
// Declaring a record. Next to the struct, in its namespace, define (found by argument lookup):
//
//     struct Point { int32_t x = 0; int32_t y = 0; bool pinned = false; std::optional<std::string> note; };
//     constexpr auto json_describe(json::Tag<Point>) {
//         return json::record<Point>("struct Point",
//             json::field("x", &Point::x),                          // required, always written
//             json::field("y", &Point::y),
//             json::field("pinned", &Point::pinned, json::skip_false),  // missing -> false, written when true
//             json::field("note", &Point::note));                   // optional: null/missing -> absent,
//     }                                                             // written when present
//
// Field flags (combine with |):
//   defaulted      missing key keeps the member's default (its initializer in T{}); otherwise a
//                  non-optional member is required ("missing field `k`")
//   skip_empty     defaulted, and not written when empty() (lists, maps, strings)
//   skip_false     defaulted, and not written when false (bool)
//   skip_null      defaulted, and not written when null (nlohmann::json members)
//   null_default   null reads as the default instead of a type error (non-optional members)
//   write_null     std::optional member written as null when absent (instead of left out)
// A skip predicate can be given too: json::field("n", &T::n, json::defaulted, +[](const int& v) { return v == 0; }).
// std::optional<X> members are optional: missing or null reads as absent, absent is not written.
//
// Keys and variant names are written as declared, so they may hold no '"', '\\' or control
// characters (a constant-evaluation error otherwise).
// Record options: .deny_unknown() refuses unknown keys ("unknown field `k`, expected one of ...");
// by default they are skipped (their value is still checked). .rest(&T::extra) collects unknown
// members into an nlohmann::json object and writes them back after the declared fields.
// Enumerations:  constexpr auto json_describe(json::Tag<Color>) {
//                    return json::enumeration<Color>("enum Color", {{"red", Color::red}, {"blue", Color::blue}}); }
// Supported member types: std::string, bool, uint8_t, uint32_t, uint64_t, int32_t, int64_t, double,
// std::optional, std::vector, std::map<std::string, V> (written in byte order), std::pair/tuple
// (as arrays), nlohmann::json (passed through), described records and enumerations; other types
// specialise json::Codec<T> with `expecting` and read(Source&, T&) / write(Writer&, const T&)
// templates. read fills a default-constructed T from a TextSource or a ValueSource (peek_kind,
// try_null, read_string, read_bool, read_number, read_object, read_array, read_json, skip,
// fail, fail_type); write uses the Writer calls (object_begin, member, string, ...).
//
// Reading rules: a record is a JSON object, or (tolerated) an array of its fields in declared order.
// Keys compare byte for byte. From text a repeated key fails ("duplicate field `k`"); from a
// generic value (keys byte-ordered, last duplicate kept) it cannot occur. Required members are
// checked after the object, in declared order. Integers are read by width and sign; a fraction or
// 1.0 is refused. From text every message ends " at line L column C" (byte columns from 1).
// Arrays and objects nested 128 or more levels are refused. Trailing text fails ("trailing characters").
//
// Entry points (text and bytes are read alike; strings must be UTF-8):
//                from_text<T>(text)   from_value<T>(value)   to_text(v)   to_pretty_text(v)
//                to_value(v)          write_text(out, v)
// Generic values: parse(text) -> nlohmann::json (read.hpp), dump(value), dump_pretty(value) (write.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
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

#include <nlohmann/json.hpp>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace pellumbrax::json {

// ---------------------------------------------------------------------------------------------
// Message texts of the typed reader

// "invalid value: integer `300`, expected u8"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length 2, expected struct Card with 15 elements"
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, `c`" / "expected `a` or `b`" / "there are no fields"
std::string unknown_field(std::string_view key, const std::string_view* names, size_t count);
std::string unknown_variant(std::string_view name, const std::string_view* names, size_t count);

// ---------------------------------------------------------------------------------------------
// Declarations

template <class T>
struct Tag {};

enum Flags : uint32_t {
    none = 0,
    defaulted = 1,
    skip_empty = 2 | defaulted,
    skip_false = 4 | defaulted,
    skip_null = 8 | defaulted,
    null_default = 16,
    write_null = 32,
};
constexpr Flags operator|(Flags a, Flags b) { return static_cast<Flags>(static_cast<uint32_t>(a) | b); }

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Flags flags = none;
    bool (*skip_if)(const M&) = nullptr;

    constexpr bool required() const { return !is_optional<M>::value && !(flags & defaulted); }
};

namespace detail {
// Declared keys and variant names are written without escaping, so they must need none.
constexpr std::string_view plain(std::string_view name) {
    for (const char c : name)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw Bug("declared JSON name needs escaping");
    return name;
}
}  // namespace detail

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Flags flags = none) {
    return {detail::plain(key), member, flags, nullptr};
}

// A member left out when skip_if(value) holds; a missing key keeps its default.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Flags flags, bool (*skip_if)(const M&)) {
    return {detail::plain(key), member, flags | defaulted, skip_if};
}

template <class T, class... F>
struct Record {
    std::string_view expecting;  // "struct Card"
    std::tuple<F...> fields;
    bool deny = false;
    nlohmann::json T::*rest_member = nullptr;

    static constexpr size_t size = sizeof...(F);
    constexpr Record deny_unknown() const {
        Record r = *this;
        r.deny = true;
        return r;
    }
    constexpr Record rest(nlohmann::json T::*m) const {
        Record r = *this;
        r.rest_member = m;
        return r;
    }
    constexpr std::array<std::string_view, sizeof...(F)> keys() const {
        return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; },
                          fields);
    }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view expecting, F... fields) {
    return {expecting, std::tuple<F...>{fields...}};
}

template <class E, size_t N>
struct Enumeration {
    std::string_view expecting;
    std::array<std::string_view, N> names;
    std::array<E, N> values;
};

template <class E, size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view expecting, const std::pair<std::string_view, E> (&v)[N]) {
    Enumeration<E, N> e{expecting, {}, {}};
    for (size_t i = 0; i < N; ++i) e.names[i] = detail::plain(v[i].first), e.values[i] = v[i].second;
    return e;
}

template <class T>
concept Described = requires { json_describe(Tag<T>{}); };

// ---------------------------------------------------------------------------------------------
// Codecs: read(Source&, T& out) reads into a default-constructed out; write(W&, const T&).

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view expecting = "a string";
    template <class S>
    static void read(S& s, std::string& out) { s.read_string(out, expecting); }
    template <class W>
    static void write(W& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::string_view> {  // write only
    template <class W>
    static void write(W& w, std::string_view v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expecting = "a boolean";
    template <class S>
    static void read(S& s, bool& out) { out = s.read_bool(expecting); }
    template <class W>
    static void write(W& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    static constexpr std::string_view expecting = detail::integer_name<I>();
    template <class S>
    static void read(S& s, I& out) {
        const Number n = s.read_number(expecting);
        if (n.type == Number::floating) s.fail(invalid_type(describe(n), expecting));
        using L = std::numeric_limits<I>;
        if (n.type == Number::unsigned_integer) {
            if (n.u > static_cast<uint64_t>(L::max())) s.fail(invalid_value(describe(n), expecting));
            out = static_cast<I>(n.u);
        } else {
            if constexpr (std::is_unsigned_v<I>) {
                if (n.i != 0) s.fail(invalid_value(describe(n), expecting));
                out = 0;
            } else {
                if (n.i < static_cast<int64_t>(L::min())) s.fail(invalid_value(describe(n), expecting));
                out = static_cast<I>(n.i);
            }
        }
    }
    template <class W>
    static void write(W& w, I v) {
        if constexpr (std::is_unsigned_v<I>) w.unsigned_integer(v);
        else w.signed_integer(v);
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expecting = "f64";
    template <class S>
    static void read(S& s, double& out) {
        const Number n = s.read_number(expecting);
        out = n.type == Number::floating ? n.f
              : n.type == Number::unsigned_integer ? static_cast<double>(n.u)
                                                   : static_cast<double>(n.i);
    }
    template <class W>
    static void write(W& w, double v) { w.floating(v); }
};

template <>
struct Codec<nlohmann::json> {
    static constexpr std::string_view expecting = "any valid JSON value";
    template <class S>
    static void read(S& s, nlohmann::json& out) { out = s.read_json(); }
    template <class W>
    static void write(W& w, const nlohmann::json& v) { w.json(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view expecting = Codec<T>::expecting;
    template <class S>
    static void read(S& s, std::optional<T>& out) {
        if (s.try_null()) return out.reset();
        Codec<T>::read(s, out.emplace());
    }
    template <class W>
    static void write(W& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expecting = "a sequence";
    template <class S>
    static void read(S& s, std::vector<T>& out) {
        s.read_array(expecting, [&](size_t, auto& sub) { Codec<T>::read(sub, out.emplace_back()); });
    }
    template <class W>
    static void write(W& w, const std::vector<T>& v) {
        w.array_begin();
        for (const auto& e : v) {
            w.element();
            Codec<T>::write(w, e);
        }
        w.array_end();
    }
};

// Keys in byte-wise order; a repeated key keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
    static constexpr std::string_view expecting = "a map";
    template <class S>
    static void read(S& s, std::map<std::string, V>& out) {
        s.read_object(expecting, [&](std::string_view key, auto& sub) {
            V value{};
            std::string k(key);  // the key view does not outlive the value's reading
            Codec<V>::read(sub, value);
            out.insert_or_assign(std::move(k), std::move(value));
        });
    }
    template <class W>
    static void write(W& w, const std::map<std::string, V>& m) {
        w.object_begin();
        for (const auto& [k, v] : m) {
            w.member(k);
            Codec<V>::write(w, v);
        }
        w.object_end();
    }
};

// Tuples and pairs are arrays of their elements.
template <class... E>
struct Codec<std::tuple<E...>> {
    static constexpr std::string_view expecting = "a tuple";
    template <class S>
    static void read(S& s, std::tuple<E...>& out) {
        size_t count = 0;
        s.read_array(expecting, [&](size_t i, auto& sub) {
            count = i + 1;
            if (i >= sizeof...(E)) return sub.skip();
            read_at(sub, out, i, std::index_sequence_for<E...>{});
        });
        if (count != sizeof...(E))
            s.fail(invalid_length(count, "a tuple of size " + std::to_string(sizeof...(E))));
    }
    template <class W>
    static void write(W& w, const std::tuple<E...>& t) {
        w.array_begin();
        std::apply([&](const auto&... e) { ((w.element(), Codec<std::decay_t<decltype(e)>>::write(w, e)), ...); }, t);
        w.array_end();
    }

private:
    template <class S, size_t... I>
    static void read_at(S& s, std::tuple<E...>& out, size_t i, std::index_sequence<I...>) {
        ((i == I ? (Codec<E>::read(s, std::get<I>(out)), 0) : 0), ...);
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static constexpr std::string_view expecting = "a tuple";
    template <class S>
    static void read(S& s, std::pair<A, B>& out) {
        std::tuple<A, B> t;
        Codec<std::tuple<A, B>>::read(s, t);
        out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    }
    template <class W>
    static void write(W& w, const std::pair<A, B>& p) {
        w.array_begin();
        w.element();
        Codec<A>::write(w, p.first);
        w.element();
        Codec<B>::write(w, p.second);
        w.array_end();
    }
};

// Enumerations: a string naming the variant, or a one-key object {"name": null}.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && Described<E>>> {
    static constexpr auto desc = json_describe(Tag<E>{});
    static constexpr std::string_view expecting = desc.expecting;

    template <class S>
    static void read(S& s, E& out) {
        const Kind k = s.peek_kind();
        std::string name;
        if (k == Kind::string) {
            s.read_string(name, expecting);
            out = lookup(s, name);
        } else if (k == Kind::object) {
            if constexpr (!S::from_text) {
                // A generic value's members are all known: their number is checked before any name.
                size_t members = 0;
                s.read_object(expecting, [&](std::string_view, auto&) { ++members; });
                if (members != 1) s.fail("invalid value: map, expected map with a single key");
            }
            size_t count = 0;
            s.read_object(expecting, [&](std::string_view key, auto& sub) {
                if (++count > 1) sub.fail("invalid value: map, expected map with a single key");
                name.assign(key);
                out = lookup(sub, name);
                if (!sub.try_null()) sub.fail_type("unit");
            });
            if (count != 1) s.fail("invalid value: map, expected map with a single key");
        } else {
            s.fail_type(expecting);
        }
    }
    template <class W>
    static void write(W& w, E v) { w.declared_string(name_of(v)); }

    static std::string_view name_of(E v) {
        for (size_t i = 0; i < desc.values.size(); ++i)
            if (desc.values[i] == v) return desc.names[i];
        throw Bug("serializable Pellumbrax data");
    }

private:
    template <class S>
    static E lookup(S& s, std::string_view name) {
        for (size_t i = 0; i < desc.names.size(); ++i)
            if (desc.names[i] == name) return desc.values[i];
        s.fail(unknown_variant(name, desc.names.data(), desc.names.size()));
    }
};

namespace detail {
template <class S, class T, class M>
void read_field(S& s, T& out, const Field<T, M>& f) {
    M& m = out.*f.member;
    if constexpr (is_optional<M>::value) {
        if (s.try_null()) return m.reset();
        Codec<typename M::value_type>::read(s, m.emplace());
    } else {
        if ((f.flags & null_default) && s.try_null()) {
            m = M{};
            return;
        }
        Codec<M>::read(s, m);
    }
}

template <class W, class T, class M>
void write_field(W& w, const T& in, const Field<T, M>& f) {
    const M& m = in.*f.member;
    if constexpr (is_optional<M>::value) {
        if (!m) {
            if (f.flags & write_null) {
                w.declared_member(f.key);
                w.null();
            }
            return;
        }
        w.declared_member(f.key);
        Codec<typename M::value_type>::write(w, *m);
    } else {
        if constexpr (std::is_same_v<M, bool>) {
            if ((f.flags & skip_false & ~defaulted) && !m) return;
        }
        if constexpr (std::is_same_v<M, nlohmann::json>) {
            if ((f.flags & skip_null & ~defaulted) && m.is_null()) return;
            if ((f.flags & skip_empty & ~defaulted) && m.empty()) return;
        } else if constexpr (requires { m.empty(); }) {
            if ((f.flags & skip_empty & ~defaulted) && m.empty()) return;
        }
        if (f.skip_if && f.skip_if(m)) return;
        w.declared_member(f.key);
        Codec<M>::write(w, m);
    }
}
}  // namespace detail

// Described records.
template <class T>
struct Codec<T, std::enable_if_t<std::is_class_v<T> && Described<T>>> {
    static constexpr auto desc = json_describe(Tag<T>{});
    static constexpr size_t N = decltype(desc)::size;
    static constexpr auto keys = desc.keys();
    static constexpr std::string_view expecting = desc.expecting;

    template <class S>
    static void read(S& s, T& out) {
        const Kind k = s.peek_kind();
        if (k == Kind::object) read_members(s, out);
        else if (k == Kind::array) read_positional(s, out);
        else s.fail_type(expecting);
    }

    template <class W>
    static void write(W& w, const T& in) {
        w.object_begin();
        std::apply([&](const auto&... f) { (detail::write_field(w, in, f), ...); }, desc.fields);
        if constexpr (desc.rest_member != nullptr) {
            const nlohmann::json& rest = in.*desc.rest_member;
            if (rest.is_object())
                for (const auto& [k, v] : rest.items()) {
                    w.member(k);
                    w.json(v);
                }
        }
        w.object_end();
    }

private:
    template <class S, size_t I>
    static void read_one(S& s, T& out) {
        detail::read_field(s, out, std::get<I>(desc.fields));
    }
    template <class S>
    static void read_index(S& s, T& out, size_t i) {
        static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
            return std::array<void (*)(S&, T&), N>{&read_one<S, I>...};
        }(std::make_index_sequence<N>{});
        table[i](s, out);
    }
    static constexpr size_t find(std::string_view key) {
        for (size_t i = 0; i < N; ++i)
            if (keys[i] == key) return i;
        return N;
    }
    static constexpr std::array<bool, N> required = [] {
        std::array<bool, N> r{};
        size_t i = 0;
        std::apply([&](const auto&... f) { ((r[i++] = f.required()), ...); }, desc.fields);
        return r;
    }();

    template <class S>
    static void read_members(S& s, T& out) {
        std::bitset<N> seen;
        s.read_object(expecting, [&](std::string_view key, auto& sub) {
            const size_t i = find(key);
            if (i == N) {
                if constexpr (desc.rest_member != nullptr) {
                    std::string k(key);
                    (out.*desc.rest_member)[k] = sub.read_json();
                    return;
                }
                if (desc.deny) sub.fail_key(unknown_field(key, keys.data(), N));
                return sub.skip();
            }
            if constexpr (S::from_text) {
                if (seen[i]) sub.fail_key(duplicate_field(key));
            }
            seen[i] = true;
            read_index(sub, out, i);
        });
        for (size_t i = 0; i < N; ++i)
            if (required[i] && !seen[i]) s.fail(missing_field(keys[i]));
    }

    template <class S>
    static void read_positional(S& s, T& out) {
        size_t count = 0;
        s.read_array(expecting, [&](size_t i, auto& sub) {
            count = i + 1;
            if (i < N) read_index(sub, out, i);
            else sub.skip();
        });
        if (count > N) s.fail(invalid_length(count, "fewer elements in array"));
        for (size_t i = count; i < N; ++i)
            if (required[i])
                s.fail(invalid_length(i, std::string(expecting) + " with " + std::to_string(N) + " elements"));
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a T from JSON text or bytes (the two are checked alike: UTF-8, depth, trailing text).
template <class T>
T from_text(std::string_view text) {
    TextSource s(text);
    T out{};
    Codec<T>::read(s, out);
    s.finish();
    return out;
}

// Reads a T from a generic value.
template <class T>
T from_value(const nlohmann::json& value) {
    ValueSource s(value);
    T out{};
    Codec<T>::read(s, out);
    return out;
}

// Appends the JSON text of v to out (compact when indent is 0).
template <class T, class Out>
void write_text(Out& out, const T& v, int indent = 0) {
    if constexpr (std::is_same_v<Out, std::string>) {
        StringOutput direct(out);
        Writer<StringOutput> w(direct, indent);
        Codec<T>::write(w, v);
    } else {
        Writer<Out> w(out, indent);
        Codec<T>::write(w, v);
    }
}

template <class T>
std::string to_text(const T& v) {
    std::string out;
    write_text(out, v);
    return out;
}

// Two-space layout; nothing follows the outermost closing bracket.
template <class T>
std::string to_pretty_text(const T& v, int indent = 2) {
    std::string out;
    write_text(out, v, indent);
    return out;
}

template <class T>
nlohmann::json to_value(const T& v) {
    ValueWriter w;
    Codec<T>::write(w, v);
    return w.take();
}

// ---------------------------------------------------------------------------------------------
// Variants tagged by one member ("type", "action"): the pieces their codecs share.

// Reads one alternative through its own declaration; a failure is reported at `s`.
template <class V, class S>
V read_alternative(S& s, const nlohmann::json& value) {
    try {
        return from_value<V>(value);
    } catch (const ReadError& e) {
        s.fail(e.reason());
    }
}

// Reads the next value, a tagged one, into a generic value. From text its members are taken one
// by one, so that a key given twice (the tag's included) is refused where it stands, as a record
// read from text refuses it; the generic value alone would keep the last.
template <class S>
nlohmann::json read_tagged(S& s) {
    if constexpr (S::from_text) {
        if (s.peek_kind() == Kind::object) {
            nlohmann::json value = nlohmann::json::object();
            auto& members = value.get_ref<nlohmann::json::object_t&>();
            s.read_object({}, [&](std::string_view key, auto& sub) {
                std::string k(key);  // the key view does not outlive the value's reading
                if (members.count(k) != 0) sub.fail_key(duplicate_field(k));
                members.emplace(std::move(k), sub.read_json());
            });
            return value;
        }
    }
    return s.read_json();
}

// Splits the next value, a tagged one given either as an object holding `key` (the rest keeps the
// other members; the tag too unless `drop_tag`) or as an array whose first element is the tag.
struct TaggedParts {
    nlohmann::json tag;
    nlohmann::json rest;
};
template <class S>
TaggedParts tagged_parts(S& s, std::string_view key, std::string_view tuple_name, bool drop_tag) {
    nlohmann::json value = read_tagged(s);
    TaggedParts parts;
    if (value.is_object()) {
        const auto found = value.find(key);
        if (found == value.end()) s.fail(missing_field(key));
        parts.tag = *found;
        if (drop_tag) value.erase(found);
        parts.rest = std::move(value);
    } else {
        if (value.empty()) s.fail(invalid_length(0, tuple_name));
        parts.tag = value[0];
        parts.rest = nlohmann::json(value.begin() + 1, value.end());
    }
    return parts;
}

// Writes the alternative held as an object: `key` with names[index] first, then its fields.
template <class W, class... V, size_t N>
void write_tagged(W& w, std::string_view key, const std::array<std::string_view, N>& names,
                  const std::variant<V...>& value) {
    static_assert(N == sizeof...(V), "one name per alternative");
    w.object_begin();
    w.declared_member(key);
    w.declared_string(names[value.index()]);
    std::visit(
        [&](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            std::apply([&](const auto&... f) { (detail::write_field(w, alternative, f), ...); },
                       json_describe(Tag<A>{}).fields);
        },
        value);
    w.object_end();
}

}  // namespace pellumbrax::json
