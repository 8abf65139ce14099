// Shared helpers of the tests: temporary folders, files, and running the
// project's executables as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvimo::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// The repository's test fixtures (tests/fixtures), its sample photos
// (tests/fixtures/photos) and the build's executables.
fs::path fixtures_dir();
fs::path photos_dir();
fs::path source_dir();
fs::path binary_dir();

// Takes over the engine's log sink for its lifetime and keeps every line;
// safe to log into from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  // Every line, each followed by a line break, as standard output shows them.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The tarvimo_sync executable of this build.
fs::path sync_binary();

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` with extra environment variables, waits for it and captures
// both streams.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {});

// `argv` started in the background with extra environment variables, its
// standard output collected in the file `out` and its error stream (where
// sanitizer reports go) beside it in `out` + ".err". A process still running
// when the object goes is killed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const fs::path& out);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether `piece` shows in the output within `limit`.
  bool wait_for_output(const std::string& piece,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::string output() const;
  std::string errors() const;
  void signal(int number) const;
  // Waits for the end; the exit status, or 128 + signal number.
  int wait();
  // Whether the process has not ended yet; leaves its status to wait().
  bool running() const;

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

}  // namespace tarvimo::testing
