/*
 * Hosts the app's pages in WebKitGTK views and links them to the program. Page files, command
 * calls and channel reads come in as requests of the app's own URI scheme and are sorted by path,
 * while events go out as calls of a function in the page. Commands and channel reads must come
 * from the main window and carry the key that the constructor placed in the injected script.
 * Replies, channel wakes and events may start on other threads, so they move to the GLib main loop
 * and check the shared alive flag there before they touch the shell's state.
 */
#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "korvane/desktop/args.hpp"
#include "korvane/desktop/channels.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/files.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/json_writer.hpp"
#include "gerror.hpp"
#include "icon.hpp"
#include "page_script.hpp"

namespace korvane::desktop::shell {

namespace {

constexpr std::string_view kTarget = "korvane_client_lib::shell";

// g_ascii_tolower changes only A to Z and ignores the locale, so the result is the same on every
// system.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// 32 random bytes become 64 hex digits, high half first: the byte 0xa7 gives "a7". Hex digits need
// no escaping in the header that brings the key back.
std::string random_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no key, no safe bridge
  std::string out;
  for (unsigned char b : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A malformed escape makes GLib return null, which comes out as an empty string here, so a caller
// can't tell it from empty input.
std::string percent_decode(std::string_view s) {
  char* d = g_uri_unescape_string(std::string(s).c_str(), nullptr);
  std::string out = d ? d : "";
  g_free(d);
  return out;
}

}  // namespace

// Reads until the stream reports its end. A single read gives up to 64 KiB and may give less, so a
// short read is not the end; only 0 is. A null stream stands for a request without a body and
// gives an empty string. The stream stays the caller's to release.
std::expected<std::string, std::string> read_request_body(GInputStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  char buf[65536];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &error);
    if (n < 0) return std::unexpected("Anfrageinhalt nicht vollständig lesbar: " + take_error(error, "Lesefehler"));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool opener_allows(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = lower(url.substr(0, colon));
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // The test for colon == 0 above ensures that the scheme has a first character.
  if (!g_ascii_isalpha(scheme[0])) return false;
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// The slash is part of the match, since otherwise a longer host name that merely begins with the
// app's would pass. The bare origin does not match, so callers that accept it compare with
// kAppOrigin as well.
bool is_app_url(std::string_view url) {
  const std::string origin = std::string(kAppOrigin) + "/";
  return url.starts_with(origin);
}

// Rank NONE keeps GStreamer from picking openalsink by itself. Ranks already asked for are kept
// behind it: "pulsesink:MAX" gives "openalsink:NONE,pulsesink:MAX".
std::string web_audio_ranks(std::string_view asked) {
  std::string ranks = "openalsink:NONE";
  if (!asked.empty()) ranks.append(",").append(asked);
  return ranks;
}

// Changes this process's environment, which child processes such as WebKit's web process inherit
// at their start, so it has to run before them. setenv is also not safe while other threads read
// the environment.
void set_web_audio_ranks() {
  const char* asked = std::getenv("GST_PLUGIN_FEATURE_RANK");
  ::setenv("GST_PLUGIN_FEATURE_RANK", web_audio_ranks(asked ? asked : "").c_str(), 1);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, but needs equal lengths,
// so the sizes are compared first. An empty expected key refuses everyone; otherwise a request
// without a key would match it.
bool ipc_allowed(std::string_view label, std::string_view page_uri, std::string_view key, std::string_view expected_key) {
  if (label != "main" || !is_app_url(page_uri)) return false;
  return key.size() == expected_key.size() && !expected_key.empty() &&
         CRYPTO_memcmp(key.data(), expected_key.data(), key.size()) == 0;
}

// The state behind WebShell, passed as a plain pointer to the GTK and WebKit callbacks. The maps
// of windows and readers have no lock: callbacks that may come from other threads hop to the main
// loop before they use them.
struct WebShell::Impl {
  const AppContext& context;
  Dispatcher& dispatcher;
  Events& events;
  ByteChannels& channels;
  Options options;
  AssetServer assets;
  std::string csp;
  // Made once per shell, so it stays the same when a page is reloaded.
  std::string key = random_key();
  WebKitWebContext* default_context = nullptr;
  // Shared by the views of all windows, so each gets the same injected scripts. The shell holds
  // one reference until its destructor.
  WebKitUserContentManager* content = nullptr;
  // By label. The pointers are not owned: on_destroy removes the entry when GTK destroys the
  // window.
  std::map<std::string, std::pair<GtkWidget*, WebKitWebView*>, std::less<>> windows;
  std::function<bool(std::string_view)> close_handler;
  Events::Id listener = 0;
  // Callbacks queued on the main loop hold their own copy of this pointer. The destructor sets the
  // value to false, so one that runs later can still read it and leaves the Impl alone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Per channel the page's waiting read, answered when messages arrive.
  std::map<std::uint64_t, std::pair<WebKitURISchemeRequest*, std::shared_ptr<ByteChannel>>> readers;

  Impl(const AppContext& c, Dispatcher& d, Events& e, ByteChannels& ch, Options o)
      : context(c), dispatcher(d), events(e), channels(ch), options(std::move(o)), assets(c.assets),
        csp(content_security_policy(c.script_hashes)) {}

  // Empty for a view that is not in the map, null included. call_allowed then refuses it, since
  // only the label "main" passes.
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows) {
      if (w.second == view) return label;
    }
    return {};
  }

  // The caller owns the returned context. Without a data_dir the context is WebKit's plain one,
  // with no folders of our own.
  WebKitWebContext* make_context(const std::optional<std::string>& data_dir) {
    WebKitWebContext* ctx;
    if (data_dir) {
      const std::string data = *data_dir;
      const std::string cache = *data_dir + "/cache";
      // The web view keeps the page's storage there: private to the user, as every folder of
      // the profile.
      for (const auto& dir : {data, cache}) {
        // A folder that can't be made is only logged, and the window still opens.
        if (int error = create_private_dirs(dir); error != 0) {
          log_warn(kTarget, "Ordner des Webviews fehlt: {}: {}", dir, os_error_text(error));
        }
      }
      WebKitWebsiteDataManager* manager =
          webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      ctx = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    } else {
      ctx = webkit_web_context_new();
    }
    // Registered before a view uses the context, since no page of this scheme could load
    // otherwise. The callback gets the raw Impl pointer.
    webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), &Impl::on_scheme_request, this, nullptr);
    // Web engines offer camera and microphone capture only to secure origins, which a custom
    // scheme is not by itself.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                          std::string(kAppScheme).c_str());
    return ctx;
  }

