/*
 * Stores, looks up and removes one sign-in's token in the desktop keyring through libsecret. The
 * three operations hand their own steps to `call`, which starts the time limit, connects to the
 * service, builds the attributes and turns a GLib error into the returned error text. Everything
 * runs synchronously on the caller's thread; the only other thread is the watcher that cancels a
 * slow call. No operation unlocks a keyring, so locked items are reported or left alone.
 */
#include "korvane/desktop/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::desktop {

namespace {

// Entries are matched by this schema's name together with both attributes, so renaming any of them
// would leave entries already stored unfindable. The null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.korvane.SignIn",
      SECRET_SCHEMA_NONE,
      {
          {"server_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Owns one GLib reference or allocation and releases it with `Free`, unless it is null. Copying is
// deleted because two owners would release the same pointer twice; that also rules out moving, so
// functions must return it as a freshly built value.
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

// Has the untyped signature that g_list_free_full expects; the template below gives GPtr the typed
// one.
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

std::string error_text(const Error& e, std::string_view fallback) {
  return e ? std::string(e.get()->message) : std::string(fallback);
}

Attributes attributes_of(std::string_view server_url, std::string_view username) {
  // The table frees its keys as well as its values, so even the literal keys must be heap copies.
  // The values are copied by length because a string_view need not end in a NUL.
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("server_url"), g_strndup(server_url.data(), server_url.size()));
  g_hash_table_insert(t, g_strdup("username"), g_strndup(username.data(), username.size()));
  return Attributes(t);
}

// A cancellable that cancels itself when the call takes longer than the limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    // Started in the constructor body, when the mutex, the condition variable and `done_` already
    // exist for the thread to use.
    watch_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The wait yields false only if the limit passed while `done_` was still false. With a limit
      // of 5000 ms and a call that takes 40 ms, the thread wakes after 40 ms and cancels nothing.
      if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the watcher's
      // check and its sleep.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    // Joining comes before the unref and before the members die, since the watcher uses all of
    // them.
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
  // These pointers are borrowed from the locals of `call` and hold only while the body runs.
  SecretService* service;
  GHashTable* attributes;
  GCancellable* cancellable;
  GError** error;
};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<void, std::string> store(std::string_view server_url, std::string_view username,
                                         std::string_view token) override {
    // The label is only for display; finding the entry again relies on the attributes.
    const std::string label = "Korvane: " + std::string(username) + " bei " + std::string(server_url);
    return call<void>(server_url, username, [&](const Call& c) -> std::expected<void, std::string> {
      GPtr<SecretCollection, unref_object<SecretCollection>> collection(secret_collection_for_alias_sync(
          c.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c.cancellable, c.error));
      // A null collection without a GLib error means there is no default one. If an error was set,
      // `call` returns its message in place of this text.
      if (!collection) return std::unexpected(std::string("kein Standard-Schlüsselbund"));
      // Unlocking would ask the user; a locked keyring is reported instead.
      if (secret_collection_get_locked(collection.get())) return std::unexpected(std::string("Schlüsselbund gesperrt"));
      GPtr<SecretValue, free_value> value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
      // REPLACE overwrites an item with the same attributes, so storing a new token for a sign-in
      // does not pile up duplicates.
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
          // Without SECRET_SEARCH_UNLOCK: locked items come back without their secret.
          GList* items = secret_service_search_sync(
              c.service, schema(), c.attributes,
              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c.cancellable, c.error);
          std::optional<std::string> token;
          bool locked = false;
          // The first readable secret wins. For a locked item followed by items holding "A" and
          // "B", `locked` becomes true, the token is "A" and "B" is skipped; the result is "A",
          // because `locked` counts only when no token was found.
          for (GList* l = items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
              locked = true;
              continue;
            }
            GPtr<SecretValue, free_value> value(secret_item_get_secret(item));
            if (!value || token) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            // The bytes belong to `value`, which is released at the end of this pass, so they are
            // copied here.
            token = std::string(bytes, length);
          }
          g_list_free_full(items, unref);
          // Keeps "cannot be read now" apart from "not stored": no match at all is a success
          // holding an empty optional.
          if (!token && locked) return std::unexpected(std::string("Schlüsselbund gesperrt"));
          return token;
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
    // Declared first so that the limit also covers connecting, and so that the cancellable
    // outlives everything below that uses it.
    Deadline deadline(limit_);
    Error error;
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error.p));
    if (!service) return std::unexpected("Schlüsselbund nicht erreichbar: " + error_text(error, "kein Dienst"));
    Attributes attributes = attributes_of(server_url, username);
    auto out = body(Call{service.get(), attributes.get(), deadline.get(), &error.p});
    // Checked before `out` is used, so GLib's message, including the one for a cancelled call,
    // takes precedence over whatever the body returned.
    if (error) return std::unexpected(error_text(error, ""));
    return out;
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<SecretStore> secret_service_store(std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceStore>(limit);
}

}  // namespace korvane::desktop
