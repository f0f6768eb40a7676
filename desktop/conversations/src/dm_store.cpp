#include "korvane/desktop/dm_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <bit>
#include <cerrno>
#include <mutex>

#include "dm_store_impl.hpp"
#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/log.hpp"
#include "korvane/desktop/os_error.hpp"
#include "korvane/wire/base64.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::desktop {

namespace fs = std::filesystem;
using e2ee::ByteView;

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE dm_devices (account TEXT PRIMARY KEY, device INTEGER NOT NULL, mls BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE dm_groups (account TEXT NOT NULL, conversation INTEGER NOT NULL, group_id BLOB NOT NULL, "
    "PRIMARY KEY (account, conversation)) WITHOUT ROWID;"
    "CREATE TABLE dm_plaintext (account TEXT NOT NULL, message INTEGER NOT NULL, text TEXT NOT NULL, "
    "PRIMARY KEY (account, message)) WITHOUT ROWID;";

constexpr std::string_view kSelectDevice = "SELECT device, mls FROM dm_devices WHERE account = ?1";
constexpr std::string_view kSelectGroups = "SELECT conversation, group_id FROM dm_groups WHERE account = ?1";
constexpr std::string_view kSelectText = "SELECT text FROM dm_plaintext WHERE account = ?1 AND message = ?2";
constexpr std::string_view kWriteDevice =
    "INSERT INTO dm_devices (account, device, mls) VALUES (?1, ?2, ?3) ON CONFLICT (account) DO UPDATE SET device = "
    "excluded.device, mls = excluded.mls";
constexpr std::string_view kClearGroups = "DELETE FROM dm_groups WHERE account = ?1";
constexpr std::string_view kAddGroup = "INSERT INTO dm_groups (account, conversation, group_id) VALUES (?1, ?2, ?3)";
constexpr std::string_view kAddText = "INSERT OR REPLACE INTO dm_plaintext (account, message, text) VALUES (?1, ?2, ?3)";
// Whether any row of the file holds a sealed value (of any account).
constexpr std::string_view kAnySealed =
    "SELECT 1 FROM dm_devices WHERE substr(mls, 1, 4) = CAST('TTS1' AS BLOB) "
    "UNION ALL SELECT 1 FROM dm_plaintext WHERE substr(text, 1, 3) = 's1:' LIMIT 1";
constexpr int kVersion = 1;

// Sealed forms: the device state as "TTS1" | nonce | ciphertext | tag (a BLOB), a text as
// "s1:" and the base64 of nonce | ciphertext | tag (a TEXT). The associated data binds each
// value to its account (and a text to its message), so rows cannot be swapped unnoticed.
constexpr std::string_view kSealedState = "TTS1";
constexpr std::string_view kSealedText = "s1:";
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kKeySize = 32;

std::int64_t to_column(std::uint64_t id) { return std::bit_cast<std::int64_t>(id); }
std::uint64_t from_column(std::int64_t v) { return std::bit_cast<std::uint64_t>(v); }

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

e2ee::Bytes state_aad(std::string_view account) {
  e2ee::Bytes aad = e2ee::to_bytes(std::string_view("korvane-dm-device\0", 18));
  aad.insert(aad.end(), account.begin(), account.end());
  return aad;
}

e2ee::Bytes text_aad(std::string_view account, MessageId message) {
  e2ee::Bytes aad = e2ee::to_bytes(std::string_view("korvane-dm-text\0", 16));
  aad.insert(aad.end(), account.begin(), account.end());
  aad.push_back(0);
  for (int shift = 56; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(message.value >> shift));
  return aad;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// nonce | ciphertext | tag under AES-256-GCM; none only when OpenSSL fails.
std::optional<e2ee::Bytes> seal(const e2ee::Bytes& key, ByteView aad, ByteView plaintext) {
  e2ee::Bytes out(kNonce + plaintext.size() + kTag);
  if (RAND_bytes(out.data(), kNonce) != 1) return std::nullopt;
  CipherCtx c;
  int n = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kNonce, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext of nonce | ciphertext | tag; none when it does not authenticate.
std::optional<e2ee::Bytes> open_sealed(const e2ee::Bytes& key, ByteView aad, ByteView sealed) {
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const std::size_t size = sealed.size() - kNonce - kTag;
  e2ee::Bytes out(size);
  e2ee::Bytes tag(sealed.end() - kTag, sealed.end());
  CipherCtx c;
  int n = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out.data(), &n, sealed.data() + kNonce, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out.data() + n, &n) != 1) {
    return std::nullopt;
  }
  return out;
}

bool starts_with(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::expected<void, std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// --- DmStore::Impl -----------------------------------------------------------------------

std::expected<e2ee::Bytes, std::string> DmStore::Impl::seal_state(ByteView blob) const {
  if (!key) return e2ee::Bytes(blob.begin(), blob.end());
  auto sealed = seal(*key, state_aad(account), blob);
  if (!sealed) return std::unexpected(std::string("Gerätezustand nicht versiegelt"));
  e2ee::Bytes out(kSealedState.begin(), kSealedState.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

e2ee::Bytes DmStore::Impl::open_state(ByteView stored) const {
  // An unsealed blob of an earlier store, and a value that does not open, are given as they
  // are: the blob reader accepts the first and refuses the second.
  if (!key || !starts_with(stored, kSealedState)) return e2ee::to_bytes(stored);
  auto opened = open_sealed(*key, state_aad(account), stored.subspan(kSealedState.size()));
  if (!opened) {
    log_warn(kTargetDmStore, "Gerätezustand lässt sich nicht öffnen");
    return e2ee::to_bytes(stored);
  }
  return std::move(*opened);
}

std::expected<std::string, std::string> DmStore::Impl::seal_text(MessageId message, std::string_view text) const {
  if (!key) return std::string(text);
  auto sealed = seal(*key, text_aad(account, message), bytes_of(text));
  if (!sealed) return std::unexpected(std::string("Klartext nicht versiegelt"));
  return std::string(kSealedText) + wire::base64_encode(sealed->data(), sealed->size());
}

std::optional<std::string> DmStore::Impl::open_text(MessageId message, std::string_view stored) const {
  if (!key || !stored.starts_with(kSealedText)) return std::string(stored);
  auto raw = wire::base64_decode(stored.substr(kSealedText.size()));
  if (!raw) return std::nullopt;
  auto opened = open_sealed(*key, text_aad(account, message), *raw);
  if (!opened) return std::nullopt;
  return std::string(opened->begin(), opened->end());
}

std::expected<std::optional<StoredDevice>, std::string> DmStore::Impl::load_locked() {
  auto device = db.prepare(kSelectDevice);
  if (!device) return std::unexpected(device.error());
  if (auto b = device->bind(1, account); !b) return std::unexpected(b.error());
  auto row = device->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  if (device->type(0) != SQLITE_INTEGER || device->type(1) != SQLITE_BLOB) {
    return std::unexpected(std::string("Geräteeintrag hat unerwartete Spaltentypen"));
  }
  StoredDevice out{DeviceId(from_column(device->integer(0))), open_state(device->blob(1)), {}};
  auto groups = db.prepare(kSelectGroups);
  if (!groups) return std::unexpected(groups.error());
  if (auto b = groups->bind(1, account); !b) return std::unexpected(b.error());
  while (true) {
    auto next = groups->step();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    if (groups->type(0) != SQLITE_INTEGER || groups->type(1) != SQLITE_BLOB) {
      return std::unexpected(std::string("Gruppeneintrag hat unerwartete Spaltentypen"));
    }
    out.groups.insert_or_assign(ChannelId(from_column(groups->integer(0))), e2ee::to_bytes(groups->blob(1)));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> DmStore::Impl::cached_locked(MessageId message) {
  auto lookup = db.cached(kSelectText);
  if (!lookup) return std::unexpected(lookup.error());
  if (auto b = lookup->bind(1, account); !b) return std::unexpected(b.error());
  if (auto b = lookup->bind(2, to_column(message.value)); !b) return std::unexpected(b.error());
  auto row = lookup->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  if (lookup->type(0) != SQLITE_TEXT) return std::unexpected(std::string("Klartext ist kein Text"));
  const std::string_view stored = lookup->text(0);
  if (wire::unicode::valid_utf8_prefix(stored) != stored.size()) {
    return std::unexpected(std::string("Klartext ist kein gültiges UTF-8"));
  }
  auto text = open_text(message, stored);
  // A text that does not open counts as not cached: the message is decrypted again.
  if (!text) return std::nullopt;
  if (wire::unicode::valid_utf8_prefix(*text) != text->size()) {
    return std::unexpected(std::string("Klartext ist kein gültiges UTF-8"));
  }
  return text;
}

std::expected<void, std::string> DmStore::Impl::write_locked(DeviceId device, ByteView mls,
                                                             const std::map<ChannelId, e2ee::Bytes>& groups,
                                                             const std::map<MessageId, std::string>& plaintexts) {
  // A connection left inside an earlier transaction (a failed rollback) is brought back first;
  // otherwise every later BEGIN would fail.
  if (!db.autocommit()) (void)db.exec("ROLLBACK");
  auto steps = [&]() -> std::expected<void, std::string> {
    if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return begun;
    auto sealed = seal_state(mls);
    if (!sealed) return fail(sealed.error());
    auto row = db.prepare(kWriteDevice);
    if (!row) return fail(row.error());
    if (auto b = row->bind(1, account); !b) return b;
    if (auto b = row->bind(2, to_column(device.value)); !b) return b;
    if (auto b = row->bind_blob(3, *sealed); !b) return b;
    if (auto r = row->run(); !r) return r;
    auto clear = db.prepare(kClearGroups);
    if (!clear) return fail(clear.error());
    if (auto b = clear->bind(1, account); !b) return b;
    if (auto r = clear->run(); !r) return r;
    for (const auto& [conversation, group_id] : groups) {
      auto add = db.cached(kAddGroup);
      if (!add) return fail(add.error());
      if (auto b = add->bind(1, account); !b) return b;
      if (auto b = add->bind(2, to_column(conversation.value)); !b) return b;
      if (auto b = add->bind_blob(3, group_id); !b) return b;
      if (auto r = add->run(); !r) return r;
    }
    for (const auto& [message, text] : plaintexts) {
      auto stored = seal_text(message, text);
      if (!stored) return fail(stored.error());
      auto add = db.cached(kAddText);
      if (!add) return fail(add.error());
      if (auto b = add->bind(1, account); !b) return b;
      if (auto b = add->bind(2, to_column(message.value)); !b) return b;
      if (auto b = add->bind(3, *stored); !b) return b;
      if (auto r = add->run(); !r) return r;
    }
    return db.exec("COMMIT");
  };
  auto done = steps();
  if (!done && !db.autocommit()) (void)db.exec("ROLLBACK");
  return done;
}

// --- DmStore ---------------------------------------------------------------------------------

namespace {

std::expected<std::uint32_t, std::string> read_user_version(sqlite::Database& db) {
  auto q = db.prepare("PRAGMA user_version");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("user_version ohne Ergebnis"));
  const std::int64_t v = q->integer(0);
  if (v < 0 || v > UINT32_MAX) return std::unexpected("user_version " + std::to_string(v) + " ist ungültig");
  return static_cast<std::uint32_t>(v);
}

// Creates the file with mode 0600 when it is missing, and narrows an existing one to 0600:
// it holds the conversations' texts and keys, sealed or not.
std::expected<void, std::string> prepare_file(const fs::path& database) {
  std::error_code ec;
  if (database.has_parent_path()) {
    fs::create_directories(database.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  const int changed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (changed != 0) return fail(os_error_text(error));
  return {};
}

// The storage key of the file: the one the secret store keeps, or a new one when it keeps none
// and the file holds nothing sealed. Sealed values without their key are never given up for a
// new key: the open fails and they stay as they are.
std::expected<e2ee::Bytes, DmStoreOpenError> storage_key(std::optional<e2ee::Bytes> found, StorageKeys& keys,
                                                   const std::string& name, sqlite::Database& db) {
  if (found) {
    if (found->size() != kKeySize) return std::unexpected(DmStoreOpenError{"Speicherschlüssel ist beschädigt"});
    return std::move(*found);
  }
  auto any = db.prepare(kAnySealed);
  if (!any) return std::unexpected(DmStoreOpenError{any.error()});
  auto sealed = any->step();
  if (!sealed) return std::unexpected(DmStoreOpenError{sealed.error()});
  if (*sealed) {
    return std::unexpected(DmStoreOpenError{"Speicherschlüssel fehlt im Schlüsselbund, versiegelte Werte bleiben erhalten"});
  }
  e2ee::Bytes key(kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(DmStoreOpenError{"kein Zufall für den Speicherschlüssel"});
  }
  if (auto stored = keys.store(name, key); !stored) {
    return std::unexpected(DmStoreOpenError{"Schlüsselbund: " + stored.error().text, stored.error().absent});
  }
  log_info(kTargetDmStore, "Neuer Speicherschlüssel für {}", name);
  return key;
}

}  // namespace

DmStore::DmStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DmStore::DmStore(DmStore&&) noexcept = default;
DmStore& DmStore::operator=(DmStore&&) noexcept = default;
DmStore::~DmStore() = default;

std::expected<DmStore, DmStoreOpenError> DmStore::open(const fs::path& database, std::string account,
                                                       const std::optional<fs::path>& legacy, StorageKeys& keys) {
  const auto err = [](std::string text) { return std::unexpected(DmStoreOpenError{std::move(text)}); };
  // Without a usable secret store nothing is touched: a locked or failing one fails the open
  // (the session tries again later), an absent one lets the caller run on memory instead.
  auto found = keys.lookup(database.string());
  if (!found) return std::unexpected(DmStoreOpenError{"Schlüsselbund: " + found.error().text, found.error().absent});
  if (auto prepared = prepare_file(database); !prepared) return err(prepared.error());
  auto db = sqlite::Database::open(database.string());
  if (!db) return err(db.error());
  if (auto b = db->busy_timeout(5000); !b) return err(b.error());
  {
    auto mode = db->prepare("PRAGMA journal_mode = WAL");
    if (!mode) return err(mode.error());
    auto row = mode->step();
    if (!row) return err(row.error());
    if (!*row) return err("journal_mode ohne Ergebnis");
  }
  if (auto s = db->exec("PRAGMA synchronous = FULL"); !s) return err(s.error());
  auto version = read_user_version(*db);
  if (!version) return err(version.error());
  if (*version == 0) {
    std::string script = "BEGIN IMMEDIATE;";
    std::string body(kSchema);
    for (std::size_t at = body.find("CREATE TABLE "); at != std::string::npos; at = body.find("CREATE TABLE ", at)) {
      body.replace(at, 13, "CREATE TABLE IF NOT EXISTS ");
      at += 27;
    }
    script += body + "PRAGMA user_version = 1;COMMIT;";
    if (auto created = db->exec(script); !created) return err(created.error());
  } else if (*version != kVersion) {
    return err(fmt::format("{}: Version {} wird nicht unterstützt (erwartet {})", database.string(), *version, kVersion));
  }
  auto key = storage_key(std::move(*found), keys, database.string(), *db);
  if (!key) return std::unexpected(std::move(key.error()));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->account = std::move(account);
  impl->key = std::move(*key);
  DmStore store(std::move(impl));
  if (legacy) {
    if (auto imported = import_legacy_device(store, *legacy); !imported) return err(imported.error());
  }
  return store;
}

std::expected<DmStore, std::string> DmStore::open_in_memory() {
  auto db = sqlite::Database::open(":memory:");
  if (!db) return std::unexpected(db.error());
  if (auto b = db->busy_timeout(5000); !b) return std::unexpected(b.error());
  if (auto created = db->exec(kSchema); !created) return std::unexpected(created.error());
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  return DmStore(std::move(impl));
}

const std::string& DmStore::account() const { return impl_->account; }

std::expected<std::optional<StoredDevice>, std::string> DmStore::load() {
  std::lock_guard lock(impl_->mutex);
  return impl_->load_locked();
}

std::expected<std::optional<std::string>, std::string> DmStore::cached_plaintext(MessageId message) {
  std::lock_guard lock(impl_->mutex);
  return impl_->cached_locked(message);
}

std::expected<std::uint32_t, std::string> DmStore::user_version() {
  std::lock_guard lock(impl_->mutex);
  return read_user_version(impl_->db);
}

std::expected<void, std::string> DmStore::write(DeviceId device, ByteView mls, const std::map<ChannelId, e2ee::Bytes>& groups,
                                                const std::map<MessageId, std::string>& plaintexts) {
  std::lock_guard lock(impl_->mutex);
  return impl_->write_locked(device, mls, groups, plaintexts);
}

}  // namespace korvane::desktop
