#include "component/ech/ech.h"

#include "component/tls/constants.h"

namespace vantorel::ech {

ConfigPtr FixedConfig(std::vector<uint8_t> list) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList =
      [list = std::move(list)](const Context&, std::string) -> Task<Result<std::vector<uint8_t>>> { co_return list; };
  return c;
}

Task<Result<void>> ClientHandle(const ConfigPtr& c, const Context& ctx, tls::Config& config) {
  if (!c) co_return Result<void>{};
  std::string name = config.Base.ServerName;
  auto list = co_await c->GetEncryptedClientHelloConfigList(ctx, name);
  if (!list) co_return Fail(Errorf("resolve ECH config error: %w", list.error()));
  config.EncryptedClientHelloConfigList = std::move(*list);
  // Zero means that no limit was set and stays zero. A limit that is set and too low is raised: a
  // range of 1.2 to 1.2 becomes 1.3 to 1.3.
  if (config.MinVersion != 0 && config.MinVersion < tls::kVersionTLS13) config.MinVersion = tls::kVersionTLS13;
  if (config.MaxVersion != 0 && config.MaxVersion < tls::kVersionTLS13) config.MaxVersion = tls::kVersionTLS13;
  co_return Result<void>{};
}

Task<Result<tls::ConnPtr>> HandshakeWithRetry(const Context& ctx, DialFunc dial, tls::ConfigPtr config,
                                              std::optional<tls::Fingerprint> fp) {
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await dial(ctx);
    if (!conn) co_return Fail(conn.error());
    tls::ConnPtr c = fp ? tls::UClient(*conn, config, *fp) : tls::Client(*conn, config);
    auto r = co_await c->HandshakeContext(ctx);
    if (r) co_return c;
    tls::Bytes retry = c->ECHRetryConfigs();
    (void)c->Close();
    // attempt is 0 on the first pass only, so a second rejection ends here even if it brings
    // another list.
    if (attempt > 0 || retry.empty() || !r.error().Is(tls::ErrECHRejected())) co_return Fail(r.error());
    // Works on a copy, so the caller's configuration keeps its own list.
    auto next = std::make_shared<tls::Config>(*config);
    next->EncryptedClientHelloConfigList = std::move(retry);
    config = std::move(next);
  }
}

}  // namespace vantorel::ech
