/*
 * Answers the archive's JSON API and the member's web pages on an httplib server, with members,
 * sessions and photos kept in the store. mount() ties the routes to the handlers and puts
 * refuse_body before them and note_request after them. A handler settles injected faults and input
 * first, finds the session by its cookie where one is needed, then asks the store and replies.
 * Handlers run on several worker threads, so mutex_ guards the fault counters, the request log and
 * the away state. One service outlives its servers: main mounts it on a new one after an absence,
 * then calls came_back().
 */
#include "tools/local_archive/service.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "tools/local_archive/httplib_compat.h"
#include "tools/local_archive/member_page.h"
#include "tools/local_archive/photo_entry.h"

namespace local_archive {
namespace {

// Both mount and refuse_body build the sync path from this; if the two differed, photo records
// would be held to SMALL_BODY_LIMIT.
constexpr const char* API = "/api/member-archive";
constexpr const char* COOKIE_NAME = "tarvimo_session";
constexpr const char* HTML = "text/html; charset=utf-8";

const char* const TEXT_EMPTY_LOGIN = "用户名和密码不能为空";
const char* const TEXT_WRONG_LOGIN = "用户名或密码错误";
// The 64 is written out here while register_member compares with MAX_NAME_CHARS, so the two have
// to change together.
const char* const TEXT_NAME_TOO_LONG = "用户名和昵称不能超过64个字符";
const char* const TEXT_NOT_LOGGED_IN = "未登录或登录已过期";

// The browser may run nothing and load nothing from elsewhere: the pages
// need no script, and a stored text that escaped its escaping stays inert.
const char* const PAGE_POLICY =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

void reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

// With the default status a refusal shows only in the body, as "ok": false; a wrong login or a
// malformed record is answered that way. Callers pass a status where HTTP itself should tell, such
// as 401 or 413.
void refuse(httplib::Response& res, const std::string& error, int status = 200) {
  reply(res, Json{{"ok", false}, {"error", error}}, status);
}

// True when brackets outside strings nest deeper than `limit`. A scan of its
// own: the JSON reader's callback interface copies every value it reports,
// which costs a photo record's megabyte of Base64 several times over.
bool nests_deeper_than(const std::string& text, int limit) {
  // Counts brackets without checking that they match: with a limit of 2, "[[[" is refused at the
  // third one. A stray closing bracket makes the depth negative, which does no harm because the
  // parser rejects such text anyway.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and brackets after
        // it still count as text.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// JSON text, or a discarded value when it is not JSON or nests deeper than
// MAX_JSON_DEPTH containers.
Json parse_limited(const std::string& text) {
  // Too deep and not JSON end in the same discarded value, so callers test for one thing; the
  // parser is told not to throw.
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

// The request's JSON object, or nothing after answering 400.
std::optional<Json> read_object(const httplib::Request& req, httplib::Response& res) {
  Json body = parse_limited(req.body);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, "请求不是有效的JSON对象", 400);
    return std::nullopt;
  }
  return body;
}

// A missing member and one of another type both give "", so the callers' test for empty text
// covers {"password": 5} as well.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts code points by leaving out UTF-8 continuation bytes, those of the form 10xxxxxx. "用" is
// E7 94 A8 and counts once, for its E7.
size_t count_chars(const std::string& utf8) {
  size_t count = 0;
  for (const unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

Json member_json(const Member& member) {
  return Json{{"id", member.id}, {"username", member.username}, {"nickname", member.nickname}};
}

// 24 random bytes become 48 hex digits, two for each byte: 0xAF gives "af". Hex digits need no
// quoting in a cookie. A failing generator throws, so no session starts with a predictable token.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

// Wall-clock seconds, used both when a session is added and when it is looked up, so that idle
// times are measured on one clock.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits each Cookie header at semicolons and returns the first value under our name: "a=1;
// tarvimo_session=ab" gives "ab". The prefix includes the "=", so a cookie whose name merely
// starts the same is passed over. "" stands for no cookie and also for the emptied one that
// end_session leaves.
std::string session_token(const httplib::Request& req) {
  const std::string prefix = std::string(COOKIE_NAME) + "=";
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    const std::string header = header_value(req, "Cookie", i);
    size_t start = 0;
    while (start < header.size()) {
      size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(start, end - start);
      pair.erase(0, pair.find_first_not_of(' '));
      if (pair.rfind(prefix, 0) == 0) return pair.substr(prefix.size());
      start = end + 1;
    }
  }
  return "";
}

// Rounds up to whole seconds, 1500 ms to 2, so that a client that waits as told does not come back
// too early. set_retry_after rounds the same way, which keeps text and header in agreement.
std::string throttled_text(std::chrono::milliseconds wait) {
  return "登录尝试过于频繁，请 " + std::to_string((wait.count() + 999) / 1000) + " 秒后再试";
}

void set_retry_after(httplib::Response& res, std::chrono::milliseconds wait) {
  res.set_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
}

void send_page(httplib::Response& res, const std::string& html, int status = 200) {
  res.status = status;
  res.set_header("Content-Security-Policy", PAGE_POLICY);
  res.set_header("X-Content-Type-Options", "nosniff");
  // The map links must not tell the map's site which archive they came from.
  res.set_header("Referrer-Policy", "no-referrer");
  // The pages depend on who is logged in; a copy kept by the browser could show the gallery again
  // after logout.
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, HTML);
}

// A query parameter as a whole number in [low, high], else `fallback`.
int int_param(const httplib::Request& req, const char* name, int low, int high, int fallback) {
  // A missing parameter reads as "" and takes the fallback, as do "2x" and a number too large for
  // int. A proper number outside the range is clamped instead: page 99 of 3 becomes 3.
  const std::string text = req.get_param_value(name);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  return std::clamp(value, low, high);
}

}  // namespace

ArchiveService::ArchiveService(ArchiveStore& store, ServiceOptions options)
    : store_(store), options_(std::move(options)) {}

// May be called for more than one server, since main mounts the same service again after an
// absence. The handlers keep a pointer to this object, so it must outlive each server it is
// mounted on.
void ArchiveService::mount(httplib::Server& server) {
  const std::string api = API;
  auto bind = [this](void (ArchiveService::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    };
  };
  server.Post(api + "/api/login", bind(&ArchiveService::login));
  server.Post(api + "/api/logout", bind(&ArchiveService::logout));
  server.Post(api + "/api/register", bind(&ArchiveService::register_member));
  server.Get(api + "/photo/columns", bind(&ArchiveService::columns));
  // Registered with a content reader, so the library leaves the body unread and sync can limit
  // what it keeps while reading.
  server.Post(api + "/photo/sync",
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read_body) { sync(req, res, read_body); });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/member", 303);
  });
  server.Get("/member", bind(&ArchiveService::member_page));
  server.Post("/member/login", bind(&ArchiveService::member_login));
  server.Post("/member/logout", bind(&ArchiveService::member_logout));
  server.Get("/member/thumb/(.+)", bind(&ArchiveService::member_thumbnail));
  if (options_.debug) {
    server.Get(api + "/debug/records", bind(&ArchiveService::debug_records));
    server.Get(api + "/debug/members", bind(&ArchiveService::debug_members));
    server.Get(api + "/debug/requests", bind(&ArchiveService::debug_requests));
  }
  // Runs after the headers and before the body is read.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Handled ends the request with the reply that refuse_body wrote; no route runs and the body
    // stays unread.
    return refuse_body(req, res) ? httplib::Server::HandlerResponse::Handled
                                 : httplib::Server::HandlerResponse::Unhandled;
  });
  // Noted before the reply is written, so a client that has its reply finds
  // its request in the debug view.
  server.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { note_request(req, res); });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        // The message can only be reached by throwing the exception again; one not derived from
        // std::exception stays "unknown".
        std::string what = "unknown";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        refuse(res, "服务器内部错误：" + what, 500);
      });
}

