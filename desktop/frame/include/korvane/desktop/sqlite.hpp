#pragma once

// A thin owner of SQLite connections and prepared statements. Errors are SQLite's own message
// texts; every value reaches SQL only as a bound parameter.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::desktop::sqlite {

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

// One prepared statement; reset and cleared of its bindings before every run.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Bindings by position, starting at 1.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  // True while a row is there; false once the statement is done.
  Result<bool> step();
  // Runs to the end, ignoring rows.
  Result<void> run();

  // The storage class of a column of the current row (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int type(int column) const;
  std::int64_t integer(int column) const;
  std::string_view text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;

 private:
  Error error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // cached statements belong to their connection
};

// One connection. Statements prepared with `cached` live as long as the connection.
class Database {
 public:
  // Read-write, created when missing, URI names on, no per-connection mutex (the owner
  // serialises use), extended result codes, foreign keys on.
  static Result<Database> open(const std::string& path);

  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database();

  sqlite3* handle() const { return db_.get(); }
  Result<void> busy_timeout(int ms);
  // Runs a batch of statements.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement kept prepared for the connection's life; reset for this use.
  Result<Statement> cached(std::string_view sql);
  // Whether the connection is outside any transaction.
  bool autocommit() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  Error error() const;

  std::unique_ptr<sqlite3, Close> db_;
  std::unique_ptr<std::map<std::string, sqlite3_stmt*, std::less<>>> cache_;
};

}  // namespace korvane::desktop::sqlite
