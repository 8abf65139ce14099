#include "tarvimo_gui/sync_gui.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tarvimo_gui/ui_style.h"
#include "tarvimo_sync/app_dir.h"
#include "tarvimo_sync/json_style.h"
#include "tarvimo_sync/log.h"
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

// The four recognition modes with their radio texts, in display order.
constexpr const char* ALL_FORMATS_TEXT = "同时同步 HEIC/AVIF/JXL 照片";

// The photo picker's filter: the extensions that the scan takes.
QString photo_filter(bool all_formats) {
  QString patterns;
  auto add = [&patterns](const char* extension) {
    patterns += (patterns.isEmpty() ? "*" : " *") + QString::fromUtf8(extension);
  };
  for (const char* extension : IMG_EXTS) add(extension);
  if (all_formats) {
    for (const char* extension : ALL_FORMATS_EXTS) add(extension);
  }
  return QString::fromUtf8("图片 (") + patterns + ")";
}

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
  inner->setContentsMargins(inner_margin, inner_margin, inner_margin, inner_margin);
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

std::string log_tag(std::string_view line) {
  for (const char* word : {"失败", "出错", "Error"}) {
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
  root->resize(1040, 800);
  root->installEventFilter(this);
  set_log_sink([this](const std::string& line) { gui_log(line); });
  _build_layout();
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
  if (watched == root && event->type() == QEvent::Close) _on_close();
  return false;
}

void SyncGUI::_build_layout() {
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  // Every row stands 10 from the sides and 4 above and below it.
  column->setContentsMargins(10, 4, 10, 4);
  column->setSpacing(8);
  column->addWidget(_account_frame());
  column->addWidget(_dirs_frame());
  column->addWidget(_mode_frame());
  column->addWidget(_action_row());

  var_prog = new QLabel(qs("准备就绪"));
  var_prog->setFont(ui_font(12));
  var_prog->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addWidget(var_prog);

  bar = new QProgressBar;
  bar->setRange(0, BAR_MAXIMUM);
  bar->setValue(0);
  bar->setTextVisible(false);
  column->addWidget(bar);

  column->addWidget(_log_frame(), 1);

  auto* footer = new QLabel(
      qs(std::string("引擎 v") + VERSION + " ｜ 原片不会上传/移动/删除，只传缩略图与拍摄信息"));
  footer->setFont(ui_font(12));
  footer->setStyleSheet("color: #888;");
  column->addWidget(footer);

  root->setCentralWidget(central);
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
  connect(btn_register, &QPushButton::clicked, this, [this] { _register(); });
  frame->layout()->addWidget(cells);
  return frame;
}

QWidget* SyncGUI::_dirs_frame() {
  QGroupBox* frame = labelled_frame("要同步的照片目录（可添加多个）", 8);
  const QFont font = ui_font(12);

  lb_dirs = new QListWidget;
  lb_dirs->setFont(font);
  lb_dirs->setSelectionMode(QAbstractItemView::SingleSelection);
  lb_dirs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lb_dirs->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Five lines high: measured on a probe line, since entries are taller
  // than the font's line spacing.
  lb_dirs->addItem(QStringLiteral("0"));
  const int line = lb_dirs->sizeHintForRow(0);
  lb_dirs->clear();
  lb_dirs->setFixedHeight(5 * line + 2 * lb_dirs->frameWidth());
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
  frame->layout()->addWidget(buttons);
  return frame;
}

QWidget* SyncGUI::_mode_frame() {
  QGroupBox* frame = labelled_frame("识别方式", 8);
  mode_group_ = new QButtonGroup(frame);
  for (const auto& [value, text] : MODES) {
    auto* radio = new QRadioButton(qs(text));
    radio->setFont(ui_font(12));
    mode_group_->addButton(radio);
    frame->layout()->addWidget(radio);
    frame->layout()->setAlignment(radio, Qt::AlignLeft);
    mode_buttons.emplace_back(value, radio);
    connect(radio, &QRadioButton::toggled, this, [this, value = std::string(value)](bool on) {
      if (on) var_mode = value;
    });
  }
  set_mode(var_mode);
  chk_all_formats = new QCheckBox(qs(ALL_FORMATS_TEXT));
  chk_all_formats->setFont(ui_font(12));
  frame->layout()->addWidget(chk_all_formats);
  frame->layout()->setAlignment(chk_all_formats, Qt::AlignLeft);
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
  btn_web = button("打开Tarvimo网页", [this] { _open_web(); });
  btn_clear = button("清空日志", [this] { log_text->clear(); });
  row->addWidget(btn_dry);
  row->addSpacing(8);
  row->addWidget(btn_run);
  row->addSpacing(8);
  row->addWidget(btn_stop);
  row->addStretch(1);
  row->addSpacing(8);
  row->addWidget(btn_web);
  row->addSpacing(8);
  row->addWidget(btn_clear);
  return actions;
}

QWidget* SyncGUI::_log_frame() {
  QGroupBox* frame = labelled_frame("运行日志", 4);
  log_text = new QPlainTextEdit;
  log_text->setFont(ui_font(11));
  log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Sixteen lines is what the view asks for; the window's fixed size
  // decides what it gets.
  log_text->setMinimumHeight(4 * QFontMetrics(log_text->font()).lineSpacing());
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
  for (int i = 0; i < lb_dirs->count(); ++i) dirs.push_back(lb_dirs->item(i)->text().toStdString());
  return dirs;
}

void SyncGUI::_load_cfg() {
  // One guarded step: the first failure ends the load silently and what was
  // already applied stays.
  try {
    std::ifstream in(options_.config_path, std::ios::binary);
    if (!in) return;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Json cfg = parse_json(bytes);
    if (!cfg.is_object()) return;

    const std::string username = text_member(cfg, "username").value_or("");
    var_user->setText(qs(username));

    if (const auto password = text_member(cfg, "password")) {
      var_pass->setText(qs(*password));
    } else if (!username.empty()) {
      var_pass->setText(qs(options_.store->read(username).value_or("")));
    }

    set_mode(text_member(cfg, "classify").value_or("auto"));
    chk_all_formats->setChecked(text_member(cfg, "formats") == "all");

    Json dirs = cfg.value("dirs", Json::array());
    // A single path written as text, as the command line's config file
    // allows it, is a list of one.
    if (dirs.is_string()) dirs = Json::array({dirs});
    if (!dirs.is_array()) return;
    for (const Json& dir : dirs) {
      const std::string path = dir.get<std::string>();
      std::error_code ec;
      if (fs::exists(path_from_utf8(path), ec)) lb_dirs->addItem(qs(path));
    }
  } catch (const std::exception&) {
    // A missing or broken config.json is a first start: no message.
  }
}

void SyncGUI::_save_cfg() {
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
    fs::path temporary = options_.config_path;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      const std::string text = dump_indented(cfg);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) throw std::runtime_error("write failed");
    }
    fs::rename(temporary, options_.config_path);
  } catch (const std::exception&) {
  }

  const std::string username = var_user->text().toStdString();
  const std::string password = var_pass->text().toStdString();
  // An empty field stores nothing: a store that was locked at load left the
  // field empty, and saving that would lose the remembered password.
  if (!username.empty() && !password.empty()) options_.store->write(username, password);
}

void SyncGUI::_add_path(const QString& path) {
  if (!lb_dirs->findItems(path, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) return;
  lb_dirs->addItem(path);
}

void SyncGUI::_add_dir() {
  const QString chosen = options_.desktop.pick_folder(root, qs("选择照片文件夹"));
  if (chosen.isEmpty()) return;
  _add_path(QDir::toNativeSeparators(QDir::cleanPath(chosen)));
  _save_cfg();
}

void SyncGUI::_add_file() {
  const QStringList chosen =
      options_.desktop.pick_files(root, qs("选择照片"), photo_filter(chk_all_formats->isChecked()));
  if (chosen.isEmpty()) return;
  for (const QString& file : chosen) _add_path(QDir::toNativeSeparators(QDir::cleanPath(file)));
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
  while (std::optional<LogItem> item = log_q.get_nowait()) {
    if (item->kind == "log") {
      _append_log(item->line);
    } else if (item->kind == "prog") {
      _set_prog(item->done, item->total, item->text);
    }
  }
}

void SyncGUI::_pump() {
  _drain();
  QTimer::singleShot(PUMP_MS, this, [this] { _pump(); });
}

}  // namespace tarvimo::gui
