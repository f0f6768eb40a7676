#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "korvane/desktop/args.hpp"
#include "korvane/desktop/dispatcher.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GInputStream GInputStream;

namespace korvane::desktop {
class ByteChannels;
class Events;
}  // namespace korvane::desktop

namespace korvane::desktop::shell {

// Whether a call may reach the commands: only the window "main", only while its page is the
// app's own origin, and only with this launch's key.
bool ipc_allowed(std::string_view label, std::string_view page_uri, std::string_view key, std::string_view expected_key);

// The opener's scope: an absolute URL whose scheme (compared without case) is http, https,
// mailto or tel.
bool opener_allows(std::string_view url);

// The whole body of a command call, or why it could not be read to its end (the call is then
// refused, never run with what arrived). No stream: an empty body.
std::expected<std::string, std::string> read_request_body(GInputStream* stream);

// Whether a navigation target stays inside the app's origin.
bool is_app_url(std::string_view url);

// The media framework's element ranks for the web engine's processes, given the ranks already
// asked for (GST_PLUGIN_FEATURE_RANK, empty when unset): the OpenAL audio output is never picked
// by itself. Over ALSA on a sound server it can stop taking samples for good, and the web
// engine's audio thread then holds the lock its script thread waits on: the page would freeze
// on its first sound. Ranks asked for already come after and so still win.
std::string web_audio_ranks(std::string_view asked);

// Puts web_audio_ranks into this process's environment, which the web engine's processes
// inherit; called before any other thread runs.
void set_web_audio_ranks();

// The web views, the asset scheme and the command bridge, on the GTK main thread.
class WebShell {
 public:
  struct Options {
    // Only for the tests' build: run scripts in the page and print results on stdout.
    bool test_hooks = false;
    // Opens an allowed URL outside the view (the shell's opener).
    std::function<void(const std::string&)> open_url;
    // The extensions' commands ("plugin:<extension>|<command>") the page may call; any other
    // is refused. The handler answers through the responder.
    std::vector<std::string> plugin_acl;
    std::function<void(const std::string& name, Args args, Responder respond)> plugin;
  };

  // `channels`: the page's byte channels, read by the page through /__channel/<id>.
  WebShell(const AppContext& context, Dispatcher& dispatcher, Events& events, ByteChannels& channels, Options options);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Builds the window `label` from its configuration with the given title, visibility and
  // web-view data folder (none: the default).
  std::expected<GtkWidget*, std::string> build_window(const WindowConfig& config, const std::string& title, bool visible,
                                                      const std::optional<std::string>& data_dir);
  GtkWidget* window(std::string_view label) const;
  WebKitWebView* view(std::string_view label) const;

  // Turns on media streams and WebRTC and answers capture requests (granted only to the app's
  // own origin).
  void configure_media(WebKitWebView* view);

  // Runs the close request handler for every window; true keeps the window.
  void on_close_request(std::function<bool(std::string_view label)> handler);

  const std::string& key() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::desktop::shell
