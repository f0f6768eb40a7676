#pragma once

// Typed reading of JSON on two paths: straight from the text (streaming), or from a parsed
// Value that holds part of a text whose type was not known yet. Every readable type T has a
// specialisation of Wire<T> with
//   static Read<T> text(TextReader&);   // the value starts at the next non-blank byte
//   static Read<T> value(const Value&);
// Records describe their fields in RecordInfo<T>, unit enumerations their names in
// EnumInfo<E>, tagged unions their members in UnionInfo<U>; the generic readers below do the
// rest, including the exact error texts and where errors are positioned:
// - syntax errors where the text went wrong;
// - scalar errors (type, range, unknown name) just after the scalar, or at the opening
//   bracket of an array or object met where a scalar was expected;
// - every other error where it leaves the innermost container read from the text.

#include <array>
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

#include "korvane/wire/base64.hpp"
#include "korvane/wire/describe.hpp"
#include "korvane/wire/json_value.hpp"
#include "korvane/wire/read_error.hpp"
#include "korvane/wire/text_reader.hpp"

namespace korvane::wire {

template <class T>
struct Wire;

// A member name from its tag: capital at the start and after each underscore, underscores
// removed (member_joined -> MemberJoined).
std::string member_name(std::string_view tag);

// ---------------------------------------------------------------------------------------
// Entry points

// Reads a complete JSON text holding one value of type T, with only whitespace around it.
template <class T>
Read<T> read_text(std::string_view text) {
  TextReader r(text);
  auto v = Wire<T>::text(r);
  if (!v) return std::unexpected(r.fix(std::move(v.error())));
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

// Reads a value of type T from a parsed value; errors carry no position.
template <class T>
Read<T> read_value(const Value& v) {
  return Wire<T>::value(v);
}

// ---------------------------------------------------------------------------------------
// Small helpers

namespace detail {

template <std::size_t N, class F>
decltype(auto) with_index(std::size_t i, F&& f) {
  using R = decltype(f(std::integral_constant<std::size_t, 0>{}));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    std::optional<R> out;
    ((i == I ? (out.emplace(f(std::integral_constant<std::size_t, I>{})), true) : false) || ...);
    return std::move(*out);
  }(std::make_index_sequence<N>{});
}

template <std::size_t N>
constexpr std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return N;
}

// Tag names given in a message, in member order.
template <std::size_t N>
std::string unknown_name(std::string_view name, const std::array<std::string_view, N>& names) {
  return unknown_variant(name, names.data(), N);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Integers, booleans, texts, bytes

template <class I>
struct IntegerWire {
  static constexpr std::string_view width() {
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else return "i64";
  }

  static Read<I> from_u64(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail(invalid_value(describe_u64(n), width()));
    return static_cast<I>(n);
  }
  static Read<I> from_i64(std::int64_t n) {
    if constexpr (std::is_signed_v<I>) return static_cast<I>(n);
    else return fail(invalid_value(describe_i64(n), width()));
  }

  static Read<I> text(TextReader& r) {
    int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.invalid_type_here(width()));
    auto n = r.parse_number();
    if (!n) return std::unexpected(n.error());
    Read<I> out = n->kind == Number::Kind::U64   ? from_u64(n->u)
                  : n->kind == Number::Kind::I64 ? from_i64(n->i)
                                                 : fail(invalid_type(describe_f64(n->f), width()));
    if (!out) return std::unexpected(r.fix(std::move(out.error())));
    return out;
  }
  static Read<I> value(const Value& v) {
    if (v.is_u64()) return from_u64(v.as_u64());
    if (v.is_i64()) return from_i64(v.as_i64());
    return fail(invalid_type(describe(v), width()));
  }
};

template <>
struct Wire<std::uint64_t> : IntegerWire<std::uint64_t> {};
template <>
struct Wire<std::uint32_t> : IntegerWire<std::uint32_t> {};
template <>
struct Wire<std::uint16_t> : IntegerWire<std::uint16_t> {};
template <>
struct Wire<std::int64_t> : IntegerWire<std::int64_t> {};

template <>
struct Wire<bool> {
  static Read<bool> text(TextReader& r) {
    int c = r.peek_ws();
    if (c == 't' || c == 'f') return r.parse_bool();
    return std::unexpected(r.invalid_type_here("a boolean"));
  }
  static Read<bool> value(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return fail(invalid_type(describe(v), "a boolean"));
  }
};

template <>
struct Wire<std::string> {
  static Read<std::string> text(TextReader& r) {
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("a string"));
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }
  static Read<std::string> value(const Value& v) {
    if (v.is_string()) return v.as_string();
    return fail(invalid_type(describe(v), "a string"));
  }
};

