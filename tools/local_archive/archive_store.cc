#include "tools/local_archive/archive_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "tools/local_archive/photo_entry.h"
#include "tools/local_archive/sqlite_statement.h"

namespace local_archive {
namespace {

constexpr int PBKDF2_ITERATIONS = 100000;
constexpr int SALT_BYTES = 16;
constexpr int HASH_BYTES = 32;
// A session's last use is written at most this often, so that serving a
// page of thumbnails does not write once per image.
constexpr long long LAST_USE_GRANULARITY = 60;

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

std::string sha256(const std::string& text) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string etag_of(const std::string& jpeg) {
  return "\"" + hex(sha256(jpeg)).substr(0, 32) + "\"";
}

bool has_column(sqlite3* db, const char* table, const std::string& column) {
  Statement info(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (info.step()) {
    if (info.text(1) == column) return true;
  }
  return false;
}

}  // namespace

ArchiveStore::ArchiveStore(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path.string() + ": " + reason);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec_sql(db_, "PRAGMA journal_mode=WAL");
  // With the write-ahead log this still survives a crash of the service;
  // only a power cut may lose the last records, which a stand-in can afford.
  exec_sql(db_, "PRAGMA synchronous=NORMAL");
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS members ("
           " id INTEGER PRIMARY KEY, username BLOB UNIQUE NOT NULL, nickname BLOB NOT NULL,"
           " salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL)");
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS photos ("
           " seq INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES members(id),"
           " local_id BLOB NOT NULL, record BLOB NOT NULL, version INTEGER NOT NULL,"
           " UNIQUE (member_id, local_id))");
  upgrade_photos_table();
  exec_sql(db_,
           "CREATE INDEX IF NOT EXISTS photos_by_category"
           " ON photos (member_id, category, taken_date DESC, seq DESC)");
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS sessions ("
           " token_hash BLOB PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES members(id),"
           " last_used INTEGER NOT NULL, syncs INTEGER NOT NULL DEFAULT 0)");
}

ArchiveStore::~ArchiveStore() { sqlite3_close(db_); }

// Archives written before the member page served thumbnails apart keep only
// the posted records; the card columns and thumbnails are derived from them once.
void ArchiveStore::upgrade_photos_table() {
  if (has_column(db_, "photos", "thumb")) return;
  exec_sql(db_, "BEGIN");
  for (const char* column :
       {"category BLOB NOT NULL DEFAULT ''", "filename BLOB NOT NULL DEFAULT ''",
        "taken_date BLOB NOT NULL DEFAULT ''", "solar_term BLOB NOT NULL DEFAULT ''",
        "camera BLOB NOT NULL DEFAULT ''", "gps_lat REAL NOT NULL DEFAULT 0",
        "gps_lon REAL NOT NULL DEFAULT 0", "thumb BLOB NOT NULL DEFAULT ''",
        "etag BLOB NOT NULL DEFAULT ''"}) {
    exec_sql(db_, (std::string("ALTER TABLE photos ADD COLUMN ") + column).c_str());
  }
  Statement select(db_, "SELECT seq, record FROM photos");
  while (select.step()) {
    const Json record = Json::parse(select.text(1), nullptr, false);
    if (!record.is_object() || !check_record(record).empty()) continue;
    const PhotoEntry entry = photo_entry_of(record, "");
    Statement update(db_,
                     "UPDATE photos SET category = ?, filename = ?, taken_date = ?,"
                     " solar_term = ?, camera = ?, gps_lat = ?, gps_lon = ?, thumb = ?, etag = ?"
                     " WHERE seq = ?");
    update.bind(1, entry.card.category).bind(2, entry.card.filename);
    update.bind(3, entry.card.taken_date).bind(4, entry.card.solar_term);
    update.bind(5, entry.card.camera).bind(6, entry.card.gps_lat).bind(7, entry.card.gps_lon);
    update.bind(8, entry.thumbnail).bind(9, etag_of(entry.thumbnail));
    update.bind(10, select.integer(0)).step();
  }
  exec_sql(db_, "COMMIT");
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
  std::optional<Member> member;
  std::string salt(SALT_BYTES, '\0'), hash;
  long long iterations = PBKDF2_ITERATIONS;
  {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT id, nickname, salt, hash, iterations FROM members WHERE username = ?");
    if (select.bind(1, username).step()) {
      member = Member{select.integer(0), username, select.text(1)};
      salt = select.text(2);
      hash = select.text(3);
      iterations = select.integer(4);
    }
  }
  // An unknown name is hashed too, with the usual work, and then refused.
  const std::string given = pbkdf2(password, salt, static_cast<int>(iterations));
  if (!member || given.size() != hash.size() ||
      CRYPTO_memcmp(given.data(), hash.data(), hash.size()) != 0) {
    return std::nullopt;
  }
  return member;
}

bool ArchiveStore::put_photo(long long member_id, const PhotoEntry& entry) {
  const PhotoCard& card = entry.card;
  const std::string etag = etag_of(entry.thumbnail);
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE photos SET record = ?, version = version + 1, category = ?,"
                   " filename = ?, taken_date = ?, solar_term = ?, camera = ?, gps_lat = ?,"
                   " gps_lon = ?, thumb = ?, etag = ? WHERE member_id = ? AND local_id = ?");
  update.bind(1, entry.record).bind(2, card.category).bind(3, card.filename);
  update.bind(4, card.taken_date).bind(5, card.solar_term).bind(6, card.camera);
  update.bind(7, card.gps_lat).bind(8, card.gps_lon).bind(9, entry.thumbnail).bind(10, etag);
  update.bind(11, member_id).bind(12, card.local_id).step();
  if (sqlite3_changes(db_) > 0) return false;
  Statement insert(db_,
                   "INSERT INTO photos (member_id, local_id, record, version, category, filename,"
                   " taken_date, solar_term, camera, gps_lat, gps_lon, thumb, etag)"
                   " VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, member_id).bind(2, card.local_id).bind(3, entry.record);
  insert.bind(4, card.category).bind(5, card.filename).bind(6, card.taken_date);
  insert.bind(7, card.solar_term).bind(8, card.camera).bind(9, card.gps_lat);
  insert.bind(10, card.gps_lon).bind(11, entry.thumbnail).bind(12, etag).step();
  return true;
}

std::map<std::string, int> ArchiveStore::category_counts(long long member_id) {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT category, COUNT(*) FROM photos WHERE member_id = ? GROUP BY category");
  select.bind(1, member_id);
  std::map<std::string, int> counts;
  while (select.step()) counts[select.text(0)] = static_cast<int>(select.integer(1));
  return counts;
}

std::vector<PhotoCard> ArchiveStore::photos(long long member_id, const std::string& category,
                                            int offset, int limit) {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT local_id, filename, category, taken_date, solar_term, camera,"
                   " gps_lat, gps_lon FROM photos WHERE member_id = ? AND category = ?"
                   " ORDER BY taken_date DESC, seq DESC LIMIT ? OFFSET ?");
  select.bind(1, member_id).bind(2, category);
  select.bind(3, static_cast<long long>(limit)).bind(4, static_cast<long long>(offset));
  std::vector<PhotoCard> cards;
  while (select.step()) {
    cards.push_back({select.text(0), select.text(1), select.text(2), select.text(3), select.text(4),
                     select.text(5), select.number(6), select.number(7)});
  }
  return cards;
}

