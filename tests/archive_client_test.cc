/*
 * Drives TarvimoClient over real loopback connections and checks what login, registration and
 * photo sync return or throw. Two kinds of server answer it: LocalArchive plays the service, with
 * faults switched on by flags, and RawServer sends hand-written bytes for replies such a service
 * would not give. A typical test starts a server, points a client at its address, makes calls,
 * then compares both the returned outcome and the requests the server recorded. Retry waits
 * normally go into a WaitLog through set_sleeper, so the tests can check their lengths without
 * spending the time. HTTPS archives need trust_in_process() before the client's first request, or
 * the certificate check ends the call.
 */
#include "tarvimo_sync/archive/archive_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/local_archive.h"

namespace tarvimo {
namespace {

using testing::LocalArchive;
using testing::LocalArchiveOptions;
using Waits = std::vector<long long>;

// login_failure() searches every error text for this password. The odd spelling keeps it from
// turning up in a message by chance.
constexpr const char* SECRET = "pw-Zq81-never-shown";

// A minimal JPEG-looking Base64 text: the service only checks the prefix.
Json photo_record(const std::string& local_id) {
  // The file name mixes Chinese text with double quotes, so each synced record also exercises
  // UTF-8 and JSON escaping.
  return testing::sample_photo_record(local_id, "猫 \"咪\".jpg");
}

// Records the waits between attempts instead of sleeping through them.
struct WaitLog {
  // Guards waits, because a client may be used by several threads and each of them can call the
  // sleeper.
  std::mutex mutex;
  Waits waits;
  // The returned function holds a pointer to this object, so the WaitLog must stay in place for as
  // long as the client can still start a retry.
  TarvimoClient::Sleeper sleeper() {
    return [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex);
      waits.push_back(wait.count());
    };
  }
};

// Matches on the end of the path, so a caller can pass "/photo/sync" without the base path. Login
// requests in the same list then stay out of the count.
int count_requests(const Json& requests, const std::string& path_end) {
  int count = 0;
  for (const Json& request : requests) {
    const std::string path = request["path"];
    if (path.size() >= path_end.size() && path.ends_with(path_end)) ++count;
  }
  return count;
}

// Expects the login to fail and returns the error text for the caller to compare. It catches
// std::exception, so refusals, connection failures and reply failures all pass through here. The
// password must not be empty: find("") returns 0, which would fail the check that the text does
// not contain it.
std::string login_failure(TarvimoClient& client, const std::string& password = SECRET) {
  try {
    client.login("alice", password);
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    return e.what();
  }
  // Marks the test as failed but lets it go on. The empty text returned next then also fails the
  // caller's comparison.
  ADD_FAILURE() << "login succeeded";
  return "";
}

// A loopback server that answers every connection with one misbehaviour,
// for the replies that a well-behaved service never gives.
class RawServer {
 public:
  // Runs on each accepted connection after its request was read (or at
  // once, when `read_request` is false); the connection closes afterwards.
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // The port stays 0 for bind, so the kernel picks a free one and getsockname reads it back;
  // parallel test runs therefore do not collide. The acceptor starts in the body, when every
  // member exists: connections_ is declared after acceptor_, so starting the thread in the
  // initialiser list would let it touch a vector not yet constructed.
  explicit RawServer(Behaviour behaviour, bool read_request = true)
      : behaviour_(std::move(behaviour)), read_request_(read_request) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. The flag ends all loops, joining the acceptor ensures that connections_ no
  // longer grows, and only then can its threads be joined. The listening socket closes last
  // because the acceptor polls it until it ends. A behaviour that ignores `stopping` and never
  // returns would hang here.
  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(listen_fd_);
  }

