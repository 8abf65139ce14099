#include "tarvimo_sync/archive/archive_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/text.h"
#include "tarvimo_sync/version.h"

namespace tarvimo {
namespace {

// Replies are small JSON values; anything bigger is a broken or hostile
// server, refused before it can exhaust memory.
constexpr size_t MAX_REPLY_BYTES = 1024 * 1024;
constexpr int MAX_REDIRECTS = 5;
constexpr int LOGIN_DETAIL_CHARS = 200;
constexpr int OUTCOME_MESSAGE_CHARS = 60;
// How long a transfer waits for its sockets before it looks at the stop
// token again.
constexpr int STOP_POLL_MS = 100;
// Loopback never goes through a proxy, whatever the environment says.
constexpr const char* LOOPBACK_HOSTS = "127.0.0.1,localhost,::1";

// The kinds of failure (see reply_failure_kind) that say the service is
// away or overwhelmed rather than that it refused the photo.
constexpr const char* SERVICE_FAILURE_KINDS[] = {
    "ConnectionError", "ReadTimeout", "RemoteDisconnected", "ReadError", "IncompleteRead"};

constexpr const char* NEW_PHOTO = "新增";
constexpr const char* UPDATED_PHOTO = "更新";
constexpr const char* UNKNOWN_ERROR = "未知错误";
constexpr const char* LOGIN_EXPIRED = "登录态失效";
constexpr const char* THUMB_TOO_LARGE = "缩略图过大";
constexpr const char* WRONG_PASSWORD = "用户名或密码错误";
// Followed by the origin the service pointed to, and "）".
constexpr const char* REDIRECT_REFUSED = "服务器要求把请求转到另一个地址，为保护账号信息已拒绝（";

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

// libcurl calls this at every turn of a transfer (see run_transfer), also
// when no byte moves; a non-zero answer aborts the transfer.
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

HttpError::HttpError(long status, std::string body, std::chrono::seconds retry_after)
    : Error("HTTP " + std::to_string(status), "HTTPError"),
      status_(status),
      body_(std::move(body)),
      retry_after_(retry_after) {}

bool is_service_failure(const std::string& outcome) {
  for (const char* kind : SERVICE_FAILURE_KINDS) {
    if (outcome.starts_with(std::string(kind) + ": ")) return true;
  }
  return outcome.size() == 8 && outcome.starts_with("HTTP 5");
}

namespace {

// One easy handle with what this client knows of it. A handle runs one
// request at a time, on the thread that leased it, in its own multi handle,
// which keeps the handle's connections between requests.
struct Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  uint64_t cookie_version = 0;               // the jar's version the handle was last seeded from
  std::set<std::string> cookies_after_seed;  // the handle's cookie lines right then
};

// The client's cookies, kept apart from every handle: a handle is seeded
// from the jar before its request and gives back what the reply changed.
// Thread-safe.
class CookieJar {
 public:
  // Gives `handle` the jar's cookies unless it holds them already.
  void seed(Handle& handle) {
    {
      std::lock_guard lock(mutex_);
      if (handle.cookie_version == version_) return;
      curl_easy_setopt(handle.curl, CURLOPT_COOKIELIST, "ALL");
      for (const auto& [key, line] : cookies_) {
        curl_easy_setopt(handle.curl, CURLOPT_COOKIELIST, line.c_str());
      }
      handle.cookie_version = version_;
    }
    handle.cookies_after_seed = cookie_lines(handle.curl);
  }

  // Takes into the jar the cookies that the handle's replies set, changed
  // or removed since its seeding. Two replies that change different
  // cookies at once both reach the jar.
  void take_changes(Handle& handle) {
    std::set<std::string> now = cookie_lines(handle.curl);
    if (now == handle.cookies_after_seed) return;
    std::lock_guard lock(mutex_);
    for (const std::string& line : handle.cookies_after_seed) {
      if (now.count(line)) continue;
      const auto held = cookies_.find(cookie_key(line));
      if (held != cookies_.end() && held->second == line) cookies_.erase(held);
    }
    for (const std::string& line : now) {
      if (!handle.cookies_after_seed.count(line)) cookies_[cookie_key(line)] = line;
    }
    ++version_;
    handle.cookies_after_seed = std::move(now);
  }

 private:
  // The handle's cookies as Netscape cookie-file lines.
  static std::set<std::string> cookie_lines(CURL* curl) {
    std::set<std::string> lines;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
    for (const curl_slist* item = list; item != nullptr; item = item->next) {
      lines.emplace(item->data);
    }
    curl_slist_free_all(list);
    return lines;
  }

  // Domain, path and name: what makes a cookie the same cookie.
  static std::string cookie_key(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    if (fields.size() < 6) return line;
    std::string domain = fields[0];
    if (domain.starts_with(HTTP_ONLY_PREFIX)) domain.erase(0, std::strlen(HTTP_ONLY_PREFIX));
    return domain + '\t' + fields[2] + '\t' + fields[5];
  }

