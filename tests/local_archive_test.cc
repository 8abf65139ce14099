// The local archive service, driven through the real client and through raw
// HTTP: what it stores, what it refuses, what survives a restart, the limits
// that hold against hostile requests, and the member page.
#include "tests/support/local_archive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "tarvimo_sync/archive/archive_client.h"

namespace tarvimo {
namespace {

using testing::LocalArchive;
using testing::LocalArchiveOptions;
using Outcome = std::pair<bool, std::string>;

Json photo_record(const std::string& local_id) { return testing::sample_photo_record(local_id); }

bool login_succeeds(TarvimoClient& client, const std::string& name, const std::string& password) {
  try {
    // A failed login is expected to arrive as an Error, and so is counted as false here; other
    // exceptions still reach the test.
    return client.login(name, password)["username"] == name;
  } catch (const Error&) {
    return false;
  }
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A reply read off a raw connection; header names in lower case.
struct Reply {
  int status = 0;  // 0: the connection ended before a status line
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    // A missing header and an empty one both give "", so a test that needs the header must check
    // for that.
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A plain TCP connection to the service on loopback.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    // The port and the loopback address go in network byte order, hence htons and htonl.
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    // A service that stops reading must not hang the test in send().
    const timeval send_timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  }
  ~Connection() { close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another connection.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the service stopped taking bytes (it may have answered).
  bool send_all(const std::string& bytes) {
    // send() may take only part of the bytes; the loop goes on from where it stopped.
    for (size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would kill the whole test program.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next reply, read until its Content-Length is complete or the service
  // closes; bytes of later replies wait for the next call.
  Reply read_reply(int timeout_ms = 15000) {
    Reply reply;
    // An earlier call may have left a complete head in pending_, so it is searched before anything
    // is received.
    size_t head_end = pending_.find("\r\n\r\n");
    // npos means that the head has not been parsed yet; afterwards it is the full length of the
    // reply in pending_.
    size_t want = std::string::npos;
    while (true) {
      if (head_end != std::string::npos && want == std::string::npos) {
        parse_head(pending_.substr(0, head_end), reply);
        const std::string length = reply.header("content-length");
        // The 4 is the blank line that ends the head. With the head ending at 100 and a
        // Content-Length of 20, the reply is complete at 124 bytes. Without a length the body is
        // taken as empty, as in a 304.
        want = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
      }
      if (want != std::string::npos && pending_.size() >= want) break;
      pollfd pfd{fd_, POLLIN, 0};
      // The timeout covers one wait for bytes, not the whole reply, so a service that keeps
      // sending slowly can take longer than this.
      if (poll(&pfd, 1, timeout_ms) <= 0) break;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<size_t>(n));
      if (head_end == std::string::npos) head_end = pending_.find("\r\n\r\n");
    }
    // No complete head came before the end or the timeout: status stays 0, which no expected
    // status equals.
    if (head_end == std::string::npos) return reply;
    // If the service closed early, the body is what arrived, cut short rather than read past the
    // end.
    const size_t end = std::min(want, pending_.size());
    reply.body = pending_.substr(head_end + 4, end - head_end - 4);
    // Only this reply is removed. Bytes of a following one stay for the next call, which
    // kept-alive connections need.
    pending_.erase(0, end);
    return reply;
  }

  int fd() const { return fd_; }

 private:
  static void parse_head(const std::string& head, Reply& reply) {
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // In "HTTP/1.1 200 OK" the status is the three characters from position 9. Any other start
    // leaves the status at 0.
    if (line.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      // getline splits at the newline only, so the carriage return has to be cut off here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      // A header that comes twice keeps its last value.
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }

  int fd_;
  // Bytes received but not yet handed out as part of a reply.
  std::string pending_;
};

// A request's head; `length` < 0 leaves out Content-Length.
std::string request_head(const std::string& method, const std::string& path, long long length,
                         const std::vector<std::string>& headers = {}) {
  // No Connection header is sent: HTTP/1.1 keeps the connection open by default, so one Connection
  // can carry many requests. The declared length is not compared with any body, which lets a test
  // declare more than it sends.
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  return head + "\r\n";
}

Reply exchange(int port, const std::string& method, const std::string& path,
               const std::string& body = "", const std::vector<std::string>& headers = {}) {
  Connection connection(port);
  // A POST declares its length even when the body is empty, because the service answers a POST
  // without one with 411.
  const bool with_body = method == "POST" || !body.empty();
  // The result is ignored on purpose: the service may refuse and stop reading before the whole
  // body is sent, and its reply is still wanted.
  connection.send_all(
      request_head(method, path, with_body ? static_cast<long long>(body.size()) : -1, headers) +
      body);
  return connection.read_reply();
}

const char* const LOGIN_PATH = "/api/member-archive/api/login";
const char* const SYNC_PATH = "/api/member-archive/photo/sync";

std::string login_body(const std::string& name, const std::string& password) {
  return Json{{"username", name}, {"password", password}}.dump();
}

// The session cookie ("tarvimo_session=...") of a successful API login.
std::string session_cookie(int port, const std::string& name, const std::string& password) {
  const Reply reply = exchange(port, "POST", LOGIN_PATH, login_body(name, password),
                               {"Content-Type: application/json"});
  const std::string set_cookie = reply.header("set-cookie");
  // A wrong password is answered with 200 as well, so the status alone does not prove a login; the
  // cookie has to be there too.
  if (reply.status != 200 || set_cookie.empty()) throw std::runtime_error("login failed");
  // Cuts off the attributes, as in "tarvimo_session=...; Path=/", since a Cookie header carries
  // only name and value.
  return set_cookie.substr(0, set_cookie.find(';'));
}

Reply get_as(int port, const std::string& cookie, const std::string& path) {
  return exchange(port, "GET", path, "", {"Cookie: " + cookie});
}

// The service's resident memory in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of "VmRSS:"; stol skips the blanks before it and stops
    // at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // No such line, for example because the process is gone. The caller must check for this before
  // it compares values.
  return -1;
}

// Bytes that pass the service's JPEG check; it stores and serves them as they are.
std::string fake_jpeg(const std::string& tag) { return "\xff\xd8\xff\xe0" + tag + "\xff\xd9"; }

std::string base64(const std::string& bytes) {
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL that it does
  // not count. For 10 bytes that is 16 characters in a buffer of 17; the resize below drops the
  // NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

TEST(LocalArchive, MembersRecordsAndSessionsSurviveARestart) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  ASSERT_EQ(client.register_user("bob", "hunter2", "鲍勃")["ok"], true);
  client.login("bob", "hunter2");
  // The second part of the outcome tells a new record ("新增") from a replaced one ("更新").
  EXPECT_EQ(client.sync_photo(photo_record("p1")), Outcome(true, "新增"));

  // The client does not log in again after the restart, so its session must have been kept outside
  // the service's memory.
  archive.stop();
  archive.start();
  // The running sync goes on with its login.
  EXPECT_EQ(client.sync_photo(photo_record("p2"), 1), Outcome(true, "新增"));
  // Finding p1 again gives an update and not a second record; its version goes from 1 to 2.
  EXPECT_EQ(client.sync_photo(photo_record("p1"), 1), Outcome(true, "更新"));
  const Json records = archive.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["username"], "bob");
  EXPECT_EQ(records[0]["version"], 2);
}

TEST(LocalArchive, TheSessionCookieCountsInWhicheverCookieHeaderItComes) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  const std::string cookie = session_cookie(port, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  // The session cookie moves through one, two and three Cookie headers, and the last case has
  // none, to show that the other cookies do not log anyone in.
  const struct {
    const char* name;
    std::vector<std::string> headers;
    bool logged_in;
  } cases[] = {
      {"alone", {"Cookie: " + cookie}, true},
      {"among others", {"Cookie: theme=dark; " + cookie + "; lang=zh"}, true},
      {"first of two headers", {"Cookie: " + cookie, "Cookie: theme=dark"}, true},
      {"second of two headers", {"Cookie: theme=dark", "Cookie: " + cookie}, true},
      {"third of three headers", {"Cookie: a=1", "Cookie: b=2", "Cookie: " + cookie}, true},
      {"none of them", {"Cookie: theme=dark", "Cookie: lang=zh"}, false},
  };
  for (const auto& c : cases) {
    const Reply page = exchange(port, "GET", "/member", "", c.headers);
    // The logout button and the login form exclude each other. Checking both means that an error
    // page, which has neither, fails in every case.
    EXPECT_EQ(contains(page.body, "退出登录"), c.logged_in) << c.name;
    EXPECT_EQ(contains(page.body, "action=\"/member/login\""), !c.logged_in) << c.name;
  }
}

TEST(LocalArchive, SessionsEndWhenIdleTooLongAndOnLogout) {
  // Sessions end after one idle second. The pause below is more than twice that, so a coarse clock
  // does not matter.
  LocalArchive archive(LocalArchiveOptions().plain_http().with_flags({"--session-idle=1"}));
  TarvimoClient client(archive.api());
  client.login(LocalArchive::USERNAME, LocalArchive::PASSWORD);
  EXPECT_EQ(client.sync_photo(photo_record("p1"), 1), Outcome(true, "新增"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(client.sync_photo(photo_record("p2"), 1), Outcome(false, "登录态失效"));

  const int port = archive.port();
  for (const char* logout : {"/member/logout", "/api/member-archive/api/logout"}) {
    // A fresh login for each way out, since the round before has ended its session.
    const std::string cookie = session_cookie(port, LocalArchive::USERNAME, LocalArchive::PASSWORD);
    EXPECT_TRUE(contains(get_as(port, cookie, "/member").body, "退出登录")) << logout;
    // Max-Age=0 tells a browser to drop the cookie at once.
    const Reply out = exchange(port, "POST", logout, "", {"Cookie: " + cookie});
    EXPECT_TRUE(contains(out.header("set-cookie"), "Max-Age=0")) << logout;
    // The old cookie is worthless even to a client that keeps sending it.
    EXPECT_TRUE(contains(get_as(port, cookie, "/member").body, "action=\"/member/login\""))
        << logout;
    // The sync interface must refuse the ended session as well, not just the member page.
    EXPECT_EQ(
        exchange(port, "POST", SYNC_PATH, photo_record("p3").dump(), {"Cookie: " + cookie}).status,
        401)
        << logout;
  }
}

TEST(LocalArchive, PasswordsAreStoredOnlyAsSaltedHashes) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  const std::string password = "Tr0ub4dor&3-unique";
  ASSERT_EQ(client.register_user("carol", password)["ok"], true);
  ASSERT_EQ(client.register_user("dave", password)["ok"], true);
  archive.stop();  // nothing writes while the files are read
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(archive.dir())) {
    // The prefix also takes in the files that SQLite keeps beside the database, such as its
    // journal, where a password could linger.
    if (entry.path().filename().string().starts_with("archive.sqlite")) {
      stored += testing::read_file(entry.path());
    }
  }
  // Without this, finding no files would let the next check pass on an empty text.
  ASSERT_FALSE(stored.empty());
  EXPECT_FALSE(contains(stored, password));
  archive.start();
  // The refusal must leave the first account alone: its own password still works in the next
  // check.
  EXPECT_EQ(client.register_user("carol", "other")["error"], "用户名已存在");
  EXPECT_TRUE(login_succeeds(client, "carol", password));
  // The beginning of the right password is not enough; the whole of it counts.
  EXPECT_FALSE(login_succeeds(client, "carol", "Tr0ub4dor&3"));
}

TEST(LocalArchive, RefusesIncompleteRequests) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  // A refused registration comes back as JSON with "ok" false, while a refused login below is
  // thrown as an Error.
  const Json no_name = client.register_user("", "pw");
  EXPECT_EQ(no_name["ok"], false);
  EXPECT_TRUE(no_name["error"].is_string());
  try {
    client.login("alice", "");
    FAIL() << "login without a password succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("登录失败：")) << e.what();
  }
}

TEST(LocalArchive, RefusedRecordsAreNotStoredAndNotRetried) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  // The client sleeps between attempts, so a call to the sleeper means that it is trying again.
  client.set_sleeper([](std::chrono::milliseconds) { FAIL() << "a refusal was retried"; });
  client.login(LocalArchive::USERNAME, LocalArchive::PASSWORD);
  struct Case {
    const char* key;
    Json value;  // null removes the member
    const char* error_part;
  };
  // Each case spoils one member of a record that is otherwise valid. A year of 2023.0 is written
  // as a floating-point number and is refused although its value is whole.
  const std::vector<Case> cases = {
      {"year", nullptr, "参数"},
      {"year", 2023.0, "参数"},
      {"gps_lat", "31.2", "参数"},
      {"semantic_tags", Json::object(), "参数"},
      {"local_id", "", "参数"},
      {"auto_category", "猫", "参数"},
      {"thumb_b64", "not base64!", "缩略图"},
      {"thumb_b64", "iVBORw0KGgo=", "缩略图"},  // a PNG
  };
  for (const Case& c : cases) {
    // A fresh record for every case, so that the faults do not add up and each refusal has one
    // cause.
    Json record = photo_record("p1");
    if (c.value.is_null()) {
      record.erase(c.key);
    } else {
      record[c.key] = c.value;
    }
    const auto [ok, error] = client.sync_photo(record);
    EXPECT_FALSE(ok) << c.key;
    EXPECT_TRUE(contains(error, c.error_part)) << c.key << ": " << error;
  }
  // Checked once after all the cases: a single stored record from any of them would show.
  EXPECT_TRUE(archive.records().empty());
}

TEST(LocalArchive, EachMemberHasTheirOwnArchive) {
  // The flag holds name, password and nickname, separated by colons.
  LocalArchive archive(LocalArchiveOptions().plain_http().with_flags({"--user=erin:pw2:艾琳"}));
  TarvimoClient alice(archive.api());
  TarvimoClient erin(archive.api());
  alice.login("alice", "secret");
  erin.login("erin", "pw2");
  // The same local_id is new for each member; only erin's second upload replaces something. Three
  // uploads therefore leave two records.
  EXPECT_EQ(alice.sync_photo(photo_record("same")), Outcome(true, "新增"));
  EXPECT_EQ(erin.sync_photo(photo_record("same")), Outcome(true, "新增"));
  EXPECT_EQ(erin.sync_photo(photo_record("same")), Outcome(true, "更新"));
  EXPECT_EQ(archive.records().size(), 2u);
}

// Posts `record` under `cookie` and expects it stored.
void post_record(int port, const std::string& cookie, const Json& record) {
  const Reply reply = exchange(port, "POST", SYNC_PATH, record.dump(),
                               {"Cookie: " + cookie, "Content-Type: application/json"});
  // These ASSERTs leave only this helper. The calling test continues, and its own checks then fail
  // on the missing photo.
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(contains(reply.body, "\"ok\":true")) << reply.body;
}

TEST(LocalArchive, MemberPageIsALoginFormUntilTheMemberLogsIn) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  const Reply form = exchange(port, "GET", "/member");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(
      contains(form.body, "<form class=\"login\" method=\"post\" action=\"/member/login\">"));
  // With this policy a browser loads nothing that the page has not explicitly allowed, so the page
  // must work without scripts.
  EXPECT_TRUE(contains(form.header("content-security-policy"), "default-src 'none'"));
  EXPECT_FALSE(contains(form.body, "<script"));