  // Answers a request and must run once for each. `result_kind` marks the answers to commands and
  // channel batches as "ok", "refusal" or "error" in a header; null leaves the header out, as for
  // page files.
  static void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
                     const char* result_kind, const std::string& csp) {
    // g_bytes_new copies the body, so the string may go when this returns. The unrefs at the end
    // drop only our own references.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces the response's own, so the type goes in here as well.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (result_kind != nullptr) soup_message_headers_append(headers, "X-Korvane-Result", result_kind);
    // The response takes ownership of the header list, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->handle(request);
  }

  // Sorts by path prefix: "/__ipc/greet" passes on "greet" (7 characters cut) and "/__channel/12"
  // passes on "12" (11 cut). Everything else is a file of the page. Only the command is unescaped,
  // as the channel id has to be plain digits.
  void handle(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    // The scheme is registered as a whole, so addresses with another host arrive here too and get
    // a 404.
    if (!is_app_url(uri) && uri != kAppOrigin) {
      finish(request, 404, "text/plain", "not found", nullptr, csp);
      return;
    }
    if (path.starts_with("/__ipc/")) {
      handle_ipc(request, percent_decode(path.substr(7)));
      return;
    }
    if (path.starts_with("/__channel/")) {
      handle_channel(request, path.substr(11));
      return;
    }
    Served served = assets.serve(path);
    finish(request, served.status, served.content_type, std::move(served.body), nullptr, csp);
  }

  // Status 403 sets this apart from a command that ran and failed, which answers 400.
  void refuse(WebKitURISchemeRequest* request, const std::string& text) {
    finish(request, 403, "text/plain;charset=utf-8", text, "refusal", csp);
  }

  // A POST of the app's main window with this launch's key; the window's label for the log.
  bool call_allowed(WebKitURISchemeRequest* request, std::string& label) const {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    label = label_of(view);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key_header = headers ? soup_message_headers_get_one(headers, "x-korvane-key") : nullptr;
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // The address the view shows now, not the one requested, so a view that has left the app's
    // pages is refused.
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    // A request without an Origin header passes this test, but it still needs the key, the label
    // and the page address.
    const bool origin_ok = origin == nullptr || std::string_view(origin) == kAppOrigin;
    return method != nullptr && std::string_view(method) == "POST" && origin_ok &&
           ipc_allowed(label, page ? page : "", key_header ? key_header : "", key);
  }

  // Checks the caller, reads the body, builds the Args and then runs the command. Until the Args
  // exist, failures are answered directly with refuse; after that the answer goes through
  // `respond`, perhaps later and from another thread.
  void handle_ipc(WebKitURISchemeRequest* request, const std::string& command) {
    std::string label;
    if (!call_allowed(request, label)) {
      log_warn(kTarget, "Aufruf von {} abgewiesen (Fenster „{}“)", command, label);
      refuse(request, fmt::format("Command {} not allowed by ACL", command));
      return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(request);
    auto read = read_request_body(body_stream);
    // WebKit hands over a reference to the body stream, or null when there is none.
    if (body_stream) g_object_unref(body_stream);
    // A body that broke off is never taken for the whole: the command is not run.
    if (!read) {
      refuse(request, read.error());
      return;
    }
    std::string body = std::move(*read);

    std::optional<Args> args;
    // A raw call carries bytes instead of JSON in its body. Its own headers come as a
    // percent-encoded JSON object in x-korvane-headers; entries that are not strings are dropped,
    // and so is a value that does not parse.
    if (soup_message_headers_get_one(headers, "x-korvane-raw") != nullptr) {
      RawBody raw{std::move(body), {}};
      const char* h = soup_message_headers_get_one(headers, "x-korvane-headers");
      if (h != nullptr) {
        auto parsed = wire::parse(percent_decode(h));
        if (parsed && parsed->is_object()) {
          for (const auto& [name, value] : parsed->as_object()) {
            if (value.is_string()) raw.headers.emplace_back(name, value.as_string());
          }
        }
      }
      args.emplace(command, std::move(raw));
    } else {
      // An empty body counts as {}, so a command without arguments needs none. A body such as [1]
      // parses but is refused with "expected an object".
      auto parsed = wire::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
      if (!parsed || !parsed->is_object()) {
        refuse(request, fmt::format("invalid args for command `{}`: {}", command,
                                    parsed ? std::string("expected an object") : parsed.error().text()));
        return;
      }
      args.emplace(command, std::move(*parsed));
    }

    // Keeps the request alive until the main loop has answered it. The callback below gives the
    // reference back even when the shell is gone, so `respond` has to be called exactly once: a
    // second call would finish and release the request again, and no call would leak it.
    g_object_ref(request);
    auto alive_flag = alive;
    auto respond = [this, request, alive_flag](Reply reply) {
      struct Done {
        Impl* self;
        WebKitURISchemeRequest* request;
        Reply reply;
        std::shared_ptr<bool> alive;
      };
      auto* done = new Done{this, request, std::move(reply), alive_flag};
      // Runs the callback at once when called on the thread that owns the default main context,
      // and otherwise queues it there.
      g_main_context_invoke(
          nullptr,
          +[](gpointer p) -> gboolean {
            std::unique_ptr<Done> d(static_cast<Done*>(p));
            if (*d->alive) {
              // The reply's kind picks the form: bytes go out raw and a value as JSON, both with
              // 200. An error that is a plain string becomes text marked "refusal", and any other
              // error becomes JSON marked "error", both with 400.
              if (d->reply && std::holds_alternative<Bytes>(*d->reply)) {
                finish(d->request, 200, "application/octet-stream", std::move(std::get<Bytes>(*d->reply).data), "ok",
                       d->self->csp);
              } else if (d->reply) {
                finish(d->request, 200, "application/json", wire::to_json(std::get<wire::Value>(*d->reply)), "ok",
                       d->self->csp);
              } else if (d->reply.error().is_string()) {
                finish(d->request, 400, "text/plain;charset=utf-8", d->reply.error().as_string(), "refusal",
                       d->self->csp);
              } else {
                finish(d->request, 400, "application/json", wire::to_json(d->reply.error()), "error", d->self->csp);
              }
            }
            g_object_unref(d->request);
            return G_SOURCE_REMOVE;
          },
          done);
    };
    // These names do not reach the dispatcher, so an unlisted one gets the ACL text and not the
    // not-found text. A listed one gets the ACL text too when no plugin handler is set.
    if (command.starts_with("plugin:")) {
      // Extension commands: only those on the list, whatever window calls.
      if (std::find(options.plugin_acl.begin(), options.plugin_acl.end(), command) == options.plugin_acl.end() ||
          !options.plugin) {
        respond(reject_text(fmt::format("Command {} not allowed by ACL", command)));
      } else {
        options.plugin(command, std::move(*args), respond);
      }
      return;
    }
    // invoke gets a copy of `respond`; when it returns false, the page is answered here instead.
    if (!dispatcher.invoke(command, std::move(*args), respond)) {
      respond(reject_text(Dispatcher::not_found_text(command)));
    }
  }

  // A read of a byte channel: answered at once with what waits, else when the next message
  // arrives. The answer is a batch of messages, each a u32 big-endian length and its bytes;
  // 410 tells the page's reader to stop (channel closed or another read took its place).
  void handle_channel(WebKitURISchemeRequest* request, std::string_view id_text) {
    std::string label;
    if (!call_allowed(request, label)) {
      log_warn(kTarget, "Lesen eines Kanals abgewiesen (Fenster „{}“)", label);
      refuse(request, "Channel not allowed by ACL");
      return;
    }
    std::uint64_t id = 0;
    // The whole text must be the number: "12" is channel 12, while "", "12x" and a number beyond
    // 64 bits end in the 404 below.
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    auto channel = ec == std::errc() && end == id_text.data() + id_text.size() ? channels.attach(id) : nullptr;
    if (!channel) {
      finish(request, 404, "text/plain;charset=utf-8", "no such channel", nullptr, csp);
      return;
    }
    // A channel has at most one parked read. The old one must leave the map first, because emplace
    // keeps an existing entry and the new request would then never be answered.
    if (auto it = readers.find(id); it != readers.end()) {
      finish(it->second.first, 410, "text/plain;charset=utf-8", "superseded", nullptr, csp);
      g_object_unref(it->second.first);
      readers.erase(it);
    }
    auto alive_flag = alive;
    // Set before take() below. In the other order a message that lands between the two would wake
    // nobody and lie there until the next one.
    channel->set_wake([this, alive_flag, id] {
      // From the sending thread to the main loop, where the waiting read lives.
      struct Wake {
        Impl* self;
        std::shared_ptr<bool> alive;
        std::uint64_t id;
      };
      g_main_context_invoke(
          nullptr,
          +[](gpointer p) -> gboolean {
            std::unique_ptr<Wake> w(static_cast<Wake*>(p));
            if (*w->alive) w->self->flush(w->id);
            return G_SOURCE_REMOVE;
          },
          new Wake{this, alive_flag, id});
    });
    // A message sent after this take wakes the read through the main loop, so it finds the
    // read parked.
    auto waiting = channel->take();
    if (!waiting.empty()) {
      finish(request, 200, "application/octet-stream", batch(waiting), "ok", csp);
      return;
    }
    // Parking needs a reference of its own, given back by flush, by a superseding read or by
    // drop_channels, whichever removes the entry.
    g_object_ref(request);
    readers.emplace(id, std::make_pair(request, std::move(channel)));
  }

  // Packs messages so the page can split them again: "hi" becomes 00 00 00 02 68 69. An empty
  // message is just four zero bytes.
  static std::string batch(const std::vector<std::string>& messages) {
    std::size_t size = 0;
    for (const auto& m : messages) size += 4 + m.size();
    std::string out;
    out.reserve(size);
    for (const auto& m : messages) {
      const auto n = static_cast<std::uint32_t>(m.size());
      // Highest byte first: a length of 300 (0x12c) is written as 00 00 01 2c.
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
      out += m;
    }
    return out;
  }

  // Runs on the main loop after a wake and answers the parked read with everything that waits.
  // Several sends may queue several wakes; the first takes all the messages, and the later ones
  // find no read or nothing to take.
  void flush(std::uint64_t id) {
    auto it = readers.find(id);
    // With no read parked the messages are not taken, so they stay in the channel for the page's
    // next read.
    if (it == readers.end()) return;
    auto waiting = it->second.second->take();
    // The read stays parked, so an empty batch is never sent.
    if (waiting.empty()) return;
    finish(it->second.first, 200, "application/octet-stream", batch(waiting), "ok", csp);
    g_object_unref(it->second.first);
    readers.erase(it);
  }

  // The page that held the channels is gone (a new load began, or the shell closes): its
  // channels close and waiting reads end, answered only while the view still exists.
  void drop_channels(bool answer) {
    channels.close_all();
    for (auto& [id, reader] : readers) {
      if (answer) finish(reader.first, 410, "text/plain;charset=utf-8", "closed", nullptr, csp);
      // The reference taken when the read was parked is given back in either case, answered or
      // not.
      g_object_unref(reader.first);
    }
    readers.clear();
  }

  // Events reach every window's page as (name, payload text) arguments of a fixed function.
  void deliver(const std::string& event, const std::string& payload) {
    if (options.test_hooks) {
      std::printf("EVENT %s %s\n", event.c_str(), payload.c_str());
      std::fflush(stdout);
    }
    for (const auto& [label, w] : windows) {
      // An event without payload passes no "p": the page's handler then gets null.
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      // Name and payload travel as arguments, not as part of the script text, so quotes or code in
      // a payload stay data. A page that has not defined the handler ignores the event.
      g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
      if (!payload.empty()) g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(
          w.second, "if (window.__KORVANE_EVENT__) window.__KORVANE_EVENT__(e, typeof p === 'string' ? p : null);", -1,
          g_variant_builder_end(&b), nullptr, nullptr, nullptr,
          +[](GObject* object, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
            // A failed delivery is only logged, and the event is not sent again.
            if (error != nullptr) log_debug(kTarget, "Ereignis nicht zugestellt: {}", error->message);
            g_clear_error(&error);
            if (value != nullptr) g_object_unref(value);
          },
          nullptr);
    }
  }

  void listen_events() {
    auto alive_flag = alive;
    // Events may be emitted from other threads, so both texts are copied: the views may be gone by
    // the time the main loop gets to them.
    listener = events.listen_all([this, alive_flag](std::string_view event, std::string_view payload) {
      struct Ev {
        Impl* self;
        std::string event, payload;
        std::shared_ptr<bool> alive;
      };
      auto* ev = new Ev{this, std::string(event), std::string(payload), alive_flag};
      g_main_context_invoke(
          nullptr,
          +[](gpointer p) -> gboolean {
            std::unique_ptr<Ev> e(static_cast<Ev*>(p));
            if (*e->alive) e->self->deliver(e->event, e->payload);
            return G_SOURCE_REMOVE;
          },
          ev);
    });
  }

  // FALSE leaves the decision to WebKit; TRUE says it was made here. Only navigations and new
  // windows are judged. A new window is refused even for an app address, because the early exits
  // below apply to navigation in place only.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_url(uri) || uri == kAppOrigin)) return FALSE;
    // Test builds may start on an empty page instead of the app (the start-up benchmark's baseline).
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->options.test_hooks && uri == "about:blank")
      return FALSE;
    // Away from the app: the view stays, the opener may take the link.
    webkit_policy_decision_ignore(decision);
    // Links with an allowed scheme go to the opener; the others are dropped with a log entry that
    // leaves out the address.
    if (opener_allows(uri) && self->options.open_url) self->options.open_url(uri);
    else log_warn(kTarget, "Navigation zu einer fremden Adresse abgewiesen");
    if (self->options.test_hooks) {
      std::printf("REFUSED %s\n", uri.c_str());
      std::fflush(stdout);
    }
    return TRUE;
  }

  // Decides camera and microphone requests by the page the view shows at that moment. For other
  // kinds FALSE leaves WebKit's default, which is to deny.
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_app_url(uri)) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
  }

  // Tests choose files without the desktop's file dialog: the file named by
  // KORVANE_TEST_CHOOSE_FILE is chosen at once (test builds only).
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    const char* file = g_getenv("KORVANE_TEST_CHOOSE_FILE");
    if (file == nullptr) return FALSE;
    // WebKit expects a list that ends in null.
    const char* files[] = {file, nullptr};
    webkit_file_chooser_request_select_files(request, files);
    std::printf("CHOSE %s\n", file);
    std::fflush(stdout);
    return TRUE;
  }

  // TRUE stops GTK from destroying the window, so a close handler that returns true keeps it open.
  // With no handler, or for an unknown widget, the close goes ahead.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (const auto& [label, w] : self->windows) {
      if (w.first == widget) return self->close_handler && self->close_handler(label) ? TRUE : FALSE;
    }
    return FALSE;
  }

  // Drops the entry by its widget, so window() and view() give null afterwards and not a dangling
  // pointer.
  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::erase_if(self->windows, [widget](const auto& e) { return e.second.first == widget; });
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  void run_test_script(WebKitWebView* view, const std::string& label, const char* env);
  void open_test_window();
};