  // The scheme only changes the text. With "https" a client still reaches this plain TCP socket,
  // which never answers a TLS handshake; SilentServerTimesOut relies on that.
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/api/member-archive";
  }
  int requests() const { return requests_; }
  // The head (request line and headers) of every request read, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(heads_mutex_);
    return heads_;
  }

  // send() may take only part of the bytes, so the loop continues from what was sent. MSG_NOSIGNAL
  // turns a write to a closed peer into an error return; without it SIGPIPE would end the whole
  // test process.
  static void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Status and body are captured by value because the behaviour runs later, on a connection
  // thread. Content-Length counts bytes, so Chinese text and embedded NULs arrive whole.
  // "Connection: close" announces what the server does anyway, so the client does not try to reuse
  // the socket.
  static Behaviour reply(int status, std::string body) {
    return [status, body](int fd, const std::atomic<bool>&) {
      send_all(fd, "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
  }

  // The location goes out exactly as given, so it may be a full address or just a path on the same
  // server.
  static Behaviour redirect_to(const std::string& location, int status) {
    return [location, status](int fd, const std::atomic<bool>&) {
      send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: " + location +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
  }

  // Keeps a connection open and silent until the destructor sets the flag, and notices that within
  // about 20 ms.
  static void wait_for_stop(const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stopping_ regularly. A blocking accept would keep
      // the destructor waiting for a connection that may never come.
      if (poll(&pfd, 1, 20) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each connection gets its own thread, so a behaviour that blocks does not stop the server
      // from accepting the next one. Capturing `this` is valid because the destructor joins these
      // threads before any member goes away.
      connections_.emplace_back([this, fd] {
        if (!read_request_ || read_one_request(fd)) {
          // Counted before the behaviour runs, so a client that has received its reply finds its
          // own request already included in requests().
          ++requests_;
          behaviour_(fd, stopping_);
        }
        close(fd);
      });
    }
  }

  // Reads the head and the Content-Length body; false when the peer left.
  bool read_one_request(int fd) {
    std::string data;
    char buffer[65536];
    // npos means that the head is not complete yet. Once it is, this holds the total size of head,
    // blank line and body.
    size_t wanted = std::string::npos;
    while (!stopping_) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      // One recv() may deliver part of a head or a head with some body, so the search runs over
      // everything gathered so far.
      const size_t head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (wanted == std::string::npos) {
        const size_t at = data.find("Content-Length: ");
        // Without the header, `at` is npos, the largest value, so the comparison fails and the
        // length is 0. A match inside the body also lies past head_end and is ignored. The 16
        // skips the header name, colon and space, and stoul stops at the line end.
        const size_t length = at < head_end ? std::stoul(data.substr(at + 16)) : 0;
        // The 4 covers the blank-line marker. With head_end at 200 and a length of 50, the request
        // is complete at 254 bytes.
        wanted = head_end + 4 + length;
      }
      // Waiting for the whole body matters: closing a socket with unread bytes can reset the
      // connection, and the client would then see an error in place of the intended reply.
      if (data.size() >= wanted) {
        std::lock_guard lock(heads_mutex_);
        heads_.push_back(data.substr(0, head_end));
        return true;
      }
    }
    return false;
  }

  // Several connection threads may call this one object at the same time, so state captured by a
  // behaviour has to be thread-safe, like the atomic `served` counters in the tests below.
  Behaviour behaviour_;
  bool read_request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  // Mutable so that the const heads() can lock it while connection threads append.
  mutable std::mutex heads_mutex_;
  std::vector<std::string> heads_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor touches it until the join
};

// A port on loopback where nothing listens.
int closed_port() {
  // Binding without listen() gets a free port from the kernel, and getsockname tells which. After
  // the close a connection attempt there is refused at once, so no time-out has to run out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(ArchiveClient, BaseLosesTrailingSlashesAndLoginReachesTheApiPath) {
  LocalArchive archive;
  archive.trust_in_process();
  // Two slashes are added, so stripping just one would leave base() different from api() and put a
  // double slash into the request paths.
  TarvimoClient client(archive.api() + "//");
  EXPECT_EQ(client.base(), archive.api());
  EXPECT_FALSE(client.user().has_value());

  const Json user = client.login(LocalArchive::USERNAME, LocalArchive::PASSWORD);
  EXPECT_EQ(user["username"], "alice");
  EXPECT_EQ(user["nickname"], "爱丽丝");
  EXPECT_TRUE(user["id"].is_number_integer());
  ASSERT_TRUE(client.user().has_value());
  EXPECT_EQ(*client.user(), user);

  const Json columns = client.columns();
  EXPECT_EQ(columns["columns"].size(), 8u);

  const Json requests = archive.requests();
  // Exactly two entries: one for login() and one for columns(). Neither makes an extra request of
  // its own.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/member-archive/api/login");
  EXPECT_EQ(requests[1]["path"], "/api/member-archive/photo/columns");
  for (const Json& request : requests) {
    EXPECT_EQ(request["user_agent"], "TarvimoSync/1.0.1 (Windows)");
    EXPECT_EQ(request["accept"], "application/json");
  }
  EXPECT_EQ(requests[0]["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(requests[1]["content_type"], "");
  EXPECT_TRUE(requests[1]["cookie"]) << "the login cookie rides on later requests";
}

TEST(ArchiveClient, SequentialRequestsReuseOneConnection) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_TRUE(client.sync_photo(photo_record(id)).first);
  const Json requests = archive.requests();
  ASSERT_EQ(requests.size(), 4u);
  // A TCP connection keeps its client port for life, so one shared remote_port across the login
  // and the three syncs shows that all four used the same connection.
  for (const Json& request : requests)
    EXPECT_EQ(request["remote_port"], requests[0]["remote_port"]);
}

TEST(ArchiveClient, WorksOverPlainHttp) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  EXPECT_EQ(client.login("alice", "secret")["username"], "alice");
  // sync_photo() returns a success flag and an outcome text; "新增" stands for a record the service
  // did not have before, "更新" for one it replaced.
  EXPECT_EQ(client.sync_photo(photo_record("a1")), std::make_pair(true, std::string("新增")));
  EXPECT_EQ(archive.records().size(), 1u);
}

TEST(ArchiveClient, WrongPasswordFailsWithTheServicesError) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  EXPECT_EQ(login_failure(client), "登录失败：用户名或密码错误");
  EXPECT_FALSE(client.user().has_value());
}

