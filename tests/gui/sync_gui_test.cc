// The main window without the engine: construction, config.json and the
// credential store, the folder list, the log pump and the progress display.
#include "tarvimo_gui/sync_gui.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <thread>

#include "tarvimo_gui/broken_file.h"
#include "tarvimo_gui/translations.h"
#include "tarvimo_sync/log.h"
#include "tests/gui/window_fixture.h"

namespace tarvimo::gui::testing {
namespace {

using tarvimo::testing::read_file;
using tarvimo::testing::write_file;
namespace fs = std::filesystem;

// One test's window and its surroundings. The folder, the fake store and the fake desktop outlast
// the window, so a test can end it with gui.reset() and call open() again to see what the next
// start makes of the same files and passwords.
class SyncGuiTest : public ::testing::Test, public WindowFixture {
 protected:
  // The plain paths, as they are saved and handed to a run. shown() reads the same rows with the
  // mark for a missing folder, so a test that cares about the mark compares both.
  std::vector<std::string> listed() const { return gui->_dirs(); }
  // The entries as the list shows them.
  std::vector<std::string> shown() const {
    std::vector<std::string> entries;
    for (int i = 0; i < gui->lb_dirs->count(); ++i) {
      entries.push_back(gui->lb_dirs->item(i)->text().toStdString());
    }
    return entries;
  }
  // The files that config.json was kept aside as.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> kept;
    // A directory iterator gives entries in no set order. The sort below makes results comparable
    // between calls, and std::set_difference in UnusableConfigIsAFirstStart needs sorted input.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("config.json.broken-")) {
        kept.push_back(entry.path());
      }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }
  // Gives a list instead of one value, so that "no button checked" and "two checked at once" both
  // show up as a mismatch.
  std::vector<std::string> checked_modes() const {
    std::vector<std::string> modes;
    for (const auto& [value, radio] : gui->mode_buttons) {
      if (radio->isChecked()) modes.push_back(value);
    }
    return modes;
  }
  // Reads the file afresh at each call, so it has to come after an action that saves.
  Json saved() const { return parse_json(read_file(config_path())); }
  // Runs one pump pass by hand instead of waiting for the timer.
  void pump() { gui->_pump(); }
};

TEST_F(SyncGuiTest, FirstStartWithoutConfig) {
  open();
  // The title is compared whole, version number included, so a new version has to be entered here
  // too.
  EXPECT_EQ(root.windowTitle().toStdString(), "Tarvimo · 照片同步器  v1.0.1");
  EXPECT_EQ(gui->var_user->text(), "");
  EXPECT_EQ(gui->var_pass->text(), "");
  // Four characters but five bytes in UTF-8, so the four stars expected below show that the mask
  // counts characters.
  gui->var_pass->setText("pä 1");
  EXPECT_EQ(gui->var_pass->displayText(), "****");
  EXPECT_EQ(checked_modes(), std::vector<std::string>{"auto"});
  EXPECT_EQ(gui->lb_dirs->count(), 0);
  EXPECT_EQ(gui->var_prog->text().toStdString(), "准备就绪");
  EXPECT_EQ(gui->bar->value(), 0);
  // The bar counts in thousandths; ProgressItemsSetBarAndLabel relies on the same range.
  EXPECT_EQ(gui->bar->maximum(), 1000);
  EXPECT_FALSE(gui->running);
  // Building the window saves nothing.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SyncGuiTest, EngineLinesReachTheViewThroughTheTimer) {
  open();
  // This goes through the engine's own log(), not gui_log(), and no pump() follows: the wait below
  // passes only if the window's timer fetches the line. The leading line break becomes an empty
  // line of its own, hence two lines in the view.
  log("\n[1/4] 正在登录 alice ...");
  ASSERT_TRUE(wait_until([&] { return find_line(*gui, "[1/4]").has_value(); }));
  const std::vector<ViewLine> lines = view_lines(*gui);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "");
  EXPECT_EQ(lines[1].text, "[1/4] 正在登录 alice ...");
}

