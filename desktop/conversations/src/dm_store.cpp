#include "korvane/desktop/dm_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "dm_store_impl.hpp"
#include "korvane/desktop/dm_blob.hpp"
#include "korvane/desktop/files.hpp"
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

// The store files this process has open, with their number of connections (one per account),
// counted from the start of an open: a file is never set aside under an open connection.
std::mutex open_files_mutex;
std::map<std::string, int> open_files;

std::string file_name(const fs::path& database) {
  std::error_code ec;
  fs::path name = fs::weakly_canonical(database, ec);
  if (ec) name = database.lexically_normal();
  return name.string();
}

// One connection's place in the list, from the start of its open to its end.
class OpenFile {
 public:
  explicit OpenFile(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(open_files_mutex);
    ++open_files[name_];
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (!name_.empty()) release(name_);
  }
  // The name, handed on to the store that now holds the place.
  std::string take() { return std::exchange(name_, std::string()); }

  static void release(const std::string& name) {
    std::lock_guard lock(open_files_mutex);
    auto it = open_files.find(name);
    if (it != open_files.end() && --it->second <= 0) open_files.erase(it);
  }

 private:
  std::string name_;
};

}  // namespace

DmStore::Impl::~Impl() {
  if (open_file.empty()) return;
  // The connection closes (its statements first) before the file leaves the list.
  { sqlite::Database closing = std::move(db); }
  OpenFile::release(open_file);
}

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

// The store's own id, made once and kept in the file: the secret store keeps the storage key
// under it, so the key goes wherever the file goes (a moved home folder, a restored profile).
std::expected<std::string, std::string> store_id(sqlite::Database& db) {
  if (auto made = db.exec("CREATE TABLE IF NOT EXISTS dm_store (id TEXT NOT NULL);BEGIN IMMEDIATE;"); !made) {
    return std::unexpected(made.error());
  }
  auto steps = [&]() -> std::expected<std::string, std::string> {
    {
      auto q = db.prepare("SELECT id FROM dm_store LIMIT 1");
      if (!q) return std::unexpected(q.error());
      auto row = q->step();
      if (!row) return std::unexpected(row.error());
      if (*row && q->type(0) == SQLITE_TEXT) return std::string(q->text(0));
    }
    std::uint8_t random[16];
    if (RAND_bytes(random, sizeof random) != 1) return std::unexpected(std::string("kein Zufall für die Speicherkennung"));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t b : random) {
      id += kDigits[b >> 4];
      id += kDigits[b & 15];
    }
    auto insert = db.prepare("INSERT INTO dm_store (id) VALUES (?1)");
    if (!insert) return std::unexpected(insert.error());
    if (auto b = insert->bind(1, id); !b) return std::unexpected(b.error());
    if (auto r = insert->run(); !r) return std::unexpected(r.error());
    return id;
  };
  auto id = steps();
  if (!id) {
    (void)db.exec("ROLLBACK");
    return id;
  }
  if (auto done = db.exec("COMMIT"); !done) return std::unexpected(done.error());
  return id;
}

// Creates the file with mode 0600 when it is missing, and narrows an existing one to 0600:
// it holds the conversations' texts and keys, sealed or not.
std::expected<void, std::string> prepare_file(const fs::path& database) {
  if (database.has_parent_path()) {
    if (int error = create_private_dirs(database.parent_path()); error != 0) return fail(os_error_text(error));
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
    // The file stays exactly as it was: closing this connection leaves its log unmerged.
    (void)sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(
        DmStoreOpenError{"Speicherschlüssel fehlt im Schlüsselbund, versiegelte Werte bleiben erhalten", false, true});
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
  OpenFile place(file_name(database));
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
  // The key is kept under the store's id; one kept under the file's path by an earlier run is
  // taken and kept under the id as well.
  auto id = store_id(*db);
  if (!id) return err(id.error());
  const std::string name = "state.db " + *id;
  auto by_id = keys.lookup(name);
  if (!by_id) return std::unexpected(DmStoreOpenError{"Schlüsselbund: " + by_id.error().text, by_id.error().absent});
  if (!*by_id && *found) {
    if (auto kept = keys.store(name, **found); !kept) {
      return std::unexpected(DmStoreOpenError{"Schlüsselbund: " + kept.error().text, kept.error().absent});
    }
    by_id = std::move(found);
  }
  auto key = storage_key(std::move(*by_id), keys, name, *db);
  if (!key) return std::unexpected(std::move(key.error()));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->open_file = place.take();
  impl->account = std::move(account);
  impl->key = std::move(*key);
  DmStore store(std::move(impl));
  if (legacy) {
    if (auto imported = import_legacy_device(store, *legacy); !imported) return err(imported.error());
  }
  return store;
}

std::expected<fs::path, std::string> set_aside_store(const fs::path& database) {
  std::lock_guard lock(open_files_mutex);
  if (open_files.contains(file_name(database))) {
    return std::unexpected(std::string("die Datei ist noch von einem anderen Konto geöffnet"));
  }
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = {};
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    return std::unexpected(std::string("keine Uhrzeit für den Namen"));
  }
  fs::path kept;
  for (int n = 1;; ++n) {
    kept = database;
    kept += std::string(".unreadable-") + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    std::error_code ec;
    if (!fs::exists(kept, ec) && !ec) break;
    if (n > 100) return std::unexpected(std::string("kein freier Name zum Aufbewahren"));
  }
  // Every file is linked under its kept name before any original name goes, so a crash in
  // between leaves a complete copy; the log goes before the file it belongs to.
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    fs::path from = database;
    from += suffix;
    fs::path to = kept;
    to += suffix;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    fs::create_hard_link(from, to, ec);
    if (ec) {
      for (const auto& [_, made] : moves) fs::remove(made, ec);
      return std::unexpected(fmt::format("{} nicht aufbewahrt: {}", from.string(), ec.message()));
    }
    moves.emplace_back(std::move(from), std::move(to));
  }
  std::ranges::reverse(moves);
  for (const auto& [from, _] : moves) {
    std::error_code ec;
    if (!fs::remove(from, ec) || ec) return std::unexpected(fmt::format("{} nicht entfernt: {}", from.string(), ec.message()));
  }
  return kept;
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
