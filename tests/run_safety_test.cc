// What a run does to keep the user's work safe, seen through the
// tarvimo_sync executable against the local archive service: a damaged
// progress file is kept aside, one run per progress file, an unusable
// progress location ends the run before any request, Ctrl+C ends every
// stage within a second, the upload threads stay bounded, and the
// progress path is never written through a link or a device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/photo_identity.h"
#include "tarvimo_sync/syncer.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_photos.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

using testing::BackgroundProcess;
using testing::LocalArchive;
using testing::LocalArchiveOptions;
using testing::sync_binary;
using testing::TempDir;
using testing::write_photos;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The interrupt test compares this with the very end of the output, so a single byte printed after
// it, even a newline, fails there.
constexpr const char* INTERRUPTED = "\n\n已中断。进度已保存，下次运行会从断点继续。\n";
// The path of the kept file starts right after this text, so the trailing space is part of the
// marker.
constexpr const char* KEPT_ASIDE = "原文件已原样另存为 ";

// A plain byte search, which is enough for the Chinese report lines because both sides are UTF-8.
bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The number of threads of process `pid` that the program started itself
// (the image library names its own), or 0 when it has ended.
long own_threads_of(pid_t pid) {
  // On Linux a new thread inherits the name of the thread that started it, so unnamed threads read
  // as the program's own name, which at 12 characters fits the 15 that comm keeps. Passing ec
  // makes the listing of an ended process empty instead of throwing, hence the 0.
  long count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ends between the listing and this read leaves the name empty and is not
    // counted.
    count += name == "tarvimo_sync";
  }
  return count;
}

// Gives each test a fresh temporary folder and its own archive service, so request counts and
// progress files do not carry over between tests. Derived fixtures change just the service
// options.
class RunSafety : public ::testing::Test {
 protected:
  explicit RunSafety(LocalArchiveOptions options = {}) : archive_(std::move(options)) {}

