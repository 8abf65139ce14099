#include "tarvimo_gui/sync_gui.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tarvimo_gui/auto_sync.h"
#include "tarvimo_gui/broken_file.h"
#include "tarvimo_gui/list_paths.h"
#include "tarvimo_gui/ui_style.h"
#include "tarvimo_gui/window_settings.h"
#include "tarvimo_sync/app_dir.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/scanner.h"
#include "tarvimo_sync/syncer.h"
#include "tarvimo_sync/version.h"

namespace tarvimo::gui {

namespace fs = std::filesystem;

namespace {

constexpr int PUMP_MS = 80;
// An entry's path; its text may carry MISSING_MARK besides.
constexpr int PATH_ROLE = Qt::UserRole;

constexpr const char* CONFIG_BROKEN_LINE = "读取设置文件 config.json 出错（";

}  // namespace

SyncGUI::SyncGUI(QMainWindow* root_window, GuiOptions options)
    : root(root_window), options_(std::move(options)) {
  root->setWindowTitle(qs(std::string("Tarvimo · 照片同步器  v") + VERSION));
  root->installEventFilter(this);
  set_log_sink([this](const std::string& line) { gui_log(line); });
  _build_layout();
  tray = std::make_unique<Tray>(
      TrayHandlers{[this] { show_window(); }, [this] { _start(false); },
                   [this](bool paused) { _set_paused(paused); }, [this] { _quit(); }},
      options_.tray_available());
  if (!options_.notifier) options_.notifier = desktop_notifier(tray->icon());
  if (!options_.autostart) {
    options_.autostart = std::make_shared<Autostart>(
        Autostart::for_user(TARVIMO_APP_ID, QCoreApplication::applicationFilePath()));
  }
  auto_sync_ = std::make_unique<AutoSync>([this](const std::string& why) { _auto_start(why); },
                                          [this](const std::string& line) { gui_log(line); });
  _load_cfg();
  _restart_watch();
  _show_watch_status();
  QTimer::singleShot(PUMP_MS, this, [this] { _pump(); });
}

SyncGUI::~SyncGUI() {
  // The watch first: it posts starts to this window.
  auto_sync_.reset();
  _on_close();
  _join_login_tests(true);
  syncer_.reset();
  // Open register dialogs belong to the main window but act on this one.
  qDeleteAll(root->findChildren<QDialog*>(REGISTER_DIALOG));
  // The sink refers to this window; the default takes over again.
  set_log_sink({});
}

void SyncGUI::gui_log(const std::string& line) { log_q.put(LogItem::log(line)); }

void SyncGUI::progress(long done, long total, const std::string& text) {
  log_q.put(LogItem::prog(done, total, text));
}

bool SyncGUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched != root || event->type() != QEvent::Close) return false;
  if (_hide_to_tray() || !_may_close()) {
    event->ignore();
    return true;
  }
  _on_close();
  return false;
}

std::vector<std::string> SyncGUI::_dirs() const {
  std::vector<std::string> dirs;
  for (int i = 0; i < lb_dirs->count(); ++i) {
    dirs.push_back(lb_dirs->item(i)->data(PATH_ROLE).toString().toStdString());
  }
  return dirs;
}

void SyncGUI::_mark_missing() {
  for (int i = 0; i < lb_dirs->count(); ++i) {
    QListWidgetItem* item = lb_dirs->item(i);
    const QString path = item->data(PATH_ROLE).toString();
    std::error_code ec;
    const bool there = fs::exists(path_from_utf8(path.toStdString()), ec);
    item->setText(there ? path : path + QStringLiteral("  ") + qs(MISSING_MARK));
    item->setForeground(there ? lb_dirs->palette().text() : QBrush(QColor("#888")));
  }
}

bool SyncGUI::_keep_config_aside(const std::string& why) {
  try {
    const fs::path kept =
        keep_aside(options_.config_path, local_stamp(std::chrono::system_clock::now()));
    gui_log(CONFIG_BROKEN_LINE + why + "），已原样另存为 " + path_to_utf8(kept.filename()) +
            "，本次按首次启动处理。");
    return true;
  } catch (const std::exception&) {
    // The platform's description would be English; the line says what
    // matters to the user.
    gui_log(CONFIG_BROKEN_LINE + why + "），也无法另存，本次的设置不会写回这个文件。");
    return false;
  }
}