TEST_F(SyncGuiTest, UnusableConfigIsAFirstStart) {
  // Usable as it stands. Put behind the byte-order mark below, it shows that those three bytes
  // alone are enough to have the file refused.
  const std::string valid = R"({"username": "bob", "classify": "folder", "dirs": []})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"username\": "},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"not UTF-8", "{\"username\": \"b\xFF\"}"},
      {"top level a list", "[\"bob\"]"},
      {"empty file", ""},
  };
  // All cases share one folder, so the kept files pile up. Remembering the earlier ones lets each
  // round pick out the one it added.
  std::vector<fs::path> kept_before;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(config_path(), bytes);
    // If the name "bob" were taken from a refused file, this password would appear in the field.
    // The two empty fields below rule that out.
    store->entries["bob"] = "from store";
    open();
    EXPECT_EQ(gui->var_user->text(), "");
    EXPECT_EQ(gui->var_pass->text(), "");
    EXPECT_EQ(checked_modes(), std::vector<std::string>{"auto"});

    // The file is kept aside, byte for byte, under a new name each time
    // (several in one second get a number), and the log says so.
    EXPECT_FALSE(fs::exists(config_path()));
    const std::vector<fs::path> kept = kept_aside();
    std::vector<fs::path> added;
    std::set_difference(kept.begin(), kept.end(), kept_before.begin(), kept_before.end(),
                        std::back_inserter(added));
    // Must stop the test on failure, because added[0] is read next.
    ASSERT_EQ(added.size(), 1u);
    kept_before = kept;
    const fs::path newest = added[0];
    EXPECT_EQ(read_file(newest), bytes);
    // The message about the file was queued while the window opened; this pass brings it into the
    // view.
    pump();
    const std::optional<ViewLine> line = find_line(*gui, "读取设置文件 config.json 出错");
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find(newest.filename().string()), std::string::npos) << line->text;
    EXPECT_EQ(line->colour, ERR_COLOUR);

    // The next save writes a fresh file and leaves the kept one alone.
    gui->_del_dir();
    // With no row selected, _del_dir() removes nothing and still saves. Many tests here use it as
    // the plain way to cause a save.
    EXPECT_EQ(saved()["dirs"], Json::array());
    EXPECT_EQ(read_file(newest), bytes);
    gui.reset();
    fs::remove(config_path());
  }
}

TEST_F(SyncGuiTest, KeptAsideNamesNeverReplaceAnEarlierOne) {
  const fs::path file = dir / "config.json";
  // A fixed stamp puts all three calls in the same second whatever the clock says. The first name
  // is free and is used as it is, the second gets "-2" and the third "-3".
  const std::string stamp = "20260101-093000";
  for (const char* expected :
       {"config.json.broken-20260101-093000", "config.json.broken-20260101-093000-2",
        "config.json.broken-20260101-093000-3"}) {
    // Each file contains the name it should end up with, so reading it back shows that this
    // round's file was moved there and no earlier one was returned.
    write_file(file, expected);
    const fs::path kept = keep_aside(file, stamp);
    EXPECT_EQ(kept.filename(), expected);
    EXPECT_EQ(read_file(kept), expected);
    EXPECT_FALSE(fs::exists(file));
  }
  // The present time can't be compared with a fixed text, but its length can: eight digits, a
  // hyphen and six digits make 15 characters.
  EXPECT_EQ(local_stamp(std::chrono::system_clock::now()).size(), stamp.size());
}

TEST_F(SyncGuiTest, LoadStopsAtTheFirstUnusableMemberKeepingWhatCameBefore) {
  const fs::path photos = dir / "photos";
  fs::create_directories(photos);
  // The number 5 is the wrong type for "classify" and sits between two good members. The user name
  // before it is loaded, along with its password from the store; the folder after it is not, and
  // the mode stays at "auto".
  const std::string bytes =
      R"({"username": "bob", "classify": 5, "dirs": [")" + photos.string() + "\"]}";
  write_file(config_path(), bytes);
  store->entries["bob"] = "pw";
  open();
  EXPECT_EQ(gui->var_user->text(), "bob");
  EXPECT_EQ(gui->var_pass->text(), "pw");
  EXPECT_EQ(checked_modes(), std::vector<std::string>{"auto"});
  EXPECT_EQ(gui->lb_dirs->count(), 0);
  // The folders it names are not lost: the file is kept aside.
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_EQ(read_file(kept_aside()[0]), bytes);
}

TEST_F(SyncGuiTest, AFolderEntryOfTheWrongTypeKeepsTheOnesBeforeItAndTheFile) {
  const fs::path album = dir / "album";
  fs::create_directories(album);
  // The error lies inside the list this time: the folder before the 5 is already taken when
  // loading stops.
  const std::string bytes = R"({"dirs": [")" + album.string() + R"(", 5]})";
  write_file(config_path(), bytes);
  open();
  EXPECT_EQ(listed(), std::vector<std::string>{album.string()});
  EXPECT_EQ(shown(), std::vector<std::string>{album.string()});
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_EQ(read_file(kept_aside()[0]), bytes);
  pump();
  EXPECT_TRUE(find_line(*gui, "读取设置文件 config.json 出错（有一项的类型不对），已原样另存为 " +
                                  kept_aside()[0].filename().string()));
}

