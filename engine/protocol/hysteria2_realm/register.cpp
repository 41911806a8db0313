/*
 * Ties the `hysteria2-realm` listener type to its option record and to NewInbound, which builds
 * the listener from it.
 */
#include "adapter/registry.h"
#include "protocol/hysteria2_realm/server.h"

namespace vantorel::protocol::hysteria2_realm {

void Register(adapter::ProtocolRegistry& r) {
  r.Inbound("hysteria2-realm", adapter::InboundOf<vantorel::hysteria2_realm::Hysteria2RealmServerOption>(
                                   &vantorel::hysteria2_realm::NewInbound));
}

}  // namespace vantorel::protocol::hysteria2_realm
