#include "tarvimo_sync/progress_companions.h"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr const char* COMPANION_ASIDE_HEAD = "  ";
constexpr const char* COMPANION_ASIDE_MID =
    " 不是普通文件（是链接、文件夹、设备或管道），已原样改名为 ";
constexpr const char* COMPANION_ASIDE_TAIL = "，本次不使用它";

bool is_name_part(std::string_view text, size_t length, bool hex_only) {
  if (text.size() != length) return false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (hex_only ? !hex : !(digit || letter)) return false;
  }
  return true;
}

// "account-<12 hex digits>", the tail of an account file's name.
bool is_account_tail(std::string_view tail) {
  return tail.starts_with("account-") && is_name_part(tail.substr(8), 12, true);
}

// The tail, after "<progress file's name>.", of a temporary file that a
// save of the progress file, its id cache or an account file makes.
bool is_temporary_tail(std::string_view tail) {
  constexpr std::string_view SUFFIX = ".tmp";
  if (!tail.ends_with(SUFFIX)) return false;
  tail.remove_suffix(SUFFIX.size());
  const size_t dot = tail.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? "" : tail.substr(0, dot);
  const std::string_view random = tail.substr(dot == std::string_view::npos ? 0 : dot + 1);
  if (!is_name_part(random, TEMPORARY_NAME_CHARS, false)) return false;
  return dot == std::string_view::npos || base == "ids" || is_account_tail(base);
}

bool is_companion_tail(std::string_view tail) {
  return tail == "journal" || tail == "journal.old" || tail == "ids" || is_account_tail(tail);
}

}  // namespace

void keep_aside_unless_regular(const fs::path& path) {
  if (own_file_kind(path) != FileKind::kOther) return;
  const fs::path aside = keep_aside(path);
  log(COMPANION_ASIDE_HEAD + path_to_utf8(path) + COMPANION_ASIDE_MID + path_to_utf8(aside) +
      COMPANION_ASIDE_TAIL);
}

// Temporary files are removed: none is in use while no other run holds the
// lock, and one left by a killed run is of no use to anybody.
void tidy_companions(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string head = path_to_utf8(path.filename()) + ".";
  std::vector<fs::path> temporaries;
  std::vector<fs::path> companions;
  std::error_code ec;
  // A folder that takes files but cannot be listed keeps its leftovers:
  // they cost room, never a run.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!name.starts_with(head)) continue;
    const std::string_view tail = std::string_view(name).substr(head.size());
    // Named as the user named the progress file, not through the listing.
    const fs::path found = path.parent_path() / it->path().filename();
    if (is_temporary_tail(tail)) temporaries.push_back(found);
    if (is_companion_tail(tail)) companions.push_back(found);
  }
  for (const fs::path& companion : companions) keep_aside_unless_regular(companion);
  for (const fs::path& temporary : temporaries) {
    if (own_file_kind(temporary) == FileKind::kRegular) {
      const std::error_code error = platform::remove_file(temporary);
      if (error && error != std::errc::no_such_file_or_directory) {
        throw_os_error(error, quoted_path(temporary));
      }
      continue;
    }
    keep_aside_unless_regular(temporary);
  }
}

}  // namespace tarvimo
