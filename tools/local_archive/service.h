// The local archive service's endpoints: login, logout, registration, columns
// and photo sync under /api/member-archive; the member page at /member with
// its login form and thumbnails; optional read-only debug views for tests;
// fault injection. Every request body is held to its endpoint's limit: one
// over it is refused unread (a sync body of moderate excess is read and
// dropped first). Logins are throttled (login_throttle.h); sessions live in
// the store.
// Handlers run on the HTTP server's worker threads; all shared state is locked.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/local_archive/archive_store.h"
#include "tools/local_archive/login_throttle.h"

namespace local_archive {

// A misbehaviour applied to the `count` requests of one endpoint ("login",
// "register", "columns" or "sync") that follow its first `after`, or to all
// of them from there on when count is 0.
// A new kind is a member here, its flag in main.cc and a branch in inject_fault.
struct Fault {
  std::string endpoint = "sync";
  int after = 0;
  int count = 0;
  int delay_ms = 0;           // wait before answering
  int status = 0;             // answer this HTTP status with `body`
  std::string body;           // the reply body for `status`
  int retry_after = 0;        // with `status`: a Retry-After of this many seconds
  std::string error;          // answer {"ok": false, "error": error}
  bool invalid_json = false;  // answer 200 with a truncated JSON body

  bool any() const { return delay_ms > 0 || status > 0 || !error.empty() || invalid_json; }
};

// Bodies of login, registration and every other request but a sync.
constexpr size_t SMALL_BODY_LIMIT = 4 * 1024;
// A photo record with a thumbnail at its 1,024,000-byte ceiling is about
// 1.4 MB; a little room above that.
constexpr size_t RECORD_BODY_LIMIT = 1536 * 1024;
// A sync body over its limit but under this is read and thrown away before
// the 413: the client sends its body whole and would lose an answer that
// came with a closed connection. Anything larger is refused unread.
constexpr size_t REFUSED_RECORD_DRAIN_LIMIT = 16 * 1024 * 1024;
constexpr int MAX_JSON_DEPTH = 64;
constexpr size_t MAX_NAME_CHARS = 64;
constexpr size_t REQUEST_LOG_LIMIT = 10000;
constexpr long long SESSION_IDLE_LIMIT = 30LL * 24 * 3600;

struct ServiceOptions {
  size_t max_body = RECORD_BODY_LIMIT;  // larger sync bodies are answered with 413
  int expire_after_syncs = 0;           // a session ends after this many syncs; 0 = never
  long long session_idle_seconds = SESSION_IDLE_LIMIT;
  bool secure_cookie = false;  // HTTPS: the session cookie is marked Secure
  bool debug = false;          // serve the read-only debug views
  Fault fault;
  // After answering this many syncs the service goes away (refuses
  // connections) for away_ms, or for good when that is 0; 0: never.
  int away_after_syncs = 0;
  int away_ms = 0;
};

class ArchiveService {
 public:
  ArchiveService(ArchiveStore& store, ServiceOptions options);

  // Registers every route on `server`; the service must outlive it. A
  // service may be mounted on one server after another (see on_going_away).
  void mount(httplib::Server& server);

  // Called, once, on a thread of its own when the sync that makes
  // away_after_syncs is taken; whoever runs the servers takes the service
  // away, and calls came_back() once a new server listens. Meanwhile a
  // request on a connection made before is answered 503 and the connection
  // closed, so that every later attempt meets a refused connection.
  void on_going_away(std::function<void()> go_away);
  void came_back();

 private:
  struct RequestEntry {
    std::string method, path, user_agent, accept, content_type;
    bool has_session = false;
    int status = 0;
    int remote_port = 0;  // tells whether requests shared a connection
    long long ms = 0;     // when the reply was ready, in ms since the service started
  };
  // The outcome of one password check: the member, or the wait that a
  // throttled attempt was told (then no check was made).
  struct LoginOutcome {
    std::optional<Member> member;
    std::optional<std::chrono::milliseconds> retry_after;
  };

  void login(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void register_member(const httplib::Request& req, httplib::Response& res);
  void columns(const httplib::Request& req, httplib::Response& res);
  void sync(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& read_body);
  void member_page(const httplib::Request& req, httplib::Response& res);
  void member_login(const httplib::Request& req, httplib::Response& res);
  void member_logout(const httplib::Request& req, httplib::Response& res);
  void member_thumbnail(const httplib::Request& req, httplib::Response& res);
  void debug_records(const httplib::Request& req, httplib::Response& res);
  void debug_members(const httplib::Request& req, httplib::Response& res);
  void debug_requests(const httplib::Request& req, httplib::Response& res);

  // Refuses every request while the service is away, and a body over its
  // endpoint's limit, or of unknown length, before it is read; true when the
  // reply is set.
  bool refuse_body(const httplib::Request& req, httplib::Response& res);
  // Applies the configured fault to this request of `endpoint`; true when the
  // reply is already set.
  bool inject_fault(const std::string& endpoint, httplib::Response& res);
  LoginOutcome check_password(const std::string& username, const std::string& password,
                              const std::string& address);
  // Opens a session for `member` and sets its cookie on `res`.
  void start_session(const Member& member, httplib::Response& res);
  void end_session(const httplib::Request& req, httplib::Response& res);
  std::optional<Session> current_session(const httplib::Request& req);
  void note_request(const httplib::Request& req, const httplib::Response& res);

  ArchiveStore& store_;
  const ServiceOptions options_;
  LoginThrottle throttle_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;  // guards hits_, syncs_answered_, away_, go_away_ and requests_
  std::map<std::string, int> hits_;
  int syncs_answered_ = 0;
  bool away_ = false;
  std::function<void()> go_away_;
  std::deque<RequestEntry> requests_;  // the latest REQUEST_LOG_LIMIT
};

}  // namespace local_archive
