#include "app_shell.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "context.hpp"
#include "gerror.hpp"
#include "korvane/desktop/app.hpp"
#include "korvane/desktop/autostart.hpp"
#include "korvane/desktop/community_commands.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/dm.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/join.hpp"
#include "korvane/desktop/runtime.hpp"
#include "korvane/desktop/secret_store.hpp"
#include "korvane/desktop/server_admin.hpp"
#include "korvane/desktop/shortcuts.hpp"
#include "korvane/desktop/startup.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/sdk/gateway.hpp"
#include "korvane/wire/json_writer.hpp"
#include "notify.hpp"
#include "opener.hpp"
#include "single_instance.hpp"
#include "tray.hpp"
#include "update_service.hpp"
#include "window.hpp"
#include "window_chrome.hpp"
#include "x11_shortcuts.hpp"

namespace korvane::desktop::shell {

namespace {

constexpr std::string_view kSystemTarget = "korvane_client_lib::system";
constexpr std::string_view kJoinTarget = "korvane_client_lib::join";

// GLib, GTK, WebKit and libsoup records go into this logging under their domain.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN" && fields[i].value) domain = static_cast<const char*>(fields[i].value);
    if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].value) {
      message = fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                     : std::string_view(static_cast<const char*>(fields[i].value),
                                                        static_cast<std::size_t>(fields[i].length));
    }
  }
  Level l = Level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) l = Level::error;
  else if (level & G_LOG_LEVEL_WARNING) l = Level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) l = Level::info;
  log_event(l, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// A link whose scheme is one of the configured link schemes.
bool is_link(std::string_view text, const std::vector<std::string>& schemes) {
  for (const auto& s : schemes) {
    if (text.size() > s.size() && text[s.size()] == ':' && g_ascii_strncasecmp(text.data(), s.c_str(), s.size()) == 0)
      return true;
  }
  return false;
}

std::string self_exe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("korvane");
}

