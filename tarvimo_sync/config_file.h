// The command line's config file: a JSON object whose keys set run
// settings. Read on the main thread before a run starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/run_settings.h"

namespace tarvimo {

// The config file cannot be read or used: status 1.
class ConfigFileError : public Error {
 public:
  explicit ConfigFileError(const std::string& message) : Error(message, "ConfigFileError") {}
};

// A config file holds a few settings; a larger one is refused unread.
inline constexpr uint64_t MAX_CONFIG_FILE_BYTES = uint64_t{1} << 20;

// Reads `path`, which must be a regular file (or a link to one) of at most
// MAX_CONFIG_FILE_BYTES, and lets each key of its top-level object that
// names a run setting replace that setting; other keys are ignored. Each
// value is checked for its type before it is taken: any value for
// "dry_run" and "force" (by truthiness), a number or a text for "batch" and
// "workers", a text or null for the texts, a list of texts or one text for
// "dirs" and "exclude", any value for "watch" (by truthiness), and a whole
// number of at least 1 (or a text holding one) for "settle"; paths holding
// NUL are refused. Throws ConfigFileError, whose
// message never quotes the file's content (a syntax error is shown by line
// and column: the password may stand next to it).
void apply_config_file(const std::string& path, RunSettings& settings);

// The seconds of quiet a watching session waits for, from `text` (blanks
// around it allowed); nullopt unless it is a whole number of at least 1.
std::optional<long> settle_seconds(const std::string& text);

}  // namespace tarvimo
