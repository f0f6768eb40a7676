/*
 * Wraps the SQLite C API so that destructors release connections and statements, and failures come
 * back as values carrying SQLite's message. Database::open() makes the connection; prepare() and
 * cached() hand out Statements, which are bound, stepped and read by column. A Statement either
 * owns its sqlite3_stmt and finalizes it, or borrows one from the Database's cache and resets it.
 * Error texts come from the connection, so they must be read before another call on it replaces
 * them.
 */
#include "korvane/desktop/sqlite.hpp"

#include <sqlite3.h>

namespace korvane::desktop::sqlite {

// The source gives up its pointer, so its destructor leaves the statement alone.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ && owned_) sqlite3_finalize(stmt_);
    else if (stmt_) sqlite3_reset(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    owned_ = o.owned_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  // A cached statement left mid-rows would keep its read transaction open.
  if (owned_) sqlite3_finalize(stmt_);
  else sqlite3_reset(stmt_);
}

Error Statement::error() const { return sqlite3_errmsg(db_); }

Result<void> Statement::bind(int index, std::string_view text) {
  // Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so
  // the caller's text may go away before step().
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob still binds as a BLOB, never as NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int Statement::type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after sqlite3_column_text, since that call may convert the value to
  // UTF-8 and change its size. The view points into SQLite's memory and ends with the next step,
  // reset or finalize.
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::span<const std::uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::span(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>();
}

void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Database> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db;
  // Ownership is taken before rc is checked: a failed open usually still yields a handle, which
  // must be closed and holds the message. Without a handle the text comes from rc alone.
  db.db_.reset(raw);
  db.cache_ = std::make_unique<std::map<std::string, sqlite3_stmt*, std::less<>>>();
  if (rc != SQLITE_OK) return std::unexpected(raw ? db.error() : Error(sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  // SQLite keeps this setting per connection, so it is made on each open.
  if (auto fk = db.exec("PRAGMA foreign_keys = ON"); !fk) return std::unexpected(fk.error());
  return db;
}

Database::~Database() {
  if (cache_) {
    // A Statement from cached() must be gone by now, because its destructor would reset a
    // finalized statement.
    for (auto& [sql, stmt] : *cache_) sqlite3_finalize(stmt);
  }
}

Error Database::error() const { return sqlite3_errmsg(db_.get()); }

Result<void> Database::busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_.get(), ms) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error e = message ? Error(message) : error();
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return Statement(db_.get(), stmt, true);
}

Result<Statement> Database::cached(std::string_view sql) {
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      return std::unexpected(error());
    }
    it = cache_->emplace(std::string(sql), stmt).first;
  }
  // The statement may still carry rows and bindings from its last use. Two live Statements for the
  // same SQL text would share this one sqlite3_stmt, and the second call would rewind the first.
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return Statement(db_.get(), it->second, false);
}

bool Database::autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }

}  // namespace korvane::desktop::sqlite