  const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
  // The password decodes to "wrong&<b>", which takes form decoding and HTML-significant characters
  // through the failure path.
  const Reply wrong = exchange(port, "POST", "/member/login",
                               "username=alice&password=wrong%26%3Cb%3E", {form_type});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(contains(wrong.body, "用户名或密码错误"));
  // The form comes back with the user name filled in, and without a cookie.
  EXPECT_TRUE(contains(wrong.body, "value=\"alice\""));
  EXPECT_TRUE(wrong.header("set-cookie").empty());

  const Reply right =
      exchange(port, "POST", "/member/login", "username=alice&password=secret", {form_type});
  // After a 303 the browser fetches the page with GET, so reloading it does not send the password
  // again.
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header("location"), "/member");
  const std::string set_cookie = right.header("set-cookie");
  // 2592000 seconds are 30 days of 86400 seconds.
  for (const char* attribute : {"HttpOnly", "SameSite=Lax", "Path=/", "Max-Age=2592000"}) {
    EXPECT_TRUE(contains(set_cookie, attribute)) << set_cookie;
  }
  const Reply gallery = get_as(port, set_cookie.substr(0, set_cookie.find(';')), "/member");
  EXPECT_TRUE(contains(gallery.body, "爱丽丝"));
  EXPECT_TRUE(contains(gallery.body, "action=\"/member/logout\""));
}

