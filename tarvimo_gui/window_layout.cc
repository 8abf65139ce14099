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

void fit_to_screen(QMainWindow* root) {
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

QWidget* account_frame(SyncGUI& gui) {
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
  gui.var_user = entry();
  label("密码");
  gui.var_pass = entry();
  mask_with_stars(gui.var_pass);

  gui.btn_login = new QPushButton(qs("登录测试"));
  gui.btn_login->setFont(font);
  row->addSpacing(6);
  row->addWidget(gui.btn_login);
  row->addSpacing(6);
  gui.btn_register = new QPushButton(qs("还没有账号？注册"));
  gui.btn_register->setFont(font);
  row->addWidget(gui.btn_register);
  row->addStretch(1);

  QObject::connect(gui.btn_login, &QPushButton::clicked, &gui, [&gui] { gui._test_login(); });
  // Enter in the password field tests the login, as the button would.
  QObject::connect(gui.var_pass, &QLineEdit::returnPressed, &gui, [&gui] {
    if (gui.btn_login->isEnabled()) gui._test_login();
  });
  QObject::connect(gui.btn_register, &QPushButton::clicked, &gui, [&gui] { gui._register(); });
  frame->layout()->addWidget(cells);
  return frame;
}

QWidget* dirs_frame(SyncGUI& gui) {
  QGroupBox* frame = labelled_frame("要同步的照片目录（可添加多个）", 8);
  const QFont font = ui_font(12);

  gui.lb_dirs = new FolderList;
  gui.lb_dirs->setFont(font);
  gui.lb_dirs->on_drop = [&gui](const QStringList& paths) { gui._add_dropped(paths); };
  frame->layout()->addWidget(gui.lb_dirs);

  auto* buttons = new QWidget;
  QHBoxLayout* row = row_layout(buttons);
  row->setContentsMargins(0, 4, 0, 0);
  auto button = [&](const char* text, auto handler) {
    auto* b = new QPushButton(qs(text));
    b->setFont(font);
    QObject::connect(b, &QPushButton::clicked, &gui, handler);
    return b;
  };
  row->addWidget(button("＋ 添加文件夹", [&gui] { gui._add_dir(); }));
  row->addSpacing(6);
  row->addWidget(button("－ 移除选中", [&gui] { gui._del_dir(); }));
  row->addSpacing(6);
  row->addWidget(button("＋ 添加单张照片", [&gui] { gui._add_file(); }));
  row->addSpacing(16);
  auto* exclude_label = new QLabel(qs(EXCLUDE_LABEL));
  exclude_label->setFont(font);
  row->addWidget(exclude_label);
  gui.var_exclude = new QLineEdit;
  gui.var_exclude->setFont(font);
  gui.var_exclude->setPlaceholderText(qs(EXCLUDE_HINT));
  gui.var_exclude->setMinimumWidth(chars_wide(font, 12));
  row->addWidget(gui.var_exclude, 1);
  QObject::connect(gui.var_exclude, &QLineEdit::editingFinished, &gui,
                   [&gui] { gui._exclude_edited(); });
  row->addSpacing(16);
  // Which photos the scan takes belongs with the folders; a line of its own
  // would cost the log a line on a laptop's screen.
  gui.chk_all_formats = new QCheckBox(qs(ALL_FORMATS_TEXT));
  gui.chk_all_formats->setFont(ui_font(12));
  row->addWidget(gui.chk_all_formats);
  frame->layout()->addWidget(buttons);
  return frame;
}

QWidget* watch_row(SyncGUI& gui) {
  auto* cells = new QWidget;
  QHBoxLayout* row = row_layout(cells);
  const QFont font = ui_font(12);
  gui.chk_auto_sync = new QCheckBox(qs(AUTO_SYNC_TEXT));
  gui.chk_auto_sync->setFont(font);
  row->addWidget(gui.chk_auto_sync);
  row->addSpacing(16);
  gui.chk_autostart = new QCheckBox(qs(AUTOSTART_TEXT));
  gui.chk_autostart->setFont(font);
  row->addWidget(gui.chk_autostart);
  row->addStretch(1);
  auto* footer = new QLabel(
      qs(std::string("引擎 v") + VERSION + " ｜ 原片不会上传/移动/删除，只传缩略图与拍摄信息"));
  footer->setFont(font);
  footer->setStyleSheet("color: #888;");
  row->addWidget(footer);
  QObject::connect(gui.chk_auto_sync, &QCheckBox::toggled, &gui,
                   [&gui](bool on) { gui._auto_sync_toggled(on); });
  QObject::connect(gui.chk_autostart, &QCheckBox::toggled, &gui,
                   [&gui](bool on) { gui._autostart_toggled(on); });
  return cells;
}

QWidget* action_row(SyncGUI& gui) {
  auto* actions = new QWidget;
  QHBoxLayout* row = row_layout(actions);
  const QFont font = ui_font(12);
  auto button = [&](const char* text, auto handler) {
    auto* b = new QPushButton(qs(text));
    b->setFont(font);
    QObject::connect(b, &QPushButton::clicked, &gui, handler);
    return b;
  };
  gui.btn_dry = button("先演练（只看不传）", [&gui] { gui._start(true); });
  gui.btn_run = button("▶ 开始同步", [&gui] { gui._start(false); });
  gui.btn_stop = button("停止", [&gui] { gui._stop(); });
  gui.btn_failed = button("查看失败的照片", [&gui] { gui._show_failed(); });
  gui.btn_failed->setVisible(false);
  gui.btn_web = button("打开Tarvimo网页", [&gui] { gui._open_web(); });
  gui.btn_clear = button("清空日志", [&gui] { gui.log_text->clear(); });
  row->addWidget(gui.btn_dry);
  row->addSpacing(8);
  row->addWidget(gui.btn_run);
  row->addSpacing(8);
  row->addWidget(gui.btn_stop);
  row->addSpacing(8);
  row->addWidget(gui.btn_failed);
  row->addStretch(1);
  row->addSpacing(8);
  row->addWidget(gui.btn_web);
  row->addSpacing(8);
  row->addWidget(gui.btn_clear);
  return actions;
}

QWidget* progress_row(SyncGUI& gui) {
  // The label above the gui.bar, as two rows that stand closer together than
  // the others, so that both fit a small screen.
  auto* rows = new QWidget;
  auto* layout = new QVBoxLayout(rows);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* labels = new QWidget;
  QHBoxLayout* line = row_layout(labels);
  gui.var_prog = new QLabel(qs("准备就绪"));
  gui.var_prog->setFont(ui_font(12));
  gui.var_prog->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  line->addWidget(gui.var_prog, 1);
  // The automatic sync's status shares the progress label's line.
  gui.var_watch = new QLabel;
  gui.var_watch->setFont(ui_font(12));
  gui.var_watch->setStyleSheet("color: #555;");
  gui.var_watch->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  line->addWidget(gui.var_watch);
  layout->addWidget(labels);
  gui.bar = new QProgressBar;
  gui.bar->setRange(0, BAR_MAXIMUM);
  gui.bar->setValue(0);
  gui.bar->setTextVisible(false);
  gui.bar->setFixedHeight(QFontMetrics(gui.var_prog->font()).height() * 2 / 3);
  layout->addWidget(gui.bar);
  return rows;
}

QWidget* log_frame(SyncGUI& gui) {
  QGroupBox* frame = labelled_frame("运行日志", 4);
  gui.log_text = new LogView;
  gui.log_text->setFont(ui_font(11));
  gui.log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  gui.log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  gui.log_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  frame->layout()->addWidget(gui.log_text);
  return frame;
}

}  // namespace

void SyncGUI::_build_layout() {
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  // Every row stands 10 from the sides; 4 above and below the window's
  // edges and between rows.
  column->setContentsMargins(10, 4, 10, 4);
  column->setSpacing(4);
  column->addWidget(account_frame(*this));
  column->addWidget(dirs_frame(*this));
  column->addWidget(_mode_frame());
  column->addWidget(action_row(*this));
  column->addWidget(progress_row(*this));
  // The log takes every pixel that the other rows leave.
  column->addWidget(log_frame(*this), 1);

  // The automatic sync's checkboxes share the footer's line.
  column->addWidget(watch_row(*this));

  root->setCentralWidget(central);
  fit_to_screen(root);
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
    QObject::connect(radio, &QRadioButton::toggled, this,
                     [this, value = std::string(value)](bool on) {
                       if (on) var_mode = value;
                     });
  }
  frame->layout()->addWidget(cells);
  set_mode(var_mode);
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
