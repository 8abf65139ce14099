// GoogleTest's main with the QApplication that every window test needs, on
// Qt's offscreen platform unless the caller chose another.
// TARVIMO_TEST_SCREEN="<width>x<height>@<scale>" gives the offscreen platform
// one screen of that many device pixels, scaled as a desktop set to that
// factor would (QT_SCALE_FACTOR).
#include <gtest/gtest.h>
#include <QApplication>
#include <QByteArray>
#include <QTemporaryFile>
#include <memory>

namespace {

// The offscreen platform reads its screens from a JSON file.
std::unique_ptr<QTemporaryFile> use_test_screen(const QByteArray& screen) {
  const QList<QByteArray> size_and_scale = screen.split('@');
  const QList<QByteArray> parts = size_and_scale[0].split('x');
  if (parts.size() != 2 || size_and_scale.size() != 2) {
    qFatal("TARVIMO_TEST_SCREEN must be <width>x<height>@<scale>, not %s", screen.data());
  }
  qputenv("QT_SCALE_FACTOR", size_and_scale[1]);
  auto file = std::make_unique<QTemporaryFile>();
  if (!file->open()) qFatal("cannot write the screen's description");
  file->write(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": )" + parts[0] +
              R"(, "height": )" + parts[1] + R"(, "logicalDpi": 96, "dpr": 1}]})");
  file->flush();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + file->fileName().toUtf8());
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const QByteArray screen = qgetenv("TARVIMO_TEST_SCREEN");
  std::unique_ptr<QTemporaryFile> screen_file;
  if (!screen.isEmpty()) {
    screen_file = use_test_screen(screen);
  } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