TEST(LocalArchive, MemberPageShowsOnlyTheMembersPhotosEscaped) {
  LocalArchive archive(
      LocalArchiveOptions().plain_http().with_flags({"--user=erin:pw2:<i>艾琳</i>"}));
  const int port = archive.port();
  const std::string alice = session_cookie(port, "alice", "secret");
  const std::string erin = session_cookie(port, "erin", "pw2");
  // Written raw into an attribute, this id would close it and open a script element. It occurs in
  // the page's image address as well as in requests, so both directions are tested.
  Json record = photo_record("p1\"><script>");
  record["filename"] = "<script>alert(1)</script>.jpg";
  record["camera"] = "Nikon \"Z\" & co'";
  record["thumb_b64"] = base64(fake_jpeg("alice-p1"));
  post_record(port, alice, record);
  record = photo_record("p2");
  record["auto_category"] = "夜景";
  record["taken_date"] = "";
  record["solar_term"] = "";
  // Latitude and longitude both zero stand for a photo without a position, which must get no map
  // link.
  record["gps_lat"] = 0.0;
  record["gps_lon"] = 0.0;
  post_record(port, alice, record);
  record = photo_record("erins");
  record["filename"] = "erin-secret.jpg";
  record["thumb_b64"] = base64(fake_jpeg("erin"));
  post_record(port, erin, record);

  const std::string page = get_as(port, alice, "/member").body;
  // The page has no scripts of its own, so a single "<script>" here could come only from a record.
  EXPECT_FALSE(contains(page, "<script>"));
  EXPECT_TRUE(contains(page, "alt=\"&lt;script&gt;alert(1)&lt;/script&gt;.jpg\""));
  EXPECT_TRUE(contains(page, "Nikon &quot;Z&quot; &amp; co&#39;"));
  // In an address the id is percent-encoded, while the file name above is escaped as HTML; each
  // place needs its own form.
  EXPECT_TRUE(contains(page, "src=\"/member/thumb/p1%22%3E%3Cscript%3E\""));
  EXPECT_TRUE(contains(page, "2023-04-05 · 清明"));
  EXPECT_TRUE(contains(page, "日期不详"));
  EXPECT_TRUE(contains(page, "https://www.openstreetmap.org/?mlat=31.230416&amp;mlon=121.473701"));
  EXPECT_EQ(count_of(page, "openstreetmap"), 1u);  // the undated photo has no position
  // The page links to the thumbnails and does not embed their Base64 text.
  EXPECT_FALSE(contains(page, "base64"));
  // Covers erin's file name, her photo's id and her name at once.
  EXPECT_FALSE(contains(page, "erin"));
  // The nickname given on the command line is escaped like the members' own texts.
  EXPECT_TRUE(contains(get_as(port, erin, "/member").body, "&lt;i&gt;艾琳&lt;/i&gt;"));

  const Reply thumb = get_as(port, alice, "/member/thumb/p1%22%3E%3Cscript%3E");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.header("content-type"), "image/jpeg");
  EXPECT_EQ(thumb.body, fake_jpeg("alice-p1"));
  // "private" keeps shared caches from storing one member's photo and handing it to another.
  EXPECT_TRUE(contains(thumb.header("cache-control"), "private"));
  const std::string etag = thumb.header("etag");
  ASSERT_FALSE(etag.empty());
  // Sending the ETag back must give 304 with an empty body, since the thumbnail has not changed.
  const Reply again = exchange(port, "GET", "/member/thumb/p1%22%3E%3Cscript%3E", "",
                               {"Cookie: " + alice, "If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // Another member's photo: unknown to alice, and nobody's without a login.
  EXPECT_EQ(get_as(port, alice, "/member/thumb/erins").status, 404);
  EXPECT_EQ(exchange(port, "GET", "/member/thumb/erins").status, 401);
  EXPECT_EQ(get_as(port, erin, "/member/thumb/erins").body, fake_jpeg("erin"));
}

// A record may write its thumbnail's Base64 text plainly or with escaped
// slashes; either way the member gets the JPEG, its ETag changes with every
// new thumbnail, and the archive keeps the record's exact bytes.
TEST(LocalArchive, ThumbnailsAreServedHoweverTheRecordWritesThem) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  const std::string cookie = session_cookie(port, "alice", "secret");
  struct Case {
    const char* local_id;
    bool escaped;
    std::string jpeg;
  };
  // The order matters: each id is posted in one spelling and then replaced in the other, with new
  // bytes, so both the first storing and the replacement are covered.
  const std::vector<Case> cases = {
      {"plain", false, fake_jpeg("plain")},
      {"escaped", true, fake_jpeg("escaped")},
      {"plain", true, fake_jpeg("plain, then escaped")},
      {"escaped", false, fake_jpeg("escaped, then plain")},
  };
  // The last ETag of each id. On the first round the lookup gives "", so the comparison also
  // demands that an ETag was sent.
  std::map<std::string, std::string> etags;
  for (const Case& c : cases) {
    Json record = photo_record(c.local_id);
    const std::string thumb = base64(c.jpeg);
    record["thumb_b64"] = thumb;
    std::string text = record.dump();
    if (c.escaped) {
      std::string escaped;
      // In JSON "\/" and "/" mean the same character, so both texts hold the same thumbnail.
      for (const char ch : thumb) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
      // Makes sure that there was a slash to escape. The leading bytes of fake_jpeg encode as
      // "/9j/", so there is.
      ASSERT_NE(escaped, thumb);
      // The escaping is put into the finished text, because dump() would escape the backslashes
      // themselves.
      text.replace(text.find(thumb), thumb.size(), escaped);
    }
    const Reply posted = exchange(port, "POST", SYNC_PATH, text,
                                  {"Cookie: " + cookie, "Content-Type: application/json"});
    ASSERT_TRUE(contains(posted.body, "\"ok\":true")) << c.local_id << ": " << posted.body;
    // The stored body must equal the posted text byte for byte, with its escapes, and not a
    // rewritten form of it.
    EXPECT_EQ(archive.body_of(c.local_id), text) << c.local_id;
    const Reply served = get_as(port, cookie, std::string("/member/thumb/") + c.local_id);
    EXPECT_EQ(served.status, 200) << c.local_id;
    EXPECT_EQ(served.body, c.jpeg) << c.local_id;
    EXPECT_NE(served.header("etag"), etags[c.local_id]) << c.local_id;
    etags[c.local_id] = served.header("etag");
  }
}