// Runs the file named by the environment variable `env` as the body of an async function, so its
// result is what the script returns. It prints "RESULT main 42" for a script returning 42 in the
// main window, and "RESULT main !" with the message when it fails.
void WebShell::Impl::run_test_script(WebKitWebView* view, const std::string& label, const char* env) {
  const char* file = g_getenv(env);
  if (file == nullptr) return;
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  // On the heap because the result arrives after this method has returned; the callback takes
  // ownership and frees it.
  auto* name = new std::string(label);
  webkit_web_view_call_async_javascript_function(
      view, s.str().c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::string> l(static_cast<std::string*>(p));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value == nullptr) {
          std::printf("RESULT %s !%s\n", l->c_str(), error ? error->message : "?");
          g_clear_error(&error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          // jsc_value_to_json gives null for a value JSON can't express, such as undefined.
          std::printf("RESULT %s %s\n", l->c_str(), json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        }
        std::fflush(stdout);
      },
      name);
}

void WebShell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Runs at the start of a load, before the new page can open channels, so only the old page's are
  // closed. A load in another window leaves them alone, since only "main" may read channels.
  if (event == WEBKIT_LOAD_STARTED && self->label_of(view) == "main") self->drop_channels(true);
  if (event != WEBKIT_LOAD_FINISHED || !self->options.test_hooks) return;
  const std::string label = self->label_of(view);
  std::printf("LOADED %s %s\n", label.c_str(), webkit_web_view_get_uri(view));
  std::fflush(stdout);
  if (label == "main") {
    self->run_test_script(view, label, "KORVANE_TEST_SCRIPT");
    // The check on "other" keeps a reload of the main page from opening a second test window.
    if (g_getenv("KORVANE_TEST_OTHER_SCRIPT") != nullptr && !self->windows.contains("other")) self->open_test_window();
  } else {
    self->run_test_script(view, label, "KORVANE_TEST_OTHER_SCRIPT");
  }
}

