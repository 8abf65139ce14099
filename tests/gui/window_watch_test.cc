// The window's automatic sync against the real engine and the local archive
// service on loopback: the settings it keeps, the syncs a change starts,
// the notifications after them, a missing or refused password, the tray's
// menu, hiding to the tray, and the display of a run's long waits.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <algorithm>

#include "tarvimo_gui/sync_gui.h"
#include "tarvimo_gui/tray.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/local_archive.h"

namespace tarvimo::gui::testing {
namespace {

using tarvimo::testing::LocalArchive;
using tarvimo::testing::LocalArchiveOptions;
using tarvimo::testing::read_file;
using tarvimo::testing::write_file;
namespace fs = std::filesystem;

const std::vector<std::string> THREE_PHOTOS = {"gps/DSCN0010.jpg", "gps/DSCN0012.jpg",
                                               "gps/DSCN0021.jpg"};
const std::vector<std::string> TEN_PHOTOS = {
    "orientation/Landscape_0.jpg", "orientation/Landscape_1.jpg",
    "orientation/Landscape_2.jpg", "orientation/Landscape_3.jpg",
    "orientation/Landscape_4.jpg", "orientation/Landscape_5.jpg",
    "orientation/Landscape_6.jpg", "orientation/Landscape_7.jpg",
    "orientation/Landscape_8.jpg", "gps/DSCN0010.jpg"};

class WindowWatchTest : public ::testing::Test, public WindowFixture {
 protected:
  // A window on the service with `photos` in its one listed folder, in
  // folder-name mode so that no run looks for the semantic model.
  void open_with(const std::vector<std::string>& photos, const std::string& user,
                 const std::string& pass) {
    fs::create_directories(album());
    copy_photos(album(), photos);
    open();
    gui->_add_path(QString::fromStdString(album().string()));
    gui->mode_buttons[2].second->click();
    gui->var_user->setText(QString::fromStdString(user));
    gui->var_pass->setText(QString::fromStdString(pass));
  }

  fs::path album() const { return dir / "photos"; }

  // The lines that closed a task so far: one per task.
  long tasks_ended() const {
    long ended = 0;
    for (const ViewLine& line : view_lines(*gui)) {
      if (line.text.starts_with("  ✅ 本次任务结束") || line.text.starts_with("  ❌ 本次任务结束"))
        ++ended;
    }
    return ended;
  }

  void wait_for_tasks(long count) {
    ASSERT_TRUE(wait_until([&] {
      gui->_pump();
      return tasks_ended() >= count && !gui->running && gui->btn_run->isEnabled();
    }));
  }

  long logins() const {
    const Json requests = archive->requests();
    return std::count_if(requests.begin(), requests.end(), [](const Json& request) {
      return request["path"].get<std::string>().ends_with("/api/login");
    });
  }

  Json saved() const { return parse_json(read_file(config_path())); }
};

TEST_F(WindowWatchTest, CheckboxesAndExcludePatternsPersist) {
  fs::create_directories(album());
  open();
  EXPECT_FALSE(gui->chk_auto_sync->isChecked());
  EXPECT_FALSE(gui->chk_autostart->isChecked());
  gui->_add_path(QString::fromStdString(album().string()));
  gui->_del_dir();
  // A user who never touches them keeps the file's first form.
  EXPECT_FALSE(saved().contains("auto_sync"));
  EXPECT_FALSE(saved().contains("exclude"));

  gui->var_exclude->setText(QStringLiteral(" **/临时/** ；*.tmp;; "));
  emit gui->var_exclude->editingFinished();
  EXPECT_EQ(saved()["exclude"], (Json{"**/临时/**", "*.tmp"}));
  EXPECT_EQ(gui->_run_settings(false).exclude, (std::vector<std::string>{"**/临时/**", "*.tmp"}));
  gui->chk_auto_sync->click();
  EXPECT_EQ(saved()["auto_sync"], true);
  gui->chk_autostart->click();
  const fs::path entry = autostart_dir() / (std::string(TARVIMO_APP_ID) + ".desktop");
  EXPECT_TRUE(fs::exists(entry));
  // The order of the file's members stays the first form's, then the new.
  std::vector<std::string> keys;
  const Json cfg = saved();
  for (const auto& [key, value] : cfg.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"username", "classify", "dirs", "auto_sync", "exclude"}));

  gui.reset();
  open();
  EXPECT_TRUE(gui->chk_auto_sync->isChecked());
  EXPECT_TRUE(gui->chk_autostart->isChecked());
  EXPECT_EQ(gui->var_exclude->text().toStdString(), "**/临时/**; *.tmp");

