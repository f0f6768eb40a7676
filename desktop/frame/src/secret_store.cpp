/*
 * Keeps sign-in tokens and database keys in the desktop's Secret Service keyring through
 * libsecret. Both stores run their operations through their own call(), which starts a Deadline,
 * connects to the service, builds the attributes and hands them to the operation's body as a Call.
 * A failure can come from the body or from the shared GError slot, and call() decides which one
 * the caller sees. The libsecret calls are synchronous, so the calling thread blocks until they
 * finish or the limit cancels them.
 */
#include "korvane/desktop/secret_store.hpp"

#include <gio/gio.h>

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/wire/base64.hpp"

namespace korvane::desktop {

namespace {

// Static because callers get only a pointer. The attribute names must match the keys set in
// attributes_of, and the null name ends the list. With SECRET_SCHEMA_NONE the schema name takes
// part in matching, so items of another schema are not found.
const SecretSchema* schema() {
  static const SecretSchema schema = {
      "org.korvane.SignIn",
      SECRET_SCHEMA_NONE,
      {
          {"server_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns one reference or allocation and releases it with Free unless it is null. Deleting the
// copies rules out moves too, so a GPtr can be returned only as a freshly built temporary. `p` is
// accessible so that &error.p can serve as a GError** slot.
template <class T, void (*Free)(T*)>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* q) : p(q) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() {
    if (p) Free(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Takes void* because g_list_free_full expects that signature; the template below gives GPtr a
// typed one.
void unref(void* o) { g_object_unref(o); }
template <class T>
void unref_object(T* o) {
  g_object_unref(o);
}
void free_error(GError* e) { g_error_free(e); }
void free_table(GHashTable* t) { g_hash_table_unref(t); }
void free_value(SecretValue* v) { secret_value_unref(v); }

using Error = GPtr<GError, free_error>;
using Attributes = GPtr<GHashTable, free_table>;

// The message is copied, so the text outlives the GError.
std::string error_text(const Error& e, std::string_view fallback) {
  return e ? std::string(e.get()->message) : std::string(fallback);
}

// The table releases its keys and values with g_free, hence the copies. g_strndup takes the length
// because a string_view need not end in a NUL.
Attributes attributes_of(std::string_view server_url, std::string_view username) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("server_url"), g_strndup(server_url.data(), server_url.size()));
  g_hash_table_insert(t, g_strdup("username"), g_strndup(username.data(), username.size()));
  return Attributes(t);
}

// A cancellable that cancels itself when the call takes longer than the limit.
class Deadline {
 public:
  // One limit spans the object's whole life: with 5 s, a connection that takes 3 s leaves 2 s for
  // the rest. The predicate makes wait_for ignore spurious wakeups and return false only if the
  // time ran out before done_ was set.
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watch_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      // Setting done_ under the lock keeps the notification from falling between the watcher's
      // check and its wait.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    // The watcher may be cancelling at this moment, so the reference is dropped only after it has
    // ended.
    watch_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watch_;
};

using Service = GPtr<SecretService, unref_object<SecretService>>;

// What one call works with: the service, the sign-in's attributes, the call's time limit and
// its error slot.
struct Call {
  // The pointers are borrowed from locals of call(), so a body must not keep them.
  SecretService* service;
  GHashTable* attributes;
  GCancellable* cancellable;
  GError** error;
};

// The secrets of the unlocked items that match, in the service's order, and whether a locked
// item matched too. Without SECRET_SEARCH_UNLOCK locked items come back without their secret.
struct Found {
  std::vector<std::string> secrets;
  bool locked = false;
};

// A failed search also returns an empty Found; only the error slot tells the two apart, and call()
// checks it after the body.
Found search(const Call& c, const SecretSchema* item_schema) {
  GList* items = secret_service_search_sync(c.service, item_schema, c.attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            c.cancellable, c.error);
  Found out;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      out.locked = true;
      continue;
    }
    // The getter hands over a reference, which GPtr drops again; null means that no secret was
    // loaded.
    GPtr<SecretValue, free_value> value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copied by length, so the secret outlives the item list and may contain NUL bytes.
    out.secrets.emplace_back(bytes, length);
  }
  g_list_free_full(items, unref);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<void, std::string> store(std::string_view server_url, std::string_view username,
                                         std::string_view token) override {
    const std::string label = "Korvane: " + std::string(username) + " bei " + std::string(server_url);
    return call<void>(server_url, username, [&](const Call& c) -> std::expected<void, std::string> {
      GPtr<SecretCollection, unref_object<SecretCollection>> collection(secret_collection_for_alias_sync(
          c.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c.cancellable, c.error));
      // Null without a GError means that no default keyring is set. With a GError, call() returns
      // the GLib message instead of this text.
      if (!collection) return std::unexpected(std::string("kein Standard-Schlüsselbund"));
      // Unlocking would ask the user; a locked keyring is reported instead.
      if (secret_collection_get_locked(collection.get())) return std::unexpected(std::string("Schlüsselbund gesperrt"));
      GPtr<SecretValue, free_value> value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
      // REPLACE overwrites an item with the same attributes, so a new token for the same server
      // and user takes the place of the old one.
      GPtr<SecretItem, unref_object<SecretItem>> item(secret_item_create_sync(
          collection.get(), schema(), c.attributes, label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
          c.cancellable, c.error));
      if (!item) return std::unexpected(std::string("Eintrag nicht angelegt"));
      return {};
    });
  }

  std::expected<std::optional<std::string>, std::string> lookup(std::string_view server_url,
                                                                std::string_view username) override {
    return call<std::optional<std::string>>(
        server_url, username, [&](const Call& c) -> std::expected<std::optional<std::string>, std::string> {
          Found found = search(c, schema());
          // An unlocked match wins even if a locked one exists too; `locked` matters only when
          // there is no secret to return.
          if (!found.secrets.empty()) return std::move(found.secrets.front());
          if (found.locked) return std::unexpected(std::string("Schlüsselbund gesperrt"));
          return std::nullopt;
        });
  }

  std::expected<void, std::string> remove(std::string_view server_url, std::string_view username) override {
    return call<void>(server_url, username, [&](const Call& c) -> std::expected<void, std::string> {
      // Removes the unlocked items only; nothing here unlocks.
      secret_service_clear_sync(c.service, schema(), c.attributes, c.cancellable, c.error);
      return {};
    });
  }

 private:
  // Runs `body` with the process's shared connection to the service (with a session for the
  // secrets) under the time limit. A GLib error set meanwhile is the call's error.
  template <class T, class Body>
  std::expected<T, std::string> call(std::string_view server_url, std::string_view username, Body body) {
    // Declared first so that it is destroyed last: the cancellable outlives the objects that were
    // obtained with it.
    Deadline deadline(limit_);
    Error error;
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error.p));
    if (!service) return std::unexpected("Schlüsselbund nicht erreichbar: " + error_text(error, "kein Dienst"));
    Attributes attributes = attributes_of(server_url, username);
    auto out = body(Call{service.get(), attributes.get(), deadline.get(), &error.p});
    // The slot outranks the body's result: a failed search makes lookup return nullopt, which
    // without this check would read as "no token stored".
    if (error) return std::unexpected(error_text(error, ""));
    return out;
  }

