#include "component/ech/ech.h"

#include "component/tls/constants.h"

namespace vantorel::ech {

ConfigPtr FixedConfig(std::vector<uint8_t> list) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [list = std::move(list)](const Context&,
                                                                  std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return list;
  };
  return c;
}

Task<Result<void>> ClientHandle(const ConfigPtr& c, const Context& ctx, tls::Config& config) {
  if (!c) co_return Result<void>{};
  std::string name = config.Base.ServerName;
  auto list = co_await c->GetEncryptedClientHelloConfigList(ctx, name);
  if (!list) co_return Fail(Errorf("resolve ECH config error: %w", list.error()));
  config.EncryptedClientHelloConfigList = std::move(*list);
  if (config.MinVersion != 0 && config.MinVersion < tls::kVersionTLS13) config.MinVersion = tls::kVersionTLS13;
  if (config.MaxVersion != 0 && config.MaxVersion < tls::kVersionTLS13) config.MaxVersion = tls::kVersionTLS13;
  co_return Result<void>{};
}

}  // namespace vantorel::ech
