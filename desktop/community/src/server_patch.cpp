// The reader of server_update's patch.
#include <array>

#include "korvane/desktop/server_admin.hpp"
#include "korvane/wire/describe.hpp"
#include "korvane/wire/reader.hpp"

namespace korvane::desktop {

namespace {

using wire::Read;
using wire::Value;

// The keys in the order of the body, which is also the order of the array form.
constexpr std::array<std::string_view, 8> kKeys = {"name",           "description", "icon",       "join_policy",
                                                   "default_channel", "upload",      "max_emojis", "sounds"};

// A value that null clears: none (absent), some(none) (cleared) or some(value).
template <class T>
Read<std::optional<std::optional<T>>> clearable(const Value& v) {
  // null engages the outer optional and leaves the inner one empty, which is what tells "clear it"
  // from a key that was not sent.
  if (v.is_null()) return std::optional<std::optional<T>>(std::optional<T>());
  auto x = wire::read_value<T>(v);
  if (!x) return std::unexpected(x.error());
  return std::optional<std::optional<T>>(std::move(*x));
}

// A value for which null counts as absent.
template <class T>
Read<std::optional<T>> settable(const Value& v) {
  if (v.is_null()) return std::optional<T>();
  auto x = wire::read_value<T>(v);
  if (!x) return std::unexpected(x.error());
  return std::optional<T>(std::move(*x));
}

// "open", or {"open": null}; nothing else (no other spelling, no value inside the object).
Read<std::optional<JoinPolicy>> join_policy(const Value& v) {
  if (v.is_null()) return std::optional<JoinPolicy>();
  // Points into v, at the string itself or at the object's only key, so both forms share the name
  // lookup below.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    const auto& entries = v.as_object();
    // Exactly one entry is allowed: {} and {"open": null, "x": null} are refused alike.
    if (entries.size() != 1) return wire::fail(wire::invalid_value("map", "map with a single key"));
    if (!entries[0].second.is_null()) return wire::fail(wire::invalid_type(wire::describe(entries[0].second), "unit"));
    name = &entries[0].first;
  } else {
    return wire::fail(wire::invalid_type(wire::describe(v), "string or map"));
  }
  auto policy = wire::enum_from_name<JoinPolicy>(*name);
  if (!policy) return std::unexpected(policy.error());
  return std::optional<JoinPolicy>(*policy);
}

// The value is read before into is touched, so a failed read leaves the field as it was.
template <class T>
Read<void> assign(T& into, Read<T> read) {
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}

// The index is a position in kKeys, so the cases and that array have to change together. Callers
// keep it below 8; the default stands for 7, sounds.
Read<void> read_field(sdk::UpdateServer& out, std::size_t index, const Value& v) {
  switch (index) {
    case 0: return assign(out.name, settable<std::string>(v));
    case 1: return assign(out.description, clearable<std::string>(v));
    case 2: return assign(out.icon, clearable<FileId>(v));
    case 3: return assign(out.join_policy, join_policy(v));
    case 4: return assign(out.default_channel, clearable<ChannelId>(v));
    case 5: return assign(out.upload, settable<UploadLimits>(v));
    case 6: return assign(out.max_emojis, settable<std::uint32_t>(v));
    default: return assign(out.sounds, settable<std::map<SoundEvent, FileId>>(v));
  }
}

}  // namespace

Read<sdk::UpdateServer> read_server_patch(const Value& patch) {
  sdk::UpdateServer out;
  if (patch.is_object()) {
    std::array<bool, kKeys.size()> seen{};
    for (const auto& [key, v] : patch.as_object()) {
      std::size_t i = 0;
      while (i < kKeys.size() && kKeys[i] != key) ++i;
      // Unknown keys are skipped and not an error.
      if (i == kKeys.size()) continue;
      // A repeated key is refused even if its first value was null, since seen records the key and
      // not the value.
      if (seen[i]) return wire::fail(wire::duplicate_field(key));
      seen[i] = true;
      if (auto r = read_field(out, i, v); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (patch.is_array()) {
    const auto& values = patch.as_array();
    // Fewer values than keys are accepted: the fields after the last one stay as they were
    // constructed. ["A", null] sets name to "A", clears description and leaves the other six
    // alone.
    if (values.size() > kKeys.size()) return wire::fail(wire::invalid_length(values.size(), "8 elements in sequence"));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto r = read_field(out, i, values[i]); !r) return std::unexpected(r.error());
    }
    return out;
  }
  // Only the object and array forms are accepted; null for the whole patch ends here too.
  return wire::fail(wire::invalid_type(wire::describe(patch), "struct UpdateServer"));
}

}  // namespace korvane::desktop
