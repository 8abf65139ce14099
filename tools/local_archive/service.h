// The local archive service's endpoints: login, registration, columns and
// photo sync under /api/member-archive, the member page at /member, optional
// read-only debug views for tests, and fault injection. Handlers run on the
// HTTP server's worker threads; all shared state is locked.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/local_archive/archive_store.h"

namespace local_archive {

// A misbehaviour applied to the first `count` requests of one endpoint
// ("login", "register", "columns" or "sync"), or to all of them when count is 0.
struct Fault {
  std::string endpoint = "sync";
  int count = 0;
  int delay_ms = 0;           // wait before answering
  int status = 0;             // answer this HTTP status with `body`
  std::string body;           // the reply body for `status`
  std::string error;          // answer {"ok": false, "error": error}
  bool invalid_json = false;  // answer 200 with a truncated JSON body

  bool any() const { return delay_ms > 0 || status > 0 || !error.empty() || invalid_json; }
};

struct ServiceOptions {
  size_t max_body = 4 * 1024 * 1024;  // larger sync bodies are answered with 413
  int expire_after_syncs = 0;         // a session ends after this many syncs; 0 = never
  bool secure_cookie = false;         // HTTPS: the session cookie is marked Secure
  bool debug = false;                 // serve the read-only debug views
  Fault fault;
};

class ArchiveService {
 public:
  ArchiveService(ArchiveStore& store, ServiceOptions options);

  // Registers every route on `server`; the service must outlive it.
  void mount(httplib::Server& server);

 private:
  struct Session {
    Member member;
    int syncs = 0;
  };
  struct RequestEntry {
    std::string method, path, user_agent, accept, content_type;
    bool has_session = false;
    int status = 0;
    int remote_port = 0;  // tells whether requests shared a connection
  };

  void login(const httplib::Request& req, httplib::Response& res);
  void register_member(const httplib::Request& req, httplib::Response& res);
  void columns(const httplib::Request& req, httplib::Response& res);
  void sync(const httplib::Request& req, httplib::Response& res);
  void member_page(const httplib::Request& req, httplib::Response& res);
  void debug_records(const httplib::Request& req, httplib::Response& res);
  void debug_members(const httplib::Request& req, httplib::Response& res);
  void debug_requests(const httplib::Request& req, httplib::Response& res);

  // Applies the configured fault to this request of `endpoint`; true when the
  // reply is already set.
  bool inject_fault(const std::string& endpoint, httplib::Response& res);
  std::string session_token(const httplib::Request& req) const;
  void note_request(const httplib::Request& req, const httplib::Response& res);

  ArchiveStore& store_;
  const ServiceOptions options_;
  std::mutex mutex_;  // guards sessions_, hits_ and requests_
  std::map<std::string, Session> sessions_;
  std::map<std::string, int> hits_;
  std::vector<RequestEntry> requests_;
};

}  // namespace local_archive
