// The window's actions against the real engine and the local archive
// service on loopback: rehearsal, run, refused login, stop, closing during a
// run, login test and registration.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <chrono>

#include "tarvimo_gui/sync_gui.h"
#include "tarvimo_sync/progress_journal.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/local_archive.h"

namespace tarvimo::gui::testing {
namespace {

using tarvimo::testing::LocalArchive;
using tarvimo::testing::LocalArchiveOptions;
using tarvimo::testing::read_file;
namespace fs = std::filesystem;

// The parentheses matter: they give fifty equals signs, whereas braces would make a text of the
// two characters with the codes 50 and '='.
const std::string BANNER(50, '=');

// Ten photos of at least 20 KiB each: two batches of the window's eight.
const std::vector<std::string> TEN_PHOTOS = {
    "orientation/Landscape_0.jpg", "orientation/Landscape_1.jpg",
    "orientation/Landscape_2.jpg", "orientation/Landscape_3.jpg",
    "orientation/Landscape_4.jpg", "orientation/Landscape_5.jpg",
    "orientation/Landscape_6.jpg", "orientation/Landscape_7.jpg",
    "orientation/Landscape_8.jpg", "gps/DSCN0010.jpg"};
// Fewer than one batch, for tests that need a complete task but no boundary between batches.
const std::vector<std::string> THREE_PHOTOS = {"gps/DSCN0010.jpg", "gps/DSCN0012.jpg",
                                               "gps/DSCN0021.jpg"};

class WindowActionsTest : public ::testing::Test, public WindowFixture {
 protected:
  // A window on the service with the photos listed, in folder-name mode so
  // that no run looks for the semantic model.
  void open_with(const std::vector<std::string>& photos, const std::string& user = "",
                 const std::string& pass = "") {
    copy_photos(dir / "photos", photos);
    open();
    gui->_add_path(QString::fromStdString((dir / "photos").string()));
    gui->mode_buttons[2].second->click();
    gui->var_user->setText(QString::fromStdString(user));
    gui->var_pass->setText(QString::fromStdString(pass));
  }

  // The register button is left out because it stays enabled during a task.
  bool task_buttons_enabled() const {
    return gui->btn_run->isEnabled() && gui->btn_dry->isEnabled() && gui->btn_login->isEnabled();
  }

  void wait_for_task_end() {
    // Waits for the flag and for the buttons, so that the next click on a button is sure to work.
    // The pump afterwards brings in lines still queued. A failed assertion leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(wait_until([&] { return !gui->running && task_buttons_enabled(); }));
    gui->_pump();
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const ViewLine& line : view_lines(*gui)) result.push_back(line.text);
    return result;
  }

  // The closing pair: the Part's line after a task that went through, a
  // line in the error colour without the check mark after one that failed.
  void expect_closing_lines_last(bool failed = false) const {
    const std::vector<ViewLine> lines = view_lines(*gui);
    // Guards the index below: with fewer than two lines the unsigned subtraction would wrap
    // around.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], (ViewLine{BANNER, ""}));
    if (failed) {
      EXPECT_EQ(lines.back(), (ViewLine{"  ❌ 本次任务结束（出错），请看上面的说明。", ERR_COLOUR}));
    } else {
      EXPECT_EQ(lines.back(), (ViewLine{"  ✅ 本次任务结束。打开 " + member_page + " 查看。", ""}));
    }
    EXPECT_EQ(gui->bar->value(), 0);
    EXPECT_EQ(gui->var_prog->text().toStdString(), "就绪");
  }

  // Finds the dialog by its object name among the children of root. The result is null both before
  // it is opened and once it has been destroyed, and the tests use both.
  QDialog* register_dialog() const { return root.findChild<QDialog*>(REGISTER_DIALOG); }