TEST(ArchiveClient, LoginReplyTable) {
  // 200 three-byte characters followed by 100 single-byte ones. Cutting at 200 characters leaves
  // 600 bytes, whereas cutting at 200 bytes would end inside a character, so the expected text
  // shows which unit the limit counts.
  const std::string chinese_300 = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += i < 200 ? "错" : "X";
    return text;
  }();
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // With status 200 the service's own error text is used: null or a missing error falls back to
  // the wrong-password text, and the number 42 is shown as "42". A falsy `ok` such as 0 is a
  // refusal even when a user is present. Any other status listed here shows the start of the body
  // instead, with bytes that are not valid UTF-8 dropped.
  const std::vector<Case> cases = {
      {200, R"({"ok": false})", "登录失败：用户名或密码错误"},
      {200, R"({"ok": false, "error": null})", "登录失败：用户名或密码错误"},
      {200, R"({"ok": false, "error": "账号已冻结"})", "登录失败：账号已冻结"},
      {200, R"({"ok": false, "error": 42})", "登录失败：42"},
      {200, R"({"ok": 0, "user": {"id": 1}})", "登录失败：用户名或密码错误"},
      {500, "", "登录失败（HTTP 500）："},
      {500, chinese_300, "登录失败（HTTP 500）：" + chinese_300.substr(0, 200 * 3)},
      {503, "down\xff\xfe for maintenance", "登录失败（HTTP 503）：down for maintenance"},
  };
  for (const Case& c : cases) {
    RawServer server(RawServer::reply(c.status, c.body));
    TarvimoClient client(server.base());
    EXPECT_EQ(login_failure(client), c.message) << c.body;
    // A refused login is not retried, unlike a failed sync.
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST(ArchiveClient, LoginHttpFailureFromTheService) {
  const std::string body(300, 'x');
  LocalArchive archive(LocalArchiveOptions().with_flags(
      {"--fault-on=login", "--fault-status=500", "--fault-body=" + body}));
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  EXPECT_EQ(login_failure(client), "登录失败（HTTP 500）：" + body.substr(0, 200));
}

TEST(ArchiveClient, LoginWithoutUserMapGivesEmptyMap) {
  RawServer server(RawServer::reply(200, R"({"ok": true})"));
  TarvimoClient client(server.base());
  // A reply without a user still counts as a login. user() then holds an empty object, which
  // differs from the empty optional that a client has before logging in.
  EXPECT_EQ(client.login("alice", SECRET), Json::object());
  EXPECT_EQ(client.user(), Json::object());
}

TEST(ArchiveClient, UnreachableHostGivesTheTwoLineMessage) {
  const std::string base =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/member-archive";
  TarvimoClient client(base + "/");
  const std::string message = login_failure(client);
  const std::string head = "连不上Tarvimo服务器：";
  const std::string tail = "\n请检查网络，或确认地址 " + base + " 正确";
  // Strictly greater, so some reason text must stand between the fixed head and tail.
  ASSERT_GT(message.size(), head.size() + tail.size()) << message;
  EXPECT_TRUE(message.starts_with(head)) << message;
  EXPECT_TRUE(message.ends_with(tail)) << message;
  // The first and the last line break are the same one, so the reason in the middle cannot bring a
  // break of its own.
  EXPECT_EQ(message.find('\n'), message.rfind('\n')) << "two lines";
  EXPECT_THROW(client.register_user("alice", SECRET), ConnectionError);
}

TEST(ArchiveClient, CertificatesAreVerified) {
  LocalArchive other_ca;  // only lends a CA that did not sign the servers below
  struct Case {
    const char* name;
    std::vector<std::string> ca_options;
    bool trust_own_ca;
  };
  // Each case breaks one condition. The first server presents a good certificate while the process
  // knows a different CA; the other two are signed by the known CA but have expired or name
  // another host.
  const std::vector<Case> cases = {
      {"signed by an unknown CA", {}, false},
      {"expired", {"--expired"}, true},
      {"for another host", {"--san", "DNS:other.example"}, true},
  };
  for (const Case& c : cases) {
    LocalArchive archive(LocalArchiveOptions().with_ca_options(c.ca_options));
    (c.trust_own_ca ? archive : other_ca).trust_in_process();
    TarvimoClient client(archive.api());
    const std::string message = login_failure(client, "secret");
    EXPECT_TRUE(message.starts_with("连不上Tarvimo服务器：")) << c.name << ": " << message;
    // The login path is absent from the server's log, so the handshake failed before the request,
    // and the password with it, was sent.
    EXPECT_EQ(archive.log().find("/api/login"), std::string::npos) << c.name;
  }
}

TEST(ArchiveClient, RegistrationSendsUserNameAsMissingNickname) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  EXPECT_EQ(client.register_user("bob", SECRET)["ok"], true);
  // A name already taken is reported in the returned reply, not thrown. The list checked below
  // still shows bob's first nickname, so the refused call changed nothing.
  const Json taken = client.register_user("bob", "other", "鲍勃");
  EXPECT_EQ(taken["ok"], false);
  EXPECT_TRUE(taken["error"].is_string());
  EXPECT_EQ(client.register_user("carol", SECRET, "卡罗尔")["ok"], true);

  Json nicknames = Json::object();
  for (const Json& member : archive.members()) {
    nicknames[member["username"].get<std::string>()] = member["nickname"];
  }
  EXPECT_EQ(nicknames, (Json{{"alice", "爱丽丝"}, {"bob", "bob"}, {"carol", "卡罗尔"}}));
  // Registration is not a login.
  EXPECT_EQ(client.sync_photo(photo_record("a1"), 1),
            std::make_pair(false, std::string("登录态失效")));
}

