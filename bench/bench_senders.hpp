#pragma once

// Camera senders for the watching benchmark: each is the program's backend in this process (no
// window), signed up at the local instance server, in its voice room with the camera announced,
// sending the same pre-encoded pictures as `video_frame` records, 30 a second. Each record's
// timestamp is the wall clock when it was handed to the backend (90 kHz units, modulo 2^32),
// plus the sender's number, so a watcher on the same machine reads the hand-over time off every
// frame it draws and can tell the senders' frames apart.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {
class DemoCommunity;
class VoiceRooms;
}  // namespace korvane::testing

namespace korvane::desktop::shell::testing {

// A moving 1920×1080 picture, encoded once by the program's H.264 encoder: `count` frames, a
// key frame every 45th; each as the body of a `video_frame` record without its 11-byte head.
struct EncodedClip {
  std::string codec;
  std::uint16_t width = 0, height = 0;
  std::vector<std::pair<bool, std::string>> frames;  // key frame?, bytes
};
EncodedClip encode_clip(std::uint16_t width, std::uint16_t height, int count);

class CameraSender {
 public:
  // Signs up as `name`, joins the voice room `room` and turns the camera on; `ok()` tells
  // whether all of that worked (`failure()` says what did not).
  CameraSender(const std::filesystem::path& dir, korvane::testing::DemoCommunity& community,
               korvane::testing::VoiceRooms& rooms, const std::string& name, std::uint64_t room, int number);
  ~CameraSender();
  CameraSender(const CameraSender&) = delete;
  CameraSender& operator=(const CameraSender&) = delete;

  bool ok() const;
  const std::string& failure() const;
  // Sends the clip's frames over and over at `fps` from a thread of its own until stop().
  void start(const EncodedClip& clip, int fps);
  void stop();
  // Records handed over, and records the backend refused.
  std::uint64_t sent() const { return sent_; }
  std::uint64_t refused() const { return refused_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0}, refused_{0};
};

}  // namespace korvane::desktop::shell::testing
