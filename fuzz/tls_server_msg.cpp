// The TLS client's parsers of server handshake messages on arbitrary bytes: a stream of handshake
// messages is split and each body goes to the parser of its type. No crash, no read past the
// input, and every view a parser returns lies inside the message it was given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "component/tls/constants.h"
#include "component/tls/messages.h"

using namespace vantorel::tls;

static void inside(View v, View body) {
  if (v.empty()) return;
  if (v.data() < body.data() || v.data() + v.size() > body.data() + body.size()) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  View in(data, size);
  uint8_t type = 0;
  View whole, body;
  // The first byte chooses TLS 1.3 (odd) or TLS 1.2 forms for the messages that differ.
  bool tls13 = size > 0 && (data[0] & 1);
  if (size > 0) in = in.subspan(1);
  while (SplitHandshake(in, type, whole, body)) {
    in = in.subspan(whole.size());
    switch (type) {
      case kServerHello: {
        ServerHello sh;
        if (!ParseServerHello(body, sh)) {
          inside(sh.sessionID, body);
          inside(sh.keyShare, body);
          inside(sh.cookie, body);
          for (const auto& e : sh.extensions) inside(e.data, body);
        }
        break;
      }
      case kEncryptedExtensions: {
        EncryptedExtensions ee;
        if (!ParseEncryptedExtensions(body, ee)) {
          for (const auto& e : ee.extensions) inside(e.data, body);
        }
        break;
      }
      case kCertificate: {
        CertificateMsg cm;
        if (!ParseCertificate(body, tls13, cm)) {
          for (auto c : cm.certificates) inside(c, body);
        }
        break;
      }
      case kCompressedCertificate: {
        CompressedCertificateMsg cc;
        if (!ParseCompressedCertificate(body, cc)) inside(cc.data, body);
        break;
      }
      case kCertificateVerify: {
        CertificateVerifyMsg cv;
        if (!ParseCertificateVerify(body, cv)) inside(cv.signature, body);
        break;
      }
      case kCertificateRequest: {
        CertificateRequestMsg cr;
        (void)ParseCertificateRequest(body, tls13, cr);
        break;
      }
      case kServerKeyExchange: {
        ServerKeyExchangeMsg ske;
        if (!ParseServerKeyExchange(body, ske)) {
          inside(ske.point, body);
          inside(ske.params, body);
          inside(ske.signature, body);
        }
        break;
      }
      case kKeyUpdate: {
        bool requested = false;
        (void)ParseKeyUpdate(body, requested);
        break;
      }
      case kNewSessionTicket: {
        NewSessionTicketMsg nst;
        if (!ParseNewSessionTicket(body, tls13, nst)) {
          inside(nst.ticket, body);
          inside(nst.nonce, body);
        }
        break;
      }
      case kClientHello: {
        ClientHelloInfo ch;
        if (!ParseClientHello(body, ch)) {
          for (const auto& k : ch.keyShares) inside(k.data, body);
        }
        break;
      }
      default: break;
    }
  }
  return 0;
}
