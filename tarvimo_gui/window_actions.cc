// The handlers behind the window's account and run buttons: login test,
// register dialog, start of a rehearsal or run with its worker and finish
// handler, stop, and the member page.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "tarvimo_gui/failed_photos.h"
#include "tarvimo_gui/sync_gui.h"
#include "tarvimo_gui/ui_style.h"
#include "tarvimo_sync/archive/archive_client.h"
#include "tarvimo_sync/progress_file.h"
#include "tarvimo_sync/syncer.h"

namespace tarvimo::gui {
namespace {

const std::string BANNER(50, '=');

// The window has no command line to point at.
constexpr const char* DRY_RUN_HINT = "（演练模式，没有真的上传。点「▶ 开始同步」即可正式同步）";
constexpr const char* CLOSE_QUESTION =
    "同步还在进行中。现在退出，正在上传的照片传完后任务就会停止，"
    "下次点「▶ 开始同步」会从已完成的照片继续。\n确定要退出吗？";

// A member of the service's user map as the login-test line shows it.
std::string member_text(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

std::string login_test_line(const Json& user, const std::string& typed_name) {
  std::string name = member_text(user, "nickname");
  if (name.empty()) name = member_text(user, "username");
  // A map without either name still names the account that was tested.
  if (name.empty()) name = typed_name;
  return "[登录测试] 成功：" + name + "（id=" + member_text(user, "id") + "）";
}

// The service's reason for refusing a registration.
std::string refusal_text(const Json& reply) {
  const std::string error = reply.is_object() ? member_text(reply, "error") : "";
  return error.empty() ? "未知错误" : error;
}

QLineEdit* dialog_entry(QGridLayout* grid, int row, const char* label) {
  auto* text = new QLabel(qs(label));
  text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  text->setContentsMargins(10, 6, 10, 6);
  grid->addWidget(text, row, 0, Qt::AlignRight);
  auto* entry = new QLineEdit;
  entry->setFixedWidth(chars_wide(entry->font(), 22));
  grid->addWidget(entry, row, 1);
  return entry;
}

}  // namespace

void SyncGUI::_message(QWidget* parent, BoxKind kind, const char* title, const QString& text) {
  options_.desktop.message(parent, kind, qs(title), text);
}

void SyncGUI::_test_login() {
  if (running) return;
  const std::string username = var_user->text().toStdString();
  const std::string password = var_pass->text().toStdString();
  if (username.empty() || password.empty()) {
    _message(root, BoxKind::kWarning, "提示", qs("请先填用户名和密码"));
    return;
  }
  _join_login_tests(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, api = options_.api, username, password, ended] {
    try {
      TarvimoClient client(api);
      gui_log(login_test_line(client.login(username, password), username));
      // The store is the window's: the pump takes the account there.
      std::lock_guard lock(accepted_mutex_);
      accepted_login_ = Account{username, password};
    } catch (const std::exception& e) {
      gui_log(std::string("[登录测试] 失败：") + e.what());
    }
    *ended = true;
  });
  login_tests_.push_back({std::move(thread), std::move(ended)});
}

void SyncGUI::_join_login_tests(bool all) {
  std::erase_if(login_tests_, [all](LoginTest& test) {
    if (!all && !*test.ended) return false;
    test.thread.join();
    return true;
  });
}

void SyncGUI::_register() {
  if (running) return;
  auto* dialog = new QDialog(root);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(REGISTER_DIALOG);
  dialog->setWindowTitle(qs("注册Tarvimo账号"));
  dialog->setFixedSize(320, 180);
  dialog->setModal(false);

  auto* grid = new QGridLayout(dialog);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  QLineEdit* user = dialog_entry(grid, 0, "用户名");
  QLineEdit* pass = dialog_entry(grid, 1, "密码");
  mask_with_stars(pass);
  QLineEdit* nickname = dialog_entry(grid, 2, "昵称");
  user->setObjectName("register_user");
  pass->setObjectName("register_pass");
  nickname->setObjectName("register_nickname");

  auto* submit = new QPushButton(qs("注册"));
  submit->setObjectName("register_submit");
  submit->setFont(ui_font(12));
  auto* cell = new QWidget;
  auto* cell_layout = new QVBoxLayout(cell);
  cell_layout->setContentsMargins(0, 10, 0, 10);
  cell_layout->addWidget(submit, 0, Qt::AlignHCenter);
  grid->addWidget(cell, 3, 0, 1, 2);

  connect(submit, &QPushButton::clicked, this, [this, dialog, user, pass, nickname] {
    const std::string name = user->text().trimmed().toStdString();
    const std::string password = pass->text().trimmed().toStdString();
    if (name.empty() || password.empty()) {
      _message(dialog, BoxKind::kWarning, "提示", qs("用户名和密码必填"));
      return;
    }
    Json reply;
    try {
      // On the window's thread: the window waits for the reply.
      TarvimoClient client(options_.api);
      reply = client.register_user(name, password, nickname->text().trimmed().toStdString());
    } catch (const ConnectionError& e) {
      // The login's wording, not the transport's English.
      _message(dialog, BoxKind::kCritical, "注册失败",
               qs(std::string("连不上Tarvimo服务器：") + e.what() + "\n请检查网络，或确认地址 " +
                  options_.api + " 正确"));
      return;
    } catch (const std::exception& e) {
      _message(dialog, BoxKind::kCritical, "注册失败", qs(e.what()));
      return;
    }
    const Json* ok = reply.is_object() && reply.contains("ok") ? &reply["ok"] : nullptr;
    if (!is_truthy(ok)) {
      _message(dialog, BoxKind::kCritical, "注册失败", qs(refusal_text(reply)));
      return;
    }
    var_user->setText(qs(name));
    var_pass->setText(qs(password));
    _save_cfg();
    _remember_password(name, password);
    gui_log("[注册] 成功，已自动填入账号：" + name);
    _message(dialog, BoxKind::kInformation, "注册成功",
             qs("账号 " + name + " 已创建，点「开始同步」即可。"));
    dialog->close();
  });
  dialog->show();
}

RunSettings SyncGUI::_run_settings(bool dry) {
  RunSettings settings;
  settings.api = options_.api;
  settings.dirs = _dirs();
  settings.username = var_user->text().toStdString();
  settings.password = var_pass->text().toStdString();
  settings.classify = var_mode;
  settings.id_mode = "content";
  settings.batch = 8;
  settings.workers = 4;
  settings.dry_run = dry;
  settings.force = false;
  settings.formats = chk_all_formats->isChecked() ? "all" : "standard";
  settings.state_file = options_.state_file;
  settings.dry_run_hint = DRY_RUN_HINT;
  settings.exclude = _exclude();
  settings.progress_cb = [this](long done, long total, const std::string& text) {
    progress(done, total, text);
  };
  settings.activity_cb = [this](const RunActivity& activity) {
    log_q.put(LogItem::activity(activity));
  };
  return settings;
}

void SyncGUI::_start(bool dry) {
  // A held Syncer means the last task's finish handler is still on its way;
  // its buttons are still disabled, so a user never gets here then.
  if (running || syncer_) return;
  if (lb_dirs->count() == 0) {
    _message(root, BoxKind::kWarning, "提示", qs("请先添加要同步的照片目录或文件"));
    return;
  }
  if (!dry && (var_user->text().isEmpty() || var_pass->text().isEmpty())) {
    _message(root, BoxKind::kWarning, "提示", qs("请先填写Tarvimo用户名和密码（或点「注册」）"));
    return;
  }
  RunSettings settings = _run_settings(dry);
  _save_cfg();
  _mark_missing();
  pending_account_.reset();
  if (!dry) pending_account_ = Account{settings.username, settings.password};
  outcome_ = {};
  btn_failed->setVisible(false);
  last_task_ = {settings.dirs, {}, dry};

  running = true;
  for (QPushButton* button : {btn_run, btn_dry, btn_login}) button->setEnabled(false);
  gui_log(BANNER);
  gui_log(dry ? "  演练模式：只分析不上传" : "  开始同步到Tarvimo");

  try {
    syncer_ = std::make_unique<Syncer>(std::move(settings));
  } catch (const std::exception& e) {
    gui_log(std::string("出错了：") + e.what());
    running = false;
    outcome_.failed = true;
    _on_finish();
    return;
  }
  last_task_.state_path = syncer_->state_path();
  worker = std::thread([this, syncer = syncer_.get()] { _work(syncer); });
}

void SyncGUI::_work(Syncer* syncer) {
  try {
    outcome_.stats = syncer->run();
  } catch (const RunInterrupted&) {
    // Only closing the window interrupts a run; nobody is left to read a
    // line about it.
    outcome_.failed = true;
  } catch (const Error& e) {
    gui_log(std::string("出错了：") + e.what());
    // The automatic sync must not try the same account again and again.
    outcome_.login_refused = e.kind() == "LoginError";
    outcome_.failed = true;
  } catch (const std::exception& e) {
    gui_log(std::string("出错了：") + e.what());
    outcome_.failed = true;
  }
  running = false;
  QMetaObject::invokeMethod(this, "_on_finish", Qt::QueuedConnection);
}

void SyncGUI::_on_finish() {
  for (QPushButton* button : {btn_run, btn_dry, btn_login}) button->setEnabled(true);
  // The worker posted this handler as its last step, so joining it does not
  // wait for a run.
  if (worker.joinable()) worker.join();
  // The run's last progress reports first: one may show that its login
  // was accepted.
  _drain();
  const bool failed = outcome_.failed;
  // A real run that ended without an error got past its login.
  if (!failed && pending_account_) {
    _remember_password(pending_account_->first, pending_account_->second);
  }
  pending_account_.reset();
  if (outcome_.stats.failed > 0) {
    gui_log("  有 " + std::to_string(outcome_.stats.failed) +
            " 张照片失败，点「查看失败的照片」可以看到每一张和原因。");
    btn_failed->setVisible(true);
  }
  gui_log(BANNER);
  // A check mark would tell the user that a failed task went well.
  gui_log(failed ? "  ❌ 本次任务结束（出错），请看上面的说明。"
                 : "  ✅ 本次任务结束。打开 " + options_.member_page + " 查看。");
  // Every progress report the run queued is applied now, so that none can
  // come after the reset below.
  _drain();
  _set_prog(0, 0, "就绪");
  syncer_.reset();
  _mark_missing();
  _after_task();
}

void SyncGUI::_stop() {
  if (!running) return;
  gui_log("（停止请求已发出，任务将在当前批次结束后中止）");
  syncer_->request_stop();
  _message(root, BoxKind::kInformation, "提示",
           qs("引擎支持断点续传——再次点「开始同步」会从已完成的照片继续，不会重复上传。"));
}

void SyncGUI::_open_web() { options_.desktop.open_url(QUrl(qs(options_.member_page))); }

void SyncGUI::_show_failed() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::vector<FailedPhoto> failed =
      failed_photos(last_task_.dirs, load_state(last_task_.state_path).items, last_task_.dry);
  QApplication::restoreOverrideCursor();

  auto* dialog = new QDialog(root);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(FAILED_DIALOG);
  dialog->setWindowTitle(qs("失败的照片"));
  auto* layout = new QVBoxLayout(dialog);
  auto* heading = new QLabel(failed.empty() ? qs("没有找到失败的照片（可能已被移动或改动）。")
                                            : qs("共 %1 张照片失败：").arg(failed.size()));
  heading->setFont(ui_font(12));
  layout->addWidget(heading);
  auto* list = new QPlainTextEdit;
  list->setObjectName("failed_photos_list");
  list->setReadOnly(true);
  list->setFont(ui_font(11));
  for (const FailedPhoto& photo : failed) {
    list->appendPlainText(qs(photo.path + "\n    原因：" + photo.reason));
  }
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  layout->addWidget(buttons);
  dialog->resize(root->width() * 3 / 4, root->height() * 2 / 3);
  dialog->show();
}

bool SyncGUI::_may_close() {
  if (!running) return true;
  return options_.desktop.confirm(root, qs("确认退出"), qs(CLOSE_QUESTION));
}

void SyncGUI::_on_close() {
  if (running && syncer_) syncer_->interrupt();
  if (worker.joinable()) worker.join();
}

}  // namespace tarvimo::gui
