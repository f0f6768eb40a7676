/*
 * Offers a tray icon with a two-entry menu on the session bus, as a StatusNotifierItem object and
 * a dbusmenu object served over GDBus. The constructor stores the icon, exports both objects and
 * then watches for the watcher; when one appears, the item registers with it, and hosts read the
 * icon and menu through the property and method handlers. Clicks travel back through those
 * handlers to the two callbacks given at construction. Setters change the stored state first and
 * then emit a signal, so a host that reads again gets the new value. Without a session bus the
 * state is still kept, but nothing is sent.
 */
#include "tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "gerror.hpp"
#include "icon.hpp"
#include "korvane/desktop/files.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"

namespace korvane::desktop::shell {

namespace {

constexpr std::string_view kTrayTarget = "korvane_client_lib::tray";

// Serves as the watcher's bus name and also as its interface name in calls and property reads.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the menu object has to be exported under
// the same constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The item as the desktop's tray hosts read it, and the menu in the layout they ask for.
constexpr const char* kInterfaces = R"(<node>
  <interface name='org.kde.StatusNotifierItem'>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconThemePath' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>
    <signal name='NewTitle'/>
    <signal name='NewIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'><arg name='status' type='s'/></signal>
  </interface>
  <interface name='com.canonical.dbusmenu'>
    <property name='Version' type='u' access='read'/>
    <property name='TextDirection' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='IconThemePath' type='as' access='read'/>
    <method name='GetLayout'>
      <arg name='parentId' type='i' direction='in'/><arg name='recursionDepth' type='i' direction='in'/>
      <arg name='propertyNames' type='as' direction='in'/>
      <arg name='revision' type='u' direction='out'/><arg name='layout' type='(ia{sv}av)' direction='out'/>
    </method>
    <method name='GetGroupProperties'>
      <arg name='ids' type='ai' direction='in'/><arg name='propertyNames' type='as' direction='in'/>
      <arg name='properties' type='a(ia{sv})' direction='out'/>
    </method>
    <method name='GetProperty'>
      <arg name='id' type='i' direction='in'/><arg name='name' type='s' direction='in'/>
      <arg name='value' type='v' direction='out'/>
    </method>
    <method name='Event'>
      <arg name='id' type='i' direction='in'/><arg name='eventId' type='s' direction='in'/>
      <arg name='data' type='v' direction='in'/><arg name='timestamp' type='u' direction='in'/>
    </method>
    <method name='EventGroup'>
      <arg name='events' type='a(isvu)' direction='in'/><arg name='idErrors' type='ai' direction='out'/>
    </method>
    <method name='AboutToShow'>
      <arg name='id' type='i' direction='in'/><arg name='needUpdate' type='b' direction='out'/>
    </method>
    <method name='AboutToShowGroup'>
      <arg name='ids' type='ai' direction='in'/><arg name='updatesNeeded' type='ai' direction='out'/>
      <arg name='idErrors' type='ai' direction='out'/>
    </method>
    <signal name='ItemsPropertiesUpdated'>
      <arg name='updatedProps' type='a(ia{sv})'/><arg name='removedProps' type='a(ias)'/>
    </signal>
    <signal name='LayoutUpdated'><arg name='revision' type='u'/><arg name='parent' type='i'/></signal>
    <signal name='ItemActivationRequested'><arg name='id' type='i'/><arg name='timestamp' type='u'/></signal>
  </interface>
</node>)";

// The menu's entries: the root (0) holds "show" (1) and "quit" (2).
constexpr int kRoot = 0;
// These ids go over the bus: hosts get them in the layout and send them back in events, where they
// are mapped to "show" and "quit".
constexpr int kShow = 1;
constexpr int kQuit = 2;

// Writes the default icon as <folder>/<name>.png, replacing an earlier copy atomically.
std::expected<void, std::string> install_icon(const std::filesystem::path& folder, const std::string& name) {
  // Returns 0 on success and an error number otherwise; nothing is written unless the folder is
  // there.
  if (int error = create_private_dirs(folder); error != 0) return std::unexpected(os_error_text(error));
  const auto& icon = default_icon_rgba();
  // The pixbuf only borrows the pixels (no destroy function is passed), so the icon data has to
  // outlive it. A row is 32 pixels of 4 bytes, 128 bytes in all.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  const std::string target = (folder / (name + ".png")).string();
  // The temporary file sits in the same folder, hence on the same file system, which lets the
  // rename below swap it in as one step. A host reading the icon meanwhile sees the old file or
  // the new one, not a half-written one.
  const std::string tmp = target + ".tmp";
  GError* error = nullptr;
  // The format is named explicitly, since the file name ends in .tmp.
  const bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::unexpected(take_error(error));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(std::string(g_strerror(errno)));
  return {};
}

// The icon's pixels for hosts that do not look it up by name: 32 × 32 ARGB, big-endian.
GVariant* icon_pixmaps() {
  const auto& rgba = default_icon_rgba();
  std::string argb(rgba.size(), '\0');
  // Moves alpha from the last byte of each pixel to the first: R=10, G=20, B=30, A=255 is stored
  // as 255, 10, 20, 30. Writing single bytes gives the same order on any machine.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = static_cast<char>(rgba[i + 3]);
    argb[i + 1] = static_cast<char>(rgba[i]);
    argb[i + 2] = static_cast<char>(rgba[i + 1]);
    argb[i + 3] = static_cast<char>(rgba[i + 2]);
  }
  // The array copies the bytes, so the local string may go away when the function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // The builder takes over the floating byte array; the result is an array with a single 32 × 32
  // picture.
  g_variant_builder_add(&b, "(ii@ay)", 32, 32, bytes);
  return g_variant_builder_end(&b);
}

