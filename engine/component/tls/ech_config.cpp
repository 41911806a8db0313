#include "component/tls/ech_config.h"

#include <string>

#include "component/tls/wire.h"

namespace vantorel::tls {

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error::New("tls: malformed ECHConfig");
  return Errorf("tls: malformed ECHConfig, invalid %s field", std::string(field));
}

namespace {

bool bytes16(tls::Reader& r, Bytes& out) {
  tls::Reader v;
  if (!r.Vec16(v)) return false;
  out.assign(v.Rest().begin(), v.Rest().end());
  return true;
}

}  // namespace

Result<ECHConfig> ParseECHConfig(std::span<const uint8_t> data, bool& skip) {
  skip = false;
  tls::Reader r(data);
  ECHConfig c;
  if (!r.U16(c.Version)) return Fail(EchConfigErr("version"));
  if (!r.U16(c.Length)) return Fail(EchConfigErr("length"));
  if (data.size() < size_t(c.Length) + 4) return Fail(EchConfigErr("length"));
  c.raw.assign(data.begin(), data.begin() + c.Length + 4);
  if (c.Version != kECHVersion) {
    skip = true;
    return ECHConfig{};
  }
  // The fields are read from what follows the header, not only from the declared contents:
  // that is what other implementations accept, and trailing declared bytes are not examined.
  if (!r.U8(c.ConfigID)) return Fail(EchConfigErr("config_id"));
  if (!r.U16(c.KemID)) return Fail(EchConfigErr("kem_id"));
  if (!bytes16(r, c.PublicKey)) return Fail(EchConfigErr("public_key"));
  tls::Reader suites;
  if (!r.Vec16(suites)) return Fail(EchConfigErr("cipher_suites"));
  while (!suites.Empty()) {
    ECHCipher s;
    if (!suites.U16(s.KDFID)) return Fail(EchConfigErr("cipher_suites kdf_id"));
    if (!suites.U16(s.AEADID)) return Fail(EchConfigErr("cipher_suites aead_id"));
    c.SymmetricCipherSuite.push_back(s);
  }
  if (!r.U8(c.MaxNameLength)) return Fail(EchConfigErr("maximum_name_length"));
  tls::Reader name;
  if (!r.Vec8(name)) return Fail(EchConfigErr("public_name"));
  c.PublicName.assign(name.Rest().begin(), name.Rest().end());
  tls::Reader exts;
  if (!r.Vec16(exts)) return Fail(EchConfigErr("extensions"));
  while (!exts.Empty()) {
    ECHExtension e;
    if (!exts.U16(e.Type)) return Fail(EchConfigErr("extensions type"));
    if (!bytes16(exts, e.Data)) return Fail(EchConfigErr("extensions data"));
    c.Extensions.push_back(std::move(e));
  }
  return c;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  if (data.size() < 2 || (size_t(data[0]) << 8 | data[1]) != data.size() - 2) {
    return Fail(Error::New("tls: malformed ECHConfigList"));
  }
  std::vector<ECHConfig> out;
  auto rest = data.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(EchConfigErr(""));
    bool skip = false;
    auto c = ParseECHConfig(rest, skip);
    if (!c) return Fail(c.error());
    size_t n = (size_t(rest[2]) << 8 | rest[3]) + 4;
    rest = rest.subspan(n);
    if (!skip) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace vantorel::tls
