// Loading the semantic classifier: HF_ENDPOINT's default, the hub cache's
// layout, the first load fetching from a model hub served on loopback, the
// second load offline, cut and stopped downloads resumed, the reports a
// front end gets while the model downloads, and broken model files, each
// with the lines the user sees. The model is the tiny fixture model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/classify/clip/hub.h"
#include "tarvimo_sync/classify/semantic_classifier.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/stop_token.h"
#include "tarvimo_sync/syncer.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string LOADING = "  正在载入 AI 识别模型（首次约需下载 600MB，请耐心等待）...";
const std::string READY = "  AI 识别模型就绪";
// The order matters: the tests compare this list with the hub's record of requests, so it must
// match the order in which the loader asks for the files.
const std::vector<std::string> MODEL_FILES = {"config.json", "preprocessor_config.json",
                                              "vocab.json", "merges.txt", "model.safetensors"};

// The text has to equal the logged line exactly; `kind` is the kind of the error that stopped the
// load.
std::string failure_line(const std::string& kind) {
  return "  AI 模型载入失败（" + kind + "），改用文件夹分类";
}

fs::path fixture() { return testing::source_dir() / "tests" / "fixtures" / "clip_tiny"; }

// The weights' identity as the fake hub names it, and where a download of
// them grows, under the model's folder in the cache.
const std::string WEIGHTS_ETAG = "b1e6a9c07d5e";
const fs::path WEIGHTS_PARTIAL = fs::path("blobs") / (WEIGHTS_ETAG + ".incomplete");

std::string weights() { return read_file(fixture() / "model.safetensors"); }

// Sets environment variables for the object's life, then puts back what
// was there.
class ScopedEnv {
 public:
  // An absent value means that the variable is to be removed, which differs from setting it to an
  // empty text. List a name once per object: a second entry would save the value set by the first,
  // and the destructor would end on that one.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before set() runs, because the pointer from getenv
      // may no longer be valid once the environment changes.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  // Nested objects undo their changes in reverse order of creation, so an inner one gives the
  // outer one's values back first.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A model hub on loopback serving the files of one folder under
// /openai/clip-vit-base-patch32/resolve/main/<file>, like the hub: the
// large file is redirected to a file store whose replies name no revision
// and an ETag of their own and which refuses HEAD, while the hub's redirect
// names the file's identity and size. Every request is recorded with its
// Range header.
class FakeHub {
 public:
  struct Options {
    std::map<std::string, std::string> headers = {{"X-Repo-Commit", "4f2a0c1d"}};
    std::string linked_etag = WEIGHTS_ETAG;  // the large file's identity
    std::string cut_once{};  // the first GET of this file sends half, then the connection drops
    bool stall_after_half = false;  // ... or sends half and waits until the hub stops
    bool ignore_ranges = false;     // the store answers every GET with the whole file
    bool moved = false;  // every file redirected to /moved/<file>, as a renamed repository's
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string range;
    bool operator==(const Seen&) const = default;
  };

