#pragma once
// Forward declarations of the engine's connection and record types, for headers that only pass
// them along (constant/adapters.h and constant/metadata.h define them).

#include <memory>

namespace vantorel::constant {

class Conn;
class PacketConn;
struct Metadata;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;
using MetadataPtr = std::shared_ptr<Metadata>;

}  // namespace vantorel::constant
