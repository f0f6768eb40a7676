/*
 * Relays UDP media between registered participants on loopback, with selectable registration
 * replies and simulated loss and jitter. One background thread runs the io_context and handles
 * each datagram; test threads change settings and read counters under a mutex, and post whatever
 * touches the socket. A client registers with a ticket that the test admitted before; from then on
 * its address identifies it, and its audio and video go to all other participants.
 */
#include "korvane/testing/media_relay.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvane::testing {
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kRegister = 0x41, kRegistered = 0x42, kAudio = 0x43, kPing = 0x44, kPong = 0x45, kBye = 0x46,
                       kVideo = 0x47, kKeyframe = 0x48;

// Reads a number in network byte order: 00 00 01 02 gives 258.
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::vector<std::uint8_t> registered(std::uint32_t participant) {
  return {kRegistered, static_cast<std::uint8_t>(participant >> 24), static_cast<std::uint8_t>(participant >> 16),
          static_cast<std::uint8_t>(participant >> 8), static_cast<std::uint8_t>(participant)};
}

}  // namespace

// Handlers hold plain pointers: they never outlive the io_context, a member of this record.
struct MediaRelay::Impl {
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint local;
  std::thread thread;
  // One buffer and one sender address serve all receives, so only one receive may be pending at a
  // time.
  std::array<std::uint8_t, 2048> buffer{};
  udp::endpoint from;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::array<std::uint8_t, 16>, std::uint32_t> tickets;
  // The address each participant last registered from.
  std::map<std::uint32_t, udp::endpoint> participants;
  Reply reply = Reply::registered;
  // Replies kept back in the held mode, with their destinations, until release_held().
  std::vector<std::pair<udp::endpoint, std::vector<std::uint8_t>>> held;
  Network network;
  // The fixed seed makes loss and jitter repeat from run to run.
  std::mt19937 rng{1};
  Counts counts;
  std::vector<AudioHop> hops;
  bool open = false;

  void bind(Family family, std::uint16_t port) {
    const auto address = family == Family::ipv4 ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address("::1");
    socket.open(address.is_v4() ? udp::v4() : udp::v6());
    socket.set_option(udp::socket::reuse_address(true));
    socket.bind(udp::endpoint(address, port));
    // With port 0 the system picks one; it is noted here so that port() works while the socket is
    // closed and reopen() can bind the same one.
    local = socket.local_endpoint();
    open = true;
  }

  // Each handler starts the next receive. Errors other than an abort do not end the chain; close()
  // does, and reopen() starts a new one.
  void start_receive() {
    socket.async_receive_from(asio::buffer(buffer), from, [self = this](auto ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
      if (!ec) self->handle(std::vector<std::uint8_t>(self->buffer.begin(), self->buffer.begin() + n), self->from);
      self->start_receive();
    });
  }

  void send(const udp::endpoint& to, std::vector<std::uint8_t> bytes) {
    // A delayed packet may come due after close(); it is dropped here.
    if (!socket.is_open()) return;
    boost::system::error_code ec;
    socket.send_to(asio::buffer(bytes), to, 0, ec);
  }

  std::optional<std::uint32_t> participant_of(const udp::endpoint& e) const {
    for (const auto& [p, ep] : participants) {
      if (ep == e) return p;
    }
    return std::nullopt;
  }

