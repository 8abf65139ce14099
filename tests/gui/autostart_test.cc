// The start at login: the XDG entry written, validated, found again and
// removed, and how its Exec quotes the program's path.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tarvimo_gui/autostart.h"
#include "tarvimo_sync/errors.h"
#include "tests/support/test_support.h"

namespace tarvimo::gui {
namespace {

using tarvimo::testing::read_file;
using tarvimo::testing::TempDir;
namespace fs = std::filesystem;

bool desktop_file_validates(const fs::path& file) {
  const std::string command = "desktop-file-validate '" + file.string() + "'";
  return std::system(command.c_str()) == 0;
}

std::string exec_line(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(AutostartTest, EntryIsWrittenValidAndRemoved) {
  TempDir dir;
  const QString place = QString::fromStdString((dir / "config" / "autostart").string());
  const Autostart autostart("com.example.tarvimo.Sync", "/opt/tarvimo/bin/tarvimo_gui", place);
  const fs::path file = dir / "config" / "autostart" / "com.example.tarvimo.Sync.desktop";
  EXPECT_FALSE(autostart.enabled());
  EXPECT_EQ(autostart.location().toStdString(), file.string());

  // The folder need not exist yet.
  autostart.enable();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(autostart.enabled());
  EXPECT_TRUE(desktop_file_validates(file));
  const std::string entry = read_file(file);
  EXPECT_EQ(exec_line(entry), "\"/opt/tarvimo/bin/tarvimo_gui\" --background");
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);

  // Enabling again replaces the entry: a program that moved starts anew.
  const Autostart moved("com.example.tarvimo.Sync", "/home/a/build/tarvimo_gui", place);
  moved.enable();
  EXPECT_EQ(exec_line(read_file(file)), "\"/home/a/build/tarvimo_gui\" --background");

  autostart.disable();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(autostart.enabled());
  // Removing what is not there is no failure.
  EXPECT_NO_THROW(autostart.disable());
}

TEST(AutostartTest, ExecQuotesWhatTheFormatReserves) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Inside quotes the format escapes " ` $ \ with a backslash, "%" opens a
  // field code and is doubled, and the entry file escapes each backslash
  // once more.
  const Case cases[] = {
      {"/home/张 三/tarvimo_gui", R"("/home/张 三/tarvimo_gui" --background)"},
      {"/a\"b/$HOME/`x`/tarvimo_gui", R"("/a\\"b/\\$HOME/\\`x\\`/tarvimo_gui" --background)"},
      {"/a\\b/100%/tarvimo_gui", R"("/a\\\\b/100%%/tarvimo_gui" --background)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string entry = autostart_entry_text(QString::fromUtf8(c.program));
    EXPECT_EQ(exec_line(entry), c.exec);
    tarvimo::testing::write_file(dir / "probe.desktop", entry);
    EXPECT_TRUE(desktop_file_validates(dir / "probe.desktop"));
  }
}

TEST(AutostartTest, AFolderThatCannotBeMadeIsAClearError) {
  TempDir dir;
  tarvimo::testing::write_file(dir / "taken", "a file, not a folder");
  const Autostart autostart("com.example.tarvimo.Sync", "/opt/tarvimo/bin/tarvimo_gui",
                            QString::fromStdString((dir / "taken" / "autostart").string()));
  try {
    autostart.enable();
    FAIL() << "enable() went through";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("无法写入开机自动启动的设置：")) << e.what();
  }
  EXPECT_FALSE(autostart.enabled());
}

}  // namespace
}  // namespace tarvimo::gui
