#pragma once
// The AnyTLS server: TLS on every socket (a certificate is required), the preface (password
// digest, padding length, padding) read exactly under the header deadline, in as many records as
// the client cut it into; then a server session announcing this server's padding
// scheme, whose streams each carry their destination first and go to the shared listener handler
// with the user's name. A preface of an unknown user closes the connection without a byte back.

#include <memory>

#include "constant/listener.h"
#include "inbound/addition.h"
#include "protocol/anytls/options.h"

namespace vantorel::anytls::server {

inline constexpr const char* kDefaultInName = "DEFAULT-ANYTLS";

// Starts the server (nothing stays open when it fails).
Result<constant::MultiAddrListenerPtr> New(const AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions);

// The named listener of kind `anytls` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<AnyTLSOption> option);

}  // namespace vantorel::anytls::server
