#include "tarvimo_gui/sync_gui.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tarvimo_gui/broken_file.h"
#include "tarvimo_gui/list_paths.h"
#include "tarvimo_gui/ui_style.h"
#include "tarvimo_sync/app_dir.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/log.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/scanner.h"
#include "tarvimo_sync/syncer.h"
#include "tarvimo_sync/version.h"

namespace tarvimo::gui {

const std::filesystem::path CONFIG_PATH = app_dir() / "config.json";

namespace fs = std::filesystem;

namespace {

constexpr int PUMP_MS = 80;
constexpr int BAR_MAXIMUM = 1000;
constexpr int DEFAULT_WIDTH = 1040;
constexpr int DEFAULT_HEIGHT = 800;
// Room for the title bar and borders, which are unknown until the window
// is shown.
constexpr int FRAME_ALLOWANCE_WIDTH = 16;
constexpr int FRAME_ALLOWANCE_HEIGHT = 40;

// An entry's path; its text may carry MISSING_MARK besides.
constexpr int PATH_ROLE = Qt::UserRole;

constexpr const char* CONFIG_BROKEN_LINE = "读取设置文件 config.json 出错（";

constexpr const char* ALL_FORMATS_TEXT = "同时同步 HEIC 和 RAW 照片";

// The four recognition modes with their radio texts, in display order.
const std::pair<const char*, const char*> MODES[] = {
    {"auto", "自动（有AI用AI，没有就按文件夹名）"},
    {"clip", "AI 语义识别（最准，需先装 CLIP 识别组件，首次下载约600MB）"},
    {"folder", "按文件夹名匹配（秒级，已整理好的相册最合适）"},
    {"off", "不识别（全部归入「纪实」，只做时间轴）"},
};

QHBoxLayout* row_layout(QWidget* parent) {
  auto* row = new QHBoxLayout(parent);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  return row;
}

QGroupBox* labelled_frame(const char* title, int inner_margin) {
  auto* frame = new QGroupBox(qs(title));
  frame->setFont(ui_font(12, true));
  auto* inner = new QVBoxLayout(frame);
  // The title already stands in a band of its own above the contents, so
  // half the margin above and below keeps the frames low on small screens.
  const int vertical = std::min(inner_margin, 4);
  inner->setContentsMargins(inner_margin, vertical, inner_margin, vertical);
  inner->setSpacing(0);
  return frame;
}

// A text member of the settings; a member of another type ends the load.
std::optional<std::string> text_member(const Json& cfg, const char* key) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

namespace {

// Whether "失败" stands in `line` other than as a count of 0: the engine's
// progress and report lines always carry "失败" with the failure count.
bool names_a_failure(std::string_view line) {
  constexpr std::string_view FAILED = "失败";
  for (size_t at = line.find(FAILED); at != std::string_view::npos;
       at = line.find(FAILED, at + FAILED.size())) {
    size_t digit = at + FAILED.size();
    while (digit < line.size() && line[digit] == ' ') ++digit;
    size_t end = digit;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == digit) return true;
    if (line.substr(digit, end - digit).find_first_not_of('0') != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

std::string log_tag(std::string_view line) {
  if (names_a_failure(line)) return "err";
  for (const char* word : {"出错", "Error"}) {
    if (line.find(word) != std::string_view::npos) return "err";
  }
  for (const char* word : {"成功", "完成"}) {
    if (line.find(word) != std::string_view::npos) return "ok";
  }
  return "";
}

SyncGUI::SyncGUI(QMainWindow* root_window, GuiOptions options)
    : root(root_window), options_(std::move(options)) {
  root->setWindowTitle(qs(std::string("Tarvimo · 照片同步器  v") + VERSION));
  root->installEventFilter(this);
  set_log_sink([this](const std::string& line) { gui_log(line); });
  _build_layout();
  _fit_to_screen();
  _load_cfg();
  QTimer::singleShot(PUMP_MS, this, [this] { _pump(); });
}

SyncGUI::~SyncGUI() {
  _on_close();
  _join_login_tests(true);
  syncer_.reset();
  // Open register dialogs belong to the main window but act on this one.
  qDeleteAll(root->findChildren<QDialog*>(REGISTER_DIALOG));
  // The sink refers to this window; the default takes over again.
  set_log_sink({});
}

void SyncGUI::gui_log(const std::string& line) { log_q.put(LogItem::log(line)); }

void SyncGUI::progress(long done, long total, const std::string& text) {
  log_q.put(LogItem::prog(done, total, text));
}

bool SyncGUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched != root || event->type() != QEvent::Close) return false;
  if (!_may_close()) {
    event->ignore();
    return true;
  }
  _on_close();
  return false;
}

void SyncGUI::_fit_to_screen() {
  // The default size, scaled by the platform like every size here, but
  // never beyond the screen's free area; never below what the rows need.
  const QScreen* screen =
      root->screen() != nullptr ? root->screen() : QGuiApplication::primaryScreen();
  const QRect free = screen->availableGeometry();
  const QSize size = QSize(std::min(DEFAULT_WIDTH, free.width() - FRAME_ALLOWANCE_WIDTH),
                           std::min(DEFAULT_HEIGHT, free.height() - FRAME_ALLOWANCE_HEIGHT))
                         .expandedTo(root->minimumSizeHint());
  root->resize(size);
  const int left = std::max(0, (free.width() - size.width() - FRAME_ALLOWANCE_WIDTH) / 2);
  const int top = std::max(0, (free.height() - size.height() - FRAME_ALLOWANCE_HEIGHT) / 2);
  root->move(free.topLeft() + QPoint(left, top));
}

void SyncGUI::_build_layout() {
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  // Every row stands 10 from the sides; 4 above and below the window's
  // edges and between rows.
  column->setContentsMargins(10, 4, 10, 4);
  column->setSpacing(4);
  column->addWidget(_account_frame());
  column->addWidget(_dirs_frame());
  column->addWidget(_mode_frame());
  column->addWidget(_action_row());
  column->addWidget(_progress_row());
  // The log takes every pixel that the other rows leave.
  column->addWidget(_log_frame(), 1);

  auto* footer = new QLabel(
      qs(std::string("引擎 v") + VERSION + " ｜ 原片不会上传/移动/删除，只传缩略图与拍摄信息"));
  footer->setFont(ui_font(12));
  footer->setStyleSheet("color: #888;");
  column->addWidget(footer);

  root->setCentralWidget(central);
}

QWidget* SyncGUI::_progress_row() {
  // The label above the bar, as two rows that stand closer together than
  // the others, so that both fit a small screen.
  auto* rows = new QWidget;
  auto* layout = new QVBoxLayout(rows);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  var_prog = new QLabel(qs("准备就绪"));
  var_prog->setFont(ui_font(12));
  var_prog->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(var_prog);
  bar = new QProgressBar;
  bar->setRange(0, BAR_MAXIMUM);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(QFontMetrics(var_prog->font()).height() * 2 / 3);
  layout->addWidget(bar);
  return rows;
}

QWidget* SyncGUI::_account_frame() {
  QGroupBox* frame = labelled_frame("Tarvimo账号", 8);
  auto* cells = new QWidget;
  QHBoxLayout* row = row_layout(cells);
  const QFont font = ui_font(12);

  auto label = [&](const char* text) {
    auto* l = new QLabel(qs(text));
    l->setFont(font);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(l);
  };
  auto entry = [&] {
    auto* e = new QLineEdit;
    e->setFont(font);
    e->setFixedWidth(chars_wide(font, 30));
    row->addWidget(e, 0, Qt::AlignLeft);
    return e;
  };
  label("用户名");
  var_user = entry();
  label("密码");
  var_pass = entry();
  mask_with_stars(var_pass);

  btn_login = new QPushButton(qs("登录测试"));
  btn_login->setFont(font);
  row->addSpacing(6);
  row->addWidget(btn_login);
  row->addSpacing(6);
  btn_register = new QPushButton(qs("还没有账号？注册"));
  btn_register->setFont(font);
  row->addWidget(btn_register);
  row->addStretch(1);

  connect(btn_login, &QPushButton::clicked, this, [this] { _test_login(); });
  // Enter in the password field tests the login, as the button would.
  connect(var_pass, &QLineEdit::returnPressed, this, [this] {
    if (btn_login->isEnabled()) _test_login();
  });
  connect(btn_register, &QPushButton::clicked, this, [this] { _register(); });
  frame->layout()->addWidget(cells);
  return frame;
}

QWidget* SyncGUI::_dirs_frame() {
  QGroupBox* frame = labelled_frame("要同步的照片目录（可添加多个）", 8);
  const QFont font = ui_font(12);

  lb_dirs = new FolderList;
  lb_dirs->setFont(font);
  lb_dirs->on_drop = [this](const QStringList& paths) { _add_dropped(paths); };
  frame->layout()->addWidget(lb_dirs);

  auto* buttons = new QWidget;
  QHBoxLayout* row = row_layout(buttons);
  row->setContentsMargins(0, 4, 0, 0);
  auto button = [&](const char* text, auto handler) {
    auto* b = new QPushButton(qs(text));
    b->setFont(font);
    connect(b, &QPushButton::clicked, this, handler);
    return b;
  };
  row->addWidget(button("＋ 添加文件夹", [this] { _add_dir(); }));
  row->addSpacing(6);
  row->addWidget(button("－ 移除选中", [this] { _del_dir(); }));
  row->addSpacing(6);
  row->addWidget(button("＋ 添加单张照片", [this] { _add_file(); }));
  row->addStretch(1);
  // Which photos the scan takes belongs with the folders; a line of its own
  // would cost the log a line on a laptop's screen.
  chk_all_formats = new QCheckBox(qs(ALL_FORMATS_TEXT));
  chk_all_formats->setFont(ui_font(12));
  row->addWidget(chk_all_formats);
  frame->layout()->addWidget(buttons);
  return frame;
}

QWidget* SyncGUI::_mode_frame() {
  QGroupBox* frame = labelled_frame("识别方式", 8);
  mode_group_ = new QButtonGroup(frame);
  // Two to a line, in reading order: four lines would not leave the log
  // its eight on a laptop's screen.
  auto* cells = new QWidget;
  auto* grid = new QGridLayout(cells);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(2, 1);
  for (const auto& [value, text] : MODES) {
    auto* radio = new QRadioButton(qs(text));
    radio->setFont(ui_font(12));
    mode_group_->addButton(radio);
    const int index = static_cast<int>(mode_buttons.size());
    grid->addWidget(radio, index / 2, index % 2, Qt::AlignLeft);
    mode_buttons.emplace_back(value, radio);
    connect(radio, &QRadioButton::toggled, this, [this, value = std::string(value)](bool on) {
      if (on) var_mode = value;
    });
  }
  frame->layout()->addWidget(cells);
  set_mode(var_mode);
  return frame;
}

QWidget* SyncGUI::_action_row() {
  auto* actions = new QWidget;
  QHBoxLayout* row = row_layout(actions);
  const QFont font = ui_font(12);
  auto button = [&](const char* text, auto handler) {
    auto* b = new QPushButton(qs(text));
    b->setFont(font);
    connect(b, &QPushButton::clicked, this, handler);
    return b;
  };
  btn_dry = button("先演练（只看不传）", [this] { _start(true); });
  btn_run = button("▶ 开始同步", [this] { _start(false); });
  btn_stop = button("停止", [this] { _stop(); });
  btn_failed = button("查看失败的照片", [this] { _show_failed(); });
  btn_failed->setVisible(false);
  btn_web = button("打开Tarvimo网页", [this] { _open_web(); });
  btn_clear = button("清空日志", [this] { log_text->clear(); });
  row->addWidget(btn_dry);
  row->addSpacing(8);
  row->addWidget(btn_run);
  row->addSpacing(8);
  row->addWidget(btn_stop);
  row->addSpacing(8);
  row->addWidget(btn_failed);
  row->addStretch(1);
  row->addSpacing(8);
  row->addWidget(btn_web);
  row->addSpacing(8);
  row->addWidget(btn_clear);
  return actions;
}

QWidget* SyncGUI::_log_frame() {
  QGroupBox* frame = labelled_frame("运行日志", 4);
  log_text = new LogView;
  log_text->setFont(ui_font(11));
  log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  frame->layout()->addWidget(log_text);
  return frame;
}

void SyncGUI::set_mode(const std::string& mode) {
  // An exclusive group never lets its last checked button go, so the group
  // is opened up while a value that no button stands for clears them all.
  mode_group_->setExclusive(false);
  for (const auto& [value, radio] : mode_buttons) radio->setChecked(value == mode);
  mode_group_->setExclusive(true);
  var_mode = mode;
}

std::vector<std::string> SyncGUI::_dirs() const {
  std::vector<std::string> dirs;
  for (int i = 0; i < lb_dirs->count(); ++i) {
    dirs.push_back(lb_dirs->item(i)->data(PATH_ROLE).toString().toStdString());
  }
  return dirs;
}

void SyncGUI::_mark_missing() {
  for (int i = 0; i < lb_dirs->count(); ++i) {
    QListWidgetItem* item = lb_dirs->item(i);
    const QString path = item->data(PATH_ROLE).toString();
    std::error_code ec;
    const bool there = fs::exists(path_from_utf8(path.toStdString()), ec);
    item->setText(there ? path : path + QStringLiteral("  ") + qs(MISSING_MARK));
    item->setForeground(there ? lb_dirs->palette().text() : QBrush(QColor("#888")));
  }
}

bool SyncGUI::_keep_config_aside(const std::string& why) {
  try {
    const fs::path kept =
        keep_aside(options_.config_path, local_stamp(std::chrono::system_clock::now()));
    gui_log(CONFIG_BROKEN_LINE + why + "），已原样另存为 " + path_to_utf8(kept.filename()) +
            "，本次按首次启动处理。");
    return true;
  } catch (const std::exception&) {
    // The platform's description would be English; the line says what
    // matters to the user.
    gui_log(CONFIG_BROKEN_LINE + why + "），也无法另存，本次的设置不会写回这个文件。");
    return false;
  }
}

void SyncGUI::_load_cfg() {
  std::error_code ec;
  if (!fs::exists(options_.config_path, ec)) return;  // a first start
  // One guarded step: the first failure ends the load and what was already
  // applied stays; the file is then kept aside, never overwritten. The
  // reasons are the window's own: the log speaks Chinese.
  try {
    std::ifstream in(options_.config_path, std::ios::binary);
    if (!in) throw std::runtime_error("无法打开");
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Json cfg;
    try {
      cfg = parse_json(bytes);
    } catch (const std::exception&) {
      throw std::runtime_error("不是有效的 JSON 文本");
    }
    if (!cfg.is_object()) throw std::runtime_error("内容不是一个对象");

    const std::string username = text_member(cfg, "username").value_or("");
    var_user->setText(qs(username));

    if (const auto password = text_member(cfg, "password")) {
      var_pass->setText(qs(*password));
      legacy_account_ = Account{username, *password};
    } else if (!username.empty()) {
      var_pass->setText(qs(options_.store->read(username).value_or("")));
    }

    set_mode(text_member(cfg, "classify").value_or("auto"));
    chk_all_formats->setChecked(text_member(cfg, "formats") == "all");

    Json dirs = cfg.value("dirs", Json::array());
    // A single path written as text, as the command line's config file
    // allows it, is a list of one.
    if (dirs.is_string()) dirs = Json::array({dirs});
    if (!dirs.is_array()) throw std::runtime_error("“dirs”不是列表");
    // Listed as stored, also when missing: an unplugged drive comes back.
    for (const Json& dir : dirs) {
      const QString path = qs(dir.get<std::string>());
      auto* item = new QListWidgetItem(path);
      item->setData(PATH_ROLE, path);
      lb_dirs->addItem(item);
    }
  } catch (const Json::type_error&) {
    config_writable_ = _keep_config_aside("有一项的类型不对");
  } catch (const std::exception& e) {
    config_writable_ = _keep_config_aside(e.what());
  }
  _mark_missing();
}

void SyncGUI::_save_cfg() {
  if (legacy_account_ &&
      *legacy_account_ == Account{var_user->text().toStdString(), var_pass->text().toStdString()}) {
    _remember_password(legacy_account_->first, legacy_account_->second);
  }
  legacy_account_.reset();
  if (!config_writable_) return;

  Json cfg = Json::object();
  cfg["username"] = var_user->text().toStdString();
  cfg["classify"] = var_mode;
  cfg["dirs"] = Json::array();
  for (const std::string& dir : _dirs()) cfg["dirs"].push_back(dir);
  // Written only when ticked, so that the file of a user who never ticks
  // it stays as it always was.
  if (chk_all_formats->isChecked()) cfg["formats"] = "all";

  // Failures are ignored without a message: the window goes on, and the
  // next saving moment tries again.
  try {
    // Written beside the file and renamed over it, so that a crash while
    // writing never leaves a torn config.json.
    TemporaryFile temporary(options_.config_path);
    temporary.write(dump_indented(cfg));
    temporary.replace_target();
  } catch (const std::exception&) {
  }
}

void SyncGUI::_remember_password(const std::string& username, const std::string& password) {
  // An empty field stores nothing: a store that was locked at load left the
  // field empty, and storing that would lose the remembered password.
  if (!username.empty() && !password.empty()) options_.store->write(username, password);
}

QListWidgetItem* SyncGUI::_find_entry(const QString& path) const {
  for (int i = 0; i < lb_dirs->count(); ++i) {
    if (lb_dirs->item(i)->data(PATH_ROLE).toString() == path) return lb_dirs->item(i);
  }
  return nullptr;
}

void SyncGUI::_add_path(const QString& path) {
  if (_find_entry(path) != nullptr) return;
  auto* item = new QListWidgetItem(path);
  item->setData(PATH_ROLE, path);
  lb_dirs->addItem(item);
}

void SyncGUI::_add_entries(const QStringList& paths) {
  // An entry inside a listed folder, or a folder around a listed entry, has
  // its photos synced twice; the user decides.
  QStringList fresh;
  QString first_overlap;
  int overlaps = 0;
  for (const QString& path : paths) {
    if (_find_entry(path) != nullptr || fresh.contains(path)) continue;
    fresh << path;
    for (const std::string& listed_text : _dirs()) {
      const QString listed = qs(listed_text);
      QString overlap;
      if (lies_inside(path, listed))
        overlap = qs("「%1」已包含在列表中的「%2」里").arg(path, listed);
      if (lies_inside(listed, path)) overlap = qs("「%1」包含列表中已有的「%2」").arg(path, listed);
      if (overlap.isEmpty()) continue;
      if (overlaps++ == 0) first_overlap = overlap;
      break;
    }
  }
  if (overlaps > 0) {
    QString text = first_overlap;
    if (overlaps > 1) text += qs("（另有 %1 项也是这样）").arg(overlaps - 1);
    text += qs("，这些照片会被同步两次。\n仍要添加吗？");
    if (!options_.desktop.confirm(root, qs("重复的目录"), text)) {
      const std::vector<std::string> listed = _dirs();
      fresh.removeIf([&](const QString& path) {
        return std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) {
          return lies_inside(path, qs(entry)) || lies_inside(qs(entry), path);
        });
      });
    }
  }
  for (const QString& path : fresh) _add_path(path);
}

QString SyncGUI::_picker_start() const {
  if (!last_folder_.isEmpty() && QDir(last_folder_).exists()) return last_folder_;
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QDir(pictures).exists()) return pictures;
  return QDir::homePath();
}

