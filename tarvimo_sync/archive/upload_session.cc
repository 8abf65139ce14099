#include "tarvimo_sync/archive/upload_session.h"

#include <utility>

#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/text.h"

namespace tarvimo {
namespace {

constexpr const char* LOGIN_EXPIRED = "登录态失效";
constexpr const char* REFUSED_AFTER_RENEWAL =
    "登录已过期，重新登录后服务器仍不接受，请稍后重新运行同步器";
constexpr size_t REASON_CHARS = 60;

UploadOutcome outcome_of(bool ok, std::string text) {
  if (ok) return {UploadOutcome::Failure::none, std::move(text)};
  if (text == LOGIN_EXPIRED) return {UploadOutcome::Failure::login_lost, std::move(text)};
  const bool service = is_service_failure(text);
  return {service ? UploadOutcome::Failure::service : UploadOutcome::Failure::photo,
          std::move(text)};
}

UploadOutcome login_lost() { return {UploadOutcome::Failure::login_lost, LOGIN_EXPIRED}; }

bool expired(const std::pair<bool, std::string>& result) {
  return !result.first && result.second == LOGIN_EXPIRED;
}

// A failure's kind and the first line of its message, as sync_photo words
// the failures it retries.
std::string reason_of(const std::exception& e) {
  const std::string message = e.what();
  return error_kind(e) + ": " + cut_chars(message.substr(0, message.find('\n')), REASON_CHARS);
}

}  // namespace

UploadSession::UploadSession(TarvimoClient& client, std::string username, std::string password)
    : client_(client), username_(std::move(username)), password_(std::move(password)) {}

Json UploadSession::login() { return client_.login(username_, password_); }

UploadOutcome UploadSession::upload(const Json& record) {
  // Each round repeats the upload with a newer login than the one before:
  // renew() returns nothing only once another login took over or the login
  // is lost.
  for (bool repeated = false;; repeated = true) {
    const std::optional<Sent> sent = send(record);
    if (!sent) return login_lost();
    if (!expired(sent->result)) return outcome_of(sent->result.first, sent->result.second);
    if (auto unreachable = renew(sent->login, repeated)) return *unreachable;
  }
}

std::optional<UploadSession::Sent> UploadSession::send(const Json& record) {
  unsigned login = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !renewing_; });
    if (lost_) return std::nullopt;
    login = generation_;
    ++in_flight_;
  }
  const auto done = [this](bool got_through) {
    std::lock_guard lock(mutex_);
    accepted_ = accepted_ || got_through;
    if (--in_flight_ == 0) changed_.notify_all();
  };
  std::pair<bool, std::string> result;
  try {
    result = client_.sync_photo(record);
  } catch (...) {
    done(false);
    throw;
  }
  done(result.first);
  return Sent{login, std::move(result)};
}

std::optional<UploadOutcome> UploadSession::renew(unsigned expired_login, bool repeated) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !renewing_; });
    if (lost_ || generation_ != expired_login) return std::nullopt;
    // From here no upload is sent; those in flight were sent with
    // `expired_login` and must have their replies before the cookie changes.
    renewing_ = true;
    changed_.wait(lock, [this] { return in_flight_ == 0; });
    if (repeated && !accepted_) {
      // The service turned down the new login at once, not after a while.
      lost_ = REFUSED_AFTER_RENEWAL;
      renewing_ = false;
      changed_.notify_all();
      return std::nullopt;
    }
  }
  try {
    client_.login(username_, password_);
  } catch (const Interrupted&) {
    end_renewal(false);
    throw;
  } catch (const LoginRefused& e) {
    // A service failing on its side has not refused the account.
    if (e.status() >= 500) {
      end_renewal(false);
      return UploadOutcome{UploadOutcome::Failure::service, "HTTP " + std::to_string(e.status())};
    }
    {
      std::lock_guard lock(mutex_);
      lost_ = e.what();
    }
    end_renewal(false);
    return std::nullopt;
  } catch (const std::exception& e) {
    // Connection failures, time-outs, replies that are not JSON: the
    // service is away, and the next upload that meets 401 tries again.
    end_renewal(false);
    return UploadOutcome{UploadOutcome::Failure::service, reason_of(e)};
  } catch (...) {
    end_renewal(false);
    throw;
  }
  end_renewal(true);
  return std::nullopt;
}

void UploadSession::end_renewal(bool renewed) {
  std::lock_guard lock(mutex_);
  if (renewed) {
    ++generation_;
    accepted_ = false;
  }
  renewing_ = false;
  changed_.notify_all();
}

bool UploadSession::take_first_renewal() {
  std::lock_guard lock(mutex_);
  if (generation_ == 0 || renewal_told_) return false;
  renewal_told_ = true;
  return true;
}

std::optional<std::string> UploadSession::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

}  // namespace tarvimo
