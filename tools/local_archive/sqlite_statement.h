// A prepared SQLite statement that finalises itself and a transaction that
// rolls back unless committed, for the local archive's stores. Texts are
// bound and read as blobs so that any bytes round-trip.
// Not thread-safe: the store that owns the connection serialises its use.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace local_archive {

class Statement {
 public:
  // Throws std::runtime_error with SQLite's message on every failure.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    if (sqlite3_bind_blob(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
      fail();
    }
    return *this;
  }
  // Binds without a copy, for large values: `text` must stay unchanged until
  // the statement is stepped to its end or bound again.
  Statement& bind_unowned(int index, const std::string& text) {
    if (sqlite3_bind_blob(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      fail();
    }
    return *this;
  }
  Statement& bind(int index, long long number) {
    if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) fail();
    return *this;
  }
  Statement& bind(int index, double number) {
    if (sqlite3_bind_double(stmt_, index, number) != SQLITE_OK) fail();
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  double number(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return bytes == nullptr ? std::string()
                            : std::string(bytes, sqlite3_column_bytes(stmt_, column));
  }

 private:
  [[noreturn]] void fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without results; throws std::runtime_error on failure.
inline void exec_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(reason);
  }
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec_sql(db, "BEGIN"); }
  ~Transaction() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    exec_sql(db_, "COMMIT");
    committed_ = true;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

}  // namespace local_archive
