// The main window's widgets and where they stand: the account, the folder
// list, the recognition mode, the automatic sync's row, the run buttons,
// the progress display and the log, sized to fit a laptop's screen.
#include <QButtonGroup>
#include <QCheckBox>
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
#include <QVBoxLayout>
#include <algorithm>

#include "tarvimo_gui/sync_gui.h"
#include "tarvimo_gui/ui_style.h"
#include "tarvimo_sync/version.h"

namespace tarvimo::gui {
namespace {

constexpr int DEFAULT_WIDTH = 1040;
constexpr int DEFAULT_HEIGHT = 800;
// Room for the title bar and borders, which are unknown until the window
// is shown.
constexpr int FRAME_ALLOWANCE_WIDTH = 16;
constexpr int FRAME_ALLOWANCE_HEIGHT = 40;

constexpr const char* AUTO_SYNC_TEXT = "自动同步（有新照片时自动上传）";
constexpr const char* AUTOSTART_TEXT = "登录系统时自动启动";
constexpr const char* EXCLUDE_LABEL = "不同步的文件：";
constexpr const char* EXCLUDE_HINT = "如 **/临时/**，多个用 ; 隔开";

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

}  // namespace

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

  // The automatic sync's checkboxes share the footer's line.
  column->addWidget(_watch_row());

  root->setCentralWidget(central);
}

QWidget* SyncGUI::_progress_row() {
  // The label above the bar, as two rows that stand closer together than
  // the others, so that both fit a small screen.
  auto* rows = new QWidget;
  auto* layout = new QVBoxLayout(rows);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* labels = new QWidget;
  QHBoxLayout* line = row_layout(labels);
  var_prog = new QLabel(qs("准备就绪"));
  var_prog->setFont(ui_font(12));
  var_prog->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  line->addWidget(var_prog, 1);
  // The automatic sync's status shares the progress label's line.
  var_watch = new QLabel;
  var_watch->setFont(ui_font(12));
  var_watch->setStyleSheet("color: #555;");
  var_watch->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  line->addWidget(var_watch);
  layout->addWidget(labels);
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
  row->addSpacing(16);
  auto* exclude_label = new QLabel(qs(EXCLUDE_LABEL));
  exclude_label->setFont(font);
  row->addWidget(exclude_label);
  var_exclude = new QLineEdit;
  var_exclude->setFont(font);
  var_exclude->setPlaceholderText(qs(EXCLUDE_HINT));
  var_exclude->setMinimumWidth(chars_wide(font, 12));
  row->addWidget(var_exclude, 1);
  connect(var_exclude, &QLineEdit::editingFinished, this, [this] { _exclude_edited(); });
  row->addSpacing(16);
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

QWidget* SyncGUI::_watch_row() {
  auto* cells = new QWidget;
  QHBoxLayout* row = row_layout(cells);
  const QFont font = ui_font(12);
  chk_auto_sync = new QCheckBox(qs(AUTO_SYNC_TEXT));
  chk_auto_sync->setFont(font);
  row->addWidget(chk_auto_sync);
  row->addSpacing(16);
  chk_autostart = new QCheckBox(qs(AUTOSTART_TEXT));
  chk_autostart->setFont(font);
  row->addWidget(chk_autostart);
  row->addStretch(1);
  auto* footer = new QLabel(
      qs(std::string("引擎 v") + VERSION + " ｜ 原片不会上传/移动/删除，只传缩略图与拍摄信息"));
  footer->setFont(font);
  footer->setStyleSheet("color: #888;");
  row->addWidget(footer);
  connect(chk_auto_sync, &QCheckBox::toggled, this, [this](bool on) { _auto_sync_toggled(on); });
  connect(chk_autostart, &QCheckBox::toggled, this, [this](bool on) { _autostart_toggled(on); });
  return cells;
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

}  // namespace tarvimo::gui