void SyncGUI::_load_cfg() {
  std::error_code ec;
  if (!fs::exists(options_.config_path, ec)) return;  // a first start
  // The first failure ends the load and what was already read is applied;
  // the file is then kept aside, never overwritten.
  WindowSettings cfg;
  try {
    read_settings(options_.config_path, cfg);
  } catch (const std::exception& e) {
    config_writable_ = _keep_config_aside(e.what());
  }
  var_user->setText(qs(cfg.username));
  if (cfg.password) {
    var_pass->setText(qs(*cfg.password));
    legacy_account_ = Account{cfg.username, *cfg.password};
  } else if (!cfg.username.empty()) {
    var_pass->setText(qs(options_.store->read(cfg.username).value_or("")));
  }
  set_mode(cfg.classify);
  chk_all_formats->setChecked(cfg.all_formats);
  // Listed as stored, also when missing: an unplugged drive comes back.
  for (const std::string& dir : cfg.dirs) {
    auto* item = new QListWidgetItem(qs(dir));
    item->setData(PATH_ROLE, qs(dir));
    lb_dirs->addItem(item);
  }
  _mark_missing();
  var_exclude->setText(qs(join_patterns(cfg.exclude)));
  // Ticked by the load, not by the user: nothing to write back yet.
  const QSignalBlocker quiet_auto_sync(chk_auto_sync);
  const QSignalBlocker quiet_autostart(chk_autostart);
  chk_auto_sync->setChecked(cfg.auto_sync);
  chk_autostart->setChecked(options_.autostart->enabled());
}

void SyncGUI::_save_cfg() {
  if (legacy_account_ &&
      *legacy_account_ == Account{var_user->text().toStdString(), var_pass->text().toStdString()}) {
    _remember_password(legacy_account_->first, legacy_account_->second);
  }
  legacy_account_.reset();
  if (!config_writable_) return;
  WindowSettings cfg;
  cfg.username = var_user->text().toStdString();
  cfg.classify = var_mode;
  cfg.dirs = _dirs();
  cfg.all_formats = chk_all_formats->isChecked();
  cfg.auto_sync = chk_auto_sync->isChecked();
  cfg.exclude = _exclude();
  // Failures are ignored without a message: the window goes on, and the
  // next saving moment tries again.
  try {
    write_settings(options_.config_path, cfg);
  } catch (const std::exception&) {
  }
  _watch_if_changed();
}

void SyncGUI::_remember_password(const std::string& username, const std::string& password) {
  // An empty field stores nothing: a store that was locked at load left the
  // field empty, and storing that would lose the remembered password.
  if (!username.empty() && !password.empty()) options_.store->write(username, password);
}

QListWidgetItem* SyncGUI::_find_entry(const QString& path) const {
  for (int i = 0; i < lb_dirs->count(); ++i) {
    if (lb_dirs->item(i)->data(PATH_ROLE).toString() == path) return lb_dirs->item(i);
  }
  return nullptr;
}

void SyncGUI::_add_path(const QString& path) {
  if (_find_entry(path) != nullptr) return;
  auto* item = new QListWidgetItem(path);
  item->setData(PATH_ROLE, path);
  lb_dirs->addItem(item);
}

void SyncGUI::_add_entries(const QStringList& paths) {
  // An entry inside a listed folder, or a folder around a listed entry, has
  // its photos synced twice; the user decides.
  QStringList fresh;
  QString first_overlap;
  int overlaps = 0;
  for (const QString& path : paths) {
    if (_find_entry(path) != nullptr || fresh.contains(path)) continue;
    fresh << path;
    for (const std::string& listed_text : _dirs()) {
      const QString listed = qs(listed_text);
      QString overlap;
      if (lies_inside(path, listed))
        overlap = qs("「%1」已包含在列表中的「%2」里").arg(path, listed);
      if (lies_inside(listed, path)) overlap = qs("「%1」包含列表中已有的「%2」").arg(path, listed);
      if (overlap.isEmpty()) continue;
      if (overlaps++ == 0) first_overlap = overlap;
      break;
    }
  }
  if (overlaps > 0) {
    QString text = first_overlap;
    if (overlaps > 1) text += qs("（另有 %1 项也是这样）").arg(overlaps - 1);
    text += qs("，这些照片会被同步两次。\n仍要添加吗？");
    if (!options_.desktop.confirm(root, qs("重复的目录"), text)) {
      const std::vector<std::string> listed = _dirs();
      fresh.removeIf([&](const QString& path) {
        return std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) {
          return lies_inside(path, qs(entry)) || lies_inside(qs(entry), path);
        });
      });
    }
  }
  for (const QString& path : fresh) _add_path(path);
}

QString SyncGUI::_picker_start() const {
  if (!last_folder_.isEmpty() && QDir(last_folder_).exists()) return last_folder_;
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QDir(pictures).exists()) return pictures;
  return QDir::homePath();
}

void SyncGUI::_add_dir() {
  const QString chosen = options_.desktop.pick_folder(root, qs("选择照片文件夹"), _picker_start());
  if (chosen.isEmpty()) return;
  const QString folder = normalised_path(chosen);
  last_folder_ = folder;
  _add_entries({folder});
  _save_cfg();
}

void SyncGUI::_add_file() {
  const QStringList chosen = options_.desktop.pick_files(
      root, qs("选择照片"), _picker_start(), photo_filter(chk_all_formats->isChecked()));
  if (chosen.isEmpty()) return;
  QStringList photos;
  for (const QString& file : chosen) photos << normalised_path(file);
  last_folder_ = QFileInfo(photos.front()).absolutePath();
  _add_entries(photos);
  _save_cfg();
}

void SyncGUI::_add_dropped(const QStringList& paths) {
  // The pickers' rules: folders, and files only when the photo picker
  // would offer them.
  QStringList accepted;
  for (const QString& dropped : paths) {
    const QString path = normalised_path(dropped);
    const QFileInfo info(path);
    if (info.isDir() || (info.isFile() && is_photo_name(path, chk_all_formats->isChecked()))) {
      accepted << path;
    } else {
      gui_log("[添加] 已忽略（不是文件夹或支持的照片）：" + path.toStdString());
    }
  }
  if (accepted.isEmpty()) return;
  _add_entries(accepted);
  _save_cfg();
}

void SyncGUI::_del_dir() {
  std::vector<int> rows;
  for (const QListWidgetItem* item : lb_dirs->selectedItems()) rows.push_back(lb_dirs->row(item));
  std::sort(rows.rbegin(), rows.rend());
  for (const int row : rows) delete lb_dirs->takeItem(row);
  _save_cfg();
}

void SyncGUI::_set_prog(std::optional<long> done, std::optional<long> total,
                        const std::optional<std::string>& text) {
  // A batch's report ends any long wait that was shown.
  covered_display_.reset();
  bar->setRange(0, BAR_MAXIMUM);
  var_prog->setText(text ? qs(*text) : QString());
  double value = 0;
  if (total && *total > 0) value = 1000.0 * static_cast<double>(done.value_or(0)) / *total;
  // The bar ignores a value outside its range; clamping keeps a report
  // beyond the total from freezing it.
  bar->setValue(static_cast<int>(std::clamp(value, 0.0, double{BAR_MAXIMUM})));
}

void SyncGUI::_show_activity(const RunActivity& activity) {
  if (activity.kind == RunActivity::Kind::ended) {
    if (!covered_display_) return;
    var_prog->setText(covered_display_->first);
    bar->setRange(0, BAR_MAXIMUM);
    bar->setValue(covered_display_->second);
    covered_display_.reset();
    return;
  }
  if (!covered_display_) covered_display_ = {var_prog->text(), bar->value()};
  var_prog->setText(qs(activity.text));
  if (activity.kind != RunActivity::Kind::model_download) return;
  // Bytes as the bar's value and maximum would overflow its int beyond
  // 2 GB; the share of the total shows the same. An unknown total makes
  // the bar a busy indicator.
  if (activity.total <= 0) {
    bar->setRange(0, 0);
    return;
  }
  bar->setRange(0, BAR_MAXIMUM);
  bar->setValue(static_cast<int>(
      std::clamp<long long>(BAR_MAXIMUM * activity.done / activity.total, 0, BAR_MAXIMUM)));
}

void SyncGUI::_append_log(const std::string& line) {
  const std::string tag = log_tag(line);
  QTextCharFormat format;
  if (tag == "err") format.setForeground(QColor(ERR_COLOUR));
  if (tag == "ok") format.setForeground(QColor(OK_COLOUR));
  QTextCursor cursor(log_text->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(qs(line) + QLatin1Char('\n'), format);
  QScrollBar* scroll = log_text->verticalScrollBar();
  scroll->setValue(scroll->maximum());
}

void SyncGUI::_drain() {
  std::optional<Account> accepted;
  {
    std::lock_guard lock(accepted_mutex_);
    accepted.swap(accepted_login_);
  }
  if (accepted) _remember_password(accepted->first, accepted->second);
  while (std::optional<LogItem> item = log_q.get_nowait()) {
    if (item->kind == "log") {
      _append_log(item->line);
    } else if (item->kind == "prog") {
      // A real run reports progress only after the service accepted its
      // login.
      if (pending_account_) _remember_password(pending_account_->first, pending_account_->second);
      pending_account_.reset();
      _set_prog(item->done, item->total, item->text);
    } else if (item->kind == "activity") {
      _show_activity(*item->wait);
    }
  }
}

void SyncGUI::_pump() {
  _drain();
  QTimer::singleShot(PUMP_MS, this, [this] { _pump(); });
}

}  // namespace tarvimo::gui
