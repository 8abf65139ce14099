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
  if (lost()) return login_lost();
  const unsigned seen = generation();
  const auto first = client_.sync_photo(record);
  if (!expired(first)) return outcome_of(first.first, first.second);
  if (auto unreachable = renew(seen)) return *unreachable;
  if (lost()) return login_lost();
  const auto repeated = client_.sync_photo(record);
  if (!expired(repeated)) return outcome_of(repeated.first, repeated.second);
  std::lock_guard lock(mutex_);
  if (!lost_) lost_ = REFUSED_AFTER_RENEWAL;
  return login_lost();
}

std::optional<UploadOutcome> UploadSession::renew(unsigned expired_generation) {
  std::lock_guard one_login(renewal_);
  {
    std::lock_guard lock(mutex_);
    if (lost_ || generation_ != expired_generation) return std::nullopt;
  }
  try {
    client_.login(username_, password_);
  } catch (const Interrupted&) {
    throw;
  } catch (const LoginRefused& e) {
    // A service failing on its side has not refused the account.
    if (e.status() >= 500) {
      return UploadOutcome{UploadOutcome::Failure::service, "HTTP " + std::to_string(e.status())};
    }
    std::lock_guard lock(mutex_);
    lost_ = e.what();
    return std::nullopt;
  } catch (const std::exception& e) {
    // Connection failures, time-outs, replies that are not JSON: the
    // service is away, and the next upload that meets 401 tries again.
    return UploadOutcome{UploadOutcome::Failure::service, reason_of(e)};
  }
  std::lock_guard lock(mutex_);
  ++generation_;
  return std::nullopt;
}

unsigned UploadSession::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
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
