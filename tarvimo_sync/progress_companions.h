// The files beside the progress file that a run owns: its lock, journals,
// id cache, account files and the temporaries of their saves. Before a run
// uses them, anything at one of their names that is not a regular file (a
// symbolic link, a folder, a fifo) is renamed aside, never followed, and
// temporaries left by a killed run are removed. Stateless functions; call
// them while holding the progress file's lock (the lock's own name before
// taking it).
#pragma once

#include <filesystem>

namespace tarvimo {

// Renames what is at `path` to "<name>.broken-<YYYYmmdd-HHMMSS>" beside it,
// with one log line, when something is there that is not a regular file.
// Throws OSError when it cannot be looked at or renamed.
void keep_aside_unless_regular(const std::filesystem::path& path);

// Looks at every file in the progress file's folder named "<progress
// file's name>.<tail>": the journals, the id cache and account files that
// are not regular files are kept aside; regular files named like the
// temporaries that saves of the progress file, its id cache and its account
// files make ("<name>.<8 letters or digits>.tmp") are removed, and anything
// else at such a name is kept aside. A folder that cannot be listed is left
// as it is. Throws OSError when a file cannot be renamed or removed.
void tidy_companions(const std::filesystem::path& progress_file);

}  // namespace tarvimo
