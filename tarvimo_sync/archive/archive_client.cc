#include "tarvimo_sync/archive/archive_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/version.h"

namespace tarvimo {
namespace {

// Replies are small JSON values; anything bigger is a broken or hostile
// server, refused before it can exhaust memory.
constexpr size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
constexpr int MAX_REDIRECTS = 5;
constexpr int LOGIN_DETAIL_CHARS = 200;
constexpr int OUTCOME_MESSAGE_CHARS = 60;
// Loopback never goes through a proxy, whatever the environment says.
constexpr const char* LOOPBACK_HOSTS = "127.0.0.1,localhost,::1";

constexpr const char* NEW_PHOTO = "新增";
constexpr const char* UPDATED_PHOTO = "更新";
constexpr const char* UNKNOWN_ERROR = "未知错误";
constexpr const char* LOGIN_EXPIRED = "登录态失效";
constexpr const char* THUMB_TOO_LARGE = "缩略图过大";
constexpr const char* WRONG_PASSWORD = "用户名或密码错误";

std::once_flag curl_initialised;

// curl_global_init is not thread-safe; every client passes through here
// before any of its threads touches libcurl.
void init_curl() {
  std::call_once(curl_initialised, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw Error("libcurl could not be initialised", "ConnectionError");
    }
  });
}

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool is_https(const std::string& address) {
  return address.size() >= 8 && to_lower(address.substr(0, 8)) == "https://";
}

struct ReplySink {
  std::string body;
  bool too_large = false;
};

