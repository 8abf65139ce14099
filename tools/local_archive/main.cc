// local_archive: a stand-in of the Tarvimo archive service on loopback, for
// tests, the demo and trials without an account. Prints "listening on <url>"
// as its first line on standard output, then logs requests to standard error.
// SIGINT and SIGTERM stop it. It listens on loopback unless told otherwise;
// another address needs HTTPS or an explicit --insecure-http.
#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/local_archive/archive_store.h"
#include "tools/local_archive/service.h"

namespace po = boost::program_options;
using namespace local_archive;

namespace {

// Enough that connections trickling one byte a second, each holding a
// worker until its read time-out, leave room for normal requests.
constexpr size_t WORKER_THREADS = 64;
constexpr int IO_TIMEOUT_SECONDS = 10;
// glibc hands freed heap back to the system once 128 KiB lie free at the top
// of an arena, which the buffers of a single 40 KB record reach: every sync
// then paid for madvise, its TLB flushes and fresh page faults. This much
// stays for the next request; larger buffers (none under the default body
// limits) are mapped apart and returned when freed. Both are set, since
// setting either stops glibc from moving them itself.
constexpr int HEAP_KEPT_BYTES = 4 << 20;

struct Flags {
  std::string host = "127.0.0.1";
  bool insecure_http = false;
  int port = 0;
  std::string db = "local_archive.sqlite";
  std::string cert, key;
  std::vector<std::string> users;
  ServiceOptions service;
};

Flags parse_flags(int argc, char** argv) {
  Flags flags;
  Fault& fault = flags.service.fault;
  po::options_description options("local_archive options");
  options.add_options()("help", "this text")(
      "host", po::value(&flags.host)->default_value(flags.host),
      "address to listen on; other than loopback it needs --cert/--key or --insecure-http")(
      "insecure-http", po::bool_switch(&flags.insecure_http),
      "allow plain HTTP on an address other than loopback")(
      "port", po::value(&flags.port)->default_value(0), "port; 0 picks a free one")(
      "db", po::value(&flags.db)->default_value(flags.db), "SQLite file of members and records")(
      "cert", po::value(&flags.cert), "server certificate (PEM); with --key serves HTTPS")(
      "key", po::value(&flags.key), "server private key (PEM)")(
      "user", po::value(&flags.users)->composing(),
      "name:password[:nickname], created at start unless it exists (repeatable)")(
      "max-body", po::value(&flags.service.max_body)->default_value(flags.service.max_body),
      "sync bodies above this many bytes get 413")(
      "session-idle",
      po::value(&flags.service.session_idle_seconds)->default_value(SESSION_IDLE_LIMIT),
      "seconds a login session may go unused before it ends")(
      "expire-after", po::value(&flags.service.expire_after_syncs)->default_value(0),
      "a login session ends after this many syncs (0: never)")(
      "debug", po::bool_switch(&flags.service.debug),
      "serve /api/member-archive/debug/{records,members,requests}")(
      "fault-on", po::value(&fault.endpoint)->default_value("sync"),
      "endpoint the fault applies to: login, register, columns or sync")(
      "fault-after", po::value(&fault.after)->default_value(0),
      "the fault starts after the first N requests of its endpoint")(
      "fault-count", po::value(&fault.count)->default_value(0),
      "the fault applies to N requests (0: to all)")(
      "fault-delay-ms", po::value(&fault.delay_ms)->default_value(0), "wait before answering")(
      "fault-status", po::value(&fault.status)->default_value(0),
      "answer this HTTP status with --fault-body")("fault-body", po::value(&fault.body),
                                                   "reply body of --fault-status")(
      "fault-retry-after", po::value(&fault.retry_after)->default_value(0),
      "with --fault-status: send Retry-After with this many seconds")(
      "fault-error", po::value(&fault.error), "answer {\"ok\": false, \"error\": TEXT}")(
      "away-after", po::value(&flags.service.away_after_syncs)->default_value(0),
      "after answering N syncs, refuse connections for --away-ms (0: never)")(
      "away-ms", po::value(&flags.service.away_ms)->default_value(0),
      "how long the service stays away (0: for good)")(
      "fault-invalid-json", po::bool_switch(&fault.invalid_json), "answer truncated JSON");
  po::variables_map vm;
  po::store(po::parse_command_line(argc, argv, options), vm);
  if (vm.count("help")) {
    std::cout << options << "\n";
    std::exit(0);
  }
  po::notify(vm);
  if (flags.cert.empty() != flags.key.empty()) {
    throw std::runtime_error("--cert and --key go together");
  }
  flags.service.secure_cookie = !flags.cert.empty();
  return flags;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Passwords and session cookies must not cross a network in the clear.
void check_binding(const Flags& flags) {
  if (is_loopback(flags.host) || !flags.cert.empty()) return;
  if (!flags.insecure_http) {
    throw std::runtime_error("listening on " + flags.host +
                             " needs --cert and --key, or --insecure-http to accept plain HTTP");
  }
  std::cerr << "local_archive: warning: plain HTTP on " << flags.host
            << ": passwords and session cookies cross the network unencrypted" << std::endl;
}

void create_users(ArchiveStore& store, const std::vector<std::string>& users) {
  for (const std::string& entry : users) {
    const size_t first = entry.find(':');
    if (first == std::string::npos || first == 0) {
      throw std::runtime_error("--user wants name:password[:nickname]");
    }
    const size_t second = entry.find(':', first + 1);
    const std::string name = entry.substr(0, first);
    const std::string password = entry.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string nickname = second == std::string::npos ? name : entry.substr(second + 1);
    store.add_member(name, password, nickname.empty() ? name : nickname);
  }
}

// A server with the service's settings and routes, not yet bound.
std::unique_ptr<httplib::Server> make_server(const Flags& flags, ArchiveService& service) {
  std::unique_ptr<httplib::Server> server;
  if (flags.cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(flags.cert.c_str(), flags.key.c_str());
  }
  if (!server->is_valid()) throw std::runtime_error("cannot load the certificate or key");
  // The service refuses each endpoint's oversized bodies before they are
  // read; this is the library's own backstop.
  server->set_payload_max_length(std::max(flags.service.max_body, REFUSED_RECORD_DRAIN_LIMIT));
  server->new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server->set_read_timeout(IO_TIMEOUT_SECONDS, 0);
  server->set_write_timeout(IO_TIMEOUT_SECONDS, 0);
  server->set_keep_alive_max_count(1000);
  // Replies go out as head and body in two writes; Nagle's algorithm would
  // hold the body back for the client's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_timeout(5);
  service.mount(*server);
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Flags flags = parse_flags(argc, argv);
    check_binding(flags);
    mallopt(M_TRIM_THRESHOLD, HEAP_KEPT_BYTES);
    mallopt(M_MMAP_THRESHOLD, HEAP_KEPT_BYTES);
    // Blocked before any thread starts, so that only the waiter below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ArchiveStore store(flags.db);
    create_users(store, flags.users);
    ArchiveService service(store, flags.service);

    std::unique_ptr<httplib::Server> server = make_server(flags, service);
    const int port = flags.port == 0
                         ? server->bind_to_any_port(flags.host)
                         : (server->bind_to_port(flags.host, flags.port) ? flags.port : -1);
    if (port <= 0) throw std::runtime_error("cannot listen on " + flags.host);
    const std::string host =
        flags.host.find(':') != std::string::npos ? "[" + flags.host + "]" : flags.host;
    std::cout << "listening on " << (flags.cert.empty() ? "http" : "https") << "://" << host << ":"
              << port << std::endl;

    // The server that listens now, replaced by a new one on the same port
    // when the service comes back after going away.
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;
    // Set while the service is away: when it comes back.
    std::optional<std::chrono::steady_clock::time_point> back_at;
    service.on_going_away([&] {
      std::lock_guard lock(mutex);
      if (ending) return;
      back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(flags.service.away_ms);
      server->stop();
    });

    std::promise<void> finished;
    std::future<void> listening = finished.get_future();
    std::thread listener([&] {
      for (;;) {
        server->listen_after_bind();
        std::unique_lock lock(mutex);
        if (!back_at || ending) break;
        const auto end = [&] { return ending; };
        if (flags.service.away_ms == 0) {
          changed.wait(lock, end);
          break;
        }
        if (changed.wait_until(lock, *back_at, end)) break;
        server = make_server(flags, service);
        if (!server->bind_to_port(flags.host, port)) {
          std::cerr << "local_archive: cannot listen on port " << port << " again" << std::endl;
          break;
        }
        back_at.reset();
        service.came_back();
      }
      finished.set_value();
      // Wakes the wait below when listening failed rather than stopped.
      kill(getpid(), SIGTERM);
    });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    {
      std::lock_guard lock(mutex);
      ending = true;
      server->stop();
    }
    changed.notify_all();
    // Idle keep-alive connections hold their worker threads for a while;
    // every stored record is already committed, so they are not waited for.
    if (listening.wait_for(std::chrono::seconds(1)) != std::future_status::ready) std::_Exit(0);
    listener.join();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "local_archive: " << e.what() << std::endl;
    return 1;
  }
}
