// The Chinese sentences for the operating system's errors, and the files
// they name: the one the user knows, never a lock, temporary or journal.
#include "tarvimo_sync/os_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/progress_journal.h"
#include "tests/support/test_support.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks the sentence a user reads when a system call fails: a Chinese reason chosen by the error
// number, then the caller's message, then the number in brackets. The tests work outward. They
// call os_error_text directly, then wrap throwing code in naming_the_file, and last drive the
// progress file and its journal into real failures on disk. In the wrapped cases a lower layer
// throws first, and its text has to give way to the caller's message while its number survives.
bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(OsErrorText, EachErrorReadsAsItsOwnSentence) {
  // EACCES and EPERM share one reason, so only the number in the brackets tells them apart. -1 is
  // no errno value; it stands for an error without a sentence of its own, which still gets a
  // general one.
  const struct {
    int error;
    const char* reason;
  } cases[] = {
      {ENOSPC, "磁盘空间不足"},
      {EROFS, "所在的磁盘是只读的"},
      {EACCES, "没有权限"},
      {EPERM, "没有权限"},
      {ENOENT, "文件或文件夹不存在"},
      {EIO, "磁盘读写出错（磁盘可能已损坏或已被拔出）"},
      {ENAMETOOLONG, "路径太长"},
      {EMFILE, "同时打开的文件太多"},
      {ENOTDIR, "路径中有一段不是文件夹"},
      {EISDIR, "这是一个文件夹，不是文件"},
      {-1, "系统错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_error_text(c.error, "无法写入进度文件 /home/li/p.json"),
              std::string(c.reason) + "，无法写入进度文件 /home/li/p.json（Errno " +
                  std::to_string(c.error) + "）");
  }
}

TEST(OsErrorText, NamingTheFileReplacesTheMessageAndKeepsTheNumber) {
  try {
    // The inner error names /p.json.lock, which must be gone from the text expected below; only
    // its code, 28, carries over.
    naming_the_file("无法写入进度文件 /p.json",
                    [] { throw_os_error(ENOSPC, quoted_path("/p.json.lock")); });
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOSPC);
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(std::string(e.what()), "磁盘空间不足，无法写入进度文件 /p.json（Errno 28）");
  }
  // The standard library's own errors are named the same way.
  TempDir dir;
  try {
    // file_size throws std::filesystem::filesystem_error, so catching OsError below shows that the
    // type is converted as well as the text.
    naming_the_file("无法读取照片 a.jpg", [&] { return fs::file_size(dir / "a.jpg"); });
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "文件或文件夹不存在，无法读取照片 a.jpg（Errno " + std::to_string(ENOENT) + "）");
  }
  // Anything else passes as it is.
  try {
    naming_the_file("无法写入进度文件 /p.json", [] { throw Error("另一个同步任务", "FileInUse"); });
    ADD_FAILURE() << "no error";
  } catch (const OsError&) {
    ADD_FAILURE() << "a failure that is not the system's was renamed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "FileInUse");
    EXPECT_EQ(std::string(e.what()), "另一个同步任务");
  }
  // When nothing is thrown, the callable's own result comes back through the wrapper.
  EXPECT_EQ(naming_the_file("x", [] { return 7; }), 7);
}

// Every way into the progress file and the files beside it fails with a
// sentence naming the progress file itself.
TEST(OsErrorText, ProgressFileFailuresNameTheProgressFile) {
  TempDir dir;
  // "gone" is never created, so a lock, temporary or journal beside the file cannot be opened
  // either.
  const fs::path missing_folder = dir / "gone" / "p.json";
  const std::string missing = path_to_utf8(missing_folder);
  const fs::path folder = dir / "folder.json";
  fs::create_directory(folder);
  const struct {
    const char* what;
    std::function<void()> step;
    std::string message;
  } cases[] = {
      {"claim", [&] { claim_progress_file(missing_folder); },
       "文件或文件夹不存在，无法写入进度文件 " + missing + "（Errno " + std::to_string(ENOENT) +
           "）"},
      {"save", [&] { save_state(missing_folder, ProgressState{}); },
       "文件或文件夹不存在，无法写入进度文件 " + missing + "（Errno " + std::to_string(ENOENT) +
           "）"},
      {"load", [&] { load_state(folder); },
       "这是一个文件夹，不是文件，无法读取进度文件 " + path_to_utf8(folder) + "（Errno " +
           std::to_string(EISDIR) + "）"},
      {"journal",
       [&] {
         // These calls form one step, so the case holds whichever of them is first to meet the
         // missing folder.
         ProgressJournal journal(journal_path(missing_folder));
         journal.add("a", Json{{"sig", "1:2"}, {"ok", true}});
         journal.write();
         journal.sync();
       },
       "文件或文件夹不存在，无法写入进度文件 " + missing + "（Errno " + std::to_string(ENOENT) +
           "）"},
  };
  for (const auto& c : cases) {
    try {
      c.step();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "OSError") << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
      // Tells a leaked helper file's name apart from a mere difference in wording, should the
      // exact comparison above fail.
      EXPECT_FALSE(contains(e.what(), ".lock") || contains(e.what(), ".tmp") ||
                   contains(e.what(), ".journal"))
          << c.what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace tarvimo
