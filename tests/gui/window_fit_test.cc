// The window on the screens people have (see CMakeLists.txt: a laptop at
// 100%, a 1080p screen at 150% and at 100%): it fits the free area with
// room for a title bar, shows every control whole, and leaves the log its
// lines, both at its smallest and at its default size.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QScreen>

#include "tarvimo_gui/sync_gui.h"
#include "tests/gui/window_fixture.h"

namespace tarvimo::gui::testing {
namespace {

// What a desktop's title bar and borders take, in the window's own pixels.
constexpr int FRAME_WIDTH = 16;
constexpr int FRAME_HEIGHT = 40;

class WindowFitTest : public ::testing::Test, public WindowFixture {
 protected:
  void SetUp() override {
    open();
    root.show();
    settle();
  }

  void settle() {
    wait_until([] { return false; }, 50);
  }

  QSize room() const {
    const QRect free = root.screen()->availableGeometry();
    return {free.width() - FRAME_WIDTH, free.height() - FRAME_HEIGHT};
  }

  // Every control lies whole inside the window and got at least the size
  // it needs to show its text.
  void expect_every_control_whole() const {
    const QRect window = root.rect();
    for (QWidget* widget : root.findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(&root)) continue;
      if (!qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QLineEdit*>(widget) &&
          !qobject_cast<QLabel*>(widget) && !qobject_cast<QGroupBox*>(widget) &&
          !qobject_cast<QProgressBar*>(widget)) {
        continue;
      }
      const QRect area(widget->mapTo(&root, QPoint(0, 0)), widget->size());
      const std::string name = widget->metaObject()->className() + std::string(" ") +
                               [&] {
                                 if (auto* b = qobject_cast<QAbstractButton*>(widget))
                                   return b->text();
                                 if (auto* l = qobject_cast<QLabel*>(widget)) return l->text();
                                 if (auto* g = qobject_cast<QGroupBox*>(widget)) return g->title();
                                 return QString();
                               }()
                                   .toStdString();
      EXPECT_TRUE(window.contains(area)) << name;
      const QSize needed = widget->minimumSizeHint();
      EXPECT_GE(widget->width(), needed.width()) << name;
      EXPECT_GE(widget->height(), needed.height()) << name;
    }
  }
};

TEST_F(WindowFitTest, SmallestSizeFitsTheScreenWithEveryControlAndEightLogLines) {
  const QSize smallest = root.minimumSizeHint();
  EXPECT_LE(smallest.width(), room().width());
  EXPECT_LE(smallest.height(), room().height());
  // The window manager may not shrink it below that.
  EXPECT_LE(root.minimumSize().height(), room().height());

  root.resize(smallest);
  settle();
  EXPECT_EQ(root.size(), smallest);
  EXPECT_GE(gui->log_text->visible_lines(), LogView::LEAST_LINES);
  EXPECT_GE(gui->lb_dirs->height(), gui->lb_dirs->minimumSizeHint().height());
  expect_every_control_whole();
}

TEST_F(WindowFitTest, DefaultSizeIsClampedToTheScreen) {
  const QSize wanted(1040, 800);
  EXPECT_EQ(root.width(), std::min(wanted.width(), room().width()));
  EXPECT_EQ(root.height(), std::min(wanted.height(), room().height()));
  EXPECT_TRUE(root.screen()->availableGeometry().contains(root.geometry()));
  EXPECT_GE(gui->log_text->visible_lines(), LogView::LEAST_LINES);
  expect_every_control_whole();
}

TEST_F(WindowFitTest, AtTheFullDefaultSizeTheLogShowsTenLinesAndTakesEveryPixelBeyond) {
  root.resize(1040, 800);
  settle();
  // The other rows keep the sizes they ask for; the log takes the rest.
  EXPECT_EQ(gui->lb_dirs->height(), gui->lb_dirs->sizeHint().height());
  const int lines = gui->log_text->visible_lines();
  EXPECT_GE(lines, 10);

  root.resize(1040, 800 + 10 * gui->log_text->fontMetrics().lineSpacing());
  settle();
  EXPECT_EQ(gui->lb_dirs->height(), gui->lb_dirs->sizeHint().height());
  EXPECT_EQ(gui->log_text->visible_lines(), lines + 10);
}

}  // namespace
}  // namespace tarvimo::gui::testing