  // Builds the command line without touching the disk, so a test may pass a progress path that is
  // missing or unusable. The extra options go last.
  std::vector<std::string> argv(const fs::path& state, std::vector<std::string> extra) const {
    std::vector<std::string> args = {sync_binary().string(),
                                     "--api",
                                     archive_.api(),
                                     "--state",
                                     state.string(),
                                     "--classify",
                                     "folder",
                                     "--user",
                                     LocalArchive::USERNAME,
                                     "--pass",
                                     LocalArchive::PASSWORD,
                                     "--dir",
                                     photos().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Blocks until the run has ended. A test that must act during a run starts a BackgroundProcess
  // with argv() instead.
  testing::ProcessResult sync(std::vector<std::string> extra = {}) const {
    return testing::run_process(argv(state_file(), std::move(extra)), archive_.env());
  }
  fs::path photos() const { return dir_ / "photos"; }
  fs::path state_file() const { return dir_ / "state.json"; }
  // Matches the end of the path, so whatever prefix the service address puts before it does not
  // matter.
  long requests_to(const std::string& path) const {
    long n = 0;
    for (const auto& request : archive_.requests())
      n += request["path"].get<std::string>().ends_with(path);
    return n;
  }

  TempDir dir_;
  LocalArchive archive_;
};

TEST_F(RunSafety, DamagedProgressFileIsKeptAsideWithItsBytes) {
  write_photos(photos(), 1);
  // One sample per way of being unusable: a byte order mark before valid JSON, items as a list, a
  // file cut off mid-key, a byte that is not UTF-8, a list at the top level, and nesting 30000
  // deep, which would exhaust the stack of a plainly recursive parser.
  const std::string damages[] = {
      "\xEF\xBB\xBF{\"version\": \"1.0.1\", \"items\": {\"a\": {\"ok\": true}}}",
      R"({"version": "1.0.1", "items": []})",
      R"({"version": "1.0.1", "items": {"a": {"sig": "1:2", "o)",
      "{\"items\": {\"a\": {\"name\": \"\xff\"}}}",
      "[]",
      std::string(30000, '[') + std::string(30000, ']'),
  };
  for (const std::string& damaged : damages) {
    testing::write_file(state_file(), damaged);
    const auto run = sync({"--dry-run"});
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t at = run.out.find(KEPT_ASIDE);
    // Has to stop the test here: the offset arithmetic below means nothing when the marker was not
    // found.
    ASSERT_NE(at, std::string::npos) << run.out;
    const size_t begin = at + std::string(KEPT_ASIDE).size();
    // The path runs up to the next full-width comma, which relies on the temporary folder's name
    // holding none.
    const fs::path aside = run.out.substr(begin, run.out.find("，", begin) - begin);
    EXPECT_EQ(aside.parent_path(), dir_.path());
    EXPECT_TRUE(aside.filename().string().starts_with("state.json.broken-")) << aside;
    EXPECT_EQ(testing::read_file(aside), damaged);
    // Even a dry run leaves a fresh, valid progress file. Nothing is salvaged from the damaged
    // one: the first sample holds a legible item "a", yet items ends up empty.
    EXPECT_EQ(parse_json(testing::read_file(state_file()))["items"], Json::object());
    // Each round starts without the previous round's kept file in the folder.
    fs::remove(aside);
  }
}

// The delay keeps a background run in its upload stage long enough for a test to act beside it.
class SlowUploads : public RunSafety {
 protected:
  SlowUploads() : RunSafety(LocalArchiveOptions().with_flags({"--fault-delay-ms=300"})) {}
};

TEST_F(SlowUploads, ASecondRunOnTheSameProgressFileIsRefused) {
  write_photos(photos(), 16);
  BackgroundProcess first(argv(state_file(), {}), archive_.env(), dir_ / "first.txt");
  // Once the last stage is announced, the first run surely holds the lock, so the refusal below
  // does not depend on which process started faster.
  ASSERT_TRUE(first.wait_for_output("[4/4]"));

  const auto second = sync();
  EXPECT_EQ(second.status, 2);
  // The whole output is compared, so the refused run may print nothing before the error.
  EXPECT_EQ(second.out, "\n出错了：另一个同步任务正在使用进度文件 " + state_file().string() +
                            "，请等它结束后再试\n");
  // The window's run meets the same lock.
  RunSettings settings;
  settings.dirs = {photos().string()};
  settings.dry_run = true;
  settings.state_file = state_file().string();
  // The constructor alone must throw, before run() is called, and dry_run gives no exemption. Here
  // the lock is contested between the test process and the child.
  EXPECT_THROW(Syncer{settings}, Error);

  // The refusal must not disturb the run that holds the lock: it still finishes with all 16 photos
  // recorded.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(contains(first.output(), "新增 16 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0")) << first.output();
  EXPECT_EQ(parse_json(testing::read_file(state_file()))["items"].size(), 16u);
  // One login in total, so the refused run did not get as far as logging in.
  EXPECT_EQ(requests_to("/api/login"), 1);
}

TEST_F(RunSafety, AnUnusableProgressLocationEndsTheRunBeforeAnyRequest) {
  write_photos(photos(), 1);
  testing::write_file(dir_ / "a_file", "");
  // The two cases differ in the system error: a parent folder that does not exist, and a parent
  // that is a regular file.
  const struct {
    fs::path state;
    std::string error;
  } cases[] = {
      {dir_ / "absent" / "s.json", "文件或文件夹不存在，无法写入进度文件 "},
      {dir_ / "a_file" / "s.json", "路径中有一段不是文件夹，无法写入进度文件 "},
  };
  for (const auto& c : cases) {
    const auto run = testing::run_process(argv(c.state, {}), archive_.env());
    EXPECT_EQ(run.status, 2);
    // The comparison stops at the opening of the errno note, leaving the system's own wording
    // free.
    EXPECT_TRUE(run.out.starts_with("\n出错了：" + c.error + path_to_utf8(c.state) + "（Errno"))
        << run.out;
  }
  EXPECT_TRUE(archive_.requests().empty());
  // The missing parent folder is reported, not created.
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// Ctrl+C at each stage of a run against a slow service.
TEST(CtrlC, EndsEveryStageWithinASecond) {
  // The service delays of 2000 and 5000 ms exceed the 1500 ms allowed below, so a run that sits
  // out its pending request fails. At login, an interrupt about 200 ms in would leave some 4800 ms
  // to wait.
  const struct {
    const char* stage;
    std::vector<std::string> service_flags;
    int photos;
    long state_items;      // a progress file this large takes seconds to load
    const char* wait_for;  // this output, or "" for the lock taken before the load
    // A pause after the awaited sign, so that the interrupt lands inside the stage and not at its
    // first instant.
    int then_ms;
  } cases[] = {
      {"load", {}, 1, 600000, "", 300},
      {"login", {"--fault-on=login", "--fault-delay-ms=5000"}, 1, 0, "[1/4]", 200},
      {"selection", {"--fault-delay-ms=2000"}, 500, 0, "共发现", 0},
      {"batch", {"--fault-delay-ms=2000"}, 24, 0, "[4/4]", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    LocalArchive archive(LocalArchiveOptions().with_flags(c.service_flags));
    TempDir dir;
    write_photos(dir / "photos", c.photos);
    std::string state;
    if (c.state_items > 0) {
      state = R"({"version": "1.0.1", "items": {)";
      for (long i = 0; i < c.state_items; ++i) {
        // The separator goes before every entry but the first: entry 0 starts with a quote, entry
        // 1 with a comma, a space and a quote.
        state += (i ? ", \"" : "\"") + std::to_string(i) +
                 R"(": {"sig": "1:1", "ok": true, "category": "风景", "name": "x.jpg", "t": 1})";
      }
      state += "}}";
      testing::write_file(dir / "state.json", state);
    }
    BackgroundProcess run(
        {sync_binary().string(), "--api", archive.api(), "--state", (dir / "state.json").string(),
         "--classify", "folder", "--user", LocalArchive::USERNAME, "--pass", LocalArchive::PASSWORD,
         "--dir", (dir / "photos").string()},
        archive.env(), dir / "out.txt");
    if (*c.wait_for != '\0') {
      ASSERT_TRUE(run.wait_for_output(c.wait_for));
    } else {
      // The interrupt is routed to the run before the lock is taken.
      while (!fs::exists(dir / "state.json.lock") && run.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.then_ms));
    ASSERT_TRUE(run.running()) << "the run ended before the interrupt: " << run.output();
    // The clock starts before the signal and stops after wait(), so the time for the process to
    // shut down counts too.
    const auto pressed = Clock::now();
    run.signal(SIGINT);
    // Status 1 sets an interrupt apart from the status 2 of the refused runs.
    EXPECT_EQ(run.wait(), 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << took.count() << " ms";
    const std::string out = run.output();
    EXPECT_TRUE(out.ends_with(INTERRUPTED)) << out;
    if (std::string(c.stage) == "login") {
      EXPECT_FALSE(contains(out, "登录成功")) << out;
    }
    EXPECT_FALSE(contains(out, "同步完成")) << out;
    if (std::string(c.stage) == "batch") {
      EXPECT_LE(archive.records().size(), 8u);  // never a second batch
    }
    // Just the load case has a prepared file, and being interrupted while reading it must leave
    // every byte as it was.
    if (!state.empty()) {
      EXPECT_EQ(testing::read_file(dir / "state.json"), state);
    }
  }
}

// An interrupt during the selection of a run that then has nothing to do
// is still an interrupt: no nothing-to-do line, no report.
TEST(CtrlC, WhenEverythingIsSkippedTheRunIsNotReportedAsFinished) {
  TempDir dir;
  write_photos(dir / "photos", 3);
  Json items = Json::object();
  // Every photo is entered as done with its current signature, so the run finds nothing to do. The
  // file names must match the ones write_photos gives, p000.jpg to p002.jpg.
  for (int i = 0; i < 3; ++i) {
    const fs::path photo = dir / "photos" / ("p00" + std::to_string(i) + ".jpg");
    items[content_id(photo)] = Json{{"sig", *signature(photo)}, {"ok", true}};
  }
  testing::write_file(dir / "state.json", dump_compact(Json{{"items", items}}));
  RunSettings settings;
  settings.dirs = {(dir / "photos").string()};
  settings.dry_run = true;
  settings.classify = "off";
  settings.state_file = (dir / "state.json").string();
  // The Syncer runs inside the test process so that the log sink can interrupt it at one exact
  // line, without any timing.
  Syncer syncer(settings);
  std::vector<std::string> lines;
  set_log_sink([&](const std::string& line) {
    lines.push_back(line);
    // The user presses Ctrl+C as the selection begins.
    if (line.find("共发现") != std::string::npos) syncer.interrupt();
  });
  EXPECT_THROW(syncer.run(), RunInterrupted);
  // The sink refers to locals of this test, so it is removed before they go. EXPECT_THROW swallows
  // the exception, so this line is reached.
  set_log_sink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("共发现 3 张照片"), std::string::npos) << lines.back();
}

// Uses plain HTTP, and the delay holds upload threads open long enough to be counted.
class SlowPlainUploads : public RunSafety {
 protected:
  SlowPlainUploads()
      : RunSafety(LocalArchiveOptions().plain_http().with_flags({"--fault-delay-ms=300"})) {}
};

TEST_F(SlowPlainUploads, FiveThousandWorkersStartAtMostSixtyFourUploadThreads) {
  write_photos(photos(), 100);
  // Batch and workers both ask for far more than 64, and 100 photos are enough to occupy 64
  // threads, so the program's own limit is what the count shows.
  testing::write_file(dir_ / "c.json", R"({"batch": 5000, "workers": 5000})");
  BackgroundProcess run(argv(state_file(), {"--config", (dir_ / "c.json").string()}),
                        archive_.env(), dir_ / "out.txt");
  ASSERT_TRUE(run.wait_for_output("[4/4]"));
  // Samples every 20 ms, well inside the 300 ms delay, so the peak is not missed between two
  // looks.
  long most = 0;
  while (run.running()) {
    most = std::max(most, own_threads_of(run.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.wait(), 0) << run.errors();
  EXPECT_TRUE(contains(run.output(), "新增 100 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0")) << run.output();
  // The pool's 64, the main thread, the interrupt watcher, and at most one
  // short-lived name lookup of the HTTP library per upload thread.
  EXPECT_GE(most, 64);
  // That makes 64 + 64 + 2 = 130, and the limit of 132 leaves two to spare. The lower bound
  // matters as well, since a run that barely used its pool would pass the upper one.
  EXPECT_LE(most, 2 * 64 + 4);
}

TEST_F(RunSafety, APlantedLinkIsNeverWrittenThroughAndALinkedFileStaysALink) {
  write_photos(photos(), 1);
  // Unreadable: the rehearsal records its failure, so the file is saved.
  testing::write_file(photos() / "broken.jpg", std::string(30000, 'x'));
  testing::write_file(dir_ / "victim", "victim");
  testing::write_file(dir_ / "real" / "state.json", R"({"items":{"old":{"ok":true}}})");
  // The progress path is a link into another folder, so a temporary file could be placed beside
  // the link or beside its target. Both of those names are planted with links to the victim.
  fs::create_symlink(dir_ / "real" / "state.json", state_file());
  fs::create_symlink(dir_ / "victim", state_file().string() + ".tmp");
  fs::create_symlink(dir_ / "victim", (dir_ / "real" / "state.json").string() + ".tmp");

  const auto run = sync({"--dry-run"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(testing::read_file(dir_ / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(state_file()));
  // The comma after the old entry proves that a new one was appended, so the save did happen and
  // went to the link's target.
  EXPECT_TRUE(testing::read_file(dir_ / "real" / "state.json")
                  .starts_with(R"({"items": {"old": {"ok": true}, )"));
}

TEST_F(RunSafety, ADeviceOrAFifoAsProgressFileIsRefusedUntouched) {
  write_photos(photos(), 1);
  // Opening a FIFO for plain reading blocks until a writer appears, and none does here, so the run
  // has to recognise the file type before opening it that way.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  for (const fs::path& state : {fs::path("/dev/null"), dir_ / "fifo"}) {
    const auto run = testing::run_process(argv(state, {}), archive_.env());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "\n出错了：进度文件 " + state.string() +
                           " 不是普通文件（是文件夹、设备或管道），请换一个进度文件路径\n");
    fs::path lock = state;
    // This appends to the file name itself, giving /dev/null.lock, where the slash operator would
    // add a path component.
    lock += ".lock";
    EXPECT_FALSE(fs::exists(lock));
  }
  // Saving by renaming a new file over the path would have turned these into regular files.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(archive_.requests().empty());
}

}  // namespace
}  // namespace tarvimo