std::optional<Thumbnail> ArchiveStore::thumbnail(long long member_id, const std::string& local_id) {
  std::lock_guard lock(mutex_);
  Statement select(db_, "SELECT thumb, etag FROM photos WHERE member_id = ? AND local_id = ?");
  if (!select.bind(1, member_id).bind(2, local_id).step()) return std::nullopt;
  return Thumbnail{select.text(0), select.text(1)};
}

void ArchiveStore::add_session(const std::string& token, long long member_id, long long now) {
  std::lock_guard lock(mutex_);
  Statement insert(db_, "INSERT INTO sessions (token_hash, member_id, last_used) VALUES (?, ?, ?)");
  insert.bind(1, sha256(token)).bind(2, member_id).bind(3, now).step();
}

std::optional<Session> ArchiveStore::find_session(const std::string& token, long long now,
                                                  long long idle_limit) {
  const std::string key = sha256(token);
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT m.id, m.username, m.nickname, s.last_used, s.syncs FROM sessions s"
                   " JOIN members m ON m.id = s.member_id WHERE s.token_hash = ?");
  if (!select.bind(1, key).step()) return std::nullopt;
  const long long idle = now - select.integer(3);
  if (idle > idle_limit) {
    Statement remove(db_, "DELETE FROM sessions WHERE token_hash = ?");
    remove.bind(1, key).step();
    return std::nullopt;
  }
  if (idle >= std::min(LAST_USE_GRANULARITY, idle_limit / 4)) {
    Statement touch(db_, "UPDATE sessions SET last_used = ? WHERE token_hash = ?");
    touch.bind(1, now).bind(2, key).step();
  }
  return Session{{select.integer(0), select.text(1), select.text(2)},
                 static_cast<int>(select.integer(4))};
}

int ArchiveStore::count_sync(const std::string& token) {
  const std::string key = sha256(token);
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE sessions SET syncs = syncs + 1 WHERE token_hash = ?");
  update.bind(1, key).step();
  Statement select(db_, "SELECT syncs FROM sessions WHERE token_hash = ?");
  return select.bind(1, key).step() ? static_cast<int>(select.integer(0)) : 0;
}

void ArchiveStore::remove_session(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement remove(db_, "DELETE FROM sessions WHERE token_hash = ?");
  remove.bind(1, sha256(token)).step();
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