// The application builder: what start-up registers, then the running program.
struct Program {
  Program(int c, char** v, std::optional<std::string> p) : argc(c), argv(v), profile(std::move(p)) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
#ifdef KORVANE_TEST_HOOKS
    test_hooks = true;
#endif
  }

  int argc;
  char** argv;
  std::vector<std::string> args;
  std::optional<std::string> profile;
  // Tasks on the runtime use what follows it: it stops first, once the sessions have ended.
  // The saved sign-ins' queued work is done when the App goes.
  ~Program() {
    leave_voice();
    if (app.instances && !app.instances->shutdown(std::chrono::seconds(5))) {
      log_warn(kTargetClient, "Sitzungen beim Beenden nicht rechtzeitig beendet");
    }
    // The ended sessions' gateways close their connections, so that each server sees its
    // session end now.
    if (!sdk::Gateway::wait_all_ended(std::chrono::seconds(2))) {
      log_warn(kTargetClient, "Gateway-Verbindungen beim Beenden nicht rechtzeitig geschlossen");
    }
    runtime.stop();
  }

  // A voice room is left (and a screen share ended) before the sessions end, so that the
  // room loses its member at once; at most a few seconds.
  void leave_voice() {
    if (!app.voice) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runtime.spawn([](std::shared_ptr<VoiceManager> voice, std::shared_ptr<std::promise<void>> left) -> boost::asio::awaitable<void> {
      voice->screen().stop();
      if (co_await voice->send(VoiceCommand{VoiceCommand::Leave{}})) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        for (;;) {
          {
            auto slot = co_await voice->lock_session();
            if (!slot->has_value()) break;
          }
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
      left->set_value();
    }(app.voice, done));
    if (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      log_warn(kTargetClient, "Sprachraum beim Beenden nicht rechtzeitig verlassen");
    }
  }

  AppContext context;  // built on its own thread once everything is registered
  Runtime runtime;
  std::unique_ptr<SecretStore> secrets;
  // The conversation devices of the sessions, their stores sealed with keys in the same
  // secret store.
  std::unique_ptr<StorageKeys> storage_keys;
  std::unique_ptr<ConversationDevices> dm_devices;
  App app;
  Dispatcher dispatcher{runtime};
  Extensions extensions;
  std::unique_ptr<WebShell> web;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<X11Shortcuts> shortcuts;
  std::unique_ptr<XdgAutostart> autostart;
  std::unique_ptr<SingleInstance> instance;
  std::unique_ptr<UpdateService> updates;
  DesktopOpener opener;
  int exit_code = 0;
  bool restarting = false;
  bool test_hooks = false;
  // The tests' sending threads; joined first when the program ends.
  std::vector<std::jthread> test_threads;

  bool autostart_launch() const {
    for (const auto& a : args) {
      if (a == "--autostart") return true;
    }
    return false;
  }

  GtkWindow* main_window() const { return web ? GTK_WINDOW(web->window("main")) : nullptr; }

  void show_main_window() {
    GtkWindow* w = main_window();
    if (w == nullptr) return;
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
  }

  void quit(int code) {
    exit_code = code;
    gtk_main_quit();
  }

  void on_tray_menu(std::string_view id) {
    if (id == "show") show_main_window();
    else if (id == "quit") quit(0);
  }

  // Close request: with the tray on, the program runs on. "main" hides into the tray, or,
  // while no tray shows the icon, is minimised: a hidden window could not be brought back.
  bool on_close(std::string_view label) {
    if (label != "main" || !app.system || !app.system->tray()) {
      if (label == "main") quit(0);
      return false;
    }
    if (GtkWindow* w = main_window()) {
      if (tray && tray->shown()) {
        gtk_widget_hide(GTK_WIDGET(w));
      } else {
        log_warn(kSystemTarget, "kein Tray-Bereich: das Fenster wird minimiert statt versteckt");
        gtk_window_iconify(w);
      }
    }
    return true;
  }

  void on_second_instance(const std::vector<std::string>& second, const std::string&) {
    if (second.size() > 1 && is_link(second[1], context.link_schemes())) {
      app.events.emit(kEventNewUrl, wire::to_json(wire::Value(wire::Array{wire::Value(second[1])})));
    }
    GtkWindow* w = main_window();
    if (w == nullptr) return;
    gtk_window_deiconify(w);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present(w);
  }

  // The program ends as on quitting (voice left, sessions and their gateways closed, saves
  // written), then starts anew with the same arguments (run() does that last step).
  void restart() {
    restarting = true;
    quit(0);
  }

  bool notify(const std::string& title, const std::string& body) {
    if (GtkWindow* w = main_window()) {
      const bool focused = gtk_window_is_active(w);
      const bool visible = focused && gtk_widget_get_visible(GTK_WIDGET(w));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      const bool minimized = visible && gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
      if (focused && visible && !minimized) return false;
      gtk_window_set_urgency_hint(w, TRUE);
    }
    if (auto shown = show_notification(title, body); !shown) {
      std::fprintf(stderr, "Systembenachrichtigung fehlgeschlagen: %s\n", shown.error().c_str());
    }
    return true;
  }

  void register_links() {
    const std::string exe = self_exe();
    const std::string dir = std::string(g_get_user_data_dir()) + "/applications";
    const std::string desktop_name = context.identifier + ".desktop";
    const auto failed = [](const std::string& text) {
      log_warn(kJoinTarget, "korvane:// konnte nicht registriert werden: {}", text);
    };
    for (const auto& scheme : context.link_schemes()) {
      if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return failed(dir + ": " + g_strerror(errno));
      const std::string entry = "[Desktop Entry]\nType=Application\nName=Korvane\nExec=" + desktop_exec_value(exe, "%u") +
                                "\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
      GError* error = nullptr;
      if (!g_file_set_contents((dir + "/" + desktop_name).c_str(), entry.data(), static_cast<gssize>(entry.size()), &error)) {
        failed(take_error(error));
        return;
      }
      const std::string mime = "x-scheme-handler/" + scheme;
      const char* argv_mime[] = {"xdg-mime", "default", desktop_name.c_str(), mime.c_str(), nullptr};
      int status = 0;
      if (!g_spawn_sync(nullptr, const_cast<char**>(argv_mime), nullptr,
                        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                        nullptr, nullptr, nullptr, nullptr, &status, &error) ||
          !g_spawn_check_wait_status(status, &error)) {
        failed(take_error(error));
        return;
      }
    }
  }

  // Start-up's steps, printed for the tests.
  void step(std::string_view name) const {
    if (!test_hooks) return;
    std::printf("STARTUP %.*s\n", static_cast<int>(name.size()), name.data());
    std::fflush(stdout);
  }

  void plugin(const std::string& name, const Args& a, Responder respond) {
    if (name == "plugin:app|version") return respond(wire::Value(context.version));
    if (name.starts_with("plugin:window|")) return respond(window_operation(main_window(), name, a));
    if (name == "plugin:opener|open_url") {
      auto url = a.required<std::string>("url");
      if (!url) return respond(reject_text(url.error()));
      if (!opener_allows(*url)) return respond(reject_text(fmt::format("Not allowed to open url {}", *url)));
      open_url(*url);
      return respond(wire::Value(nullptr));
    }
    const std::string command = name.substr(name.find('|') + 1);
    if (!updates) return respond(reject(UiError(ErrorCode::internal, "keine Update-Adresse eingerichtet")));
    updates->call(command, a, std::move(respond));
  }

  void open_url(const std::string& url) {
    if (test_hooks) {
      std::printf("OPEN %s\n", url.c_str());
      std::fflush(stdout);
      return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      log_warn("korvane_client_lib::opener", "Adresse ließ sich nicht öffnen: {}", take_error(error));
    }
  }

  void start_updater() {
    UpdaterConfig config = UpdaterConfig::from_plugins(context.plugins, context.version);
    sdk::HttpConfig http;
    if (test_hooks) {
      // The tests' loopback update server and key.
      if (const char* e = g_getenv("KORVANE_TEST_UPDATE_ENDPOINT")) config.endpoints = {e};
      if (const char* k = g_getenv("KORVANE_TEST_UPDATE_PUBKEY")) config.pubkey = k;
      if (const char* ca = g_getenv("KORVANE_TEST_UPDATE_CA")) http.extra_ca_pem = ca;
      http.proxy_from_environment = false;
    }
    std::filesystem::path program = self_exe();
    if (test_hooks) {
      if (const char* t = g_getenv("KORVANE_TEST_UPDATE_TARGET")) program = t;
    }
    if (config.endpoints.empty() || config.pubkey.empty()) return;
    updates = std::make_unique<UpdateService>(runtime, app.events, std::move(config), std::move(http), std::move(program));
  }

  void register_commands();
  std::expected<void, std::string> setup();
};

