#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "crypto/der.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {
namespace {

// Expected values come from the openssl program, not from the code under test.
QByteArray openssl(const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start(QStringLiteral("openssl"), args);
  p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(60000);
  EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

template <class E, class F>
std::string failureOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no failure";
}

class Crypto : public ::testing::Test {
 protected:
  // Two RSA keys made once: generating them is the slow part.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    for (int i = 0; i < 2; ++i) {
      keyPem_[i] = openssl({"genrsa", "-traditional", "2048"});
      keyFile_[i] = writeFile(*dir_, QStringLiteral("key%1.pem").arg(i), keyPem_[i]);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline QByteArray keyPem_[2];
  static inline QString keyFile_[2];
};

TEST(Base64, DecodesStandardTextAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: a FormatError
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", nullptr},
      {"Zg", nullptr},
      {"Z===", nullptr},
      {"Zg=a", nullptr},
      {"Zm9v\n", nullptr},
      {"Zm-_", nullptr},
      {"====", nullptr},
      {"Zm9vYmFy YQ==", nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(pemBodyDecode(QString::fromLatin1(c.text)), QByteArray(c.expected)) << c.text;
    } else {
      EXPECT_THROW(pemBodyDecode(QString::fromLatin1(c.text)), FormatError) << c.text;
    }
  }
}

TEST(Aes, DecryptsWhatOpensslEncrypts) {
  QTemporaryDir dir;
  const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
  for (int keyLen : {16, 24, 32}) {
    const QByteArray key = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").left(keyLen);
    for (int n : {0, 1, 15, 16, 33}) {
      const QByteArray plain = QByteArray("The quick brown fox jumps over the lazy dog").left(n);
      const QByteArray ct = openssl(
          {QStringLiteral("enc"), QStringLiteral("-aes-%1-cbc").arg(keyLen * 8), "-K", key.toHex(), "-iv", iv.toHex()},
          plain);
      EXPECT_EQ(aesCbcDecrypt(key, iv, ct), plain) << keyLen << " " << n;
    }
  }
}

TEST(Aes, RefusesBadKeysLengthsAndPadding) {
  const QByteArray key(16, 'k'), iv(16, '\0');
  const QByteArray good = openssl({"enc", "-aes-128-cbc", "-K", key.toHex(), "-iv", iv.toHex()}, "hello");
  QByteArray badPad = good;
  badPad[badPad.size() - 1] = static_cast<char>(badPad.back() ^ 0x5a);
  EXPECT_EQ(failureOf<ArgumentError>([&] { aesCbcDecrypt(QByteArray(20, 'k'), iv, good); }),
            "AES key must be 128, 192, or 256 bits long");
  EXPECT_THROW(aesCbcDecrypt(key, QByteArray(15, '\0'), good), ArgumentError);
  EXPECT_THROW(aesCbcDecrypt(key, iv, good + "x"), FormatError);
  EXPECT_THROW(aesCbcDecrypt(key, iv, badPad), FormatError);
  EXPECT_THROW(aesCbcDecrypt(key, iv, QByteArray()), FormatError);  // no block: no padding either
}

TEST_F(Crypto, PrivateKeyDecryptsWhatOpensslEncryptsForIt) {
  const RsaPrivateKey key = parseRsaPrivateKeyPem(QString::fromUtf8(keyPem_[0]));
  const QByteArray pubPem = openssl({"rsa", "-in", keyFile_[0], "-pubout"});
  EXPECT_EQ(key.publicKey(), parseRsaPublicKeyPem(QString::fromUtf8(pubPem)));  // e derived from d, p, q
  QTemporaryDir dir;
  const QString pub = writeFile(dir, "pub.pem", pubPem);
  for (const QByteArray& msg : {QByteArray("relay addresses"), QByteArray(245, 'x'), QByteArray()}) {
    const QByteArray ct =
        openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:pkcs1"}, msg);
    EXPECT_EQ(rsaDecryptPkcs1(key, ct), msg) << msg.size();
  }
  // The other key's block does not unpad; nor does a block longer than the modulus.
  const QByteArray other =
      openssl({"pkeyutl", "-encrypt", "-inkey", keyFile_[1], "-pkeyopt", "rsa_padding_mode:pkcs1"}, "secret");
  EXPECT_THROW(rsaDecryptPkcs1(key, other), FormatError);
  EXPECT_THROW(rsaDecryptPkcs1(key, other + other), FormatError);
}