// A value read as `From` and then converted: Convert::convert(From) -> Read<T>. A conversion
// error carries no position, so it is positioned where the enclosing container is left.
template <class T, class From, class Convert>
struct ConvertedWire {
  static Read<T> text(TextReader& r) {
    auto v = Wire<From>::text(r);
    if (!v) return std::unexpected(v.error());
    return Convert::convert(std::move(*v));
  }
  static Read<T> value(const Value& v) {
    auto x = Wire<From>::value(v);
    if (!x) return std::unexpected(x.error());
    return Convert::convert(std::move(*x));
  }
};

// A text checked after it was read (base64, a colour, an emoji).
template <class T, class Check>
using CheckedTextWire = ConvertedWire<T, std::string, Check>;

struct Base64Check {
  static Read<Bytes> convert(const std::string& s) {
    auto b = base64_decode(s);
    if (!b) return fail(std::move(b.error()));
    return std::move(*b);
  }
};

// Byte strings travel as standard base64 texts.
template <>
struct Wire<Bytes> : CheckedTextWire<Bytes, Base64Check> {};

template <class T>
struct Wire<std::optional<T>> {
  static Read<std::optional<T>> text(TextReader& r) {
    if (r.peek_ws() == 'n') {
      if (auto n = r.parse_null(); !n) return std::unexpected(n.error());
      return std::optional<T>{};
    }
    auto v = Wire<T>::text(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static Read<std::optional<T>> value(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Wire<T>::value(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
struct Wire<std::vector<T>> {
  static Read<std::vector<T>> text(TextReader& r) {
    if (r.peek_ws() != '[') return std::unexpected(r.invalid_type_here("a sequence"));
    if (auto d = r.enter(); !d) return std::unexpected(d.error());
    r.bump();
    std::vector<T> out;
    bool first = true;
    for (;;) {
      auto more = r.seq_next(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = Wire<T>::text(r);
      if (!item) return std::unexpected(r.exit_with(std::move(item.error()), ']'));
      out.push_back(std::move(*item));
    }
    r.bump();
    r.leave();
    return out;
  }
  static Read<std::vector<T>> value(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
      auto x = Wire<T>::value(item);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
};

// A parsed value read as it stands (any JSON).
template <>
struct Wire<Value> {
  static Read<Value> text(TextReader& r) { return r.parse_value(); }
  static Read<Value> value(const Value& v) { return v; }
};

// ---------------------------------------------------------------------------------------
// Unit enumerations: EnumInfo<E> has `names`, the JSON names in member order (the index of a
// name is the enumerator's value).

template <class E>
struct EnumInfo;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumInfo<E>::names; };

template <WireEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumInfo<E>::names[static_cast<std::size_t>(e)];
}

// The member named `name`, or the unknown-name error.
template <WireEnum E>
Read<E> enum_from_name(std::string_view name) {
  constexpr auto& names = EnumInfo<E>::names;
  std::size_t i = detail::find_name(names, name);
  if (i == names.size()) return fail(detail::unknown_name(name, names));
  return static_cast<E>(i);
}

namespace detail {

// The enumeration form on the text path: "name" or {"name": null}. `pick` maps the name to
// a result (an unknown name is its error, positioned just after the name).
template <class R, class Pick>
Read<R> text_enum_form(TextReader& r, Pick pick) {
  int c = r.peek_ws();
  if (c == '"') {
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    auto out = pick(*s);
    if (!out) return std::unexpected(r.fix(std::move(out.error())));
    return out;
  }
  if (c != '{') {
    return std::unexpected(c == TextReader::kEof ? r.peek_error("EOF while parsing a value")
                                                 : r.peek_error("expected value"));
  }
  if (auto d = r.enter(); !d) return std::unexpected(d.error());
  r.bump();
  c = r.peek_ws();
  if (c == '}') return std::unexpected(r.peek_error("expected value"));
  if (c == TextReader::kEof) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(r.peek_error("key must be a string"));
  auto key = r.parse_string();
  if (!key) return std::unexpected(key.error());
  auto out = pick(*key);
  if (!out) return std::unexpected(r.fix(std::move(out.error())));
  if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
  if (r.peek_ws() == 'n') {
    if (auto n = r.parse_null(); !n) return std::unexpected(n.error());
  } else {
    return std::unexpected(r.invalid_type_here("unit"));
  }
  c = r.peek_ws();
  if (c == TextReader::kEof) return std::unexpected(r.peek_error("EOF while parsing an object"));
  if (c != '}') return std::unexpected(r.peek_error("expected value"));
  r.bump();
  r.leave();
  return out;
}

// The enumeration form on the value path: "name", {"name": null} or {"name": {}}.
template <class R, class Pick>
Read<R> value_enum_form(const Value& v, Pick pick) {
  if (v.is_string()) return pick(v.as_string());
  if (!v.is_object()) return fail(invalid_type(describe(v), "string or map"));
  const auto& entries = v.as_object();
  if (entries.size() != 1) return fail(invalid_value("map", "map with a single key"));
  auto out = pick(entries[0].first);
  if (!out) return out;
  const Value& unit = entries[0].second;
  if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty())) {
    return fail(invalid_type(describe(unit), "unit"));
  }
  return out;
}

}  // namespace detail

template <WireEnum E>
struct Wire<E> {
  static Read<E> text(TextReader& r) {
    return detail::text_enum_form<E>(r, [](std::string_view n) { return enum_from_name<E>(n); });
  }
  static Read<E> value(const Value& v) {
    return detail::value_enum_form<E>(v, [](std::string_view n) { return enum_from_name<E>(n); });
  }
};

// A map keyed by an enumeration's names (kept in member order; a repeated key overwrites).
template <WireEnum K, class V>
struct Wire<std::map<K, V>> {
  static Read<std::map<K, V>> text(TextReader& r) {
    if (r.peek_ws() != '{') return std::unexpected(r.invalid_type_here("a map"));
    if (auto d = r.enter(); !d) return std::unexpected(d.error());
    r.bump();
    std::map<K, V> out;
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.map_next_key(first, key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto k = enum_from_name<K>(key);
      if (!k) return std::unexpected(r.fix(std::move(k.error())));
      if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
      auto v = Wire<V>::text(r);
      if (!v) return std::unexpected(r.exit_with(std::move(v.error()), '}'));
      out.insert_or_assign(*k, std::move(*v));
    }
    r.bump();
    r.leave();
    return out;
  }
  static Read<std::map<K, V>> value(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(describe(v), "a map"));
    std::map<K, V> out;
    for (const auto& [key, item] : v.as_object()) {
      auto k = enum_from_name<K>(key);
      if (!k) return std::unexpected(k.error());
      auto x = Wire<V>::value(item);
      if (!x) return std::unexpected(x.error());
      out.insert_or_assign(*k, std::move(*x));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t {
  required,            // absent: "missing field"
  optional,            // absent: none; positional element must be there (null gives none)
  defaulted,           // absent: the member's initial value; may be left out at the end
  optional_defaulted,  // absent: none; may be left out at the end
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence = Presence::required;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence presence = Presence::required) {
  return {key, member, presence};
}

// RecordInfo<T> has `name` (as written after "struct "; for a union member "Union::Member"
// with `variant = true`), and `fields`, a tuple of field(...) in declaration order. A
// flattened record also has `inner`, a pointer to the member whose keys stand at the same
// level; it is read from objects only.
template <class T>
struct RecordInfo;

template <class T>
concept WireRecord = requires { RecordInfo<T>::fields; };

namespace detail {

template <class T>
constexpr bool is_variant_record() {
  if constexpr (requires { RecordInfo<T>::variant; }) return RecordInfo<T>::variant;
  else return false;
}

template <class T>
std::string record_expecting() {
  return std::string(is_variant_record<T>() ? "struct variant " : "struct ") + std::string(RecordInfo<T>::name);
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<T>::fields)>>;

template <class T>
constexpr auto field_keys = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordInfo<T>::fields).key...};
}(std::make_index_sequence<field_count<T>>{});

template <class T>
std::string short_form_expecting() {
  constexpr std::size_t n = field_count<T>;
  return record_expecting<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

inline std::string in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

template <class T, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(RecordInfo<T>::fields).member))>;

template <class T, std::size_t I>
Read<void> read_field_text(T& out, TextReader& r) {
  auto v = Wire<FieldType<T, I>>::text(r);
  if (!v) return std::unexpected(v.error());
  out.*(std::get<I>(RecordInfo<T>::fields).member) = std::move(*v);
  return {};
}

template <class T, std::size_t I>
Read<void> read_field_value(T& out, const Value& v) {
  auto x = Wire<FieldType<T, I>>::value(v);
  if (!x) return std::unexpected(x.error());
  out.*(std::get<I>(RecordInfo<T>::fields).member) = std::move(*x);
  return {};
}

template <class T>
Presence presence_of(std::size_t i) {
  return with_index<field_count<T>>(i, [](auto I) { return std::get<I()>(RecordInfo<T>::fields).presence; });
}

// After the fields given: the first absent required field is an error; absent optional and
// defaulted fields keep the record's initial values.
template <class T>
Read<void> check_absent(const std::array<bool, field_count<T>>& seen) {
  for (std::size_t i = 0; i < field_count<T>; ++i) {
    if (!seen[i] && presence_of<T>(i) == Presence::required) return fail(missing_field(field_keys<T>[i]));
  }
  return {};
}

template <class T>
constexpr bool is_flattened() {
  return requires { RecordInfo<T>::inner; };
}

template <class T>
Read<T> record_object_value(const Object& entries) {
  T out{};
  std::array<bool, field_count<T>> seen{};
  for (const auto& [key, item] : entries) {
    std::size_t i = find_name(field_keys<T>, key);
    if (i == field_count<T>) continue;
    if (seen[i]) return fail(duplicate_field(key));
    seen[i] = true;
    auto r = with_index<field_count<T>>(i, [&](auto I) { return read_field_value<T, I()>(out, item); });
    if (!r) return std::unexpected(r.error());
  }
  if (auto a = check_absent<T>(seen); !a) return std::unexpected(a.error());
  if constexpr (is_flattened<T>()) {
    using Inner = std::remove_cvref_t<decltype(out.*(RecordInfo<T>::inner))>;
    auto inner = record_object_value<Inner>(entries);
    if (!inner) return std::unexpected(inner.error());
    out.*(RecordInfo<T>::inner) = std::move(*inner);
  }
  return out;
}

template <class T>
Read<T> record_array_value(const Array& items) {
  T out{};
  constexpr std::size_t n = field_count<T>;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= items.size()) {
      Presence p = presence_of<T>(i);
      if (p == Presence::defaulted || p == Presence::optional_defaulted) continue;
      return fail(invalid_length(i, short_form_expecting<T>()));
    }
    auto r = with_index<n>(i, [&](auto I) { return read_field_value<T, I()>(out, items[i]); });
    if (!r) return std::unexpected(r.error());
  }
  if (items.size() > n) return fail(invalid_length(items.size(), in_sequence(n)));
  return out;
}