// Headings "人像（n）" ... in CATS order, and the photos on the page.
TEST(LocalArchive, GalleryCountsAndPagesMatchTheArchive) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  const std::string cookie = session_cookie(port, "alice", "secret");
  // 65 landscapes over 65 days (one page and five), 3 night scenes, 1 undated.
  for (int i = 0; i < 65; ++i) {
    Json record = photo_record("l" + std::to_string(i));
    record["auto_category"] = "风景";
    char date[16];
    // Twenty-eight days to a month keeps every date valid: l0 is 2023-01-01, l28 is 2023-02-01 and
    // l64 is 2023-03-09. A higher number is therefore a later date.
    std::snprintf(date, sizeof date, "2023-%02d-%02d", 1 + i / 28, 1 + i % 28);
    record["taken_date"] = date;
    post_record(port, cookie, record);
  }
  for (const char* id : {"n1", "n2", "n3"}) {
    Json record = photo_record(id);
    record["auto_category"] = "夜景";
    post_record(port, cookie, record);
  }
  // Uploaded last and still expected last on the page, so a missing date outweighs the order of
  // upload.
  Json undated = photo_record("n0");
  undated["auto_category"] = "夜景";
  undated["taken_date"] = "";
  post_record(port, cookie, undated);

  std::map<std::string, int> stored;
  for (const Json& record : archive.records()) stored[record["record"]["auto_category"]]++;
  const std::string page = get_as(port, cookie, "/member").body;
  size_t at = 0;
  // Each search starts at the heading found before, which checks the order too. A category without
  // photos is not in `stored`; the lookup then gives 0, so its heading must still be there with a
  // count of 0.
  for (const char* category : {"人像", "风景", "建筑", "纪实", "生态", "航拍", "夜景", "植物"}) {
    const std::string heading =
        std::string(category) + "（" + std::to_string(stored[category]) + "）";
    const size_t found = page.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // The overview shows at most 60 photos of a category: 60 of the 65 landscapes and all 4 night
  // scenes.
  EXPECT_EQ(count_of(page, "<figure>"), 60u + 4u);
  EXPECT_TRUE(contains(page, "查看全部 65 张"));
  // Newest first; the undated photo last; among equal dates the later upload first.
  const size_t march = page.find("/member/thumb/l64\"");
  EXPECT_LT(march, page.find("/member/thumb/l63\""));
  // The 60 newest landscapes run from l64 down to l5, so l4 is the first left out. The closing
  // quote keeps "l4" from matching l40 to l49.
  EXPECT_FALSE(contains(page, "/member/thumb/l4\""));
  // n1 and n3 have the same date, and n3 was uploaded later.
  EXPECT_LT(page.find("/member/thumb/n3\""), page.find("/member/thumb/n1\""));
  EXPECT_LT(page.find("/member/thumb/n1\""), page.find("/member/thumb/n0\""));

  // Categories are numbered from 0 in the order of the headings, so cat=1 is 风景. Its second page
  // holds the 65 - 60 = 5 oldest.
  const std::string second = get_as(port, cookie, "/member?cat=1&page=2").body;
  EXPECT_EQ(count_of(second, "<figure>"), 5u);
  EXPECT_TRUE(contains(second, "第 2 / 2 页"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(contains(second, "/member/thumb/l" + std::to_string(i) + "\"")) << i;
  }
  // A page beyond the last shows the last; nonsense shows the overview.
  EXPECT_EQ(get_as(port, cookie, "/member?cat=1&page=99").body, second);
  // Back to the overview, with 60 + 4 figures.
  EXPECT_EQ(count_of(get_as(port, cookie, "/member?cat=x&page=-1").body, "<figure>"), 64u);
}

// Each case is sent on its own connection; the body is sent only as far as
// `sent` says, so a limit shows that the service answered before reading it.
TEST(LocalArchive, LimitsHoldAgainstHostileRequests) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  const std::string cookie = session_cookie(port, "alice", "secret");
  const std::string json = "Content-Type: application/json";
  // The object itself is the first level, so nested(64) holds 63 arrays. That is the deepest text
  // still read, and 65 is refused.
  auto nested = [](int depth) {
    return R"({"username": "alice", "password": "wrong", "x": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
    const char* reply_part;
  };
  const std::string big_name(65, 'n');
  const std::vector<Case> cases = {
      {"login over 4 KiB, body never sent", request_head("POST", LOGIN_PATH, 4097, {json}), "", 413,
       "请求体过大"},
      {"login of 10 MB nested JSON", request_head("POST", LOGIN_PATH, 10 << 20, {json}),
       std::string(10 << 20, '['), 413, "请求体过大"},
      {"register at 4 KiB is read",
       request_head("POST", "/api/member-archive/api/register", 4096, {json}),
       std::string(4096, ' '), 400, "JSON"},
      {"sync over the record limit is read and dropped",
       request_head("POST", SYNC_PATH, 4 << 20, {json, "Cookie: " + cookie}),
       std::string(4 << 20, '['), 413, "请求体过大"},
      {"sync over 16 MiB, body never sent",
       request_head("POST", SYNC_PATH, (16 << 20) + 1, {json, "Cookie: " + cookie}), "", 413,
       "请求体过大"},
      {"sync of 64 MiB declared", request_head("POST", SYNC_PATH, 64LL << 20, {json}), "", 413,
       "请求体过大"},
      {"member page with a body", request_head("GET", "/member", 8192), "", 413, "请求体过大"},
      {"chunked login", request_head("POST", LOGIN_PATH, -1, {json, "Transfer-Encoding: chunked"}),
       "ffff\r\n", 411, "长度"},
      {"login without length", request_head("POST", LOGIN_PATH, -1, {json}), "", 411, "长度"},
      {"length not a number", request_head("POST", LOGIN_PATH, -1, {json, "Content-Length: 1e9"}),
       "", 400, "长度"},
      {"JSON 64 deep is read", request_head("POST", LOGIN_PATH, nested(64).size(), {json}),
       nested(64), 200, "用户名或密码错误"},
      {"JSON 65 deep", request_head("POST", LOGIN_PATH, nested(65).size(), {json}), nested(65), 400,
       "JSON"},
  };
  // Taken before the large bodies are sent, so that the growth below is due to them.
  const long before = rss_kib(archive.pid());
  for (const Case& c : cases) {
    Connection connection(port);
    // The result is not checked: where the service answers early it may stop reading, and sending
    // the rest then fails as expected.
    connection.send_all(c.head + c.body);
    const Reply reply = connection.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_TRUE(contains(reply.body, c.reply_part)) << c.name << ": " << reply.body;
  }
  const long after = rss_kib(archive.pid());
  // rss_kib gives -1 when it cannot read the value, and the difference would then mean nothing.
  ASSERT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The 10 MB body alone would be ten times this if it had been kept.
  // (AddressSanitizer keeps freed memory in quarantine, so its RSS says
  // nothing about what the service holds.)
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
  // The service still serves.
  EXPECT_EQ(session_cookie(port, "alice", "secret").rfind("tarvimo_session=", 0), 0u);
}

