/*
 * Holds the user's settings as one JSON object in memory and mirrors it to settings.json.
 * Store::load reads and repairs the file; set_section then merges a change into one section, saves
 * the whole object and emits a change event. The object stays sorted by key, since edits find
 * their place by binary search, and the mutex guards it. SystemSettings turns the "system" section
 * into typed values. Without a path the store works in memory only.
 */
#include "korvane/desktop/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "korvane/desktop/events.hpp"
#include "korvane/desktop/files.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/desktop/pretty_json.hpp"
#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

namespace fs = std::filesystem;

namespace {

wire::Value fresh_object() { return wire::Value(wire::Object{{"version", wire::Value(std::uint64_t{1})}}); }

// Returns the match or, if there is none, the place where the key belongs, so callers must compare
// the key themselves. With "system" and "version" present, "theme" yields the position of
// "version", and inserting there keeps the order.
wire::Object::iterator find_sorted(wire::Object& o, std::string_view key) {
  return std::lower_bound(o.begin(), o.end(), key, [](const auto& entry, std::string_view k) { return entry.first < k; });
}

}  // namespace

Store::Store(std::optional<fs::path> path, wire::Value object, Events& events)
    : path_(std::move(path)), events_(events), object_(std::move(object)) {}

std::unique_ptr<Store> Store::load(const std::optional<fs::path>& config_dir, Events& events) {
  if (!config_dir) return std::unique_ptr<Store>(new Store(std::nullopt, fresh_object(), events));
  fs::path path = *config_dir / "settings.json";
  FileContent file = read_whole_file(path);
  switch (file.status) {
    case ReadStatus::missing:
      return std::unique_ptr<Store>(new Store(path, fresh_object(), events));
    case ReadStatus::unreadable:
      // The file still holds the user's settings: keep changes in memory for this run
      // rather than replace it.
      log_warn(kTargetSettings, "settings.json nicht lesbar, Änderungen bleiben bis zum Beenden nur im Speicher: {}",
               os_error_text(file.error));
      return std::unique_ptr<Store>(new Store(std::nullopt, fresh_object(), events));
    case ReadStatus::ok:
      break;
  }
  auto parsed = wire::parse(file.bytes);
  if (!parsed || !parsed->is_object()) {
    fs::path broken = path;
    broken += ".broken";
    // rename replaces an earlier settings.json.broken, so only the latest broken file is kept.
    if (::rename(path.c_str(), broken.c_str()) == 0) {
      log_warn(kTargetSettings, "settings.json war kaputt, liegt jetzt unter {}", broken.string());
    } else {
      log_warn(kTargetSettings, "Kaputte settings.json ließ sich nicht beiseitelegen: {}", os_error_text(errno));
    }
    return std::unique_ptr<Store>(new Store(path, fresh_object(), events));
  }
  wire::Value object = std::move(*parsed);
  // find_sorted needs sorted keys, and a file edited by hand may have them in any order or twice.
  sort_keys(object);
  auto& members = object.as_object();
  auto it = find_sorted(members, "version");
  if (it == members.end() || it->first != "version") {
    members.insert(it, {"version", wire::Value(std::uint64_t{1})});
  } else if (!it->second.is_u64()) {
    // Only a wrong type is corrected, such as "2" in quotes; any unsigned number stays as it is.
    it->second = wire::Value(std::uint64_t{1});
  }
  return std::unique_ptr<Store>(new Store(path, std::move(object), events));
}

wire::Value Store::get() const {
  std::lock_guard lock(mutex_);
  return object_;
}

std::optional<wire::Value> Store::section(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller's value is unaffected by later changes.
  if (const wire::Value* v = object_.find(name)) return *v;
  return std::nullopt;
}

