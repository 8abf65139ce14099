/*
 * Keeps an archive's members, sessions and posted photos in one SQLite file. Writes go through db_
 * under mutex_ and most reads through reader_ under read_mutex_; no method holds both locks at
 * once. A photo is split into a card row and a body row that share one seq, so lists read the
 * cards alone while thumbnails and exports join the two. Passwords are kept as salted PBKDF2
 * hashes and session tokens as SHA-256 digests, so a lookup hashes what it is given first.
 */
#include "tools/local_archive/archive_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <string_view>

#include "tools/local_archive/photo_entry.h"
#include "tools/local_archive/sqlite_statement.h"

namespace local_archive {
namespace {

// Stored with each member, so a new value applies to members added later while the others are
// still checked with their own count.
constexpr int PBKDF2_ITERATIONS = 100000;
constexpr int SALT_BYTES = 16;
// check_login compares lengths first, so changing this refuses every member whose hash is already
// stored.
constexpr int HASH_BYTES = 32;
// A session's last use is written at most this often, so that serving a
// page of thumbnails does not write once per image.
constexpr long long LAST_USE_GRANULARITY = 60;

// The result is 32 raw bytes, not text. The count is a parameter because check_login must repeat
// the one stored with the member.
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

std::string sha256(std::string_view text) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char matters: a plain char may be negative, and the shift would then index in front
  // of the digits. The byte 0xA7 becomes "a7".
  for (const unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string etag_of(std::string_view thumbnail) {
  // 32 hex digits are the first 16 bytes of the digest. The quotes belong to the syntax of an HTTP
  // entity tag and are stored with it.
  return "\"" + hex(sha256(thumbnail)).substr(0, 32) + "\"";
}

bool has_thumb_place(sqlite3* db) {
  Statement select(db, "SELECT 1 FROM pragma_table_info('photo_bodies') WHERE name = 'thumb_at'");
  return select.step();
}

// The thumbnail's own bytes when it is stored apart, else its Base64 text in the record.
std::string_view thumbnail_text(const PhotoEntry& entry) {
  if (entry.thumb_length == 0) return entry.thumbnail;
  // thumb_at counts bytes from zero. The view borrows the entry's text and must not outlive it.
  return std::string_view(entry.record).substr(entry.thumb_at, entry.thumb_length);
}

bool has_old_photos_table(sqlite3* db) {
  Statement select(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'photos'");
  return select.step();
}

sqlite3* open_connection(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it must still be closed.
    // The message is copied first because it belongs to that connection.
    const std::string reason = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path.string() + ": " + reason);
  }
  // The two connections can meet at a lock; SQLite then retries for up to five seconds before it
  // reports the database as busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

// The order of the steps matters: the photo tables and their late columns must exist before
// move_old_photos fills them through insert_photo. On an archive that is already up to date the
// steps change nothing.
ArchiveStore::ArchiveStore(const std::filesystem::path& path) : db_(open_connection(path)) {
  // The mode is recorded in the database file, so reader_, opened further down, works with it too.
  exec_sql(db_, "PRAGMA journal_mode=WAL");
  // With the write-ahead log this still survives a crash of the service;
  // only a power cut may lose the last records, which a stand-in can afford.
  exec_sql(db_, "PRAGMA synchronous=NORMAL");
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS members ("
           " id INTEGER PRIMARY KEY, username BLOB UNIQUE NOT NULL, nickname BLOB NOT NULL,"
           " salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL)");
  // The posted record lives apart from the cards, so that listing them never
  // walks its overflow pages. A thumbnail is read from its place in the
  // record; only one the record escapes is stored apart, in "thumb".
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS photo_cards ("
           " seq INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES members(id),"
           " local_id BLOB NOT NULL, version INTEGER NOT NULL, category BLOB NOT NULL,"
           " filename BLOB NOT NULL, taken_date BLOB NOT NULL, solar_term BLOB NOT NULL,"
           " camera BLOB NOT NULL, gps_lat REAL NOT NULL, gps_lon REAL NOT NULL,"
           " etag BLOB NOT NULL, UNIQUE (member_id, local_id))");
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS photo_bodies ("
           " seq INTEGER PRIMARY KEY REFERENCES photo_cards(seq), thumb BLOB NOT NULL,"
           " record BLOB NOT NULL, thumb_at INTEGER NOT NULL DEFAULT 0,"
           " thumb_length INTEGER NOT NULL DEFAULT 0)");
  // Archives that stored every thumbnail apart keep them there.
  if (!has_thumb_place(db_)) {
    exec_sql(db_, "ALTER TABLE photo_bodies ADD COLUMN thumb_at INTEGER NOT NULL DEFAULT 0");
    exec_sql(db_, "ALTER TABLE photo_bodies ADD COLUMN thumb_length INTEGER NOT NULL DEFAULT 0");
  }
  // Has the same filter columns and sort order as the query in photos(), so a page can be read off
  // the index without sorting.
  exec_sql(db_,
           "CREATE INDEX IF NOT EXISTS photo_cards_by_category"
           " ON photo_cards (member_id, category, taken_date DESC, seq DESC)");
  move_old_photos();
  // A second connection for reading: with the write-ahead log, pages,
  // thumbnails and session checks need not wait for a sync's transaction.
  reader_ = open_connection(path);
  exec_sql(db_,
           "CREATE TABLE IF NOT EXISTS sessions ("
           " token_hash BLOB PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES members(id),"
           " last_used INTEGER NOT NULL, syncs INTEGER NOT NULL DEFAULT 0)");
}

ArchiveStore::~ArchiveStore() {
  sqlite3_close(reader_);
  sqlite3_close(db_);
}

// Archives written before the member page served thumbnails apart keep the
// posted records in one table "photos"; cards and thumbnails are derived from
// them once, in the order they were stored.
void ArchiveStore::move_old_photos() {
  // The table is dropped at the end, so later starts return here.
  if (!has_old_photos_table(db_)) return;
  // Nothing is final until the commit: a stop halfway leaves "photos" whole, and the next start
  // begins again.
  Transaction transaction(db_);
  Statement select(db_, "SELECT member_id, record, version FROM photos ORDER BY seq");
  while (select.step()) {
    // With exceptions turned off, text that does not parse yields a discarded value, which is not
    // an object. Such a row, or one that check_record objects to, is skipped and goes with the
    // table.
    const Json record = Json::parse(select.text(1), nullptr, false);
    if (!record.is_object() || !check_record(record).empty()) continue;
    insert_photo(select.integer(0), photo_entry_of(record, select.text(1)), select.integer(2));
  }
  // SQLite refuses to drop a table that a statement is still reading, so the select must have run
  // to its end.
  exec_sql(db_, "DROP TABLE photos");
  transaction.commit();
}

// Writes the card and the body as two statements, so the caller must have a transaction open, as
// put_photo and move_old_photos do. It takes no lock itself.
void ArchiveStore::insert_photo(long long member_id, const PhotoEntry& entry, long long version) {
  const PhotoCard& card = entry.card;
  Statement insert(db_,
                   "INSERT INTO photo_cards (member_id, local_id, version, category, filename,"
                   " taken_date, solar_term, camera, gps_lat, gps_lon, etag)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, member_id).bind(2, card.local_id).bind(3, version).bind(4, card.category);
  insert.bind(5, card.filename).bind(6, card.taken_date).bind(7, card.solar_term);
  insert.bind(8, card.camera).bind(9, card.gps_lat).bind(10, card.gps_lon);
  insert.bind(11, etag_of(thumbnail_text(entry))).step();
  Statement body(db_,
                 "INSERT INTO photo_bodies (seq, thumb, record, thumb_at, thumb_length)"
                 " VALUES (?, ?, ?, ?, ?)");
  // The id is that of the card just inserted; another insert on db_ between the two statements
  // would attach the body to the wrong row.
  body.bind(1, sqlite3_last_insert_rowid(db_))
      .bind_unowned(2, entry.thumbnail)
      .bind_unowned(3, entry.record)
      .bind(4, static_cast<long long>(entry.thumb_at))
      .bind(5, static_cast<long long>(entry.thumb_length))
      .step();
}

std::optional<Member> ArchiveStore::add_member(const std::string& username,
                                               const std::string& password,
                                               const std::string& nickname) {
  std::string salt(SALT_BYTES, '\0');
  // A fresh salt for each member gives equal passwords different hashes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SALT_BYTES) != 1) {
    throw std::runtime_error("no random bytes for a salt");
  }
  // Hashing takes a while; it runs outside the lock so logins stay parallel.
  const std::string hash = pbkdf2(password, salt, PBKDF2_ITERATIONS);
  std::lock_guard lock(mutex_);
  // A taken username makes the insert change no row, which is then answered with nullopt. Check
  // and insert are one statement, so two requests for the same name cannot both succeed.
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
    // The lock covers the query alone. The slow hashing below runs after it is released and does
    // not hold up other reads.
    std::lock_guard lock(read_mutex_);
    Statement select(reader_,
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
  // The lengths are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (!member || given.size() != hash.size() ||
      CRYPTO_memcmp(given.data(), hash.data(), hash.size()) != 0) {
    return std::nullopt;
  }
  return member;
}

// Returns true for a new photo and false for a replaced one. A new card starts at version 1 and
// each replacement adds one, so a photo posted three times is at version 3. Lock and transaction
// cover the lookup as well, so no other write can slip in between it and the insert or update.
bool ArchiveStore::put_photo(long long member_id, const PhotoEntry& entry) {
  const PhotoCard& card = entry.card;
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  Statement find(db_, "SELECT seq FROM photo_cards WHERE member_id = ? AND local_id = ?");
  if (!find.bind(1, member_id).bind(2, card.local_id).step()) {
    insert_photo(member_id, entry, 1);
    transaction.commit();
    return true;
  }
  const long long seq = find.integer(0);
  // seq stays the same, so a replaced photo keeps its place among those of the same date and in
  // records().
  Statement update(db_,
                   "UPDATE photo_cards SET version = version + 1, category = ?, filename = ?,"
                   " taken_date = ?, solar_term = ?, camera = ?, gps_lat = ?, gps_lon = ?,"
                   " etag = ? WHERE seq = ?");
  update.bind(1, card.category).bind(2, card.filename).bind(3, card.taken_date);
  update.bind(4, card.solar_term).bind(5, card.camera).bind(6, card.gps_lat);
  update.bind(7, card.gps_lon).bind(8, etag_of(thumbnail_text(entry))).bind(9, seq).step();
  // All four columns change together: the offsets fit only the record they came with, and a
  // thumbnail may move between the record and its own column.
  Statement body(db_,
                 "UPDATE photo_bodies SET thumb = ?, record = ?, thumb_at = ?, thumb_length = ?"
                 " WHERE seq = ?");
  body.bind_unowned(1, entry.thumbnail).bind_unowned(2, entry.record);
  body.bind(3, static_cast<long long>(entry.thumb_at));
  body.bind(4, static_cast<long long>(entry.thumb_length)).bind(5, seq).step();
  transaction.commit();
  return false;
}

std::map<std::string, int> ArchiveStore::category_counts(long long member_id) {
  std::lock_guard lock(read_mutex_);
  // A category without photos has no group and is therefore missing from the map, not zero.
  Statement select(
      reader_, "SELECT category, COUNT(*) FROM photo_cards WHERE member_id = ? GROUP BY category");
  select.bind(1, member_id);
  std::map<std::string, int> counts;
  while (select.step()) counts[select.text(0)] = static_cast<int>(select.integer(1));
  return counts;
}

std::vector<PhotoCard> ArchiveStore::photos(long long member_id, const std::string& category,
                                            int offset, int limit) {
  std::lock_guard lock(read_mutex_);
  // seq breaks ties between photos of one date, so consecutive pages neither repeat nor skip a
  // card while the archive is unchanged. Limit 20 with offset 40 gives the 41st to the 60th.
  Statement select(reader_,
                   "SELECT local_id, filename, category, taken_date, solar_term, camera,"
                   " gps_lat, gps_lon FROM photo_cards WHERE member_id = ? AND category = ?"
                   " ORDER BY taken_date DESC, seq DESC LIMIT ? OFFSET ?");
  select.bind(1, member_id).bind(2, category);
  select.bind(3, static_cast<long long>(limit)).bind(4, static_cast<long long>(offset));
  std::vector<PhotoCard> cards;
  while (select.step()) {
    // Filled by position: the order of the selected columns must follow that of PhotoCard's
    // fields.
    cards.push_back({select.text(0), select.text(1), select.text(2), select.text(3), select.text(4),
                     select.text(5), select.number(6), select.number(7)});
  }
  return cards;
}

std::optional<Thumbnail> ArchiveStore::thumbnail(long long member_id, const std::string& local_id) {
  std::lock_guard lock(read_mutex_);
  // substr counts from 1 and thumb_at from 0, hence the + 1: a thumb_at of 120 with a length of
  // 4000 reads positions 121 to 4120. The second column tells which form was chosen, as only the
  // piece cut from the record is Base64 and needs decoding.
  Statement select(reader_,
                   "SELECT CASE WHEN b.thumb_length > 0"
                   " THEN substr(b.record, b.thumb_at + 1, b.thumb_length) ELSE b.thumb END,"
                   " b.thumb_length > 0, c.etag"
                   " FROM photo_cards c JOIN photo_bodies b ON b.seq = c.seq"
                   " WHERE c.member_id = ? AND c.local_id = ?");
  // A photo of another member looks the same as one that does not exist.
  if (!select.bind(1, member_id).bind(2, local_id).step()) return std::nullopt;
  std::string jpeg = select.integer(1) != 0 ? decode_base64(select.text(0)) : select.text(0);
  return Thumbnail{std::move(jpeg), select.text(2)};
}

void ArchiveStore::add_session(const std::string& token, long long member_id, long long now) {
  std::lock_guard lock(mutex_);
  Statement insert(db_, "INSERT INTO sessions (token_hash, member_id, last_used) VALUES (?, ?, ?)");
  insert.bind(1, sha256(token)).bind(2, member_id).bind(3, now).step();
}

// Works in two phases: the session is read under the read lock, which is released before mutex_ is
// taken for a write. Many calls therefore never wait for a sync in progress.
std::optional<Session> ArchiveStore::find_session(const std::string& token, long long now,
                                                  long long idle_limit) {
  const std::string key = sha256(token);
  Session session;
  long long idle = 0;
  {
    std::lock_guard lock(read_mutex_);
    Statement select(reader_,
                     "SELECT m.id, m.username, m.nickname, s.last_used, s.syncs FROM sessions s"
                     " JOIN members m ON m.id = s.member_id WHERE s.token_hash = ?");
    if (!select.bind(1, key).step()) return std::nullopt;
    session = Session{{select.integer(0), select.text(1), select.text(2)},
                      static_cast<int>(select.integer(4))};
    idle = now - select.integer(3);
  }
  // A session idle for exactly idle_limit is still good; past it, the row is deleted when its
  // token is presented.
  if (idle > idle_limit) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM sessions WHERE token_hash = ?");
    remove.bind(1, key).step();
    return std::nullopt;
  }
  // The quarter keeps short limits working: with a limit of 40 seconds the time is renewed after
  // 10, whereas waiting for 60 would let a session in steady use expire. With a limit of an hour
  // the 60 seconds apply.
  if (idle >= std::min(LAST_USE_GRANULARITY, idle_limit / 4)) {
    std::lock_guard lock(mutex_);
    Statement touch(db_, "UPDATE sessions SET last_used = ? WHERE token_hash = ?");
    touch.bind(1, now).bind(2, key).step();
  }
  return session;
}

// Update and select share one hold of mutex_, so the number returned is the one this call
// produced. An unknown token updates nothing and gives 0.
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
  // Removing a token that has no session deletes no row and is not an error.
  Statement remove(db_, "DELETE FROM sessions WHERE token_hash = ?");
  remove.bind(1, sha256(token)).step();
}

std::vector<StoredRecord> ArchiveStore::records() {
  std::lock_guard lock(read_mutex_);
  // Sorted by first arrival over all members; a photo replaced later keeps its position and shows
  // a higher version.
  Statement select(reader_,
                   "SELECT m.username, m.nickname, c.local_id, b.record, c.version"
                   " FROM photo_cards c JOIN members m ON m.id = c.member_id"
                   " JOIN photo_bodies b ON b.seq = c.seq ORDER BY c.seq");
  std::vector<StoredRecord> out;
  while (select.step()) {
    out.push_back({select.text(0), select.text(1), select.text(2), select.text(3),
                   static_cast<int>(select.integer(4))});
  }
  return out;
}

std::vector<Member> ArchiveStore::members() {
  std::lock_guard lock(read_mutex_);
  Statement select(reader_, "SELECT id, username, nickname FROM members ORDER BY id");
  std::vector<Member> out;
  while (select.step()) out.push_back({select.integer(0), select.text(1), select.text(2)});
  return out;
}

}  // namespace local_archive