TEST_F(SyncGuiTest, PasswordComesFromTheStoreAndALockedStoreLeavesItEmpty) {
  write_file(config_path(), R"({"username": "bob", "classify": "folder"})");
  // The blanks at both ends must reach the field, since they can be part of a password.
  store->entries["bob"] = " secret ";
  open();
  EXPECT_EQ(gui->var_pass->text(), " secret ");
  gui.reset();

  // Set before open(), because the password is fetched while the window is built. The user name
  // and the mode come from config.json and load in spite of it.
  store->failing = true;
  open();
  EXPECT_EQ(gui->var_user->text(), "bob");
  EXPECT_EQ(gui->var_pass->text(), "");
  EXPECT_EQ(checked_modes(), std::vector<std::string>{"folder"});
  // Saving with the empty field keeps whatever the store remembered.
  store->failing = false;
  // The store works again but the field is still empty. If this save wrote the field to the store,
  // it would wipe the remembered password.
  gui->_del_dir();
  EXPECT_EQ(store->entries.at("bob"), " secret ");
}

TEST_F(SyncGuiTest, OldPasswordInConfigMovesToTheStoreAtTheNextSave) {
  write_file(config_path(), R"({"username": "bob", "password": "old-pw", "dirs": []})");
  // A different password in the store, to show which one wins: the one in the file fills the
  // field, and the save below puts it in place of this one.
  store->entries["bob"] = "store-pw";
  open();
  EXPECT_EQ(gui->var_pass->text(), "old-pw");

  gui->_del_dir();
  const Json cfg = saved();
  EXPECT_FALSE(cfg.contains("password"));
  EXPECT_EQ(store->entries.at("bob"), "old-pw");
  // Searches the raw text, so the password would be found under any member name, not just
  // "password".
  EXPECT_EQ(read_file(config_path()).find("old-pw"), std::string::npos);
}

TEST_F(SyncGuiTest, UnknownModeSelectsNoButtonAndReachesTheRunUnchanged) {
  // The capital F matters: the match with the button values is exact, so "Folder" selects none.
  // The text is still kept for the run and the next save, so an unknown mode is not silently
  // turned into "auto".
  write_file(config_path(), R"({"classify": "Folder"})");
  open();
  EXPECT_TRUE(checked_modes().empty());
  EXPECT_EQ(gui->_run_settings(true).classify, "Folder");
  gui->_del_dir();
  EXPECT_EQ(saved()["classify"], "Folder");

  // A click on a button replaces it.
  gui->mode_buttons[2].second->click();
  // The third button stands for "folder", so the click replaces the unknown text with the known
  // value.
  EXPECT_EQ(gui->_run_settings(true).classify, "folder");
  EXPECT_EQ(checked_modes(), std::vector<std::string>{"folder"});
}

TEST_F(SyncGuiTest, StoredFoldersThatAreGoneStayListedMarkedAndSaved) {
  const fs::path album = dir / "相册";
  const fs::path photo = dir / "one.jpg";
  const fs::path drive = dir / "移动硬盘";
  fs::create_directories(album);
  write_file(photo, "x");
  // Neither the drive nor the folder in it is created, as when a removable disk is unplugged.
  const std::string gone = (drive / "2023").string();
  // The album appears twice on purpose: loading keeps duplicates as stored, while adding by hand
  // refuses them.
  const std::vector<std::string> stored = {album.string(), gone, photo.string(), album.string()};
  write_file(config_path(), dump_indented(Json{{"dirs", stored}}));
  open();
  EXPECT_EQ(listed(), stored);
  EXPECT_EQ(shown(), (std::vector<std::string>{album.string(), gone + "  （未找到）",
                                               photo.string(), album.string()}));
  // The run gets the bare paths, the missing one included. A mark that slipped in here would name
  // a folder that does not exist.
  EXPECT_EQ(gui->_run_settings(true).dirs, stored);
  EXPECT_TRUE(kept_aside().empty());

  gui->_del_dir();
  EXPECT_EQ(saved()["dirs"], Json(stored));
  // Adding the same path again adds nothing: the mark is no part of it.
  gui->_add_path(QString::fromStdString(gone));
  // Still the four stored entries: the duplicate album was not merged and the missing folder was
  // not added again.
  EXPECT_EQ(listed().size(), 4u);

  // The drive comes back: the mark goes at the next look.
  fs::create_directories(gone);
  // Called by hand here to look at the disk again. The folder exists now, so the text shown is
  // once more the bare path.
  gui->_mark_missing();
  EXPECT_EQ(shown(), stored);
}

TEST_F(SyncGuiTest, DirsGivenAsOneTextIsAListOfOne) {
  const fs::path album = dir / "album";
  fs::create_directories(album);
  write_file(config_path(), Json{{"dirs", album.string()}}.dump());
  open();
  EXPECT_EQ(listed(), std::vector<std::string>{album.string()});
}

