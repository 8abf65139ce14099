// The window's automatic sync and life in the background: the two
// checkboxes, the watch over the listed folders, the starts it asks for,
// the notifications after them, pausing, the tray's actions, hiding to
// the tray, and what a second start or --background asks of the window.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTime>

#include "tarvimo_gui/auto_sync.h"
#include "tarvimo_gui/sync_gui.h"
#include "tarvimo_gui/ui_style.h"
#include "tarvimo_gui/window_settings.h"
#include "tarvimo_sync/exclude_patterns.h"
#include "tarvimo_sync/syncer.h"

namespace tarvimo::gui {
namespace {

constexpr const char* FIRST_SYNC_REASON = "开始监视，先同步一次";
constexpr const char* NO_PASSWORD_LINE =
    "[自动同步] 出错：没有保存的密码，自动同步已暂停。填好密码后点托盘菜单的「恢复自动同步」，"
    "或重新勾选「自动同步」。";
constexpr const char* LOGIN_REFUSED_LINE =
    "[自动同步] 登录失败，自动同步已暂停，不会反复重试。改好用户名或密码后点托盘菜单的"
    "「恢复自动同步」，或重新勾选「自动同步」。";
constexpr const char* PAUSED_STATUS = "自动同步已暂停";
constexpr const char* STOPPED_STATUS = "自动同步已停止（登录失败）";
constexpr const char* NOTICE_TITLE = "Tarvimo 照片同步";
constexpr const char* HIDDEN_TEXT = "窗口已收进托盘，自动同步会继续。点托盘图标可以再打开窗口。";
constexpr const char* AUTOSTART_FAILED = "出错了：";

std::string clock_text(const char* format) {
  return QTime::currentTime().toString(QString::fromLatin1(format)).toStdString();
}

}  // namespace

std::vector<std::string> SyncGUI::_exclude() const {
  return split_patterns(var_exclude->text().toStdString());
}

void SyncGUI::_exclude_edited() {
  try {
    ExcludePatterns{_exclude()};
  } catch (const ExcludePatternError& e) {
    var_exclude->setStyleSheet(QStringLiteral("border: 1px solid %1;").arg(ERR_COLOUR));
    gui_log(std::string("出错了：") + e.what());
    return;
  }
  var_exclude->setStyleSheet(QString());
  _save_cfg();
}

WatchSettings SyncGUI::_watch_settings() const {
  WatchSettings settings;
  settings.roots = _dirs();
  settings.exclude = _exclude();
  settings.formats = chk_all_formats->isChecked() ? "all" : "standard";
  settings.settle = options_.settle;
  return settings;
}

void SyncGUI::_auto_sync_toggled(bool on) {
  paused_ = false;
  paused_why_.clear();
  _save_cfg();
  _restart_watch();
  if (!on) last_auto_.reset();
  _show_watch_status();
}

void SyncGUI::_autostart_toggled(bool on) {
  try {
    if (on) {
      options_.autostart->enable();
    } else {
      options_.autostart->disable();
    }
  } catch (const std::exception& e) {
    gui_log(std::string(AUTOSTART_FAILED) + e.what());
    const QSignalBlocker quiet(chk_autostart);
    chk_autostart->setChecked(options_.autostart->enabled());
  }
}

void SyncGUI::_watch_if_changed() {
  if (!chk_auto_sync->isChecked() || paused_) return;
  const WatchSettings now = _watch_settings();
  if (watched_ && now.roots == watched_->roots && now.exclude == watched_->exclude &&
      now.formats == watched_->formats) {
    return;
  }
  _restart_watch();
  _show_watch_status();
}

void SyncGUI::_restart_watch() {
  const bool wanted = chk_auto_sync->isChecked() && !paused_ && lb_dirs->count() > 0;
  if (!wanted) {
    auto_sync_->stop();
    watched_.reset();
  } else {
    watched_ = _watch_settings();
    try {
      auto_sync_->watch(*watched_, FIRST_SYNC_REASON);
    } catch (const std::exception& e) {
      // A pattern the engine refuses: a run would refuse it alike. Kept as
      // watched, so that only a change of the settings tries again.
      gui_log(std::string("出错了：") + e.what());
    }
  }
  tray->set_auto_sync(chk_auto_sync->isChecked(), paused_);
}

void SyncGUI::_set_paused(bool paused) {
  if (!chk_auto_sync->isChecked()) return;
  paused_ = paused;
  paused_why_.clear();
  _restart_watch();
  _show_watch_status();
}

void SyncGUI::_show_watch_status() {
  std::string status;
  if (chk_auto_sync->isChecked()) {
    if (paused_) {
      status = paused_why_.empty() ? PAUSED_STATUS : paused_why_;
    } else {
      status = "正在监视 " + std::to_string(lb_dirs->count()) + " 个文件夹";
      if (last_auto_) {
        status += " · 上次同步 " + last_auto_->first + "（新增 " +
                  std::to_string(last_auto_->second) + "）";
      }
    }
  }
  var_watch->setText(qs(status));
  tray->set_status(qs(status));
}

void SyncGUI::_auto_start(const std::string& reason) {
  // Never two tasks at once: the start waits for the running task, whose
  // end answers the watch.
  if (running || syncer_) {
    auto_pending_ = reason;
    return;
  }
  if (var_pass->text().isEmpty() && !var_user->text().isEmpty()) {
    var_pass->setText(qs(options_.store->read(var_user->text().toStdString()).value_or("")));
  }
  if (var_user->text().isEmpty() || var_pass->text().isEmpty()) {
    gui_log(NO_PASSWORD_LINE);
    options_.notifier->notify(qs(NOTICE_TITLE), qs("自动同步已暂停：没有保存的密码"),
                              [this] { show_window(); });
    paused_ = true;
    paused_why_ = PAUSED_STATUS;
    auto_sync_->sync_finished();
    _restart_watch();
    _show_watch_status();
    return;
  }
  gui_log("[自动同步] " + clock_text("HH:mm:ss") + " " + reason);
  auto_task_ = true;
  _start(false);
  // The checks above are Start's, so it started; should it not have,
  // the watch must not wait for a task that never comes.
  if (auto_task_ && !running && !syncer_) {
    auto_task_ = false;
    auto_sync_->sync_finished();
  }
}

void SyncGUI::_after_task() {
  const bool was_auto = auto_task_;
  auto_task_ = false;
  if (was_auto) _after_auto_sync();
  auto_sync_->sync_finished();
  if (quit_after_task_) {
    auto_sync_->stop();
    options_.quit();
    return;
  }
  if (auto_pending_ && watched_) {
    const std::string reason = *auto_pending_;
    auto_pending_.reset();
    QMetaObject::invokeMethod(
        this,
        [this, reason] {
          if (watched_) _auto_start(reason);
        },
        Qt::QueuedConnection);
  }
  auto_pending_.reset();
}

void SyncGUI::_after_auto_sync() {
  const auto open_failed = [this] {
    show_window();
    _show_failed();
  };
  if (login_refused_) {
    gui_log(LOGIN_REFUSED_LINE);
    options_.notifier->notify(qs(NOTICE_TITLE), qs("自动同步已暂停：登录失败"),
                              [this] { show_window(); });
    paused_ = true;
    paused_why_ = STOPPED_STATUS;
    _restart_watch();
  } else if (task_failed_) {
    options_.notifier->notify(qs(NOTICE_TITLE), qs("自动同步出错，点开查看"),
                              [this] { show_window(); });
  } else {
    last_auto_ = {clock_text("HH:mm"), added_photos_.load()};
    if (failed_photos_ > 0) {
      options_.notifier->notify(
          qs(NOTICE_TITLE),
          qs("有 " + std::to_string(failed_photos_.load()) + " 张照片没有同步成功，点开查看"),
          open_failed);
    } else if (sent_photos_ > 0) {
      options_.notifier->notify(qs(NOTICE_TITLE),
                                qs("已同步 " + std::to_string(sent_photos_.load()) + " 张新照片"),
                                [this] { show_window(); });
    }
  }
  _show_watch_status();
}

void SyncGUI::_quit() {
  if (running && syncer_) {
    // As 停止 does: the batch in progress ends, the run closes, then the
    // program ends.
    quit_after_task_ = true;
    gui_log("（停止请求已发出，任务将在当前批次结束后中止）");
    syncer_->request_stop();
    return;
  }
  auto_sync_->stop();
  options_.quit();
}

bool SyncGUI::_hide_to_tray() {
  if (!chk_auto_sync->isChecked() || !tray->shown()) return false;
  root->hide();
  if (!told_hidden_) {
    told_hidden_ = true;
    options_.notifier->notify(qs(NOTICE_TITLE), qs(HIDDEN_TEXT), [this] { show_window(); });
  }
  return true;
}

void SyncGUI::show_window() {
  root->show();
  root->setWindowState((root->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  root->raise();
  root->activateWindow();
}

void SyncGUI::start_in_background() {
  // Started at login: the automatic sync is what the user asked for.
  if (!chk_auto_sync->isChecked()) chk_auto_sync->setChecked(true);
  if (tray->shown()) return;
  // Without a tray there is nowhere to hide: the window waits minimised.
  root->showMinimized();
}

}  // namespace tarvimo::gui
