// Loading the semantic classifier: HF_ENDPOINT's default, the hub cache's
// layout, the first load fetching from a model hub served on loopback, the
// second load offline, interrupted downloads, and broken model files, each
// with the lines the user sees. The model is the tiny fixture model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/classify/clip/hub.h"
#include "tarvimo_sync/classify/semantic_classifier.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/log.h"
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
// large file is redirected to a file store whose reply names no revision.
class FakeHub {
 public:
  struct Options {
    // Sent with every reply of the hub's own route, including the redirect, but not by the file
    // store.
    std::map<std::string, std::string> headers = {{"X-Repo-Commit", "4f2a0c1d"}};
    std::string cut_file;  // sent only half, then the connection drops
  };

  FakeHub(fs::path files, Options options)
      : files_(std::move(files)), options_(std::move(options)) {
    // The routes are in place before the server starts to listen. Both match a single path
    // segment, so a request cannot name a file in a subfolder.
    server_.Get(R"(/openai/clip-vit-base-patch32/resolve/main/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const std::string file = req.matches[1];
                  // Recording happens on this route alone. The request that follows the redirect
                  // is not recorded, so the large file appears once in requests().
                  record(file);
                  // The headers are set before the redirect, so for the large file the client has
                  // to read the revision from this first reply and not from the one it ends up
                  // with.
                  for (const auto& [name, value] : options_.headers) res.set_header(name, value);
                  if (file == "model.safetensors") {
                    res.set_redirect("/store/" + file);
                    return;
                  }
                  serve(file, res);
                });
    server_.Get(R"(/store/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      // A decoy: a client that took the revision from the final reply would find this tag instead
      // of the commit.
      res.set_header("ETag", "\"store-etag\"");
      serve(req.matches[1], res);
    });
    // Taking any free port lets test runs share a machine. The port is known before the
    // constructor returns, so endpoint() can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread and the route handlers hold `this`, so the object has to stay where it is until
    // stop() has joined the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // A thread that is still joinable when it is destroyed ends the program, so the server must be
  // stopped first.
  ~FakeHub() { stop(); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // May be called more than once: a test stops the hub early, the destructor calls this again, and
  // the joinable() check skips the second join.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, since handlers on the server's threads may be adding
  // entries at the same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(const std::string& file) {
    std::lock_guard lock(mutex_);
    requests_.push_back(file);
  }

  void serve(const std::string& file, httplib::Response& res) {
    if (!fs::exists(files_ / file)) {
      res.status = 404;
      return;
    }
    // Shared ownership keeps the bytes alive for the content provider, which runs after this
    // function has returned.
    auto body = std::make_shared<std::string>(read_file(files_ / file));
    if (file != options_.cut_file) {
      res.set_content(*body, "application/octet-stream");
      return;
    }
    const size_t half = body->size() / 2;
    // The reply announces the full length but stops halfway. For a body of 1000 bytes the provider
    // sends bytes 0 to 499 and then returns false, which drops the connection, so the client
    // receives less than it was promised.
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, half](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= half) return false;
                               sink.write(body->data() + offset, std::min(length, half - offset));
                               return true;
                             });
  }

  fs::path files_;
  Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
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

