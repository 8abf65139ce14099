// The platform layer and the progress file on top of it, written to run
// alike on Linux and, cross-built, on Windows: replacing a file that is
// there, locks, signatures from known times, folders named outside ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvimo_sync/app_dir.h"
#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/files.h"
#include "tarvimo_sync/platform/system.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <stdexcept>

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A folder name that no single-byte code page holds.
const char* const WIDE_NAME = "照片 Über Фото 2024";

// Runs the platform layer against real files in temporary folders, then the progress file that
// rests on it. The early tests take file operations one at a time; a middle group covers the
// program's folders, the environment, certificates and local time. The last tests claim, save,
// load and journal in folders with plain, non-ASCII and very long names, and check what a failed
// save or load leaves behind. Operations such as create_new and replace_file return an error code
// that is false on success, so ASSERT_FALSE stops a test before a later step builds on a failed
// one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
#ifdef _WIN32
  // MinGW's directory listing cannot take a path longer than MAX_PATH (it
  // lists the current folder instead): ask the system in the "\\?\" form.
  const std::wstring pattern = L"\\\\?\\" + fs::absolute(dir).make_preferred().wstring() + L"\\*";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot list " + path_to_utf8(dir));
  do {
    const std::wstring name = found.cFileName;
    // The Win32 listing includes "." and "..", which directory_iterator leaves out; skipping them
    // gives both branches the same result.
    if (name != L"." && name != L"..") names.push_back(base_name(fs::path(name)));
  } while (FindNextFileW(search, &found));
  FindClose(search);
#else
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(base_name(entry.path()));
#endif
  // Directory order is unspecified, and the callers compare with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the modification time of `path` to `since_epoch` after 1970-01-01 UTC.
void set_modified(const fs::path& path, std::chrono::milliseconds since_epoch) {
  // The file clock may count from another epoch than the system clock, so the moment is built on
  // the system clock, converted with from_sys and then cast to the file clock's resolution.
  const auto when = std::chrono::system_clock::time_point(since_epoch);
  fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(
                                fs::file_time_type::clock::from_sys(when)));
}

// The items are keyed by index: sample_json(2) holds "id0" and "id1" with equal records. With 0
// photos "items" is still an empty object, not null.
Json sample_json(int photos) {
  Json state = Json{{"version", "1.0.1"}, {"items", Json::object()}};
  for (int i = 0; i < photos; ++i) {
    state["items"]["id" + std::to_string(i)] =
        Json{{"sig", "12:345"}, {"ok", true}, {"cat", "风景"}};
  }
  return state;
}

// Goes through from_json, so a state saved and loaded again can be compared with sample_json of
// the same count.
ProgressState sample_state(int photos) { return ProgressState::from_json(sample_json(photos)); }

TEST(PlatformFiles, StatusGivesSizeAndWholeSecondsOfTheLastWrite) {
  struct Case {
    const char* what;
    std::chrono::milliseconds since_epoch;
    int64_t seconds;
  };
  // Milliseconds are cut toward zero, not rounded or floored: 1614834367750 gives 1614834367, and
  // -1500 gives -1 where flooring would give -2. 4102444800 lies past 2147483647, the largest
  // signed 32-bit value.
  const std::vector<Case> cases = {
      {"a whole second", std::chrono::milliseconds(1614834367000), 1614834367},
      {"a fraction is cut off", std::chrono::milliseconds(1614834367750), 1614834367},
      {"beyond 32 bits", std::chrono::milliseconds(4102444800000), 4102444800},
#ifndef _WIN32
      // Windows keeps no times before 1970 through the C runtime's utime.
      {"a fraction before the epoch is cut toward zero", std::chrono::milliseconds(-500), 0},
      {"before the epoch", std::chrono::milliseconds(-1500), -1},
#endif
  };
  TempDir dir;
  const fs::path file = dir / "photo.jpg";
  // Written once, before the loop, because a write after set_modified would move the time to the
  // present.
  write_file(file, "12345");
  for (const Case& c : cases) {
    set_modified(file, c.since_epoch);
    platform::FileStatus status;
    ASSERT_FALSE(platform::status_of(file, status)) << c.what;
    EXPECT_TRUE(status.regular) << c.what;
    EXPECT_FALSE(status.directory) << c.what;
    EXPECT_EQ(status.size, 5u) << c.what;
    EXPECT_EQ(status.modified_seconds, c.seconds) << c.what;
  }
}

