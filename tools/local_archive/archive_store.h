// The local archive's storage: members and their photo records in one SQLite
// file, so a restart keeps them. Passwords are kept only as salted
// PBKDF2-HMAC-SHA256 hashes. Thread-safe: one connection behind a mutex.
#pragma once

#include <sqlite3.h>

#include <filesystem>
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

struct StoredRecord {
  std::string username;
  std::string nickname;
  std::string local_id;
  std::string record;  // the posted JSON object, as received
  int version = 1;     // 1 when stored once, +1 for every update
};

class ArchiveStore {
 public:
  // Opens or creates the file; throws std::runtime_error when it cannot.
  explicit ArchiveStore(const std::filesystem::path& path);
  ~ArchiveStore();
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  // The new member, or nothing when the user name is taken.
  std::optional<Member> add_member(const std::string& username, const std::string& password,
                                   const std::string& nickname);
  // The member when the name exists and the password matches.
  std::optional<Member> check_login(const std::string& username, const std::string& password);

  // Stores or replaces the record of (member, local_id); true when it was new.
  bool put_record(long long member_id, const std::string& local_id, const std::string& record);

  // Every record in the order it was first stored.
  std::vector<StoredRecord> records();
  std::vector<Member> members();

 private:
  void exec(const char* sql);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace local_archive