TEST_F(Crypto, PrivateKeyWhosePrimesDoNotMakeTheModulusIsRefused) {
  // The integers of both keys, read by openssl: version, n, e, d, p, q, ...
  auto integers = [](const QString& file) {
    QStringList out;
    static const QRegularExpression re(QStringLiteral("INTEGER\\s*:([0-9A-F]+)"));
    for (auto it = re.globalMatch(QString::fromUtf8(openssl({"asn1parse", "-in", file}))); it.hasNext();)
      out << it.next().captured(1);
    return out;
  };
  const QStringList a = integers(keyFile_[0]), b = integers(keyFile_[1]);
  ASSERT_EQ(a.size(), 9);
  QString conf = QStringLiteral("asn1=SEQUENCE:k\n[k]\nversion=INTEGER:0\n");
  const char* names[] = {"n", "e", "d", "p", "q", "dp", "dq", "qi"};
  for (int i = 1; i < 9; ++i)  // b's modulus with a's other numbers
    conf += QStringLiteral("%1=INTEGER:0x%2\n").arg(QLatin1String(names[i - 1]), i == 1 ? b[i] : a[i]);
  QTemporaryDir dir;
  openssl({"asn1parse", "-genconf", writeFile(dir, "k.conf", conf.toUtf8()), "-noout", "-out", dir.filePath("k.der")});
  QFile derFile(dir.filePath("k.der"));
  ASSERT_TRUE(derFile.open(QIODevice::ReadOnly));
  const QByteArray der = derFile.readAll();
  const QString pem =
      "-----BEGIN RSA PRIVATE KEY-----\n" + QString::fromLatin1(der.toBase64()) + "\n-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(failureOf<ArgumentError>([&] { parseRsaPrivateKeyPem(pem); }), "modulus inconsistent with RSA p and q");
}

TEST_F(Crypto, BuiltInPrivateKeyIsA2048BitKey) { EXPECT_EQ(builtInRsaPrivateKey().publicKey().modulus.size(), 256); }

TEST_F(Crypto, PublicKeyFormsAndLayoutsReadAlike) {
  const RsaPublicKey expected = parseRsaPrivateKeyPem(QString::fromUtf8(keyPem_[0])).publicKey();
  const QString spki = QString::fromUtf8(openssl({"rsa", "-in", keyFile_[0], "-pubout"}));
  const QString pkcs1 = QString::fromUtf8(openssl({"rsa", "-in", keyFile_[0], "-RSAPublicKey_out"}));
  QString windows = spki;
  windows.replace(QLatin1String("\n"), QLatin1String("\r\n    "));
  for (const QString& text : {spki, pkcs1, windows, "\n\n  " + pkcs1 + "\n\n"})
    EXPECT_EQ(parseRsaPublicKeyPem(text), expected) << text.toStdString();
  EXPECT_EQ(expected.exponent, QByteArray::fromHex("010001"));
}

