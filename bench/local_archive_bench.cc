// The local archive service's member page with 300 photos: size and serving
// time of the gallery page, and the time to serve one thumbnail, beside a
// peer build of the service (--peer=PATH, e.g. an older local_archive) in
// the same run. Plain HTTP on loopback; run by hand:
//   build/bench/local_archive_bench [--peer=PATH] [--one-category]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tarvimo_sync/archive/archive_client.h"
#include "tests/support/local_archive.h"

using namespace tarvimo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PHOTOS = 300;
constexpr int PAGE_ROUNDS = 30;
const char* const CATEGORIES[] = {"人像", "风景", "建筑", "纪实", "生态", "航拍", "夜景", "植物"};

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// One kept-alive libcurl handle that carries the member's session cookie.
class Browser {
 public:
  explicit Browser(const std::string& cookie) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Browser() { curl_easy_cleanup(curl_); }

  // The body of a GET, and the milliseconds it took.
  std::pair<std::string, double> get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    const auto start = Clock::now();
    if (curl_easy_perform(curl_) != CURLE_OK) std::fprintf(stderr, "GET %s failed\n", url.c_str());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {body_, ms};
  }

 private:
  CURL* curl_;
  std::string body_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A thumbnail of a typical size (about 120 KB of JPEG) that passes the checks.
std::string thumb_b64(int i) {
  std::string text = "/9j/" + std::to_string(i);
  text.resize(160 * 1024, 'A');
  return text;
}

struct Figures {
  size_t page_bytes = 0;
  double page_ms = 0;
  double thumb_ms = 0;  // 0: the service serves no thumbnails apart
  double columns_ms = 0;
};

Figures measure(const std::string& program, bool one_category) {
  testing::LocalArchiveOptions options;
  options.plain_http();
  options.program = program;
  testing::LocalArchive archive(options);
  TarvimoClient client(archive.api());
  client.login("alice", "secret");
  for (int i = 0; i < PHOTOS; ++i) {
    Json record = testing::sample_photo_record("p" + std::to_string(i),
                                               "IMG_" + std::to_string(i) + ".jpg", thumb_b64(i));
    record["auto_category"] = one_category ? "风景" : CATEGORIES[i % 8];
    if (!client.sync_photo(record, 1).first) std::fprintf(stderr, "sync %d failed\n", i);
  }
  // The session cookie, as a browser would send it after logging in.
  std::string cookie;
  {
    CURL* curl = curl_easy_init();
    std::string reply;
    const std::string url = archive.api() + "/api/login";
    const std::string body = R"({"username": "alice", "password": "secret"})";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_perform(curl);
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies);
    for (curl_slist* c = cookies; c != nullptr; c = c->next) {
      const std::string line = c->data;  // Netscape format: name and value last
      const size_t value_tab = line.rfind('\t');
      const size_t name_tab = line.rfind('\t', value_tab - 1);
      cookie =
          line.substr(name_tab + 1, value_tab - name_tab - 1) + "=" + line.substr(value_tab + 1);
    }
    curl_slist_free_all(cookies);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  Browser browser(cookie);
  Figures figures;
  std::vector<double> page_ms;
  std::string page;
  for (int i = 0; i < PAGE_ROUNDS + 2; ++i) {  // two rounds warm up
    auto [body, ms] = browser.get(archive.member_page());
    if (i >= 2) page_ms.push_back(ms);
    page = std::move(body);
  }
  figures.page_bytes = page.size();
  figures.page_ms = median(page_ms);
  if (page.find("/member/thumb/") == std::string::npos) return figures;
  std::vector<double> thumb_ms;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < PHOTOS; ++i) {
      thumb_ms.push_back(browser.get(archive.url() + "/member/thumb/p" + std::to_string(i)).second);
    }
  }
  figures.thumb_ms = median(thumb_ms);
  // What any request costs here: a tiny JSON reply on the same connection.
  std::vector<double> columns_ms;
  for (int i = 0; i < PHOTOS; ++i) {
    columns_ms.push_back(browser.get(archive.api() + "/photo/columns").second);
  }
  figures.columns_ms = median(columns_ms);
  return figures;
}

void print(const char* name, const Figures& f) {
  std::printf("%-6s gallery page %8.1f KB, median %8.2f ms", name, f.page_bytes / 1024.0,
              f.page_ms);
  if (f.thumb_ms > 0) {
    std::printf("; thumbnail median %.3f ms (a bare request %.3f ms)", f.thumb_ms, f.columns_ms);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer;
  bool one_category = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--peer=", 7) == 0) peer = argv[i] + 7;
    if (std::strcmp(argv[i], "--one-category") == 0) one_category = true;
  }
  std::printf("%d photos %s, thumbnails of %d KB as Base64\n", PHOTOS,
              one_category ? "in one category" : "over eight categories", 160);
  const Figures ours = measure("", one_category);
  print("this", ours);
  if (peer.empty()) return 0;
  const Figures theirs = measure(peer, one_category);
  print("peer", theirs);
  std::printf("page size ratio %.4f, page time ratio %.4f\n",
              static_cast<double>(ours.page_bytes) / theirs.page_bytes,
              ours.page_ms / theirs.page_ms);
  return 0;
}
