#pragma once
// Where a provider's content comes from: a local file, or an HTTP URL with a local copy on disk.
// Inline content has no vehicle; its owner reports VehicleType::Inline itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "component/http/client.h"
#include "constant/provider/interface.h"

namespace vantorel::resource {

using constant::provider::VehicleContent;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;

// Conditional downloads with the ETag of the last download (configuration "etag-support"); on
// until a configuration says otherwise.
void SetETag(bool on);
bool ETag();

// Writes a file whole: missing parent directories are made (0755), the bytes go to a temporary
// file in the same directory (0600) which is flushed and renamed over `path`, so a reader never
// sees a half-written copy and a failed write leaves the old file as it was. `check`, when given,
// vets the written temporary file (by its path) before the rename; its error is returned as it is.
Result<void> SafeWrite(const std::string& path, std::string_view data,
                       const std::function<Result<void>(const std::string& tmpPath)>& check = {});

// Reads a whole file on the calling thread; none when it cannot be opened. A read that fails
// part-way gives the bytes read so far. `failure`, when given, receives the error of the open or
// of the read that ended it.
std::optional<std::string> ReadWholeFile(const std::string& path, std::optional<Error>* failure = nullptr);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  std::string Url() const override { return {}; }
  VehicleType Type() const override { return VehicleType::File; }
  // The whole file and its MD5; oldHash is not consulted.
  Task<Result<VehicleContent>> Read(const Context& ctx, utils::HashType oldHash) override;
  Task<Result<void>> Write(std::string data) override;

 private:
  std::string path_;
};

VehiclePtr NewFileVehicle(std::string path);

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  // Called with every response before its status is looked at.
  using ResponseHook = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
              std::chrono::nanoseconds timeout, int64_t sizeLimit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        sizeLimit_(sizeLimit) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  std::string Url() const override { return url_; }
  VehicleType Type() const override { return VehicleType::HTTP; }
  // Most body bytes a read takes when no size limit is set. Nothing fetched here comes near it
  // (subscriptions, rule sets and geo databases are a few MiB to some tens of MiB); a server that
  // sends more, or sends without end, fails the read instead of filling memory until the time-out.
  static constexpr size_t kMaxBody = size_t{128} << 20;

  // GET of the URL through the engine's routing (to `proxy` when set). 2xx: the body (cut at the
  // size limit; without one, a body over kMaxBody is an error) and its MD5; 304 to a conditional
  // request: no bytes and oldHash; anything else is an error with the status text.
  Task<Result<VehicleContent>> Read(const Context& ctx, utils::HashType oldHash) override;
  Task<Result<void>> Write(std::string data) override;

  // Set before the vehicle is first read.
  void SetInRead(ResponseHook hook) { inRead_ = std::move(hook); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  http::Header header_;
  std::chrono::nanoseconds timeout_;
  int64_t sizeLimit_;
  ResponseHook inRead_;
};

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                                            std::chrono::nanoseconds timeout, int64_t sizeLimit);

}  // namespace vantorel::resource
