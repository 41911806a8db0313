#pragma once
// The context of one accepted stream connection: an id, its metadata and the connection wrapped
// for buffered reading (sniffers peek at its first bytes).

#include <memory>

#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "constant/listener.h"
#include "constant/metadata.h"

namespace vantorel::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(utils::UUID id, constant::MetadataPtr metadata, std::shared_ptr<net::BufferedConn> conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  std::shared_ptr<net::BufferedConn> Conn() const override { return conn_; }
  const utils::UUID& ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A fresh random id, the metadata, and conn wrapped in a new buffered connection.
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

}  // namespace vantorel::context