  void fill_and_submit(QDialog* dialog, const char* user, const char* pass, const char* nickname) {
    dialog->findChild<QLineEdit*>("register_user")->setText(QString::fromUtf8(user));
    dialog->findChild<QLineEdit*>("register_pass")->setText(QString::fromUtf8(pass));
    dialog->findChild<QLineEdit*>("register_nickname")->setText(QString::fromUtf8(nickname));
    // The tests read desktop.boxes right after this click without waiting, so the whole
    // registration has to take place within it.
    dialog->findChild<QPushButton*>("register_submit")->click();
  }
};

TEST_F(WindowActionsTest, RehearsalFollowsTheBatchesAndEndsReady) {
  serve();
  open_with(TEN_PHOTOS);
  std::vector<std::pair<int, std::string>> shown;
  // The slot runs at the very moment the bar changes, so each pair holds the label of that moment.
  // The expected pairs come out only if the label is set before the bar.
  QObject::connect(gui->bar, &QProgressBar::valueChanged, [&](int value) {
    shown.emplace_back(value, gui->var_prog->text().toStdString());
  });

  gui->btn_dry->click();
  EXPECT_TRUE(gui->running);
  EXPECT_FALSE(gui->btn_run->isEnabled());
  EXPECT_FALSE(gui->btn_dry->isEnabled());
  EXPECT_FALSE(gui->btn_login->isEnabled());
  EXPECT_TRUE(gui->btn_stop->isEnabled());
  EXPECT_TRUE(gui->btn_register->isEnabled());
  // While the task runs, a second start, a login test and the register
  // dialog do nothing, even when reached around the disabled buttons.
  gui->_start(false);
  gui->_test_login();
  gui->_register();
  EXPECT_EQ(register_dialog(), nullptr);
  EXPECT_TRUE(desktop.boxes.empty());

  wait_for_task_end();
  // The first batch of eight gives 800, the remaining two fill the bar to 1000, and the end of the
  // task sets it back to 0. An extra step, for instance from a second task, would show up here.
  EXPECT_EQ(shown, (std::vector<std::pair<int, std::string>>{
                       {800, "8/10"}, {1000, "10/10"}, {0, "就绪"}}));
  const std::vector<std::string> lines = texts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], BANNER);
  EXPECT_EQ(lines[1], "  演练模式：只分析不上传");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  演练模式：只分析不上传"), 1);
  EXPECT_TRUE(find_line(*gui, "（演练模式，跳过登录）"));
  EXPECT_EQ(colour_of(*gui, "同步完成"), OK_COLOUR);
  EXPECT_FALSE(find_line(*gui, "出错了："));
  // The window's hint, not the command line's; no line of a healthy task
  // is red.
  EXPECT_TRUE(find_line(*gui, "  （演练模式，没有真的上传。点「▶ 开始同步」即可正式同步）"));
  EXPECT_FALSE(find_line(*gui, "--dry-run"));
  for (const ViewLine& line : view_lines(*gui)) EXPECT_NE(line.colour, ERR_COLOUR) << line.text;
  EXPECT_FALSE(gui->btn_failed->isVisible());
  expect_closing_lines_last();
  // A rehearsal needs no account and sends nothing.
  EXPECT_TRUE(archive->requests().empty());
  // Starting saved the settings.
  EXPECT_EQ(parse_json(read_file(config_path()))["classify"], "folder");
}

