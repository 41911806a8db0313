#include "crypto/assets.h"

#include <QHash>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "crypto/build_settings.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {
namespace {
QString& chosenRoot() {
  static QString root;
  return root;
}
}  // namespace

QString assetRoot() {
  if (!chosenRoot().isEmpty()) return chosenRoot();
  if (QCoreApplication::instance()) {
    const QString installed = QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
    if (QFileInfo(installed).isDir()) return installed;
  }
  const auto built = buildAssetDir();
  return QString::fromUtf8(built.data(), static_cast<qsizetype>(built.size()));
}

void setAssetRoot(const QString& dir) { chosenRoot() = dir; }

QString assetPath(const QString& relative) { return QDir(assetRoot()).filePath(relative); }

QByteArray readAsset(const QString& relative) {
  const QString path = assetPath(relative);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw AppError(("asset \"" + relative + "\" cannot be read (" + path + "): " + f.errorString()).toStdString());
  return f.readAll();
}

QString loadAssetText(const QString& relative) {
  static QHash<QString, QString> loaded;
  const QString key = assetPath(relative);
  if (auto it = loaded.constFind(key); it != loaded.constEnd()) return *it;
  const QString text = QString::fromUtf8(readAsset(relative));
  loaded.insert(key, text);
  return text;
}

}  // namespace vantorel::app::crypto