TEST(ArchiveClient, SyncCreatesThenUpdatesAndPostsTheRecordBytes) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  Json record = photo_record("0123456789abcdef");
  EXPECT_EQ(client.sync_photo(record), std::make_pair(true, std::string("新增")));
  record["camera"] = "Nikon Z 8";
  EXPECT_EQ(client.sync_photo(record), std::make_pair(true, std::string("更新")));

  const Json records = archive.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["version"], 2);
  // Compares the stored body byte for byte: key order, one space after each comma and colon, and
  // Chinese text left unescaped. The changed camera keeps its place among the keys. semantic_tags
  // is text that happens to contain JSON, so its quotes are escaped.
  EXPECT_EQ(archive.body_of("0123456789abcdef"),
            R"({"local_id": "0123456789abcdef", "filename": "猫 \"咪\".jpg", )"
            R"("auto_category": "生态", "thumb_b64": "/9j/4AAQSkZJRg==", )"
            R"("taken_date": "2023-04-05", "year": 2023, "month": 4, "day": 5, )"
            R"("solar_term": "清明", "camera": "Nikon Z 8", "gps_lat": 31.230416, )"
            R"("gps_lon": 121.473701, "pheno_tags": "", "hash": "0123456789abcdef", )"
            R"("width": 6000, "height": 4000, "size_bytes": 123456, "person_id": "", )"
            R"("semantic_tags": "{\"conf\": 0.6}"})");
}

// One row of the outcome table. The flags set up the fault in LocalArchive; sync_requests counts
// the attempts that reached /photo/sync, and waits lists the pauses in milliseconds.
struct SyncCase {
  const char* name;
  std::vector<std::string> flags;
  bool log_in;
  std::pair<bool, std::string> result;
  int sync_requests;
  Waits waits;
};

