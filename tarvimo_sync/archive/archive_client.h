// TarvimoClient: the system's only link to the Tarvimo archive service, an
// HTTPS/JSON client with its own in-memory cookie store. One client may be
// used from several threads at once (sync_photo); login runs before them.
// Certificates are always verified; the environment variable
// TARVIMO_CA_BUNDLE, read at construction, names a CA file to trust instead
// of the system's store (tests, inspecting proxies).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"

namespace tarvimo {

class StopToken;

// The request was not sent (name lookup, connect, TLS, sending the body).
class ConnectionError : public Error {
 public:
  using Error::Error;
};

// A final status outside 200-299; the reply body stays readable.
class HttpError : public Error {
 public:
  HttpError(long status, std::string body, std::chrono::seconds retry_after = {});
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  // The reply's Retry-After (seconds or an HTTP date), 0 when it had none.
  std::chrono::seconds retry_after() const { return retry_after_; }

 private:
  long status_;
  std::string body_;
  std::chrono::seconds retry_after_;
};

// A login the service answered and refused: "ok" not true, or an HTTP
// failure status (0 for the former).
class LoginRefused : public Error {
 public:
  LoginRefused(const std::string& message, long status)
      : Error(message, "LoginError"), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The longest wait that a Retry-After makes a sync attempt take.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{60};

// Whether an outcome text of sync_photo says the service could not be
// reached or failed on its side: the request not sent, no reply in time,
// the connection dropped (before or during the reply), or a 5xx status. Any other failure is the
// photo's own.
bool is_service_failure(const std::string& outcome);

class TarvimoClient {
 public:
  // Waits between sync attempts go through this; tests swap it.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Trailing "/" of `base` are dropped; nothing is sent yet. The time-out
  // bounds connecting and each wait for data, not the whole exchange. Once
  // `stop` (which must outlive the client) is set, every request in flight
  // is aborted within about a second, no request or retry wait starts, and
  // the calls below throw Interrupted instead of their usual outcome.
  explicit TarvimoClient(std::string base = DEFAULT_API, int timeout_seconds = 30,
                         const StopToken* stop = nullptr);
  ~TarvimoClient();
  TarvimoClient(const TarvimoClient&) = delete;
  TarvimoClient& operator=(const TarvimoClient&) = delete;

  const std::string& base() const;

  // The user map ("id", "username", "nickname"); throws Error with the
  // user-facing message when the login fails (ConnectionError when the
  // service cannot be reached, LoginRefused when it said no). The login cookie then rides on every
  // later request of this client.
  Json login(const std::string& username, const std::string& password);
  // The service's reply unchanged; failures are passed on as exceptions
  // (ConnectionError, HttpError, or Error for a reply that is not UTF-8 JSON).
  Json register_user(const std::string& username, const std::string& password,
                     const std::string& nickname = "");
  Json columns();
  // (true, "新增"/"更新") or (false, outcome text). Never throws, but for
  // Interrupted. Failed attempts are followed by a wait of 1.5 s × attempt
  // number, or the longer wait a 429 or 503 asks for in Retry-After (at
  // most MAX_RETRY_AFTER).
  std::pair<bool, std::string> sync_photo(const Json& record, int attempts = 3);

  // The user map of the last successful login.
  std::optional<Json> user() const;

  // Not to be called while sync_photo runs.
  void set_sleeper(Sleeper sleeper);

 private:
  // One request: the reply's JSON value when the status is 2xx and the body
  // is UTF-8 JSON; throws ConnectionError, HttpError or Error otherwise.
  Json _post(const std::string& path, const Json& value);
  Json _get(const std::string& path);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo
