/*
 * Runs one sync after another, waiting between them for the trigger's reason to start the next.
 * run_once turns the exceptions of a run into a RunEnd, and watch_session ends or goes on to wait
 * according to it. The run and the wait share one stop token, so where the stop is noticed decides
 * between interrupted and stopped.
 */
#include "tarvimo_sync/watch_session.h"

#include <ctime>

#include "tarvimo_sync/log.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/syncer.h"
#include "tarvimo_sync/watch/sync_trigger.h"

namespace tarvimo {
namespace {

constexpr const char* WATCHING = "\n正在监视照片目录，有新照片时自动同步（按 Ctrl+C 结束）";
constexpr const char* STOPPED = "\n已停止监视。";
constexpr const char* SYNC_LINE_HEAD = "\n— ";
constexpr const char* SYNC_LINE_TAIL = "，开始同步 —";

enum class RunEnd { done, failed, interrupted, login_refused };

// Each run builds a new Syncer but shares the claim, so the end of a run does not give up the
// progress file.
RunEnd run_once(const RunSettings& settings, const std::shared_ptr<StopToken>& stop,
                const std::shared_ptr<const ClaimedProgressFile>& claim) {
  try {
    Syncer syncer(settings, stop, claim);
    syncer.run();
    return RunEnd::done;
  } catch (const Interrupted&) {
    return RunEnd::interrupted;
  } catch (const Error& e) {
    // An error that surfaces once a stop was requested counts as the interruption and is not
    // logged.
    if (stop->requested()) return RunEnd::interrupted;
    log(std::string("\n出错了：") + e.what());
    return e.kind() == "LoginError" ? RunEnd::login_refused : RunEnd::failed;
  } catch (const std::exception& e) {
    if (stop->requested()) return RunEnd::interrupted;
    log(std::string("\n出错了：") + e.what());
    return RunEnd::failed;
  }
}

// "HH:MM:SS" of the local time now.
std::string clock_text() {
  // If the local time cannot be had, the zeroed tm prints as 00:00:00.
  const std::tm local = platform::local_time(std::time(nullptr)).value_or(std::tm{});
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// fallback_rescan is not set here and keeps its default of ten minutes.
WatchSettings watch_settings(const RunSettings& settings, std::chrono::seconds settle) {
  WatchSettings watch;
  watch.roots = settings.dirs;
  watch.exclude = settings.exclude;
  watch.formats = settings.formats;
  watch.settle = settle;
  return watch;
}

}  // namespace

SessionEnd watch_session(const RunSettings& settings, std::chrono::seconds settle,
                         const std::shared_ptr<StopToken>& stop) {
  // Declared before the trigger, so it is destroyed after it, when the session returns.
  std::shared_ptr<const ClaimedProgressFile> claim;
  try {
    claim = std::make_shared<ClaimedProgressFile>(claim_progress_file(state_path_of(settings)));
  } catch (const std::exception& e) {
    log(std::string("\n出错了：") + e.what());
    return SessionEnd::failed;
  }
  // Watching starts before the first run, so that nothing written during
  // it is missed: it gives one more run after it.
  SyncTrigger trigger(watch_settings(settings, settle), [](const std::string& line) { log(line); });
  for (bool first = true;; first = false) {
    switch (run_once(settings, stop, claim)) {
      case RunEnd::interrupted:
        return SessionEnd::interrupted;
      case RunEnd::login_refused:
        return SessionEnd::failed;
      case RunEnd::done:
      // A failed run waits like a finished one; the next attempt comes with the next reason from
      // the trigger.
      case RunEnd::failed:
        break;
    }
    // What the run used is not kept for the hours until the next one.
    platform::release_free_memory();
    if (first) log(WATCHING);
    const std::optional<std::string> reason = trigger.wait_for_sync(*stop);
    if (!reason) {
      log(STOPPED);
      return SessionEnd::stopped;
    }
    // With the reason R at 14:03:07 this logs a blank line, then "— 14:03:07 R，开始同步 —".
    log(SYNC_LINE_HEAD + clock_text() + " " + *reason + SYNC_LINE_TAIL);
  }
}

}  // namespace tarvimo
