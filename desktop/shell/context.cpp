/*
 * Builds the program's configuration from compile-time values and answers lookups in it. The
 * extension settings are kept as a JSON tree, which the link scheme lookup walks key by key, so
 * the keys written when building must match the ones read there. The asset table and script hashes
 * are only referenced through spans and must outlive the context. The extension list holds start
 * functions to be run in order.
 */
#include "context.hpp"

#include <algorithm>

#include "korvane/desktop/app_info.hpp"

#ifndef KORVANE_UPDATE_ENDPOINT
#define KORVANE_UPDATE_ENDPOINT ""
#endif
#ifndef KORVANE_UPDATE_PUBKEY
#define KORVANE_UPDATE_PUBKEY ""
#endif

namespace korvane::desktop::shell {

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    // The pointer refers to an element of the windows vector and becomes invalid when that vector
    // reallocates.
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::vector<std::string> AppContext::link_schemes() const {
  std::vector<std::string> out;
  const wire::Value* link = plugins.find("deep-link");
  const wire::Value* desktop = link ? link->find("desktop") : nullptr;
  const wire::Value* schemes = desktop ? desktop->find("schemes") : nullptr;
  // A missing key at any level ends up here as null and gives an empty list; entries that are not
  // strings are skipped below.
  if (schemes == nullptr || !schemes->is_array()) return out;
  for (const auto& s : schemes->as_array()) {
    if (s.is_string()) out.push_back(s.as_string());
  }
  return out;
}

AppContext build_context(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> hashes) {
  AppContext c;
  c.identifier = std::string(kAppIdentifier);
  c.product_name = "Korvane";
  c.version = std::string(kVersion);
  c.windows.push_back(WindowConfig{"main", "index.html", "Korvane", 1200, 760, 640, 480, true});
  wire::Array endpoints;
  if (std::string_view(KORVANE_UPDATE_ENDPOINT).size() > 0) endpoints.emplace_back(std::string(KORVANE_UPDATE_ENDPOINT));
  c.plugins = wire::Value(wire::Object{
      {"deep-link", wire::Value(wire::Object{{"desktop", wire::Value(wire::Object{{"schemes", wire::Array{wire::Value("korvane")}}})}})},
      {"updater", wire::Value(wire::Object{{"endpoints", std::move(endpoints)},
                                           {"pubkey", std::string(KORVANE_UPDATE_PUBKEY)},
                                           {"requireSignedVersion", true}})},
  });
  c.assets = assets;
  c.script_hashes = hashes;
  return c;
}

void Extensions::add(std::string name, std::function<void()> start) {
  // Adding a, b and then a again leaves b, a.
  std::erase_if(list_, [&](const auto& e) { return e.first == name; });
  list_.emplace_back(std::move(name), std::move(start));
}

std::vector<std::string> Extensions::names() const {
  std::vector<std::string> out;
  for (const auto& e : list_) out.push_back(e.first);
  return out;
}

void Extensions::start_all() const {
  for (const auto& e : list_) {
    // Calling an empty std::function would throw, so a name registered without a start function is
    // passed over.
    if (e.second) e.second();
  }
}

}  // namespace korvane::desktop::shell
