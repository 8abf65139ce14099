/*
 * Derives a socket name from user and settings path; a start first tries to connect to it and, if
 * nobody answers, listens on it. A request is one text line, and the listening side runs its
 * handler for "show" alone, then closes the connection. Both starts must derive the same name to
 * meet.
 */
#include "tarvimo_gui/single_instance.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo::gui {
namespace {

constexpr char SHOW_REQUEST[] = "show\n";
constexpr char STAY_REQUEST[] = "stay\n";

QString user_name() {
  for (const char* variable : {"USER", "USERNAME", "LOGNAME"}) {
    if (const auto value = platform::environment_variable(variable); value && !value->empty()) {
      return QString::fromStdString(*value);
    }
  }
  return QStringLiteral("user");
}

}  // namespace

QString instance_name(const std::filesystem::path& config_path) {
  std::error_code ec;
  // Made absolute so that "config.json" and its full path give one name, while the same relative
  // path in two folders gives two. On an error the path is hashed as given.
  const std::filesystem::path absolute = std::filesystem::absolute(config_path, ec);
  const QByteArray hash =
      QCryptographicHash::hash(QByteArray::fromStdString(path_to_utf8(ec ? config_path : absolute)),
                               QCryptographicHash::Sha1)
          .toHex()
          .left(12);
  // A user name may hold characters that a socket's name may not.
  const QByteArray user =
      QCryptographicHash::hash(user_name().toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
  return QStringLiteral("tarvimo-sync-%1-%2")
      .arg(QString::fromLatin1(user), QString::fromLatin1(hash));
}

bool reach_running_window(const QString& name, SecondStart request, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(name);
  // From here on the result is true, whatever becomes of the write.
  if (!socket.waitForConnected(timeout_ms)) return false;
  socket.write(request == SecondStart::kShow ? SHOW_REQUEST : STAY_REQUEST);
  socket.waitForBytesWritten(timeout_ms);
  socket.disconnectFromServer();
  // Lets buffered bytes leave before the socket is destroyed on return.
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeout_ms);
  return true;
}

InstanceServer::InstanceServer(std::function<void()> on_show)
    : on_show_(std::move(on_show)), server_(new QLocalServer(this)) {
  // Only the user who started the window may reach it.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] { _read_request(); });
}

InstanceServer::~InstanceServer() { server_->close(); }

bool InstanceServer::listen(const QString& name) {
  if (server_->listen(name)) return true;
  // Other errors would not go away by removing the socket, so they end the attempt.
  if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
  // Nobody answered on it, so the socket is a crashed window's.
  QLocalServer::removeServer(name);
  return server_->listen(name);
}

void InstanceServer::_read_request() {
  // One signal may stand for several waiting connections, so the loop takes them all.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // The line may arrive in pieces; a later readyRead tries again until the newline is there.
      if (!socket->canReadLine()) return;
      const QByteArray request = socket->readLine();
      if (request == SHOW_REQUEST && on_show_) on_show_();
      socket->disconnectFromServer();
    });
  }
}

}  // namespace tarvimo::gui