TEST_F(SyncGuiTest, SavedConfigHasExactlyThisForm) {
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> dirs;
    std::string expected;
  };
  // The expected texts fix the member order, the indent of two spaces, an empty list written as
  // [], non-Latin characters left as they are, doubled backslashes and no line break at the end.
  // The blank after the user name is kept as well.
  const std::vector<Case> cases = {
      {"two folders",
       "张三 ",
       {"C:\\照片\\2024", "/home/a b"},
       "{\n  \"username\": \"张三 \",\n  \"classify\": \"clip\",\n  \"dirs\": [\n"
       "    \"C:\\\\照片\\\\2024\",\n    \"/home/a b\"\n  ]\n}"},
      {"empty list",
       "",
       {},
       "{\n  \"username\": \"\",\n  \"classify\": \"clip\",\n  \"dirs\": []\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    gui->var_user->setText(QString::fromStdString(c.user));
    // The password is filled in though neither expected text has it, so the comparison would fail
    // if a save wrote it out.
    gui->var_pass->setText("pw");
    gui->mode_buttons[1].second->click();
    for (const std::string& d : c.dirs) gui->_add_path(QString::fromStdString(d));
    gui->_del_dir();
    EXPECT_EQ(read_file(config_path()), c.expected);
    // The file still works as a config file of the command line.
    EXPECT_NO_THROW(parse_json(read_file(config_path())));
    gui.reset();
    // Without this the next round would load the folders just saved, and the "empty list" case
    // would no longer start empty.
    fs::remove(config_path());
  }
}

TEST_F(SyncGuiTest, FolderPickerNormalisesAndSavesEvenWhenAlreadyListed) {
  const fs::path album = dir / "Album";
  fs::create_directories(album / "sub");
  open();
  // The answers of the folder picker, one for each _add_dir() below: an untidy path to the album,
  // the album itself, the same name in lower case, and an empty text for a cancelled dialog.
  desktop.folders = {QString::fromStdString((album / "sub" / "..").string() + "/"),
                     QString::fromStdString(album.string()),
                     QString::fromStdString((dir / "album").string()), ""};
  gui->_add_dir();
  EXPECT_EQ(listed(), std::vector<std::string>{album.string()});
  ASSERT_TRUE(fs::exists(config_path()));

  // Removed so that its return proves a save: picking a listed folder adds nothing but still
  // writes the file.
  fs::remove(config_path());
  gui->_add_dir();
  EXPECT_EQ(listed(), std::vector<std::string>{album.string()});
  EXPECT_TRUE(fs::exists(config_path()));

  // Letter case makes another entry.
  gui->_add_dir();
  EXPECT_EQ(listed(), (std::vector<std::string>{album.string(), (dir / "album").string()}));

  // A cancelled picker changes and saves nothing.
  fs::remove(config_path());
  gui->_add_dir();
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SyncGuiTest, PhotoPickerAddsEachNewPhotoAndSavesOnce) {
  open();
  const QString a = QString::fromStdString((dir / "a.jpg").string());
  // The folder x is never created, so tidying this path to b.jpg must not depend on x being there.
  const QString b = QString::fromStdString((dir / "x" / ".." / "b.jpg").string());
  // One inner list for each _add_file(): two photos with the first repeated, a photo already
  // listed, and a cancelled dialog.
  desktop.files = {{a, b, a}, {a}, {}};
  // Both account fields are filled so that the empty store further down means something: there was
  // a password that the save could have stored.
  gui->var_user->setText("bob");
  gui->var_pass->setText("pw");
  gui->_add_file();
  EXPECT_EQ(listed(),
            (std::vector<std::string>{(dir / "a.jpg").string(), (dir / "b.jpg").string()}));
  EXPECT_EQ(saved()["dirs"].size(), 2u);
  // The filter offers the scanner's seven photo extensions.
  ASSERT_FALSE(desktop.file_filters.empty());
  EXPECT_EQ(desktop.file_filters[0].toStdString(),
            "图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tif *.tiff)");
  // A save leaves the store alone: only an accepted login reaches it.
  EXPECT_TRUE(store->entries.empty());

  fs::remove(config_path());
  gui->_add_file();
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_TRUE(fs::exists(config_path()));

  fs::remove(config_path());
  gui->_add_file();
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SyncGuiTest, AllFormatsBoxWidensRunPickerAndConfigOnlyWhenTicked) {
  const char* standard_filter = "图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tif *.tiff)";
  open();
  EXPECT_FALSE(gui->chk_all_formats->isChecked());
  EXPECT_EQ(gui->_run_settings(true).formats, "standard");
  // Called for the filter it leaves in desktop.file_filters. With the call after the box is
  // ticked, exactly two filters are expected below.
  gui->_add_file();
  gui->_del_dir();
  // The member is left out while the box is clear, which keeps the file in the form that
  // SavedConfigHasExactlyThisForm expects.
  EXPECT_FALSE(saved().contains("formats"));

  gui->chk_all_formats->click();
  EXPECT_EQ(gui->_run_settings(true).formats, "all");
  gui->_add_file();
  std::vector<std::string> filters;
  for (const QString& filter : desktop.file_filters) filters.push_back(filter.toStdString());
  EXPECT_EQ(filters,
            (std::vector<std::string>{
                standard_filter,
                "图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tif *.tiff *.heic *.heif *.hif *.avif "
                "*.jxl *.dng *.cr2 *.cr3 *.nef *.nrw *.arw *.srf *.sr2 *.orf *.rw2 *.raf *.pef "
                "*.srw *.x3f *.3fr *.iiq *.rwl)"}));
  gui->_del_dir();
  const Json cfg = saved();
  std::vector<std::string> keys;
  for (const auto& item : cfg.items()) keys.push_back(item.key());
  // This is not alphabetical order, so the comparison also needs Json to keep members in the order
  // of the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "classify", "dirs", "formats"}));
  EXPECT_EQ(cfg["formats"], "all");

  // The next start finds it ticked; any other value leaves it clear.
  gui.reset();
  open();
  EXPECT_TRUE(gui->chk_all_formats->isChecked());
  gui.reset();
  // The capital letter makes it another value. Unlike an unknown "classify", it just leaves the
  // box clear.
  write_file(config_path(), R"({"formats": "All"})");
  open();
  EXPECT_FALSE(gui->chk_all_formats->isChecked());
}

