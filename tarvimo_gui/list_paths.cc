/*
 * Brings paths into one form, derives the picker's filter and the photo test from the scanner's
 * extension rules, and compares folders by prefix.
 */
#include "tarvimo_gui/list_paths.h"

#include <QDir>
#include <QStringList>

#include "tarvimo_sync/scanner.h"

namespace tarvimo::gui {

QString normalised_path(const QString& path) {
  // cleanPath answers with "/", so the change to native separators has to come last.
  return QDir::toNativeSeparators(QDir::cleanPath(path));
}

QString photo_filter(bool all_formats) {
  QStringList patterns;
  for (const char* extension : IMG_EXTS)
    patterns << QStringLiteral("*") + QString::fromUtf8(extension);
  if (all_formats) {
    for (const char* extension : ALL_FORMATS_EXTS)
      patterns << QStringLiteral("*") + QString::fromUtf8(extension);
    for (const char* extension : RAW_EXTS)
      patterns << QStringLiteral("*") + QString::fromUtf8(extension);
  }
  return QStringLiteral("图片 (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
}

bool is_photo_name(const QString& path, bool all_formats) {
  // Only the last component is passed on, so a folder called "a.jpg" does not make its files
  // photos.
  return has_photo_extension(
      QDir::fromNativeSeparators(path).section(QLatin1Char('/'), -1).toStdString(),
      all_formats ? PhotoFormats::ALL : PhotoFormats::STANDARD);
}

bool lies_inside(const QString& inner, const QString& outer) {
#ifdef _WIN32
  constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
  constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
  QString folder = QDir::fromNativeSeparators(outer);
  const QString path = QDir::fromNativeSeparators(inner);
  // A root ("/", "C:/") already ends in its separator.
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  // With outer "/a" the prefix is "/a/": "/a/b" matches, while "/abc" does not. The size test
  // keeps out the folder itself, even when written "/a/".
  return path.size() > folder.size() && path.startsWith(folder, kCase);
}

}  // namespace tarvimo::gui