TEST_F(WindowActionsTest, RunUploadsAndTheNextRunSkipsWhatIsSynced) {
  serve();
  open_with(THREE_PHOTOS, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->btn_run->click();
  // The banner and the heading are queued by the click itself, so one pass straight after it is
  // enough to see them, however far the worker has come.
  gui->_pump();
  ASSERT_GE(texts().size(), 2u);
  EXPECT_EQ(texts()[1], "  开始同步到Tarvimo");
  wait_for_task_end();
  EXPECT_EQ(archive->records().size(), 3u);
  EXPECT_EQ(colour_of(*gui, "同步完成"), OK_COLOUR);
  EXPECT_FALSE(find_line(*gui, "出错了："));
  expect_closing_lines_last();
  for (const ViewLine& line : view_lines(*gui)) EXPECT_NE(line.colour, ERR_COLOUR) << line.text;
  // The accepted login put the password into the store, not into
  // config.json.
  EXPECT_EQ(store->entries.at(LocalArchive::USERNAME), LocalArchive::PASSWORD);
  EXPECT_EQ(read_file(config_path()).find(LocalArchive::PASSWORD), std::string::npos);

  // The same window runs again over the same folder. Three records that are still at version 1
  // show that nothing was added or replaced.
  gui->btn_run->click();
  wait_for_task_end();
  const Json records = archive->records();
  ASSERT_EQ(records.size(), 3u);
  for (const Json& record : records) EXPECT_EQ(record["version"], 1);
  EXPECT_TRUE(find_line(*gui, "全部照片都已经在Tarvimo上了，无需重复上传。"));
}

TEST_F(WindowActionsTest, RefusedLoginShowsTheErrorAndKeepsTheRememberedPassword) {
  serve();
  // The right password is stored beforehand, so a window that remembered the refused blanks would
  // overwrite it and fail the last check.
  store->entries[LocalArchive::USERNAME] = LocalArchive::PASSWORD;
  // A password of blanks passes the window's checks; the service refuses it.
  open_with(THREE_PHOTOS, LocalArchive::USERNAME, "   ");
  gui->btn_run->click();
  EXPECT_TRUE(desktop.boxes.empty());
  wait_for_task_end();
  const std::optional<ViewLine> error = find_line(*gui, "出错了：");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->colour, ERR_COLOUR);
  // The prefix alone is not enough: a reason has to follow it.
  EXPECT_GT(error->text.size(), std::string("出错了：").size());
  EXPECT_TRUE(task_buttons_enabled());
  expect_closing_lines_last(true);
  EXPECT_FALSE(find_line(*gui, "✅"));
  EXPECT_TRUE(archive->records().empty());
  // Starting saved config.json, but the refused password never reached
  // the store.
  EXPECT_EQ(parse_json(read_file(config_path()))["username"], LocalArchive::USERNAME);
  EXPECT_EQ(store->entries.at(LocalArchive::USERNAME), LocalArchive::PASSWORD);
}

