// Archive client benchmark against the local archive service on loopback:
// the client's cost over a bare libcurl transfer of the same 1 MB record
// body, and records per second with 1 and 4 threads sharing one client.
// With --peer=PATH (e.g. an older local_archive) the records per second are
// measured against this build and the peer in turns, each on a fresh
// archive, --repeat=N times, and their medians compared.
// Run by hand: build-x/bench/archive_bench [--http] [--peer=PATH [--repeat=N]] [rounds]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarvimo_sync/archive/archive_client.h"
#include "tests/support/local_archive.h"

using namespace tarvimo;
using Clock = std::chrono::steady_clock;

namespace {

Json record_with_thumb(const std::string& local_id, size_t thumb_chars) {
  std::string thumb = "/9j/";
  thumb.resize(thumb_chars, 'A');
  return tarvimo::testing::sample_photo_record(local_id, "IMG_0001.jpg", thumb);
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The peer: one reused libcurl handle posting prepared bytes with the cookie.
class RawPoster {
 public:
  RawPoster(const testing::LocalArchive& archive) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    if (!archive.ca_bundle().empty()) {
      curl_easy_setopt(curl_, CURLOPT_CAINFO, archive.ca_bundle().c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    headers_ = curl_slist_append(headers_, "Content-Type: application/json; charset=utf-8");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    post(archive.api() + "/api/login", R"({"username": "alice", "password": "secret"})");
  }
  ~RawPoster() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  void post(const std::string& url, const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK ||
        (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      std::fprintf(stderr, "raw post failed\n");
      std::exit(1);
    }
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double records_per_second(TarvimoClient& client, int threads, double seconds) {
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; Clock::now() < end; ++i) {
        const Json record = record_with_thumb(
            "t" + std::to_string(threads) + "-" + std::to_string(t) + "-" + std::to_string(i),
            40000);
        if (!client.sync_photo(record, 1).first) failed = true;
        ++done;
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) std::fprintf(stderr, "some syncs failed\n");
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Records per second with `threads` threads against a fresh archive run by
// `program` (empty: this build's).
double fresh_records_per_second(const std::string& program, bool https, int threads) {
  testing::LocalArchiveOptions options;
  if (!https) options.plain_http();
  options.program = program;
  testing::LocalArchive archive(options);
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  return records_per_second(client, threads, 3.0);
}

// Alternates which of the two goes first, so that neither always meets the
// machine warmer or busier.
void compare_with_peer(const std::string& peer, bool https, int repeat) {
  for (const int threads : {1, 4}) {
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < repeat; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = fresh_records_per_second("", https, threads);
        b = fresh_records_per_second(peer, https, threads);
      } else {
        b = fresh_records_per_second(peer, https, threads);
        a = fresh_records_per_second("", https, threads);
      }
      std::printf("  %d thread(s), run %d: this %.0f/s, peer %.0f/s\n", threads, i + 1, a, b);
      std::fflush(stdout);
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    std::printf(
        "40 KB records, %d thread(s): median this %.0f/s, peer %.0f/s, "
        "median of ratios %.3f\n",
        threads, median(ours), median(theirs), median(ratios));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool https = true;
  int rounds = 30;
  std::string peer;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http") == 0) {
      https = false;
    } else if (std::strncmp(argv[i], "--peer=", 7) == 0) {
      peer = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--repeat=", 9) == 0) {
      repeat = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rounds = std::max(3, std::atoi(argv[i]));
    }
  }
  if (!peer.empty()) {
    compare_with_peer(peer, https, repeat);
    return 0;
  }
  testing::LocalArchiveOptions options;
  if (!https) options.plain_http();
  testing::LocalArchive archive(options);
  archive.trust_in_process();
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  RawPoster raw(archive);

  // Both post over and over to the same photo, so the service's work
  // (an update of one row) is the same for both.
  const Json record = record_with_thumb("one-megabyte", 1024 * 1024);
  const std::string body = dump_compact(record);
  std::vector<double> client_ms, raw_ms, writer_ms;
  for (int i = 0; i < rounds + 2; ++i) {  // the first two warm up connections
    const double c = time_ms([&] { client.sync_photo(record, 1); });
    const double r = time_ms([&] { raw.post(archive.api() + "/photo/sync", body); });
    size_t written = 0;
    const double w = time_ms([&] { written = dump_compact(record).size(); });
    if (written != body.size()) return 1;
    if (i >= 2) {
      client_ms.push_back(c);
      raw_ms.push_back(r);
      writer_ms.push_back(w);
    }
  }
  const double client_median = median(client_ms);
  const double raw_median = median(raw_ms);
  std::printf("%s, body %zu bytes, %d rounds\n", https ? "HTTPS" : "HTTP", body.size(), rounds);
  std::printf("sync_photo median %.2f ms, raw libcurl median %.2f ms: +%.2f ms, ratio %.3f\n",
              client_median, raw_median, client_median - raw_median, client_median / raw_median);
  const double writer_median = median(writer_ms);
  std::printf("of which dump_compact of the record: %.2f ms; the rest: %+.2f ms\n", writer_median,
              client_median - raw_median - writer_median);

  const double one = records_per_second(client, 1, 3.0);
  const double four = records_per_second(client, 4, 3.0);
  std::printf("40 KB records: 1 thread %.0f/s, 4 threads %.0f/s, ratio %.2f\n", one, four,
              four / one);
  return 0;
}
