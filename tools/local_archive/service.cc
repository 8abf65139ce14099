#include "tools/local_archive/service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/local_archive/member_page.h"

namespace local_archive {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* API = "/api/member-archive";
constexpr const char* COOKIE_NAME = "tarvimo_session";

const char* const TEXT_MEMBERS[] = {"local_id",   "filename",   "auto_category", "thumb_b64",
                                    "taken_date", "solar_term", "camera",        "pheno_tags",
                                    "hash",       "person_id",  "semantic_tags"};
const char* const INTEGER_MEMBERS[] = {"year", "month", "day", "width", "height", "size_bytes"};
const char* const NUMBER_MEMBERS[] = {"gps_lat", "gps_lon"};

void reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, const std::string& error, int status = 200) {
  reply(res, Json{{"ok", false}, {"error", error}}, status);
}

// The request's JSON object, or nothing after answering 400.
std::optional<Json> read_object(const httplib::Request& req, httplib::Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, "请求不是有效的JSON对象", 400);
    return std::nullopt;
  }
  return body;
}

std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json member_json(const Member& member) {
  return Json{{"id", member.id}, {"username", member.username}, {"nickname", member.nickname}};
}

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

bool is_base64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const size_t fill = text.find('=');
  if (fill != std::string::npos &&
      (fill + 2 < text.size() || text.find_first_not_of('=', fill) != std::string::npos)) {
    return false;
  }
  return std::all_of(text.begin(), text.begin() + std::min(fill, text.size()), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// "" when the record can be stored, else the refusal's error text. A missing
// or mistyped member is a parameter error, which the client never retries.
std::string check_record(const Json& record) {
  for (const char* key : TEXT_MEMBERS) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::string("参数错误：缺少或无效的 ") + key;
  }
  for (const char* key : INTEGER_MEMBERS) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) {
      return std::string("参数错误：缺少或无效的 ") + key;
    }
  }
  for (const char* key : NUMBER_MEMBERS) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::string("参数错误：缺少或无效的 ") + key;
  }
  if (text_member(record, "local_id").empty()) return "参数错误：local_id 为空";
  const std::string category = text_member(record, "auto_category");
  if (std::find(COLUMNS.begin(), COLUMNS.end(), category) == COLUMNS.end()) {
    return "参数错误：未知分类 " + category;
  }
  const std::string thumb = text_member(record, "thumb_b64");
  // Every JPEG starts with FF D8 FF, which Base64 writes as "/9j/".
  if (!is_base64(thumb) || thumb.rfind("/9j/", 0) != 0) return "缩略图无效：不是Base64编码的JPEG";
  return "";
}

}  // namespace

ArchiveService::ArchiveService(ArchiveStore& store, ServiceOptions options)
    : store_(store), options_(std::move(options)) {}

void ArchiveService::mount(httplib::Server& server) {
  const std::string api = API;
  auto bind = [this](void (ArchiveService::*handler)(const httplib::Request&, httplib::Response&)) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    };
  };
  server.Post(api + "/api/login", bind(&ArchiveService::login));
  server.Post(api + "/api/register", bind(&ArchiveService::register_member));
  server.Get(api + "/photo/columns", bind(&ArchiveService::columns));
  server.Post(api + "/photo/sync", bind(&ArchiveService::sync));
  server.Get("/member", bind(&ArchiveService::member_page));
  if (options_.debug) {
    server.Get(api + "/debug/records", bind(&ArchiveService::debug_records));
    server.Get(api + "/debug/members", bind(&ArchiveService::debug_members));
    server.Get(api + "/debug/requests", bind(&ArchiveService::debug_requests));
  }
  // Noted before the reply is written, so a client that has its reply finds
  // its request in the debug view.
  server.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { note_request(req, res); });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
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