TEST_F(SyncGuiTest, RemoveDeletesTheSelectionAndAlwaysSaves) {
  open();
  for (const char* path : {"/p/one", "/p/two", "/p/three"}) gui->_add_path(path);
  gui->_del_dir();
  // No row is selected yet, so nothing goes, but the file is written with all three.
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(saved()["dirs"].size(), 3u);

  // Rows count from 0, so this selects "/p/two".
  gui->lb_dirs->setCurrentRow(1);
  gui->_del_dir();
  EXPECT_EQ(listed(), (std::vector<std::string>{"/p/one", "/p/three"}));
  EXPECT_EQ(saved()["dirs"], Json({"/p/one", "/p/three"}));
}

TEST_F(SyncGuiTest, EditsReachTheFileOnlyAtASavingMoment) {
  open();
  // _add_path() changes the list and leaves saving to its caller. The pickers and the drop save
  // after it, which is why nothing is on disk here.
  gui->_add_path("/p/one");
  gui->var_user->setText("bob");
  gui->mode_buttons[3].second->click();
  EXPECT_FALSE(fs::exists(config_path()));
  root.close();
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SyncGuiTest, LinesAreColouredByWhatTheySay) {
  const std::string err = ERR_COLOUR;
  const std::string ok = OK_COLOUR;
  // Each line with the colour it should get; an empty colour means the view's default. The count
  // is read as a whole number, so "失败10" is a failure although it ends in 0. A count of 0 does not
  // hide a failure named later in the same line, and "Error" counts with its capital letter only.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A count of failures is a failure only above 0.
      {"      8/10  80.0%  新增8 更新0 失败0  剩余约 0.0 分钟", ""},
      {"      16/24  66.7%  新增14 更新0 失败2  剩余约 0.1 分钟", err},
      {"      24/24  100.0%  新增14 更新0 失败10  剩余约 0.0 分钟", err},
      {"  扫描 3 张 ｜ 新增 3 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 0", ""},
      {"  扫描 3 张 ｜ 新增 2 ｜ 更新 0 ｜ 跳过 0 ｜ 失败 1", err},
      {"  扫描 3 张 ｜ 新增 3 ｜ 失败 0 ｜ 失败：磁盘已满", err},
      {"  同步完成", ok},
      {"[登录测试] 成功：爱丽丝（失败 0）", ok},
      {"[登录测试] 失败：连不上Tarvimo服务器：x", err},
      {"    [失败] OSError: x", err},
      {"  有 2 张照片失败，点「查看失败的照片」可以看到每一张和原因。", err},
      {"  ❌ 本次任务结束（出错），请看上面的说明。", err},
      {"出错了：用户名或密码错误", err},
      {"[失败] Error: x", err},
      {"Error", err},
      {"an error in lower case", ""},
      {"[注册] 成功，已自动填入账号：bob", ok},
      {"  ✅ 本次任务结束。打开 https://x/member 查看。", ""},
      {"      · /home/photos", ""},
  };
  // log_tag() gives a tag and not a colour, so this compares just whether there is one. Which
  // colour it becomes is checked in the view below.
  for (const auto& [line, colour] : cases) EXPECT_EQ(log_tag(line).empty(), colour.empty()) << line;

  open();
  for (const auto& [line, colour] : cases) gui->gui_log(line);
  pump();
  std::vector<ViewLine> expected;
  for (const auto& [line, colour] : cases) expected.push_back({line, colour});
  EXPECT_EQ(view_lines(*gui), expected);
}