TEST_F(WindowActionsTest, ServiceDownEndsWithoutTheCheckMark) {
  serve();
  // The service is started first so that there is an address to connect to, and then stopped. The
  // task therefore fails at the connection and not at a refused login.
  archive->stop();
  open_with(THREE_PHOTOS, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->btn_run->click();
  wait_for_task_end();
  EXPECT_EQ(colour_of(*gui, "出错了：连不上Tarvimo服务器："), ERR_COLOUR);
  expect_closing_lines_last(true);
  // The password was right, but no login was accepted, so it is not remembered.
  EXPECT_TRUE(store->entries.empty());
}

TEST_F(WindowActionsTest, FailedPhotosAreListedWithTheirReasons) {
  serve();
  // Named and sized like a photo, but no image: it cannot be read.
  fs::create_directories(dir / "photos");
  // Written before open_with(), which copies the good photos into the same folder, so that one
  // list entry covers all four files. Its 30000 bytes lie above 20 KiB, which is 20480.
  tarvimo::testing::write_file(dir / "photos" / "broken.jpg", std::string(30000, 'x'));
  open_with(THREE_PHOTOS);
  gui->btn_dry->click();
  wait_for_task_end();
  EXPECT_EQ(colour_of(*gui, "有 1 张照片失败"), ERR_COLOUR);
  // The task itself went through: the Part's closing line.
  expect_closing_lines_last();
  // isVisibleTo asks whether the button would show once root does, so the answer does not depend
  // on the window being on the screen.
  ASSERT_TRUE(gui->btn_failed->isVisibleTo(&root));

  gui->btn_failed->click();
  auto* dialog = root.findChild<QDialog*>(FAILED_DIALOG);
  ASSERT_NE(dialog, nullptr);
  const std::string listing =
      dialog->findChild<QPlainTextEdit*>("failed_photos_list")->toPlainText().toStdString();
  // Only the failed photo is listed, with the reason its item keeps.
  EXPECT_TRUE(
      listing.starts_with((dir / "photos" / "broken.jpg").string() + "\n    原因：读图失败:"))
      << listing;
  // No line break follows the reason, so the listing ends there: a second photo would need another
  // line.
  EXPECT_EQ(listing.find('\n', listing.find("原因：")), std::string::npos) << listing;

  // The next task starts with the button hidden again.
  fs::remove(dir / "photos" / "broken.jpg");
  // The button has to be hidden by the click itself, as the check follows before the task has
  // ended. It must still be hidden afterwards, now that no photo fails.
  gui->btn_dry->click();
  EXPECT_FALSE(gui->btn_failed->isVisibleTo(&root));
  wait_for_task_end();
  EXPECT_FALSE(gui->btn_failed->isVisibleTo(&root));
}

TEST_F(WindowActionsTest, StopEndsAfterTheBatchAndALaterRunResumes) {
  serve();
  open_with(TEN_PHOTOS, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->btn_run->click();
  // Before the worker has begun the run: the request is not lost.
  gui->btn_stop->click();
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].kind, BoxKind::kInformation);
  EXPECT_EQ(desktop.boxes[0].title, "提示");
  EXPECT_EQ(desktop.boxes[0].text,
            "引擎支持断点续传——再次点「开始同步」会从已完成的照片继续，不会重复上传。");
  wait_for_task_end();

  // The stop takes effect between batches only: the first batch of eight goes through and the
  // other two photos wait for the next run.
  EXPECT_EQ(archive->records().size(), 8u);
  EXPECT_EQ(colour_of(*gui, "（停止请求已发出，任务将在当前批次结束后中止）"), "");
  EXPECT_TRUE(find_line(*gui, "同步完成"));
  // A stopped task counts as one that went through, so it ends with the check mark and not with
  // the error line.
  expect_closing_lines_last();

  gui->btn_run->click();
  wait_for_task_end();
  const Json records = archive->records();
  // The later run adds just the two missing photos. Version 1 on all ten says that the first eight
  // were not replaced.
  ASSERT_EQ(records.size(), 10u);
  for (const Json& record : records) EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(desktop.boxes.size(), 1u);
}

