// LocalArchive: runs the local archive service (tools/local_archive) for one
// test on a free loopback port, over HTTPS with a throwaway CA by default or
// over plain HTTP, and stops it on destruction. Not thread-safe itself; the
// service it runs takes any number of concurrent requests.
//
//   LocalArchive archive;                        // HTTPS, member "alice"/"secret"
//   TarvimoClient client(archive.api());         // after archive.trust_in_process()
//   run_process({...tarvimo_sync..., "--api", archive.api()}, archive.env());
//   EXPECT_EQ(archive.records().size(), 1u);
//
// Extra service flags (see `local_archive --help`) drive faults, e.g.
//   LocalArchive archive(LocalArchiveOptions().with_flags({"--fault-status=502",
//   "--fault-count=2"}));
// "--fault-on=login|register|columns|sync" (default sync), "--fault-count=N"
// (N requests, 0 = all), "--fault-delay-ms", "--fault-status" with
// "--fault-body", "--fault-error=TEXT" (ok false), "--fault-invalid-json",
// "--fault-after=N" (the fault starts after N requests), "--fault-retry-after=S"
// (Retry-After with --fault-status), "--away-after=N" with "--away-ms=MS" (after N
// syncs the service refuses connections for MS, 0 = for good),
// "--expire-after=N" (a session ends after N syncs), "--max-body=BYTES" (413),
// "--session-idle=SECONDS" (a session ends after that long unused).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvimo_sync/json_style.h"
#include "tests/support/test_support.h"

namespace tarvimo::testing {

struct LocalArchiveOptions {
  bool https = true;
  // Options of scripts/make_test_ca for the server certificate, e.g.
  // {"--expired"} or {"--san", "DNS:other.example"}; ca_bundle() still
  // names the CA that signed it.
  std::vector<std::string> ca_options;
  // Members created at start, each "name:password[:nickname]".
  std::vector<std::string> users = {"alice:secret:爱丽丝"};
  std::vector<std::string> flags;
  // The service's executable; empty: this build's tools/local_archive.
  fs::path program;

  LocalArchiveOptions& plain_http() {
    https = false;
    return *this;
  }
  LocalArchiveOptions& with_ca_options(std::vector<std::string> options) {
    ca_options = std::move(options);
    return *this;
  }
  LocalArchiveOptions& with_flags(std::vector<std::string> more) {
    flags.insert(flags.end(), more.begin(), more.end());
    return *this;
  }
};

// A photo record as the photo task builds it (make_photo_record): taken
// 2023-04-05 with a Canon EOS R5 at 31.230416, 121.473701, stored as
// 6000 x 4000, 123,456 bytes, filed under "生态" by folder name.
Json sample_photo_record(const std::string& local_id, const std::string& filename = "IMG_0001.jpg",
                         const std::string& thumb_b64 = "/9j/4AAQSkZJRg==");

class LocalArchive {
 public:
  static constexpr const char* USERNAME = "alice";
  static constexpr const char* PASSWORD = "secret";
  static constexpr const char* NICKNAME = "爱丽丝";

  // Starts the service and waits until it listens; throws std::runtime_error
  // with the service's log when it does not start.
  explicit LocalArchive(LocalArchiveOptions options = {});
  ~LocalArchive();
  LocalArchive(const LocalArchive&) = delete;
  LocalArchive& operator=(const LocalArchive&) = delete;

  // "https://127.0.0.1:<port>" (or http://).
  const std::string& url() const { return url_; }
  // The API base address: url() + "/api/member-archive".
  std::string api() const { return url_ + "/api/member-archive"; }
  // The member page: url() + "/member".
  std::string member_page() const { return url_ + "/member"; }
  // The CA certificate that signed the service's certificate; empty over HTTP.
  const fs::path& ca_bundle() const { return ca_bundle_; }
  // Environment for run_process so the started program trusts the service:
  // {"TARVIMO_CA_BUNDLE": ca_bundle()}, or nothing over HTTP.
  std::map<std::string, std::string> env() const;
  // Sets TARVIMO_CA_BUNDLE in this process, for clients the test makes
  // itself. Call it before starting threads (setenv is not thread-safe).
  void trust_in_process() const;

  // What the service stored, read through its debug views:
  // records(): [{"username", "local_id", "version" (1 + updates), "record" (the object as posted)}]
  // body_of(local_id): the exact bytes posted last for that photo
  // members(): [{"id", "username", "nickname"}]
  // requests(): [{"method", "path", "user_agent", "accept", "content_type",
  //              "cookie" (a session cookie was sent), "status", "remote_port"
  //              (the client's port: equal ports mean a reused connection),
  //              "ms" (when the reply was ready, in ms since the service started)}]
  //              in order of completion
  Json records() const;
  std::string body_of(const std::string& local_id) const;
  Json members() const;
  Json requests() const;
  // Body of a GET of url() + path (e.g. "/member"); throws on a transport failure.
  std::string get(const std::string& path) const;

  // The folder that holds the database, certificates and the service log.
  const fs::path& dir() const { return dir_.path(); }
  // What the service wrote to its error stream (one line per request).
  std::string log() const;

  // The service's port and process id (for its memory use), while it runs.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Stops the service (SIGTERM); start() runs it again on the same database,
  // certificate and port. Login sessions survive a restart.
  void stop();
  void start();

 private:
  Json debug(const std::string& view) const;

  LocalArchiveOptions options_;
  TempDir dir_;
  fs::path ca_bundle_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarvimo::testing
