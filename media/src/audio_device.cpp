/*
 * Resolves stored ids of the form alsa:<pcm> to PCM names, lists what the host reports, and
 * converts samples between f32 and integer formats. pick_device parses the id with read_device_id,
 * looks the result up in the host's current list and otherwise settles on kDefaultPcm.
 * list_devices builds its ids with the same prefix that read_device_id looks for.
 */
#include "korvane/media/audio_device.hpp"

#include <cmath>
#include <limits>

namespace korvane::media {

namespace {

bool plain_pcm_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '=' || c == ',' || c == '.' || c == '-';
}

bool is_alsa(std::string_view host) {
  if (host.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    if (c != "alsa"[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_device_id(std::string_view id) {
  const auto colon = id.find(':');
  // Only the first colon separates the host, so later ones stay in the PCM name: "ALSA:hw:0,0"
  // yields "hw:0,0".
  if (colon == std::string_view::npos || !is_alsa(id.substr(0, colon))) return std::nullopt;
  const std::string_view pcm = id.substr(colon + 1);
  if (pcm.empty()) return std::nullopt;
  for (char c : pcm) {
    if (!plain_pcm_char(c)) return std::nullopt;
  }
  return std::string(pcm);
}

bool host_has_device(AudioHost& host, std::string_view pcm) {
  auto list = host.devices();
  if (!list) return false;
  for (const auto& d : *list) {
    if (d.pcm == pcm) return true;
  }
  return false;
}

// The flag is true only when a well-formed id names a device the host does not list. A missing or
// malformed id also gets the default, but with false, so needs_reopen will not go looking for it.
PickedDevice pick_device(AudioHost& host, const std::optional<std::string>& id) {
  if (!id) return {std::string(kDefaultPcm), false};
  auto pcm = read_device_id(*id);
  if (!pcm) return {std::string(kDefaultPcm), false};
  if (host_has_device(host, *pcm)) return {std::move(*pcm), false};
  return {std::string(kDefaultPcm), true};
}

DeviceListing list_devices(AudioHost& host) {
  auto entry = [](const DeviceInfo& d) {
    std::string name = d.description.substr(0, d.description.find('\n'));
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty()) name = d.pcm;
    return AudioDevice{"alsa:" + d.pcm, std::move(name)};
  };
  DeviceListing out;
  if (auto list = host.devices()) {
    for (const auto& d : *list) {
      if (d.input) out.inputs.push_back(entry(d));
    }
  }
  if (auto list = host.devices()) {
    for (const auto& d : *list) {
      if (d.output) out.outputs.push_back(entry(d));
    }
  }
  return out;
}

float sample_to_f32(std::int32_t s) { return static_cast<float>(static_cast<double>(s) / 2147483648.0); }
float sample_to_f32(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
float sample_to_f32(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

std::int32_t f32_to_i32(float s) {
  const double d = static_cast<double>(s) * 2147483648.0;
  if (std::isnan(d)) return 0;
  // Scaling 1.0f gives 2147483648.0, one past the largest int32, so the range is checked in double
  // before the cast.
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

std::int16_t f32_to_i16(float s) {
  if (std::isnan(s)) return 0;
  const float d = s * 32768.0f;
  if (d >= 32767.0f) return 32767;
  if (d <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(d);
}

// Shifts the signed range up by half: -1.0 becomes 0, 0.0 becomes 32768 and 1.0 becomes 65535.
std::uint16_t f32_to_u16(float s) { return static_cast<std::uint16_t>(f32_to_i16(s) + 32768); }

}  // namespace korvane::media
