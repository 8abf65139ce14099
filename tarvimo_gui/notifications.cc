/*
 * Picks one way to the desktop when the notifier is made, then keeps click handlers until they can
 * run. The D-Bus way sends a message without waiting, files its handler under the id in the reply,
 * and looks it up when the daemon reports a click. The tray way has a single handler slot, which
 * the next message shown overwrites.
 */
#include "tarvimo_gui/notifications.h"

#include <QObject>
#include <QSystemTrayIcon>
#include <map>

#if TARVIMO_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace tarvimo::gui {
namespace {

constexpr int SHOWN_MS = 8000;

class TrayNotifier : public QObject, public Notifier {
 public:
  explicit TrayNotifier(QSystemTrayIcon* tray) : tray_(tray) {
    if (tray_ != nullptr) {
      connect(tray_, &QSystemTrayIcon::messageClicked, this, [this] {
        if (on_click_) on_click_();
      });
    }
  }

  void notify(const QString& title, const QString& text, std::function<void()> on_click) override {
    // Returns before touching on_click_, so a message that is not shown leaves the handler of the
    // last one shown in place.
    if (tray_ == nullptr || !tray_->isVisible()) return;
    // The balloon shows one message at a time: the click is the last one's.
    on_click_ = std::move(on_click);
    tray_->showMessage(title, text, QSystemTrayIcon::Information, SHOWN_MS);
  }

 private:
  QSystemTrayIcon* tray_;
  std::function<void()> on_click_;
};

#if TARVIMO_DBUS
constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* DEFAULT_ACTION = "default";

bool notification_service_present() {
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  if (bus.interface()->isServiceRegistered(QString::fromLatin1(SERVICE))) return true;
  // A daemon that D-Bus starts on the first call is not registered yet.
  const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
  // A failed query counts as no service, so the tray takes over.
  return activatable.isValid() && activatable.value().contains(QString::fromLatin1(SERVICE));
}

class DBusNotifier : public QObject, public Notifier {
 public:
  DBusNotifier() {
    // The string-based SLOT needs this class's moc output, hence Q_OBJECT below and the .moc
    // include at the end.
    QDBusConnection::sessionBus().connect(
        QString::fromLatin1(SERVICE), QString::fromLatin1(PATH), QString::fromLatin1(SERVICE),
        QStringLiteral("ActionInvoked"), this, SLOT(action_invoked(uint, QString)));
  }

  void notify(const QString& title, const QString& text, std::function<void()> on_click) override {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(SERVICE), QString::fromLatin1(PATH),
                                       QString::fromLatin1(SERVICE), QStringLiteral("Notify"));
    QStringList actions;
    // Actions go in pairs of key and label; without a handler the list stays empty.
    if (on_click) actions << QString::fromLatin1(DEFAULT_ACTION) << QStringLiteral("查看");
    call << QStringLiteral("Tarvimo 照片同步器") << uint{0} << QStringLiteral(TARVIMO_APP_ID)
         << title << text << actions << QVariantMap{} << SHOWN_MS;
    // Asynchronous, so that a slow notification daemon never holds the
    // window up; the id arrives later and keys the click.
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    // The watcher is this object's child: if the notifier is destroyed before the reply, the
    // lambda never runs on a dead object. An error reply stores no handler.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, on_click = std::move(on_click)](QDBusPendingCallWatcher* finished) {
              const QDBusPendingReply<uint> reply = *finished;
              if (reply.isValid() && on_click) clicks_[reply.value()] = on_click;
              finished->deleteLater();
            });
  }

 private:
  Q_OBJECT

 private slots:
  // Ignores ids without a stored handler and other action keys. The entry is erased before the
  // copied handler runs, so a handler runs at most once and may itself call notify.
  void action_invoked(uint id, const QString& action) {
    const auto it = clicks_.find(id);
    if (it == clicks_.end() || action != QString::fromLatin1(DEFAULT_ACTION)) return;
    const std::function<void()> on_click = it->second;
    clicks_.erase(it);
    on_click();
  }

 private:
  std::map<uint, std::function<void()>> clicks_;
};
#endif

}  // namespace

std::unique_ptr<Notifier> desktop_notifier(QSystemTrayIcon* tray) {
#if TARVIMO_DBUS
  if (notification_service_present()) return std::make_unique<DBusNotifier>();
#endif
  return std::make_unique<TrayNotifier>(tray);
}

}  // namespace tarvimo::gui

#if TARVIMO_DBUS
#include "notifications.moc"
#endif
