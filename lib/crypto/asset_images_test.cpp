#include "crypto/asset_images.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "crypto/assets.h"
#include "crypto/build_settings.h"
#include "crypto/finish_for_test.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {
namespace {

QByteArray readBytes(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

// The plain image the build encrypted (with openssl, not with the code under test): the PNG it
// rendered from the project's drawing, beside the build tree's assets.
QByteArray sourceImage(const QString& name) {
  const auto assets = buildAssetDir();
  return readBytes(QString::fromUtf8(assets.data(), static_cast<qsizetype>(assets.size())) + "/../rendered_images/" +
                   name);
}

struct ImageRootGuard {
  ~ImageRootGuard() { setAssetRoot({}); }
};

TEST(AssetImages, PreloadDecryptsEveryImage) {
  testing::finish(preloadImages());
  ASSERT_EQ(assetImageBytes().size(), static_cast<qsizetype>(assetImageNames().size()));
  for (const char* name : assetImageNames())
    EXPECT_EQ(assetImageBytes().value(QString::fromLatin1(name)), sourceImage(QString::fromLatin1(name))) << name;
}

TEST(AssetImages, PreloadNamesTheFirstMissingImage) {
  ImageRootGuard guard;
  QTemporaryDir dir;
  QDir(dir.path()).mkpath(QStringLiteral("images/pc/imgs"));
  // The first two images only: the third is the first one missing.
  for (const char* name : {"pc_bg.png", "pc_clear.png"}) {
    const QString n = QString::fromLatin1(name);
    ASSERT_TRUE(QFile::copy(assetPath(QStringLiteral("images/pc/imgs/") + n),
                            dir.filePath(QStringLiteral("images/pc/imgs/") + n)));
  }
  setAssetRoot(dir.path());
  assetImageBytes().clear();
  std::string failure;
  try {
    testing::finish(preloadImages());
  } catch (const AppError& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("images/pc/imgs/pc_vantorel.png"), std::string::npos) << failure;
  EXPECT_TRUE(assetImageBytes().contains(QStringLiteral("pc_clear.png")));
  EXPECT_FALSE(assetImageBytes().contains(QStringLiteral("pc_vantorel.png")));
}

TEST(AssetImages, DecryptRefusesShortAndDamagedFiles) {
  const QByteArray good = readAsset(QStringLiteral("images/pc/imgs/pc_bg.png"));
  ASSERT_EQ(decryptAssetImage(good), sourceImage(QStringLiteral("pc_bg.png")));
  // CBC: a change to the block before the last changes the same bits of the last plain block;
  // this one turns the last padding byte into 0, which no padding has.
  QByteArray damaged = good;
  const int pad = 16 - static_cast<int>(sourceImage(QStringLiteral("pc_bg.png")).size() % 16);
  damaged[damaged.size() - 17] = static_cast<char>(damaged[damaged.size() - 17] ^ pad);
  struct Case {
    QByteArray bytes;
    const char* message;  // nullptr: any ArgumentError
  } cases[] = {
      {good.left(15), "加密数据无效，长度不足"},
      {QByteArray(), "加密数据无效，长度不足"},
      {good.left(16), nullptr},               // an IV and nothing else
      {good.left(good.size() - 1), nullptr},  // not whole blocks
      {damaged, nullptr},                     // padding broken
  };
  for (const auto& c : cases) {
    try {
      decryptAssetImage(c.bytes);
      ADD_FAILURE() << "no failure for " << c.bytes.size() << " bytes";
    } catch (const ArgumentError& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(AssetImages, AssetsAreReadBelowTheChosenRoot) {
  ImageRootGuard guard;
  QTemporaryDir dir;
  QDir(dir.path()).mkpath(QStringLiteral("images/pc/imgs"));
  const QString built = assetPath(QStringLiteral("images/pc/imgs/pc_clear.png"));
  ASSERT_TRUE(QFile::copy(built, dir.filePath(QStringLiteral("images/pc/imgs/pc_bg.png"))));
  setAssetRoot(dir.path());
  EXPECT_EQ(testing::finish(loadAssetImage(QStringLiteral("pc_bg.png"))), sourceImage(QStringLiteral("pc_clear.png")));
  EXPECT_THROW(testing::finish(loadAssetImage(QStringLiteral("pc_clear.png"))), AppError);
}

}  // namespace
}  // namespace vantorel::app::crypto
