#include "korvane/desktop/updater.hpp"

#include <charconv>

#include "korvane/desktop/minisign.hpp"
#include "korvane/wire/base64.hpp"

namespace korvane::desktop {

namespace {

std::array<unsigned long, 3> version_parts(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::array<unsigned long, 3> out{};
  for (auto& part : out) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
    if (ec != std::errc()) break;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
    if (v.empty() || v[0] != '.') break;
    v.remove_prefix(1);
  }
  return out;
}

const std::string* string_member(const wire::Value& v, std::string_view key) {
  const wire::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  return version_parts(candidate) > version_parts(current);
}

UpdaterConfig UpdaterConfig::from_plugins(const wire::Value& plugins, std::string current_version) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  const wire::Value* u = plugins.find("updater");
  if (u == nullptr || !u->is_object()) return c;
  if (const auto* key = string_member(*u, "pubkey")) c.pubkey = *key;
  if (const wire::Value* e = u->find("endpoints"); e != nullptr && e->is_array()) {
    for (const auto& url : e->as_array()) {
      if (url.is_string()) c.endpoints.push_back(url.as_string());
    }
  }
  return c;
}

boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> Updater::check() const {
  if (config_.endpoints.empty()) co_return std::unexpected(std::string("keine Update-Adresse eingerichtet"));
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    if (!endpoint.starts_with("https://")) {
      last_error = "Update-Adresse ist nicht https";
      continue;
    }
    sdk::HttpRequest request;
    request.url = endpoint;
    request.headers.push_back("Accept: application/json");
    auto response = co_await http_.perform(std::move(request));
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status == 204) co_return std::optional<UpdateInfo>();
    if (response->status != 200) {
      last_error = "Update-Server antwortet mit " + std::to_string(response->status);
      continue;
    }
    auto manifest = wire::parse(response->body);
    if (!manifest || !manifest->is_object()) co_return std::unexpected(std::string("Update-Beschreibung ist unlesbar"));
    const std::string* version = string_member(*manifest, "version");
    if (version == nullptr) co_return std::unexpected(std::string("Update-Beschreibung ohne Version"));
    if (!version_newer(*version, config_.current_version)) co_return std::optional<UpdateInfo>();
    const wire::Value* platforms = manifest->find("platforms");
    const wire::Value* entry = platforms ? platforms->find(config_.target) : nullptr;
    const std::string* url = entry ? string_member(*entry, "url") : nullptr;
    const std::string* signature = entry ? string_member(*entry, "signature") : nullptr;
    if (url == nullptr || signature == nullptr) co_return std::unexpected(std::string("kein Update für dieses System"));
    auto sig_file = wire::base64_decode(*signature);
    if (!sig_file) co_return std::unexpected(std::string("Signatur ist unlesbar"));
    UpdateInfo info{*version, *url, std::string(sig_file->begin(), sig_file->end()), std::nullopt};
    if (const auto* notes = string_member(*manifest, "notes")) info.notes = *notes;
    co_return std::optional(std::move(info));
  }
  co_return std::unexpected(last_error);
}

boost::asio::awaitable<std::expected<std::string, std::string>> Updater::download(const UpdateInfo& update) const {
  auto key = parse_minisign_key(config_.pubkey);
  if (!key) co_return std::unexpected(key.error());
  if (!update.url.starts_with("https://")) co_return std::unexpected(std::string("Update-Adresse ist nicht https"));
  sdk::HttpRequest request;
  request.url = update.url;
  auto response = co_await http_.perform(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200) co_return std::unexpected("Update-Server antwortet mit " + std::to_string(response->status));
  if (auto ok = minisign_verify(*key, update.signature, response->body); !ok) co_return std::unexpected(ok.error());
  co_return std::move(response->body);
}

}  // namespace korvane::desktop
