#pragma once

// The audio device library as the engine uses it: a host with a device list, a device's
// default configuration, and streams that call back on threads of their own with buffers of
// interleaved samples. Our implementation is a thin layer over ALSA (alsa_host.hpp); tests put
// a fake host in its place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::media {

enum class Direction : std::uint8_t { input, output };
enum class SampleFormat : std::uint8_t { f32, i32, i16, u16, other };

struct DeviceInfo {
  std::string pcm;          // the PCM name
  std::string description;  // may hold several lines, or be empty
  bool input = true;
  bool output = true;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct StreamConfig {
  unsigned channels = 0;
  unsigned rate = 0;
  SampleFormat format = SampleFormat::other;
  std::string format_name;  // as the library names it
};

enum class StreamErrorKind : std::uint8_t { xrun, route_changed, realtime_refused, other };
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::other;
  std::string text;
};

// One buffer of interleaved samples in the stream's format; `samples` counts single samples.
struct SampleBuffer {
  SampleFormat format = SampleFormat::f32;
  void* data = nullptr;
  std::size_t samples = 0;
};

using DataCallback = std::function<void(const SampleBuffer&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// An open stream; releasing it stops its callbacks before it returns and closes the device.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The devices in the library's order; an error text when the list cannot be read.
  virtual std::expected<std::vector<DeviceInfo>, std::string> devices() = 0;
  virtual std::expected<StreamConfig, std::string> default_config(const std::string& pcm, Direction direction) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(const std::string& pcm, Direction direction,
                                                                                const StreamConfig& config,
                                                                                DataCallback data, ErrorCallback error) = 0;
};

// The PCM of the system's default device.
inline constexpr std::string_view kDefaultPcm = "default";

// The PCM name of a device id "alsa:<PCM name>" (host part in any letter case). Nothing for an
// id without ":", another host, an empty name, or a name with characters outside letters,
// digits and "_:=,.-": PCM names are configuration expressions that can write files and run
// commands, so only plain names are ever looked up.
std::optional<std::string> read_device_id(std::string_view id);

// The device to open for a configured id: its PCM if the host lists it, else the default
// device; `fallback` when the id was readable but its device is absent (retried later).
struct PickedDevice {
  std::string pcm;
  bool fallback = false;
};
PickedDevice pick_device(AudioHost& host, const std::optional<std::string>& id);
// Whether the host lists a device with this PCM name now.
bool host_has_device(AudioHost& host, std::string_view pcm);

struct AudioDevice {
  std::string id;    // "alsa:" + PCM name
  std::string name;  // the description's first line, or the PCM name
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};
struct DeviceListing {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
};
// Each list from its own reading of the host's list; a failed reading gives an empty list.
DeviceListing list_devices(AudioHost& host);

// Sample conversions of the device callbacks.
float sample_to_f32(std::int32_t s);
float sample_to_f32(std::int16_t s);
float sample_to_f32(std::uint16_t s);
std::int32_t f32_to_i32(float s);
std::int16_t f32_to_i16(float s);
std::uint16_t f32_to_u16(float s);

}  // namespace korvane::media
