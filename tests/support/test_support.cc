/*
 * Gives tests scratch folders, whole-file reads and writes, captured log lines and the paths of
 * the source and build trees. Folders and the log sink are held by objects whose destructors undo
 * what the constructors set up. File helpers report failure by throwing, while folder cleanup
 * ignores errors.
 */
#include "tests/support/test_support.h"

#include "tarvimo_sync/log.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarvimo::testing {

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("tarvimo_test_" + std::to_string(random()));
    // create_directory returns false when the folder already exists, so a number in use leads to
    // another draw; other errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may have made folders read-only; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added before the iterator advances, because advancing is what opens this
    // folder.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

LogCapture::LogCapture() {
  set_log_sink([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

// Runs before the members are destroyed, so the sink's captured `this` is dropped while they still
// exist.
LogCapture::~LogCapture() { set_log_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LogCapture::text() const {
  std::string text;
  // lines() takes the mutex itself; holding it here as well would deadlock.
  for (const auto& line : lines()) text += line + "\n";
  return text;
}

fs::path sync_binary() { return binary_dir() / "tarvimo_sync" / "tarvimo_sync"; }

fs::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }
fs::path photos_dir() { return fixtures_dir() / "photos"; }
fs::path source_dir() { return TARVIMO_SOURCE_DIR; }
fs::path binary_dir() { return TARVIMO_BINARY_DIR; }

}  // namespace tarvimo::testing
