/*
 * Reads ECH server keys from PEM text or from a file, writes them as PEM, and installs them in a
 * TLS server configuration. Loading tries the setting as PEM first and as a path second. Reading
 * runs in two stages: the text is reduced to the bytes of its one block, then these are split into
 * pairs of private key and configuration. Keys from a file sit behind a lock and are replaced when
 * the watcher reports a change, while a list already handed out stays as it was.
 */
#include "component/ech/key.h"

#include <openssl/evp.h>

#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "common/watcher/watcher.h"
#include "constant/path.h"

namespace vantorel::ech {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ECH KEYS-----";
constexpr std::string_view kEnd = "-----END ECH KEYS-----";

const Error& errPEM() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static const Error& e = *new Error(Error::New("invalid ECH keys pem"));
  return e;
}

// Takes a vector with a big-endian 16-bit length off the front of b: 00 02 aa bb cc yields aa bb
// and leaves cc. On false, b and out are unchanged.
bool readVec16(std::span<const uint8_t>& b, tls::Bytes& out) {
  if (b.size() < 2) return false;
  size_t n = size_t(b[0]) << 8 | b[1];
  if (b.size() < 2 + n) return false;
  out.assign(b.begin() + 2, b.begin() + 2 + long(n));
  b = b.subspan(2 + n);
  return true;
}

// The body of the first PEM block of the text, when it is the one "ECH KEYS" block.
std::optional<tls::Bytes> decodeBlock(std::string_view text) {
  // Text ahead of the first block is skipped, but that block must be the ECH one; a later ECH
  // block isn't searched for.
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  text.remove_prefix(begin);
  if (!text.starts_with(kBegin)) return std::nullopt;
  text.remove_prefix(kBegin.size());
  if (text.starts_with("\r\n")) {
    text.remove_prefix(2);
  } else if (text.starts_with("\n")) {
    text.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  size_t end = text.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(0, end), rest = text.substr(end + kEnd.size());
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  }
  // Past the end line and one optional line break nothing may follow, not even a blank line.
  if (!rest.empty()) return std::nullopt;
  std::string b64;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Headers (Proc-Type and the like) have no place in this format.
    if (c == ':') return std::nullopt;
    b64.push_back(c);
  }
  if (b64.size() % 4 != 0) return std::nullopt;
  tls::Bytes out(b64.size() / 4 * 3);
  // An empty body is a valid block with no bytes, so the caller can report missing keys instead of
  // bad PEM.
  if (b64.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero
  // bytes. Eight characters ending in "==" give 6, of which 4 are data.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(size_t(n) - pad);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: no such file or not readable", path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: failed", path));
  return ss.str();
}

// A key set reloaded from its file.
struct Reloading {
  // Guards the keys pointer and not the list, which is never changed once published.
  std::shared_mutex mu;
  tls::ECHKeyList keys;
};

// What the installed callback holds: the keys and their watcher, closed with the last copy of the
// callback. The watcher's own callback holds the keys only, so the watcher is never closed from
// its own thread.
struct Watched {
  std::shared_ptr<Reloading> state;
  watcher::WatcherPtr w;
  ~Watched() {
    if (w) w->Close();
  }
};

}  // namespace

Result<std::vector<tls::ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> raw) {
  // An error in a later pair discards the pairs already read, so the caller gets all keys or none.
  std::vector<tls::ECHServerKey> keys;
  while (!raw.empty()) {
    tls::ECHServerKey k;
    if (!readVec16(raw, k.PrivateKey)) return Fail(Error::New("error parsing private key"));
    if (!readVec16(raw, k.Config)) return Fail(Error::New("error parsing config"));
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return Fail(Error::New("empty ECH keys"));
  return keys;
}

Result<std::vector<tls::ECHServerKey>> ReadECHKeysPEM(std::string_view text) {
  auto body = decodeBlock(text);
  if (!body) return Fail(errPEM());
  auto keys = UnmarshalECHKeys(*body);
  if (!keys) return Fail(Errorf("parse ECH keys: %w", keys.error()));
  return keys;
}

std::string MarshalECHKeysPEM(const std::vector<tls::ECHServerKey>& keys) {
  tls::Writer w;
  for (const auto& k : keys) {
    w.U16(uint16_t(k.PrivateKey.size()));
    w.Raw(k.PrivateKey);
    w.U16(uint16_t(k.Config.size()));
    w.Raw(k.Config);
  }
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 8 + 1. The returned count leaves out the NUL, and the resize below drops
  // it.
  std::string b64(4 * ((w.Size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), w.Out().data(), int(w.Size()));
  b64.resize(size_t(n));
  std::string out(kBegin);
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  return out;
}

// config is touched only on success, so a failed load leaves an earlier callback in place. Keys
// given as text are fixed; only those from a file are reloaded.
Result<void> LoadECHKey(std::string_view text, tls::ServerConfig& config) {
  if (text.empty()) return {};
  auto fromText = ReadECHKeysPEM(text);
  if (fromText) {
    auto keys = std::make_shared<const std::vector<tls::ECHServerKey>>(std::move(*fromText));
    config.GetEncryptedClientHelloKeys = [keys] { return keys; };
    return {};
  }
  auto& paths = constant::Path();
  std::string path = paths.Resolve(text);
  Result<std::vector<tls::ECHServerKey>> fromFile = Fail(Error::New(""));
  // The path is checked before the file is opened, so nothing is read from outside the permitted
  // directories.
  if (paths.IsSafePath(path)) {
    auto content = readFile(path);
    fromFile = content ? ReadECHKeysPEM(*content) : Result<std::vector<tls::ECHServerKey>>(Fail(content.error()));
  } else {
    fromFile = Fail(paths.ErrNotSafePath(path));
  }
  if (!fromFile) {
    return Fail(
        Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s", fromText.error(), fromFile.error()));
  }
  auto state = std::make_shared<Reloading>();
  state->keys = std::make_shared<const std::vector<tls::ECHServerKey>>(std::move(*fromFile));
  // The watcher's callback doesn't keep the keys alive: once the last holder is gone, lock()
  // returns null and a late event does nothing.
  std::weak_ptr<Reloading> weak = state;
  auto w = watcher::New({path}, [weak, path] {
    auto s = weak.lock();
    if (!s) return;
    auto content = readFile(path);
    if (!content) return;
    auto keys = ReadECHKeysPEM(*content);
    if (!keys) return;  // the keys in use stay
    // Taken only after reading and parsing, so handshakes that ask for keys wait for a pointer
    // swap and not for the disk.
    std::unique_lock lk(s->mu);
    s->keys = std::make_shared<const std::vector<tls::ECHServerKey>>(std::move(*keys));
  });
  auto holder = std::make_shared<Watched>();
  holder->state = state;
  // Without a watcher the keys serve as loaded.
  if (w && (*w)->Start()) holder->w = std::move(*w);
  config.GetEncryptedClientHelloKeys = [holder] {
    // A shared lock lets several handshakes fetch keys at once. The returned pointer is a copy, so
    // its list lives on after a reload.
    std::shared_lock lk(holder->state->mu);
    return holder->state->keys;
  };
  return {};
}

}  // namespace vantorel::ech
