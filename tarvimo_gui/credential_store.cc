#include "tarvimo_gui/credential_store.h"

#include <functional>

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QTimer>

namespace tarvimo::gui {
namespace {

// Starts `job` and waits until it finishes or the time-out passes. The job
// deletes itself when it finishes; after a time-out it may still finish
// later, and the connection to the loop is gone by then.
void run_job(QKeychain::Job* job, int timeout_ms,
             const std::function<void(QKeychain::Job*)>& on_done) {
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
    on_done(done);
    loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  job->start();
  // Without user input, so that no handler of the window runs in between.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

std::optional<std::string> KeychainStore::read(const std::string& username) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromUtf8(SERVICE_LABEL));
  job->setKey(QString::fromStdString(username));
  std::optional<std::string> password;
  run_job(job, timeout_ms_, [&](QKeychain::Job* done) {
    if (done->error() != QKeychain::NoError) return;
    password = static_cast<QKeychain::ReadPasswordJob*>(done)->textData().toStdString();
  });
  return password;
}

bool KeychainStore::write(const std::string& username, const std::string& password) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromUtf8(SERVICE_LABEL));
  job->setKey(QString::fromStdString(username));
  job->setTextData(QString::fromStdString(password));
  bool ok = false;
  run_job(job, timeout_ms_,
          [&](QKeychain::Job* done) { ok = done->error() == QKeychain::NoError; });
  return ok;
}

}  // namespace tarvimo::gui
