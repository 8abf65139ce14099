// Syncer performs one complete run: login, scan and selection against the
// progress file, classification, thumbnails and uploads in batches over a
// pool of upload threads, progress saves, and the report. One Syncer per
// run: construct, call run() once, drop.
//
// Thread-safety: run() executes on its caller's thread. request_stop() and
// interrupt() may be called from any thread at any time after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/run_settings.h"

namespace tarvimo {

// The statistics of one run.
struct Stats {
  long scan = 0;     // "scan": photo paths the scanner produced
  long skip = 0;     // "skip": synced and unchanged photos left out
  long added = 0;    // "new": uploads answered as new (every photo in a dry run)
  long updated = 0;  // "upd": uploads answered as an update
  long failed = 0;   // "fail": photos that failed
};

// Thrown by run() after interrupt(): the run ended where it stood.
class RunInterrupted : public Error {
 public:
  RunInterrupted() : Error("interrupted", "Interrupted") {}
};

class Syncer {
 public:
  // Loads the progress file and makes the run's client; sends nothing.
  explicit Syncer(RunSettings settings);
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Performs the whole run and returns its statistics. Throws Error (with
  // the user-facing message) when a stage fails, RunInterrupted after
  // interrupt().
  Stats run();

  // Ends the batch loop at the next batch boundary; the run then closes
  // normally (save, report). A request made before run() is not lost.
  void request_stop();

  // Ends the run where it stands: no further save, progress line, callback
  // or report. Tasks already handed to the upload threads finish first;
  // then run() throws RunInterrupted.
  void interrupt();

  const std::filesystem::path& state_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo
