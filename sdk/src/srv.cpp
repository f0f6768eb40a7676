/*
 * Finds the servers of a domain through a DNS SRV query, run by c-ares on top of Boost.Asio.
 * lookup_srv_targets checks the resolver configuration, sets up a channel and lets run_query drive
 * it on a strand, where socket events and timeouts feed c-ares and its callbacks fill the shared
 * Lookup. The answer is then parsed, sorted and logged. DNS failures give an empty list with the
 * reason only in the debug log; an abandoned lookup logs nothing.
 */
#include <ares.h>
#include <arpa/nameser.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "fd_watch.hpp"
#include "korvane/sdk/log.hpp"
#include "korvane/sdk/srv.hpp"
#include "korvane/wire/describe.hpp"

namespace korvane::sdk {
namespace asio = boost::asio;
using asio::awaitable;
using detail::FdWatch;
using detail::Strand;

namespace {

constexpr std::string_view log_target = "korvane_sdk::address";

// Reads the resolver configuration once ourselves: c-ares falls back to 127.0.0.1 when the
// file is missing, and no query may go out then.
std::string config_error(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char buf[512];
  ssize_t n;
  // Reads to the end because opening a directory succeeds and only read reports the error.
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
  }
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  return n < 0 ? std::strerror(err) : std::string();
}

// State of one query, used only on the strand while the query runs. c-ares keeps a raw pointer to
// it, so it must stay in place until the channel is destroyed.
struct Lookup {
  Strand strand;
  ares_channel channel = nullptr;
  asio::steady_timer wake;
  std::map<ares_socket_t, std::unique_ptr<FdWatch>> watches;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;

  explicit Lookup(Strand s) : strand(s), wake(s) {}

  static void on_sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    // c-ares wants neither direction when it is about to close the socket, so the watch has to go
    // now.
    if (!readable && !writable) {
      self->watches.erase(fd);
      return;
    }
    auto& watch = self->watches[fd];
    if (!watch) {
      watch = std::make_unique<FdWatch>(self->strand, fd, [self, fd](bool r, bool w, bool) {
        ares_process_fd(self->channel, r ? fd : ARES_SOCKET_BAD, w ? fd : ARES_SOCKET_BAD);
        // Wakes run_query, whose timer was set from a c-ares timeout that the processing may have
        // changed.
        self->wake.cancel();
      });
    }
    watch->want(readable != 0, writable != 0);
  }

  static void on_answer(void* data, int status, int, unsigned char* abuf, int alen) {
    auto* self = static_cast<Lookup*>(data);
    if (self->done) return;
    self->done = true;
    self->status = status;
    // The buffer belongs to c-ares and is valid only during the callback, hence the copy.
    if (abuf && alen > 0) self->answer.assign(abuf, abuf + alen);
    self->wake.cancel();
  }
};

void library_init() {
  // Lookups may start on several threads at once; one initialises the library and the others wait
  // for it.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

enum class Outcome : std::uint8_t { answered, timed_out, abandoned };

// Runs on the strand.
awaitable<Outcome> run_query(std::shared_ptr<Lookup> lookup, std::string qname, std::chrono::steady_clock::time_point deadline) {
  // The callback can run inside this call, for example when the query fails at once. done is then
  // already set and the loop is skipped.
  ares_query(lookup->channel, qname.c_str(), ns_c_in, ns_t_srv, &Lookup::on_answer, lookup.get());
  Outcome outcome = Outcome::answered;
  while (!lookup->done) {
    // An abandoned resolution drops its lookup at once.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      outcome = Outcome::abandoned;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome = Outcome::timed_out;
      break;
    }
    timeval tv{};
    // Sleeps until the deadline or the next c-ares timeout, whichever is earlier: with 3 s left
    // and a retry due in 1 s, the timer is set to 1 s from now.
    auto next = deadline;
    if (ares_timeout(lookup->channel, nullptr, &tv)) {
      next = std::min(next, std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                                std::chrono::microseconds(tv.tv_usec));
    }
    lookup->wake.expires_at(next);
    auto [ec] = co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // No error means the timer ran out, and processing without a socket lets c-ares resend or give
    // up. An error means the wait was cancelled by socket activity, an answer or the caller, and
    // the loop checks which.
    if (!ec && !lookup->done) ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  lookup->done = true;  // a late callback from ares_destroy is ignored
  ares_destroy(lookup->channel);
  lookup->channel = nullptr;
  // ares_destroy reports the sockets it closes through on_sock_state, so the watches must still
  // exist until here.
  lookup->watches.clear();
  co_return outcome;
}

// Priority and weight are needed only for sorting and are dropped from the result.
struct Entry {
  std::uint16_t priority;
  std::uint16_t weight;
  SrvTarget target;
};

}  // namespace