  FakeHub(fs::path files, Options options)
      : files_(std::move(files)), options_(std::move(options)) {
    server_.Get(R"((?:/openai/clip-vit-base-patch32/resolve/main|/moved)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const std::string file = req.matches[1];
                  record(req);
                  if (options_.moved && !req.path.starts_with("/moved/")) {
                    res.set_redirect("/moved/" + file, 307);
                    return;
                  }
                  for (const auto& [name, value] : options_.headers) res.set_header(name, value);
                  if (file != "model.safetensors") return serve(req, file, res);
                  res.set_header("X-Linked-Etag", "\"" + options_.linked_etag + "\"");
                  res.set_header("X-Linked-Size", std::to_string(fs::file_size(files_ / file)));
                  res.set_redirect("/store/" + file);
                  // A body, as the hub's redirect has; cpp-httplib would cut it
                  // to a requested range, which the hub does not.
                  if (!req.has_header("Range"))
                    res.set_content("Found. Redirecting to /store/" + file, "text/plain");
                });
    server_.Get(R"(/store/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Like a signed address for GET.
      if (req.method == "HEAD") {
        res.status = 403;
        return;
      }
      res.set_header("ETag", "\"store-etag\"");
      serve(req, req.matches[1], res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeHub() { stop(); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The files the hub was asked for with GET, in order.
  std::vector<std::string> fetched() {
    std::vector<std::string> files;
    const std::string head = "/openai/clip-vit-base-patch32/resolve/main/";
    for (const auto& seen : requests()) {
      if (seen.method == "GET" && seen.path.starts_with(head))
        files.push_back(seen.path.substr(head.size()));
    }
    return files;
  }
  // The Range headers of the GET requests the store answered.
  std::vector<std::string> store_ranges() {
    std::vector<std::string> ranges;
    for (const auto& seen : requests()) {
      if (seen.method == "GET" && seen.path.starts_with("/store/")) ranges.push_back(seen.range);
    }
    return ranges;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.get_header_value("Range")});
  }

  // Whether this GET of `file` is the one to cut.
  bool take_cut(const httplib::Request& req, const std::string& file) {
    std::lock_guard lock(mutex_);
    if (req.method != "GET" || file != options_.cut_once || cut_done_) return false;
    cut_done_ = true;
    return true;
  }

  void serve(const httplib::Request& req, const std::string& file, httplib::Response& res) {
    if (!fs::exists(files_ / file)) {
      res.status = 404;
      return;
    }
    auto body = std::make_shared<std::string>(read_file(files_ / file));
    if (options_.ignore_ranges && req.method == "GET") {
      // A chunked reply is one that cpp-httplib never cuts to the range.
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         if (offset < body->size())
                                           sink.write(body->data() + offset, body->size() - offset);
                                         if (offset >= body->size()) sink.done();
                                         return true;
                                       });
      return;
    }
    if (!take_cut(req, file)) {
      res.set_content(*body, "application/octet-stream");
      return;
    }
    const size_t half = body->size() / 2;
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [this, body, half](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset < half) {
            sink.write(body->data() + offset, std::min(length, half - offset));
            return true;
          }
          if (options_.stall_after_half) {
            std::unique_lock lock(mutex_);
            stopped_.wait(lock, [this] { return stopping_; });
          }
          return false;
        });
  }

  fs::path files_;
  Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  bool cut_done_ = false;
  std::vector<Seen> requests_;
};

// The environment of one load: its own hub cache, and the fake hub as the
// endpoint.
struct HubEnv {
  // The two cleared variables could come from the developer's own environment. HF_HUB_CACHE would
  // win over HF_HOME and lead the test into a real cache, and HF_HUB_OFFLINE would keep it from
  // asking the fake hub.
  explicit HubEnv(const std::string& endpoint)
      : env({{"HF_HOME", cache.path().string()},
             {"HF_HUB_CACHE", std::nullopt},
             {"HF_HUB_OFFLINE", std::nullopt},
             {"HF_ENDPOINT", endpoint}}) {}
  fs::path repo() const { return cache / "hub" / "models--openai--clip-vit-base-patch32"; }

  // Must be declared before `env`, whose initialiser reads the folder's path. It also means that
  // the environment is restored before the folder object is destroyed.
  TempDir cache;
  ScopedEnv env;
};

