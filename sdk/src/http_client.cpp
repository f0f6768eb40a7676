#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "fd_watch.hpp"
#include "korvane/sdk/http.hpp"
#include "text.hpp"

namespace korvane::sdk {
namespace asio = boost::asio;
using detail::FdWatch;
using detail::Strand;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  bool has(CURLUPart part) const {
    char* out = nullptr;
    CURLUcode rc = curl_url_get(h, part, &out, 0);
    if (out) curl_free(out);
    return rc == CURLUE_OK;
  }
};

// Adds the configured extra certificates to the store the TLS library built from the
// system's certificates.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* userp) {
  const auto* pem = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_OUT_OF_MEMORY;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate already present is fine
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (detail::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

std::expected<void, std::string> check_request_url(std::string_view url_text) {
  global_init();
  UrlHandle url;
  std::string text(url_text);
  if (text.find('\0') != std::string::npos) return std::unexpected("URL contains a NUL byte");
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string("builder error: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  curl_url_get(url.h, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return std::unexpected("builder error: URL scheme is not http or https");
  if (url.has(CURLUPART_USER) || url.has(CURLUPART_PASSWORD)) {
    return std::unexpected("builder error: URL carries user credentials");
  }
  if (url.has(CURLUPART_FRAGMENT)) return std::unexpected("builder error: URL carries a fragment");
  return {};
}

std::expected<void, std::string> configure_trust(void* ssl_ctx, const HttpConfig& config) {
  global_init();
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  CURL* probe = curl_easy_init();
  char* ca_file = nullptr;
  char* ca_path = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path);
  int ok = (ca_file || ca_path) ? SSL_CTX_load_verify_locations(ctx, ca_file, ca_path) : SSL_CTX_set_default_verify_paths(ctx);
  curl_easy_cleanup(probe);
  if (ok != 1) {
    ERR_clear_error();
    return std::unexpected("system certificate store could not be loaded");
  }
  std::string extra = config.extra_ca_pem;
  if (!extra.empty()) add_extra_ca(nullptr, ctx, &extra);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::string stalled_text(std::chrono::milliseconds idle) {
  const auto ms = idle.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "Übertragung stockt: " + span + " lang keine Daten";
}

std::string url_path(std::string_view url_text) {
  global_init();
  UrlHandle url;
  std::string text(url_text);
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* path = nullptr;
  curl_url_get(url.h, CURLUPART_PATH, &path, 0);
  std::string out = path ? path : "";
  curl_free(path);
  return out;
}

namespace {
// A year, in seconds.
constexpr long kNoSpeedLimit = 365L * 24 * 3600;
}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    HttpRequest request;
    HttpResponse response;
    std::optional<std::uint64_t> too_large;  // the limit the body went over
    bool sink_failed = false;
    bool body_started = false;
    std::uint64_t received = 0;
    // Bytes moved in either direction as libcurl last reported them, and when that changed.
    std::uint64_t moved = 0;
    std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
    bool stalled = false;
    char error[CURL_ERROR_SIZE] = {};
    // Names the transfer for a cancellation.
    std::uint64_t id = 0;
    // Hands the outcome to the awaiting coroutine on its own executor.
    std::function<void(HttpOutcome)> handler;
    std::shared_ptr<Impl> owner;  // keeps the client alive while the transfer runs

    // A 2xx body handed to a sink has the request's limit; an error body kept beside a sink
    // has the client's, so that the server's error still arrives.
    std::uint64_t limit() const { return request.max_body ? *request.max_body : owner->config.max_body; }
    std::uint64_t limit_now(bool sinking) const {
      return request.body_sink && !sinking ? owner->config.max_body : limit();
    }
    // The limit announced to libcurl, which refuses a larger Content-Length before the body.
    std::uint64_t length_limit() const {
      return request.body_sink ? std::max<std::uint64_t>(limit(), owner->config.max_body) : limit();
    }

    bool success_status() const {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      return status >= 200 && status <= 299;
    }

    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
      curl_slist_free_all(resolve);
    }
  };

  HttpConfig config;
  CURLM* multi = nullptr;

  std::mutex bind_mutex;
  std::optional<Strand> strand;
  std::optional<asio::steady_timer> timer;
  std::map<curl_socket_t, std::unique_ptr<FdWatch>> watches;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
  std::atomic<std::uint64_t> next_transfer{1};

  explicit Impl(HttpConfig c) : config(std::move(c)) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    watches.clear();  // stop watching before libcurl closes the sockets
    transfers.clear();
    curl_multi_cleanup(multi);
  }

  // The deleter of the clients' shared state. Once bound, everything of the client runs on
  // its strand, so the state ends there too: a client may be dropped on any thread while the
  // strand is inside one of its callbacks. A strand whose context has ended destroys the
  // posted deletion at once, and with it the state.
  static void release(Impl* impl) {
    std::unique_ptr<Impl> owned(impl);
    std::optional<Strand> strand;
    {
      std::lock_guard lock(impl->bind_mutex);
      strand = impl->strand;
    }
    if (!strand) return;
    asio::post(*strand, [owned = std::move(owned)]() mutable { owned.reset(); });
  }

  Strand bind(const asio::any_io_executor& ex) {
    std::lock_guard lock(bind_mutex);
    if (!strand) {
      strand.emplace(asio::make_strand(ex));
      timer.emplace(*strand);
    }
    return *strand;
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->watches.erase(s);
      return 0;
    }
    auto& watch = self->watches[s];
    if (!watch) {
      std::weak_ptr<Impl> weak = self->weak_from_this();
      watch = std::make_unique<FdWatch>(*self->strand, s, [weak, s](bool readable, bool writable, bool error) {
        auto me = weak.lock();
        if (!me) return;
        int mask = (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0) | (error ? CURL_CSELECT_ERR : 0);
        int running = 0;
        curl_multi_socket_action(me->multi, s, mask, &running);
        me->collect();
      });
    }
    watch->want((what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer->cancel();
    if (timeout_ms < 0) return 0;
    self->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Impl> weak = self->weak_from_this();
    self->timer->async_wait(asio::bind_executor(*self->strand, [weak](boost::system::error_code ec) {
      if (ec) return;
      auto me = weak.lock();
      if (!me) return;
      int running = 0;
      curl_multi_socket_action(me->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      me->collect();
    }));
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    bool sinking = t->request.body_sink && t->success_status();
    if (t->received + n > t->limit_now(sinking)) {
      t->too_large = t->limit_now(sinking);
      return 0;
    }
    if (sinking && !t->body_started && t->request.body_start) {
      t->body_started = true;
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      t->request.body_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
    }
    t->received += n;
    if (sinking) {
      if (!t->request.body_sink(std::string_view(data, n))) {
        t->sink_failed = true;
        return 0;
      }
      return n;
    }
    t->response.body.append(data, n);
    return n;
  }

  // Called as bytes move and, while none do, about once a second (libcurl's speed check
  // keeps a timer running): ends the transfer once nothing has moved for the stall limit.
  static int on_progress(void* userp, curl_off_t receive_total, curl_off_t received, curl_off_t send_total,
                         curl_off_t sent) {
    auto* t = static_cast<Transfer*>(userp);
    auto count = [](curl_off_t v) { return static_cast<std::uint64_t>(std::max<curl_off_t>(v, 0)); };
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t moved = count(sent) + count(received);
    // Until the connection stands and the request may go out, the connect limit applies.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
      t->last_moved = now;
    } else if (moved != t->moved) {
      t->moved = moved;
      t->last_moved = now;
    } else if (now - t->last_moved >= t->owner->config.idle_timeout) {
      t->stalled = true;
      return 1;
    }
    if (t->request.progress) {
      t->request.progress(TransferProgress{count(sent), count(send_total), count(received), count(receive_total)});
    }
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();  // a new answer after a redirect or an interim status
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
  }

  void complete(Transfer& t, HttpOutcome outcome) {
    auto handler = std::move(t.handler);
    handler(std::move(outcome));
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto node = transfers.extract(easy);
      if (node.empty()) continue;
      Transfer& t = *node.mapped();
      if (result != CURLE_OK) {
        std::string text;
        if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) {
          text = "answer larger than " + std::to_string(t.too_large.value_or(t.length_limit())) + " bytes";
        } else if (t.sink_failed) {
          text = "answer body could not be stored";
        } else if (t.stalled) {
          text = stalled_text(config.idle_timeout);
        } else {
          text = t.error[0] ? t.error : curl_easy_strerror(result);
        }
        complete(t, std::unexpected(std::move(text)));
        continue;
      }
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      char* url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
      t.response.status = static_cast<std::uint16_t>(status);
      t.response.url = url ? url : t.request.url;
      complete(t, std::move(t.response));
    }
  }

  // Ends a transfer still under way, as its awaiting task asked; a finished one is gone
  // already and nothing happens.
  void cancel(std::uint64_t id) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->second->id != id) continue;
      curl_multi_remove_handle(multi, it->first);
      auto node = transfers.extract(it);
      complete(*node.mapped(), std::unexpected(std::string("Anfrage abgebrochen")));
      return;
    }
  }

  void start(std::uint64_t id, HttpRequest request, std::function<void(HttpOutcome)> handler) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->handler = std::move(handler);
    t->owner = shared_from_this();
    if (auto ok = check_request_url(t->request.url); !ok) {
      complete(*t, std::unexpected(ok.error()));
      return;
    }
    CURL* e = t->easy = curl_easy_init();
    const HttpRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects never leave https; libcurl itself drops the Authorization header when the
    // scheme, host or port changes.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, r.url.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // Uploads and downloads run as long as bytes keep moving.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, r.transfer ? 0L : static_cast<long>(config.total_timeout.count()));
    // The stall limit is on_progress's. libcurl's own speed check only keeps the timer that
    // calls it while nothing moves: its limit is never reached, so that connecting (TLS
    // included) has only the connect limit.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kNoSpeedLimit);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                                          t->length_limit(), std::numeric_limits<curl_off_t>::max())));
    for (const auto& entry : config.resolve) t->resolve = curl_slist_append(t->resolve, entry.c_str());
    if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    if (!config.proxy_from_environment) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!config.extra_ca_pem.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &config.extra_ca_pem);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    // The connections' sockets are not passed on to a program this one starts.
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t s, curlsocktype) {
      ::fcntl(s, F_SETFD, FD_CLOEXEC);
      return int{CURL_SOCKOPT_OK};
    });
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());

    bool has_content_type = false;
    for (const auto& h : r.headers) {
      t->headers = curl_slist_append(t->headers, h.c_str());
      if (detail::iequals_ascii(std::string_view(h).substr(0, 13), "content-type:")) has_content_type = true;
    }
    t->headers = curl_slist_append(t->headers, "Expect:");
    if (!has_content_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    if (r.method == "GET" && !r.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        const std::string& body = r.body ? *r.body : std::string();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
      }
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // A request that changes something is never sent twice behind the caller's back: on a reused
    // connection that the server closes before answering, libcurl would send it again by itself.
    // On a connection of its own there is nothing to retry, and a lost answer is the caller's error.
    if (r.method == "POST" || r.method == "PATCH" || r.method == "DELETE") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    CURL* key = e;
    transfers.emplace(key, std::move(t));
    if (CURLMcode rc = curl_multi_add_handle(multi, key); rc != CURLM_OK) {
      auto node = transfers.extract(key);
      complete(*node.mapped(), std::unexpected(std::string(curl_multi_strerror(rc))));
    }
  }
};

