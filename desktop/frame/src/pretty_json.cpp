/*
 * Turns a JSON value into text indented by two spaces per level, and sorts a value's objects by
 * key at every depth. The two are independent: writing keeps the member order it finds, so a
 * caller who wants sorted output must call sort_keys first.
 */
#include "korvane/desktop/pretty_json.hpp"

#include <algorithm>

#include "korvane/wire/json_writer.hpp"

namespace korvane::desktop {

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The caller has already placed the start of the value, so only members and closing brackets are
// indented here. `depth` is the level of the closing bracket.
void write(std::string& out, const wire::Value& v, int depth) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      indent(out, depth + 1);
      write(out, a[i], depth + 1);
      if (i + 1 < a.size()) out += ',';
      out += '\n';
    }
    indent(out, depth);
    out += ']';
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < o.size(); ++i) {
      indent(out, depth + 1);
      wire::append_json_string(out, o[i].first);
      out += ": ";
      write(out, o[i].second, depth + 1);
      if (i + 1 < o.size()) out += ',';
      out += '\n';
    }
    indent(out, depth);
    out += '}';
  } else {
    out += wire::to_json(v);
  }
}

}  // namespace

std::string to_pretty_json(const wire::Value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

void sort_keys(wire::Value& value) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) sort_keys(item);
    return;
  }
  if (!value.is_object()) return;
  auto& o = value.as_object();
  // Stable, so of equal keys the later one stays last and is the one kept.
  std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  wire::Object unique;
  unique.reserve(o.size());
  // Equal keys are neighbours now, so comparing with the last kept entry is enough:
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  for (auto& entry : o) {
    if (!unique.empty() && unique.back().first == entry.first) unique.back().second = std::move(entry.second);
    else unique.push_back(std::move(entry));
  }
  // Descending after the duplicates are merged avoids sorting values that were dropped.
  for (auto& entry : unique) sort_keys(entry.second);
  o = std::move(unique);
}

}  // namespace korvane::desktop
