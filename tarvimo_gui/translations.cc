#include "tarvimo_gui/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tarvimo::gui {

bool install_qt_translations() {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  const QLocale system = QLocale::system();
  // A traditional-script system keeps its own variant; a system in another
  // language would mix its standard buttons into a Chinese window.
  const QLocale wanted =
      system.language() == QLocale::Chinese ? system : QLocale(QLocale::Chinese, QLocale::China);
  // Owned by the application, which outlives every window.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(wanted, QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
      translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                       QStringLiteral("_"), folder)) {
    return QCoreApplication::installTranslator(translator);
  }
  delete translator;
  return false;
}

}  // namespace tarvimo::gui