std::string SrvTarget::fmt() const {
  return "SrvTarget { host: " + wire::quote_text(host) + ", port: " + std::to_string(port) + " }";
}

std::string fmt(const std::vector<SrvTarget>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ", ";
    out += targets[i].fmt();
  }
  return out + "]";
}

awaitable<std::vector<SrvTarget>> lookup_srv_targets(std::string srv_name, DnsConfig config) {
  library_init();
  // The final dot marks a complete name: "host.example" becomes "_korvane._tcp.host.example.".
  std::string qname = "_korvane._tcp." + srv_name + ".";
  if (std::string err = config_error(config.resolv_conf); !err.empty()) {
    log_debug(log_target, "DNS nicht verfügbar, kein SRV für " + srv_name + ": " + err);
    co_return std::vector<SrvTarget>{};
  }

  auto lookup = std::make_shared<Lookup>(asio::make_strand(co_await asio::this_coro::executor));
  ares_options options{};
  options.sock_state_cb = &Lookup::on_sock_state;
  options.sock_state_cb_data = lookup.get();
  // The option is a non-const char*; config is this coroutine's own copy, so its buffer can be
  // passed.
  options.resolvconf_path = config.resolv_conf.data();
  int optmask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF;
  int rc = ares_init_options(&lookup->channel, &options, optmask);
  // A server list in the config replaces the name servers from the file.
  if (rc == ARES_SUCCESS && !config.servers.empty()) {
    rc = ares_set_servers_ports_csv(lookup->channel, config.servers.c_str());
    if (rc != ARES_SUCCESS) ares_destroy(lookup->channel);
  }
  if (rc != ARES_SUCCESS) {
    log_debug(log_target, "DNS nicht verfügbar, kein SRV für " + srv_name + ": " + ares_strerror(rc));
    co_return std::vector<SrvTarget>{};
  }

  auto deadline = std::chrono::steady_clock::now() + config.deadline;
  // The result is read only after run_query has ended, so status and answer no longer change.
  Outcome outcome = co_await asio::co_spawn(lookup->strand, run_query(lookup, qname, deadline), asio::use_awaitable);
  if (outcome == Outcome::abandoned) co_return std::vector<SrvTarget>{};
  if (outcome == Outcome::timed_out) {
    log_debug(log_target, "SRV-Abfrage " + qname + " dauerte zu lange");
    co_return std::vector<SrvTarget>{};
  }

  std::vector<Entry> entries;
  int status = lookup->status;
  if (status == ARES_SUCCESS) {
    ares_srv_reply* reply = nullptr;
    status = ares_parse_srv_reply(lookup->answer.data(), static_cast<int>(lookup->answer.size()), &reply);
    if (status == ARES_ENODATA) status = ARES_SUCCESS;  // an answer without SRV records
    // reply stays null when parsing fails, and the loop is skipped.
    for (ares_srv_reply* r = reply; r; r = r->next) {
      std::string host = r->host ? r->host : "";
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (host.empty()) continue;  // "." offers no service
      // DNS names ignore case, so hosts are brought to one form.
      for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      entries.push_back({r->priority, r->weight, {std::move(host), r->port}});
    }
    if (reply) ares_free_data(reply);
  }
  if (status != ARES_SUCCESS) {
    log_debug(log_target, "kein SRV-Eintrag " + qname + ": " + ares_strerror(status));
    co_return std::vector<SrvTarget>{};
  }
  // The answer alone fixes the order: no random choice by weight.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Lower priority first, then higher weight. As priority/weight pairs, 10/5, 10/60 and 5/0
    // become 5/0, 10/60 and 10/5; full ties keep the order of the answer.
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
  std::vector<SrvTarget> targets;
  for (auto& e : entries) targets.push_back(std::move(e.target));
  log_debug(log_target, "SRV " + qname + ": " + fmt(targets));
  co_return targets;
}

SrvLookup srv_lookup(DnsConfig config) {
  // The function keeps one copy of the config and each lookup gets another, so a running lookup
  // does not depend on the function object.
  return [config](std::string name) { return lookup_srv_targets(std::move(name), config); };
}

}  // namespace korvane::sdk