  static constexpr const char* HTTP_ONLY_PREFIX = "#HttpOnly_";

  std::mutex mutex_;
  uint64_t version_ = 0;
  std::map<std::string, std::string> cookies_;  // cookie_key -> line
};

// What one transfer left behind.
struct Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string redirect_url;  // Location of a redirect, made absolute
  curl_off_t pretransfer = 0;
  curl_off_t uploaded = 0;
  ReplySink reply;
  std::string reason;  // libcurl's own words when code is not CURLE_OK
  curl_off_t retry_after = 0;
};

// scheme://host:port, lower-cased, with the scheme's default port filled
// in; nullopt when `url` does not parse.
std::optional<std::string> origin_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = to_lower(scheme) + "://" + to_lower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Connections and cookies. libcurl lets an easy handle be used by one
// thread at a time and lets threads that run at once share only name
// lookups and TLS sessions (through a share handle with lock callbacks);
// sharing connections or cookies between them is not supported. So each
// request runs on an easy handle leased for its duration, with that
// handle's own connection cache, and the cookies live in the client's
// CookieJar, seeded into a handle before its request and taken back after.
// Handles go back to an idle list, so an upload thread finds a handle with
// its connection still open (keep-alive) and its cookies current. One
// handle per upload thread rather than one multi handle on a network
// thread: the photo tasks already wait for their upload on threads of
// their own, so a request stays one blocking call on the caller's thread,
// and anything that watches a transfer (time-outs, an abort) sits on the
// one handle that runs it.
struct TarvimoClient::Impl {
  Impl(std::string base_address, int timeout_seconds, const StopToken* stop);
  ~Impl();

  // One request; the reply's JSON value, or ConnectionError / HttpError /
  // Error as the class comment of each tells. Redirects are followed within
  // the base's origin only.
  Json request(const std::string& path, const std::string* body);
  Handle acquire();
  void release(Handle handle);
  void set_up(CURL* curl);
  Transfer perform(Handle& handle, const std::string& url, const std::string* body);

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

  // Name lookups and TLS sessions only: what libcurl allows threads that
  // run at once to share.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  CookieJar cookies;

  std::mutex pool_mutex;
  std::vector<Handle> idle;  // handles between requests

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
  // vcpkg builds libcurl with ENABLE_UNICODE: on Windows too it takes file
  // names as UTF-8.
  ca_bundle = platform::environment_variable("TARVIMO_CA_BUNDLE").value_or("");
  std::optional<std::string> env_no_proxy = platform::environment_variable("no_proxy");
  if (!env_no_proxy) env_no_proxy = platform::environment_variable("NO_PROXY");
  no_proxy = env_no_proxy && !env_no_proxy->empty() ? *env_no_proxy + "," + LOOPBACK_HOSTS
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
  for (const curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
}

TarvimoClient::Impl::~Impl() {
  // Easy handles must leave the share before it can be cleaned up.
  for (const Handle& handle : idle) {
    curl_multi_cleanup(handle.multi);
    curl_easy_cleanup(handle.curl);
  }
  curl_share_cleanup(share);
  curl_slist_free_all(get_headers);
  curl_slist_free_all(post_headers);
}

Handle TarvimoClient::Impl::acquire() {
  {
    std::lock_guard lock(pool_mutex);
    if (!idle.empty()) {
      Handle handle = std::move(idle.back());
      idle.pop_back();
      return handle;
    }
  }
  Handle handle;
  handle.curl = curl_easy_init();
  handle.multi = curl_multi_init();
  if (handle.curl == nullptr || handle.multi == nullptr) {
    curl_multi_cleanup(handle.multi);
    curl_easy_cleanup(handle.curl);
    throw Error("libcurl could not make a request", "MemoryError");
  }
  set_up(handle.curl);
  return handle;
}

void TarvimoClient::Impl::release(Handle handle) {
  std::lock_guard lock(pool_mutex);
  idle.push_back(std::move(handle));
}

// The options every request of this client shares. A handle keeps them
// between requests: curl_easy_reset would also drop the cookie engine, and
// turning it on again on every request makes libcurl leak a little.
void TarvimoClient::Impl::set_up(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  // Without a cookie file name the handle neither sends nor stores cookies;
  // "" turns the cookie engine on without reading a file.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The time-out bounds connecting (TLS handshake included) and each wait
  // for data, not the whole exchange: a slow upload of a big body is fine
  // as long as bytes keep moving.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by request() itself, which looks at the origin
  // first: libcurl would re-send a login body to any host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
  if (platform::use_native_ca_store()) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_reply);
  abort_on_stop(curl, stop);
}

namespace {

// Runs the request set up on `handle` to its end. curl_easy_perform would
// look at the stop token only about once a second while no byte moves (a
// slow service); this loop wakes every STOP_POLL_MS, and each turn calls the
// progress callback.
CURLcode run_transfer(Handle& handle) {
  if (curl_multi_add_handle(handle.multi, handle.curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode code = CURLE_OK;
  int running = 1;
  while (running > 0) {
    // The multi interface fails only when memory runs out.
    if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running > 0) curl_multi_poll(handle.multi, nullptr, 0, STOP_POLL_MS, nullptr);
  }
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(handle.multi, &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(handle.multi, handle.curl);
  return code;
}

}  // namespace

Transfer TarvimoClient::Impl::perform(Handle& handle, const std::string& url,
                                      const std::string* body) {
  CURL* curl = handle.curl;
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.reply);
  if (body == nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, get_headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post_headers);
  }
  cookies.seed(handle);
  transfer.code = run_transfer(handle);
  cookies.take_changes(handle);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &transfer.pretransfer);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &transfer.uploaded);
  // libcurl reads both forms of the header, seconds and an HTTP date.
  curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &transfer.retry_after);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    transfer.redirect_url = location;
  }
  if (transfer.code != CURLE_OK) {
    transfer.reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(transfer.code);
  }
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  return transfer;
}

