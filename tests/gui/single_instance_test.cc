// One window per user: a second start reaches the first through the local
// socket, a start from the login leaves it hidden, and a socket that a
// crashed window left behind is taken over.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QUuid>
#include <future>

#include "tarvimo_gui/single_instance.h"
#include "tests/gui/window_fixture.h"

namespace tarvimo::gui::testing {
namespace {

// A name no other test run uses.
QString unique_name() {
  return QStringLiteral("tarvimo-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Reaches the window from another thread, as a second process would, while
// this thread serves the first window's events.
bool reach_while_serving(const QString& name, SecondStart request, const int* shows,
                         int expected_shows) {
  auto reached = std::async(std::launch::async,
                            [name, request] { return reach_running_window(name, request); });
  wait_until([&] {
    return reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           *shows >= expected_shows;
  });
  // Requests that should not show anything have had their chance.
  wait_until([] { return false; }, 100);
  return reached.get();
}

TEST(SingleInstanceTest, SecondStartReachesTheFirstWindow) {
  const QString name = unique_name();
  int shows = 0;
  InstanceServer first([&] { ++shows; });
  ASSERT_TRUE(first.listen(name));

  EXPECT_TRUE(reach_while_serving(name, SecondStart::kShow, &shows, 1));
  EXPECT_EQ(shows, 1);
  // Started again at login: the first window stays as it is.
  EXPECT_TRUE(reach_while_serving(name, SecondStart::kStayHidden, &shows, 1));
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(reach_while_serving(name, SecondStart::kShow, &shows, 2));
  EXPECT_EQ(shows, 2);
}

TEST(SingleInstanceTest, NobodyListeningMeansFirstStart) {
  EXPECT_FALSE(reach_running_window(unique_name(), SecondStart::kShow, 500));
}

TEST(SingleInstanceTest, SocketOfACrashedWindowIsTakenOver) {
  const QString name = unique_name();
  // A socket bound and left behind without a listener, as a crash leaves it.
  const std::string path = (QDir::tempPath() + '/' + name).toStdString();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);

  EXPECT_FALSE(reach_running_window(name, SecondStart::kShow, 500));
  int shows = 0;
  InstanceServer window([&] { ++shows; });
  ASSERT_TRUE(window.listen(name));
  EXPECT_TRUE(reach_while_serving(name, SecondStart::kShow, &shows, 1));
  EXPECT_EQ(shows, 1);
}

TEST(SingleInstanceTest, NameDependsOnTheSettingsFile) {
  const QString one = instance_name("/home/a/tarvimo/config.json");
  EXPECT_EQ(one, instance_name("/home/a/tarvimo/config.json"));
  EXPECT_NE(one, instance_name("/home/a/other/config.json"));
  // A socket's name holds no path separators.
  EXPECT_FALSE(one.contains('/'));
  EXPECT_FALSE(one.contains('\\'));
}

}  // namespace
}  // namespace tarvimo::gui::testing