HttpClient::HttpClient(HttpConfig config) : impl_(new Impl(std::move(config)), &Impl::release) {}

const HttpConfig& HttpClient::config() const { return impl_->config; }

namespace {

// Kept out of the coroutine: g++ 12 destroys lambda temporaries inside a co_await
// expression twice.
// A cancellation of the awaiting task (a terminal one: the task is being dropped) ends the
// transfer at once with "Anfrage abgebrochen".
asio::awaitable<HttpOutcome> start_transfer(std::shared_ptr<HttpClient::Impl> impl, Strand strand, HttpRequest request) {
  auto initiation = [impl, strand](auto handler, HttpRequest r) {
    auto ex = asio::get_associated_executor(handler, strand);
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = impl->next_transfer++;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<HttpClient::Impl>(impl), strand, id](asio::cancellation_type) {
        asio::post(strand, [weak, id] {
          if (auto me = weak.lock()) me->cancel(id);
        });
      });
    }
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void(HttpOutcome)> h = [ex, shared, slot](HttpOutcome o) mutable {
      asio::post(ex, [shared, slot, o = std::move(o)]() mutable {
        // On the awaiting task's executor, where its cancellations are emitted too.
        if (slot.is_connected()) slot.clear();
        (*shared)(std::move(o));
      });
    };
    asio::post(strand, [impl, id, r = std::move(r), h = std::move(h)]() mutable {
      impl->start(id, std::move(r), std::move(h));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpOutcome)>(std::move(initiation), asio::use_awaitable,
                                                                                std::move(request));
}

}  // namespace

asio::awaitable<HttpOutcome> HttpClient::perform(HttpRequest request) const {
  std::shared_ptr<Impl> impl = impl_;
  Strand strand = impl->bind(co_await asio::this_coro::executor);
  co_return co_await start_transfer(std::move(impl), std::move(strand), std::move(request));
}

}  // namespace korvane::sdk