void WebShell::Impl::open_test_window() {
  // A second window with another label, loading the same page with the same host object.
  WindowConfig other = *context.window("main");
  other.label = "other";
  WebKitWebView* main_view = windows.at("main").second;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "other");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  // Sharing the script manager gives this page the same key as the main one, so only its label
  // makes ipc_allowed refuse its calls.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(main_view),
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  // Entered before the load starts, as the load handler looks up the label by view.
  windows.emplace("other", std::make_pair(win, WEBKIT_WEB_VIEW(view)));
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kAppOrigin) + "/").c_str());
}

// Prepares what the windows share before the first one is built: the script manager with the page
// script, and the event listener.
WebShell::WebShell(const AppContext& context, Dispatcher& dispatcher, Events& events, ByteChannels& channels,
                   Options options)
    : impl_(std::make_unique<Impl>(context, dispatcher, events, channels, std::move(options))) {
  impl_->content = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  // Restricted to the top frame and the app's addresses, so embedded frames and foreign pages
  // don't receive the key. Injection at document start puts the bridge in place before the page's
  // own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(page_script(impl_->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);
  // Test builds: a script of the test's that runs before the page's own, to watch what it does.
  if (const char* file = g_getenv("KORVANE_TEST_START_SCRIPT"); file != nullptr && impl_->options.test_hooks) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    WebKitUserScript* early = webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(impl_->content, early);
    webkit_user_script_unref(early);
  }
  impl_->listen_events();
}

