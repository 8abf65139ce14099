// SyncGUI: the main window of the desktop front end. It builds its widgets
// in the given main window, keeps the settings (config.json plus the
// credential store), shows the engine's log and progress, and drives tasks
// (login test, registration, rehearsal, run, automatic syncs) without
// running any sync logic of its own.
//
// Thread-safety: everything runs on the window's thread except gui_log and
// the progress callback, which any thread may call; other threads reach the
// window only through log_q and the finish handler posted to its thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarvimo_gui/gui_options.h"
#include "tarvimo_gui/log_colours.h"
#include "tarvimo_gui/log_queue.h"
#include "tarvimo_gui/tray.h"
#include "tarvimo_gui/views.h"
#include "tarvimo_gui/window_watch.h"
#include "tarvimo_sync/run_settings.h"
#include "tarvimo_sync/syncer.h"
#include "tarvimo_sync/watch/sync_trigger.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidgetItem;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QCheckBox;
class QRadioButton;

namespace tarvimo::gui {

// The object names of the register dialogs and the list of failed photos.
inline constexpr const char* REGISTER_DIALOG = "register_dialog";
inline constexpr const char* FAILED_DIALOG = "failed_photos_dialog";

// Marks a listed entry that is not there (an unplugged drive); it stays.
inline constexpr const char* MISSING_MARK = "（未找到）";

inline constexpr int BAR_MAXIMUM = 1000;

class AutoSync;

class SyncGUI : public QObject {
  Q_OBJECT

 public:
  // Builds the window in `root`, which must outlive it, at its default size
  // within the screen's free area, replaces the process-wide log sink with
  // gui_log, loads the settings and schedules the first pump pass.
  explicit SyncGUI(QMainWindow* root, GuiOptions options = {});
  // Ends a running task like closing the window does, waits for every
  // thread the window started, and gives the log sink back to its default.
  ~SyncGUI() override;
  SyncGUI(const SyncGUI&) = delete;
  SyncGUI& operator=(const SyncGUI&) = delete;

  // Queues one log line for the log view. Any thread; touches no widget.
  void gui_log(const std::string& line);
  // A run's progress callback: queues ("prog", (done, total, text)). Any thread.
  void progress(long done, long total, const std::string& text);

  // Settings: config.json (kept aside with a log line when unreadable,
  // never overwritten) plus the credential store, which gets a password
  // only once the service accepted it (_remember_password).
  void _load_cfg();
  void _save_cfg();
  void _remember_password(const std::string& username, const std::string& password);

  // The folder list: its buttons, drops, and the paths in display order.
  void _add_dir();
  void _add_file();
  void _del_dir();
  void _add_path(const QString& path);
  void _add_dropped(const QStringList& paths);
  std::vector<std::string> _dirs() const;
  // Marks the entries that are not there, unmarks those that came back.
  void _mark_missing();

  // Where the pickers open: the folder used last, else Pictures, else home.
  QString _picker_start() const;

  void _set_prog(std::optional<long> done, std::optional<long> total,
                 const std::optional<std::string>& text);
  // One pass over log_q; schedules the next one 80 ms later.
  void _pump();

  // The handlers of the account and run buttons.
  void _test_login();
  void _register();
  void _start(bool dry);
  // Posted by name from the worker, so it needs no object the worker made.
  Q_INVOKABLE void _on_finish();
  void _stop();
  void _open_web();
  // Opens the list of the last task's failed photos with their reasons.
  void _show_failed();

  // The automatic sync, the tray's actions and what a second start or
  // --background asks (window_watch.cc).
  void _auto_sync_toggled(bool on);
  void _autostart_toggled(bool on);
  void _auto_start(const std::string& reason);
  void _set_paused(bool paused);
  void _quit();
  void show_window();
  void start_in_background();
  std::vector<std::string> _exclude() const;
  // Saves the exclude field, or logs why the engine refuses its patterns.
  void _exclude_edited();

  // The run settings that a task started now would get.
  RunSettings _run_settings(bool dry);