  gui->chk_auto_sync->click();
  gui->chk_autostart->click();
  gui->var_exclude->clear();
  emit gui->var_exclude->editingFinished();
  EXPECT_FALSE(saved().contains("auto_sync"));
  EXPECT_FALSE(saved().contains("exclude"));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(WindowWatchTest, ExcludeOfTheWrongTypeKeepsTheFileAside) {
  write_file(config_path(), R"({"username": "bob", "exclude": 3})");
  open();
  gui->_pump();
  EXPECT_EQ(gui->var_user->text().toStdString(), "bob");
  EXPECT_TRUE(gui->var_exclude->text().isEmpty());
  EXPECT_TRUE(find_line(*gui, "读取设置文件 config.json 出错（“exclude”不是列表）"));
}

TEST_F(WindowWatchTest, PatternTheEngineRefusesShowsItsReasonAndIsNotSaved) {
  fs::create_directories(album());
  open();
  gui->_add_path(QString::fromStdString(album().string()));
  gui->chk_auto_sync->click();
  gui->var_exclude->setText(QStringLiteral("a***b"));
  emit gui->var_exclude->editingFinished();
  gui->_pump();
  const std::optional<ViewLine> line = find_line(*gui, "出错了：");
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find("a***b"), std::string::npos) << line->text;
  EXPECT_EQ(line->colour, ERR_COLOUR);
  EXPECT_FALSE(saved().contains("exclude"));

  gui->var_exclude->setText(QStringLiteral("**/临时/**"));
  emit gui->var_exclude->editingFinished();
  EXPECT_EQ(saved()["exclude"], (Json{"**/临时/**"}));
}

