#pragma once
// The relay-address document and the checks on the bases it names. Layers of the document, outer
// first: a JSON object whose "data" is Base64 of a JSON object holding three Base64 texts (the AES
// key wrapped with RSA PKCS#1 v1.5, the AES-CBC ciphertext, the IV); the plaintext is the JSON
// payload that names the primary and secondary relay bases.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <boost/json/object.hpp>

#include "crypto/crypto.h"

namespace vantorel::app::account {

struct RelayEnvelope {
  QByteArray encryptedKey;
  QByteArray encryptedData;
  QByteArray iv;
};

struct RelayBases {
  std::string primary;
  std::string secondary;
};

// The inner layers of the "data" text: Base64, then JSON with the three Base64 members. Fails with
// FormatError (bad Base64, not JSON, a member missing or not a text, an IV that is not 16 bytes).
RelayEnvelope parseRelayEnvelope(std::string_view dataText);

// The decrypted bytes as a JSON object: UTF-8 (malformed sequences replaced when strict decoding
// fails). FormatError when they are not a JSON object.
boost::json::object parseRelayPlaintext(const QByteArray& plain);

// The bases of a decrypted payload: "ret" 1 and both bases texts; nothing otherwise.
std::optional<RelayBases> relayBasesOf(const boost::json::object& payload);

// Every layer of dataText down to the payload object; nothing on any failure.
std::optional<boost::json::object> decryptRelayFile(std::string_view dataText, const crypto::RsaPrivateKey& key);

// A relay base must be an https URL with a host; when suffixes are given its host must equal one
// of them or end with "." followed by one. An empty text when the base may be used, else why not.
std::string relayBaseRefusal(std::string_view base, const std::vector<std::string>& hostSuffixes);

// White space trimmed and every trailing "/" removed.
std::string normalisedBase(std::string_view base);

}  // namespace vantorel::app::account