// Every file under `dir` whose name is `name`.
std::vector<fs::path> find_named(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> found;
  // With an error code the walk ends at the first error instead of throwing, so a folder that does
  // not exist gives an empty list.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The text may stand anywhere in the file name, so "incomplete" and "model.safetensors" also
    // find partial files with a prefix or suffix around them.
    if (it->path().filename().string().find(name) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

TEST(ClipHub, EndpointDefaultOnlyWhenAbsent) {
  // A variable that is already set keeps its value, and only an absent one receives HF_MIRROR.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"", ""},
      {std::nullopt, HF_MIRROR},
  };
  for (const auto& [before, after] : cases) {
    ScopedEnv env({{"HF_ENDPOINT", before}});
    clip::give_hf_endpoint_default();
    // Checked with a fatal assertion because building a std::string from a null pointer on the
    // next line would be undefined.
    ASSERT_NE(std::getenv("HF_ENDPOINT"), nullptr);
    EXPECT_EQ(std::string(std::getenv("HF_ENDPOINT")), after);
  }
}

TEST(ClipHub, LoadGivesTheEndpointItsDefaultEvenWhenItFails) {
  TempDir cache;
  // Offline, so that the mirror's real address is never contacted.
  ScopedEnv env({{"HF_ENDPOINT", std::nullopt},
                 {"HF_HOME", cache.path().string()},
                 {"HF_HUB_CACHE", std::nullopt},
                 {"HF_HUB_OFFLINE", "1"}});
  LogCapture log;
  EXPECT_EQ(SemanticClassifier::try_load(), nullptr);
  // The cache is new and the network is off, so the load has nothing to read and ends as a failed
  // download.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{LOADING, failure_line("DownloadError")}));
  // The variable is set although the load failed, so the default is given independently of the
  // outcome.
  EXPECT_EQ(std::string(std::getenv("HF_ENDPOINT")), HF_MIRROR);
}

TEST(ClipHub, CacheFolderFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> hub_cache, hf_home, xdg, home;
    std::string expected;
  };
  // From strongest to weakest: HF_HUB_CACHE is used as it stands, HF_HOME gets "hub" added,
  // XDG_CACHE_HOME gets "huggingface/hub", and HOME gets ".cache" before that.
  const std::vector<Case> cases = {
      {"/c/hub", "/h", "/x", "/home/u", "/c/hub"},
      {std::nullopt, "/h", "/x", "/home/u", "/h/hub"},
      {"", "/h", "/x", "/home/u", "/h/hub"},
      {std::nullopt, std::nullopt, "/x", "/home/u", "/x/huggingface/hub"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HF_HUB_CACHE", c.hub_cache},
                   {"HF_HOME", c.hf_home},
                   {"XDG_CACHE_HOME", c.xdg},
                   {"HOME", c.home}});
    // The four variables are all set or removed for each case, so nothing from the real
    // environment can decide the result.
    EXPECT_EQ(clip::hub_cache_dir(), fs::path(c.expected));
  }
}

// Keeps every activity report in `reports`.
ActivityCallback collect(std::vector<RunActivity>& reports) {
  return [&reports](const RunActivity& activity) { reports.push_back(activity); };
}

// The reports of one download of a file of `total` bytes that began at
// `first`: bytes growing up to the whole file, then the end.
void expect_download_reports(const std::vector<RunActivity>& reports, long long first,
                             long long total) {
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().done, first);
  EXPECT_EQ(reports[reports.size() - 2].done, total);
  EXPECT_EQ(reports.back().kind, RunActivity::Kind::ended);
  long long previous = -1;
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].kind, RunActivity::Kind::model_download) << i;
    EXPECT_GT(reports[i].done, previous) << i;
    EXPECT_EQ(reports[i].total, total) << i;
    EXPECT_TRUE(reports[i].text.starts_with("正在下载识别模型 ")) << reports[i].text;
    previous = reports[i].done;
  }
}

std::vector<std::string> tenths(int from, int to) {
  std::vector<std::string> lines;
  for (int tenth = from; tenth <= to; ++tenth)
    lines.push_back("    下载模型 " + std::to_string(tenth * 10) + "%");
  return lines;
}