// Locked because sync reads go_away_ on worker threads. The callback runs on a thread of its own
// and may therefore stop the server.
void ArchiveService::on_going_away(std::function<void()> go_away) {
  std::lock_guard lock(mutex_);
  go_away_ = std::move(go_away);
}

// Call it once the new server is bound: until then refuse_body answers 503. The sync count is not
// reset, so the service goes away once per run.
void ArchiveService::came_back() {
  std::lock_guard lock(mutex_);
  away_ = false;
}

// Returns true when it has answered and the request must go no further. The checks run from the
// cheapest to the one that needs the length parsed, and a length equal to the limit still passes.
bool ArchiveService::refuse_body(const httplib::Request& req, httplib::Response& res) {
  // A sync body up to the drain limit reaches the handler, which reads it
  // and answers 413 when it is over --max-body.
  const size_t limit = req.path == std::string(API) + "/photo/sync"
                           ? std::max(options_.max_body, REFUSED_RECORD_DRAIN_LIMIT)
                           : SMALL_BODY_LIMIT;
  // The unread body must not be taken for the next request, so the reply
  // ends the connection: its provider reports failure once the bytes are
  // written, which is how the server library is told to close.
  auto close_with = [&res](const char* error, int status) {
    res.status = status;
    // Shared with the content provider, which runs after this function has returned and needs the
    // bytes until they are written.
    auto body = std::make_shared<std::string>(
        Json{{"ok", false}, {"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace));
    res.set_header("Connection", "close");
    res.set_content_provider(body->size(), "application/json; charset=utf-8",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return false;
                             });
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    // Connections opened before the server stopped can still deliver requests during an absence;
    // they are turned away here.
    if (away_) return close_with("服务暂停", 503);
  }
  // A body of unknown length could only be bounded by reading it.
  if (req.has_header("Transfer-Encoding")) return close_with("请求须注明长度", 411);
  // Without a length, a GET is taken to have no body and goes on, while methods that normally
  // carry one are refused.
  if (!req.has_header("Content-Length")) {
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH"
               ? close_with("请求须注明长度", 411)
               : false;
  }
  const std::string text = req.get_header_value("Content-Length");
  size_t length = 0;
  // Parsing into an unsigned type refuses "-5"; the tests below also catch trailing characters as
  // in "12a" and numbers that overflow size_t.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return close_with("请求长度无效", 400);
  }
  if (length > limit) return close_with("请求体过大", 413);
  return false;
}

// True means the reply is written and the handler must return. A status takes precedence over an
// error text, and that over truncated JSON. With only a delay set it waits, then returns false, so
// the normal answer comes late.
bool ArchiveService::inject_fault(const std::string& endpoint, httplib::Response& res) {
  const Fault& fault = options_.fault;
  if (!fault.any() || fault.endpoint != endpoint) return false;
  {
    std::lock_guard lock(mutex_);
    // Numbers the requests from the first one the fault may hit. With after 2 and count 3,
    // requests 3, 4 and 5 give hits 1, 2 and 3 and are affected; the sixth gives 4 and is served
    // normally.
    const int hit = ++hits_[endpoint] - fault.after;
    if (hit < 1 || (fault.count > 0 && hit > fault.count)) return false;
  }
  // Outside the lock, or one delayed request would hold up all others that need mutex_.
  if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  if (fault.status > 0) {
    res.status = fault.status;
    if (fault.retry_after > 0) res.set_header("Retry-After", std::to_string(fault.retry_after));
    res.set_content(fault.body, "text/plain; charset=utf-8");
    return true;
  }
  if (!fault.error.empty()) {
    refuse(res, fault.error);
    return true;
  }
  if (fault.invalid_json) {
    res.set_content("{\"ok\": true, \"creat", "application/json; charset=utf-8");
    return true;
  }
  return false;
}

void ArchiveService::note_request(const httplib::Request& req, const httplib::Response& res) {
  // The debug views would otherwise log the tests' own look at the log.
  if (req.path.find("/debug/") != std::string::npos) return;
  RequestEntry entry{req.method,
                     req.path,
                     req.get_header_value("User-Agent"),
                     req.get_header_value("Accept"),
                     req.get_header_value("Content-Type"),
                     !session_token(req).empty(),
                     res.status,
                     req.remote_port,
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started_)
                         .count()};
  // Also held while printing, so that lines from different workers do not mix and come in the
  // order of the kept log.
  std::lock_guard lock(mutex_);
  std::cerr << entry.method << " " << entry.path << " " << entry.status << std::endl;
  requests_.push_back(std::move(entry));
  // One entry is added per call, so dropping one is enough to stay within the limit.
  if (requests_.size() > REQUEST_LOG_LIMIT) requests_.pop_front();
}