TEST_F(SyncGuiTest, LineBreaksInsideALineKeepItsTag) {
  open();
  gui->gui_log("\n\n  同步完成");
  gui->gui_log("读图失败:\nOSError");
  gui->gui_log("plain");
  pump();
  // Three queued items become six lines: 3 + 2 + 1. Empty lines carry no colour, while both halves
  // of the second item have the error colour.
  const std::vector<ViewLine> expected = {{"", ""},
                                          {"", ""},
                                          {"  同步完成", OK_COLOUR},
                                          {"读图失败:", ERR_COLOUR},
                                          {"OSError", ERR_COLOUR},
                                          {"plain", ""}};
  EXPECT_EQ(view_lines(*gui), expected);

  gui->btn_clear->click();
  EXPECT_TRUE(view_lines(*gui).empty());
}

TEST_F(SyncGuiTest, ProgressItemsSetBarAndLabel) {
  struct Case {
    std::optional<long> done, total;
    std::optional<std::string> text;
    int bar;
    std::string label;
  };
  // The bar shows done * 1000 / total: 1 of 3 gives 333. A total of 0 or none gives 0 instead of a
  // division, and 12 of 10 stops at 1000. A missing text clears the label.
  const std::vector<Case> cases = {
      {8, 10, "8/10", 800, "8/10"},     {1, 3, "1/3", 333, "1/3"},
      {10, 10, "10/10", 1000, "10/10"}, {5, 0, "5/0", 0, "5/0"},
      {5, std::nullopt, "x", 0, "x"},   {2, 4, std::nullopt, 500, ""},
      {12, 10, "12/10", 1000, "12/10"},
  };
  open();
  for (const Case& c : cases) {
    // A value that no case expects, so that an expected 0 has to be set by the pump and can't be
    // left over from before.
    gui->bar->setValue(777);
    gui->log_q.put({"prog", "", c.done, c.total, c.text, {}});
    pump();
    EXPECT_EQ(gui->bar->value(), c.bar) << c.label;
    EXPECT_EQ(gui->var_prog->text().toStdString(), c.label);
  }
  // Items of a kind the pump does not know are passed over.
  gui->log_q.put({"other", "失败", {}, {}, {}, {}});
  // Queued behind the unknown item: its arrival shows that the pump carried on, and its being the
  // sole line shows that the unknown item's text was not printed.
  gui->gui_log("after");
  pump();
  EXPECT_EQ(view_lines(*gui), (std::vector<ViewLine>{{"after", ""}}));
}

TEST_F(SyncGuiTest, EveryNewLineScrollsTheViewToItsEnd) {
  open();
  root.show();
  for (int i = 0; i < 200; ++i) gui->gui_log("line " + std::to_string(i));
  pump();
  QScrollBar* scroll = gui->log_text->verticalScrollBar();
  // Without this the next check could pass for nothing: in a view too short to scroll, value and
  // maximum are both 0.
  ASSERT_GT(scroll->maximum(), 0);
  EXPECT_EQ(scroll->value(), scroll->maximum());

  // Scrolled back to the top, as someone reading earlier lines would do; the next line still pulls
  // the view to the end.
  scroll->setValue(0);
  gui->gui_log("one more");
  pump();
  EXPECT_GT(scroll->value(), 0);
  EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST_F(SyncGuiTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  open();
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // All threads have finished before the pump runs, so a single pass must bring all 2000 lines.
  for (std::thread& thread : threads) thread.join();
  pump();
  // The number expected next from each thread. Lines of different threads may mix freely, but
  // those of one thread must count up from 0 without a gap; a line torn or lost breaks the count.
  std::vector<int> next(kThreads, 0);
  const std::vector<ViewLine> lines = view_lines(*gui);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const ViewLine& line : lines) {
    const int t = std::stoi(line.text.substr(0, line.text.find(':')));
    EXPECT_EQ(line.text, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

TEST_F(SyncGuiTest, StartRefusesWithoutFoldersOrAccount) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::string user, pass;
    bool dry;
    std::string warning;
  };
  const std::string no_dirs = "请先添加要同步的照片目录或文件";
  const std::string no_account = "请先填写Tarvimo用户名和密码（或点「注册」）";
  // Each case lacks exactly one thing, so the warning can be tied to it. The path "/p" need not
  // exist: the start gets past the folder check with it and stops at the account.
  const std::vector<Case> cases = {
      {"rehearsal without folders", {}, "bob", "pw", true, no_dirs},
      {"run without folders", {}, "bob", "pw", false, no_dirs},
      {"run without user name", {"/p"}, "", "pw", false, no_account},
      {"run without password", {"/p"}, "bob", "", false, no_account},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    for (const std::string& d : c.dirs) gui->_add_path(QString::fromStdString(d));
    gui->var_user->setText(QString::fromStdString(c.user));
    gui->var_pass->setText(QString::fromStdString(c.pass));
    // The fake desktop outlives the window, so boxes from the round before would spoil the count
    // of one.
    desktop.boxes.clear();
    (c.dry ? gui->btn_dry : gui->btn_run)->click();
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, BoxKind::kWarning);
    EXPECT_EQ(desktop.boxes[0].title, "提示");
    EXPECT_EQ(desktop.boxes[0].text, c.warning);
    // From here on, signs that the refusal came before anything was begun: the window is not
    // running, the button is usable, nothing was saved and nothing was logged.
    EXPECT_FALSE(gui->running);
    EXPECT_TRUE(gui->btn_run->isEnabled());
    EXPECT_FALSE(fs::exists(config_path()));
    pump();
    EXPECT_TRUE(view_lines(*gui).empty());
    gui.reset();
  }
}

