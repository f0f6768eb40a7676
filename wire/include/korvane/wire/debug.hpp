#pragma once

// Debug forms: a diagnostic text that names each value's type and shows all of its content
// ("RolePosition { role: RoleId(3), position: 2 }"). Written to a sink that may refuse a
// write; writing then stops at once and the refusal is returned.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/wire/color.hpp"
#include "korvane/wire/describe.hpp"
#include "korvane/wire/ids.hpp"
#include "korvane/wire/permissions.hpp"
#include "korvane/wire/reaction_emoji.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::wire {

class DebugSink {
 public:
  virtual ~DebugSink() = default;
  // False when the sink refuses the text.
  virtual bool write(std::string_view text) = 0;
};

struct DebugRefused {
  friend bool operator==(DebugRefused, DebugRefused) = default;
};
using DebugResult = std::expected<void, DebugRefused>;

class StringSink final : public DebugSink {
 public:
  bool write(std::string_view text) override {
    out_ += text;
    return true;
  }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Byte strings whose content is never shown, only their length: "Bytes(16 Byte)".
struct OpaqueBytes {
  Bytes bytes;
  friend bool operator==(const OpaqueBytes&, const OpaqueBytes&) = default;
};

struct OpaqueFromBytes {
  static Read<OpaqueBytes> convert(Bytes b) { return OpaqueBytes{std::move(b)}; }
};

template <>
struct Wire<OpaqueBytes> : ConvertedWire<OpaqueBytes, Bytes, OpaqueFromBytes> {};

template <class T>
struct Debug;

template <class T>
bool debug_to(const T& v, DebugSink& s) {
  return Debug<T>::write(v, s);
}

template <class T>
DebugResult write_debug(const T& v, DebugSink& s) {
  if (!debug_to(v, s)) return std::unexpected(DebugRefused{});
  return {};
}

template <class T>
std::string debug_string(const T& v) {
  StringSink s;
  debug_to(v, s);
  return s.take();
}

namespace detail {

inline bool debug_decimal(std::uint64_t n, DebugSink& s) { return s.write(std::to_string(n)); }

}  // namespace detail

template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Debug<I> {
  static bool write(I n, DebugSink& s) { return s.write(std::to_string(n)); }
};

template <>
struct Debug<bool> {
  static bool write(bool b, DebugSink& s) { return s.write(b ? "true" : "false"); }
};

template <>
struct Debug<std::string> {
  static bool write(const std::string& t, DebugSink& s) { return s.write(quote_text(t)); }
};

// Other byte strings are shown as the list of their values.
template <>
struct Debug<Bytes> {
  static bool write(const Bytes& b, DebugSink& s) {
    if (!s.write("[")) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i != 0 && !s.write(", ")) return false;
      if (!detail::debug_decimal(b[i], s)) return false;
    }
    return s.write("]");
  }
};

template <>
struct Debug<OpaqueBytes> {
  static bool write(const OpaqueBytes& b, DebugSink& s) {
    return s.write("Bytes(" + std::to_string(b.bytes.size()) + " Byte)");
  }
};

template <class Tag>
struct Debug<Id<Tag>> {
  static bool write(const Id<Tag>& id, DebugSink& s) {
    return s.write(Tag::name) && s.write("(") && detail::debug_decimal(id.value, s) && s.write(")");
  }
};

template <WireEnum E>
struct Debug<E> {
  static bool write(E e, DebugSink& s) { return s.write(EnumInfo<E>::debug_names[static_cast<std::size_t>(e)]); }
};

template <>
struct Debug<Permissions> {
  static bool write(const Permissions& p, DebugSink& s) {
    return s.write("Permissions(") && s.write(p.flag_text()) && s.write(")");
  }
};

template <>
struct Debug<Color> {
  static bool write(const Color& c, DebugSink& s) {
    return s.write("Color { r: ") && detail::debug_decimal(c.r, s) && s.write(", g: ") &&
           detail::debug_decimal(c.g, s) && s.write(", b: ") && detail::debug_decimal(c.b, s) && s.write(" }");
  }
};

template <>
struct Debug<ReactionEmoji> {
  static bool write(const ReactionEmoji& e, DebugSink& s) {
    if (const auto* c = e.custom()) return s.write("Custom(") && debug_to(c->id, s) && s.write(")");
    return s.write("Unicode(") && s.write(quote_text(e.unicode()->text)) && s.write(")");
  }
};

