/*
 * Turns descriptor readiness into callbacks on a strand, one direction per call. want() arms the
 * wanted directions, arm() posts fire() or starts an Asio wait, and fire() runs the callback and
 * arms again. Queued handlers share ownership of the state, so it can outlive the FdWatch.
 */
#include "fd_watch.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>

namespace korvane::sdk::detail {
namespace asio = boost::asio;

struct FdWatch::State : std::enable_shared_from_this<State> {
  Strand strand;
  asio::posix::stream_descriptor desc;
  Callback callback;
  bool alive = true;
  bool wanted[2] = {false, false};   // read, write
  // At most one posted fire() or wait is outstanding per direction, however often want() is
  // called.
  bool pending[2] = {false, false};

  State(Strand s, int fd, Callback cb) : strand(s), desc(s, fd), callback(std::move(cb)) {}

  void arm() {
    for (int dir = 0; dir < 2; ++dir) {
      if (!wanted[dir] || pending[dir]) continue;
      pending[dir] = true;
      pollfd p{desc.native_handle(), static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, 0) > 0) {
        bool err = (p.revents & (POLLERR | POLLNVAL)) != 0;
        // Posted, not called, so the callback never runs inside want().
        asio::post(strand, [self = shared_from_this(), dir, err] { self->fire(dir, err); });
      } else {
        auto w = dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
        desc.async_wait(w, asio::bind_executor(strand, [self = shared_from_this(), dir](boost::system::error_code ec) {
                          if (ec == asio::error::operation_aborted) {
                            self->pending[dir] = false;
                            return;
                          }
                          self->fire(dir, static_cast<bool>(ec));
                        }));
      }
    }
  }

  void fire(int dir, bool err) {
    pending[dir] = false;
    // Dropping a direction in want() cancels no wait; its late result ends here.
    if (!alive || !wanted[dir]) return;
    // The callback may destroy the FdWatch, and with it the stored callback.
    auto keep = shared_from_this();
    Callback cb = callback;
    cb(dir == 0, dir == 1, err);
    if (alive) arm();
  }
};

FdWatch::FdWatch(Strand strand, int fd, Callback callback)
    : state_(std::make_shared<State>(strand, fd, std::move(callback))) {}

FdWatch::~FdWatch() {
  // release() cannot recall an already posted fire(); this flag stops it.
  state_->alive = false;
  state_->callback = nullptr;
  state_->desc.release();  // cancels pending waits; the owner closes the descriptor
}

void FdWatch::want(bool read, bool write) {
  state_->wanted[0] = read;
  state_->wanted[1] = write;
  state_->arm();
}

}  // namespace korvane::sdk::detail
