#pragma once

// A loopback media server for voice sessions, on 127.0.0.1 or [::1] (ephemeral port), run on its
// own thread. It speaks the voice datagrams from their byte layout: "A" (ticket) registers and
// is answered with "B" and the ticket's participant number; "C" audio and "G" video fragments
// from a registered participant go to every other one; "H" goes to the participant it names;
// "D" is echoed as "E"; "F" unregisters. Fault modes shape the registration reply and the
// forwarding (loss and delay that reorders), and the port can be closed and opened again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

class MediaRelay {
 public:
  enum class Family : std::uint8_t { ipv4, ipv6 };
  // How "A" is answered: "B" with the ticket's participant, "B" with another number, three
  // bytes of garbage, the right "B" held until release_held(), or nothing at all.
  enum class Reply : std::uint8_t { registered, wrong_participant, garbage, held, none };

  // Forwarding of media: each "C" or "G" is lost with probability `loss`, otherwise sent after
  // a delay drawn evenly from 0..jitter (later datagrams overtake earlier ones). Seeded.
  struct Network {
    double loss = 0.0;
    std::chrono::microseconds jitter{0};
    std::uint32_t seed = 1;
  };

  struct Counts {
    std::uint64_t registrations = 0;  // "A" answered or held
    std::uint64_t pings = 0;
    std::uint64_t audio = 0;  // "C" received from registered participants
    std::uint64_t video = 0;  // "G" received
    std::uint64_t keyframe_requests = 0;
    std::uint64_t byes = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t lost = 0;
    std::uint64_t ignored = 0;  // from unregistered senders, or unknown
  };

  // One forwarded audio datagram (for measuring): its sender, sequence number, and when it
  // arrived and left.
  struct AudioHop {
    std::uint32_t participant = 0;
    std::uint16_t sequence = 0;
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point sent;
  };

  explicit MediaRelay(Family family = Family::ipv4);
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;

  void admit(const std::array<std::uint8_t, 16>& ticket, std::uint32_t participant);
  void set_reply(Reply reply);
  void release_held();
  void set_network(Network network);
  // Closes the port (datagrams to it bring ICMP port unreachable), or binds it again.
  void close();
  void reopen();
  // Sends bytes to a registered participant as they are.
  void send_to(std::uint32_t participant, std::vector<std::uint8_t> bytes);

  Counts counts() const;
  std::vector<AudioHop> audio_hops() const;
  // Waits until the counts satisfy `done` or `limit` passes; whether they did.
  bool wait_for(const std::function<bool(const Counts&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
