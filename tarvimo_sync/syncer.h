// Syncer performs one complete run: login, scan and selection against the
// progress file, classification, thumbnails and uploads in batches over a
// pool of upload threads, progress saves, and the report. One Syncer per
// run: construct, call run() once, drop.
//
// Thread-safety: run() executes on its caller's thread. request_stop() and
// interrupt() may be called from any thread at any time after construction;
// the stop token handed to the constructor may be set from any thread at
// any time, also while the Syncer is being constructed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/run_settings.h"
#include "tarvimo_sync/stop_token.h"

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
using RunInterrupted = Interrupted;

// At most this many upload threads, whatever "workers" asks for.
inline constexpr long MAX_UPLOAD_THREADS = 64;

// The progress file a run with `settings` uses: "state_file", or the
// program directory's STATE_FILE.
std::filesystem::path state_path_of(const RunSettings& settings);

class Syncer {
 public:
  // Claims the progress file for the whole life of the Syncer (one run per
  // file), loads it and makes the run's client; sends nothing. `stop` is
  // the run's interrupt: set, it ends the loading (RunInterrupted) or the
  // run where it stands, as interrupt() does; null gives the Syncer its own.
  // `claimed`, when given, is a claim of the progress file at
  // state_path_of(settings) that the caller holds across several runs (a
  // watching session, which no other process may interleave); the Syncer
  // then claims nothing itself. Throws Error with the user-facing message
  // when another run holds the progress file, it is not a regular file,
  // cannot be read, or its folder does not take new files; ExcludePatternError
  // for an exclude pattern that cannot be used.
  explicit Syncer(RunSettings settings, std::shared_ptr<StopToken> stop = nullptr,
                  std::shared_ptr<const ClaimedProgressFile> claimed = nullptr);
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

  // Ends the run where it stands, within about a second: no further save,
  // progress line, callback or report, no new request or retry. A save in
  // progress completes, and tasks already handed to the upload threads end
  // (their requests aborted) before run() throws RunInterrupted.
  void interrupt();

  const std::filesystem::path& state_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo
