// SyncGUI: the main window of the desktop front end. It builds its widgets
// in the given main window, keeps the settings (config.json plus the
// credential store), shows the engine's log and progress, and drives tasks
// (login test, registration, rehearsal or run) without running any sync
// logic of its own.
//
// Thread-safety: everything runs on the window's thread except gui_log and
// the progress callback, which any thread may call; other threads reach the
// window only through log_q and the finish handler posted to its thread.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarvimo_gui/autostart.h"
#include "tarvimo_gui/credential_store.h"
#include "tarvimo_gui/desktop.h"
#include "tarvimo_gui/log_queue.h"
#include "tarvimo_gui/notifications.h"
#include "tarvimo_gui/tray.h"
#include "tarvimo_gui/views.h"
#include "tarvimo_sync/build_config.h"
#include "tarvimo_sync/run_settings.h"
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

namespace tarvimo {
class Syncer;
}

namespace tarvimo::gui {

// "config.json" in the program directory, fixed when the program starts.
extern const std::filesystem::path CONFIG_PATH;

// The object names of the register dialogs and of the list of failed
// photos, children of the main window.
inline constexpr const char* REGISTER_DIALOG = "register_dialog";
inline constexpr const char* FAILED_DIALOG = "failed_photos_dialog";

// The mark of a listed folder or photo that is not there (an unplugged
// drive): it stays listed and saved, and runs pass over it.
inline constexpr const char* MISSING_MARK = "（未找到）";

inline constexpr int BAR_MAXIMUM = 1000;
inline constexpr const char* ERR_COLOUR = "#c0392b";
inline constexpr const char* OK_COLOUR = "#27ae60";

// The tag that the log view gives a line: "err" when it contains "出错" or
// "Error", or "失败" other than as a count of 0 ("失败0", "失败 0"); else "ok"
// when it contains "成功" or "完成"; else "".
std::string log_tag(std::string_view line);

// What the window works with besides its widgets. Only tests change the
// addresses and the progress file; the window offers no way to.
struct GuiOptions {
  std::filesystem::path config_path = CONFIG_PATH;
  std::string api = DEFAULT_API;
  std::string member_page = MEMBER_PAGE;
  std::string state_file;  // empty: the default progress file
  std::shared_ptr<CredentialStore> store = std::make_shared<KeychainStore>();
  Desktop desktop = platform_desktop();
  // Whether the desktop has a system tray to hide the window in.
  std::function<bool()> tray_available = &QSystemTrayIcon::isSystemTrayAvailable;
  // Null: the desktop's notifications, or the tray's messages.
  std::shared_ptr<Notifier> notifier;
  // Null: the user's entry for the running program.
  std::shared_ptr<Autostart> autostart;
  // How long the listed folders must be quiet before an automatic sync.
  std::chrono::milliseconds settle = std::chrono::seconds(30);
  // Ends the program (the tray's 退出).
  std::function<void()> quit = &QCoreApplication::quit;
};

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
  // The progress callback of a run: queues ("prog", (done, total, text)).
  // Any thread.
  void progress(long done, long total, const std::string& text);

  // Settings: config.json plus the credential store. Neither reports a
  // failure in a box: a config.json that cannot be read is renamed aside
  // with a log line, and never overwritten. The password reaches the store
  // only once the service accepted it (_remember_password).
  void _load_cfg();
  void _save_cfg();
  void _remember_password(const std::string& username, const std::string& password);

  // The folder list: its buttons, drops, and the entries' paths in display
  // order.
  void _add_dir();
  void _add_file();
  void _del_dir();
  void _add_path(const QString& path);
  void _add_dropped(const QStringList& paths);
  std::vector<std::string> _dirs() const;
  // Marks the entries that are not there with MISSING_MARK, and unmarks the
  // ones that came back.
  void _mark_missing();

  // Where the pickers open: the folder used last, else the user's Pictures
  // folder, else the home folder.
  QString _picker_start() const;

  void _set_prog(std::optional<long> done, std::optional<long> total,
                 const std::optional<std::string>& text);
  // One pass over log_q; schedules the next one 80 ms later.
  void _pump();

  // The handlers of the account and run buttons.
  void _test_login();
  void _register();
  void _start(bool dry);
  // Posted by name from the worker: the call then needs no object that the
  // worker made and the window's thread reads.
  Q_INVOKABLE void _on_finish();
  void _stop();
  void _open_web();
  // Opens the list of the last task's failed photos with their reasons.
  void _show_failed();

  // The automatic sync (window_watch.cc): the checkboxes, the watch over
  // the listed folders, a start that a settled change asks for, pausing,
  // the tray's actions and what a second start or --background asks.
  void _auto_sync_toggled(bool on);
  void _autostart_toggled(bool on);
  void _auto_start(const std::string& reason);
  void _set_paused(bool paused);
  void _quit();
  void show_window();
  void start_in_background();
  std::vector<std::string> _exclude() const;
  // Saves the exclude field when the engine takes its patterns; else
  // logs the engine's reason and marks the field.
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
  // Ticked: the run also takes HEIC/HEIF, AVIF, JPEG XL and camera RAW
  // photos ("formats": "all").
  QCheckBox* chk_all_formats = nullptr;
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
  // A login test's thread and whether it has ended, so that ended threads
  // are joined and the destructor can wait for the rest.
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
  QWidget* _account_frame();
  QWidget* _dirs_frame();
  QWidget* _mode_frame();
  QWidget* _watch_row();
  QWidget* _action_row();
  QWidget* _log_frame();
  QWidget* _progress_row();
  void _fit_to_screen();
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
  // A config.json that could not be read nor renamed aside is never
  // overwritten.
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
  // Set by the worker before it posts the finish handler.
  std::atomic<bool> task_failed_{false};
  std::atomic<long> failed_photos_{0};
  std::atomic<long> added_photos_{0};
  std::atomic<long> sent_photos_{0};  // new and updated
  std::atomic<bool> login_refused_{false};
  LastTask last_task_;
  // The label and bar that a long wait covered, to show again when it ends.
  std::optional<std::pair<QString, int>> covered_display_;

  std::unique_ptr<AutoSync> auto_sync_;
  std::optional<WatchSettings> watched_;  // what the automatic sync watches
  bool paused_ = false;
  std::string paused_why_;                   // empty: paused by the user
  bool auto_task_ = false;                   // the running task was started automatically
  std::optional<std::string> auto_pending_;  // asked for while a task ran
  bool quit_after_task_ = false;
  bool told_hidden_ = false;
  std::optional<std::pair<std::string, long>> last_auto_;  // "HH:MM", new photos
};

}  // namespace tarvimo::gui