std::vector<std::string> joined(std::vector<std::string> lines,
                                const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST(ClipHub, FirstLoadFetchesThenLoadsOffline) {
  FakeHub hub(fixture(), {});
  HubEnv env(hub.endpoint());
  {
    LogCapture log;
    std::vector<RunActivity> reports;
    const auto classifier = SemanticClassifier::try_load(collect(reports));
    ASSERT_NE(classifier, nullptr);
    EXPECT_EQ(log.lines(), joined(joined({LOADING}, tenths(1, 10)), {READY}));
    expect_download_reports(reports, 0, static_cast<long long>(weights().size()));
  }
  EXPECT_EQ(hub.fetched(), MODEL_FILES);
  EXPECT_EQ(hub.store_ranges(), std::vector<std::string>{""});
  EXPECT_EQ(read_file(env.repo() / "refs" / "main"), "4f2a0c1d");
  // The redirect's own body never reaches the file.
  for (const auto& file : MODEL_FILES) {
    EXPECT_EQ(read_file(env.repo() / "snapshots" / "4f2a0c1d" / file), read_file(fixture() / file))
        << file;
  }
  EXPECT_TRUE(find_named(env.cache.path(), "incomplete").empty());

  hub.stop();
  const size_t requests = hub.requests().size();
  LogCapture log;
  std::vector<RunActivity> reports;
  const auto classifier = SemanticClassifier::try_load(collect(reports));
  ASSERT_NE(classifier, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{LOADING, READY}));
  EXPECT_EQ(hub.requests().size(), requests);
  EXPECT_TRUE(reports.empty());

  // The loaded classifier files the fixture's photos as the reference model
  // does; a file that is no photo gets nothing, without a line.
  TempDir photos;
  write_file(photos / "notes.jpg", "not a photo");
  const std::vector<fs::path> paths = {fixture() / "tall.png", photos / "notes.jpg",
                                       fixture() / "grey.png"};
  const auto results = classifier->classify(paths, PhotoFormats::STANDARD);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[1].has_value());
  const json expected = json::parse(read_file(fixture() / "expected.json"));
  for (const size_t i : {0u, 2u}) {
    ASSERT_TRUE(results[i].has_value() && results[i]->scores.has_value());
    const json& probs = expected["images"][paths[i].filename().string()]["probs"];
    for (size_t c = 0; c < CATS.size(); ++c) {
      EXPECT_NEAR((*results[i]->scores)[c].second, probs[c].get<double>(), 1.01e-4);
    }
  }
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ClipHub, RevisionComesFromTheHubOrIsMain) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"X-Repo-Commit", "abc123"}, {"ETag", "\"etag1\""}}, "abc123"},
      {{{"ETag", "W/\"etag1\""}}, "etag1"},
      {{}, "main"},
      {{{"X-Repo-Commit", "../../escape"}}, "main"},
  };
  for (const auto& [headers, revision] : cases) {
    FakeHub hub(fixture(), {.headers = headers});
    HubEnv env(hub.endpoint() + "/");
    const fs::path snapshot =
        clip::fetch_snapshot(clip::MODEL_ID, {"config.json", "vocab.json"}, "");
    EXPECT_EQ(snapshot, env.repo() / "snapshots" / revision);
    EXPECT_EQ(read_file(env.repo() / "refs" / "main"), revision);
    EXPECT_TRUE(fs::exists(snapshot / "vocab.json"));
  }
}

TEST(ClipHub, ARenamedRepositoryIsFollowed) {
  FakeHub hub(fixture(), {.moved = true});
  HubEnv env(hub.endpoint());
  LogCapture log;
  EXPECT_NE(SemanticClassifier::try_load(), nullptr);
  for (const auto& file : MODEL_FILES) {
    EXPECT_EQ(read_file(env.repo() / "snapshots" / "4f2a0c1d" / file), read_file(fixture() / file))
        << file;
  }
}

