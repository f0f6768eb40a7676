#include "korvane/testing/device_endpoints.hpp"

#include <string_view>

namespace korvane::testing {

namespace {

constexpr std::string_view kPrefix = "/api/v1/devices";

// The text of a string member ("key":"...") of a compact JSON object; base64 holds no quotes.
std::string string_member(std::string_view body, std::string_view key) {
  // A missing key yields an empty string, just as an empty value does.
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = body.find(pattern);
  if (at == std::string_view::npos) return {};
  const auto start = at + pattern.size();
  // For {"signature_key":"QUJD"} the pattern is found at 1 and is 17 long, so start is 18, the
  // closing quote is at 22 and 4 characters are taken.
  return std::string(body.substr(start, body.find('"', start) - start));
}

// The strings of an array member ("key":["...","..."]).
std::vector<std::string> string_array(std::string_view body, std::string_view key) {
  std::vector<std::string> out;
  const std::string pattern = "\"" + std::string(key) + "\":[";
  auto at = body.find(pattern);
  if (at == std::string_view::npos) return out;
  at += pattern.size();
  const auto end = body.find(']', at);
  // Walks from one pair of quotes to the next; the commas between are skipped by the search, and a
  // quote beyond the bracket belongs to a later member.
  while (at < end) {
    const auto open = body.find('"', at);
    if (open == std::string_view::npos || open > end) break;
    const auto close = body.find('"', open + 1);
    out.emplace_back(body.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return out;
}

std::string list_text(const std::vector<DeviceEndpoints::Device>& devices) {
  std::string out = "[";
  for (const auto& d : devices) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":" + std::to_string(d.id) + ",\"user\":" + std::to_string(d.user) + ",\"signature_key\":\"" +
           d.signature_key + "\"";
    // Three cases: an absent count omits the member, an empty optional writes null, and a value
    // writes its number.
    if (!d.count_absent) out += ",\"key_packages\":" + (d.key_packages ? std::to_string(*d.key_packages) : "null");
    out += ",\"created_ms\":" + std::to_string(d.created_ms) + "}";
  }
  return out + "]";
}

}  // namespace

std::optional<Reply> DeviceEndpoints::handle(const RecordedRequest& request) {
  std::string_view target = request.target;
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::function<void(const RecordedRequest&)> hook;
  {
    // The hook is copied under the lock but called without it, so it may call methods such as
    // clear on this object without deadlock.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(request);
  std::lock_guard lock(mutex_);
  const std::string_view rest = target.substr(kPrefix.size());
  if (rest.empty() && request.method == "GET") return Reply::json(200, list_text(devices_));
  if (rest.empty() && request.method == "POST") {
    // A queued reply replaces the registration: no device is stored and no id is used up.
    if (!registration_replies_.empty()) {
      Reply r = std::move(registration_replies_.front());
      registration_replies_.pop_front();
      return r;
    }
    Device d;
    d.id = next_id_++;
    d.user = user_;
    d.signature_key = string_member(request.body, "signature_key");
    d.received = string_array(request.body, "key_packages");
    d.key_packages = static_cast<std::uint32_t>(d.received.size());
    devices_.push_back(d);
    return Reply::json(201, "{\"id\":" + std::to_string(d.id) + "}");
  }
  constexpr std::string_view kUpload = "/key-packages";
  // For "/7/key-packages" the rest is 15 long and the suffix 13, which leaves one character, "7",
  // after the leading slash.
  if (request.method == "POST" && rest.size() > kUpload.size() + 1 && rest.ends_with(kUpload)) {
    const std::string id(rest.substr(1, rest.size() - 1 - kUpload.size()));
    for (auto& d : devices_) {
      // Ids are compared as text, so "07" does not find device 7.
      if (std::to_string(d.id) != id) continue;
      auto packages = string_array(request.body, "key_packages");
      d.received.insert(d.received.end(), packages.begin(), packages.end());
      // An upload turns an unknown count into a known one, starting from zero.
      d.key_packages = d.key_packages.value_or(0) + static_cast<std::uint32_t>(packages.size());
      d.count_absent = false;
      return Reply::empty(204);
    }
    return Reply::json(404, R"({"code":"not_found","message":"Gerät unbekannt"})");
  }
  return Reply::json(404, R"({"code":"not_found","message":"unbekannt"})");
}

void DeviceEndpoints::add_device(Device device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

// Queued registration replies and the hook survive a clear.
void DeviceEndpoints::clear(std::uint64_t first_id) {
  std::lock_guard lock(mutex_);
  devices_.clear();
  next_id_ = first_id;
}

std::vector<DeviceEndpoints::Device> DeviceEndpoints::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void DeviceEndpoints::push_registration_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  registration_replies_.push_back(std::move(reply));
}

void DeviceEndpoints::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace korvane::testing
