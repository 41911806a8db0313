#pragma once
// What the client and the server of ShadowTLS share beyond wire.h: whole records off a stream, and
// the data streams of versions 2 and 3 as the server sees them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::shadowtls {

// One whole record (header and fragment); a fragment longer than a TLS 1.2 ciphertext fails with "shadowtls: record of
// %d bytes".
Task<Result<std::vector<uint8_t>>> ReadRecord(net::Conn& c);

// Version 2, the server's side: the client's records read as the stream (`first` the data of the
// record that carried the response, without it), our data sent in untagged records.
net::ConnPtr NewServerV2Conn(net::ConnPtr conn, std::vector<uint8_t> first);

// Version 3, the server's side, from the client's first data frame (the fragment: tag and data)
// under `password`: none when its tag does not check. Later frames are checked with H_C (a bad one
// gets the bad_record_mac alert and ends the stream); ours are tagged with H_S.
std::optional<net::ConnPtr> NewServerV3Conn(net::ConnPtr conn, const std::string& password,
                                            std::span<const uint8_t> serverRandom, std::span<const uint8_t> frame);

}  // namespace vantorel::shadowtls