TEST(LocalArchive, OversizedRecordIsRefusedAsTooLarge) {
  LocalArchive archive;
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.set_sleeper([](std::chrono::milliseconds) { FAIL() << "a 413 was retried"; });
  client.login("alice", "secret");
  Json record = photo_record("huge");
  // The fake JPEG adds 6 bytes around its filling, so this is 1,228,806 bytes, or 1,638,408
  // characters of Base64. It is under the limit for a request but too large as a thumbnail.
  record["thumb_b64"] = base64(fake_jpeg(std::string(1200 * 1024, 'x')));
  EXPECT_EQ(client.sync_photo(record), Outcome(false, "缩略图过大"));
  // The largest thumbnail the client makes still fits.
  record["thumb_b64"] = base64(fake_jpeg(std::string(1024000 - 6, 'x')));
  // Filling and frame add up to exactly 1,024,000 bytes here, and the record is stored as new: the
  // refusal before left nothing behind.
  EXPECT_EQ(client.sync_photo(record), Outcome(true, "新增"));
}

TEST(LocalArchive, UserNamesAndNicknamesAreAtMost64Characters) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  TarvimoClient client(archive.api());
  std::string name64;
  // Each of these characters takes three bytes in UTF-8. The name is 192 bytes long and must still
  // pass, so the limit counts characters.
  for (int i = 0; i < 64; ++i) name64 += "名";
  EXPECT_EQ(client.register_user(name64, "pw")["ok"], true);
  EXPECT_EQ(client.register_user(name64 + "x", "pw")["error"], "用户名和昵称不能超过64个字符");
  EXPECT_EQ(client.register_user("short", "pw", name64 + "x")["ok"], false);
  // The member that the service starts with and the one just registered; the two refused
  // registrations added nobody.
  EXPECT_EQ(archive.members().size(), 2u);
}

