// One window per user and settings file: the first window listens on a
// local socket (a Unix socket, a named pipe on Windows) whose name holds
// the user and a hash of its config.json; a second start reaches it and
// ends, instead of opening a window that then finds the progress file
// locked. Window's thread only.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>

class QLocalServer;

namespace tarvimo::gui {

// The socket's name for the current user and `config_path`.
QString instance_name(const std::filesystem::path& config_path);

// What a second start asks of the first window.
enum class SecondStart { kShow, kStayHidden };

// Whether a window already listens under `name`; when one does, it is
// told `request`. Waits at most `timeout_ms` for the running window.
bool reach_running_window(const QString& name, SecondStart request, int timeout_ms = 2000);

class InstanceServer : public QObject {
 public:
  // `on_show` runs on the window's thread for each second start that
  // asks for the window.
  explicit InstanceServer(std::function<void()> on_show);
  ~InstanceServer() override;

  // Listens under `name`, taking over a socket that a crashed window left
  // behind (call after reach_running_window found none). False when the
  // name cannot be had; the window then runs without it.
  bool listen(const QString& name);

 private:
  void _read_request();

  std::function<void()> on_show_;
  QLocalServer* server_;
};

}  // namespace tarvimo::gui