void SyncGUI::_add_dir() {
  const QString chosen = options_.desktop.pick_folder(root, qs("选择照片文件夹"), _picker_start());
  if (chosen.isEmpty()) return;
  const QString folder = normalised_path(chosen);
  last_folder_ = folder;
  _add_entries({folder});
  _save_cfg();
}

void SyncGUI::_add_file() {
  const QStringList chosen = options_.desktop.pick_files(
      root, qs("选择照片"), _picker_start(), photo_filter(chk_all_formats->isChecked()));
  if (chosen.isEmpty()) return;
  QStringList photos;
  for (const QString& file : chosen) photos << normalised_path(file);
  last_folder_ = QFileInfo(photos.front()).absolutePath();
  _add_entries(photos);
  _save_cfg();
}

void SyncGUI::_add_dropped(const QStringList& paths) {
  // The pickers' rules: folders, and files only when the photo picker
  // would offer them.
  QStringList accepted;
  for (const QString& dropped : paths) {
    const QString path = normalised_path(dropped);
    const QFileInfo info(path);
    if (info.isDir() || (info.isFile() && is_photo_name(path, chk_all_formats->isChecked()))) {
      accepted << path;
    } else {
      gui_log("[添加] 已忽略（不是文件夹或支持的照片）：" + path.toStdString());
    }
  }
  if (accepted.isEmpty()) return;
  _add_entries(accepted);
  _save_cfg();
}