TEST(ArchiveClient, SyncOutcomeTable) {
  // The client's own wait is 1500 ms times the attempt number. The last failed attempt is followed
  // by a wait too, so three failures give three entries.
  const Waits all_three = {1500, 3000, 4500};
  // An expired session, a body over the limit and the refusals about a thumbnail or a parameter
  // end after one request. Other refusals and HTTP errors are tried three times. For 503 and 429
  // the wait is the larger of Retry-After and the client's own, up to 60 s: asked for 2 s, the
  // first wait is 2000 rather than 1500, while the second stays at 3000. For 502 Retry-After has
  // no effect.
  const std::vector<SyncCase> cases = {
      {"new photo", {}, true, {true, "新增"}, 1, {}},
      {"not logged in", {}, false, {false, "登录态失效"}, 1, {}},
      {"session expired",
       {"--expire-after=0", "--fault-status=401"},
       true,
       {false, "登录态失效"},
       1,
       {}},
      {"body over the limit", {"--max-body=100"}, true, {false, "缩略图过大"}, 1, {}},
      {"thumbnail refused", {"--fault-error=缩略图损坏"}, true, {false, "缩略图损坏"}, 1, {}},
      {"parameter refused", {"--fault-error=缺少参数 year"}, true, {false, "缺少参数 year"}, 1, {}},
      {"other refusal", {"--fault-error=服务器繁忙"}, true, {false, "服务器繁忙"}, 3, all_three},
      {"HTTP 502", {"--fault-status=502"}, true, {false, "HTTP 502"}, 3, all_three},
      {"HTTP 502 once", {"--fault-status=502", "--fault-count=1"}, true, {true, "新增"}, 2, {1500}},
      {"refused twice",
       {"--fault-error=忙", "--fault-count=2"},
       true,
       {true, "新增"},
       3,
       {1500, 3000}},
      {"503 asks for 5 s",
       {"--fault-status=503", "--fault-count=1", "--fault-retry-after=5"},
       true,
       {true, "新增"},
       2,
       {5000}},
      {"429 asks for less than the own wait",
       {"--fault-status=429", "--fault-count=2", "--fault-retry-after=2"},
       true,
       {true, "新增"},
       3,
       {2000, 3000}},
      {"503 asks for ten minutes: a minute at most",
       {"--fault-status=503", "--fault-retry-after=600"},
       true,
       {false, "HTTP 503"},
       3,
       {60000, 60000, 60000}},
      {"502 with Retry-After: the own wait",
       {"--fault-status=502", "--fault-count=1", "--fault-retry-after=5"},
       true,
       {true, "新增"},
       2,
       {1500}},
  };
  for (const SyncCase& c : cases) {
    LocalArchive archive(LocalArchiveOptions().with_flags(c.flags));
    archive.trust_in_process();
    TarvimoClient client(archive.api());
    WaitLog waits;
    // Without the recorder the ten-minute row alone would really wait three times 60 s.
    client.set_sleeper(waits.sleeper());
    if (c.log_in) client.login("alice", "secret");
    EXPECT_EQ(client.sync_photo(photo_record("a1")), c.result) << c.name;
    EXPECT_EQ(count_requests(archive.requests(), "/photo/sync"), c.sync_requests) << c.name;
    EXPECT_EQ(waits.waits, c.waits) << c.name;
  }
}

TEST(ArchiveClient, ServiceFailuresAmongOutcomeTexts) {
  // Connection trouble and HTTP 5xx count as failures of the service. Refusals, 4xx statuses and
  // unreadable replies do not. "HTTP 5000" shows that a leading 5 is not enough; the status must
  // have exactly three digits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ConnectionError: Failed to connect to 127.0.0.1 port 9", true},
      {"ReadTimeout: Operation timed out after 30000 milliseconds", true},
      {"RemoteDisconnected: Empty reply from server", true},
      {"ReadError: Recv failure: Connection reset by peer", true},
      {"IncompleteRead: transfer closed with 35 bytes remaining to read", true},
      {"HTTP 500", true},
      {"HTTP 503", true},
      {"HTTP 429", false},
      {"HTTP 404", false},
      {"HTTP 5000", false},
      {"登录态失效", false},
      {"缩略图过大", false},
      {"服务器繁忙", false},
      {"JSONDecodeError: syntax error", false},
      {"ProtocolError: Weird server reply", false},
      {"", false},
  };
  for (const auto& [outcome, service] : cases) {
    EXPECT_EQ(is_service_failure(outcome), service) << outcome;
  }
}

TEST(ArchiveClient, RefusedLoginsCarryTheirStatus) {
  LocalArchive refusing(
      LocalArchiveOptions().with_flags({"--fault-on=login", "--fault-error=账号已停用"}));
  refusing.trust_in_process();
  TarvimoClient client(refusing.api());
  try {
    client.login("alice", "secret");
    ADD_FAILURE() << "login succeeded";
  } catch (const LoginRefused& e) {
    // A refusal given in the reply's error text carries status 0, while an HTTP failure carries
    // its code, as the 503 below shows. Callers can tell the two apart without reading the
    // message.
    EXPECT_EQ(e.status(), 0);
    EXPECT_STREQ(e.what(), "登录失败：账号已停用");
  }
  LocalArchive failing(
      LocalArchiveOptions().with_flags({"--fault-on=login", "--fault-status=503"}));
  failing.trust_in_process();
  TarvimoClient other(failing.api());
  try {
    other.login("alice", "secret");
    ADD_FAILURE() << "login succeeded";
  } catch (const LoginRefused& e) {
    EXPECT_EQ(e.status(), 503);
  }
}