TEST_F(WindowActionsTest, ClosingDuringARunEndsItWithoutReportOrSave) {
  serve({"--fault-delay-ms=300"});
  open_with(TEN_PHOTOS, LocalArchive::USERNAME, LocalArchive::PASSWORD);
  gui->btn_run->click();
  // The service's request log is read a few times a second only: it shares
  // the service's threads with the delayed uploads.
  auto uploads_begun = [&, next = std::chrono::steady_clock::now()]() mutable {
    if (std::chrono::steady_clock::now() < next) return false;
    next += std::chrono::milliseconds(200);
    for (const Json& request : archive->requests()) {
      if (request["path"].get<std::string>().ends_with("/photo/sync")) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(uploads_begun));

  // The user is asked first; staying keeps the run going.
  desktop.answer_yes = false;
  EXPECT_FALSE(root.close());
  ASSERT_EQ(desktop.questions.size(), 1u);
  EXPECT_EQ(desktop.questions[0].first, "确认退出");
  EXPECT_NE(desktop.questions[0].second.find("确定要退出吗？"), std::string::npos);
  EXPECT_TRUE(gui->running);
  EXPECT_TRUE(gui->worker.joinable());

  desktop.answer_yes = true;
  EXPECT_TRUE(root.close());
  EXPECT_EQ(desktop.questions.size(), 2u);
  // The worker has ended: the uploads in its threads finished, nothing else.
  EXPECT_FALSE(gui->worker.joinable());
  EXPECT_FALSE(gui->running);
  gui->_pump();
  const size_t uploaded = archive->records().size();
  EXPECT_GE(uploaded, 1u);
  EXPECT_LE(uploaded, 8u);
  EXPECT_FALSE(find_line(*gui, "同步完成"));
  EXPECT_FALSE(find_line(*gui, "出错了："));
  // The file was written with the account's first photo, the photos
  // finished after it before the window closed are in its journal.
  EXPECT_EQ(parse_json(read_file(state_path()))["items"].size(), 1u);
  ProgressState journaled = load_state(state_path());
  replay_journal(journal_path(state_path()), journaled);
  EXPECT_GE(journaled.items.size(), 1u);
  EXPECT_LE(journaled.items.size(), uploaded);
}

TEST_F(WindowActionsTest, LoginTestNamesTheUserOrTheFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string user, pass;
    std::string expected_start;
    std::string colour;
  };
  // The line names the nickname, or the user name if the nickname is empty. The second case uses a
  // made-up answer to get an empty nickname, and with it the id 7 is known in advance.
  const std::vector<Case> cases = {
      {"nickname",
       {},
       LocalArchive::USERNAME,
       LocalArchive::PASSWORD,
       "[登录测试] 成功：爱丽丝（id=",
       OK_COLOUR},
      {"empty nickname",
       {"--fault-on=login", "--fault-status=200",
        R"(--fault-body={"ok": true, "user": {"id": 7, "username": "bob", "nickname": ""}})"},
       "bob",
       "pw",
       "[登录测试] 成功：bob（id=7）",
       OK_COLOUR},
      {"wrong password", {}, LocalArchive::USERNAME, "wrong", "[登录测试] 失败：", ERR_COLOUR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.flags);
    open();
    gui->var_user->setText(QString::fromStdString(c.user));
    gui->var_pass->setText(QString::fromStdString(c.pass));
    gui->btn_login->click();
    ASSERT_TRUE(wait_until([&] { return find_line(*gui, "[登录测试]").has_value(); }));
    const ViewLine line = *find_line(*gui, "[登录测试]");
    EXPECT_TRUE(line.text.starts_with(c.expected_start)) << line.text;
    EXPECT_EQ(line.colour, c.colour);
    // The test changes no field and no setting.
    EXPECT_EQ(gui->var_user->text().toStdString(), c.user);
    EXPECT_FALSE(fs::exists(config_path()));
    // The window goes before the next pass replaces the service that it talks to.
    gui.reset();
  }
}

TEST_F(WindowActionsTest, ClosingWhenIdleAsksNothing) {
  serve();
  open();
  EXPECT_TRUE(root.close());
  EXPECT_TRUE(desktop.questions.empty());
}

TEST_F(WindowActionsTest, OnlyAnAcceptedLoginTestIsRemembered) {
  serve();
  store->entries[LocalArchive::USERNAME] = "old";
  open();
  gui->var_user->setText(LocalArchive::USERNAME);
  for (const std::string& pass : {std::string("typo"), std::string(LocalArchive::PASSWORD)}) {
    SCOPED_TRACE(pass);
    // Emptied so that the wait below finds the line of this pass and not the one left from the
    // pass before.
    gui->log_text->clear();
    gui->var_pass->setText(QString::fromStdString(pass));
    gui->btn_login->click();
    ASSERT_TRUE(wait_until([&] { return find_line(*gui, "[登录测试]").has_value(); }));
    // Let the window take the accepted password into the store.
    wait_until([] { return false; }, 200);
  }
  EXPECT_EQ(store->entries.at(LocalArchive::USERNAME), LocalArchive::PASSWORD);
  // An accepted login test writes to the store but is no saving moment for config.json.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(WindowActionsTest, LoginTestShowsTheMembersId) {
  serve();
  open();
  gui->var_user->setText(LocalArchive::USERNAME);
  gui->var_pass->setText(LocalArchive::PASSWORD);
  gui->btn_login->click();
  ASSERT_TRUE(wait_until([&] { return find_line(*gui, "[登录测试]").has_value(); }));
  const Json members = archive->members();
  ASSERT_EQ(members.size(), 1u);
  // The id is taken from the service's own list, since it is not known in advance. value_or turns
  // a missing line into a failed comparison instead of an access to an empty optional.
  EXPECT_EQ(find_line(*gui, "[登录测试]").value_or(ViewLine{}).text,
            "[登录测试] 成功：爱丽丝（id=" + dump_compact(members[0]["id"]) + "）");
}