Reply api_login(int port, const std::string& name, const std::string& password) {
  // Unlike session_cookie this hands back any reply, so that a test can look at a refusal.
  return exchange(port, "POST", LOGIN_PATH, login_body(name, password),
                  {"Content-Type: application/json"});
}

TEST(LocalArchive, LoginFailuresAreThrottledPerNameAndAddress) {
  LocalArchive archive(LocalArchiveOptions().plain_http().with_flags({"--user=bob:pw:鲍勃"}));
  const int port = archive.port();
  // Five failures are free. A wrong password gives status 200 with the error in the body; only the
  // throttle answers with 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api_login(port, "alice", "wrong").status, 200) << i;
  // The sixth must wait 250 ms; the right password does not help meanwhile.
  Reply refused = api_login(port, "alice", "secret");
  EXPECT_EQ(refused.status, 429);
  // Retry-After counts whole seconds, so a wait of 250 ms is rounded up to 1.
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_TRUE(contains(refused.body, "登录尝试过于频繁"));
  // The address is throttled too: another name is refused as well.
  EXPECT_EQ(api_login(port, "bob", "pw").status, 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms the wait is over and this guess is examined. It fails too, which doubles the next
  // wait.
  EXPECT_EQ(api_login(port, "alice", "wrong").status, 200);
  // Now 500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Only 300 of the 500 ms have passed, so even the right password is refused.
  EXPECT_EQ(api_login(port, "alice", "secret").status, 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // About 600 ms after the last examined failure. The refused attempt in between did not start the
  // wait again, or this one would come too early.
  const Reply accepted = api_login(port, "alice", "secret");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_TRUE(contains(accepted.body, "\"ok\":true"));
  // A success starts the count afresh.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api_login(port, "alice", "wrong").status, 200) << i;
  // Again five free failures before the first refusal: the earlier ones no longer count.
  EXPECT_EQ(api_login(port, "alice", "wrong").status, 429);
  // The form shares the count.
  const Reply form = exchange(port, "POST", "/member/login", "username=alice&password=secret",
                              {"Content-Type: application/x-www-form-urlencoded"});
  // The form is refused on its first use here, because of the failures made through the API.
  EXPECT_EQ(form.status, 429);
  EXPECT_TRUE(contains(form.body, "登录尝试过于频繁"));
}

TEST(LocalArchive, ParallelGuessesCannotSlipPastTheThrottle) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  // Connected first, so that the sixteen guesses arrive together.
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 16; ++i) connections.push_back(std::make_unique<Connection>(archive.port()));
  // Atomic, because all sixteen threads add to them.
  std::atomic<int> answered{0}, throttled{0};
  std::vector<std::thread> guessers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) {
    guessers.emplace_back([&, i] {
      const std::string body = login_body("alice", "guess" + std::to_string(i));
      connections[i]->send_all(
          request_head("POST", LOGIN_PATH, static_cast<long long>(body.size())) + body);
      const int status = connections[i]->read_reply().status;
      // The comparison adds 1 or 0. A 200 means that the password was examined, a 429 that the
      // throttle stopped it.
      answered += status == 200;
      throttled += status == 429;
    });
  }
  for (std::thread& guesser : guessers) guesser.join();
  // Five free guesses, and one more for each wait (250 ms, 500 ms, ...) that
  // a slow machine let pass while the sixteen were being answered.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  int allowed = 5;
  std::chrono::milliseconds wait(250), waited = wait;
  // If 800 ms went by, the loop counts the wait that ended at 250 ms and the one that ended at 750
  // ms, and stops at 1750: seven guesses are allowed.
  for (; waited <= elapsed; wait *= 2, waited += wait) ++allowed;
  // Every guess must have had one of the two answers; a lost connection has status 0 and would
  // show here.
  EXPECT_EQ(answered + throttled, 16);
  EXPECT_LE(answered, allowed);
}

