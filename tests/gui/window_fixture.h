// Shared pieces of the window's tests: a credential store and a desktop
// that tests script, a window built on them in a temporary program folder,
// and helpers that read the log view back with its colours.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvimo_gui/sync_gui.h"
#include "tests/support/local_archive.h"
#include "tests/support/test_support.h"

namespace tarvimo::gui::testing {

using tarvimo::testing::LocalArchive;
using tarvimo::testing::LocalArchiveOptions;
using tarvimo::testing::TempDir;

// A credential store in memory; `failing` makes it act like a locked store.
class FakeStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& username) override;
  bool write(const std::string& username, const std::string& password) override;

  std::map<std::string, std::string> entries;
  bool failing = false;
};

// Records the notifications instead of showing them.
class FakeNotifier : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string text;
    std::function<void()> on_click;
  };
  void notify(const QString& title, const QString& text, std::function<void()> on_click) override;
  // The texts shown so far.
  std::vector<std::string> texts() const;

  std::vector<Shown> shown;
};

struct Box {
  BoxKind kind;
  std::string title;
  std::string text;
};

// Answers the window's boxes and pickers from scripts and records them.
struct ScriptedDesktop {
  std::vector<Box> boxes;
  std::deque<QString> folders;             // answers of the folder picker; "" cancels
  std::deque<QStringList> files;           // answers of the photo picker; {} cancels
  std::vector<std::string> opened;         // addresses handed to the browser
  std::function<void(const Box&)> on_box;  // runs while a box "is shown"
  // Yes-or-no questions asked (title, text), all answered with answer_yes.
  std::vector<std::pair<std::string, std::string>> questions;
  bool answer_yes = true;
  std::vector<QString> picker_starts;  // where each picker opened
  std::vector<QString> file_filters;   // the photo picker's filters

  Desktop desktop();
};

// One window in a temporary program folder with the fake store and the
// scripted desktop. The window is built by open(), so that a test can write
// config.json first.
class WindowFixture {
 public:
  WindowFixture();
  ~WindowFixture();

  void open();
  // Starts the local archive service (with the service's `flags`) and points
  // the window's api and member page at it.
  void serve(std::vector<std::string> flags = {});
  std::filesystem::path config_path() const { return dir / "config.json"; }
  std::filesystem::path state_path() const { return dir / "state.json"; }

  TempDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  // The offscreen platform has no tray; a test may pretend it has.
  bool tray_available = false;
  // The autostart entry goes into the temporary folder.
  std::filesystem::path autostart_dir() const { return dir / "autostart"; }
  std::chrono::milliseconds settle{200};
  int quits = 0;  // how often the window ended the program
  ScriptedDesktop desktop;
  std::string api = "https://127.0.0.1:9/api/member-archive";
  std::string member_page = "https://127.0.0.1:9/member";
  // Made by serve(); outlives the window, which may still be talking to it.
  std::unique_ptr<LocalArchive> archive;
  QMainWindow root;
  std::unique_ptr<SyncGUI> gui;
};

// One line of the log view: its text and the colour it is shown in
// ("" when untagged).
struct ViewLine {
  std::string text;
  std::string colour;
  bool operator==(const ViewLine&) const = default;
};
std::vector<ViewLine> view_lines(const SyncGUI& gui);
// The first line of the view that contains `part`, or nothing.
std::optional<ViewLine> find_line(const SyncGUI& gui, const std::string& part);
// That line's colour, or "(no such line)".
std::string colour_of(const SyncGUI& gui, const std::string& part);

// Processes the window's events until `done` holds. A generous bound keeps
// a broken window from hanging the suite; it is no claim about speed.
bool wait_until(const std::function<bool()>& done, int bound_ms = 540000);

// Copies `names` (relative to tests/fixtures/photos) into `folder`.
void copy_photos(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace tarvimo::gui::testing

namespace tarvimo::gui {
void PrintTo(const BoxKind& kind, std::ostream* out);
}