void Program::register_commands() {
  register_backend_commands(dispatcher, app);
  dispatcher.add_sync("system_show", [this](const Args&) -> Reply {
    show_main_window();
    return wire::Value(nullptr);
  });
  dispatcher.add_sync("system_notify", [this](const Args& a) -> Reply {
    auto title = a.required<std::string>("title");
    if (!title) return reject_text(title.error());
    auto body = a.required<std::string>("body");
    if (!body) return reject_text(body.error());
    return wire::Value(notify(*title, *body));
  });
  dispatcher.add_sync("system_restart", [this](const Args&) -> Reply {
    restart();
    return wire::Value(nullptr);
  });
  if (test_hooks) {
    // The tests' view of the window and tray, and a way to press a tray entry.
    dispatcher.add_sync("test_window", [this](const Args&) -> Reply {
      GtkWindow* w = main_window();
      GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
      return wire::Value(wire::Object{
          {"title", w ? gtk_window_get_title(w) : ""},
          {"visible", w && gtk_widget_get_visible(GTK_WIDGET(w))},
          {"iconified", gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"tray", tray && tray->visible()},
          {"shown", tray && tray->shown()},
          {"show", tray ? tray->menu_text("show") : ""},
          {"trayCalls", [this] {
             wire::Object calls;
             if (tray) {
               for (const auto& [method, n] : tray->calls()) calls.emplace_back(method, std::int64_t{n});
             }
             return wire::Value(std::move(calls));
           }()},
      });
    });
    dispatcher.add_sync("test_tray_menu", [this](const Args& a) -> Reply {
      auto id = a.required<std::string>("id");
      if (!id) return reject_text(id.error());
      tray->activate(*id);
      return wire::Value(nullptr);
    });
    dispatcher.add_sync("test_raw", [](const Args& a) -> Reply {
      const RawBody* raw = a.raw();
      if (raw == nullptr) return reject_text("expected a raw body");
      wire::Object headers;
      for (const auto& [name, value] : raw->headers) headers.emplace_back(name, value);
      std::uint64_t sum = 0;
      for (unsigned char c : raw->bytes) sum += c;
      return wire::Value(wire::Object{{"size", std::uint64_t{raw->bytes.size()}}, {"sum", sum}, {"headers", std::move(headers)}});
    });
    // Answers the raw body's bytes in reverse order, as bytes; an empty JSON call answers none.
    dispatcher.add_async("test_bytes", [](Args a) -> boost::asio::awaitable<Reply> {
      const RawBody* raw = a.raw();
      co_return bytes_reply(raw ? std::string(raw->bytes.rbegin(), raw->bytes.rend()) : std::string());
    });
    // Sends `count` messages on a channel from a thread of its own: each the u32 big-endian
    // index, then (index * 7919 % 20000) bytes of (index + position) & 255.
    dispatcher.add_sync("test_channel_send", [this](const Args& a) -> Reply {
      auto channel = channel_arg(a, "channel", app.channels);
      if (!channel) return reject_text(channel.error());
      auto count = a.required<std::uint32_t>("count");
      if (!count) return reject_text(count.error());
      test_threads.emplace_back([channel = *channel, n = *count] {
        for (std::uint32_t i = 0; i < n; ++i) {
          std::string m(4 + i * 7919 % 20000, '\0');
          for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>(j < 4 ? i >> (24 - 8 * j) : i + j);
          channel->send(std::move(m));
        }
      });
      return wire::Value(nullptr);
    });
    dispatcher.add_sync("test_snapshot", [this](const Args& a) -> Reply {
      auto path = a.required<std::string>("path");
      if (!path) return reject_text(path.error());
      GtkWidget* w = GTK_WIDGET(main_window());
      GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gtk_widget_get_window(w), 0, 0, gtk_widget_get_allocated_width(w),
                                                     gtk_widget_get_allocated_height(w));
      const bool saved = pixbuf && gdk_pixbuf_save(pixbuf, path->c_str(), "png", nullptr, nullptr);
      if (pixbuf) g_object_unref(pixbuf);
      return wire::Value(saved);
    });
  }
}