// A status-notifier host: the watcher on the session bus says one is registered.
bool status_notifier_host(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  // Blocks the caller for up to two seconds. The call does not start a watcher that isn't running;
  // that case, a timeout and a reply of another shape all come back as null and count as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property arrives wrapped in a variant, whose content could be of any type, so the type is
  // checked before the boolean is read.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// A menu label as the menu protocol reads it: an underscore marks the access key, so a plain
// one is doubled.
std::string menu_label(const std::string& text) {
  // For example "a_b" becomes "a__b". Going byte by byte is fine for UTF-8, where the underscore's
  // byte does not occur inside a longer character.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace

// Failures are logged, not thrown: a missing icon file still leaves the pixels served over the
// bus, and a missing bus leaves an object that only keeps its state. GDBus runs the handlers in
// the main context that is the thread's default here, so that context has to be iterated for hosts
// to get answers.
Tray::Tray(std::function<void()> on_activate, std::function<void(std::string_view)> on_menu,
           const std::string& icon_name, const std::filesystem::path& icon_base)
    : on_activate_(std::move(on_activate)), on_menu_(std::move(on_menu)), icon_name_(icon_name) {
  // The hosts look the name up in the icon theme; the folder itself is also handed over for
  // hosts that search it directly.
  const std::filesystem::path folder = icon_base / "hicolor/32x32/apps";
  icon_folder_ = folder.string();
  if (auto installed = install_icon(folder, icon_name); !installed) {
    log_warn(kTrayTarget, "Tray-Symbol ließ sich nicht ablegen: {}", installed.error());
  }

  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    log_warn(kTrayTarget, "Tray ohne Sitzungsbus: {}", take_error(error));
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, &error);
  if (node == nullptr) {
    log_warn(kTrayTarget, "Tray-Schnittstelle ungültig: {}", take_error(error));
    return;
  }
  // The empty third slot is the property setter; the interfaces declare their properties
  // read-only.
  static const GDBusInterfaceVTable item_table{&Tray::on_item_call, &Tray::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_table{&Tray::on_menu_call, &Tray::on_menu_property, nullptr, {}};
  // The raw this pointer is handed over as user data, so the object has to stay at its address
  // until the destructor unregisters it. An id of 0 means the registration failed, which later
  // code tests before it emits signals.
  item_object_ = g_dbus_connection_register_object(bus_, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface),
                                                   &item_table, this, nullptr, &error);
  if (item_object_ == 0) log_warn(kTrayTarget, "Tray-Symbol nicht angeboten: {}", take_error(error));
  menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, g_dbus_node_info_lookup_interface(node, kMenuInterface),
                                                   &menu_table, this, nullptr, &error);
  if (menu_object_ == 0) log_warn(kTrayTarget, "Tray-Menü nicht angeboten: {}", take_error(error));
  // The registrations hold their own references to the interface descriptions, so the parsed node
  // can be released here.
  g_dbus_node_info_unref(node);

  // The item registers with every watcher that comes onto the bus: a panel started after the
  // program, or one that restarted, shows the icon as well.
  watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<Tray*>(self)->register_with_watcher(); },
      nullptr, this, nullptr);
}

