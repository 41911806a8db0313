#include "context/conn.h"

#include "common/net/buffered_conn.h"

namespace vantorel::context {

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(utils::NewUUIDV4(), std::move(metadata), net::NewBufferedConn(std::move(conn)));
}

}  // namespace vantorel::context