std::expected<void, std::string> Program::setup() {
  // The instances and their sessions; the session tokens go to the desktop's secret store.
  secrets = secret_service_store();
  storage_keys = secret_service_storage_keys();
  dm_devices = std::make_unique<ConversationDevices>(*storage_keys, [this](std::string text) { emit_notice(app.events, text); });
  app.dm_devices = dm_devices.get();
  SessionOptions sessions;
  // The tests' instance servers are on loopback, past any proxy of the environment.
  if (test_hooks) sessions.http.proxy_from_environment = false;
  setup_sessions(app, runtime.executor(), secrets.get(), std::move(sessions));
  register_instance_commands(dispatcher, app);

  // Settings and the debug log.
  app.store = Store::load(app.dirs.data_dir(), app.events);
  const SystemSettings settings = SystemSettings::from_store(*app.store);
  app.debug_log = &debug_log_state();
  debug_log_apply(*app.debug_log, app.dirs.debug_log_path(), settings.debug_log);
  const bool autostart_start = autostart_launch();

  // The main window.
  const WindowConfig* config = context.window("main");
  if (config == nullptr) {
    std::fputs("das Hauptfenster fehlt in der Anwendungskonfiguration\n", stderr);
    std::exit(1);
  }
  std::string title = config->title;
  std::optional<std::string> data_dir;
  if (profile) title = fmt::format("{} ({})", config->title, *profile);
  if (auto d = app.dirs.webview_data_dir()) data_dir = d->string();
  const bool hidden = autostart_start && settings.start_hidden && settings.tray;
  WebShell::Options options;
  options.test_hooks = test_hooks;
  options.open_url = [this](const std::string& url) { open_url(url); };
  options.plugin_acl = {"plugin:app|version",      "plugin:updater|check",   "plugin:updater|download",
                        "plugin:updater|install",  "plugin:updater|download_and_install", "plugin:updater|close",
                        "plugin:opener|open_url"};
  for (auto& command : window_commands()) options.plugin_acl.push_back(std::move(command));
  options.plugin = [this](const std::string& name, Args a, Responder respond) { plugin(name, a, std::move(respond)); };
  web = std::make_unique<WebShell>(context, dispatcher, app.events, app.channels, std::move(options));
  web->on_close_request([this](std::string_view label) { return on_close(label); });
  auto window = web->build_window(*config, title, config->visible && !hidden, data_dir);
  if (!window) return std::unexpected(window.error());
  follow_window(GTK_WINDOW(*window), app.events);
  remember_presses(GTK_WINDOW(*window));
  if (WebKitWebView* view = web->view("main")) web->configure_media(view);
  if (autostart_start && settings.start_hidden && !settings.tray) gtk_window_iconify(GTK_WINDOW(*window));

  // The autostart entry is written anew when it is enabled.
  if (!profile) {
    if (auto enabled = autostart->is_enabled(); enabled && *enabled) {
      if (auto again = autostart->enable(); !again) {
        log_warn(kSystemTarget, "Autostart ließ sich nicht erneuern: {}", again.error());
      }
    }
  }

  // The tray.
  tray = std::make_unique<Tray>([this] { show_main_window(); }, [this](std::string_view id) { on_tray_menu(id); },
                                context.identifier, std::filesystem::path(g_get_user_data_dir()) / "icons");
  app.tray = tray.get();
  if (auto shown = tray->set_visible(settings.tray); !shown) return std::unexpected(shown.error());
  if (settings.tray && !tray->shown()) {
    log_warn(kSystemTarget, "kein Tray-Bereich: das Tray-Symbol wird nicht angezeigt");
    // A window started hidden into a tray that shows nowhere is minimised instead.
    if (hidden) {
      gtk_window_iconify(GTK_WINDOW(*window));
      gtk_widget_show(*window);
    }
  }

  // The System state, then the shortcuts.
  app.system = std::make_unique<System>(settings.hardware_acceleration);
  app.system->set_tray(settings.tray);
  register_shortcuts(app, settings.shortcuts);

  listen_settings_changed(app);

  // Deep links.
  if (!profile) register_links();
  std::vector<std::string> start_links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_link(args[i], context.link_schemes())) start_links.push_back(args[i]);
  }
  queue_start_links(app.pending_links, app.events, start_links);
  app.events.listen(std::string(kEventNewUrl), [this](std::string_view payload) { on_new_url(app.pending_links, app.events, payload); });
  return {};
}

}  // namespace

