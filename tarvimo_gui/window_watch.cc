// The window's automatic sync and life in the background: the two
// checkboxes, the watch over the listed folders, the starts it asks for,
// the notifications after them, pausing, the tray's actions, hiding to
// the tray, and what a second start or --background asks of the window.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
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
constexpr const char* ERROR_PREFIX = "出错了：";
constexpr const char* NO_PASSWORD_NOTICE = "自动同步已暂停：没有保存的密码";
constexpr const char* LOGIN_REFUSED_NOTICE = "自动同步已暂停：登录失败";
constexpr const char* FAILED_SYNC_NOTICE = "自动同步出错，点开查看";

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
    gui_log(ERROR_PREFIX + std::string(e.what()));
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
  watch_.paused = false;
  watch_.paused_why.clear();
  // The watch first, so that saving finds it set as it is.
  _restart_watch();
  _save_cfg();
  if (!on) watch_.last_sync.reset();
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
    gui_log(ERROR_PREFIX + std::string(e.what()));
    const QSignalBlocker quiet(chk_autostart);
    chk_autostart->setChecked(options_.autostart->enabled());
  }
}

void SyncGUI::_watch_if_changed() {
  if (!chk_auto_sync->isChecked() || watch_.paused) return;
  const WatchSettings now = _watch_settings();
  if (watch_.watched && now.roots == watch_.watched->roots &&
      now.exclude == watch_.watched->exclude && now.formats == watch_.watched->formats) {
    return;
  }
  _restart_watch();
  _show_watch_status();
}

void SyncGUI::_restart_watch() {
  const bool wanted = chk_auto_sync->isChecked() && !watch_.paused && lb_dirs->count() > 0;
  if (!wanted) {
    auto_sync_->stop();
    watch_.watched.reset();
  } else {
    watch_.watched = _watch_settings();
    try {
      auto_sync_->watch(*watch_.watched, FIRST_SYNC_REASON);
    } catch (const std::exception& e) {
      // A pattern the engine refuses: a run would refuse it alike. Kept as
      // watched, so that only a change of the settings tries again.
      gui_log(ERROR_PREFIX + std::string(e.what()));
    }
  }
  tray->set_auto_sync(chk_auto_sync->isChecked(), watch_.paused);
}

void SyncGUI::_set_paused(bool paused) {
  if (!chk_auto_sync->isChecked()) return;
  watch_.paused = paused;
  watch_.paused_why.clear();
  _restart_watch();
  _show_watch_status();
}

void SyncGUI::_show_watch_status() {
  std::string status;
  if (chk_auto_sync->isChecked()) {
    if (watch_.paused) {
      status = watch_.paused_why.empty() ? PAUSED_STATUS : watch_.paused_why;
    } else {
      status = "正在监视 " + std::to_string(lb_dirs->count()) + " 个文件夹";
      if (watch_.last_sync) {
        status += " · 上次同步 " + watch_.last_sync->first + "（新增 " +
                  std::to_string(watch_.last_sync->second) + "）";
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
    watch_.pending = reason;
    return;
  }
  if (var_pass->text().isEmpty() && !var_user->text().isEmpty()) {
    var_pass->setText(qs(options_.store->read(var_user->text().toStdString()).value_or("")));
  }
  if (var_user->text().isEmpty() || var_pass->text().isEmpty()) {
    gui_log(NO_PASSWORD_LINE);
    options_.notifier->notify(qs(NOTICE_TITLE), qs(NO_PASSWORD_NOTICE), [this] { show_window(); });
    watch_.paused = true;
    watch_.paused_why = PAUSED_STATUS;
    auto_sync_->sync_finished();
    _restart_watch();
    _show_watch_status();
    return;
  }
  gui_log("[自动同步] " + clock_text("HH:mm:ss") + " " + reason);
  watch_.auto_task = true;
  _start(false);
  // The checks above are Start's, so it started; should it not have,
  // the watch must not wait for a task that never comes.
  if (watch_.auto_task && !running && !syncer_) {
    watch_.auto_task = false;
    auto_sync_->sync_finished();
  }
}

void SyncGUI::_after_task() {
  const bool was_auto = watch_.auto_task;
  watch_.auto_task = false;
  if (was_auto) _after_auto_sync();
  auto_sync_->sync_finished();
  if (watch_.quit_after_task) {
    auto_sync_->stop();
    options_.quit();
    return;
  }
  if (watch_.pending && watch_.watched) {
    const std::string reason = *watch_.pending;
    watch_.pending.reset();
    QMetaObject::invokeMethod(
        this,
        [this, reason] {
          if (watch_.watched) _auto_start(reason);
        },
        Qt::QueuedConnection);
  }
  watch_.pending.reset();
}

void SyncGUI::_after_auto_sync() {
  const auto open_failed = [this] {
    show_window();
    _show_failed();
  };
  if (outcome_.login_refused) {
    gui_log(LOGIN_REFUSED_LINE);
    options_.notifier->notify(qs(NOTICE_TITLE), qs(LOGIN_REFUSED_NOTICE),
                              [this] { show_window(); });
    watch_.paused = true;
    watch_.paused_why = STOPPED_STATUS;
    _restart_watch();
  } else if (outcome_.failed) {
    options_.notifier->notify(qs(NOTICE_TITLE), qs(FAILED_SYNC_NOTICE), [this] { show_window(); });
  } else {
    watch_.last_sync = {clock_text("HH:mm"), outcome_.stats.added};
    if (outcome_.stats.failed > 0) {
      options_.notifier->notify(
          qs(NOTICE_TITLE),
          qs("有 " + std::to_string(outcome_.stats.failed) + " 张照片没有同步成功，点开查看"),
          open_failed);
    } else if (outcome_.stats.added + outcome_.stats.updated > 0) {
      options_.notifier->notify(
          qs(NOTICE_TITLE),
          qs("已同步 " + std::to_string(outcome_.stats.added + outcome_.stats.updated) +
             " 张新照片"),
          [this] { show_window(); });
    }
  }
  _show_watch_status();
}

void SyncGUI::_quit() {
  if (running && syncer_) {
    // As 停止 does: the batch in progress ends, the run closes, then the
    // program ends.
    watch_.quit_after_task = true;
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
  if (!watch_.told_hidden) {
    watch_.told_hidden = true;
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
