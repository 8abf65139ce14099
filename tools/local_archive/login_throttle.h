// Slows down password guessing: failures are counted per user name and per
// client address; after FREE_FAILURES of them each further attempt on that
// name or from that address must wait 250 ms x 2^(failures - FREE_FAILURES),
// at most 8 s, and is refused while the wait runs. A success clears the name
// and the address. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace local_archive {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int FREE_FAILURES = 5;
  static constexpr std::chrono::milliseconds FIRST_WAIT{250};
  static constexpr std::chrono::milliseconds LONGEST_WAIT{8000};
  // Keys remembered at most; beyond it the ones not under a wait are forgotten.
  static constexpr size_t MAX_KEYS = 10000;

  // Starts an attempt. Nothing when it may go on (then finish() must follow),
  // else how long the caller should wait before trying again.
  std::optional<std::chrono::milliseconds> begin(const std::string& username,
                                                 const std::string& address);
  void finish(const std::string& username, const std::string& address, bool succeeded);

 private:
  struct Record {
    int failures = 0;
    int in_flight = 0;  // attempts begun and not finished
    Clock::time_point not_before{};
  };

  std::optional<std::chrono::milliseconds> wait_for(const Record& record,
                                                    Clock::time_point now) const;
  void record_failure(Record& record, Clock::time_point now);
  void forget_idle_keys(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Record> records_;  // "u:<name>" and "a:<address>"
};

}  // namespace local_archive