TEST(ArchiveClient, SessionExpiryAfterSomeSyncs) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--expire-after=2"}));
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  EXPECT_TRUE(client.sync_photo(photo_record("a1")).first);
  EXPECT_TRUE(client.sync_photo(photo_record("a2")).first);
  // The limit of 2 is used up by the first two syncs, so the third is the first to meet the
  // expired session.
  EXPECT_EQ(client.sync_photo(photo_record("a3")),
            std::make_pair(false, std::string("登录态失效")));
}

// Syncs sent at once under one session, more of them than it may take:
// exactly as many get through as the session allows, the others meet 401.
TEST(ArchiveClient, SessionExpiryCountsSyncsSentAtOnce) {
  constexpr int LIMIT = 5;
  constexpr int THREADS = 12;
  constexpr int ROUNDS = 10;
  LocalArchive archive(
      LocalArchiveOptions().with_flags({"--expire-after=" + std::to_string(LIMIT)}));
  archive.trust_in_process();
  for (int round = 0; round < ROUNDS; ++round) {
    // A fresh client logs in each round and so gets a new session with its full allowance again.
    TarvimoClient client(archive.api());
    client.login("alice", "secret");
    std::atomic<int> ready{0};
    std::atomic<int> synced{0};
    std::atomic<int> expired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const Json record = photo_record("r" + std::to_string(round) + "-" + std::to_string(t));
        // A simple barrier: each thread reports in and then spins until all twelve have done so.
        // The record is built beforehand, so the syncs start as close together as possible and
        // really compete for the allowance.
        ++ready;
        while (ready < THREADS) std::this_thread::yield();
        const auto outcome = client.sync_photo(record);
        if (outcome.first) ++synced;
        // An outcome that is neither a success nor an expiry raises no counter, so the two totals
        // of 5 and 7 also rule out any other failure.
        if (outcome == std::make_pair(false, std::string("登录态失效"))) ++expired;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(synced, LIMIT) << "round " << round;
    EXPECT_EQ(expired, THREADS - LIMIT) << "round " << round;
  }
  // Every id contains its round and thread number, so no sync overwrites another and the ten
  // rounds leave 50 records.
  EXPECT_EQ(archive.records().size(), static_cast<size_t>(LIMIT * ROUNDS));
}