Json TarvimoClient::Impl::request(const std::string& path, const std::string* body) {
  if (stop != nullptr) stop->throw_if_requested();
  Handle handle = acquire();
  std::string url = base + path;
  Transfer transfer;
  try {
    for (int redirects = 0;; ++redirects) {
      transfer = perform(handle, url, body);
      if (transfer.code != CURLE_OK || !is_redirect(transfer.status) ||
          transfer.redirect_url.empty()) {
        break;
      }
      const auto target = origin_of(transfer.redirect_url);
      if (!target || target != origin_of(url)) {
        throw Error(std::string(REDIRECT_REFUSED) + cut_chars(target.value_or("?"), 60) + "）",
                    "RedirectRefused");
      }
      if (redirects == MAX_REDIRECTS) throw Error("too many redirects", "TooManyRedirects");
      // As browsers do: 303, and 301 and 302 after a POST, fetch the new
      // address with GET; 307 and 308 repeat the request as it was.
      if (transfer.status <= 303) body = nullptr;
      url = transfer.redirect_url;
    }
  } catch (...) {
    release(std::move(handle));
    throw;
  }
  release(std::move(handle));

  if (transfer.code == CURLE_ABORTED_BY_CALLBACK && stop != nullptr && stop->requested()) {
    throw Interrupted();
  }
  if (transfer.code != CURLE_OK) {
    const CURLcode code = transfer.code;
    // A time-out before the request was fully out (connecting, handshake,
    // sending the body) means the service never got it.
    const bool unsent_timeout =
        code == CURLE_OPERATION_TIMEDOUT &&
        (transfer.pretransfer == 0 ||
         (body != nullptr && transfer.uploaded < static_cast<curl_off_t>(body->size())));
    if (is_not_sent(code) || unsent_timeout) {
      throw ConnectionError(transfer.reason, "ConnectionError");
    }
    throw Error(transfer.reply.too_large ? "reply larger than 1 MiB" : transfer.reason,
                reply_failure_kind(code, transfer.reply.too_large));
  }
  if (transfer.status < 200 || transfer.status > 299) {
    throw HttpError(transfer.status, std::move(transfer.reply.body),
                    std::chrono::seconds(std::max<curl_off_t>(transfer.retry_after, 0)));
  }
  return decode_reply(transfer.reply.body);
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
    throw LoginRefused("登录失败（HTTP " + std::to_string(e.status()) + "）：" +
                           cut_chars(drop_invalid_utf8(e.body()), LOGIN_DETAIL_CHARS),
                       e.status());
  } catch (const ConnectionError& e) {
    throw ConnectionError(std::string("连不上Tarvimo服务器：") + e.what() +
                              "\n请检查网络，或确认地址 " + impl_->base + " 正确",
                          "ConnectionError");
  }
  require_object(reply);
  if (!is_truthy(member(reply, "ok"))) {
    throw LoginRefused("登录失败：" + error_text(reply, WRONG_PASSWORD), 0);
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
    std::chrono::milliseconds wait(1500 * n);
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
      // The service says when it can take the photo; sooner would only be
      // refused again.
      if (e.status() == 429 || e.status() == 503) {
        wait =
            std::max<std::chrono::milliseconds>(wait, std::min(e.retry_after(), MAX_RETRY_AFTER));
      }
    } catch (const std::exception& e) {
      outcome = error_kind(e) + ": " + cut_chars(e.what(), OUTCOME_MESSAGE_CHARS);
    }
    impl_->sleeper(wait);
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
