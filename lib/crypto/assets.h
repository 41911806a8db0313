#pragma once
// Where the app finds its assets (encrypted images, the log's public key): one root folder, with
// assets named by their path below it ("images/pc/imgs/pc_bg.png").
#include <QByteArray>
#include <QString>

namespace vantorel::app::crypto {

// The asset root: the one set by setAssetRoot, else the folder "assets" next to the program when
// it exists (an installed app), else the build tree's asset folder.
QString assetRoot();

// Puts dir in place as the asset root; an empty dir restores the default.
void setAssetRoot(const QString& dir);

QString assetPath(const QString& relative);

// The asset's bytes; a missing or unreadable asset is an AppError naming it.
QByteArray readAsset(const QString& relative);

// The asset as UTF-8 text, kept after the first read (a later call answers from memory); a
// missing asset is an AppError, and is tried again next time.
QString loadAssetText(const QString& relative);

}  // namespace vantorel::app::crypto