TEST(PublicKey, MalformedTextsFailWithTheirMessages) {
  auto pem = [](const char* hex) {
    return "-----BEGIN PUBLIC KEY-----\n" + QString::fromLatin1(QByteArray::fromHex(hex).toBase64()) +
           "\n-----END PUBLIC KEY-----\n";
  };
  struct Case {
    QString text;
    const char* message;
  } cases[] = {
      {"-----BEGIN PUBLIC KEY-----\r\n-----END PUBLIC KEY-----\r\n", "PEM 内容为空"},
      {"", "PEM 内容为空"},
      {pem("020101"), "无效的公钥 PEM"},                                    // an INTEGER
      {pem("3009020101020101020101"), "无法解析的公钥 PEM 格式"},           // three INTEGERs
      {pem("3003020101"), "无法解析的公钥 PEM 格式"},                       // one INTEGER
      {pem("3006020101040101"), "无法解析的公钥 PEM 格式"},                 // INTEGER, OCTET STRING
      {pem("300830000304000201 01"), "公钥 BIT STRING 内容无效"},           // key is an INTEGER
      {pem("3009300003050030030201 01"), "公钥 BIT STRING 内容无效"},       // key of one element
      {pem("300b3000030700300402010104 00"), "公钥 BIT STRING 内容无效"},   // exponent not an INTEGER
      {pem("300c30000308003005020101 0201"), "公钥 BIT STRING 内容无效"},   // truncated inner SEQUENCE
      {pem("300d30000309013006020101020101"), "公钥 BIT STRING 内容无效"},  // partial-byte BIT STRING
  };
  for (const auto& c : cases)
    EXPECT_EQ(failureOf<FormatError>([&] { parseRsaPublicKeyPem(c.text); }), c.message) << c.text.toStdString();
  // A well-formed SubjectPublicKeyInfo of tiny numbers reads; the algorithm is not checked.
  EXPECT_EQ(parseRsaPublicKeyPem(pem("300d300003090030060201050201 03")),
            (RsaPublicKey{QByteArray("\x05"), QByteArray("\x03")}));
}

TEST_F(Crypto, CachedPublicKeyIsParsedOncePerText) {
  const QString a = QString::fromUtf8(openssl({"rsa", "-in", keyFile_[0], "-pubout"}));
  const QString b = QString::fromUtf8(openssl({"rsa", "-in", keyFile_[1], "-pubout"}));
  const int before = detail::publicKeyParses();
  EXPECT_EQ(parseRsaPublicKeyCached(a), parseRsaPublicKeyPem(a));
  EXPECT_EQ(parseRsaPublicKeyCached(a), parseRsaPublicKeyPem(a));
  EXPECT_EQ(detail::publicKeyParses(), before + 1);
  EXPECT_EQ(parseRsaPublicKeyCached(b), parseRsaPublicKeyPem(b));
  EXPECT_EQ(parseRsaPublicKeyCached(a), parseRsaPublicKeyPem(a));  // one entry: b replaced a
  EXPECT_EQ(detail::publicKeyParses(), before + 3);
  EXPECT_THROW(parseRsaPublicKeyCached(QStringLiteral("-----BEGIN X-----")), FormatError);
  EXPECT_EQ(parseRsaPublicKeyCached(a), parseRsaPublicKeyPem(a));  // a failure leaves the cache alone
  EXPECT_EQ(detail::publicKeyParses(), before + 4);
}

TEST(Der, ReadsNothingPastTheEndAndBoundsNesting) {
  const char* bad[] = {
      "",                      // no header
      "30",                    // no length
      "3005020101",            // content past the end
      "3080020101",            // indefinite length
      "30850000000003020101",  // five length bytes
      "308103020101",          // long form for a short length
      "3f2000",                // multi-byte tag
  };
  for (const char* hex : bad) {
    const QByteArray b = QByteArray::fromHex(hex);
    EXPECT_THROW(der::elements(der::readObject(der::bytesOf(b))), FormatError) << hex;
  }
  // Twenty nested SEQUENCEs: opening them stops at the depth bound.
  QByteArray nested;
  for (int i = 0; i < 20; ++i) nested = QByteArray::fromHex("30") + char(nested.size()) + nested;
  der::Object o = der::readObject(der::bytesOf(nested));
  int opened = 0;
  EXPECT_THROW(
      for (;;) {
        o = der::elements(o).at(0);
        ++opened;
      },
      FormatError);
  EXPECT_EQ(opened, der::kMaxDepth);
  // Integers: leading zeros dropped, negative refused.
  const QByteArray i1 = QByteArray::fromHex("020300ff01"), i2 = QByteArray::fromHex("0201ff");
  EXPECT_EQ(der::unsignedInteger(der::readObject(der::bytesOf(i1))), QByteArray::fromHex("ff01"));
  EXPECT_THROW(der::unsignedInteger(der::readObject(der::bytesOf(i2))), FormatError);
}

}  // namespace
}  // namespace vantorel::app::crypto