// Wrong password and unknown user cost the same hashing; a success between
// pairs keeps the throttle out of the measurement.
TEST(LocalArchive, UnknownUsersTakeAsLongAsWrongPasswords) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  auto timed = [port](const std::string& name, const std::string& password) {
    const auto start = std::chrono::steady_clock::now();
    // A throttled reply comes without the hashing and would spoil the timing, so each attempt must
    // have been examined.
    EXPECT_EQ(api_login(port, name, password).status, 200);
    return std::chrono::steady_clock::now() - start;
  };
  std::vector<std::chrono::steady_clock::duration> wrong, unknown;
  for (int i = 0; i < 7; ++i) {
    wrong.push_back(timed("alice", "wrong"));
    // A new name each time, so that no single unknown name gathers failures of its own.
    unknown.push_back(timed("nobody" + std::to_string(i), "wrong"));
    timed("alice", "secret");
  }
  std::sort(wrong.begin(), wrong.end());
  std::sort(unknown.begin(), unknown.end());
  // Index 3 of the 7 sorted times is the median, which a single slow or fast run does not move.
  const double ratio = std::chrono::duration<double>(unknown[3]).count() /
                       std::chrono::duration<double>(wrong[3]).count();
  // Wide bounds for a noisy machine. If unknown users were refused without any hashing, the ratio
  // would be far below them.
  EXPECT_GT(ratio, 0.6);
  EXPECT_LT(ratio, 1.6);
}