// Shared by the API and the form. The result holds a member, or a wait when the throttle turned
// the attempt away, or neither when the login was wrong.
ArchiveService::LoginOutcome ArchiveService::check_password(const std::string& username,
                                                            const std::string& password,
                                                            const std::string& address) {
  // A throttled attempt ends before the password is checked and without finish(); each attempt let
  // through must reach finish() exactly once.
  if (const auto wait = throttle_.begin(username, address)) return {std::nullopt, wait};
  std::optional<Member> member;
  try {
    member = store_.check_login(username, password);
  } catch (...) {
    // An error in the store is reported as an unsuccessful attempt, so that begin() does not stay
    // unmatched; the exception then goes on to the 500 handler.
    throttle_.finish(username, address, false);
    throw;
  }
  throttle_.finish(username, address, member.has_value());
  return {member, std::nullopt};
}

// The session is stored before the cookie is set, so a failure in the store leaves the client
// without a cookie for a session that does not exist.
void ArchiveService::start_session(const Member& member, httplib::Response& res) {
  const std::string token = random_token();
  store_.add_session(token, member.id, now_seconds());
  std::string cookie = std::string(COOKIE_NAME) + "=" + token +
                       "; Path=/; Max-Age=" + std::to_string(options_.session_idle_seconds) +
                       "; HttpOnly; SameSite=Lax";
  // Only under HTTPS, since browsers do not send a Secure cookie back over plain HTTP in general
  // and logins would seem to be lost.
  if (options_.secure_cookie) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
}

