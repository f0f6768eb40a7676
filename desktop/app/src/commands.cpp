/*
 * Connects the backend's start-up and its command table to one App. setup_backend fills the store
 * and the desktop state, then leaves a listener that carries later changes of the `system` section
 * to the tray and the debug log. The register functions give the dispatcher handlers that hold a
 * reference to App and read its members at call time, so App must outlive those calls. A handler
 * checks its arguments in order and stops at the first bad one. The instance commands need
 * setup_sessions first, because they dereference the registry; the voice commands look it up
 * later.
 */
#include <fmt/core.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/app_info.hpp"
#include "korvane/desktop/community_commands.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/file_commands.hpp"
#include "korvane/desktop/instances.hpp"
#include "korvane/desktop/join.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/desktop/server_admin.hpp"
#include "korvane/desktop/shortcuts.hpp"

namespace korvane::desktop {

namespace {

// Turns a result into a reply. A failure goes out as a UiError with its code, while bad arguments
// go through reject_text as plain text, so the two kinds of refusal stay distinguishable to the
// page.
template <class T>
Reply answer(std::expected<T, UiError> result) {
  if (!result) return reject(result.error());
  return wire::Value(std::move(*result));
}

}  // namespace

// Defined here, where Instances is a complete type: the header only forward-declares it, and the
// unique_ptr member needs the full type to destroy it.
App::App() = default;
App::~App() = default;

Sessions App::sessions() { return Sessions{*instances, events, dirs, *voice, dm_devices}; }

FileCommandContext App::file_commands() { return FileCommandContext{dirs, events, *instances, opener}; }

// The lambda keeps `this`, so the App must outlive the returned context. It answers no user when
// there is no registry yet, when the instance is unknown, or when its community has no state.
VoiceCommandContext App::voice_commands() {
  // The registry may be made after the voice commands are registered: looked up at each join.
  auto own_user = [this](std::uint32_t instance) -> std::optional<UserId> {
    if (!instances) return std::nullopt;
    auto slot = instances->community_for(instance);
    if (!slot) return std::nullopt;
    // `state` is read and its user copied out under the slot's mutex; the lock ends with the
    // lambda.
    std::lock_guard lock((*slot)->mutex);
    if (!(*slot)->state) return std::nullopt;
    return (*slot)->state->me;
  };
  return VoiceCommandContext{voice, events, channels, std::move(own_user)};
}

// The first call wins: with a registry present, the arguments are dropped and running sessions
// stay untouched. `dirs` must be final by then, since the saved sign-ins take the data folder
// here.
void setup_sessions(App& app, boost::asio::any_io_executor executor, SecretStore* secrets, SessionOptions options) {
  if (!app.instances) {
    app.instances = std::make_unique<Instances>(
        executor, std::make_unique<SavedSignIns>(app.dirs.data_dir(), secrets,
                                                [&app](std::string text) { emit_notice(app.events, text); }), std::move(options));
  }
}

// The order matters: the settings are read from the loaded store, and the System must exist before
// the listener could pass a change on to it.
void setup_backend(App& app) {
  app.store = Store::load(app.dirs.data_dir(), app.events);
  const SystemSettings settings = SystemSettings::from_store(*app.store);
  if (app.debug_log != nullptr) debug_log_apply(*app.debug_log, app.dirs.debug_log_path(), settings.debug_log);
  // This flag is const in System, so a later change of the setting does not alter what
  // system_status reports as active.
  app.system = std::make_unique<System>(settings.hardware_acceleration);
  app.system->set_tray(settings.tray);
  listen_settings_changed(app);
}

// Expects a JSON object with a string "section" and a "value"; anything else, or a section other
// than "system", is ignored without an error. The tray flag and the icon are set separately
// because either may be absent.
void on_settings_changed(App& app, std::string_view payload) {
  auto parsed = wire::parse(payload);
  if (!parsed || !parsed->is_object()) return;
  const wire::Value* section = parsed->find("section");
  const wire::Value* value = parsed->find("value");
  if (section == nullptr || value == nullptr || !section->is_string()) return;
  if (section->as_string() != "system") return;
  const SystemSettings settings = SystemSettings::from_value(value);
  if (app.system) app.system->set_tray(settings.tray);
  if (app.tray != nullptr) (void)app.tray->set_visible(settings.tray);
  if (app.debug_log != nullptr) debug_log_apply(*app.debug_log, app.dirs.debug_log_path(), settings.debug_log);
}

void listen_settings_changed(App& app) {
  // The listener is stored in app.events, a member of the same App it refers to.
  app.events.listen(std::string(kEventSettingsChanged), [&app](std::string_view payload) { on_settings_changed(app, payload); });
}

void register_backend_commands(Dispatcher& d, App& app) {
  d.add_sync("get_app_info", [](const Args&) -> Reply {
    return wire::Value(wire::Object{{"version", kVersion}, {"protocol_version", std::uint64_t{kProtocolVersion}}});
  });

  d.add_sync("settings_get", [&app](const Args&) -> Reply { return app.store->get(); });
  d.add_sync("settings_set", [&app](const Args& args) -> Reply {
    auto section = args.required<std::string>("section");
    if (!section) return reject_text(section.error());
    auto values = args.required<wire::Value>("values");
    if (!values) return reject_text(values.error());
    return answer(app.store->set_section(*section, *values));
  });

  d.add_sync("debug_log_status", [&app](const Args&) -> Reply {
    return debug_log_status(*app.debug_log, app.dirs.debug_log_path());
  });
  d.add_sync("debug_log_write", [&app](const Args& args) -> Reply {
    auto level = args.required<std::string>("level");
    if (!level) return reject_text(level.error());
    auto message = args.required<std::string>("message");
    if (!message) return reject_text(message.error());
    debug_log_write(*app.debug_log, *level, *message);
    return wire::Value(nullptr);
  });
  d.add_sync("debug_log_open", [&app](const Args& args) -> Reply {
    auto reveal = args.required<bool>("reveal");
    if (!reveal) return reject_text(reveal.error());
    auto opened = debug_log_open(app.dirs.debug_log_path(), app.opener, *reveal);
    if (!opened) return reject(opened.error());
    return wire::Value(nullptr);
  });

  d.add_sync("system_status", [&app](const Args&) -> Reply {
    return system_status(*app.system, app.dirs.profile, app.autostart);
  });
  d.add_sync("system_set_autostart", [&app](const Args& args) -> Reply {
    auto enabled = args.required<bool>("enabled");
    if (!enabled) return reject_text(enabled.error());
    return answer(system_set_autostart(app.dirs.profile, app.autostart, *enabled));
  });
  d.add_sync("system_set_labels", [&app](const Args& args) -> Reply {
    auto show = args.required<std::string>("show");
    if (!show) return reject_text(show.error());
    auto quit = args.required<std::string>("quit");
    if (!quit) return reject_text(quit.error());
    system_set_labels(app.tray, *show, *quit);
    return wire::Value(nullptr);
  });
  d.add_sync("system_set_shortcut", [&app](const Args& args) -> Reply {
    auto id = args.required<std::string>("id");
    if (!id) return reject_text(id.error());
    // Two layers: the outer result fails on a wrong type, the inner optional is empty when "keys"
    // is absent, which removes the shortcut.
    auto keys = args.optional<std::string>("keys");
    if (!keys) return reject_text(keys.error());
    return answer(system_set_shortcut(app, *id, *keys));
  });
  d.add_sync("updates_configured", [&app](const Args&) -> Reply { return updates_configured(app.plugins); });
  const VoiceCommandContext voice = app.voice_commands();
  register_voice_commands(d, voice);
  register_screen_commands(d, voice);
}

void register_instance_commands(Dispatcher& d, App& app) {
  register_session_commands(d, app.sessions());
  register_file_commands(d, app.file_commands());
  register_community_commands(d, *app.instances);
  register_join_commands(d, app.instances->options(), app.pending_links);
  register_admin_commands(d, *app.instances);
}

}  // namespace korvane::desktop
