// The local archive's storage: members, their photos and their login sessions
// in one SQLite file, so a restart keeps all three. Passwords are kept only as
// salted PBKDF2-HMAC-SHA256 hashes, session tokens only as SHA-256 hashes.
// Thread-safe: a writing and a reading connection, each behind its own mutex;
// password hashing runs outside both.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace local_archive {

struct Member {
  long long id = 0;
  std::string username;
  std::string nickname;
};

// What the member page shows of one photo; the thumbnail is served apart.
struct PhotoCard {
  std::string local_id;
  std::string filename;
  std::string category;
  std::string taken_date;  // "YYYY-MM-DD" or ""
  std::string solar_term;
  std::string camera;
  double gps_lat = 0.0;  // both 0.0: no position
  double gps_lon = 0.0;
};

// One posted record as stored: the card, the posted JSON text and where its
// thumbnail's Base64 text lies in it, so that the thumbnail is not stored a
// second time. A record that escapes characters of that text (JSON allows
// "\/") carries the decoded JPEG apart instead.
struct PhotoEntry {
  PhotoCard card;
  std::string record;
  size_t thumb_at = 0;      // the Base64 text's offset in `record`
  size_t thumb_length = 0;  // its length; 0: `thumbnail` holds the JPEG
  std::string thumbnail;
};

struct StoredRecord {
  std::string username;
  std::string nickname;
  std::string local_id;
  std::string record;  // the posted JSON object, as received
  int version = 1;     // 1 when stored once, +1 for every update
};

struct Thumbnail {
  std::string jpeg;
  std::string etag;  // changes whenever the bytes change
};

struct Session {
  Member member;
  int syncs = 0;  // photo records posted under this session
};

class ArchiveStore {
 public:
  // Opens or creates the file, bringing an older layout up to date; throws
  // std::runtime_error when it cannot.
  explicit ArchiveStore(const std::filesystem::path& path);
  ~ArchiveStore();
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  // The new member, or nothing when the user name is taken.
  std::optional<Member> add_member(const std::string& username, const std::string& password,
                                   const std::string& nickname);
  // The member when the name exists and the password matches. An unknown name
  // costs the same hashing as a wrong password, so timing does not tell them apart.
  std::optional<Member> check_login(const std::string& username, const std::string& password);

  // Stores or replaces the member's photo of entry.card.local_id; true when it was new.
  bool put_photo(long long member_id, const PhotoEntry& entry);
  // The member's photo count per category name.
  std::map<std::string, int> category_counts(long long member_id);
  // One page of the member's photos in a category, newest shooting date first
  // (undated last), later uploads first among equals.
  std::vector<PhotoCard> photos(long long member_id, const std::string& category, int offset,
                                int limit);
  // The member's own thumbnail; nothing for another member's or an unknown photo.
  std::optional<Thumbnail> thumbnail(long long member_id, const std::string& local_id);

  // Sessions are looked up by the SHA-256 of their token; `now` is in seconds.
  void add_session(const std::string& token, long long member_id, long long now);
  // The session's member, unless it is unknown or idle for more than
  // `idle_limit` seconds (then it is removed). Refreshes its last use.
  std::optional<Session> find_session(const std::string& token, long long now,
                                      long long idle_limit);
  // Counts one sync under the session; returns the new count, 0 when the
  // session is gone.
  int count_sync(const std::string& token);
  void remove_session(const std::string& token);

  // Every record in the order it was first stored.
  std::vector<StoredRecord> records();
  std::vector<Member> members();

 private:
  void move_old_photos();
  // Inserts card and body of a photo new to the member; the caller holds the
  // lock and a transaction.
  void insert_photo(long long member_id, const PhotoEntry& entry, long long version);

  std::mutex mutex_;  // guards db_, which every write goes through
  sqlite3* db_ = nullptr;
  std::mutex read_mutex_;  // guards reader_
  sqlite3* reader_ = nullptr;
};

}  // namespace local_archive