  // Sets the recognition mode; a value that none of the four radio buttons
  // stands for selects none and is kept as it is.
  void set_mode(const std::string& mode);

  // Closing the window while a task runs asks first; false when the user
  // chose to stay.
  bool _may_close();
  // Closing the window: a running task ends where it stands once the photos
  // in its upload threads are done (no report, no last save), and the
  // worker is waited for so that the process can end under no live task.
  void _on_close();

  // The window's fields. Public, so that tests drive the widgets as a user
  // would; nothing outside the window's thread touches them.
  QMainWindow* root;
  std::thread worker;
  std::atomic<bool> running{false};
  LogQueue log_q;
  QLineEdit* var_user = nullptr;
  QLineEdit* var_pass = nullptr;
  FolderList* lb_dirs = nullptr;
  std::vector<std::pair<std::string, QRadioButton*>> mode_buttons;
  QCheckBox* chk_all_formats = nullptr;  // "formats": "all" (HEIC, RAW...)
  QPushButton* btn_login = nullptr;
  QPushButton* btn_register = nullptr;
  QPushButton* btn_dry = nullptr;
  QPushButton* btn_run = nullptr;
  QPushButton* btn_stop = nullptr;
  QPushButton* btn_failed = nullptr;  // shown after a task with failed photos
  QPushButton* btn_web = nullptr;
  QPushButton* btn_clear = nullptr;
  QCheckBox* chk_auto_sync = nullptr;
  QCheckBox* chk_autostart = nullptr;
  QLineEdit* var_exclude = nullptr;  // the user's exclude patterns
  QLabel* var_prog = nullptr;
  QLabel* var_watch = nullptr;  // the automatic sync's status line
  QProgressBar* bar = nullptr;
  LogView* log_text = nullptr;
  std::unique_ptr<Tray> tray;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A login test's thread and whether it has ended, to be joined.
  struct LoginTest {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // What the list of failed photos needs of the last task.
  struct LastTask {
    std::vector<std::string> dirs;
    std::filesystem::path state_path;
    bool dry = false;
  };
  using Account = std::pair<std::string, std::string>;  // user name, password

  void _build_layout();
  QWidget* _mode_frame();
  void _drain();
  void _append_log(const std::string& line);
  void _show_activity(const RunActivity& activity);
  void _watch_if_changed();
  void _restart_watch();
  void _after_task();
  void _after_auto_sync();
  bool _hide_to_tray();
  void _show_watch_status();
  WatchSettings _watch_settings() const;
  void _work(Syncer* syncer);
  void _join_login_tests(bool all);
  void _message(QWidget* parent, BoxKind kind, const char* title, const QString& text);
  QListWidgetItem* _find_entry(const QString& path) const;
  void _add_entries(const QStringList& paths);
  bool _keep_config_aside(const std::string& why);

  GuiOptions options_;
  std::string var_mode = "auto";
  QButtonGroup* mode_group_ = nullptr;
  std::unique_ptr<Syncer> syncer_;
  std::vector<LoginTest> login_tests_;
  QString last_folder_;
  // A config.json that could not be read nor renamed aside stays as it is.
  bool config_writable_ = true;
  // A password that an older config.json held: it was remembered already,
  // so it moves to the store at the next save as long as the fields hold it.
  std::optional<Account> legacy_account_;
  // The account of a real run, remembered once the service accepted it.
  std::optional<Account> pending_account_;
  // The account of the last login test that the service accepted, for the
  // pump to remember on the window's thread.
  std::mutex accepted_mutex_;
  std::optional<Account> accepted_login_;
  // Written by the worker, read by the finish handler once it joined it.
  struct Outcome {
    bool failed = false;
    bool login_refused = false;  // the service refused the account
    Stats stats;
  } outcome_;
  LastTask last_task_;
  // The label and bar that a long wait covered, to show again when it ends.
  std::optional<std::pair<QString, int>> covered_display_;

  std::unique_ptr<AutoSync> auto_sync_;
  WatchState watch_;
};

}  // namespace tarvimo::gui
