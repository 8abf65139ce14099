/*
 * Counts failed attempts in one map under two keys, the user name and the address, and makes
 * further attempts wait longer as failures add up. begin() puts both records to wait_for() and
 * marks the attempt in flight only when neither asks for a wait; finish() must follow such an
 * attempt and no refused one.
 */
#include "tools/local_archive/login_throttle.h"

#include <algorithm>

namespace local_archive {
namespace {

// The prefixes keep a user name that looks like an address from sharing that address's record.
std::string name_key(const std::string& username) { return "u:" + username; }
std::string address_key(const std::string& address) { return "a:" + address; }

}  // namespace

std::optional<std::chrono::milliseconds> LoginThrottle::wait_for(const Record& record,
                                                                 Clock::time_point now) const {
  // Past the free failures attempts run one at a time, so that parallel
  // requests cannot all slip through before the first failure is counted.
  if (record.failures + record.in_flight < FREE_FAILURES) return std::nullopt;
  // With 3 failures and 2 attempts in flight the sum is 5, so one more is told to wait 250 ms.
  if (record.in_flight > 0) return FIRST_WAIT;
  if (now < record.not_before) {
    return std::chrono::ceil<std::chrono::milliseconds>(record.not_before - now);
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> LoginThrottle::begin(const std::string& username,
                                                              const std::string& address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  // Runs before the references below are taken, since erasing their entries would leave them
  // dangling; inserting into a std::map does not.
  if (records_.size() >= MAX_KEYS) forget_idle_keys(now);
  Record& by_name = records_[name_key(username)];
  Record& by_address = records_[address_key(address)];
  const auto name_wait = wait_for(by_name, now);
  const auto address_wait = wait_for(by_address, now);
  if (name_wait || address_wait) {
    return std::max(name_wait.value_or(std::chrono::milliseconds(0)),
                    address_wait.value_or(std::chrono::milliseconds(0)));
  }
  ++by_name.in_flight;
  ++by_address.in_flight;
  return std::nullopt;
}

void LoginThrottle::finish(const std::string& username, const std::string& address,
                           bool succeeded) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  for (const std::string& key : {name_key(username), address_key(address)}) {
    Record& record = records_[key];
    record.in_flight = std::max(0, record.in_flight - 1);
    if (succeeded) {
      // Parallel attempts on this key stay counted, as their own finish() will subtract them.
      record = Record{0, record.in_flight, {}};
    } else {
      record_failure(record, now);
    }
  }
}

void LoginThrottle::record_failure(Record& record, Clock::time_point now) {
  ++record.failures;
  if (record.failures < FREE_FAILURES) return;
  // Failure 5 gives 250 ms, failure 6 gives 500 and failure 10 reaches 8000; the cap of 16 keeps
  // the shift from overflowing.
  const int doublings = std::min(record.failures - FREE_FAILURES, 16);
  const auto wait =
      std::min(std::chrono::milliseconds(FIRST_WAIT.count() << doublings), LONGEST_WAIT);
  record.not_before = now + wait;
}

// Keeps the map bounded under a flood of invented names: keys with nothing to
// enforce go first; if that is not enough, everything not waiting right now.
void LoginThrottle::forget_idle_keys(Clock::time_point now) {
  // Records in flight stay, so that finish() finds the count begin() raised.
  std::erase_if(records_, [](const auto& entry) {
    return entry.second.in_flight == 0 && entry.second.failures < FREE_FAILURES;
  });
  if (records_.size() < MAX_KEYS / 2) return;
  std::erase_if(records_, [now](const auto& entry) {
    return entry.second.in_flight == 0 && entry.second.not_before <= now;
  });
}

}  // namespace local_archive