TEST_F(WindowWatchTest, AutoSyncCatchesUpThenSyncsAChangeAndNotifies) {
  serve();
  open_with({}, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->chk_auto_sync->click();
  EXPECT_EQ(gui->var_watch->text().toStdString(), "正在监视 1 个文件夹");
  // Turning it on syncs once at once: changes made while nothing watched.
  wait_for_tasks(1);
  EXPECT_TRUE(find_line(*gui, "[自动同步] "));
  // Nothing was sent, so nothing is notified.
  EXPECT_TRUE(notifier->shown.empty());

  copy_photos(album(), THREE_PHOTOS);
  wait_for_tasks(2);
  EXPECT_EQ(archive->records().size(), 3u);
  EXPECT_EQ(notifier->texts(), std::vector<std::string>{"已同步 3 张新照片"});
  const std::string status = gui->var_watch->text().toStdString();
  EXPECT_TRUE(status.starts_with("正在监视 1 个文件夹 · 上次同步 ")) << status;
  EXPECT_TRUE(status.ends_with("（新增 3）")) << status;

  // A folder added to the list is watched from then on, and caught up.
  const fs::path second = dir / "more";
  copy_photos(second, {"orientation/Landscape_1.jpg", "orientation/Landscape_2.jpg"});
  desktop.folders = {QString::fromStdString(second.string())};
  gui->_add_dir();
  EXPECT_TRUE(gui->var_watch->text().startsWith(QStringLiteral("正在监视 2 个文件夹")));
  wait_for_tasks(3);
  EXPECT_EQ(archive->records().size(), 5u);
  copy_photos(second, {"orientation/Landscape_3.jpg"});
  wait_for_tasks(4);
  EXPECT_EQ(archive->records().size(), 6u);
}

TEST_F(WindowWatchTest, AutomaticSyncWithFailuresNotifiesAndTheClickListsThem) {
  serve();
  fs::create_directories(album());
  write_file(album() / "broken.jpg", std::string(30000, 'x'));
  open_with({"gps/DSCN0010.jpg"}, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->chk_auto_sync->click();
  wait_for_tasks(1);
  ASSERT_EQ(notifier->texts(), std::vector<std::string>{"有 1 张照片没有同步成功，点开查看"});
  root.hide();
  notifier->shown[0].on_click();
  EXPECT_TRUE(root.isVisible());
  EXPECT_NE(root.findChild<QDialog*>(FAILED_DIALOG), nullptr);
}

TEST_F(WindowWatchTest, MissingPasswordPausesWithoutAskingTheService) {
  serve();
  open_with(THREE_PHOTOS, LocalArchive::USERNAME, "");
  gui->chk_auto_sync->click();
  ASSERT_TRUE(wait_until([&] {
    gui->_pump();
    return find_line(*gui, "[自动同步] 出错：没有保存的密码").has_value();
  }));
  const std::optional<ViewLine> line = find_line(*gui, "[自动同步] 出错：没有保存的密码");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, ERR_COLOUR);
  EXPECT_EQ(notifier->texts(), std::vector<std::string>{"自动同步已暂停：没有保存的密码"});
  EXPECT_EQ(gui->var_watch->text().toStdString(), "自动同步已暂停");
  EXPECT_TRUE(archive->requests().empty());
  EXPECT_EQ(tasks_ended(), 0);

  // The remembered password serves once the user resumes.
  store->entries[LocalArchive::USERNAME] = LocalArchive::PASSWORD;
  gui->tray->pause_action->trigger();
  wait_for_tasks(1);
  EXPECT_EQ(archive->records().size(), 3u);
}

TEST_F(WindowWatchTest, RefusedLoginPausesOnceInsteadOfTryingAgain) {
  serve();
  open_with({}, LocalArchive::USERNAME, "wrong");
  gui->chk_auto_sync->click();
  wait_for_tasks(1);
  EXPECT_EQ(colour_of(*gui, "[自动同步] 登录失败，自动同步已暂停"), ERR_COLOUR);
  EXPECT_EQ(notifier->texts(), std::vector<std::string>{"自动同步已暂停：登录失败"});
  EXPECT_EQ(gui->var_watch->text().toStdString(), "自动同步已停止（登录失败）");
  EXPECT_EQ(gui->tray->pause_action->text().toStdString(), TRAY_RESUME);

  // A new photo starts nothing: the watch is off until the user resumes.
  copy_photos(album(), THREE_PHOTOS);
  wait_until([] { return false; }, 3 * settle.count() + 500);
  gui->_pump();
  EXPECT_EQ(tasks_ended(), 1);
  EXPECT_EQ(logins(), 1);
}

TEST_F(WindowWatchTest, FailedSyncIsNotifiedAndTheWatchGoesOn) {
  // No service listens at the fixture's address.
  open_with(THREE_PHOTOS, "alice", "secret");
  gui->chk_auto_sync->click();
  wait_for_tasks(1);
  EXPECT_EQ(colour_of(*gui, "出错了："), ERR_COLOUR);
  EXPECT_EQ(notifier->texts(), std::vector<std::string>{"自动同步出错，点开查看"});
  // Unlike a refused login, an unreachable service is tried again at the
  // next change.
  EXPECT_EQ(gui->var_watch->text().toStdString(), "正在监视 1 个文件夹");
  EXPECT_EQ(gui->tray->pause_action->text().toStdString(), TRAY_PAUSE);
  copy_photos(album(), {"orientation/Landscape_1.jpg"});
  wait_for_tasks(2);
}

TEST_F(WindowWatchTest, TrayMenuSyncsPausesAndResumes) {
  serve();
  tray_available = true;
  open_with(THREE_PHOTOS, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  EXPECT_TRUE(gui->tray->shown());
  // Without the automatic sync there is nothing to pause.
  EXPECT_FALSE(gui->tray->pause_action->isEnabled());

  gui->tray->sync_action->trigger();
  EXPECT_TRUE(gui->running);
  wait_for_tasks(1);
  EXPECT_EQ(archive->records().size(), 3u);
  // A sync the user started is not notified: the user is looking.
  EXPECT_TRUE(notifier->shown.empty());

  gui->chk_auto_sync->click();
  wait_for_tasks(2);
  ASSERT_TRUE(gui->tray->pause_action->isEnabled());
  EXPECT_EQ(gui->tray->pause_action->text().toStdString(), TRAY_PAUSE);
  gui->tray->pause_action->trigger();
  EXPECT_EQ(gui->tray->pause_action->text().toStdString(), TRAY_RESUME);
  EXPECT_EQ(gui->var_watch->text().toStdString(), "自动同步已暂停");
  EXPECT_EQ(gui->tray->icon()->toolTip().toStdString(), "Tarvimo 照片同步器\n自动同步已暂停");
  gui->tray->pause_action->trigger();
  EXPECT_EQ(gui->tray->pause_action->text().toStdString(), TRAY_PAUSE);
  EXPECT_TRUE(gui->var_watch->text().startsWith(QStringLiteral("正在监视 1 个文件夹")));
  // Resuming catches up at once.
  wait_for_tasks(3);

  root.hide();
  gui->tray->open_action->trigger();
  EXPECT_TRUE(root.isVisible());
}

TEST_F(WindowWatchTest, QuitFromTheTrayEndsAfterTheBatch) {
  serve({"--fault-delay-ms=100"});
  open_with(TEN_PHOTOS, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->btn_run->click();
  gui->tray->quit_action->trigger();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(desktop.boxes.empty());
  wait_for_tasks(1);
  EXPECT_EQ(quits, 1);
  // The first batch ended and the run closed with its report.
  EXPECT_EQ(archive->records().size(), 8u);
  EXPECT_TRUE(find_line(*gui, "（停止请求已发出，任务将在当前批次结束后中止）"));
  EXPECT_TRUE(find_line(*gui, "同步完成"));

  // Idle, it ends at once.
  gui->tray->quit_action->trigger();
  EXPECT_EQ(quits, 2);
}

TEST_F(WindowWatchTest, ClosingWithAutoSyncHidesToTheTrayAndSaysSoOnce) {
  tray_available = true;
  open();
  root.show();
  // Without the automatic sync, closing closes.
  EXPECT_TRUE(root.close());
  root.show();
  gui->chk_auto_sync->click();
  EXPECT_FALSE(root.close());
  EXPECT_FALSE(root.isVisible());
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].text, "窗口已收进托盘，自动同步会继续。点托盘图标可以再打开窗口。");
  notifier->shown[0].on_click();
  EXPECT_TRUE(root.isVisible());
  EXPECT_FALSE(root.close());
  EXPECT_EQ(notifier->shown.size(), 1u);
}

TEST_F(WindowWatchTest, WithoutATrayClosingClosesAndBackgroundMinimises) {
  open();
  gui->chk_auto_sync->click();
  root.show();
  EXPECT_TRUE(root.close());

  gui.reset();
  open();
  gui->chk_auto_sync->setChecked(false);
  gui->start_in_background();
  // Started at login: the automatic sync is on, the window waits minimised.
  EXPECT_TRUE(gui->chk_auto_sync->isChecked());
  EXPECT_TRUE(root.isMinimized());
  EXPECT_EQ(saved()["auto_sync"], true);
}

TEST_F(WindowWatchTest, LongWaitsCoverTheProgressDisplayUntilTheyEnd) {
  open();
  gui->log_q.put(LogItem::prog(3, 10, "3/10"));
  gui->_pump();
  ASSERT_EQ(gui->bar->value(), 300);

  using Kind = RunActivity::Kind;
  struct Step {
    RunActivity activity;
    std::string label;
    std::optional<int> value;  // none: a busy bar shows no value
    int maximum;
  };
  // Built one by one: g++ 12 at -O2 takes the strings of a braced list of
  // these for uninitialised.
  std::vector<Step> steps;
  const auto add = [&steps](Kind kind, const std::string& text, long long done, long long total,
                            const std::string& label, std::optional<int> value, int maximum) {
    RunActivity activity;
    activity.kind = kind;
    activity.text = text;
    activity.done = done;
    activity.total = total;
    steps.push_back(Step{std::move(activity), label, value, maximum});
  };
  add(Kind::model_download, "正在下载识别模型 123/605 MB · 10.2 MB/s", 123, 605,
      "正在下载识别模型 123/605 MB · 10.2 MB/s", 203, BAR_MAXIMUM);
  // More than an int's worth of bytes.
  add(Kind::model_download, "b", 3'000'000'000LL, 6'000'000'000LL, "b", 500, BAR_MAXIMUM);
  // Waiting for the service leaves the bar as it stands.
  add(Kind::service_wait, "正在等待服务器恢复（已等 5 秒，最多 60 秒）", 5, 60,
      "正在等待服务器恢复（已等 5 秒，最多 60 秒）", 500, BAR_MAXIMUM);
  add(Kind::model_download, "c", 5, 0, "c", std::nullopt, 0);  // an unknown total: busy
  add(Kind::ended, "", 0, 0, "3/10", 300, BAR_MAXIMUM);
  // A second end changes nothing.
  add(Kind::ended, "", 0, 0, "3/10", 300, BAR_MAXIMUM);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    gui->log_q.put(LogItem::activity(step.activity));
    gui->_pump();
    EXPECT_EQ(gui->var_prog->text().toStdString(), step.label);
    if (step.value) {
      EXPECT_EQ(gui->bar->value(), *step.value);
    }
    EXPECT_EQ(gui->bar->maximum(), step.maximum);
  }

  // A batch's report during a wait ends it: the end then restores nothing.
  gui->log_q.put(LogItem::activity({Kind::service_wait, "等待", 1, 60}));
  gui->log_q.put(LogItem::prog(4, 10, "4/10"));
  gui->log_q.put(LogItem::activity({Kind::ended, "", 0, 0}));
  gui->_pump();
  EXPECT_EQ(gui->var_prog->text().toStdString(), "4/10");
  EXPECT_EQ(gui->bar->value(), 400);
}

}  // namespace
}  // namespace tarvimo::gui::testing