TEST(PlatformFiles, StatusTellsFoldersAndMissingPaths) {
  TempDir dir;
  platform::FileStatus status;
  ASSERT_FALSE(platform::status_of(dir.path(), status));
  EXPECT_TRUE(status.directory);
  EXPECT_FALSE(status.regular);
  EXPECT_EQ(platform::status_of(dir / "gone", status), std::errc::no_such_file_or_directory);
  // file_kind answers for a missing path with a kind of its own instead of an error, and puts a
  // folder under kOther.
  EXPECT_EQ(file_kind(dir / "gone"), FileKind::kMissing);
  EXPECT_EQ(file_kind(dir.path()), FileKind::kOther);
}

TEST(PlatformFiles, ReplaceFilePutsTheNewContentOverAnExistingFile) {
  TempDir dir;
  write_file(dir / "target", "old content");
  for (const std::string text : {"first", "second, longer than the first"}) {
    platform::File file;
    // create_new refuses a name in use, so the second round works only because the first
    // replace_file moved "next" away.
    ASSERT_FALSE(file.create_new(dir / "next"));
    ASSERT_FALSE(file.write(text));
    // The content is flushed and the file closed before the names are swapped, so that "target" is
    // not given a file whose data is still on its way to disk.
    ASSERT_FALSE(file.flush_to_disk());
    ASSERT_FALSE(file.close());
    ASSERT_FALSE(platform::replace_file(dir / "next", dir / "target"));
    EXPECT_EQ(read_file(dir / "target"), text);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(PlatformFiles, ReplaceFileFromAMissingFileLeavesTheTarget) {
  TempDir dir;
  write_file(dir / "target", "kept");
  EXPECT_EQ(platform::replace_file(dir / "missing", dir / "target"),
            std::errc::no_such_file_or_directory);
  // A failed replacement must not have removed or emptied the target on the way.
  EXPECT_EQ(read_file(dir / "target"), "kept");
}

TEST(PlatformFiles, CreateNewRefusesAnExistingName) {
  TempDir dir;
  write_file(dir / "taken", "x");
  platform::File file;
  EXPECT_EQ(file.create_new(dir / "taken"), std::errc::file_exists);
  // After the refusal the File holds nothing open, and the content checked next shows the existing
  // file was not truncated.
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(read_file(dir / "taken"), "x");
}

TEST(PlatformFiles, RenameWithoutReplacingNeverTakesAUsedName) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  // A plain POSIX rename would silently replace "b" here; this call has to report the clash and
  // leave both files as they were.
  EXPECT_EQ(platform::rename_without_replacing(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");
  EXPECT_FALSE(platform::rename_without_replacing(dir / "a", dir / "c"));
  EXPECT_EQ(read_file(dir / "c"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(PlatformFiles, AppendAddsToTheEndAcrossOpenings) {
  TempDir dir;
  const fs::path path = dir / "journal";
  for (const std::string line : {"one\n", "two\n"}) {
    // A new File in each round makes "two" reach the end of the file through a second opening, not
    // through a position left by the first write. The first round also shows that opening creates
    // a missing file.
    platform::File file;
    ASSERT_FALSE(file.open_for_append(path));
    ASSERT_FALSE(file.write(line));
    ASSERT_FALSE(file.flush_to_disk());
  }
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  EXPECT_FALSE(platform::remove_file(path));
  EXPECT_EQ(platform::remove_file(path), std::errc::no_such_file_or_directory);
}

TEST(PlatformFiles, ReadingGivesTheBytesThenTheEnd) {
  TempDir dir;
  // The length 9 is given because the literal would otherwise end at its NUL. The "\r\n" would
  // come back shortened if Windows opened the file in text mode.
  const std::string bytes("abc\0def\r\n", 9);
  write_file(dir / "f", bytes);
  platform::File file;
  ASSERT_FALSE(file.open_for_reading(dir / "f"));
  std::string got(32, '\0');
  size_t n = 0;
  ASSERT_FALSE(file.read(got.data(), got.size(), n));
  EXPECT_EQ(got.substr(0, n), bytes);
  ASSERT_FALSE(file.read(got.data(), got.size(), n));
  // The end of the file is a success with a count of 0. The buffer still holds the bytes of the
  // first read, so only n tells the two apart.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(platform::File().open_for_reading(dir / "none"), std::errc::no_such_file_or_directory);
}

TEST(PlatformFiles, TwoLocksOnOneFileExcludeEachOther) {
  TempDir dir;
  platform::File first;
  platform::File second;
  ASSERT_FALSE(first.open_lock_file(dir / "run.lock"));
  // Opening takes no lock, so both openings succeed and try_lock alone decides. Both handles
  // belong to one process, so the lock has to exclude by opening, not by process.
  ASSERT_FALSE(second.open_lock_file(dir / "run.lock"));
  ASSERT_FALSE(first.try_lock());
  EXPECT_EQ(second.try_lock(), std::errc::resource_unavailable_try_again);
  // Closing the first handle is what releases the lock; the second can then take it without being
  // opened again.
  ASSERT_FALSE(first.close());
  EXPECT_FALSE(second.try_lock());
}

TEST(PlatformFiles, MemoryMapShowsTheFile) {
  TempDir dir;
  std::string bytes;
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. At 70000 bytes the file runs
  // past 65536, so the map spans many pages.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  write_file(dir / "weights", bytes);
  // Declared outside the block so that it outlives the File: the mapped bytes must stay readable
  // once the file it was made from is gone.
  platform::MemoryMap map;
  {
    platform::File file;
    ASSERT_FALSE(file.open_for_reading(dir / "weights"));
    ASSERT_FALSE(map.map(file, bytes.size()));
  }
  ASSERT_EQ(map.size(), bytes.size());
  EXPECT_EQ(std::string(map.data(), map.size()), bytes);
}

// A library that opens files by narrow name reaches a plain name; on
// Windows a name that no ANSI code page holds has none.
TEST(PlatformFiles, NarrowNameOpensTheFileWhereThereIsOne) {
  TempDir dir;
  const fs::path plain = dir / "photo.jpg";
  const fs::path wide = dir / path_from_utf8("照片 😀.jpg");
  write_file(plain, "plain");
  write_file(wide, "wide");
  const std::optional<std::string> plain_name = platform::narrow_file_name(plain);
  ASSERT_TRUE(plain_name.has_value());
  std::FILE* opened = std::fopen(plain_name->c_str(), "rb");
  ASSERT_NE(opened, nullptr);
  char head[5] = {};
  EXPECT_EQ(std::fread(head, 1, sizeof head, opened), sizeof head);
  std::fclose(opened);
  // The five bytes read carry no terminator, so the string is built with an explicit length.
  EXPECT_EQ(std::string(head, sizeof head), "plain");
#ifdef _WIN32
  EXPECT_EQ(platform::narrow_file_name(wide), std::nullopt);
#else
  // Away from Windows the narrow name is simply the path's UTF-8 text, whatever characters it
  // holds.
  EXPECT_EQ(platform::narrow_file_name(wide), path_to_utf8(wide));
#endif
}

// The progress file and config.json live beside the program, unless the
// program is the installed one: its folder belongs to the package manager,
// even where root may write it.
TEST(AppDir, BesideTheProgramUnlessItIsTheInstalledOne) {
  TempDir dir;
  const fs::path program = dir / "build";
  const fs::path installed = dir / "usr" / "bin";
  fs::create_directories(program);
  fs::create_directories(installed);
#ifdef _WIN32
  // Points the user's data folder into the temporary one. This must come before app_dir_for runs,
  // or the test would work in the real user's folder.
  _wputenv_s(L"APPDATA", (dir / "user").wstring().c_str());
  const fs::path user = dir / "user" / "Tarvimo";
#else
  ::setenv("XDG_DATA_HOME", (dir / "user").c_str(), 1);
  const fs::path user = dir / "user" / "tarvimo";
#endif
  EXPECT_EQ(app_dir_for(program, installed), program);
  EXPECT_EQ(app_dir_for(installed, installed), user);
  // "bin/../bin" differs from the installed path as text, so the comparison has to resolve the
  // folders.
  EXPECT_EQ(app_dir_for(installed / ".." / "bin", installed), user)
      << "the same folder, however named";
  // The test itself makes only "build" and "usr/bin", so app_dir_for must have created this
  // folder.
  EXPECT_TRUE(fs::is_directory(user));
}

TEST(PlatformSystem, ExecutableFolderHoldsTheTest) {
  const fs::path dir = platform::executable_dir();
  EXPECT_TRUE(fs::is_directory(dir));
  // The temporary TempDir lives until the end of the full expression, so its folder is still there
  // during the check.
  EXPECT_TRUE(platform::is_writable_dir(TempDir().path()));
  EXPECT_FALSE(platform::user_data_dir().empty());
}

TEST(PlatformSystem, EnvironmentDefaultKeepsAGivenValue) {
  platform::set_env_default("TARVIMO_PLATFORM_TEST_A", "default");
  EXPECT_STREQ(std::getenv("TARVIMO_PLATFORM_TEST_A"), "default");
  platform::set_env_default("TARVIMO_PLATFORM_TEST_A", "other");
  EXPECT_STREQ(std::getenv("TARVIMO_PLATFORM_TEST_A"), "default");
}

// Folder names such as a user's profile come through the environment: the
// Han and Polish ones lie outside most ANSI code pages, the emoji takes a
// surrogate pair in UTF-16.
TEST(PlatformSystem, EnvironmentGivesBackUtf8Text) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"TARVIMO_PLATFORM_TEST_ASCII", "C:\\Users\\li"},
      {"TARVIMO_PLATFORM_TEST_HAN", "C:\\Users\\李明\\照片"},
      {"TARVIMO_PLATFORM_TEST_POLISH", "/home/łukasz/Zdjęcia"},
      {"TARVIMO_PLATFORM_TEST_EMOJI", "旅行 📷"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // The name must start out unset, because set_env_default would keep an earlier value and the
    // next check would then compare the wrong text.
    EXPECT_EQ(platform::environment_variable(name), std::nullopt);
    platform::set_env_default(name, value.c_str());
    EXPECT_EQ(platform::environment_variable(name), value);
#ifdef _WIN32
    // The process's environment, which the programs it starts inherit,
    // holds the same text.
    const std::wstring wide_name = path_from_utf8(name).wstring();
    std::wstring wide(256, L'\0');
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), wide.data(), static_cast<DWORD>(wide.size()));
    // The system call returns 0 on failure, the length without the terminator on success, and the
    // needed size when the buffer is too small; the two checks rule out the first and the last.
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, wide.size());
    wide.resize(length);
    EXPECT_EQ(path_to_utf8(fs::path(wide)), value);
#endif
  }
}

TEST(PlatformSystem, SystemCertificatesOnWindowsUnlessABundleIsNamed) {
#ifdef _WIN32
  const char* bundle = std::getenv("TARVIMO_CA_BUNDLE");
  // A variable set to an empty string counts as naming no bundle.
  EXPECT_EQ(platform::use_native_ca_store(), bundle == nullptr || *bundle == '\0');
#else
  EXPECT_FALSE(platform::use_native_ca_store());
#endif
  // This comes last because the variable stays set for the process. No bundle.pem is written, so
  // the setting alone switches the system's store off.
  platform::set_env_default("TARVIMO_CA_BUNDLE", "bundle.pem");
  EXPECT_FALSE(platform::use_native_ca_store());
}

TEST(PlatformSystem, LocalTimeOfAKnownMoment) {
  // Noon UTC is the same calendar day in every time zone from -11 to +11.
  const std::optional<std::tm> local = platform::local_time(1614859200);  // 2021-03-04 12:00 UTC
  ASSERT_TRUE(local);
  // std::tm counts years from 1900 and months from 0, so March 2021 is held as 121 and 2.
  EXPECT_EQ(local->tm_year + 1900, 2021);
  EXPECT_EQ(local->tm_mon + 1, 3);
  EXPECT_EQ(local->tm_mday, 4);
}

// The progress file's own steps on the layer: claim, save over the file
// that is there, load back, journal.
class ProgressFileOnPlatform : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter is UTF-8. Building a path from it directly would read it in the ANSI code page
  // on Windows and name another folder.
  fs::path folder() const { return dir_ / path_from_utf8(GetParam()); }
  void SetUp() override { fs::create_directories(folder()); }

  // Each test gets its own fixture object and so a fresh folder, and no progress file or lock
  // carries over between cases.
  TempDir dir_;
};

