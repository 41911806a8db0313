#pragma once
// The screens' images: stored encrypted among the assets (a 16-byte IV, then the AES-CBC
// ciphertext of the PNG under the image key), decrypted into memory once at start and drawn from
// there by name.
#include <span>

#include <QByteArray>
#include <QHash>
#include <QString>

#include "runtime/async.h"

namespace vantorel::app::crypto {

// The names of the images, in the order preloadImages loads them.
std::span<const char* const> assetImageNames();

// Name to decrypted bytes; filled by preloadImages, never emptied.
QHash<QString, QByteArray>& assetImageBytes();

// Decrypts an image file under the image key; fails with an ArgumentError.
QByteArray decryptAssetImage(const QByteArray& bytes);

// The asset "images/pc/imgs/" + name, decrypted.
Task<QByteArray> loadAssetImage(QString name);

// Loads every image one after another; stops at the first failure.
Task<> preloadImages();

}  // namespace vantorel::app::crypto
