#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "korvane/desktop/channels.hpp"
#include "korvane/desktop/dirs.hpp"
#include "korvane/desktop/events.hpp"
#include "korvane/desktop/file_commands.hpp"
#include "korvane/desktop/links.hpp"
#include "korvane/desktop/session.hpp"
#include "korvane/desktop/settings.hpp"
#include "korvane/desktop/system.hpp"
#include "korvane/desktop/voice_commands.hpp"
#include "korvane/desktop/voice_manager.hpp"
#include "korvane/wire/json_value.hpp"

namespace korvane::desktop {

class Autostart;
class DebugLogState;
class Dispatcher;
class DmDevices;
class GlobalShortcuts;
class Instances;
class Opener;
class SecretStore;
class TrayIcon;
struct SessionOptions;

// What the backend's commands share: the folders of the run profile, the UI events, the
// debug log, the settings store and the desktop state, the signed-in instances, and the
// shell's services. Tasks on the runtime use it: the runtime stops before it ends.
struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Dirs dirs;
  Events events;
  // The page's byte channels (video frames to the page).
  ByteChannels channels;
  DebugLogState* debug_log = nullptr;
  std::unique_ptr<Store> store;
  std::unique_ptr<System> system;
  Opener* opener = nullptr;
  Autostart* autostart = nullptr;
  TrayIcon* tray = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
  // The voice session slot, the gateways' senders, the microphone test, the video channel.
  std::shared_ptr<VoiceManager> voice = make_voice_manager();
  // Deep links of the start and of later starts, until the web UI takes them.
  PendingLinks pending_links;
  // The extensions' settings of the application configuration ("updater", ...).
  wire::Value plugins = wire::Value(wire::Object{});
  // The signed-in instances, their sessions and saved sign-ins (setup_sessions).
  std::unique_ptr<Instances> instances;
  // Conversation devices and their stores; none: the sessions run without a device.
  DmDevices* dm_devices = nullptr;

  // What the areas' commands use of the program. The registry must exist (setup_sessions)
  // for the sessions' and the file commands'.
  Sessions sessions();
  FileCommandContext file_commands();
  VoiceCommandContext voice_commands();
};

// The backend's part of the setup: load the store, create the System state from the
// `system` section, switch the debug log as saved, and listen for settings changes.
void setup_backend(App& app);

// Applies a changed `system` section: the tray flag and icon, and the debug log.
void on_settings_changed(App& app, std::string_view payload);
void listen_settings_changed(App& app);

// Registers get_app_info and the settings, debug-log, system and update commands, and the
// voice and screen-share commands: those that need no signed-in instance.
void register_backend_commands(Dispatcher& dispatcher, App& app);
// The commands on the signed-in instances: the sessions' and the account's, the files', the
// community's, joining and administration. After setup_sessions.
void register_instance_commands(Dispatcher& dispatcher, App& app);

// Makes the registry of instances (sessions run on `executor`; tokens go to `secrets`, none:
// kept nowhere), when there is none yet.
void setup_sessions(App& app, boost::asio::any_io_executor executor, SecretStore* secrets, SessionOptions options);

}  // namespace korvane::desktop