void SyncGUI::_del_dir() {
  std::vector<int> rows;
  for (const QListWidgetItem* item : lb_dirs->selectedItems()) rows.push_back(lb_dirs->row(item));
  std::sort(rows.rbegin(), rows.rend());
  for (const int row : rows) delete lb_dirs->takeItem(row);
  _save_cfg();
}

void SyncGUI::_set_prog(std::optional<long> done, std::optional<long> total,
                        const std::optional<std::string>& text) {
  var_prog->setText(text ? qs(*text) : QString());
  double value = 0;
  if (total && *total > 0) value = 1000.0 * static_cast<double>(done.value_or(0)) / *total;
  // The bar ignores a value outside its range; clamping keeps a report
  // beyond the total from freezing it.
  bar->setValue(static_cast<int>(std::clamp(value, 0.0, double{BAR_MAXIMUM})));
}

void SyncGUI::_append_log(const std::string& line) {
  const std::string tag = log_tag(line);
  QTextCharFormat format;
  if (tag == "err") format.setForeground(QColor(ERR_COLOUR));
  if (tag == "ok") format.setForeground(QColor(OK_COLOUR));
  QTextCursor cursor(log_text->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(qs(line) + QLatin1Char('\n'), format);
  QScrollBar* scroll = log_text->verticalScrollBar();
  scroll->setValue(scroll->maximum());
}

void SyncGUI::_drain() {
  std::optional<Account> accepted;
  {
    std::lock_guard lock(accepted_mutex_);
    accepted.swap(accepted_login_);
  }
  if (accepted) _remember_password(accepted->first, accepted->second);
  while (std::optional<LogItem> item = log_q.get_nowait()) {
    if (item->kind == "log") {
      _append_log(item->line);
    } else if (item->kind == "prog") {
      // A real run reports progress only after the service accepted its
      // login.
      if (pending_account_) _remember_password(pending_account_->first, pending_account_->second);
      pending_account_.reset();
      _set_prog(item->done, item->total, item->text);
    }
  }
}

void SyncGUI::_pump() {
  _drain();
  QTimer::singleShot(PUMP_MS, this, [this] { _pump(); });
}

}  // namespace tarvimo::gui
