/*
 * Runs the local archive service as a child process and gives tests a view of what it stored. The
 * constructor makes test certificates if HTTPS is asked for, then start() spawns the program and
 * waits for its first output line, from which it takes the URL and port. stop() ends the child but
 * keeps the port, so a later start() comes back at the same address. The query methods fetch JSON
 * from the service's debug views and so need it running.
 */
#include "tests/support/local_archive.h"

#include "tarvimo_sync/archive/photo_record.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvimo::testing {

// Only the id, file name and thumbnail vary; the rest is fixed, so records made from the same
// arguments describe the same photo.
Json sample_photo_record(const std::string& local_id, const std::string& filename,
                         const std::string& thumb_b64) {
  PhotoMeta meta;
  meta.taken_date = "2023-04-05";
  meta.year = 2023;
  meta.month = 4;
  meta.day = 5;
  meta.camera = "Canon EOS R5";
  meta.gps_lat = 31.230416;
  meta.gps_lon = 121.473701;
  meta.width = 6000;
  meta.height = 4000;
  // Filled member by member: g++ 12 at -O3 takes a braced temporary's
  // strings for uninitialised when it destroys them.
  PhotoRecordInput input;
  input.local_id = local_id;
  input.filename = filename;
  input.classification.category = "生态";
  input.classification.confidence = 0.6;
  input.thumb_b64 = thumb_b64;
  input.meta = meta;
  input.size_bytes = 123456;
  return make_photo_record(input);
}
namespace {

// Sanitizer builds start slowly on a busy machine.
constexpr int START_TIMEOUT_MS = 60000;

// curl treats any return value other than the number of bytes offered as a write error and aborts
// the transfer.
size_t append_reply(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The first line the child writes to `fd`, or "" when it closes the pipe or
// the time runs out.
std::string read_first_line(int fd) {
  std::string text;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
  // The line may arrive in several pieces, so reading goes on until a newline turns up.
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above, which decides
    // whether to give up.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // 0 is end of file: the child closed its output, usually by exiting, before it finished a
    // line.
    if (n <= 0) return "";
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

// If start() throws here the destructor does not run, so start() has to clean up its own child
// before throwing.
LocalArchive::LocalArchive(LocalArchiveOptions options) : options_(std::move(options)) {
  if (options_.https) {
    std::vector<std::string> argv = {(source_dir() / "scripts/make_test_ca").string(),
                                     (dir() / "tls").string()};
    argv.insert(argv.end(), options_.ca_options.begin(), options_.ca_options.end());
    const ProcessResult made = run_process(argv);
    if (made.status != 0) throw std::runtime_error("make_test_ca failed: " + made.err);
    // An empty ca_bundle_ means plain HTTP; env(), trust_in_process() and get() all decide by it.
    ca_bundle_ = dir() / "tls/ca.pem";
  }
  start();
}

LocalArchive::~LocalArchive() { stop(); }

void LocalArchive::start() {
  // Does nothing while a child is already held, so a second call cannot lose track of the first
  // process.
  if (pid_ > 0) return;
  const fs::path program = options_.program.empty()
                               ? binary_dir() / "tools/local_archive/local_archive"
                               : options_.program;
  std::vector<std::string> argv = {program.string(), "--db=" + (dir() / "archive.sqlite").string(),
                                   "--debug"};
  if (options_.https) {
    argv.push_back("--cert=" + (dir() / "tls/server.pem").string());
    argv.push_back("--key=" + (dir() / "tls/server.key").string());
  }
  for (const std::string& user : options_.users) argv.push_back("--user=" + user);
  // A restart keeps the address, so clients made before it still reach it.
  if (port_ > 0) argv.push_back("--port=" + std::to_string(port_));
  argv.insert(argv.end(), options_.flags.begin(), options_.flags.end());

  int out_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of spawned programs. The copy made as
  // descriptor 1 below does not inherit the flag, so the child still gets its standard output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Opened for appending, so after a restart the log still holds the output of the earlier run.
  posix_spawn_file_actions_addopen(&actions, 2, (dir() / "service.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which must not change or go away before the
  // spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading. Otherwise a child that dies at
  // once would never cause end of file, and the read would last the full 60 seconds.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    // Marks that there is no child, so stop() does nothing and start() can be tried again.
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  const std::string line = read_first_line(out_pipe[0]);
  close(out_pipe[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    // Ends and reaps a child that is hanging or has printed something else, before the log is read
    // for the message.
    stop();
    throw std::runtime_error("local_archive did not start: " + log());
  }
  url_ = line.substr(prefix.size());
  // The port is whatever follows the last colon, so the colon after the scheme does not matter: a
  // URL ending in ":8443" gives 8443.
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

// Asks politely first, then polls 200 times at 50 ms, about 10 seconds, before it kills the child.
// Both ways reap the process and reset pid_, so calling it again is harmless.
void LocalArchive::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  // Blocks until the killed child is reaped, so none is left as a zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::map<std::string, std::string> LocalArchive::env() const {
  if (ca_bundle_.empty()) return {};
  return {{"TARVIMO_CA_BUNDLE", ca_bundle_.string()}};
}

void LocalArchive::trust_in_process() const {
  if (ca_bundle_.empty()) {
    // Clears a bundle set for an earlier HTTPS archive. The environment belongs to the whole
    // process, so the latest call decides for later readers of the variable.
    unsetenv("TARVIMO_CA_BUNDLE");
  } else {
    setenv("TARVIMO_CA_BUNDLE", ca_bundle_.c_str(), 1);
  }
}

std::string LocalArchive::log() const {
  const fs::path path = dir() / "service.log";
  return fs::exists(path) ? read_file(path) : std::string();
}

std::string LocalArchive::get(const std::string& path) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string body;
  const std::string address = url_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // Goes straight to the service even when the machine's environment names a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for timeouts, which matters in a test process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (!ca_bundle_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle_.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error("GET " + address + ": " + curl_easy_strerror(rc));
  // Any status but 200 throws, so callers never parse an error page as JSON.
  if (status != 200)
    throw std::runtime_error("GET " + address + ": HTTP " + std::to_string(status));
  return body;
}

Json LocalArchive::debug(const std::string& view) const {
  return parse_json(get("/api/member-archive/debug/" + view));
}

Json LocalArchive::records() const {
  // Held in a variable because the loop refers into it; looping over debug("records")["records"]
  // directly would leave a reference to a destroyed temporary.
  const Json stored_records = debug("records");
  Json records = Json::array();
  for (const Json& stored : stored_records["records"]) {
    // The service hands out each body as a string of JSON text; here it is parsed, so tests can
    // look at its fields.
    records.push_back(Json{{"username", stored["username"]},
                           {"local_id", stored["local_id"]},
                           {"version", stored["version"]},
                           {"record", parse_json(stored["body"].get<std::string>())}});
  }
  return records;
}

// Returns the stored text unparsed, for comparing exact bytes. The first record with this id wins,
// whichever user it belongs to, and an unknown id gives an empty string.
std::string LocalArchive::body_of(const std::string& local_id) const {
  const Json stored_records = debug("records");
  for (const Json& stored : stored_records["records"]) {
    if (stored["local_id"] == local_id) return stored["body"].get<std::string>();
  }
  return "";
}

// Returning by value copies the list out before the temporary reply is destroyed.
Json LocalArchive::members() const { return debug("members")["members"]; }

Json LocalArchive::requests() const { return debug("requests")["requests"]; }

}  // namespace tarvimo::testing