// The alive flag falls first, so callbacks already queued do nothing; then the listener goes, so
// no new ones are added. Parked reads are released without an answer, because their views may
// already be gone.
WebShell::~WebShell() {
  *impl_->alive = false;
  impl_->events.unlisten(impl_->listener);
  impl_->drop_channels(false);
  if (impl_->content) g_object_unref(impl_->content);
}

// Builds the window, enters it in the map, connects its signals and starts loading the page. The
// returned widget carries no extra reference for the caller, and GTK keeps the toplevel until it
// is destroyed.
std::expected<GtkWidget*, std::string> WebShell::build_window(const WindowConfig& config, const std::string& title,
                                                              bool visible, const std::optional<std::string>& data_dir) {
  WebKitWebContext* ctx = impl_->make_context(data_dir);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), config.width, config.height);
  const auto& icon = default_icon_rgba();
  // 32 by 32 pixels of 8-bit RGBA, so a row has 32 * 4 = 128 bytes. The pixbuf only points at the
  // icon's bytes and does not copy them, so they must outlive it.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
  g_object_unref(pixbuf);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // The flag makes GTK read only the two minimum fields; the zeros in the rest of the struct mean
  // nothing.
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Sound cues play when an event arrives, not on a press: the app's own page may start audio.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // These three properties can be set only while the view is constructed. The view keeps its own
  // references, so ours to the policies and the context are dropped right after.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                            impl_->content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(win), view);
  // Must come before the load below: on_load_changed and call_allowed find the label through this
  // map, and a view missing from it would have its calls refused.
  impl_->windows.emplace(config.label, std::make_pair(win, WEBKIT_WEB_VIEW(view)));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl_.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
  g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), impl_.get());
  if (impl_->options.test_hooks) g_signal_connect(view, "run-file-chooser", G_CALLBACK(&Impl::on_file_chooser), nullptr);
  gtk_widget_show(view);
  // A hidden window is still realized, which creates its native window without showing it, and its
  // page loads all the same.
  if (visible) gtk_widget_show(win);
  else gtk_widget_realize(win);
  // The page is the site root: the UI's router knows "/" and not "/index.html".
  const std::string page = config.url == "index.html" ? std::string() : config.url;
  if (impl_->options.test_hooks && config.label == "main" && g_getenv("KORVANE_TEST_BLANK_PAGE") != nullptr)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kAppOrigin) + "/" + page).c_str());
  return win;
}