TEST_F(SyncGuiTest, RunSettingsCarryTheFieldsUntrimmed) {
  open();
  gui->_add_path("/p/b");
  gui->_add_path("/p/a.jpg");
  gui->var_user->setText(" bob");
  gui->var_pass->setText("   ");
  const RunSettings settings = gui->_run_settings(false);
  EXPECT_EQ(settings.api, api);
  // In the order of adding, not sorted: b comes before a.
  EXPECT_EQ(settings.dirs, (std::vector<std::string>{"/p/b", "/p/a.jpg"}));
  EXPECT_EQ(settings.username, " bob");
  EXPECT_EQ(settings.password, "   ");
  EXPECT_EQ(settings.classify, "auto");
  EXPECT_EQ(settings.id_mode, "content");
  EXPECT_EQ(settings.batch, 8);
  EXPECT_EQ(settings.workers, 4);
  EXPECT_FALSE(settings.dry_run);
  EXPECT_FALSE(settings.force);
  EXPECT_TRUE(gui->_run_settings(true).dry_run);

  // The callback queues an item like the engine's log lines, so nothing shows until the pump runs;
  // 3 of 4 then gives 750 on the bar.
  ASSERT_TRUE(settings.progress_cb);
  settings.progress_cb(3, 4, "3/4");
  pump();
  EXPECT_EQ(gui->bar->value(), 750);
  EXPECT_EQ(gui->var_prog->text(), "3/4");
}

TEST_F(SyncGuiTest, LoginTestNeedsBothFieldsButTakesBlanks) {
  open();
  gui->var_user->setText("bob");
  gui->btn_login->click();
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].title, "提示");
  EXPECT_EQ(desktop.boxes[0].text, "请先填用户名和密码");

  // Blanks are a password here; the unreachable service answers the test.
  gui->var_pass->setText("  ");
  gui->btn_login->click();
  // Still the one box from the first click: two blanks were accepted as a password and the test
  // went ahead.
  EXPECT_EQ(desktop.boxes.size(), 1u);
  ASSERT_TRUE(wait_until([&] { return find_line(*gui, "[登录测试] 失败：").has_value(); }));
  EXPECT_EQ(colour_of(*gui, "[登录测试]"), ERR_COLOUR);
}

TEST_F(SyncGuiTest, StopWhileIdleDoesNothingAndTheWebButtonOpensTheMemberPage) {
  open();
  gui->btn_stop->click();
  pump();
  EXPECT_TRUE(desktop.boxes.empty());
  EXPECT_TRUE(view_lines(*gui).empty());

  gui->btn_web->click();
  EXPECT_EQ(desktop.opened, std::vector<std::string>{member_page});
}

TEST_F(SyncGuiTest, QtsOwnTextsSpeakChinese) {
  // Installed before the buttons are made, so that they are built with the Chinese texts.
  ASSERT_TRUE(install_qt_translations());
  QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes |
                           QDialogButtonBox::No);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text().toStdString(), "确定");
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
  // "是(&Y)": the shortcut letter stays Latin.
  EXPECT_TRUE(buttons.button(QDialogButtonBox::Yes)->text().startsWith(QStringLiteral("是")));
}

TEST_F(SyncGuiTest, DroppedFoldersAndPhotosFollowThePickersRules) {
  const fs::path album = dir / "相册";
  fs::create_directories(album / "sub");
  write_file(dir / "a.JPG", "x");
  write_file(dir / "notes.txt", "x");
  write_file(dir / "clip.mov", "x");
  open();
  gui->_add_path(QString::fromStdString((dir / "a.JPG").string()));

  auto drop = [&](const std::vector<std::string>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const std::string& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path));
    data.setUrls(urls);
    // Drag events of a scrolling list go to its viewport, not to the list widget itself, so the
    // test sends them there.
    QWidget* target = gui->lb_dirs->viewport();
    const QPoint at = target->rect().center();
    // The enter event comes first, as in a real drag, and has to be accepted, since Qt offers no
    // drop to a widget that refused it.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &dropped);
  };
  // An untidy path to the album, a text file, the photo listed already and a video. Just the album
  // is new, so the list grows from one to two.
  drop({(album / "sub" / "..").string() + "/", (dir / "notes.txt").string(),
        (dir / "a.JPG").string(), (dir / "clip.mov").string()});
  EXPECT_EQ(listed(), (std::vector<std::string>{(dir / "a.JPG").string(), album.string()}));
  EXPECT_EQ(saved()["dirs"], Json(listed()));
  pump();
  EXPECT_TRUE(find_line(*gui, "已忽略（不是文件夹或支持的照片）：" + (dir / "notes.txt").string()));
  EXPECT_TRUE(find_line(*gui, (dir / "clip.mov").string()));

  // Nothing usable: nothing added, nothing saved.
  fs::remove(config_path());
  // A path that does not exist is not taken from a drop, whereas one stored in config.json stays
  // listed.
  drop({(dir / "notes.txt").string(), (dir / "gone").string()});
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_TRUE(desktop.questions.empty());
}