TEST(ClipHub, FirstLoadFetchesThenLoadsOffline) {
  FakeHub hub(fixture(), {});
  HubEnv env(hub.endpoint());
  {
    LogCapture log;
    const auto classifier = SemanticClassifier::try_load();
    ASSERT_NE(classifier, nullptr);
    std::vector<std::string> expected = {LOADING};
    // A whole download reports every tenth once, from 10% to 100%, however small the file is.
    for (int tenth = 1; tenth <= 10; ++tenth)
      expected.push_back("    下载模型 " + std::to_string(tenth * 10) + "%");
    expected.push_back(READY);
    EXPECT_EQ(log.lines(), expected);
  }
  // Each file is requested once and in order, the redirected one included.
  EXPECT_EQ(hub.requests(), MODEL_FILES);
  // refs/main names the revision, and the snapshot folder of that name holds the files. The
  // offline load depends on this pair.
  EXPECT_EQ(read_file(env.repo() / "refs" / "main"), "4f2a0c1d");
  for (const auto& file : MODEL_FILES) {
    EXPECT_EQ(read_file(env.repo() / "snapshots" / "4f2a0c1d" / file), read_file(fixture() / file))
        << file;
  }
  EXPECT_TRUE(find_named(env.cache.path(), "incomplete").empty());

  // With the server gone, the second load can succeed only from what the first one stored.
  hub.stop();
  LogCapture log;
  const auto classifier = SemanticClassifier::try_load();
  ASSERT_NE(classifier, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{LOADING, READY}));
  // Still the five requests of the first load.
  EXPECT_EQ(hub.requests().size(), MODEL_FILES.size());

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
  // Index 1 is the file that is no photo, checked above, and has no scores to compare.
  for (const size_t i : {0u, 2u}) {
    ASSERT_TRUE(results[i].has_value() && results[i]->scores.has_value());
    const json& probs = expected["images"][paths[i].filename().string()]["probs"];
    for (size_t c = 0; c < CATS.size(); ++c) {
      // Rounding to four decimals alone can take up 0.00005; the rest is left for float
      // differences between the two implementations.
      EXPECT_NEAR((*results[i]->scores)[c].second, probs[c].get<double>(), 1.01e-4);
    }
  }
  // Still LOADING and READY: classifying added no line, not even for notes.jpg.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ClipHub, RevisionComesFromTheHubOrIsMain) {
  // The commit header wins over the ETag. A weak ETag loses its W/ and its quotes. Without either
  // header, or with a commit that would lead out of the snapshots folder, the revision is "main".
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"X-Repo-Commit", "abc123"}, {"ETag", "\"etag1\""}}, "abc123"},
      {{{"ETag", "W/\"etag1\""}}, "etag1"},
      {{}, "main"},
      {{{"X-Repo-Commit", "../../escape"}}, "main"},
  };
  for (const auto& [headers, revision] : cases) {
    FakeHub hub(fixture(), {headers, ""});
    // The added slash must not be doubled in the request, since the fake hub's route would not
    // match such a path.
    HubEnv env(hub.endpoint() + "/");
    const fs::path snapshot =
        clip::fetch_snapshot(clip::MODEL_ID, {"config.json", "vocab.json"}, "");
    EXPECT_EQ(snapshot, env.repo() / "snapshots" / revision);
    EXPECT_EQ(read_file(env.repo() / "refs" / "main"), revision);
    EXPECT_TRUE(fs::exists(snapshot / "vocab.json"));
  }
}

TEST(ClipHub, AnInterruptedDownloadLeavesNoModel) {
  FakeHub hub(fixture(), {.cut_file = "model.safetensors"});
  HubEnv env(hub.endpoint());
  LogCapture log;
  EXPECT_EQ(SemanticClassifier::try_load(), nullptr);
  const auto lines = log.lines();
  // Progress lines may stand between the first and the last line, so only these two are compared.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), LOADING);
  EXPECT_EQ(lines.back(), failure_line("DownloadError"));
  // Matches parts of names, so it also rules out a partial copy kept under a longer name.
  EXPECT_TRUE(find_named(env.cache.path(), "model.safetensors").empty());
  // The reference must not exist until every file has arrived; otherwise a later load would take
  // the incomplete snapshot for a usable one.
  EXPECT_FALSE(fs::exists(env.repo() / "refs" / "main"));

  // The next attempt, with the hub whole again, fetches what is missing.
  FakeHub whole(fixture(), {});
  // Replaces just the endpoint set by `env` and keeps its cache, which still holds the files that
  // arrived before the interruption.
  ScopedEnv endpoint({{"HF_ENDPOINT", whole.endpoint()}});
  LogCapture again;
  EXPECT_NE(SemanticClassifier::try_load(), nullptr);
  // config.json is asked for again although it had arrived; after that only the missing weights
  // are fetched, and the other three files come from the cache.
  EXPECT_EQ(whole.requests(), (std::vector<std::string>{"config.json", "model.safetensors"}));
  EXPECT_EQ(again.lines().back(), READY);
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