// Null for a label that was never built or whose window has been destroyed. The pointer is
// borrowed, as is the one from view().
GtkWidget* WebShell::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.first;
}

WebKitWebView* WebShell::view(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.second;
}

// Switches on capture and WebRTC and connects on_permission, without which capture requests would
// get WebKit's default denial. Meant to run once per view, since each call connects the handler
// again. The reference pair keeps the view alive meanwhile.
void WebShell::configure_media(WebKitWebView* view) {
  g_object_ref(view);
  if (WebKitSettings* settings = webkit_web_view_get_settings(view)) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_mediasource(settings, TRUE);
    // Tests capture from WebKit's own stand-in camera and microphone, never from real devices.
    if (impl_->options.test_hooks) {
      WebKitFeatureList* features = webkit_settings_get_all_features();
      for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        // Found by its identifier in WebKit's feature list; a WebKit without that feature leaves
        // the settings as they are.
        if (g_strcmp0(webkit_feature_get_identifier(f), "MockCaptureDevices") == 0) {
          webkit_settings_set_feature_enabled(settings, f, TRUE);
        }
      }
      webkit_feature_list_unref(features);
    }
  }
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission), nullptr);
  g_object_unref(view);
}

// Replaces an earlier handler. It gets the window's label, and its answer decides in on_delete
// whether the window stays.
void WebShell::on_close_request(std::function<bool(std::string_view)> handler) { impl_->close_handler = std::move(handler); }

const std::string& WebShell::key() const { return impl_->key; }

}  // namespace korvane::desktop::shell