bool ArchiveService::inject_fault(const std::string& endpoint, httplib::Response& res) {
  const Fault& fault = options_.fault;
  if (!fault.any() || fault.endpoint != endpoint) return false;
  {
    std::lock_guard lock(mutex_);
    const int hit = ++hits_[endpoint];
    if (fault.count > 0 && hit > fault.count) return false;
  }
  if (fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  if (fault.status > 0) {
    res.status = fault.status;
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

std::string ArchiveService::session_token(const httplib::Request& req) const {
  const std::string prefix = std::string(COOKIE_NAME) + "=";
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    const std::string header = req.get_header_value("Cookie", i);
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
                     req.remote_port};
  std::lock_guard lock(mutex_);
  std::cerr << entry.method << " " << entry.path << " " << entry.status << std::endl;
  requests_.push_back(std::move(entry));
}

void ArchiveService::login(const httplib::Request& req, httplib::Response& res) {
  if (inject_fault("login", res)) return;
  const auto body = read_object(req, res);
  if (!body) return;
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  if (username.empty() || password.empty()) return refuse(res, "用户名和密码不能为空");
  const auto member = store_.check_login(username, password);
  if (!member) return refuse(res, "用户名或密码错误");
  const std::string token = random_token();
  {
    std::lock_guard lock(mutex_);
    sessions_[token] = Session{*member, 0};
  }
  std::string cookie = std::string(COOKIE_NAME) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax";
  if (options_.secure_cookie) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  reply(res, Json{{"ok", true}, {"user", member_json(*member)}});
}

void ArchiveService::register_member(const httplib::Request& req, httplib::Response& res) {
  if (inject_fault("register", res)) return;
  const auto body = read_object(req, res);
  if (!body) return;
  const std::string username = text_member(*body, "username");
  const std::string password = text_member(*body, "password");
  std::string nickname = text_member(*body, "nickname");
  if (username.empty() || password.empty()) return refuse(res, "用户名和密码不能为空");
  if (nickname.empty()) nickname = username;
  const auto member = store_.add_member(username, password, nickname);
  if (!member) return refuse(res, "用户名已存在");
  reply(res, Json{{"ok", true}, {"user", member_json(*member)}});
}

void ArchiveService::columns(const httplib::Request&, httplib::Response& res) {
  if (inject_fault("columns", res)) return;
  reply(res, Json{{"ok", true}, {"columns", COLUMNS}});
}

void ArchiveService::sync(const httplib::Request& req, httplib::Response& res) {
  if (inject_fault("sync", res)) return;
  // A front proxy refuses an oversized body before the application sees it.
  if (req.body.size() > options_.max_body) return refuse(res, "请求体过大", 413);
  Member member;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session_token(req));
    if (it == sessions_.end()) return refuse(res, "未登录或登录已过期", 401);
    member = it->second.member;
    if (options_.expire_after_syncs > 0 && ++it->second.syncs >= options_.expire_after_syncs) {
      sessions_.erase(it);
    }
  }
  const auto record = read_object(req, res);
  if (!record) return;
  const std::string problem = check_record(*record);
  if (!problem.empty()) return refuse(res, problem);
  const bool created = store_.put_record(member.id, text_member(*record, "local_id"), req.body);
  reply(res, created ? Json{{"ok", true}, {"created", true}} : Json{{"ok", true}});
}

void ArchiveService::member_page(const httplib::Request&, httplib::Response& res) {
  res.set_content(render_member_page(store_.records()), "text/html; charset=utf-8");
}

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
    std::lock_guard lock(mutex_);
    for (const RequestEntry& entry : requests_) {
      requests.push_back(Json{{"method", entry.method},
                              {"path", entry.path},
                              {"user_agent", entry.user_agent},
                              {"accept", entry.accept},
                              {"content_type", entry.content_type},
                              {"cookie", entry.has_session},
                              {"status", entry.status},
                              {"remote_port", entry.remote_port}});
    }
  }
  reply(res, Json{{"requests", requests}});
}

}  // namespace local_archive
