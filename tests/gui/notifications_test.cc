// Desktop notifications over D-Bus, against a notification service that
// the test itself offers on a session bus of its own: the notification's
// texts and click action reach the service, and the service's
// ActionInvoked signal runs the click.
#include <gtest/gtest.h>

#include <signal.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarvimo_gui/notifications.h"
#include "tests/gui/window_fixture.h"

namespace tarvimo::gui::testing {

// The freedesktop service's Notify as a notification daemon answers it.
class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    QString summary;
    QString body;
    QStringList actions;
  };
  std::vector<Call> calls;

 public slots:
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap&, int) {
    calls.push_back({summary, body, actions});
    return static_cast<uint>(calls.size()) + 40;
  }
};

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

// A session bus for this process alone, started before Qt first uses one.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, out) != nullptr) address_ = std::string(line);
    if (fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    pclose(out);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool running() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  int pid_ = 0;
};

TEST(NotificationsTest, DBusCarriesTheTextsAndTheClickComesBack) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "skipped: dbus-daemon is not installed";
  QDBusConnection session = QDBusConnection::sessionBus();
  ASSERT_TRUE(session.isConnected());
  FakeNotificationService service;
  ASSERT_TRUE(session.registerObject(PATH, &service, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(session.registerService(SERVICE));

  // No tray: only the bus can show it.
  const std::unique_ptr<Notifier> notifier = desktop_notifier(nullptr);
  int clicks = 0;
  notifier->notify(QStringLiteral("Tarvimo 照片同步"),
                   QStringLiteral("有 3 张照片没有同步成功，点开查看"), [&] { ++clicks; });
  notifier->notify(QStringLiteral("Tarvimo 照片同步"), QStringLiteral("已同步 12 张新照片"));
  ASSERT_TRUE(wait_until([&] { return service.calls.size() == 2; }, 10000));
  EXPECT_EQ(service.calls[0].summary.toStdString(), "Tarvimo 照片同步");
  EXPECT_EQ(service.calls[0].body.toStdString(), "有 3 张照片没有同步成功，点开查看");
  EXPECT_EQ(service.calls[0].actions, (QStringList{"default", QStringLiteral("查看")}));
  // Without a click action the notification offers none.
  EXPECT_TRUE(service.calls[1].actions.isEmpty());

  // Let the first reply (id 41) arrive before the click on it.
  wait_until([] { return false; }, 300);
  auto invoke = [&](uint id, const char* action) {
    QDBusMessage signal =
        QDBusMessage::createSignal(PATH, SERVICE, QStringLiteral("ActionInvoked"));
    signal << id << QString::fromLatin1(action);
    session.send(signal);
  };
  invoke(42, "default");  // the second notification has no click
  invoke(41, "other");    // not the default action
  invoke(41, "default");
  ASSERT_TRUE(wait_until([&] { return clicks == 1; }, 10000));
  // A click runs once.
  invoke(41, "default");
  wait_until([] { return false; }, 300);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace tarvimo::gui::testing

#include "notifications_test.moc"
