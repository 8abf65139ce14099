#include "tools/local_archive/archive_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace local_archive {
namespace {

constexpr int PBKDF2_ITERATIONS = 100000;
constexpr int SALT_BYTES = 16;
constexpr int HASH_BYTES = 32;

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  std::string hash(HASH_BYTES, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), HASH_BYTES,
                        reinterpret_cast<unsigned char*>(hash.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return hash;
}

// A prepared statement that finalises itself; bind_* and step throw on error.
class Statement {
 public:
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
  Statement& bind(int index, long long number) {
    if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) fail();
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

}  // namespace

ArchiveStore::ArchiveStore(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path.string() + ": " + reason);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // With the write-ahead log this still survives a crash of the service;
  // only a power cut may lose the last records, which a stand-in can afford.
  exec("PRAGMA synchronous=NORMAL");
  exec(
      "CREATE TABLE IF NOT EXISTS members ("
      " id INTEGER PRIMARY KEY, username BLOB UNIQUE NOT NULL, nickname BLOB NOT NULL,"
      " salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL)");
  exec(
      "CREATE TABLE IF NOT EXISTS photos ("
      " seq INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES members(id),"
      " local_id BLOB NOT NULL, record BLOB NOT NULL, version INTEGER NOT NULL,"
      " UNIQUE (member_id, local_id))");
}

ArchiveStore::~ArchiveStore() { sqlite3_close(db_); }

void ArchiveStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(reason);
  }
}

std::optional<Member> ArchiveStore::add_member(const std::string& username,
                                               const std::string& password,
                                               const std::string& nickname) {
  std::string salt(SALT_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SALT_BYTES) != 1) {
    throw std::runtime_error("no random bytes for a salt");
  }
  // Hashing takes a while; it runs outside the lock so logins stay parallel.
  const std::string hash = pbkdf2(password, salt, PBKDF2_ITERATIONS);
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT OR IGNORE INTO members (username, nickname, salt, hash, iterations)"
                   " VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, username).bind(2, nickname).bind(3, salt).bind(4, hash);
  insert.bind(5, static_cast<long long>(PBKDF2_ITERATIONS)).step();
  if (sqlite3_changes(db_) == 0) return std::nullopt;
  return Member{sqlite3_last_insert_rowid(db_), username, nickname};
}

std::optional<Member> ArchiveStore::check_login(const std::string& username,
                                                const std::string& password) {
  Member member;
  std::string salt, hash;
  long long iterations = 0;
  {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT id, nickname, salt, hash, iterations FROM members WHERE username = ?");
    if (!select.bind(1, username).step()) return std::nullopt;
    member = Member{select.integer(0), username, select.text(1)};
    salt = select.text(2);
    hash = select.text(3);
    iterations = select.integer(4);
  }
  const std::string given = pbkdf2(password, salt, static_cast<int>(iterations));
  if (given.size() != hash.size() || CRYPTO_memcmp(given.data(), hash.data(), hash.size()) != 0) {
    return std::nullopt;
  }
  return member;
}

bool ArchiveStore::put_record(long long member_id, const std::string& local_id,
                              const std::string& record) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE photos SET record = ?, version = version + 1"
                   " WHERE member_id = ? AND local_id = ?");
  update.bind(1, record).bind(2, member_id).bind(3, local_id).step();
  if (sqlite3_changes(db_) > 0) return false;
  Statement insert(db_,
                   "INSERT INTO photos (member_id, local_id, record, version) VALUES (?, ?, ?, 1)");
  insert.bind(1, member_id).bind(2, local_id).bind(3, record).step();
  return true;
}

std::vector<StoredRecord> ArchiveStore::records() {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT m.username, m.nickname, p.local_id, p.record, p.version"
                   " FROM photos p JOIN members m ON m.id = p.member_id ORDER BY p.seq");
  std::vector<StoredRecord> out;
  while (select.step()) {
    out.push_back({select.text(0), select.text(1), select.text(2), select.text(3),
                   static_cast<int>(select.integer(4))});
  }
  return out;
}

std::vector<Member> ArchiveStore::members() {
  std::lock_guard lock(mutex_);
  Statement select(db_, "SELECT id, username, nickname FROM members ORDER BY id");
  std::vector<Member> out;
  while (select.step()) out.push_back({select.integer(0), select.text(1), select.text(2)});
  return out;
}

}  // namespace local_archive