TEST_P(ProgressFileOnPlatform, SavingTwiceOverTheFileReadsBackTheLastState) {
  const fs::path path = folder() / STATE_FILE;
  // Kept in a variable so that the claim holds through both saves; a discarded result would give
  // the lock up at once.
  const ClaimedProgressFile claimed = claim_progress_file(path);
  save_state(path, sample_state(1));
  save_state(path, sample_state(3));
  EXPECT_EQ(load_state(path).to_json(), sample_json(3));
  // Compares the raw bytes too: the second save must leave exactly the compact JSON, with nothing
  // remaining of the first.
  EXPECT_EQ(read_file(path), dump_compact(sample_json(3)));
  // Only the file and its lock: no temporary stays behind.
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{STATE_FILE, std::string(STATE_FILE) + ".lock"}));
}

TEST_P(ProgressFileOnPlatform, ASecondClaimIsRefusedWhileTheFirstHolds) {
  const fs::path path = folder() / STATE_FILE;
  // Held in an optional so that reset() can end the claim in the middle of the test; the same path
  // can then be claimed again.
  std::optional<ClaimedProgressFile> first = claim_progress_file(path);
  EXPECT_THROW(claim_progress_file(path), Error);
  first.reset();
  EXPECT_NO_THROW(claim_progress_file(path));
}