TEST_F(SyncGuiTest, AddingInsideOrAroundAListedFolderAsksFirst) {
  const fs::path photos = dir / "照片";
  const fs::path trip = photos / "2024 旅行";
  const fs::path sibling = dir / "照片 2";
  fs::create_directories(trip);
  fs::create_directories(sibling);
  open();
  gui->_add_path(QString::fromStdString(trip.string()));

  // A name that only begins like a listed one is no overlap.
  desktop.folders = {QString::fromStdString(sibling.string())};
  gui->_add_dir();
  EXPECT_TRUE(desktop.questions.empty());
  EXPECT_EQ(listed().size(), 2u);

  struct Case {
    const char* name;
    fs::path added;
    bool yes;
    std::string says;
  };
  // The accepted case has to come last: once the outer folder is listed, adding it again would be
  // a duplicate and no longer an overlap to ask about.
  const std::vector<Case> cases = {
      {"around, declined", photos, false, "包含列表中已有的"},
      {"inside, declined", trip / "day1.jpg", false, "已包含在列表中的"},
      {"around, accepted", photos, true, "包含列表中已有的"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates the photo for the "inside" case; the outer folder exists already. Whether the path
    // is a folder then decides which picker is used.
    if (!fs::exists(c.added)) write_file(c.added, "x");
    desktop.questions.clear();
    desktop.answer_yes = c.yes;
    const size_t before = listed().size();
    if (fs::is_directory(c.added)) {
      desktop.folders = {QString::fromStdString(c.added.string())};
      gui->_add_dir();
    } else {
      desktop.files = {{QString::fromStdString(c.added.string())}};
      gui->_add_file();
    }
    ASSERT_EQ(desktop.questions.size(), 1u);
    // The second half of the recorded pair is the question's text, which must say which way round
    // the overlap is.
    EXPECT_NE(desktop.questions[0].second.find(c.says), std::string::npos)
        << desktop.questions[0].second;
    EXPECT_EQ(listed().size(), before + (c.yes ? 1 : 0));
  }
}

TEST_F(SyncGuiTest, PickersOpenInTheFolderUsedLast) {
  const fs::path album = dir / "album";
  fs::create_directories(album / "inner");
  open();
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // Worked out from the machine the test runs on, because not every account has a pictures folder;
  // the home folder stands in for it.
  const QString first = QDir(pictures).exists() ? pictures : QDir::homePath();

  desktop.folders = {QString::fromStdString(album.string())};
  gui->_add_dir();
  // For a photo the folder that holds it is remembered, for a folder the folder itself. Both
  // pickers share this memory, so each start below reflects the pick before it.
  desktop.files = {{QString::fromStdString((album / "inner" / "a.jpg").string())}};
  gui->_add_file();
  gui->_add_dir();  // cancelled
  ASSERT_EQ(desktop.picker_starts.size(), 3u);
  EXPECT_EQ(desktop.picker_starts[0], first);
  EXPECT_EQ(desktop.picker_starts[1].toStdString(), album.string());
  EXPECT_EQ(desktop.picker_starts[2].toStdString(), (album / "inner").string());
}

TEST_F(SyncGuiTest, EnterInThePasswordFieldTestsTheLogin) {
  open();
  // Sent straight to the field, so the window need not be shown or have the focus. Both fields are
  // empty, and the warning proves that the login test was called without any need for a server.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(gui->var_pass, &enter);
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].text, "请先填用户名和密码");
}

TEST_F(SyncGuiTest, ARefusedLoginTestKeepsTheRememberedPassword) {
  write_file(config_path(), R"({"username": "bob"})");
  store->entries["bob"] = "remembered";
  open();
  // Differs from the remembered password, so a write to the store after the failed test or at the
  // save below would be seen.
  gui->var_pass->setText("typo");
  gui->btn_login->click();
  ASSERT_TRUE(wait_until([&] { return find_line(*gui, "[登录测试] 失败：").has_value(); }));
  gui->_del_dir();
  // The condition is never true, so this just serves events for a while and gives a late write to
  // the store the time to happen before the check.
  wait_until([] { return false; }, 200);
  EXPECT_EQ(store->entries.at("bob"), "remembered");
}

}  // namespace
}  // namespace tarvimo::gui::testing