// Works without a session too. The browser drops its cookie only if name and path match those of
// start_session, hence the same Path=/.
void ArchiveService::end_session(const httplib::Request& req, httplib::Response& res) {
  const std::string token = session_token(req);
  if (!token.empty()) store_.remove_session(token);
  res.set_header("Set-Cookie", std::string(COOKIE_NAME) +
                                   "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" +
                                   (options_.secure_cookie ? "; Secure" : ""));
}

// Writes no reply, so each caller chooses its own: the page shows the login form, sync and
// thumbnails answer 401.
std::optional<Session> ArchiveService::current_session(const httplib::Request& req) {
  const std::string token = session_token(req);
  if (token.empty()) return std::nullopt;
  return store_.find_session(token, now_seconds(), options_.session_idle_seconds);
}

void ArchiveService::login(const httplib::Request& req, httplib::Response& res) {
  if (inject_fault("login", res)) return;
  const auto body = read_object(req, res);
  if (!body) return;
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  // Comes before check_password, so that an empty form does not count as an attempt with the
  // throttle.
  if (username.empty() || password.empty()) return refuse(res, TEXT_EMPTY_LOGIN);
  const LoginOutcome outcome = check_password(username, password, req.remote_addr);
  if (outcome.retry_after) {
    set_retry_after(res, *outcome.retry_after);
    return refuse(res, throttled_text(*outcome.retry_after), 429);
  }
  if (!outcome.member) return refuse(res, TEXT_WRONG_LOGIN);
  start_session(*outcome.member, res);
  reply(res, Json{{"ok", true}, {"user", member_json(*outcome.member)}});
}

void ArchiveService::logout(const httplib::Request& req, httplib::Response& res) {
  end_session(req, res);
  reply(res, Json{{"ok", true}});
}

// Creates the member without logging in; no cookie is set, and the client has to call login next.
void ArchiveService::register_member(const httplib::Request& req, httplib::Response& res) {
  if (inject_fault("register", res)) return;
  const auto body = read_object(req, res);
  if (!body) return;
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  std::string nickname = text_member(*body, "nickname");
  if (username.empty() || password.empty()) return refuse(res, TEXT_EMPTY_LOGIN);
  if (count_chars(username) > MAX_NAME_CHARS || count_chars(nickname) > MAX_NAME_CHARS) {
    return refuse(res, TEXT_NAME_TOO_LONG);
  }
  // After the length check, which the username has already passed, so the copied nickname is
  // within the limit too.
  if (nickname.empty()) nickname = username;
  const auto member = store_.add_member(username, password, nickname);
  if (!member) return refuse(res, "用户名已存在");
  reply(res, Json{{"ok", true}, {"user", member_json(*member)}});
}

void ArchiveService::columns(const httplib::Request&, httplib::Response& res) {
  if (inject_fault("columns", res)) return;
  reply(res, Json{{"ok", true}, {"columns", COLUMNS}});
}