// The session connection is shared within the process and can outlive this object. Dropping the
// reference alone would leave handlers with a dangling pointer, so the watch and both objects are
// removed first.
Tray::~Tray() {
  if (bus_ == nullptr) return;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
  if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
  g_object_unref(bus_);
}

// Runs from the name watch, also for a watcher that was already there when the watch began. By
// then the constructor has tried to export both objects, so a host can read them as soon as it
// hears of the item.
void Tray::register_with_watcher() {
  // The object path names the item on this connection, as the watcher reads a path.
  g_dbus_connection_call(
      bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        // The reply may arrive after the tray is gone, so this callback gets no user data and uses
        // only the connection passed to it.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) log_warn(kTrayTarget, "Tray-Symbol nicht angemeldet: {}", take_error(error));
        else g_variant_unref(reply);
      },
      nullptr);
}

// The cheap checks come first, so the blocking question to the watcher is asked only when the icon
// is set visible and exported.
bool Tray::shown() const { return visible_ && item_object_ != 0 && status_notifier_host(bus_); }

// Takes over params, which callers pass as a fresh floating variant. Emitting consumes it; when
// there is nothing to emit on, it is sunk and released here so it does not leak.
void Tray::emit_item(const char* signal, GVariant* params) {
  if (bus_ == nullptr || item_object_ == 0) {
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, params, nullptr);
}

// Hiding does not withdraw the item: it stays exported and registered, and only its status changes
// between "Active" and "Passive". Setting the present state again sends nothing.
std::expected<void, std::string> Tray::set_visible(bool visible) {
  if (visible_ == visible) return {};
  visible_ = visible;
  emit_item("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  return {};
}

// Accepts "show" and "quit" and returns an error for any other id. The text is stored as given and
// its underscores are doubled only on the way to a host, so menu_text returns what was set. An
// unchanged text sends no signal.
std::expected<void, std::string> Tray::set_menu_text(const std::string& id, const std::string& text) {
  std::string* entry = id == "show" ? &show_text_ : id == "quit" ? &quit_text_ : nullptr;
  if (entry == nullptr) return std::unexpected("kein Menüeintrag " + id);
  if (*entry == text) return {};
  *entry = text;
  if (bus_ != nullptr && menu_object_ != 0) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(text).c_str()));
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Sends just the changed label under the entry's id, so hosts can update it without fetching
    // the layout again. The null in the message below stands for an empty list of removed
    // properties.
    g_variant_builder_add(&updated, "(ia{sv})", id == "show" ? kShow : kQuit, &props);
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
  }
  return {};
}

// An unknown id gives an empty string, not an error as in set_menu_text.
std::string Tray::menu_text(std::string_view id) const {
  return id == "show" ? show_text_ : id == "quit" ? quit_text_ : "";
}

// Menu clicks from the bus end here too. The id is passed on unchecked, and an empty callback is
// skipped.
void Tray::activate(std::string_view id) {
  if (on_menu_) on_menu_(id);
}

void Tray::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                        GDBusMethodInvocation* invocation, void* data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view m(method);
  // Counts calls by method name, including those that otherwise have no effect, such as Scroll.
  ++tray->calls_[std::string(m)];
  // The item's methods have no out arguments, so the reply is empty. It is queued before the
  // callback runs, so the host's answer does not depend on what the callback does.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The primary activation is the left click, which brings the window forward. The host opens
  // the menu itself on the context click; the middle click and the wheel do nothing.
  if (m == "Activate" && tray->on_activate_) tray->on_activate_();
}