TEST_P(ProgressFileOnPlatform, JournalLinesReplayOverTheSavedFile) {
  const fs::path path = folder() / STATE_FILE;
  save_state(path, sample_state(1));
  {
    // The inner block ends the journal's life before it is replayed, so the replay reads what
    // reached the file.
    ProgressJournal journal(journal_path(path));
    journal.add("id0", Json{{"sig", "1:2"}, {"ok", false}});
    journal.add("new", Json{{"sig", "3:4"}, {"ok", true}});
    journal.write();
    journal.sync();
  }
  ProgressState state = load_state(path);
  EXPECT_EQ(replay_journal(journal_path(path), state).lines, 2u);
  // A journal line replaces the whole record instead of merging into it: the saved "id0" had a
  // "cat", and the replayed one has none. "new" was not in the saved file and is added.
  EXPECT_EQ(state.items.item("id0"), (Json{{"sig", "1:2"}, {"ok", false}}));
  EXPECT_EQ(state.items.item("new"), (Json{{"sig", "3:4"}, {"ok", true}}));
  ProgressJournal(journal_path(path)).remove();
  EXPECT_FALSE(fs::exists(journal_path(path)));
}

TEST_P(ProgressFileOnPlatform, SignatureOfAPhotoInTheFolder) {
  const fs::path photo = folder() / path_from_utf8("相片 1.jpg");
  write_file(photo, std::string(1000, 'x'));
  // Set after the write, which would otherwise leave the present time. The seconds convert without
  // loss to 1700000000000 milliseconds.
  set_modified(photo, std::chrono::seconds(1700000000));
  platform::FileStatus status;
  ASSERT_FALSE(platform::status_of(photo, status));
  EXPECT_EQ(status.size, 1000u);
  EXPECT_EQ(status.modified_seconds, 1700000000);
}