// Reads the whole body before deciding anything else, so that no leftover bytes are taken for the
// next request. Then come the injected fault, the count towards going away, the session, its sync
// limit, and last the record itself.
void ArchiveService::sync(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read_body) {
  std::string body;
  // The length was checked before the body was read.
  body.reserve(std::min<size_t>(header_number(req, "Content-Length"), options_.max_body));
  bool too_large = false;
  const bool read = read_body([&](const char* data, size_t length) {
    // Stays true once set: the buffer is emptied below, so its size alone would let later chunks
    // in again.
    too_large = too_large || body.size() + length > options_.max_body;
    if (too_large) {
      // Swapping frees the memory, which clear() would keep. The rest of the body is still read,
      // but dropped.
      std::string().swap(body);
    } else {
      body.append(data, length);
    }
    return true;
  });
  if (!read) return refuse(res, "请求体不完整", 400);
  if (too_large) return refuse(res, "请求体过大", 413);
  // A request answered by a fault counts neither towards --away-after nor towards --expire-after.
  if (inject_fault("sync", res)) return;
  // Counted when the request is taken, so that the reply that makes the
  // count still goes out before the service goes away.
  if (options_.away_after_syncs > 0) {
    std::lock_guard lock(mutex_);
    // Syncs count here even if they are refused below for lack of a session. Testing for equality
    // fires this once, however many follow.
    if (++syncs_answered_ == options_.away_after_syncs && go_away_) {
      away_ = true;
      res.set_header("Connection", "close");
      // The callback takes main's mutex, and main's listener holds that one while came_back()
      // waits for mutex_. Calling it here, under mutex_, could deadlock the two; the new thread
      // holds neither at its start.
      std::thread(go_away_).detach();
    }
  }
  const std::string token = session_token(req);
  const auto session = current_session(req);
  if (!session) return refuse(res, TEXT_NOT_LOGGED_IN, 401);
  if (options_.expire_after_syncs > 0) {
    // Syncs at once may all have found the session before one of them ended
    // it: only those counted within the limit are taken. A count of 0 is a
    // session that ended between being found and being counted.
    const int count = store_.count_sync(token);
    if (count == 0 || count > options_.expire_after_syncs) {
      return refuse(res, TEXT_NOT_LOGGED_IN, 401);
    }
    // With a limit of 3, the third sync is still stored but removes the session, so the next one
    // finds none. The count goes up before the record is checked, so a malformed record uses up
    // one as well.
    if (count == options_.expire_after_syncs) store_.remove_session(token);
  }
  const Json record = parse_limited(body);
  if (record.is_discarded() || !record.is_object()) {
    return refuse(res, "请求不是有效的JSON对象", 400);
  }
  const std::string problem = check_record(record);
  if (!problem.empty()) return refuse(res, problem);
  // The parsed record holds its own copies of the strings, so the body can be moved into the entry
  // without another copy of the photo's text.
  const bool created =
      store_.put_photo(session->member.id, photo_entry_of(record, std::move(body)));
  reply(res, created ? Json{{"ok", true}, {"created", true}} : Json{{"ok", true}});
}

// Without a valid "cat" all categories are shown with their first page each; with one, only that
// category, at the page asked for.
void ArchiveService::member_page(const httplib::Request& req, httplib::Response& res) {
  const auto session = current_session(req);
  if (!session) return send_page(res, render_login_page("", ""));
  const long long member_id = session->member.id;
  const std::map<std::string, int> stored = store_.category_counts(member_id);
  std::vector<int> counts;
  // Built in the order of COLUMNS, with 0 for categories the store does not list, so one index
  // serves counts, COLUMNS and the sections.
  for (const std::string& column : COLUMNS) {
    const auto it = stored.find(column);
    counts.push_back(it == stored.end() ? 0 : it->second);
  }
  const int last = static_cast<int>(COLUMNS.size()) - 1;
  // -1 stands for all categories. Being the lower bound as well, it also takes in smaller numbers,
  // while a number past the end is clamped to the last category.
  const int chosen = int_param(req, "cat", -1, last, -1);
  std::vector<GallerySection> sections;
  for (int i = 0; i <= last; ++i) {
    if (chosen >= 0 && i != chosen) continue;
    // Rounds up: 61 photos make 2 pages of 60, and page 2 starts at offset 60. An empty category
    // still has one page, which keeps the range for "page" valid.
    const int pages = std::max(1, (counts[i] + PAGE_SIZE - 1) / PAGE_SIZE);
    const int page = chosen >= 0 ? int_param(req, "page", 1, pages, 1) : 1;
    sections.push_back({i, counts[i], page,
                        store_.photos(member_id, COLUMNS[i], (page - 1) * PAGE_SIZE, PAGE_SIZE)});
  }
  send_page(res, render_gallery(session->member, counts, sections, chosen >= 0));
}

