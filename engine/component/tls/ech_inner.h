#pragma once
// The EncodedClientHelloInner of Encrypted Client Hello: the inner hello as the client encrypts
// it (no session ID; one run of extensions that equal the outer hello's replaced by the list of
// their types, "ech_outer_extensions"; zero padding after it) and its expansion back into the
// inner ClientHello on the server. Standard library only, fuzzed.

#include "component/tls/messages.h"
#include "component/tls/wire.h"

namespace vantorel::tls {

// The inner hello (whole message) encoded against the outer one (whole message), padding not
// yet added. The contiguous run of inner extensions that saves the most bytes is compressed: each
// equal in type and data to an outer extension, in the outer's order. The ECH, padding,
// pre-shared key and early data extensions are never compressed (their outer forms differ or
// change with the payload's size). Empty when either hello does not parse.
Bytes EncodeClientHelloInner(View innerMessage, View outerMessage);

// The inner ClientHello (whole message) of a decrypted EncodedClientHelloInner: the outer hello's
// session ID, and its extensions where the inner one lists them. Null on success, else what is
// wrong (the server answers illegal_parameter): a malformed encoding, a session ID, non-zero
// padding, more than one list, a list that names the ECH extension, or an extension that the
// outer hello does not have after the one taken before (the list follows the outer's order).
ParseError DecodeClientHelloInner(View plain, const ClientHelloInfo& outer, Bytes& inner);

}  // namespace vantorel::tls
