#include "tarvimo_sync/id_cache.h"

#include <algorithm>
#include <optional>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"

namespace tarvimo {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view HEADER = "tarvimo-ids 1\n";
constexpr size_t ID_DIGITS = 40;

bool is_hex_id(std::string_view text) {
  if (text.size() != ID_DIGITS) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<size>:<seconds>", the seconds possibly negative.
bool is_signature(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In "12:-5" the minus at index 3 passes because it directly follows the first colon and has a
    // character after it; "12:-" fails, and so does a second colon, which is not a digit.
    const bool sign = i == colon + 1 && c == '-' && i + 1 < text.size();
    if (i != colon && !sign && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Keeps each entry on one line, since a raw line feed in a path would split its record.
// Backslashes are doubled so that unescape can tell a literal one from an escape.
void escape_into(std::string& out, std::string_view path) {
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // escape_into never writes a bare carriage return, so the line did not come from it.
    if (text[i] == '\r') return std::nullopt;
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

fs::path id_cache_path(const fs::path& progress_file) {
  fs::path path = progress_file;
  path += ".ids";
  return path;
}

IdCache IdCache::load(const fs::path& file) {
  std::optional<std::string> read;
  try {
    read = read_own_file(file);
  } catch (const Error&) {
    return {};
  }
  if (!read || !read->starts_with(HEADER) || !read->ends_with('\n')) return {};
  IdCache cache;
  cache.text_ = std::make_unique<const std::string>(*std::move(read));
  std::string_view rest = std::string_view(*cache.text_).substr(HEADER.size());
  const auto lines = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
  cache.entries_.reserve(lines);
  cache.positions_.reserve(lines);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t second = line.find(' ', ID_DIGITS + 1);
    if (line.size() <= ID_DIGITS || line[ID_DIGITS] != ' ' || second == std::string_view::npos) {
      return {};
    }
    const std::string_view id = line.substr(0, ID_DIGITS);
    const std::string_view sig = line.substr(ID_DIGITS + 1, second - ID_DIGITS - 1);
    std::string_view path = line.substr(second + 1);
    if (path.find_first_of("\\\r") != std::string_view::npos) {
      std::optional<std::string> unescaped = unescape(path);
      if (!unescaped) return {};
      path = cache.own(*std::move(unescaped));
    }
    if (!is_hex_id(id) || !is_signature(sig) || path.empty()) return {};
    const auto [position, added] = cache.positions_.try_emplace(path, cache.entries_.size());
    if (!added) return {};  // no writer repeats a path
    cache.entries_.push_back(Entry{path, sig, id});
  }
  return cache;
}

std::string_view IdCache::own(std::string text) { return owned_.emplace_back(std::move(text)); }

const std::string_view* IdCache::find(const fs::path& path, std::string_view sig) const {
  const auto position = positions_.find(path_to_utf8(path));
  if (position == positions_.end()) return nullptr;
  const Entry& entry = entries_[position->second];
  return entry.sig == sig ? &entry.id : nullptr;
}

void IdCache::remember(const fs::path& path, const std::string& sig, const std::string& id) {
  const std::string key = path_to_utf8(path);
  const auto known = positions_.find(key);
  if (known == positions_.end()) {
    const std::string_view owned_key = own(key);
    positions_.emplace(owned_key, entries_.size());
    entries_.push_back(Entry{owned_key, own(sig), own(id)});
    changed_ = true;
    return;
  }
  Entry& entry = entries_[known->second];
  if (entry.sig == sig && entry.id == id) return;
  entry.sig = own(sig);
  entry.id = own(id);
  changed_ = true;
}

void IdCache::save_if_changed(const fs::path& file) const {
  if (!changed_) return;
  std::string text(HEADER);
  for (const Entry& entry : entries_) {
    text += entry.id;
    text += ' ';
    text += entry.sig;
    text += ' ';
    escape_into(text, entry.path);
    text += '\n';
  }
  try {
    TemporaryFile temporary(file);
    temporary.write(text);
    temporary.replace_target();
  } catch (const Error&) {
    // The next run works the ids out by reading the photos, as without a cache.
  }
}

}  // namespace tarvimo
