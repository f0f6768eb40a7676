#pragma once

// An audio host in the test's hands (header only: the media layer is not linked here): a device list to edit, configurations per device, and
// streams whose callbacks the test calls itself in place of the library's threads.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korvane/media/audio_device.hpp"

namespace korvane::testing {

using media::AudioHost;
using media::AudioStream;
using media::DataCallback;
using media::DeviceInfo;
using media::Direction;
using media::ErrorCallback;
using media::SampleFormat;
using media::StreamConfig;

struct FakeHost : AudioHost {
  struct Stream {
    std::string pcm;
    Direction direction;
    StreamConfig config;
    DataCallback data;
    ErrorCallback error;
    bool started = false;
    bool closed = false;
  };

  std::mutex mutex;
  std::vector<DeviceInfo> list = {{"default", "Standard", true, true}};
  bool list_fails = false;
  std::map<std::string, StreamConfig> configs;  // unlisted PCMs: 2 channels, 48 kHz, f32
  std::set<std::string> missing;                 // opening these fails with "Gerät fehlt"
  std::vector<std::shared_ptr<Stream>> streams;
  // The most streams of one direction open at the same time.
  std::size_t most_open[2] = {0, 0};

  std::expected<std::vector<DeviceInfo>, std::string> devices() override {
    std::lock_guard lock(mutex);
    if (list_fails) return std::unexpected(std::string("Liste nicht lesbar"));
    return list;
  }
  std::expected<StreamConfig, std::string> default_config(const std::string& pcm, Direction) override {
    std::lock_guard lock(mutex);
    if (missing.contains(pcm)) return std::unexpected(std::string("Gerät fehlt"));
    auto it = configs.find(pcm);
    return it != configs.end() ? it->second : StreamConfig{2, 48000, SampleFormat::f32, "FLOAT_LE"};
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(const std::string& pcm, Direction direction,
                                                                        const StreamConfig& config, DataCallback data,
                                                                        ErrorCallback error) override {
    auto s = std::make_shared<Stream>(Stream{pcm, direction, config, std::move(data), std::move(error)});
    std::lock_guard lock(mutex);
    streams.push_back(s);
    std::size_t open_now = 0;
    for (const auto& other : streams) open_now += other->direction == direction && !other->closed ? 1 : 0;
    auto& most = most_open[direction == Direction::input ? 0 : 1];
    most = std::max(most, open_now);
    return std::make_unique<Handle>(s, this);
  }

  // The newest open stream of a direction.
  std::shared_ptr<Stream> open(Direction d) {
    std::lock_guard lock(mutex);
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if ((*it)->direction == d && !(*it)->closed) return *it;
    }
    return nullptr;
  }
  std::size_t opened(Direction d) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : streams) n += s->direction == d ? 1 : 0;
    return n;
  }

 private:
  struct Handle : AudioStream {
    Handle(std::shared_ptr<Stream> s, FakeHost* h) : stream(std::move(s)), host(h) {}
    ~Handle() override {
      std::lock_guard lock(host->mutex);
      stream->closed = true;
    }
    std::expected<void, std::string> start() override {
      stream->started = true;
      return {};
    }
    std::shared_ptr<Stream> stream;
    FakeHost* host;
  };
};

}  // namespace korvane::testing