std::expected<wire::Value, UiError> Store::set_section(std::string_view section, const wire::Value& values) {
  wire::Value merged;
  {
    std::lock_guard lock(mutex_);
    // "version" is the store's own number, so it can't be written as a section.
    if (section.empty() || section == "version") {
      return std::unexpected(UiError(ErrorCode::invalid_input, fmt::format("Ungültiger Abschnitt „{}“", section)));
    }
    if (!values.is_object()) {
      return std::unexpected(UiError(ErrorCode::invalid_input, "Einstellungen müssen ein Objekt sein"));
    }
    wire::Value sorted_values = values;
    sort_keys(sorted_values);

    auto& members = object_.as_object();
    auto it = find_sorted(members, section);
    if (it == members.end() || it->first != section) {
      it = members.insert(it, {std::string(section), wire::Value(wire::Object{})});
    } else if (!it->second.is_object()) {
      it->second = wire::Value(wire::Object{});
    }
    auto& target = it->second.as_object();
    // Merges one level deep: null removes a key, anything else replaces the old value whole,
    // nested objects included. {"debugLog":true,"tray":true} with {"autoUpdate":false,"tray":null}
    // becomes {"autoUpdate":false,"debugLog":true}. The position is looked up anew for each key
    // because inserting and erasing invalidate iterators.
    for (auto& [key, value] : sorted_values.as_object()) {
      auto pos = find_sorted(target, key);
      const bool present = pos != target.end() && pos->first == key;
      if (value.is_null()) {
        if (present) target.erase(pos);
      } else if (present) {
        pos->second = value;
      } else {
        target.insert(pos, {key, value});
      }
    }
    merged = it->second;

    if (path_) {
      // A failed save returns here, before the event is emitted.
      if (auto saved = save_locked(); !saved) {
        log_warn(kTargetSettings, "settings.json konnte nicht gespeichert werden: {}", saved.error());
        return std::unexpected(UiError(ErrorCode::internal, fmt::format("settings.json: {}", saved.error())));
      }
    }
  }
  // Sent after the lock is released: a listener may run before this call returns.
  events_.emit(kEventSettingsChanged, settings_changed_payload(section, merged));
  return merged;
}

// The caller must hold mutex_ and have checked that path_ is set. The temporary file,
// settings.json.tmp, lies in the same directory as its target.
std::expected<void, std::string> Store::save_locked() const {
  if (int error = create_private_dirs(path_->parent_path()); error != 0) return std::unexpected(os_error_text(error));
  fs::path tmp = *path_;
  tmp += ".tmp";
  return write_file_atomically(*path_, tmp, to_pretty_json(object_), 0600);
}

// All or nothing: one value of the wrong type, null included, gives the defaults for every field.
// Missing fields keep their defaults and unknown names are ignored. An array is read by position,
// so [true,false] sets hardwareAcceleration to true and tray to false.
SystemSettings SystemSettings::from_value(const wire::Value* value) {
  SystemSettings s;
  if (value == nullptr) return s;
  // Both lists must keep the same order, since one index serves both and also the array form.
  // Index 5, the shortcuts, has no flag and is handled separately.
  bool* flags[] = {&s.hardware_acceleration, &s.tray, &s.start_hidden, &s.debug_log, &s.auto_update};
  static constexpr std::string_view kNames[] = {"hardwareAcceleration", "tray", "startHidden", "debugLog",
                                                "autoUpdate", "shortcuts"};
  auto read_shortcuts = [&](const wire::Value& v) {
    if (!v.is_object()) return false;
    for (const auto& [id, keys] : v.as_object()) {
      if (!keys.is_string()) return false;
      s.shortcuts.insert_or_assign(id, keys.as_string());
    }
    return true;
  };
  auto read_field = [&](std::size_t index, const wire::Value& v) {
    if (index == 5) return read_shortcuts(v);
    if (!v.is_bool()) return false;
    *flags[index] = v.as_bool();
    return true;
  };
  bool ok = true;
  if (value->is_object()) {
    for (std::size_t i = 0; i < 6 && ok; ++i) {
      if (const wire::Value* v = value->find(kNames[i])) ok = read_field(i, *v);
    }
  } else if (value->is_array() && value->as_array().size() <= 6) {
    const auto& a = value->as_array();
    for (std::size_t i = 0; i < a.size() && ok; ++i) ok = read_field(i, a[i]);
  } else {
    ok = false;
  }
  // Fields and shortcuts read before a bad value are discarded here with the rest of `s`.
  return ok ? s : SystemSettings{};
}

SystemSettings SystemSettings::from_store(const Store& store) {
  // The local copy has to live until from_value returns, because that reads it through a pointer.
  const auto section = store.section("system");
  return from_value(section ? &*section : nullptr);
}

// Builds the event text, for example {"section":"system","value":{"tray":true}}; the value is the
// whole merged section, not just the change.
std::string settings_changed_payload(std::string_view section, const wire::Value& value) {
  wire::JsonWriter w;
  w.begin_object().field("section", section).field("value", value).end_object();
  return w.take();
}

}  // namespace korvane::desktop