// A folder path longer than Windows's MAX_PATH of 260 characters.
std::string deep_folder() {
  std::string path = "深";
  // Ten parts of 26 characters and two of 27, slashes included, make 314, or 315 with the first
  // character. No single part comes near the usual limit of 255 for one name.
  for (int i = 0; i < 12; ++i) path += "/folder-with-a-long-name-" + std::to_string(i);
  return path;
}
// The suite below keeps only a pointer into this string, so it has to live as long as the tests
// and be defined before they are instantiated.
const std::string DEEP_FOLDER = deep_folder();

INSTANTIATE_TEST_SUITE_P(Folders, ProgressFileOnPlatform,
                         ::testing::Values("plain", WIDE_NAME, DEEP_FOLDER.c_str()));

TEST(ProgressFileOnPlatformErrors, AVanishedFolderGivesTheSystemMessage) {
  TempDir dir;
  const fs::path path = dir / "gone" / STATE_FILE;
  try {
    save_state(path, sample_state(1));
    FAIL() << "saved into a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(std::string(e.what()), "文件或文件夹不存在，无法写入进度文件 " + path_to_utf8(path) +
                                         "（Errno " + std::to_string(ENOENT) + "）");
  }
  // Saving must report the missing folder, not create it.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

#ifdef _WIN32
// Another program holding the progress file open without sharing it.
TEST(ProgressFileOnPlatformErrors, AFileLockedByAnotherProgramIsLeftAsItWas) {
  TempDir dir;
  const fs::path path = dir / path_from_utf8(WIDE_NAME) / STATE_FILE;
  fs::create_directories(path.parent_path());
  save_state(path, sample_state(1));
  // The share mode of 0 makes Windows refuse other openings of the file until this handle is
  // closed.
  const HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  for (const auto& step : {std::function<void()>([&] { load_state(path); }),
                           std::function<void()>([&] { save_state(path, sample_state(2)); })}) {
    try {
      step();
      ADD_FAILURE() << "a file held without sharing was used";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "OSError");
      // The prefix stops before the verb, so one check serves both the load and the save. Errno 13
      // is EACCES.
      EXPECT_TRUE(std::string(e.what()).starts_with("没有权限，无法")) << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(path_to_utf8(path) + "（Errno 13）")) << e.what();
    }
  }
  // Must come before the reads below, which the held handle would still refuse.
  CloseHandle(held);
  EXPECT_EQ(load_state(path).to_json(), sample_json(1));
  // Nothing claimed the file here, so no lock is expected, and the failed save must have removed
  // its temporary.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{STATE_FILE});
}
#endif

}  // namespace
}  // namespace tarvimo