TEST_F(WindowActionsTest, RegistrationFillsTheAccountSavesAndCloses) {
  serve();
  open();
  gui->_register();
  QDialog* dialog = register_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "注册Tarvimo账号");
  EXPECT_EQ(dialog->size(), QSize(320, 180));
  EXPECT_FALSE(dialog->isModal());

  // Both fields are trimmed first: a password of blanks is no password.
  for (const char* pass : {"", "   "}) {
    fill_and_submit(dialog, "carol", pass, "");
    ASSERT_FALSE(desktop.boxes.empty());
    EXPECT_EQ(desktop.boxes.back().kind, BoxKind::kWarning);
    EXPECT_EQ(desktop.boxes.back().text, "用户名和密码必填");
  }
  EXPECT_TRUE(dialog->isVisible());
  // Still the one account that the service begins with: the refused attempts created none.
  EXPECT_EQ(archive->members().size(), 1u);

  desktop.boxes.clear();
  // The blanks around the name and the password are cut off before they are used: the service, the
  // box, the main window and the store all get carol and pw1.
  fill_and_submit(dialog, " carol ", " pw1 ", "");
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].kind, BoxKind::kInformation);
  EXPECT_EQ(desktop.boxes[0].title, "注册成功");
  EXPECT_EQ(desktop.boxes[0].text, "账号 carol 已创建，点「开始同步」即可。");
  EXPECT_EQ(gui->var_user->text(), "carol");
  EXPECT_EQ(gui->var_pass->text(), "pw1");
  EXPECT_EQ(parse_json(read_file(config_path()))["username"], "carol");
  EXPECT_EQ(store->entries.at("carol"), "pw1");
  const Json members = archive->members();
  ASSERT_EQ(members.size(), 2u);
  // The nickname was left empty, so the user name takes its place.
  EXPECT_EQ(members[1]["nickname"], "carol");
  gui->_pump();
  EXPECT_EQ(colour_of(*gui, "[注册] 成功，已自动填入账号：carol"), OK_COLOUR);
  // The dialog may be destroyed only when the event loop runs again, so its end is waited for.
  EXPECT_TRUE(wait_until([&] { return register_dialog() == nullptr; }));
}

TEST_F(WindowActionsTest, RefusedOrFailedRegistrationKeepsTheDialogAndSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool service_down;
    std::string expected;  // the box's text, or how it begins when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"name taken", {}, false, "用户名已存在"},
      {"refusal without a reason",
       {"--fault-on=register", "--fault-status=200", R"(--fault-body={"ok": false})"},
       false,
       "未知错误"},
      {"HTTP error",
       {"--fault-on=register", "--fault-status=500", "--fault-body=oops"},
       false,
       "…"},
      // The login's wording, not libcurl's English.
      {"service down", {}, true, "连不上Tarvimo服务器：…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.flags);
    // Stopped after serve() has set the address, so the attempt fails at the connection.
    if (c.service_down) archive->stop();
    open();
    gui->var_user->setText("before");
    gui->_register();
    QDialog* dialog = register_dialog();
    ASSERT_NE(dialog, nullptr);
    desktop.boxes.clear();
    // This account exists in the service from the start, so the first case is refused without any
    // made-up answer.
    fill_and_submit(dialog, LocalArchive::USERNAME, "pw", "");
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, BoxKind::kCritical);
    EXPECT_EQ(desktop.boxes[0].title, "注册失败");
    const std::string text = desktop.boxes[0].text;
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is measured and not assumed to be
      // 1. For "…" alone the beginning is empty, and the check then asks only for some text.
      const std::string start = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(start) && text.size() > start.size()) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_TRUE(dialog->isVisible());
    // A failed attempt leaves everything as it was: the main window's user name, the missing
    // config.json and the empty store. The open dialog lets the user try again.
    EXPECT_EQ(gui->var_user->text(), "before");
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_TRUE(store->entries.empty());
    gui.reset();
  }
}

}  // namespace
}  // namespace tarvimo::gui::testing