template <class T>
struct Debug<std::optional<T>> {
  static bool write(const std::optional<T>& v, DebugSink& s) {
    if (!v) return s.write("None");
    return s.write("Some(") && debug_to(*v, s) && s.write(")");
  }
};

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
struct Debug<std::vector<T>> {
  static bool write(const std::vector<T>& v, DebugSink& s) {
    if (!s.write("[")) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0 && !s.write(", ")) return false;
      if (!debug_to(v[i], s)) return false;
    }
    return s.write("]");
  }
};

template <class K, class V>
struct Debug<std::map<K, V>> {
  static bool write(const std::map<K, V>& m, DebugSink& s) {
    if (!s.write("{")) return false;
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first && !s.write(", ")) return false;
      first = false;
      if (!debug_to(k, s) || !s.write(": ") || !debug_to(v, s)) return false;
    }
    return s.write("}");
  }
};

namespace detail {

template <class T>
constexpr std::string_view debug_type_name() {
  constexpr std::string_view name = RecordInfo<T>::name;
  constexpr auto colons = name.rfind("::");
  return colons == std::string_view::npos ? name : name.substr(colons + 2);
}

template <class T>
bool debug_record(const T& v, DebugSink& s) {
  if (!s.write(debug_type_name<T>()) || !s.write(" { ")) return false;
  bool first = true;
  auto sep = [&]() {
    if (first) {
      first = false;
      return true;
    }
    return s.write(", ");
  };
  auto inner = [&]() {
    if constexpr (is_flattened<T>()) {
      return sep() && s.write(RecordInfo<T>::inner_name) && s.write(": ") && debug_record(v.*(RecordInfo<T>::inner), s);
    } else {
      return true;
    }
  };
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      if constexpr (is_flattened<T>()) {
        if (I == RecordInfo<T>::inner_index && !inner()) return false;
      }
      const auto& f = std::get<I>(RecordInfo<T>::fields);
      return sep() && s.write(f.key) && s.write(": ") && debug_to(v.*(f.member), s);
    }() && ...);
  }(std::make_index_sequence<field_count<T>>{});
  if (!ok) return false;
  if constexpr (is_flattened<T>()) {
    if (RecordInfo<T>::inner_index == field_count<T> && !inner()) return false;
  }
  return s.write(" }");
}

}  // namespace detail

// The debug forms of records and unions, not inline for the same reason as StructuredWire
// (reader.hpp). A union is written as its member: "Everyone", "Role(RoleId(3))",
// "MemberLeft { ... }".
template <class T>
struct StructuredDebug {
  static bool write(const T& v, DebugSink& s);
};

template <class T>
bool StructuredDebug<T>::write(const T& v, DebugSink& s) {
  if constexpr (WireRecord<T>) {
    return detail::debug_record(v, s);
  } else {
    const auto& variant = static_cast<const typename UnionInfo<T>::Variant&>(v.v);
    const std::size_t i = variant.index();
    return std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (detail::UnitMember<M>) {
            return s.write(member_name(UnionInfo<T>::tags[i]));
          } else if constexpr (detail::NewtypeMember<M>) {
            return s.write(member_name(UnionInfo<T>::tags[i])) && s.write("(") && debug_to(m.value, s) && s.write(")");
          } else {
            return detail::debug_record(m, s);
          }
        },
        variant);
  }
}

template <WireRecord T>
struct Debug<T> : StructuredDebug<T> {};

template <WireUnion U>
struct Debug<U> : StructuredDebug<U> {};

}  // namespace korvane::wire

// Compile-time economy for types read or shown in many places: a header declares
// KORVANE_WIRE_EXTERN(T) after the type's descriptions (RecordInfo or UnionInfo), and one
// source file of the layer has KORVANE_WIRE_INSTANTIATE(T), in the namespace korvane::wire
// (or an enclosing one). Every other file then calls the reader and debug form compiled there
// instead of compiling its own copy. Each header keeps its types in one list macro that both
// lines take, so a new type is added in one place.
#define KORVANE_WIRE_EXTERN(T)                               \
  extern template struct ::korvane::wire::StructuredWire<T>; \
  extern template struct ::korvane::wire::StructuredDebug<T>;
#define KORVANE_WIRE_INSTANTIATE(T)                   \
  template struct ::korvane::wire::StructuredWire<T>; \
  template struct ::korvane::wire::StructuredDebug<T>;
