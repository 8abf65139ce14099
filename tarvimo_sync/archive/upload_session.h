// UploadSession: the uploads of one run through one login. An upload that
// meets an expired login (HTTP 401) logs in again with the run's own
// credentials and is repeated; the login is renewed once per expiry, by the
// first upload that meets it, while the others that meet it wait and then
// repeat with the new login. No upload is sent while a renewal runs, and a
// renewal starts only once the uploads in flight have their replies, so that
// every upload knows which login it was sent with: one that meets 401 with a
// login that was renewed since repeats with the new one instead of renewing
// again. When the renewal is refused, or the login that an upload was
// repeated with meets 401 before any upload got through with it, the login is
// lost: that upload and every later one fail as an expired login without
// sending anything.
//
// Thread-safety: upload() may be called from any number of threads at once;
// every other call as well, from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarvimo_sync/archive/archive_client.h"
#include "tarvimo_sync/json_style.h"

namespace tarvimo {

struct UploadOutcome {
  enum class Failure {
    none,        // the service took the photo: `text` is "新增" or "更新"
    photo,       // the service refused this photo, or it could not be sent
    service,     // the service could not be reached or failed on its side
    login_lost,  // the login expired and could not be renewed
  };
  Failure failure = Failure::none;
  std::string text;  // as sync_photo's outcome text ("登录态失效" for login_lost)

  bool ok() const { return failure == Failure::none; }
};

class UploadSession {
 public:
  // `client` must outlive the session; it has logged in (or will, through
  // login()) with `username` and `password`.
  UploadSession(TarvimoClient& client, std::string username, std::string password);
  UploadSession(const UploadSession&) = delete;
  UploadSession& operator=(const UploadSession&) = delete;

  // The run's first login: TarvimoClient::login with the run's credentials.
  Json login();

  // sync_photo, with the renewal described above. Throws Interrupted only.
  UploadOutcome upload(const Json& record);

  // True once after the login was first renewed, for the run's one line.
  bool take_first_renewal();

  // Once the login is lost: the message that ends the run.
  std::optional<std::string> lost() const;

 private:
  struct Sent {
    unsigned login;  // the generation of the login it was sent with
    std::pair<bool, std::string> result;
  };

  // sync_photo once no renewal runs, counted in flight; nothing when the
  // login is lost.
  std::optional<Sent> send(const Json& record);
  // Logs in again unless another upload did since `expired_login`, once the
  // uploads in flight are done; when `repeated` (the upload already met 401
  // with an earlier login) and no upload got through with `expired_login`,
  // the login is lost instead. The failure of a renewal that could not reach
  // the service, or nothing.
  std::optional<UploadOutcome> renew(unsigned expired_login, bool repeated);
  // Ends a renewal: the new login, or none when `renewed` is false.
  void end_renewal(bool renewed);

  TarvimoClient& client_;
  const std::string username_;
  const std::string password_;
  mutable std::mutex mutex_;         // guards the members below
  std::condition_variable changed_;  // in_flight_ or renewing_ changed
  unsigned generation_ = 0;          // renewals so far
  unsigned in_flight_ = 0;           // uploads sent and not yet answered
  bool renewing_ = false;            // a renewal waits or logs in
  bool accepted_ = false;            // an upload got through with the current login
  bool renewal_told_ = false;
  std::optional<std::string> lost_;
};

}  // namespace tarvimo
