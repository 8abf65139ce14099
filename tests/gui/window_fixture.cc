#include "tests/gui/window_fixture.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QThread>
#include <chrono>
#include <ostream>

namespace tarvimo::gui {
// Googletest finds this printer by argument-dependent lookup, so it has to sit in BoxKind's own
// namespace.
void PrintTo(const BoxKind& kind, std::ostream* out) {
  *out << (kind == BoxKind::kWarning       ? "warning"
           : kind == BoxKind::kInformation ? "information"
                                           : "critical");
}
}  // namespace tarvimo::gui

namespace tarvimo::gui::testing {

std::optional<std::string> FakeStore::read(const std::string& username) {
  // A failing store and an unknown user look the same to the caller: both give nullopt.
  if (failing) return std::nullopt;
  const auto it = entries.find(username);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

bool FakeStore::write(const std::string& username, const std::string& password) {
  if (failing) return false;
  entries[username] = password;
  return true;
}

void FakeNotifier::notify(const QString& title, const QString& text,
                          std::function<void()> on_click) {
  shown.push_back({title.toStdString(), text.toStdString(), std::move(on_click)});
}

std::vector<std::string> FakeNotifier::texts() const {
  std::vector<std::string> result;
  for (const Shown& notice : shown) result.push_back(notice.text);
  return result;
}

// The returned functions capture this, so the ScriptedDesktop must stay in place for as long as
// the Desktop is used.
Desktop ScriptedDesktop::desktop() {
  Desktop d;
  d.message = [this](QWidget*, BoxKind kind, const QString& title, const QString& text) {
    // Recorded before on_box runs, so the hook already finds this box in boxes.
    boxes.push_back({kind, title.toStdString(), text.toStdString()});
    if (on_box) on_box(boxes.back());
  };
  d.confirm = [this](QWidget*, const QString& title, const QString& text) {
    questions.push_back({title.toStdString(), text.toStdString()});
    return answer_yes;
  };
  d.pick_folder = [this](QWidget*, const QString&, const QString& start) {
    picker_starts.push_back(start);
    // A script that has run out acts like a cancelled picker, so an unexpected extra call does not
    // block the test.
    if (folders.empty()) return QString();
    QString answer = folders.front();
    folders.pop_front();
    return answer;
  };
  d.pick_files = [this](QWidget*, const QString&, const QString& start, const QString& filter) {
    // Both pickers share picker_starts, which therefore holds their start folders in call order.
    picker_starts.push_back(start);
    file_filters.push_back(filter);
    if (files.empty()) return QStringList();
    QStringList answer = files.front();
    files.pop_front();
    return answer;
  };
  d.open_url = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
  return d;
}

WindowFixture::WindowFixture() = default;

WindowFixture::~WindowFixture() {
  // The window first: it waits for its threads, which log into it.
  gui.reset();
}

// Call this before open(), which passes api and member_page on to the window.
void WindowFixture::serve(std::vector<std::string> flags) {
  LocalArchiveOptions options;
  options.flags = std::move(flags);
  archive = std::make_unique<LocalArchive>(std::move(options));
  archive->trust_in_process();
  api = archive->api();
  member_page = archive->member_page();
}

void WindowFixture::open() {
  GuiOptions options;
  options.config_path = config_path();
  options.api = api;
  options.member_page = member_page;
  options.state_file = state_path().string();
  options.store = store;
  options.desktop = desktop.desktop();
  options.notifier = notifier;
  // Reads the member at each call, so a later change to it shows in the next answer.
  options.tray_available = [this] { return tray_available; };
  options.autostart =
      std::make_shared<Autostart>(TARVIMO_APP_ID, QStringLiteral("/opt/tarvimo/bin/tarvimo_gui"),
                                  QString::fromStdString(autostart_dir().string()));
  options.settle = settle;
  // Only counts, so the test process lives on and can check when the window asked to quit.
  options.quit = [this] { ++quits; };
  // To reopen, reset gui first: the assignment would otherwise build the new window on root while
  // the old one still exists.
  gui = std::make_unique<SyncGUI>(&root, std::move(options));
}

std::vector<ViewLine> view_lines(const SyncGUI& gui) {
  std::vector<ViewLine> lines;
  const QTextDocument* document = gui.log_text->document();
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    ViewLine line{block.text().toStdString(), ""};
    // Only the first fragment is examined, so a line with several colours reports its first; an
    // empty line has no fragment and keeps "".
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      if (format.hasProperty(QTextFormat::ForegroundBrush)) {
        line.colour = format.foreground().color().name().toStdString();
      }
      break;
    }
    lines.push_back(line);
  }
  // The view always ends in an empty line after the last line break.
  if (!lines.empty() && lines.back().text.empty()) lines.pop_back();
  return lines;
}

std::optional<ViewLine> find_line(const SyncGUI& gui, const std::string& part) {
  for (const ViewLine& line : view_lines(gui)) {
    if (line.text.find(part) != std::string::npos) return line;
  }
  return std::nullopt;
}

std::string colour_of(const SyncGUI& gui, const std::string& part) {
  const std::optional<ViewLine> line = find_line(gui, part);
  return line ? line->colour : "(no such line)";
}

bool wait_until(const std::function<bool()>& done, int bound_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // bound of 0. A condition that is always false turns the call into a plain pause that keeps
  // handling events.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void copy_photos(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::filesystem::create_directories(folder);
  for (const std::string& name : names) {
    const std::filesystem::path source = tarvimo::testing::photos_dir() / name;
    // Subfolders are dropped: "gps/DSCN0010.jpg" lands as folder/DSCN0010.jpg. copy_file throws if
    // that name already exists there.
    std::filesystem::copy_file(source, folder / source.filename());
  }
}

}  // namespace tarvimo::gui::testing
