// What a run tells its user: the banner rule that frames its log, the
// distribution of its synced photos over the categories, the report at its
// end, and the progress callback.
//
// Thread-safety: plain functions over the caller's data; a Distribution is
// guarded by whoever owns it (the run's lock).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tarvimo_sync/run_settings.h"
#include "tarvimo_sync/syncer.h"

namespace tarvimo {

inline const std::string BANNER_RULE(58, '=');

// Photos per category, every category of CATS first, then any other
// category in the order it came.
using Distribution = std::vector<std::pair<std::string, long>>;

Distribution empty_distribution();
void count_category(Distribution& distribution, const std::string& category);

// The closing report of a run that took `seconds`, to the log.
void log_report(const Stats& stats, const Distribution& distribution, double seconds,
                const RunSettings& settings);

// Hands the progress to the settings' callback, if any; a failing callback
// never disturbs the run.
void emit_progress(const RunSettings& settings, long done, long total, const std::string& text);

}  // namespace tarvimo