  // Sends media to a participant through the network model.
  void forward(std::uint32_t to, std::vector<std::uint8_t> bytes, std::optional<AudioHop> hop) {
    // The caller holds the mutex, which also guards rng and counts.
    auto it = participants.find(to);
    if (it == participants.end()) return;
    std::uniform_real_distribution<double> unit(0, 1);
    // A loss of 0.25 drops a packet when the draw is below 0.25, about one in four.
    if (network.loss > 0 && unit(rng) < network.loss) {
      ++counts.lost;
      return;
    }
    ++counts.forwarded;
    // Each packet draws its own delay, so packets can overtake each other. With a jitter of 10000
    // and a draw of 0.3 the delay is 3000 microseconds.
    const auto delay = network.jitter.count() > 0
                           ? std::chrono::microseconds(static_cast<std::int64_t>(unit(rng) * network.jitter.count()))
                           : std::chrono::microseconds(0);
    // Copied, because the participant may be gone by the time the timer fires.
    const udp::endpoint target = it->second;
    if (delay.count() == 0) {
      if (hop) {
        hop->sent = Clock::now();
        hops.push_back(*hop);
      }
      send(target, std::move(bytes));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    // The handler holds the timer's shared pointer, since destroying the timer would cancel the
    // wait. It runs after handle() has returned, so it takes the lock itself.
    timer->async_wait([self = this, timer, target, bytes = std::move(bytes), hop](auto ec) mutable {
      if (ec) return;
      std::lock_guard lock(self->mutex);
      if (hop) {
        hop->sent = Clock::now();
        self->hops.push_back(*hop);
      }
      self->send(target, std::move(bytes));
    });
  }

  // Keeps the mutex for the whole datagram; forward() and send() rely on that and do not lock.
  // Types with too few bytes fall through to the ignored count.
  void handle(std::vector<std::uint8_t> d, const udp::endpoint& sender) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    const auto who = participant_of(sender);
    if (d.empty()) {
      ++counts.ignored;
    } else if (d[0] == kRegister && d.size() >= 17) {
      // One type byte and 16 ticket bytes make the minimum of 17.
      std::array<std::uint8_t, 16> ticket;
      std::copy_n(d.begin() + 1, 16, ticket.begin());
      auto t = tickets.find(ticket);
      if (t == tickets.end()) {
        ++counts.ignored;
      } else {
        ++counts.registrations;
        // A second registration with the same ticket replaces the address, so a client can move to
        // another port. This happens whatever reply is configured.
        participants[t->second] = sender;
        switch (reply) {
          case Reply::registered: send(sender, registered(t->second)); break;
          case Reply::wrong_participant: send(sender, registered(t->second + 1)); break;
          case Reply::garbage: send(sender, {0x13, 0x37, 0x00}); break;
          case Reply::held: held.emplace_back(sender, registered(t->second)); break;
          case Reply::none: break;
        }
      }
    } else if (!who) {
      ++counts.ignored;
    } else if (d[0] == kPing && d.size() >= 13) {
      ++counts.pings;
      // The pong is the ping with its first byte changed, so the client gets its own data back.
      d[0] = kPong;
      send(sender, std::move(d));
    } else if ((d[0] == kAudio && d.size() >= 12) || (d[0] == kVideo && d.size() >= 19)) {
      ++(d[0] == kAudio ? counts.audio : counts.video);
      std::optional<AudioHop> hop;
      // The sequence number is in bytes 5 and 6, high byte first: 01 02 gives 258. Only audio is
      // tracked as a hop.
      if (d[0] == kAudio) hop = AudioHop{*who, static_cast<std::uint16_t>(d[5] << 8 | d[6]), now, {}};
      std::vector<std::uint32_t> others;
      for (const auto& [p, ep] : participants) {
        if (p != *who) others.push_back(p);
      }
      for (std::uint32_t p : others) forward(p, d, hop);
    } else if (d[0] == kKeyframe && d.size() >= 6) {
      ++counts.keyframe_requests;
      // Bytes 1 to 4 name the participant who should get the request; it is passed on unchanged
      // and skips loss and jitter.
      const std::uint32_t to = u32(d.data() + 1);
      if (auto it = participants.find(to); it != participants.end()) send(it->second, std::move(d));
    } else if (d[0] == kBye) {
      ++counts.byes;
      // The ticket stays valid, so the client can register again.
      participants.erase(*who);
    } else {
      ++counts.ignored;
    }
    // The counters change only during this call, so one notification at its end is enough for
    // wait_for().
    changed.notify_all();
  }
};

MediaRelay::MediaRelay(Family family) : impl_(std::make_shared<Impl>()) {
  impl_->bind(family, 0);
  impl_->start_receive();
  impl_->thread = std::thread([impl = impl_.get()] {
    // Keeps run() from returning while the socket is closed and no work is pending; otherwise the
    // post from reopen() would never run.
    auto guard = asio::make_work_guard(impl->io);
    impl->io.run();
  });
}

MediaRelay::~MediaRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t MediaRelay::port() const { return impl_->local.port(); }

std::string MediaRelay::address() const {
  const auto a = impl_->local.address();
  // IPv6 addresses need brackets to set off the port, as in [::1]:5000.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port());
}

void MediaRelay::admit(const std::array<std::uint8_t, 16>& ticket, std::uint32_t participant) {
  std::lock_guard lock(impl_->mutex);
  impl_->tickets[ticket] = participant;
}

void MediaRelay::set_reply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply = reply;
}

// Posted, because sending belongs to the relay thread. A reply held after this has run waits for
// the next call.
void MediaRelay::release_held() {
  asio::post(impl_->io, [impl = impl_.get()] {
    std::lock_guard lock(impl->mutex);
    for (auto& [to, bytes] : impl->held) impl->send(to, std::move(bytes));
    impl->held.clear();
  });
}

void MediaRelay::set_network(Network network) {
  std::lock_guard lock(impl_->mutex);
  impl_->network = network;
  // Seeding again makes the same settings and the same traffic give the same losses and delays.
  impl_->rng.seed(network.seed);
}

// Waits until the relay thread has closed the socket, which also keeps the captured reference to
// done valid. Called on the relay thread itself it would wait forever. Tickets and participants
// are kept.
void MediaRelay::close() {
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    boost::system::error_code ec;
    impl->socket.close(ec);
    impl->open = false;
    done.set_value();
  });
  done.get_future().wait();
}

void MediaRelay::reopen() {
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    impl->bind(impl->local.address().is_v4() ? Family::ipv4 : Family::ipv6, impl->local.port());
    impl->start_receive();
    done.set_value();
  });
  done.get_future().wait();
}

// Skips loss and jitter and touches no counter; an unknown participant is ignored.
void MediaRelay::send_to(std::uint32_t participant, std::vector<std::uint8_t> bytes) {
  asio::post(impl_->io, [impl = impl_.get(), participant, bytes = std::move(bytes)]() mutable {
    std::lock_guard lock(impl->mutex);
    if (auto it = impl->participants.find(participant); it != impl->participants.end()) {
      impl->send(it->second, std::move(bytes));
    }
  });
}

MediaRelay::Counts MediaRelay::counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

std::vector<MediaRelay::AudioHop> MediaRelay::audio_hops() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hops;
}

// Checks the counters at once and then after each datagram. The predicate runs under the mutex, so
// it must use its argument and not call counts().
bool MediaRelay::wait_for(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->counts); });
}

}  // namespace korvane::testing