  std::chrono::milliseconds limit_;
};

const SecretSchema* storage_key_schema() {
  static const SecretSchema schema = {
      "org.korvane.StorageKey",
      SECRET_SCHEMA_NONE,
      {
          {"database", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Whether an error says that nothing on the session bus provides the service (or that there
// is no session bus), rather than that the service failed.
bool service_absent(const GError* e) {
  if (e == nullptr) return false;
  // The same condition can arrive as a GLib error code or as a remote error known only by its
  // D-Bus name, so both forms are checked.
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return true;
  }
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    const bool unknown = name && (std::string_view(name) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                                  std::string_view(name) == "org.freedesktop.DBus.Error.NameHasNoOwner");
    g_free(name);
    return unknown;
  }
  return false;
}

// The storage key of a database file: one item per file, its value the key in base64.
class SecretServiceStorageKeys final : public StorageKeys {
 public:
  explicit SecretServiceStorageKeys(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<std::optional<e2ee::Bytes>, StorageKeyError> lookup(std::string_view database) override {
    return call<std::optional<e2ee::Bytes>>(
        database, [&](const Call& c) -> std::expected<std::optional<e2ee::Bytes>, StorageKeyError> {
          Found found = search(c, storage_key_schema());
          std::optional<e2ee::Bytes> key;
          // Every text is wiped, but only the first one that decodes becomes the key. Wiping
          // overwrites the bytes and leaves the entries in the vector, so the check for unreadable
          // secrets further down still sees them.
          for (auto& text : found.secrets) {
            auto decoded = wire::base64_decode(text);
            e2ee::wipe(text.data(), text.size());
            if (!decoded || key) continue;
            key = e2ee::Bytes(decoded->begin(), decoded->end());
            e2ee::wipe(decoded->data(), decoded->size());
          }
          if (key) return key;
          // Anything but a clear "no item" keeps a new key from being made.
          if (found.locked) return std::unexpected(StorageKeyError{"Schlüsselbund gesperrt"});
          if (!found.secrets.empty()) return std::unexpected(StorageKeyError{"Speicherschlüssel unlesbar"});
          return std::nullopt;
        });
  }

  std::expected<void, StorageKeyError> store(std::string_view database, e2ee::ByteView key) override {
    const std::string label = "Korvane: Schlüssel für " + std::string(database);
    return call<void>(database, [&](const Call& c) -> std::expected<void, StorageKeyError> {
      GPtr<SecretCollection, unref_object<SecretCollection>> collection(secret_collection_for_alias_sync(
          c.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c.cancellable, c.error));
      // A keyring daemon without a default keyring keeps nothing: the same as none at all.
      if (!collection) return std::unexpected(StorageKeyError{"kein Standard-Schlüsselbund", true});
      if (secret_collection_get_locked(collection.get())) return std::unexpected(StorageKeyError{"Schlüsselbund gesperrt"});
      std::string text = wire::base64_encode(key.data(), key.size());
      GPtr<SecretValue, free_value> value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
      // The SecretValue holds its own copy by now, so the base64 text can go at once.
      e2ee::wipe(text.data(), text.size());
      GPtr<SecretItem, unref_object<SecretItem>> item(secret_item_create_sync(
          collection.get(), storage_key_schema(), c.attributes, label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
          c.cancellable, c.error));
      if (!item) return std::unexpected(StorageKeyError{"Eintrag nicht angelegt"});
      return {};
    });
  }

 private:
  template <class T, class Body>
  std::expected<T, StorageKeyError> call(std::string_view database, Body body) {
    Deadline deadline(limit_);
    Error error;
    // Connecting to the bus in a step of its own separates a missing session bus, reported as
    // absent, from a service that fails. Success leaves the error slot null, as GLib requires for
    // its next use.
    GPtr<GDBusConnection, unref_object<GDBusConnection>> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &error.p));
    if (!bus) return std::unexpected(StorageKeyError{"kein Sitzungsbus: " + error_text(error, ""), true});
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error.p));
    if (!service) {
      return std::unexpected(
          StorageKeyError{"Schlüsselbund nicht erreichbar: " + error_text(error, "kein Dienst"), service_absent(error.get())});
    }
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("database"), g_strndup(database.data(), database.size()));
    Attributes attributes(t);
    auto out = body(Call{service.get(), attributes.get(), deadline.get(), &error.p});
    // A body's verdict that the keyring is absent stands; otherwise the GLib error replaces the
    // result, success included. A failed search, which yields nullopt, is thus not taken for "no
    // key yet".
    if (error && (out || !out.error().absent)) {
      return std::unexpected(StorageKeyError{error_text(error, ""), service_absent(error.get())});
    }
    return out;
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<StorageKeys> secret_service_storage_keys() {
  // The five seconds cover bus, service and the operation together.
  return std::make_unique<SecretServiceStorageKeys>(std::chrono::seconds(5));
}

std::unique_ptr<SecretStore> secret_service_store(std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceStore>(limit);
}

}  // namespace korvane::desktop
