#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/runtime.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"

namespace vantorel::resource {

namespace {

// Loaded twice per download, before the request and after the body, so a change in between affects
// only the storing of the record.
std::atomic<bool> etagOn{true};

Error sysError(const std::string& what, int e) { return Errorf("%s: %s", what, std::strerror(e)); }

// Closes the response body on every way out of a read.
struct BodyCloser {
  http::BodyPtr body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

}  // namespace

void SetETag(bool on) { etagOn.store(on); }
bool ETag() { return etagOn.load(); }

Result<void> SafeWrite(const std::string& path, std::string_view data,
                       const std::function<Result<void>(const std::string&)>& check) {
  namespace fs = std::filesystem;
  fs::path p(path);
  fs::path dir = p.parent_path();
  // A bare file name has an empty parent, which means the working directory and needs no creation.
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec) && !ec) {
      fs::create_directories(dir, ec);
      if (ec) return Fail(Errorf("mkdir %s: %s", dir.string(), ec.message()));
      // create_directories is subject to the umask, so the mode of the innermost directory is set
      // explicitly.
      fs::permissions(dir, fs::perms(0755), ec);
    }
  }
  // The temporary name extends the target path, which keeps both on one file system as rename
  // requires. mkstemp overwrites the six X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return Fail(sysError("create " + tmpl, errno));
  auto fail = [&](const std::string& what) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(sysError(what, e));
  };
  // write may take fewer bytes than asked: if 4 of 10 are accepted, the next call starts at offset
  // 4 with 6 left. Empty data skips the loop and yields an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    off += size_t(n);
  }
  // Flushing comes before the rename, so the final name is not given to data still waiting to
  // reach the disk.
  if (::fsync(fd) != 0) return fail("sync " + tmpl);
  // The fail helper is not used here since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(sysError("close " + tmpl, e));
  }
  if (check) {
    if (auto r = check(tmpl); !r) {
      ::unlink(tmpl.c_str());
      return r;
    }
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(sysError("rename " + tmpl, e));
  }
  return {};
}

namespace {

// The whole file; with `partial` a read that fails part-way gives the bytes read so far, and its
// error goes to *partial.
Result<std::string> readAll(const std::string& path, std::optional<Error>* partial) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open " + path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      if (!partial) return Fail(sysError("read " + path, e));
      *partial = sysError("read " + path, e);
      return out;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<VehicleContent> readFile(const std::string& path) {
  auto data = readAll(path, nullptr);
  if (!data) return Fail(data.error());
  VehicleContent c;
  c.hash = utils::MakeHash(std::string_view(*data));
  c.data = std::move(*data);
  return c;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::optional<Error>* failure) {
  std::optional<Error> partial;
  auto r = readAll(path, &partial);
  if (failure) *failure = r ? partial : std::optional<Error>(r.error());
  if (!r) return std::nullopt;
  return std::move(*r);
}

Task<Result<VehicleContent>> FileVehicle::Read(const Context&, utils::HashType) {
  // The job owns a copy of the path, so it does not depend on this object while it runs on another
  // thread.
  std::string path = path_;
  auto read = [path] { return readFile(path); };
  auto task = RunBlocking(std::move(read));
  co_return co_await std::move(task);
}

Task<Result<void>> FileVehicle::Write(std::string data) {
  std::string path = path_;
  auto write = [path, data = std::move(data)] { return SafeWrite(path, data); };
  auto task = RunBlocking(std::move(write));
  co_return co_await std::move(task);
}

VehiclePtr NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

Task<Result<VehicleContent>> HTTPVehicle::Read(const Context& parent, utils::HashType oldHash) {
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  http::Header header = header_;
  bool conditional = false;
  if (ETag() && oldHash.IsValid()) {
    auto rec = cachefile::Cache().GetETagWithHash(url_);
    utils::HashType recHash;
    if (!rec.ETag.empty() && recHash.UnmarshalBinary(rec.Hash) && recHash == oldHash) {
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  std::vector<http::Option> opts{http::WithSpecialProxy(proxy_)};
  std::string url = url_;
  std::string method = "GET";
  auto request = http::HttpRequest(ctx, url, method, std::move(header), std::nullopt, std::move(opts));
  auto resp = co_await std::move(request);
  if (!resp) co_return Fail(resp.error());
  BodyCloser closer{(*resp)->Body};
  if (inRead_) inRead_(**resp);

  const int code = (*resp)->StatusCode;
  if (code == 304 && conditional) co_return VehicleContent{{}, oldHash};
  if (code < 200 || code > 299) co_return Fail(Error::New((*resp)->Status));

  std::string data;
  // Without a size limit one byte past kMaxBody is read, to tell a body of exactly that size from
  // a larger one.
  const bool capped = sizeLimit_ <= 0;
  const size_t limit = capped ? kMaxBody + 1 : size_t(sizeLimit_);
  std::array<std::byte, 32768> chunk;
  while (data.size() < limit) {
    size_t want = std::min(chunk.size(), limit - data.size());
    auto n = co_await (*resp)->Body->Read(std::span<std::byte>(chunk.data(), want));
    if (!n) {
      if (n.error().Is(net::ErrEOF())) break;
      co_return Fail(n.error());
    }
    data.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  if (capped && data.size() > kMaxBody) {
    co_return Fail(Errorf("response body is larger than %d MiB", int(kMaxBody >> 20)));
  }
  VehicleContent c;
  c.hash = utils::MakeHash(std::string_view(data));
  c.data = std::move(data);
  if (ETag()) {
    cachefile::EtagWithHash rec;
    auto b = c.hash.Bytes();
    std::copy(b.begin(), b.end(), rec.Hash.begin());
    auto it = (*resp)->Header.find("Etag");
    if (it != (*resp)->Header.end() && !it->second.empty()) rec.ETag = it->second.front();
    rec.Time = cachefile::Timestamp::Now();
    cachefile::Cache().SetETagWithHash(url_, rec);
  }
  co_return c;
}

Task<Result<void>> HTTPVehicle::Write(std::string data) {
  std::string path = path_;
  auto write = [path, data = std::move(data)] { return SafeWrite(path, data); };
  auto task = RunBlocking(std::move(write));
  co_return co_await std::move(task);
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                                            std::chrono::nanoseconds timeout, int64_t sizeLimit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header), timeout,
                                       sizeLimit);
}

}  // namespace vantorel::resource