// The form's counterpart of login: failures show the form again with the username filled in and a
// 4xx status. Injected faults do not apply here.
void ArchiveService::member_login(const httplib::Request& req, httplib::Response& res) {
  const std::string username = req.get_param_value("username");
  const std::string password = req.get_param_value("password");
  if (username.empty() || password.empty()) {
    return send_page(res, render_login_page(TEXT_EMPTY_LOGIN, username), 400);
  }
  const LoginOutcome outcome = check_password(username, password, req.remote_addr);
  if (outcome.retry_after) {
    set_retry_after(res, *outcome.retry_after);
    return send_page(res, render_login_page(throttled_text(*outcome.retry_after), username), 429);
  }
  if (!outcome.member) return send_page(res, render_login_page(TEXT_WRONG_LOGIN, username), 401);
  start_session(*outcome.member, res);
  // 303 makes the browser fetch the gallery with GET, so reloading it does not send the password
  // again.
  res.set_redirect("/member", 303);
}

void ArchiveService::member_logout(const httplib::Request& req, httplib::Response& res) {
  end_session(req, res);
  res.set_redirect("/member", 303);
}

void ArchiveService::member_thumbnail(const httplib::Request& req, httplib::Response& res) {
  const auto session = current_session(req);
  if (!session) return refuse(res, TEXT_NOT_LOGGED_IN, 401);
  // Looked up among the member's own photos only: another member's local id
  // names nothing here.
  const auto thumbnail = store_.thumbnail(session->member.id, req.matches[1].str());
  if (!thumbnail) return refuse(res, "没有这张照片", 404);
  res.set_header("ETag", thumbnail->etag);
  res.set_header("Cache-Control", "private, max-age=3600");
  res.set_header("X-Content-Type-Options", "nosniff");
  // Tested after the session and the lookup, so a cached copy is confirmed only to a member who
  // still has the photo. The headers set above go out with the 304 too.
  if (req.get_header_value("If-None-Match") == thumbnail->etag) {
    res.status = 304;
    return;
  }
  res.set_content(thumbnail->jpeg, "image/jpeg");
}

// Not tied to a session: it lists the records of all members, each with its username. The debug
// routes exist only if the option was set when mount ran.
void ArchiveService::debug_records(const httplib::Request&, httplib::Response& res) {
  Json records = Json::array();
  for (const StoredRecord& stored : store_.records()) {
    records.push_back(Json{{"username", stored.username},
                           {"local_id", stored.local_id},
                           {"version", stored.version},
                           {"body", stored.record}});
  }
  reply(res, Json{{"records", records}});
}

void ArchiveService::debug_members(const httplib::Request&, httplib::Response& res) {
  Json members = Json::array();
  for (const Member& member : store_.members()) members.push_back(member_json(member));
  reply(res, Json{{"members", members}});
}

void ArchiveService::debug_requests(const httplib::Request&, httplib::Response& res) {
  Json requests = Json::array();
  {
    // Held only while the entries are copied; writing out the JSON happens after the lock is
    // released, so other requests can be logged meanwhile.
    std::lock_guard lock(mutex_);
    for (const RequestEntry& entry : requests_) {
      requests.push_back(Json{{"method", entry.method},
                              {"path", entry.path},
                              {"user_agent", entry.user_agent},
                              {"accept", entry.accept},
                              {"content_type", entry.content_type},
                              {"cookie", entry.has_session},
                              {"status", entry.status},
                              {"remote_port", entry.remote_port},
                              {"ms", entry.ms}});
    }
  }
  reply(res, Json{{"requests", requests}});
}

}  // namespace local_archive
