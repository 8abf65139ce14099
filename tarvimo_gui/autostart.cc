#include "tarvimo_gui/autostart.h"

#include <QDir>
#include <QSettings>
#include <system_error>

#include "tarvimo_sync/errors.h"
#include "tarvimo_sync/os_files.h"
#include "tarvimo_sync/paths.h"
#include "tarvimo_sync/platform/system.h"

namespace tarvimo::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* ENTRY_NAME = "Tarvimo 照片同步器";
constexpr const char* ENTRY_COMMENT = "登录后在后台自动同步新照片";
constexpr const char* WRITE_FAILED = "无法写入开机自动启动的设置：";
constexpr const char* REMOVE_FAILED = "无法取消开机自动启动：";
// The Run key's value name.
constexpr const char* RUN_VALUE = "Tarvimo Sync";

#ifdef _WIN32
constexpr bool REGISTRY = true;
#else
constexpr bool REGISTRY = false;
#endif

// One argument of Exec: in double quotes, with the four characters that
// the format reserves inside them escaped by a backslash, and "%" doubled
// because it opens a field code. The backslashes are doubled once more
// since the whole value is a string of the entry file.
std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\";
    if (c == '%') quoted += "%";
    quoted += c;
  }
  quoted += "\"";
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += "\\";
    escaped += c;
  }
  return escaped;
}

QString default_place() {
  if (REGISTRY) {
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  }
  const std::optional<std::string> config_home = platform::environment_variable("XDG_CONFIG_HOME");
  // The format says a relative value is to be ignored.
  if (config_home && !config_home->empty() && path_from_utf8(*config_home).is_absolute()) {
    return QString::fromStdString(*config_home) + QStringLiteral("/autostart");
  }
  return QDir::homePath() + QStringLiteral("/.config/autostart");
}

fs::path entry_file(const QString& place, const std::string& app_id) {
  return path_from_utf8(place.toStdString()) / path_from_utf8(app_id + ".desktop");
}

// The Run key's command: the program in quotes, as Windows splits it.
QString run_command(const QString& program) {
  return QStringLiteral("\"") + QDir::toNativeSeparators(program) + QStringLiteral("\" ") +
         QString::fromLatin1(BACKGROUND_OPTION);
}

}  // namespace

std::string autostart_entry_text(const QString& program) {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + ENTRY_NAME + "\n" +
         "Comment=" + ENTRY_COMMENT + "\n" + "Exec=" + exec_argument(program.toStdString()) + " " +
         BACKGROUND_OPTION + "\n" + "Terminal=false\n" + "X-GNOME-Autostart-enabled=true\n";
}

Autostart Autostart::for_user(const std::string& app_id, const QString& program) {
  return Autostart(app_id, program, default_place());
}

Autostart::Autostart(const std::string& app_id, QString program, QString place)
    : app_id_(app_id), program_(std::move(program)), place_(std::move(place)) {}

QString Autostart::location() const {
  if (REGISTRY) return place_ + QStringLiteral("\\") + QString::fromLatin1(RUN_VALUE);
  return QString::fromStdString(path_to_utf8(entry_file(place_, app_id_)));
}

bool Autostart::enabled() const {
  if (REGISTRY) return QSettings(place_, QSettings::NativeFormat).contains(RUN_VALUE);
  std::error_code ec;
  return fs::exists(entry_file(place_, app_id_), ec);
}

void Autostart::enable() const {
  if (REGISTRY) {
    QSettings run(place_, QSettings::NativeFormat);
    run.setValue(RUN_VALUE, run_command(program_));
    run.sync();
    if (run.status() != QSettings::NoError)
      throw Error(std::string(WRITE_FAILED) + "注册表拒绝写入");
    return;
  }
  const fs::path file = entry_file(place_, app_id_);
  try {
    fs::create_directories(file.parent_path());
    TemporaryFile temporary(file);
    temporary.write(autostart_entry_text(program_));
    temporary.replace_target();
  } catch (const std::exception&) {
    // The file system's own description would be English.
    throw Error(WRITE_FAILED + path_to_utf8(file), "OSError");
  }
}

void Autostart::disable() const {
  if (REGISTRY) {
    QSettings run(place_, QSettings::NativeFormat);
    run.remove(RUN_VALUE);
    run.sync();
    if (run.status() != QSettings::NoError)
      throw Error(std::string(REMOVE_FAILED) + "注册表拒绝写入");
    return;
  }
  const fs::path file = entry_file(place_, app_id_);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw Error(REMOVE_FAILED + path_to_utf8(file), "OSError");
}

}  // namespace tarvimo::gui
