/*
 * Builds the tray menu first and adds the icon only when asked, so the actions work either way.
 * Clicks go straight to the caller's handlers, and state comes back through set_status for the
 * tooltip and set_auto_sync for the pause action.
 */
#include "tarvimo_gui/tray.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "tarvimo_gui/ui_style.h"

namespace tarvimo::gui {
namespace {

constexpr const char* TOOLTIP_TITLE = "Tarvimo 照片同步器";

QIcon tray_icon() {
  QIcon icon = QApplication::windowIcon();
  // A build-tree program finds no installed icon; a standard one keeps the
  // tray entry visible.
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
  return icon;
}

}  // namespace

Tray::Tray(TrayHandlers handlers, bool shown)
    : handlers_(std::move(handlers)), shown_(shown), menu_(new QMenu), icon_(nullptr) {
  menu_->setFont(ui_font(11));
  open_action = menu_->addAction(qs(TRAY_OPEN), this, [this] { handlers_.open(); });
  sync_action = menu_->addAction(qs(TRAY_SYNC), this, [this] { handlers_.sync_now(); });
  // paused_ is read at the click: while it is true the handler gets false, a resume. The click
  // itself leaves paused_ alone; set_auto_sync must report the new state.
  pause_action = menu_->addAction(qs(TRAY_PAUSE), this, [this] { handlers_.set_paused(!paused_); });
  menu_->addSeparator();
  quit_action = menu_->addAction(qs(TRAY_QUIT), this, [this] { handlers_.quit(); });
  set_auto_sync(false, false);
  if (!shown_) return;
  icon_ = new QSystemTrayIcon(tray_icon(), this);
  icon_->setContextMenu(menu_);
  icon_->setToolTip(qs(TOOLTIP_TITLE));
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // A right click arrives as Context and matches neither, so it brings up just the menu.
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) handlers_.open();
  });
  icon_->show();
}

// The menu has no parent widget to take it along.
Tray::~Tray() { delete menu_; }

void Tray::set_status(const QString& status) {
  // Without an icon the status is dropped, not kept for later.
  if (icon_ == nullptr) return;
  icon_->setToolTip(status.isEmpty() ? qs(TOOLTIP_TITLE) : qs(TOOLTIP_TITLE) + '\n' + status);
}

void Tray::set_auto_sync(bool on, bool paused) {
  paused_ = paused;
  pause_action->setEnabled(on);
  pause_action->setText(qs(paused ? TRAY_RESUME : TRAY_PAUSE));
}

}  // namespace tarvimo::gui
