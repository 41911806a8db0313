#pragma once
// Downloading a profile's content: the HTTP side of a profile update. Checking the content with
// the core and storing it belong to the profile's owner, which gets the bytes from here.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_transport.h"
#include "net/subscription_headers.h"
#include "runtime/async.h"

namespace vantorel::app::net {

// What one download found: the body as received, the label the profile should carry and the
// quota the server announced.
struct ProfileDownload {
  std::string bytes;
  std::string label;
  SubscriptionInfo subscription;
  int status = 0;  // the HTTP status; an error status is not a failure by itself
};

// The app's download client for subscriptions.
class DownloadClient {
 public:
  static constexpr std::int64_t kMaxProfileBytes = 64LL * 1024 * 1024;
  static constexpr std::chrono::milliseconds kTimeLimit{30000};
  static constexpr int kMaxRedirects = 5;

  // base carries settings of the whole app (an extra CA); the download's own limits replace
  // its time-outs, redirects and body cap.
  explicit DownloadClient(HttpTransport& transport, HttpOptions base = {});

  // GET of url with the app's User-Agent; every HTTP status is a response. Only http and https,
  // also for each redirect; at most 64 MiB and 30 seconds.
  Task<HttpResponse> fetchProfileBytes(std::string url, std::optional<HttpCancel> cancel = std::nullopt);

  // fetchProfileBytes, then the label (currentLabel when not empty, else the file name the server
  // gives, else profileId) and the quota. A content-disposition or subscription-userinfo header
  // sent twice fails the download.
  Task<ProfileDownload> downloadProfileBytes(std::string url, std::string currentLabel, std::string profileId);

 private:
  HttpTransport& transport_;
  HttpOptions base_;
};

// Replaces the file at path with bytes in one step (written beside it, flushed to disk, renamed
// over it), so a reader sees the old content or the new, never a mix. Creates missing parent
// directories. Throws AppError with the path and the system's reason.
void writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace vantorel::app::net