size_t collect_reply(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<ReplySink*>(userdata);
  const size_t bytes = size * count;
  if (sink->body.size() + bytes > MAX_REPLY_BYTES) {
    sink->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

// The kind name of a failure after the request went out.
std::string reply_failure_kind(CURLcode code, bool too_large) {
  if (too_large) return "ReplyTooLarge";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "ReadTimeout";
    case CURLE_GOT_NOTHING:
      return "RemoteDisconnected";
    case CURLE_RECV_ERROR:
      return "ReadError";
    case CURLE_PARTIAL_FILE:
      return "IncompleteRead";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "ProtocolError";
    case CURLE_TOO_MANY_REDIRECTS:
      return "TooManyRedirects";
    case CURLE_BAD_CONTENT_ENCODING:
      return "ContentDecodingError";
    default:
      return "RequestError";
  }
}

// Failures before the request reached the service: name lookup, connecting,
// the TLS handshake, or a refused address.
bool is_not_sent(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

// libcurl calls this while a transfer waits, also when no byte moves (about
// once a second then); a non-zero answer aborts the transfer.
int abort_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopToken*>(stop)->requested() ? 1 : 0;
}

// Every transfer of `curl` ends soon after `stop` is set.
void abort_on_stop(CURL* curl, const StopToken* stop) {
  if (stop == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopped);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

// The "error" member as text, or `fallback` when it is missing or not true.
std::string error_text(const Json& reply, const char* fallback) {
  const auto it = reply.find("error");
  const Json* error = it == reply.end() ? nullptr : &*it;
  if (!is_truthy(error)) return fallback;
  return error->is_string() ? error->get<std::string>() : dump_compact(*error);
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json decode_reply(const std::string& body) {
  if (!is_valid_utf8(body)) throw Error("reply is not valid UTF-8", "UnicodeDecodeError");
  try {
    return parse_json(body);
  } catch (const std::exception& e) {
    throw Error(e.what(), "JSONDecodeError");
  }
}

void require_object(const Json& reply) {
  if (!reply.is_object()) throw Error("reply is not a JSON object", "UnexpectedReply");
}

}  // namespace

HttpError::HttpError(long status, std::string body)
    : Error("HTTP " + std::to_string(status), "HTTPError"),
      status_(status),
      body_(std::move(body)) {}

struct TarvimoClient::Impl {
  Impl(std::string base_address, int timeout_seconds, const StopToken* stop);
  ~Impl();

  // One request; the reply's JSON value, or ConnectionError / HttpError /
  // Error as the class comment of each tells.
  Json request(const std::string& path, const std::string* body);
  CURL* acquire();
  void release(CURL* curl);
  void set_up(CURL* curl);
  void configure(CURL* curl, const std::string& url, const std::string* body, ReplySink& sink,
                 char* error_buffer);

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].unlock();
  }

  const std::string base;
  const long timeout;
  const StopToken* const stop;
  std::string ca_bundle;
  std::string no_proxy;
  curl_slist* get_headers = nullptr;
  curl_slist* post_headers = nullptr;

  // Cookies, name lookups, TLS sessions and connections are shared by every
  // request of this client, whichever thread makes it.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mutex;
  std::vector<CURL*> idle;  // easy handles between requests

  mutable std::mutex user_mutex;
  std::optional<Json> user;

  // A retry wait ends early when the stop token is set.
  Sleeper sleeper = [this](std::chrono::milliseconds wait) {
    if (stop != nullptr) {
      stop->wait_for(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  };
};

TarvimoClient::Impl::Impl(std::string base_address, int timeout_seconds, const StopToken* stop)
    : base(without_trailing_slashes(std::move(base_address))),
      timeout(timeout_seconds),
      stop(stop) {
  init_curl();
  if (const char* bundle = std::getenv("TARVIMO_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
    ca_bundle = bundle;
  }
  const char* env_no_proxy = std::getenv("no_proxy");
  if (env_no_proxy == nullptr) env_no_proxy = std::getenv("NO_PROXY");
  no_proxy = env_no_proxy != nullptr && *env_no_proxy != '\0'
                 ? std::string(env_no_proxy) + "," + LOOPBACK_HOSTS
                 : LOOPBACK_HOSTS;

  const std::string user_agent = std::string("User-Agent: TarvimoSync/") + VERSION + " (Windows)";
  for (curl_slist** list : {&get_headers, &post_headers}) {
    *list = curl_slist_append(*list, user_agent.c_str());
    *list = curl_slist_append(*list, "Accept: application/json");
    // Bodies are sent whole at once; waiting for "100 Continue" only adds a
    // round trip (or a second with servers that never send it).
    *list = curl_slist_append(*list, "Expect:");
  }
  post_headers = curl_slist_append(post_headers, "Content-Type: application/json; charset=utf-8");

  share = curl_share_init();
  if (share == nullptr || get_headers == nullptr || post_headers == nullptr) {
    curl_share_cleanup(share);
    curl_slist_free_all(get_headers);
    curl_slist_free_all(post_headers);
    throw Error("libcurl could not be set up", "MemoryError");
  }
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  for (const curl_lock_data data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS,
                                    CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
}

TarvimoClient::Impl::~Impl() {
  // Easy handles must leave the share before it can be cleaned up.
  for (CURL* curl : idle) curl_easy_cleanup(curl);
  curl_share_cleanup(share);
  curl_slist_free_all(get_headers);
  curl_slist_free_all(post_headers);
}

CURL* TarvimoClient::Impl::acquire() {
  {
    std::lock_guard lock(pool_mutex);
    if (!idle.empty()) {
      CURL* curl = idle.back();
      idle.pop_back();
      return curl;
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw Error("libcurl could not make a request", "MemoryError");
  set_up(curl);
  return curl;
}

void TarvimoClient::Impl::release(CURL* curl) {
  std::lock_guard lock(pool_mutex);
  idle.push_back(curl);
}

// The options every request of this client shares. A handle keeps them
// between requests: curl_easy_reset would also drop the cookie engine, and
// turning it on again on every request makes libcurl leak a little.
void TarvimoClient::Impl::set_up(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  // Without a cookie file name the handle neither sends nor stores the
  // shared cookies; "" turns the cookie engine on without reading a file.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The time-out bounds connecting (TLS handshake included) and each wait
  // for data, not the whole exchange: a slow upload of a big body is fine
  // as long as bytes keep moving.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  // A redirect never takes an HTTPS client (and its cookies) down to HTTP.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(base) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_reply);
  abort_on_stop(curl, stop);
}

void TarvimoClient::Impl::configure(CURL* curl, const std::string& url, const std::string* body,
                                    ReplySink& sink, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (body == nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, get_headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post_headers);
  }
}

Json TarvimoClient::Impl::request(const std::string& path, const std::string* body) {
  if (stop != nullptr) stop->throw_if_requested();
  CURL* curl = acquire();
  ReplySink sink;
  char error_buffer[CURL_ERROR_SIZE] = "";
  const std::string url = base + path;
  configure(curl, url, body, sink, error_buffer);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_off_t pretransfer = 0;
  curl_off_t uploaded = 0;
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  release(curl);

  if (code == CURLE_ABORTED_BY_CALLBACK && stop != nullptr && stop->requested()) {
    throw Interrupted();
  }
  if (code != CURLE_OK) {
    const std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // A time-out before the request was fully out (connecting, handshake,
    // sending the body) means the service never got it.
    const bool unsent_timeout =
        code == CURLE_OPERATION_TIMEDOUT &&
        (pretransfer == 0 || (body != nullptr && uploaded < static_cast<curl_off_t>(body->size())));
    // A redirect to a forbidden protocol (HTTPS down to HTTP) comes after
    // the service got the request, so it is no connection failure.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) throw Error(reason, "RedirectRefused");
    if (is_not_sent(code) || unsent_timeout) throw ConnectionError(reason, "ConnectionError");
    throw Error(sink.too_large ? "reply larger than 16 MiB" : reason,
                reply_failure_kind(code, sink.too_large));
  }
  if (status < 200 || status > 299) throw HttpError(status, std::move(sink.body));
  return decode_reply(sink.body);
}

TarvimoClient::TarvimoClient(std::string base, int timeout_seconds, const StopToken* stop)
    : impl_(std::make_unique<Impl>(std::move(base), timeout_seconds, stop)) {}

TarvimoClient::~TarvimoClient() = default;

const std::string& TarvimoClient::base() const { return impl_->base; }

Json TarvimoClient::_post(const std::string& path, const Json& value) {
  const std::string body = dump_compact(value);
  return impl_->request(path, &body);
}

Json TarvimoClient::_get(const std::string& path) { return impl_->request(path, nullptr); }

Json TarvimoClient::login(const std::string& username, const std::string& password) {
  Json reply;
  try {
    reply = _post("/api/login", Json{{"username", username}, {"password", password}});
  } catch (const HttpError& e) {
    throw Error("登录失败（HTTP " + std::to_string(e.status()) + "）：" +
                    cut_chars(drop_invalid_utf8(e.body()), LOGIN_DETAIL_CHARS),
                "LoginError");
  } catch (const ConnectionError& e) {
    throw ConnectionError(std::string("连不上Tarvimo服务器：") + e.what() +
                              "\n请检查网络，或确认地址 " + impl_->base + " 正确",
                          "ConnectionError");
  }
  require_object(reply);
  if (!is_truthy(member(reply, "ok"))) {
    throw Error("登录失败：" + error_text(reply, WRONG_PASSWORD), "LoginError");
  }
  const Json* user = member(reply, "user");
  Json user_map = user != nullptr && user->is_object() ? *user : Json::object();
  std::lock_guard lock(impl_->user_mutex);
  impl_->user = user_map;
  return user_map;
}

Json TarvimoClient::register_user(const std::string& username, const std::string& password,
                                  const std::string& nickname) {
  return _post("/api/register", Json{{"username", username},
                                     {"password", password},
                                     {"nickname", nickname.empty() ? username : nickname}});
}

Json TarvimoClient::columns() { return _get("/photo/columns"); }

std::pair<bool, std::string> TarvimoClient::sync_photo(const Json& record, int attempts) {
  std::string outcome;
  for (int n = 1; n <= attempts; ++n) {
    try {
      const Json reply = _post("/photo/sync", record);
      require_object(reply);
      if (is_truthy(member(reply, "ok"))) {
        return {true, is_truthy(member(reply, "created")) ? NEW_PHOTO : UPDATED_PHOTO};
      }
      outcome = error_text(reply, UNKNOWN_ERROR);
      // The service refuses such a record whatever the attempt.
      if (outcome.find("缩略图") != std::string::npos ||
          outcome.find("参数") != std::string::npos) {
        return {false, outcome};
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const HttpError& e) {
      if (e.status() == 401) return {false, LOGIN_EXPIRED};
      if (e.status() == 413) return {false, THUMB_TOO_LARGE};
      outcome = "HTTP " + std::to_string(e.status());
    } catch (const std::exception& e) {
      outcome = error_kind(e) + ": " + cut_chars(e.what(), OUTCOME_MESSAGE_CHARS);
    }
    impl_->sleeper(std::chrono::milliseconds(1500 * n));
    if (impl_->stop != nullptr) impl_->stop->throw_if_requested();
  }
  return {false, outcome};
}

std::optional<Json> TarvimoClient::user() const {
  std::lock_guard lock(impl_->user_mutex);
  return impl_->user;
}

void TarvimoClient::set_sleeper(Sleeper sleeper) { impl_->sleeper = std::move(sleeper); }

}  // namespace tarvimo