TEST(ClipHub, ACutDownloadResumesWhereItStopped) {
  FakeHub hub(fixture(), {.cut_once = "model.safetensors"});
  HubEnv env(hub.endpoint());
  const std::string whole = weights();
  const size_t half = whole.size() / 2;
  const fs::path snapshot = env.repo() / "snapshots" / "4f2a0c1d";
  {
    LogCapture log;
    std::vector<RunActivity> reports;
    EXPECT_EQ(SemanticClassifier::try_load(collect(reports)), nullptr);
    EXPECT_EQ(log.lines(),
              joined(joined({LOADING}, tenths(1, 5)), {failure_line("DownloadError")}));
    EXPECT_EQ(read_file(env.repo() / WEIGHTS_PARTIAL), whole.substr(0, half));
    EXPECT_FALSE(fs::exists(snapshot / "model.safetensors"));
    EXPECT_FALSE(fs::exists(env.repo() / "refs" / "main"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().kind, RunActivity::Kind::ended);
  }

  LogCapture log;
  std::vector<RunActivity> reports;
  EXPECT_NE(SemanticClassifier::try_load(collect(reports)), nullptr);
  EXPECT_EQ(hub.store_ranges(),
            (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
  // The small files fetched the first time stay; only the weights are asked for again.
  EXPECT_EQ(hub.fetched(), joined(MODEL_FILES, {"model.safetensors"}));
  EXPECT_EQ(read_file(snapshot / "model.safetensors"), whole);
  EXPECT_TRUE(find_named(env.cache.path(), "incomplete").empty());
  EXPECT_EQ(log.lines(), joined(joined({LOADING}, tenths(6, 10)), {READY}));
  expect_download_reports(reports, static_cast<long long>(half),
                          static_cast<long long>(whole.size()));
}

TEST(ClipHub, APartialFileThatDoesNotFitStartsOver) {
  const std::string whole = weights();
  const std::string half = whole.substr(0, whole.size() / 2);
  const std::string resumed = "bytes=" + std::to_string(half.size()) + "-";
  struct Case {
    const char* name;
    FakeHub::Options options;
    std::string partial;  // left by an earlier attempt
    std::string range;    // the store was asked for
  };
  FakeHub::Options ignoring_ranges;
  ignoring_ranges.ignore_ranges = true;
  FakeHub::Options another_file;
  another_file.linked_etag = "c0ffee";
  const std::vector<Case> cases = {
      {"the store ignores the range", ignoring_ranges, half, resumed},
      {"the hub names another file", another_file, half, ""},
      {"the partial file is longer than the file", {}, whole + "tail", ""},
  };
  for (const auto& c : cases) {
    FakeHub hub(fixture(), c.options);
    HubEnv env(hub.endpoint());
    fs::create_directories(env.repo() / "blobs");
    write_file(env.repo() / WEIGHTS_PARTIAL, c.partial);
    LogCapture log;
    std::vector<RunActivity> reports;
    EXPECT_NE(SemanticClassifier::try_load(collect(reports)), nullptr) << c.name;
    // A store that ignores the range answers with the whole file. libcurl
    // 7.88 hands that body over in the same transfer; 8.14 (Debian 13) was
    // seen to end it, and the next attempt then starts without a range.
    // Either way the file is fetched from its first byte.
    std::vector<std::string> asked = hub.store_ranges();
    if (c.options.ignore_ranges && asked.size() == 2) {
      EXPECT_EQ(asked.back(), "") << c.name;
      asked.pop_back();
    }
    EXPECT_EQ(asked, std::vector<std::string>{c.range}) << c.name;
    EXPECT_EQ(read_file(env.repo() / "snapshots" / "4f2a0c1d" / "model.safetensors"), whole)
        << c.name;
    EXPECT_FALSE(fs::exists(env.repo() / "blobs" / (c.options.linked_etag + ".incomplete")))
        << c.name;
    ASSERT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(reports[reports.size() - 2].done, static_cast<long long>(whole.size())) << c.name;
  }
}

TEST(ClipHub, AStopEndsTheDownloadAndTheNextLoadGoesOn) {
  FakeHub hub(fixture(), {.cut_once = "model.safetensors", .stall_after_half = true});
  HubEnv env(hub.endpoint());
  const std::string whole = weights();
  StopToken stop;
  std::vector<RunActivity> reports;
  {
    LogCapture log;
    // The store sends half the file and then nothing: only the stop ends it.
    const auto stop_at_first_report = [&](const RunActivity& activity) {
      reports.push_back(activity);
      stop.request();
    };
    EXPECT_THROW(SemanticClassifier::try_load(stop_at_first_report, &stop), Interrupted);
    for (const auto& line : log.lines()) {
      EXPECT_TRUE(line == LOADING || line.starts_with("    下载模型 ")) << line;
    }
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().kind, RunActivity::Kind::ended);
  const std::string kept = read_file(env.repo() / WEIGHTS_PARTIAL);
  EXPECT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), whole.size() / 2);
  EXPECT_TRUE(whole.starts_with(kept));

  LogCapture log;
  EXPECT_NE(SemanticClassifier::try_load(), nullptr);
  EXPECT_EQ(hub.store_ranges().back(), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(read_file(env.repo() / "snapshots" / "4f2a0c1d" / "model.safetensors"), whole);
}

TEST(ClipHub, ADownloadLockedByAnotherProgramIsLeftToIt) {
  FakeHub hub(fixture(), {});
  HubEnv env(hub.endpoint());
  const fs::path locks = env.cache / "hub" / ".locks" / "models--openai--clip-vit-base-patch32";
  fs::create_directories(locks);
  platform::File holder;
  ASSERT_FALSE(holder.open_lock_file(locks / (WEIGHTS_ETAG + ".lock")));
  ASSERT_FALSE(holder.try_lock());
  {
    LogCapture log;
    EXPECT_EQ(SemanticClassifier::try_load(), nullptr);
    EXPECT_EQ(log.lines().back(), failure_line("DownloadError"));
    EXPECT_EQ(hub.store_ranges(), std::vector<std::string>{});
  }
  ASSERT_FALSE(holder.close());
  LogCapture log;
  EXPECT_NE(SemanticClassifier::try_load(), nullptr);
}

TEST(ClipHub, TheRunReportsTheDownloadToItsFrontEnd) {
  FakeHub hub(fixture(), {});
  HubEnv env(hub.endpoint());
  TempDir dir;
  testing::write_photos(dir / "photos", 1);
  RunSettings settings;
  settings.dirs = {(dir / "photos").string()};
  settings.dry_run = true;
  settings.classify = "clip";
  settings.state_file = (dir / "state.json").string();
  std::vector<RunActivity> reports;
  settings.activity_cb = collect(reports);
  LogCapture log;
  Syncer(settings).run();
  expect_download_reports(reports, 0, static_cast<long long>(weights().size()));
}

TEST(ClipHub, UnreachableOrMissingFilesFailAsDownloads) {
  TempDir empty;
  // The folder is empty, so this hub answers 404 for every file it is asked for. Port 1 on
  // loopback stands for a host that does not accept the connection.
  FakeHub hub(empty.path(), {});
  for (const std::string& endpoint :
       {hub.endpoint(), std::string("http://127.0.0.1:1"), std::string()}) {
    HubEnv env(endpoint);
    LogCapture log;
    EXPECT_EQ(SemanticClassifier::try_load(), nullptr) << endpoint;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{LOADING, failure_line("DownloadError")}))
        << endpoint;
  }
}