TEST(LocalArchive, TricklingConnectionsDoNotHoldUpALogin) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  const int port = archive.port();
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Connection>(port));
    // One letter of a request line that never ends, so each of the 32 connections stays in the
    // middle of its head.
    slow.back()->send_all("P");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // A further byte each second keeps the connections from looking idle without completing a
      // request.
      for (auto& connection : slow) connection->send_all("O");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  });
  // Gives the service time to take up the slow connections, so that the login really competes with
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = api_login(port, "alice", "secret");
  // Measured before the join, which may wait up to a second for the thread to wake from its sleep.
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  // The thread uses `slow` and `done`, so it must end before they go. The checks follow the join
  // because leaving the test with a running thread would end the program.
  trickle.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(LocalArchive, RequestLogKeepsOnlyTheLatestRequests) {
  LocalArchive archive(LocalArchiveOptions().plain_http());
  // 10,050 requests over kept-alive connections (each takes up to 1,000).
  const std::string get = request_head("GET", "/api/member-archive/photo/columns", -1);
  // 15 times 670 is 10,050 requests, 50 more than the log keeps, and 670 stays below what one
  // connection may carry.
  for (int batch = 0; batch < 15; ++batch) {
    Connection connection(archive.port());
    for (int i = 0; i < 670; ++i) {
      connection.send_all(get);
      // Reading each reply before the next request keeps them in step; the first failure ends the
      // test instead of repeating thousands of times.
      ASSERT_EQ(connection.read_reply().status, 200) << batch << " " << i;
    }
  }
  // The full 10,000 must remain, so dropping old entries may not clear more than the surplus.
  EXPECT_EQ(archive.requests().size(), 10000u);
}

TEST(LocalArchive, PlainHttpBeyondLoopbackOnlyWhenAskedFor) {
  LocalArchive archive(
      LocalArchiveOptions().plain_http().with_flags({"--host=0.0.0.0", "--insecure-http"}));
  // With the second flag the service starts but says so in its log; with the host alone it
  // refuses, as CommandLineMistakesAreReported checks.
  EXPECT_TRUE(contains(archive.log(), "local_archive: warning: plain HTTP on 0.0.0.0"));
}

TEST(LocalArchive, DelayedRepliesStillArrive) {
  LocalArchive archive(LocalArchiveOptions().plain_http().with_flags(
      {"--fault-on=columns", "--fault-delay-ms=300"}));
  TarvimoClient client(archive.api());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.columns()["columns"][0], "人像");
  // Shows that the delay really took place, since a reply without it would pass the check before.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(LocalArchive, CommandLineMistakesAreReported) {
  const std::string program =
      (testing::binary_dir() / "tools/local_archive/local_archive").string();
  testing::TempDir dir;
  // Among these are a certificate without its key, files that do not exist, and addresses beyond
  // loopback without the flag that permits plain HTTP there.
  const std::vector<std::vector<std::string>> mistakes = {
      {"--user=nopassword"},
      {"--cert=" + (dir / "missing.pem").string()},
      {"--cert=" + (dir / "missing.pem").string(), "--key=" + (dir / "missing.key").string()},
      {"--db=" + (dir / "no/such/folder/db.sqlite").string()},
      {"--host=0.0.0.0"},
      {"--host=::"},
  };
  for (const auto& flags : mistakes) {
    // A usable database comes first, so that each run has one mistake only. The case with a bad
    // --db adds a second one, and that later flag must be the one that counts.
    std::vector<std::string> argv = {program, "--db=" + (dir / "db.sqlite").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const testing::ProcessResult result = testing::run_process(argv, {}, dir.path());
    EXPECT_EQ(result.status, 1) << flags[0];
    // The message must carry the program's name and go to standard error, leaving standard output
    // empty for whoever reads it.
    EXPECT_TRUE(result.err.starts_with("local_archive: ")) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tarvimo
