// The command-line front end: options and config file into run settings,
// the two checks, one run, and the exit status.
#pragma once

#include <string>
#include <vector>

#include "tarvimo_sync/run_settings.h"

namespace tarvimo {

// Runs the whole command-line sequence on `args` (without the program name)
// and returns the exit status: 0 done, 1 interrupted or unusable config
// file, 2 rejected command line, failed check or failed run.
int cli_main(const std::vector<std::string>& args);

}  // namespace tarvimo