// The weights file with its header changed by `edit`, the data kept.
std::string edit_weights(const std::function<void(json&)>& edit) {
  const std::string bytes = read_file(fixture() / "model.safetensors");
  uint64_t size = 0;
  // The file starts with the header's length in eight little-endian bytes, then the JSON header,
  // then the data. Copying them straight into an integer assumes a little-endian machine.
  std::memcpy(&size, bytes.data(), 8);
  json header = json::parse(bytes.substr(8, size));
  edit(header);
  const std::string text = header.dump();
  const uint64_t new_size = text.size();
  // The new length replaces the old one. The offsets in the header count from the start of the
  // data, so a longer or shorter header does not disturb them.
  return std::string(reinterpret_cast<const char*>(&new_size), 8) + text + bytes.substr(8 + size);
}

TEST(ClipHub, BrokenModelFilesFailWithTheirKind) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::string kind;
  };
  std::string bad_header = read_file(fixture() / "model.safetensors");
  // Overwrites the first four bytes of the JSON and keeps the length field true, so the fault is
  // in the text of the header alone.
  bad_header.replace(8, 4, "oops");
  const std::vector<Case> cases = {
      {"corrupt header", "model.safetensors", bad_header, "SafetensorsError"},
      {"missing tensor", "model.safetensors",
       edit_weights([](json& h) { h.erase("text_model.encoder.layers.1.mlp.fc2.weight"); }),
       "SafetensorsError"},
      {"wrong shape", "model.safetensors", edit_weights([](json& h) {
         h["visual_projection.weight"]["shape"] = {32, 24};
       }),
       "SafetensorsError"},
      {"config not JSON", "config.json", "{", "ConfigError"},
      {"crop unlike the model", "preprocessor_config.json",
       R"({"size": 64, "crop_size": 64, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5]})",
       "ConfigError"},
      {"merges of another vocabulary", "merges.txt", "#version: 0.2\nzq xj\n", "TokenizerError"},
  };
  for (const auto& c : cases) {
    TempDir files;
    // Each case starts from a whole model and then replaces one file, so the kind of the failure
    // can be traced to that file. Copying comes first, because copy_file refuses an existing
    // target.
    for (const auto& file : MODEL_FILES) fs::copy_file(fixture() / file, files / file);
    write_file(files / c.file, c.content);
    FakeHub hub(files.path(), {});
    HubEnv env(hub.endpoint());
    LogCapture log;
    EXPECT_EQ(SemanticClassifier::try_load(), nullptr) << c.name;
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.front(), LOADING) << c.name;
    // The files themselves arrive, so the line must carry the kind of the reading error and not
    // DownloadError.
    EXPECT_EQ(lines.back(), failure_line(c.kind)) << c.name;
    // A load that fails while reading the files must not have announced itself as ready before
    // that.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l == READY; }),
              0)
        << c.name;
  }
}

}  // namespace
}  // namespace tarvimo
