#include <fmt/core.h>

#include "korvane/desktop/app.hpp"
#include "korvane/desktop/app_info.hpp"
#include "korvane/desktop/debug_log.hpp"
#include "korvane/desktop/dispatcher.hpp"
#include "korvane/desktop/file_commands.hpp"
#include "korvane/desktop/platform.hpp"
#include "korvane/desktop/shortcuts.hpp"

namespace korvane::desktop {

namespace {

template <class T>
Reply answer(std::expected<T, UiError> result) {
  if (!result) return reject(result.error());
  return wire::Value(std::move(*result));
}

}  // namespace

void setup_backend(App& app) {
  app.store = Store::load(app.dirs.data_dir(), app.events);
  const SystemSettings settings = SystemSettings::from_store(*app.store);
  if (app.debug_log != nullptr) debug_log_apply(*app.debug_log, app.dirs.debug_log_path(), settings.debug_log);
  app.system = std::make_unique<System>(settings.hardware_acceleration);
  app.system->set_tray(settings.tray);
  listen_settings_changed(app);
}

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
    auto keys = args.optional<std::string>("keys");
    if (!keys) return reject_text(keys.error());
    return answer(system_set_shortcut(app, *id, *keys));
  });
  d.add_sync("updates_configured", [&app](const Args&) -> Reply { return updates_configured(app.plugins); });
  register_voice_commands(d, app);
  register_file_commands(d, app);
  register_screen_commands(d, app);
}

}  // namespace korvane::desktop
