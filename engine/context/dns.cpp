#include "context/dns.h"

namespace vantorel::context {

DNSContext::DNSContext(Context parent) : parent_(std::move(parent)), id_(utils::NewUUIDV4()) {}

std::shared_ptr<DNSContext> NewDNSContext(Context parent) { return std::make_shared<DNSContext>(std::move(parent)); }

}  // namespace vantorel::context
