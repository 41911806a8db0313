/*
 * Unwraps a relay document layer by layer and checks the bases it names. decryptRelayFile runs
 * parseRelayEnvelope, the RSA and AES steps and parseRelayPlaintext in that order; relayBasesOf
 * then picks the two bases out of the resulting object. It takes them as plain texts, so a caller
 * still has to pass each one to relayBaseRefusal. The two parsers throw FormatError, while
 * decryptRelayFile turns that into an empty result.
 */
#include "account/relay.h"

#include <QString>
#include <QStringDecoder>
#include <QUrl>
#include <boost/json.hpp>

#include "runtime/errors.h"

namespace vantorel::app::account {
namespace json = boost::json;

namespace {

QByteArray base64Member(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) throw FormatError(std::string("the relay document has no text \"") + key + "\"");
  const auto& s = v->get_string();
  return crypto::pemBodyDecode(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
}

}  // namespace

RelayEnvelope parseRelayEnvelope(std::string_view dataText) {
  const QByteArray inner =
      crypto::pemBodyDecode(QString::fromUtf8(dataText.data(), static_cast<qsizetype>(dataText.size())));
  boost::system::error_code ec;
  // With the error_code overload malformed JSON sets ec instead of throwing, so it ends in the
  // same FormatError as JSON that is no object.
  json::value v = json::parse(std::string_view(inner.constData(), static_cast<size_t>(inner.size())), ec);
  if (ec || !v.is_object()) throw FormatError("the relay document's data is not a JSON object");
  const auto& o = v.get_object();
  RelayEnvelope e{base64Member(o, "encrypted_key"), base64Member(o, "encrypted_data"), base64Member(o, "iv")};
  // CBC takes one AES block as its IV, 16 bytes whatever the key length.
  if (e.iv.size() != 16) throw FormatError("the relay document's IV is not 16 bytes long");
  return e;
}

json::object parseRelayPlaintext(const QByteArray& plain) {
  QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Decoding happens on the conversion to QString, so hasError() below means something only after
  // this line. Stateless makes a sequence cut off at the end count as an error too.
  QString text = strict.decode(plain);
  if (strict.hasError()) text = QString::fromUtf8(plain);  // replaces malformed sequences
  const std::string utf8 = text.toStdString();
  boost::system::error_code ec;
  json::value v = json::parse(utf8, ec);
  if (ec || !v.is_object()) throw FormatError("the relay payload is not a JSON object");
  return std::move(v.get_object());
}

std::optional<RelayBases> relayBasesOf(const json::object& payload) {
  const json::value* ret = payload.if_contains("ret");
  // Only the integer 1 passes; "1", 1.0 and true do not.
  const bool one = ret && ((ret->is_int64() && ret->get_int64() == 1) || (ret->is_uint64() && ret->get_uint64() == 1));
  if (!one) return std::nullopt;
  const json::value* data = payload.if_contains("data");
  const json::value* urls = data && data->is_object() ? data->get_object().if_contains("proxy_urls") : nullptr;
  if (!urls || !urls->is_object()) return std::nullopt;
  const json::value* primary = urls->get_object().if_contains("primary");
  const json::value* secondary = urls->get_object().if_contains("secondary");
  if (!primary || !primary->is_string() || !secondary || !secondary->is_string()) return std::nullopt;
  return RelayBases{std::string(primary->get_string()), std::string(secondary->get_string())};
}

std::optional<json::object> decryptRelayFile(std::string_view dataText, const crypto::RsaPrivateKey& key) {
  try {
    const RelayEnvelope e = parseRelayEnvelope(dataText);
    const QByteArray aesKey = crypto::rsaDecryptPkcs1(key, e.encryptedKey);
    // The unwrapped length must fit AES-128, AES-192 or AES-256.
    if (aesKey.size() != 16 && aesKey.size() != 24 && aesKey.size() != 32) return std::nullopt;
    return parseRelayPlaintext(crypto::aesCbcDecrypt(aesKey, e.iv, e.encryptedData));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string relayBaseRefusal(std::string_view base, const std::vector<std::string>& hostSuffixes) {
  const QUrl url(QString::fromUtf8(base.data(), static_cast<qsizetype>(base.size())), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return "not an https address";
  if (!url.userInfo().isEmpty()) return "an address with user information";
  if (hostSuffixes.empty()) return "";
  const QString host = url.host().toLower();
  for (const auto& s : hostSuffixes) {
    QString suffix = QString::fromStdString(s).trimmed().toLower();
    while (suffix.startsWith('.')) suffix.remove(0, 1);
    // A blank entry matches nothing, so a list of blanks alone refuses every host, unlike an empty
    // list.
    if (suffix.isEmpty()) continue;
    // The added dot lets r.example.org match example.org but keeps badexample.org out.
    if (host == suffix || host.endsWith("." + suffix)) return "";
  }
  return "a host outside the relay hosts";
}

std::string normalisedBase(std::string_view base) {
  QString t = QString::fromUtf8(base.data(), static_cast<qsizetype>(base.size())).trimmed();
  while (t.endsWith('/')) t.chop(1);
  return t.toStdString();
}

}  // namespace vantorel::app::account
