// The command-line front end `tarvimo_sync`: options and an optional JSON
// config file into run settings, the two checks, one run, and the exit
// status. Everything here runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarvimo_sync/config_file.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/run_settings.h"

namespace tarvimo {

// The options as given; an option that was not given stays empty.
struct CommandLine {
  std::optional<std::string> config, api, user, pass, classify, id_mode, state, formats, settle;
  std::vector<std::string> dirs;     // every --dir, in order
  std::vector<std::string> exclude;  // every --exclude, in order
  std::optional<long> workers;
  bool dry_run = false;
  bool force = false;
  bool watch = false;
  bool help = false;
};

// The command line was rejected, or a check failed: status 2.
class UsageError : public Error {
 public:
  explicit UsageError(const std::string& message) : Error(message, "UsageError") {}
};

// Long options may be shortened to a unique prefix and take their value as
// the next argument or after "="; a single-valued option given twice keeps
// the last value. Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Built-in defaults, then the config file, then the options (--exclude
// adds to the file's "exclude"). Throws ConfigFileError, also for a
// --settle that is no whole number of at least 1 and for an exclude
// pattern that cannot be used.
RunSettings load_config(const CommandLine& options);

// The checks: roots given, an account unless this is a dry run, and no
// watching in a dry run. Throws UsageError with the user-facing message.
void check_settings(const RunSettings& settings);

// The usage summary, and the full help (summary, description, options).
std::string usage_text();
std::string help_text();

// The whole command-line sequence on `args` (without the program name);
// returns the exit status: 0 done (with --watch: stopped between runs),
// 1 interrupted or unusable config file, 2 rejected command line, failed
// check or failed run (with --watch: a refused login).
int cli_main(const std::vector<std::string>& args);

}  // namespace tarvimo
