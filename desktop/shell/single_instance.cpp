/*
 * Lets one copy run per socket path and passes later starts on to it. claim takes a lock and tries
 * to bind; on a taken address it connects to tell a live copy from a stale socket, then listens or
 * sends the start through hand_over. In the first copy the GLib main loop calls accept_one when a
 * connection waits, which reads the message, acknowledges it and runs the callback. Both ends
 * share one format: working directory, then arguments, each ended by a zero byte.
 */
#include "single_instance.hpp"

#include <glib-unix.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"

namespace korvane::desktop::shell {

namespace {

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer; a failed query counts as another user.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

std::expected<sockaddr_un, std::string> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminator must fit too: with the 108 bytes of Linux the longest path is 107.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected(std::string("Pfad zu lang"));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeout(int fd) {
  // Two seconds bound each single recv or send, not the whole exchange; without them a silent peer
  // would block accept_one and with it the main loop.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(const std::string& identifier) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / (identifier + ".sock");
  const std::filesystem::path dir = "/tmp/" + identifier + "-" + std::to_string(getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir / "instance.sock";
}

namespace {

// Sends the start's working directory and arguments; true once the listening copy answered.
bool hand_over(int fd, const std::vector<std::string>& args) {
  set_timeout(fd);
  std::string message;
  char* cwd = g_get_current_dir();
  // /home/a with the argument x becomes /home/a, zero, x, zero: 10 bytes. Empty arguments survive,
  // as each has its own end.
  message.append(cwd).push_back('\0');
  g_free(cwd);
  for (const auto& a : args) message.append(a).push_back('\0');
  for (std::size_t off = 0; off < message.size();) {
    // send may take only a part, so the loop goes on at off; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  // Marks the message as complete: the reader's loop ends at end of stream, and without this both
  // sides would wait for each other until a timeout.
  shutdown(fd, SHUT_WR);
  char ack = 0;
  return ::recv(fd, &ack, 1, 0) == 1;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const std::filesystem::path& path,
                                                                                  const std::vector<std::string>& args,
                                                                                  Callback callback) {
  auto addr = address(path);
  if (!addr) return std::unexpected(addr.error());
  // Held until this copy listens or has handed over; released when the descriptor closes.
  const std::string lock_path = path.string() + ".lock";
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (lock.fd < 0) return std::unexpected(os_error_text(errno));
  // Blocks while another start decides. The lock must cover bind to listen, as a socket that is
  // bound but does not listen yet refuses connects just like a stale one.
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance);
  self->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->fd_ < 0) return std::unexpected(os_error_text(errno));
  const auto bind_private = [&] {
    // The umask belongs to the whole process, so it is put back right after bind.
    const mode_t old = umask(077);
    const int bound = bind(self->fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
    umask(old);
    return bound == 0;
  };
  if (!bind_private()) {
    if (errno != EADDRINUSE) return std::unexpected(os_error_text(errno));
    Fd peer{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (peer.fd < 0) return std::unexpected(os_error_text(errno));
    if (connect(peer.fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!peer_is_us(peer.fd)) return std::unexpected(std::string("Einzelinstanz-Socket gehört einem anderen Benutzer"));
      // A copy that listens runs, even when it is too busy to answer in time: this start
      // ends either way, so that two copies never share one profile.
      if (!hand_over(peer.fd, args)) log_warn("korvane_client_lib::system", "die laufende Kopie antwortet nicht");
      // Null tells the caller to end. self dies here with path_ still unset, so its destructor
      // does not remove the running copy's socket.
      return nullptr;
    }
    if (errno != ECONNREFUSED) return std::unexpected(os_error_text(errno));
    // Nobody listens: the socket of an ended copy.
    ::unlink(path.c_str());
    if (!bind_private()) return std::unexpected(os_error_text(errno));
  }
  if (::listen(self->fd_, 8) != 0) return std::unexpected(os_error_text(errno));
  self->path_ = path;
  self->callback_ = std::move(callback);
  // The source keeps a bare pointer to self, so the destructor must remove it before the object
  // goes.
  self->source_ = g_unix_fd_add(
      self->fd_, G_IO_IN,
      +[](int, GIOCondition, gpointer p) -> gboolean {
        static_cast<SingleInstance*>(p)->accept_one();
        return G_SOURCE_CONTINUE;
      },
      self.get());
  return self;
}

void SingleInstance::accept_one() {
  const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  if (!peer_is_us(client)) {
    close(client);
    return;
  }
  set_timeout(client);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > (1u << 20)) break;
  }
  (void)!::send(client, "1", 1, MSG_NOSIGNAL);
  close(client);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Only text ended by a zero byte becomes a part: /home/a, zero, x, zero gives two, the first
    // of them the working directory.
    if (data[i] == '\0') {
      parts.emplace_back(data, start, i - start);
      start = i + 1;
    }
  }
  if (parts.empty()) return;
  std::string cwd = std::move(parts.front());
  parts.erase(parts.begin());
  if (callback_) callback_(std::move(parts), std::move(cwd));
}

SingleInstance::~SingleInstance() {
  // The source goes first, so that the loop does not poll a closed descriptor.
  if (source_ != 0) g_source_remove(source_);
  if (fd_ >= 0) {
    close(fd_);
    ::unlink(path_.c_str());
  }
}

}  // namespace korvane::desktop::shell
