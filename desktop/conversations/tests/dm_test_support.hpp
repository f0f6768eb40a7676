#pragma once

// What the conversation-store and device tests share: a storage-key holder in memory that can
// be locked or absent, and a second, independent connection to the database file.

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "korvane/core/message.hpp"
#include "korvane/desktop/dm_store.hpp"
#include "korvane/wire/base64.hpp"
#include "test_support.hpp"

namespace korvane::desktop::testing {

class MemoryKeys final : public StorageKeys {
 public:
  enum class State { open, locked, absent };
  State state = State::open;
  std::map<std::string, e2ee::Bytes> keys;
  int stores = 0;

  std::expected<std::optional<e2ee::Bytes>, StorageKeyError> lookup(std::string_view database) override {
    if (auto e = refused()) return std::unexpected(*e);
    auto it = keys.find(std::string(database));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, StorageKeyError> store(std::string_view database, e2ee::ByteView key) override {
    if (auto e = refused()) return std::unexpected(*e);
    ++stores;
    keys[std::string(database)] = e2ee::to_bytes(key);
    return {};
  }

 private:
  std::optional<StorageKeyError> refused() const {
    if (state == State::locked) return StorageKeyError{"Schlüsselbund gesperrt"};
    if (state == State::absent) return StorageKeyError{"kein Dienst", true};
    return std::nullopt;
  }
};

// A connection of the test's own to a database file, for looking at and changing it behind
// the store's back.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs a batch; its error text, empty on success.
  std::string exec(const std::string& sql) {
    char* message = nullptr;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    std::string out = message ? message : "";
    sqlite3_free(message);
    return out;
  }
  // Every row of a query, each as its columns' texts joined by "|" (NULL as "null").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"error"};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        const auto* t = sqlite3_column_text(stmt, i);
        row += t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                 : "null";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The bytes of the database and of its write-ahead log together.
inline std::string database_bytes(const std::filesystem::path& db) {
  std::string out = read_file(db);
  if (std::filesystem::exists(db.string() + "-wal")) out += read_file(db.string() + "-wal");
  return out;
}

inline e2ee::Bytes bytes_of(std::string_view s) { return e2ee::to_bytes(s); }
inline std::string b64(e2ee::ByteView b) { return wire::base64_encode(b.data(), b.size()); }

// A message of a conversation whose body is the ciphertext `bytes`.
inline core::Message cipher_message(std::uint64_t id, std::uint64_t channel, std::uint64_t author, e2ee::ByteView bytes) {
  core::Message m;
  m.id = MessageId(id);
  m.channel = ChannelId(channel);
  m.author = UserId(author);
  m.body = MessageBody{MessageBody::MlsCiphertext{wire::Bytes(bytes.begin(), bytes.end())}};
  return m;
}

// A message's text, or "<cipher>" while its body is still ciphertext.
inline std::string text_of(const core::Message& m) {
  const auto* p = std::get_if<MessageBody::Plaintext>(&m.body.v);
  return p ? p->value : "<cipher>";
}

// A message's stored text, "none", or "error: ...".
inline std::string cached_text(DmStore& store, std::uint64_t message) {
  auto text = store.cached_plaintext(MessageId(message));
  if (!text) return "error: " + text.error();
  return text->value_or("none");
}
inline std::string cached_text(DmStore&& store, std::uint64_t message) { return cached_text(store, message); }

}  // namespace korvane::desktop::testing