template <class T>
Read<T> record_object_text(TextReader& r) {
  if (auto d = r.enter(); !d) return std::unexpected(d.error());
  r.bump();
  T out{};
  std::array<bool, field_count<T>> seen{};
  [[maybe_unused]] Object kept;  // a flattened record's other keys, for its inner record
  bool first = true;
  std::string_view key;
  for (;;) {
    auto more = r.map_next_key(first, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::size_t i = find_name(field_keys<T>, key);
    if (i == field_count<T>) {
      if constexpr (is_flattened<T>()) {
        std::string owned(key);
        if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
        auto v = r.parse_value();
        if (!v) return std::unexpected(v.error());
        kept.emplace_back(std::move(owned), std::move(*v));
      } else {
        if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
        if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      }
      continue;
    }
    if (seen[i]) return std::unexpected(r.exit_with(ReadError{duplicate_field(key)}, '}'));
    seen[i] = true;
    if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
    auto f = with_index<field_count<T>>(i, [&](auto I) { return read_field_text<T, I()>(out, r); });
    if (!f) return std::unexpected(r.exit_with(std::move(f.error()), '}'));
  }
  r.bump();
  r.leave();
  if (auto a = check_absent<T>(seen); !a) return std::unexpected(r.fix(std::move(a.error())));
  if constexpr (is_flattened<T>()) {
    using Inner = std::remove_cvref_t<decltype(out.*(RecordInfo<T>::inner))>;
    auto inner = record_object_value<Inner>(kept);
    if (!inner) return std::unexpected(r.fix(std::move(inner.error())));
    out.*(RecordInfo<T>::inner) = std::move(*inner);
  }
  return out;
}

template <class T>
Read<T> record_array_text(TextReader& r) {
  if (auto d = r.enter(); !d) return std::unexpected(d.error());
  r.bump();
  T out{};
  constexpr std::size_t n = field_count<T>;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.seq_next(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      Presence p = presence_of<T>(i);
      if (p == Presence::defaulted || p == Presence::optional_defaulted) continue;
      return std::unexpected(r.exit_with(ReadError{invalid_length(i, short_form_expecting<T>())}, ']'));
    }
    auto f = with_index<n>(i, [&](auto I) { return read_field_text<T, I()>(out, r); });
    if (!f) return std::unexpected(r.exit_with(std::move(f.error()), ']'));
  }
  if (auto end = r.seq_end(); !end) return std::unexpected(end.error());
  r.leave();
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Tagged unions. U derives from (or is) a std::variant of its member types, named by
// UnionInfo<U>: `name`, `tags` (the tag values in member order), and either `tag` (the key
// of an internally tagged union, whose members are records) or `tag` and `content` (the keys
// of an adjacently tagged union). Members of an adjacently tagged union are one of:
//   - a unit member: an empty struct with `static constexpr bool unit = true;`
//   - a record member (RecordInfo with `variant = true`), read from an object only;
//   - a newtype member: a struct with `using Content = X;` and a member `X value;`.

template <class U>
struct UnionInfo;

template <class U>
concept WireUnion = requires { UnionInfo<U>::tags; };

template <class U>
concept AdjacentUnion = WireUnion<U> && requires { UnionInfo<U>::content; };

namespace detail {

template <class U>
using UnionVariant = typename UnionInfo<U>::Variant;

template <class U>
constexpr std::size_t member_count = std::variant_size_v<UnionVariant<U>>;

template <class U, std::size_t I>
using MemberType = std::variant_alternative_t<I, UnionVariant<U>>;

template <class U>
Read<std::size_t> tag_from_name(std::string_view name) {
  std::size_t i = find_name(UnionInfo<U>::tags, name);
  if (i == member_count<U>) return fail(unknown_name(name, UnionInfo<U>::tags));
  return i;
}

template <class U>
std::string union_member_expecting(std::size_t i, std::string_view prefix) {
  // "unit variant U::Member" / "struct variant U::Member"
  return std::string(prefix) + " " + std::string(UnionInfo<U>::name) + "::" + member_name(UnionInfo<U>::tags[i]);
}

// A tag read as an identifier: on the text path a string only.
template <class U>
Read<std::size_t> identifier_text(TextReader& r) {
  if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  auto i = tag_from_name<U>(*s);
  if (!i) return std::unexpected(r.fix(std::move(i.error())));
  return i;
}

// On the value path an unsigned integer is the member's index.
template <class U>
Read<std::size_t> identifier_value(const Value& v) {
  if (v.is_string()) return tag_from_name<U>(v.as_string());
  if (v.is_u64()) {
    if (v.as_u64() >= member_count<U>) {
      return fail(invalid_value(describe(v), "variant index 0 <= i < " + std::to_string(member_count<U>)));
    }
    return static_cast<std::size_t>(v.as_u64());
  }
  return fail(invalid_type(describe(v), "variant identifier"));
}

template <class M>
concept UnitMember = requires { M::unit; };
template <class M>
concept NewtypeMember = requires { typename M::Content; };

// The content of member I of an adjacently tagged union, from the text.
template <class U, std::size_t I>
Read<U> adjacent_content_text(TextReader& r) {
  using M = MemberType<U, I>;
  if constexpr (UnitMember<M>) {
    if (r.peek_ws() == 'n') {
      if (auto n = r.parse_null(); !n) return std::unexpected(n.error());
      return U{M{}};
    }
    return std::unexpected(r.invalid_type_here(union_member_expecting<U>(I, "unit variant")));
  } else if constexpr (NewtypeMember<M>) {
    auto v = Wire<typename M::Content>::text(r);
    if (!v) return std::unexpected(v.error());
    return U{M{std::move(*v)}};
  } else {
    if (r.peek_ws() != '{') return std::unexpected(r.invalid_type_here(union_member_expecting<U>(I, "struct variant")));
    auto v = record_object_text<M>(r);
    if (!v) return std::unexpected(v.error());
    return U{std::move(*v)};
  }
}

template <class U, std::size_t I>
Read<U> adjacent_content_value(const Value& v) {
  using M = MemberType<U, I>;
  if constexpr (UnitMember<M>) {
    if (v.is_null()) return U{M{}};
    return fail(invalid_type(describe(v), union_member_expecting<U>(I, "unit variant")));
  } else if constexpr (NewtypeMember<M>) {
    auto x = Wire<typename M::Content>::value(v);
    if (!x) return std::unexpected(x.error());
    return U{M{std::move(*x)}};
  } else {
    if (!v.is_object()) return fail(invalid_type(describe(v), union_member_expecting<U>(I, "struct variant")));
    auto x = record_object_value<M>(v.as_object());
    if (!x) return std::unexpected(x.error());
    return U{std::move(*x)};
  }
}

template <class U>
bool member_is_unit(std::size_t i) {
  return with_index<member_count<U>>(i, [](auto I) { return UnitMember<MemberType<U, I()>>; });
}

enum class Relevant : std::uint8_t { tag, content, none };

// The next key of an adjacently tagged union's object that is its tag or content key,
// skipping others.
template <class U>
Read<Relevant> next_relevant_key(TextReader& r, bool& first) {
  std::string_view key;
  for (;;) {
    auto more = r.map_next_key(first, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return Relevant::none;
    if (key == UnionInfo<U>::tag) return Relevant::tag;
    if (key == UnionInfo<U>::content) return Relevant::content;
    if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
  }
}

template <class U>
Read<U> adjacent_object_text(TextReader& r) {
  constexpr std::string_view tag_key = UnionInfo<U>::tag;
  constexpr std::string_view content_key = UnionInfo<U>::content;
  if (auto d = r.enter(); !d) return std::unexpected(d.error());
  r.bump();
  bool first = true;
  auto tag_text = [&]() {
    return text_enum_form<std::size_t>(r, [](std::string_view n) { return tag_from_name<U>(n); });
  };
  // Checks the keys after the union was read: neither key may come again.
  auto rest = [&](U value) -> Read<U> {
    auto k = next_relevant_key<U>(r, first);
    if (!k) return std::unexpected(k.error());
    if (*k == Relevant::tag) return fail(duplicate_field(tag_key));
    if (*k == Relevant::content) return fail(duplicate_field(content_key));
    return value;
  };
  auto body = [&]() -> Read<U> {
    auto k1 = next_relevant_key<U>(r, first);
    if (!k1) return std::unexpected(k1.error());
    if (*k1 == Relevant::none) return fail(missing_field(tag_key));
    if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
    if (*k1 == Relevant::tag) {
      auto tag = tag_text();
      if (!tag) return std::unexpected(tag.error());
      auto k2 = next_relevant_key<U>(r, first);
      if (!k2) return std::unexpected(k2.error());
      if (*k2 == Relevant::tag) return fail(duplicate_field(tag_key));
      if (*k2 == Relevant::none) {
        if (member_is_unit<U>(*tag)) {
          return with_index<member_count<U>>(*tag, [](auto I) -> Read<U> { return U{MemberType<U, I()>{}}; });
        }
        return fail(missing_field(content_key));
      }
      if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
      auto v = with_index<member_count<U>>(*tag, [&](auto I) { return adjacent_content_text<U, I()>(r); });
      if (!v) return v;
      return rest(std::move(*v));
    }
    auto content = r.parse_value();
    if (!content) return std::unexpected(content.error());
    auto k2 = next_relevant_key<U>(r, first);
    if (!k2) return std::unexpected(k2.error());
    if (*k2 == Relevant::content) return fail(duplicate_field(content_key));
    if (*k2 == Relevant::none) return fail(missing_field(tag_key));
    if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
    auto tag = tag_text();
    if (!tag) return std::unexpected(tag.error());
    auto v = with_index<member_count<U>>(*tag, [&](auto I) { return adjacent_content_value<U, I()>(*content); });
    if (!v) return v;
    return rest(std::move(*v));
  };
  auto out = body();
  if (!out) return std::unexpected(r.exit_with(std::move(out.error()), '}'));
  r.bump();
  r.leave();
  return out;
}

template <class U>
std::string adjacent_expecting() {
  return "adjacently tagged enum " + std::string(UnionInfo<U>::name);
}

template <class U>
Read<U> adjacent_array_text(TextReader& r) {
  if (auto d = r.enter(); !d) return std::unexpected(d.error());
  r.bump();
  bool first = true;
  auto body = [&]() -> Read<U> {
    auto more = r.seq_next(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(invalid_length(0, adjacent_expecting<U>()));
    auto tag = identifier_text<U>(r);
    if (!tag) return std::unexpected(tag.error());
    more = r.seq_next(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(invalid_length(1, adjacent_expecting<U>()));
    return with_index<member_count<U>>(*tag, [&](auto I) { return adjacent_content_text<U, I()>(r); });
  };
  auto out = body();
  if (!out) return std::unexpected(r.exit_with(std::move(out.error()), ']'));
  if (auto end = r.seq_end(); !end) return std::unexpected(end.error());
  r.leave();
  return out;
}

template <class U>
Read<U> adjacent_value(const Value& v) {
  constexpr std::string_view tag_key = UnionInfo<U>::tag;
  constexpr std::string_view content_key = UnionInfo<U>::content;
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) return fail(invalid_length(0, adjacent_expecting<U>()));
    auto tag = identifier_value<U>(items[0]);
    if (!tag) return std::unexpected(tag.error());
    if (items.size() < 2) return fail(invalid_length(1, adjacent_expecting<U>()));
    auto out = with_index<member_count<U>>(*tag, [&](auto I) { return adjacent_content_value<U, I()>(items[1]); });
    if (!out) return out;
    if (items.size() > 2) return fail(invalid_length(items.size(), in_sequence(2)));
    return out;
  }
  if (!v.is_object()) return fail(invalid_type(describe(v), adjacent_expecting<U>()));
  // Only the tag and content keys matter, in the order they come.
  std::vector<const std::pair<std::string, Value>*> relevant;
  for (const auto& entry : v.as_object()) {
    if (entry.first == tag_key || entry.first == content_key) relevant.push_back(&entry);
  }
  auto tag_of = [](const Value& t) {
    return value_enum_form<std::size_t>(t, [](std::string_view n) { return tag_from_name<U>(n); });
  };
  auto rest = [&](std::size_t from, U value) -> Read<U> {
    if (relevant.size() > from) return fail(duplicate_field(relevant[from]->first));
    return value;
  };
  if (relevant.empty()) return fail(missing_field(tag_key));
  if (relevant[0]->first == tag_key) {
    auto tag = tag_of(relevant[0]->second);
    if (!tag) return std::unexpected(tag.error());
    if (relevant.size() == 1) {
      if (member_is_unit<U>(*tag)) {
        return with_index<member_count<U>>(*tag, [](auto I) -> Read<U> { return U{MemberType<U, I()>{}}; });
      }
      return fail(missing_field(content_key));
    }
    if (relevant[1]->first == tag_key) return fail(duplicate_field(tag_key));
    auto out = with_index<member_count<U>>(*tag, [&](auto I) { return adjacent_content_value<U, I()>(relevant[1]->second); });
    if (!out) return out;
    return rest(2, std::move(*out));
  }
  if (relevant.size() == 1) return fail(missing_field(tag_key));
  if (relevant[1]->first == content_key) return fail(duplicate_field(content_key));
  auto tag = tag_of(relevant[1]->second);
  if (!tag) return std::unexpected(tag.error());
  auto out = with_index<member_count<U>>(*tag, [&](auto I) { return adjacent_content_value<U, I()>(relevant[0]->second); });
  if (!out) return out;
  return rest(2, std::move(*out));
}

// Internally tagged unions: the members are records read from the rest of the object (or of
// the array after the tag), always on the value path, after the union's own text was read.
template <class U>
std::string internal_expecting() {
  return "internally tagged enum " + std::string(UnionInfo<U>::name);
}

// The member named by `tag`, from the rest of the object (Object) or of the array (Array).
template <class U, class Rest>
Read<U> internal_member(std::size_t tag, const Rest& rest) {
  return with_index<member_count<U>>(tag, [&](auto I) -> Read<U> {
    using M = MemberType<U, I()>;
    Read<M> m;
    if constexpr (std::is_same_v<Rest, Object>) m = record_object_value<M>(rest);
    else m = record_array_value<M>(rest);
    if (!m) return std::unexpected(m.error());
    return U{std::move(*m)};
  });
}

template <class U>
Read<U> internal_text(TextReader& r) {
  constexpr std::string_view tag_key = UnionInfo<U>::tag;
  int c = r.peek_ws();
  if (c == '{') {
    if (auto d = r.enter(); !d) return std::unexpected(d.error());
    r.bump();
    std::optional<std::size_t> tag;
    Object rest;
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.map_next_key(first, key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (key == tag_key) {
        if (tag) return std::unexpected(r.exit_with(ReadError{duplicate_field(tag_key)}, '}'));
        if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
        auto t = identifier_text<U>(r);
        if (!t) return std::unexpected(r.exit_with(std::move(t.error()), '}'));
        tag = *t;
        continue;
      }
      std::string owned(key);
      if (auto colon = r.map_colon(); !colon) return std::unexpected(colon.error());
      auto v = r.parse_value();
      if (!v) return std::unexpected(v.error());
      rest.emplace_back(std::move(owned), std::move(*v));
    }
    r.bump();
    r.leave();
    if (!tag) return std::unexpected(r.fix(ReadError{missing_field(tag_key)}));
    return internal_member<U>(*tag, rest);
  }
  if (c == '[') {
    if (auto d = r.enter(); !d) return std::unexpected(d.error());
    r.bump();
    bool first = true;
    auto more = r.seq_next(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.exit_with(ReadError{missing_field(tag_key)}, ']'));
    auto tag = identifier_text<U>(r);
    if (!tag) return std::unexpected(r.exit_with(std::move(tag.error()), ']'));
    Array rest;
    for (;;) {
      more = r.seq_next(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto v = r.parse_value();
      if (!v) return std::unexpected(v.error());
      rest.push_back(std::move(*v));
    }
    r.bump();
    r.leave();
    return internal_member<U>(*tag, rest);
  }
  return std::unexpected(r.invalid_type_here(internal_expecting<U>()));
}

template <class U>
Read<U> internal_value(const Value& v) {
  constexpr std::string_view tag_key = UnionInfo<U>::tag;
  if (v.is_object()) {
    std::optional<std::size_t> tag;
    Object rest;
    for (const auto& [key, item] : v.as_object()) {
      if (key == tag_key) {
        if (tag) return fail(duplicate_field(tag_key));
        auto t = identifier_value<U>(item);
        if (!t) return std::unexpected(t.error());
        tag = *t;
      } else {
        rest.emplace_back(key, item);
      }
    }
    if (!tag) return fail(missing_field(tag_key));
    return internal_member<U>(*tag, rest);
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) return fail(missing_field(tag_key));
    auto tag = identifier_value<U>(items[0]);
    if (!tag) return std::unexpected(tag.error());
    return internal_member<U>(*tag, Array(items.begin() + 1, items.end()));
  }
  return fail(invalid_type(describe(v), internal_expecting<U>()));
}

}  // namespace detail

// The readers of records and unions. They live in a class template of their own, with
// members defined outside it and so not inline: a header can then declare
// `extern template struct StructuredWire<T>;` for a type read in many places and one source
// file instantiate it (`template struct StructuredWire<T>;`) once for all (KORVANE_WIRE_EXTERN
// in debug.hpp). Wire<T> of a record or union only inherits them.
template <class T>
struct StructuredWire {
  static Read<T> text(TextReader& r);
  static Read<T> value(const Value& v);
};

template <class T>
Read<T> StructuredWire<T>::text(TextReader& r) {
  if constexpr (WireRecord<T>) {
    int c = r.peek_ws();
    if (c == '{') return detail::record_object_text<T>(r);
    if (c == '[' && !detail::is_flattened<T>()) return detail::record_array_text<T>(r);
    return std::unexpected(r.invalid_type_here(detail::record_expecting<T>()));
  } else if constexpr (AdjacentUnion<T>) {
    int c = r.peek_ws();
    if (c == '{') return detail::adjacent_object_text<T>(r);
    if (c == '[') return detail::adjacent_array_text<T>(r);
    return std::unexpected(r.invalid_type_here(detail::adjacent_expecting<T>()));
  } else {
    return detail::internal_text<T>(r);
  }
}

template <class T>
Read<T> StructuredWire<T>::value(const Value& v) {
  if constexpr (WireRecord<T>) {
    if (v.is_object()) return detail::record_object_value<T>(v.as_object());
    if (v.is_array() && !detail::is_flattened<T>()) return detail::record_array_value<T>(v.as_array());
    return fail(invalid_type(describe(v), detail::record_expecting<T>()));
  } else if constexpr (AdjacentUnion<T>) {
    return detail::adjacent_value<T>(v);
  } else {
    return detail::internal_value<T>(v);
  }
}

template <WireRecord T>
struct Wire<T> : StructuredWire<T> {};

template <WireUnion U>
struct Wire<U> : StructuredWire<U> {};

}  // namespace korvane::wire