// Replies no well-behaved service gives; each must end in an outcome text
// after three attempts, never a crash or a hang.
TEST(ArchiveClient, BadRepliesEndInOutcomeTexts) {
  const std::string big_garbage(512 * 1024, '\x7f');
  // Sent whole, this exceeds the reply limit of 1 MiB. Its first 1024 * 1024 bytes just fit, so
  // they reach the JSON parser, which must refuse that depth without exhausting the stack.
  const std::string deep_reply(5 * 1024 * 1024, '[');
  RawServer elsewhere(RawServer::reply(200, R"({"ok": true})"));
  struct Case {
    const char* name;
    RawServer::Behaviour behaviour;
    std::string outcome_prefix;
  };
  // The text before the colon names the kind of failure. The NUL case passes a length of 14 to the
  // string: 12 bytes of object, the NUL and the x. Without it the string would end at the NUL and
  // the reply would be valid.
  const std::vector<Case> cases = {
      {"not JSON", RawServer::reply(200, "<html>hello</html>"), "JSONDecodeError: "},
      {"empty", RawServer::reply(200, ""), "JSONDecodeError: "},
      {"not UTF-8", RawServer::reply(200, "{\"ok\": \"\xff\"}"), "UnicodeDecodeError: "},
      {"not an object", RawServer::reply(200, "[true]"), "UnexpectedReply: "},
      {"a NUL after the object", RawServer::reply(200, std::string("{\"ok\": true}\0x", 14)),
       "JSONDecodeError: "},
      {"512 KB of garbage", RawServer::reply(200, big_garbage), "JSONDecodeError: "},
      {"1 MB of nesting", RawServer::reply(200, deep_reply.substr(0, 1024 * 1024)),
       "JSONDecodeError: "},
      {"5 MB of nesting", RawServer::reply(200, deep_reply), "ReplyTooLarge: "},
      {"redirect to another port", RawServer::redirect_to(elsewhere.base() + "/photo/sync", 307),
       "RedirectRefused: "},
      {"ok false, no error", RawServer::reply(200, R"({"ok": false})"), "未知错误"},
      {"numeric error", RawServer::reply(200, R"({"ok": false, "error": 7})"), "7"},
      {"truncated body",
       [](int fd, const std::atomic<bool>&) {
         // Promises 100 bytes, sends 9 and lets the connection close, so the client sees the body
         // end early.
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\": tr");
       },
       "IncompleteRead: "},
      {"closed without reply", [](int, const std::atomic<bool>&) {}, "RemoteDisconnected: "},
      {"redirect to another protocol",
       [](int fd, const std::atomic<bool>&) {
         RawServer::send_all(fd,
                             "HTTP/1.1 307 X\r\nLocation: ftp://127.0.0.1/sync\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
       },
       "RedirectRefused: "},
      {"reset mid-reply",
       [](int fd, const std::atomic<bool>&) {
         RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Le");
         // Lingering with a time of 0 makes the later close() send a reset instead of a normal
         // end. The client then gets a receive error, not a reply that merely stops.
         const linger reset{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       "ReadError: "},
  };
  for (const Case& c : cases) {
    RawServer server(c.behaviour);
    TarvimoClient client(server.base());
    WaitLog waits;
    client.set_sleeper(waits.sleeper());
    const auto [ok, outcome] = client.sync_photo(photo_record("a1"));
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(outcome.starts_with(c.outcome_prefix)) << c.name << ": " << outcome;
    // Allows 60 characters of detail at up to 4 bytes each in UTF-8, so a 512 KB reply cannot
    // flood the outcome text.
    EXPECT_LE(outcome.size(), c.outcome_prefix.size() + 60 * 4) << c.name;
    EXPECT_EQ(server.requests(), 3) << c.name;
    EXPECT_EQ(waits.waits, (Waits{1500, 3000, 4500})) << c.name;
  }
  // All three attempts ran into the redirect, and none was carried over to the other port.
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST(ArchiveClient, OversizedReplyIsRefusedNotStored) {
  // Leading blanks are legal, so this is valid JSON of just over 2 MiB. Only the size can be the
  // reason for refusing it.
  RawServer server(RawServer::reply(200, std::string(2 * 1024 * 1024, ' ') + "{}"));
  TarvimoClient client(server.base());
  client.set_sleeper([](std::chrono::milliseconds) {});
  EXPECT_EQ(client.sync_photo(photo_record("a1"), 1),
            std::make_pair(false, std::string("ReplyTooLarge: reply larger than 1 MiB")));
}

TEST(ArchiveClient, LoginPassesOnReplyFailures) {
  RawServer server(RawServer::reply(200, "not json"));
  TarvimoClient client(server.base());
  try {
    client.login("alice", SECRET);
    FAIL() << "login succeeded";
  } catch (const ConnectionError&) {
    FAIL() << "a reply failure is not a connection failure";
  } catch (const Error& e) {
    // kind() is the same word that sync_photo() puts before the colon of its outcome text.
    EXPECT_EQ(e.kind(), "JSONDecodeError");
  }
}

TEST(ArchiveClient, SilentServerTimesOut) {
  // Over HTTP the request goes out, so the time-out hits the wait for the
  // reply; over HTTPS the handshake never ends, so the request is not sent.
  RawServer server(
      [](int, const std::atomic<bool>& stopping) { RawServer::wait_for_stop(stopping); },
      /*read_request=*/false);
  TarvimoClient http_client(server.base("http"), 1);
  http_client.set_sleeper([](std::chrono::milliseconds) {});
  const auto [ok, outcome] = http_client.sync_photo(photo_record("a1"), 1);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(outcome.starts_with("ReadTimeout: ")) << outcome;
  try {
    http_client.login("alice", SECRET);
    FAIL() << "login succeeded";
  } catch (const ConnectionError& e) {
    // A time-out after the request went out must not be reported as a ConnectionError, since the
    // service may already have received the login.
    FAIL() << e.what();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ReadTimeout");
  }

  TarvimoClient https_client(server.base("https"), 1);
  const std::string message = login_failure(https_client);
  EXPECT_TRUE(message.starts_with("连不上Tarvimo服务器：")) << message;
}

TEST(ArchiveClient, WaitsForRealBetweenAttempts) {
  LocalArchive archive(LocalArchiveOptions().with_flags({"--fault-status=503", "--fault-count=1"}));
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  // No sleeper is set here, so this covers the client's real default wait. The steady clock is
  // unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.sync_photo(photo_record("a1")), std::make_pair(true, std::string("新增")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(ArchiveClient, ConcurrentSyncsAllCarryTheLoginCookie) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 6;
  // Sized in advance so that each thread writes only its own slots and no lock is needed. Thread 2
  // at i = 3 writes slot 2 * 6 + 3 = 15.
  std::vector<std::pair<bool, std::string>> results(THREADS * PER_THREAD);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const int index = t * PER_THREAD + i;
        results[index] = client.sync_photo(photo_record("photo" + std::to_string(index)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, std::make_pair(true, std::string("新增")));

  const Json requests = archive.requests();
  EXPECT_EQ(count_requests(requests, "/photo/sync"), THREADS * PER_THREAD);
  for (const Json& request : requests) {
    // Skips the login, which is sent before there is any cookie to carry.
    if (request["path"] != "/api/member-archive/photo/sync") continue;
    EXPECT_TRUE(request["cookie"]);
    EXPECT_EQ(request["status"], 200);
  }
  EXPECT_EQ(archive.records().size(), static_cast<size_t>(THREADS * PER_THREAD));
}

// The login body carries the password: a redirect to any other origin
// (host, port or scheme) ends the login instead of re-posting it there.
TEST(ArchiveClient, LoginIsNeverRedirectedToAnotherOrigin) {
  RawServer elsewhere(RawServer::reply(200, R"({"ok": true, "user": {"id": 1}})"));
  // Keeps the port and path of `elsewhere` and replaces only the host name. Both names normally
  // lead to the same machine, yet the client has to treat them as different origins.
  const std::string other_host =
      "http://localhost:" + elsewhere.base().substr(std::string("http://127.0.0.1:").size());
  for (const std::string& target : {elsewhere.base() + "/api/login", other_host + "/api/login"}) {
    for (const int status : {301, 302, 303, 307, 308}) {
      RawServer server(RawServer::redirect_to(target, status));
      TarvimoClient client(server.base());
      const std::string message = login_failure(client);
      EXPECT_TRUE(message.starts_with("服务器要求把请求转到另一个地址，为保护账号信息已拒绝"))
          << status << " " << target << ": " << message;
      // The refusal ends the login at once, with no second attempt.
      EXPECT_EQ(server.requests(), 1);
    }
  }
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST(ArchiveClient, RedirectWithinTheOriginIsFollowedWithTheBody) {
  std::atomic<int> served{0};
  std::string base;
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    // The first request is answered with a redirect to a path on the same server, the second with
    // the login reply. `served` is declared before the server, so it outlives the connection
    // threads that use it.
    if (served++ == 0) {
      RawServer::redirect_to("/api/member-archive/api/login-here", 307)(fd, stopping);
    } else {
      RawServer::reply(200, R"({"ok": true, "user": {"id": 7}})")(fd, stopping);
    }
  });
  TarvimoClient client(server.base());
  EXPECT_EQ(client.login("alice", SECRET)["id"], 7);
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The second request is still a POST; a client that switched to GET after the redirect would
  // fail here.
  EXPECT_TRUE(heads[1].starts_with("POST /api/member-archive/api/login-here ")) << heads[1];
}

// Every request carries the cookies that any earlier reply set, whichever
// thread's request received it.
TEST(ArchiveClient, CookiesFromAnyReplyReachEveryLaterRequest) {
  std::atomic<int> served{0};
  RawServer server([&](int fd, const std::atomic<bool>&) {
    // Every reply sets a cookie with a new name: the login gets c0, the four threads share out c1
    // to c4, and the final sync sends them all back.
    const int n = served++;
    const std::string body = R"({"ok": true, "created": true})";
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: c" + std::to_string(n) +
                                "=v; Path=/\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  });
  TarvimoClient client(server.base());
  client.login("alice", SECRET);  // sets c0
  constexpr int THREADS = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back(
        [&client, t] { client.sync_photo(photo_record("p" + std::to_string(t))); });
  }
  for (std::thread& t : threads) t.join();
  // Sent after the joins, so every reply to the threads has arrived and its cookie must be known
  // by now.
  client.sync_photo(photo_record("last"));

  const auto heads = server.heads();
  // One login, four threaded syncs and the last one make six, which also shows that nothing was
  // retried.
  ASSERT_EQ(heads.size(), static_cast<size_t>(THREADS + 2));
  // heads[0] is the login itself. The four that follow must carry c0, but which of each other's
  // cookies they have depends on timing, so only c0 is checked.
  for (size_t i = 1; i <= THREADS; ++i) {
    EXPECT_NE(heads[i].find("c0=v"), std::string::npos) << heads[i];
  }
  for (int n = 0; n <= THREADS; ++n) {
    EXPECT_NE(heads.back().find("c" + std::to_string(n) + "=v"), std::string::npos) << heads.back();
  }
}

}  // namespace
}  // namespace tarvimo