// Each property declared for the item in kInterfaces has its branch here; one added there needs a
// branch too, with a value of the declared type. Values are read from the current state at each
// request.
GVariant* Tray::on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                 GError**, void* data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view p(property);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("main");
  if (p == "Title") return g_variant_new_string("Korvane");
  if (p == "Status") return g_variant_new_string(tray->visible_ ? "Active" : "Passive");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(tray->icon_name_.c_str());
  if (p == "IconThemePath") return g_variant_new_string(tray->icon_folder_.c_str());
  if (p == "IconPixmap") return icon_pixmaps();
  if (p == "ToolTip") {
    // The fields are icon name, icon pixels, title and text; the pixel list is empty because the
    // icon is given by name.
    return g_variant_new("(s@a(iiay)ss)", tray->icon_name_.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         "Korvane", "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Expects one of the three known ids: anything but the root and "show" is treated as "quit", so
// callers check ids from the bus first. Returns a floating variant that the caller has to place in
// a container or release.
GVariant* Tray::entry_properties(int id) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == kRoot) {
    // Tells the host that the root has children to display as a menu.
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(id == kShow ? show_text_ : quit_text_).c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Builds the root with both entries in display order, "show" above "quit". Each entry is an id,
// its properties and an empty child list, wrapped in a variant because the protocol's child lists
// hold variants.
GVariant* Tray::menu_layout() const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (int id : {kShow, kQuit}) {
    GVariant* child = g_variant_new("(i@a{sv}@av)", id, entry_properties(id), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    g_variant_builder_add(&children, "v", child);
  }
  return g_variant_new("(i@a{sv}av)", kRoot, entry_properties(kRoot), &children);
}

// Queries are answered and return at once; only Event and EventGroup get past them to the click
// handling at the end. Each path must answer the invocation exactly once, or the host waits for
// its timeout or gets a second reply.
void Tray::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                        GDBusMethodInvocation* invocation, void* data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view m(method);
  const auto known = [](int id) { return id == kRoot || id == kShow || id == kQuit; };
  if (m == "GetLayout") {
    gint32 parent = 0;
    // The null pointers skip the requested depth and property names: the answer holds the full
    // layout whatever was asked.
    g_variant_get(params, "(ii@as)", &parent, nullptr, nullptr);
    if (parent != kRoot) {
      // The entries have no submenus: their layout is the entry alone.
      if (!known(parent)) {
        return g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId", "unknown id");
      }
      GVariant* entry = g_variant_new("(i@a{sv}@av)", parent, tray->entry_properties(parent),
                                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", tray->revision_, entry));
    }
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(u@(ia{sv}av))", tray->revision_, tray->menu_layout()));
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out of the answer instead of failing the whole request.
      if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, tray->entry_properties(id));
    }
    g_variant_iter_free(ids);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // An unknown id and an unknown name end in the same error: id 7 gives no properties, and id 1
    // with a name it lacks gives no value.
    GVariant* props = known(id) ? tray->entry_properties(id) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // No container takes these properties over, so the floating reference is sunk and dropped
    // here.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      return g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                        "unknown property");
    }
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  // No update is needed before showing, since label changes are announced by signal as they
  // happen.
  if (m == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  if (m == "AboutToShowGroup") {
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  }
  // Clicks: Event for one entry, EventGroup for several. The answer goes out first, since
  // "quit" ends the program.
  std::vector<int> clicked;
  if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Other events are acknowledged and ignored. The id is not checked here; the loop at the end
    // passes over ids other than the two entries.
    if (std::string_view(event) == "clicked") clicked.push_back(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    gint32 id = 0;
    const char* event = nullptr;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      // Unknown ids are reported back while the rest still count: clicks on 1 and 7 plus another
      // event on 2 return the error list [7] and leave only 1 to act on.
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
      else if (std::string_view(event) == "clicked") clicked.push_back(id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else {
    return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
  // Replies are only queued when returned, so the queue is written out before a callback may end
  // the process.
  if (!clicked.empty() && tray->bus_ != nullptr) g_dbus_connection_flush_sync(tray->bus_, nullptr, nullptr);
  // Clicks run in the order the host sent them; a click on the root does nothing.
  for (int id : clicked) {
    if (id == kShow) tray->activate("show");
    else if (id == kQuit) tray->activate("quit");
  }
}

// As with the item, each declared property of the menu has a branch here.
GVariant* Tray::on_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                 GError**, void* data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view p(property);
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") {
    // The protocol wants a list of folders here, while the item's property of the same name is a
    // single string.
    const char* paths[] = {tray->icon_folder_.c_str()};
    return g_variant_new_strv(paths, 1);
  }
  return nullptr;
}

}  // namespace korvane::desktop::shell