namespace {

// Starts the program anew in this process. Every descriptor still open is closed on the way,
// whoever opened it without saying so: the new program holds only what it opens itself.
[[noreturn]] void exec_again(std::vector<std::string> args) {
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(fds)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", v.data());
  std::perror("korvane: Neustart fehlgeschlagen");
  std::_Exit(1);
}

// The program from start to end; `restart_args` is set when it asked to start anew.
int run_program(int argc, char** argv, std::optional<std::vector<std::string>>& restart_args);

}  // namespace

int run(int argc, char** argv) {
#ifdef KORVANE_TEST_HOOKS
  // The descriptors the program starts with, for the tests: a restarted program has only those
  // its own start had.
  std::string held = "FDS";
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(fds)) continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      held += fmt::format(" {}={}", e->d_name, n > 0 ? std::string_view(target, static_cast<std::size_t>(n)) : "?");
    }
    ::closedir(fds);
  }
  std::printf("%s\n", held.c_str());
  std::fflush(stdout);
#endif
  std::optional<std::vector<std::string>> restart_args;
  const int code = run_program(argc, argv, restart_args);
  if (restart_args) exec_again(std::move(*restart_args));
  return code;
}

namespace {

int run_program(int argc, char** argv, std::optional<std::vector<std::string>>& restart_args) {
  set_web_audio_ranks();
  // The logging, the application builder, then the run profile.
  const std::optional<std::string> profile = begin_startup();
  g_log_set_writer_func(log_writer, nullptr, nullptr);
  Program program(argc, argv, profile);
  program.step("logging");

  // The extensions in their order; each starts once the application is built from the
  // context. The notification extension is registered twice and so ends up once, after the
  // opener.
  bool handed_over = false;
  if (!profile) {
    program.extensions.add("single-instance", [&] {
      auto claimed = SingleInstance::claim(SingleInstance::socket_path(program.context.identifier), program.args,
                                           [&program](std::vector<std::string> a, std::string cwd) {
                                             program.on_second_instance(a, cwd);
                                           });
      if (!claimed) log_warn(kSystemTarget, "Einzelinstanz-Schutz nicht verfügbar: {}", claimed.error());
      else if (*claimed) program.instance = std::move(*claimed);
      else handed_over = true;
    });
  }
  program.extensions.add("deep-link", {});
  program.extensions.add("notification", {});
  program.extensions.add("autostart", [&] {
    program.autostart = std::make_unique<XdgAutostart>(XdgAutostart::config_home_from_env(), "Korvane", self_exe());
    program.app.autostart = program.autostart.get();
  });
  program.extensions.add("global-shortcut", [&] {
    program.shortcuts = X11Shortcuts::open(
        [&program](const Shortcut& s, bool pressed) { on_global_shortcut(program.app, s, pressed); });
    program.app.shortcuts = program.shortcuts.get();
  });
  // The main-window event handler is installed with the window (setup); updater and opener
  // follow.
  program.extensions.add("updater", [&] { program.start_updater(); });
  program.extensions.add("opener", [&] { program.app.opener = &program.opener; });
  program.extensions.add("notification", {});
  program.step("extensions");

  // The shared states live in the App from here on; then the hooks: the setup and the
  // command dispatcher.
  program.step("states");
  program.register_commands();
  program.step("hooks");

  // The application context on its own thread.
  build_on_context_thread([&] {
    program.context = build_context(embedded_assets(), script_hashes());
    return true;
  });
  program.step("context");

  // The application: folders from the context's identifier, the display, the extensions, the
  // setup, then the main loop.
  program.app.dirs = Dirs{BaseDirs::from_process(program.context.identifier), profile};
  program.app.plugins = program.context.plugins;
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("error while running the application: no display to open the window on\n", stderr);
    return 1;
  }
  program.extensions.start_all();
  if (handed_over) return 0;

  if (auto ok = program.setup(); !ok) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
    return 1;
  }
  program.step("run");
  if (program.test_hooks) {
    std::printf("READY\n");
    std::fflush(stdout);
  }
  gtk_main();
  if (program.restarting) restart_args = program.args;
  return program.exit_code;
}

}  // namespace

}  // namespace korvane::desktop::shell
