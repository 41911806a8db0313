#pragma once
// XHTTP: one proxied byte stream carried by ordinary HTTP requests, its upload and download halves
// possibly in separate requests tied by a session id. This file holds what the client and the
// server handler share: the configuration with its range settings and defaults, where a request
// carries the session id and the sequence number, packet-up upload data carried in cookies or
// headers, and the x-padding every request and response carries.

#include <boost/url/parse.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/http/client.h"

namespace vantorel::xhttp {

// An integer setting written as one number or as "min-max".
struct Range {
  int32_t Min = 0;
  int32_t Max = 0;
  // Min when both are equal, else a uniform draw from [Min, Max] (fast generator).
  int32_t Rand() const;
};

// Range syntax: blank text parses `def` instead; one part is that number twice (a sign is
// accepted); two parts need 0 <= Min <= Max ("invalid range: %s" with the untrimmed text); an
// integer that does not parse returns the integer parser's error ("strconv.Atoi: parsing ...").
Result<Range> ParseRange(std::string_view text, std::string_view def);

// reuse-settings: five range texts, each "0" by default (0 means no limit).
struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;

  // max-concurrency and max-connections; errors "invalid max-concurrency: %w", ...
  Result<std::pair<Range, Range>> ResolveManagerConfig() const;
  struct EntryRanges {
    Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  };
  // c-max-reuse-times, h-max-request-times, h-max-reusable-secs.
  Result<EntryRanges> ResolveEntryConfig() const;
};

// Placements, modes and methods as they are written in the configuration.
inline constexpr std::string_view kPlacementPath = "path";
inline constexpr std::string_view kPlacementQuery = "query";
inline constexpr std::string_view kPlacementCookie = "cookie";
inline constexpr std::string_view kPlacementHeader = "header";
inline constexpr std::string_view kPlacementQueryInHeader = "queryInHeader";
inline constexpr std::string_view kPlacementBody = "body";
inline constexpr std::string_view kPlacementAuto = "auto";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeStreamOne = "stream-one";
inline constexpr std::string_view kModeStreamUp = "stream-up";
inline constexpr std::string_view kModePacketUp = "packet-up";
inline constexpr std::string_view kPaddingRepeatX = "repeat-x";
inline constexpr std::string_view kPaddingTokenish = "tokenish";

// One outbound's or inbound's XHTTP settings; the option keys are in the comments.
struct Config {
  std::string Host;                                 // host
  std::string Path;                                 // path
  std::string Mode;                                 // mode
  std::map<std::string, std::string> Headers;       // headers (client)
  bool NoGRPCHeader = false;                        // no-grpc-header (client)
  std::string XPaddingBytes;                        // x-padding-bytes
  bool XPaddingObfsMode = false;                    // x-padding-obfs-mode
  std::string XPaddingKey;                          // x-padding-key
  std::string XPaddingHeader;                       // x-padding-header
  std::string XPaddingPlacement;                    // x-padding-placement
  std::string XPaddingMethod;                       // x-padding-method
  std::string UplinkHTTPMethod;                     // uplink-http-method (client)
  std::string SessionPlacement;                     // session-placement
  std::string SessionKey;                           // session-key
  std::string SeqPlacement;                         // seq-placement
  std::string SeqKey;                               // seq-key
  std::string UplinkDataPlacement;                  // uplink-data-placement
  std::string UplinkDataKey;                        // uplink-data-key
  std::string UplinkChunkSize;                      // uplink-chunk-size (client)
  bool NoSSEHeader = false;                         // no-sse-header (server)
  std::string ScStreamUpServerSecs;                 // sc-stream-up-server-secs (server)
  std::string ScMaxBufferedPosts;                   // sc-max-buffered-posts (server)
  std::string ScMaxEachPostBytes;                   // sc-max-each-post-bytes
  std::string ScMinPostsIntervalMs;                 // sc-min-posts-interval-ms (client)
  std::shared_ptr<xhttp::ReuseConfig> ReuseConfig;  // reuse-settings (client), may be null
  std::shared_ptr<Config> DownloadConfig;           // download-settings (client), may be null

  // The range settings with their defaults; error texts name the option key.
  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;    // Max must not be 0
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;  // Max must not be 0
  Result<Range> GetNormalizedScMaxBufferedPosts() const;    // Max must not be 0
  Result<Range> GetNormalizedScStreamUpServerSecs() const;  // 0 switches the keep-alive off
  // By placement when blank or 0: cookie 2048-3072, header 3072-4096, else the post size; other
  // ranges with each bound raised to at least 64.
  Result<Range> GetNormalizedUplinkChunkSize() const;

  // "/"-framed base path ("a" gives "/a/").
  std::string NormalizedPath() const;
  std::string NormalizedMode() const;  // "auto" when empty
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSessionKey() const;  // by placement when empty; "" for path
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedSeqKey() const;
  std::string GetNormalizedUplinkDataPlacement() const;  // "body" when empty
  std::string GetNormalizedUplinkHTTPMethod() const;     // "POST" when empty

  // Checks made whenever a configuration is built (client and server alike): an uplink-data
  // placement other than body/auto/cookie/header would send packets without payload, and an obfs
  // configuration without its placement and names would make every request fail its padding
  // check. Errors name the key ("invalid uplink-data-placement: ...", "x-padding-obfs-mode ...").
  Result<void> CheckPlacements() const;

  // Server: the cross-origin fields of a response to a request with this method and header.
  void WriteResponseHeader(http::Header& response, std::string_view method, const http::Header& request) const;
};

// ---- Requests ------------------------------------------------------------------------------------

// An HTTP request as both sides see it: the client builds one, the server hands one to the handler.
struct Request {
  std::string Method = "GET";
  // Client: the absolute URL. Server: the path and query of the request target (path decoded).
  boost::urls::url URL;
  std::string Host;            // the Host header (":authority" in HTTP/2)
  http::Header Header;         // canonical names unless a caller stores an exact spelling on purpose
  std::string RemoteAddr;      // server: "ip:port" of the peer
  NetAddr LocalAddr;           // server: the address the request arrived on
  int64_t ContentLength = -1;  // -1: unknown
};

// First value of a header looked up by its canonical name; empty when absent.
std::string HeaderGet(const http::Header& h, std::string_view name);
// Replaces the values of the header with the canonical form of name.
void HeaderSet(http::Header& h, std::string_view name, std::string value);
// Adds a cookie name=value to the request's Cookie header.
void AddCookie(Request& req, std::string_view name, std::string_view value);
// The value of the first cookie with this name; none when absent.
std::optional<std::string> GetCookie(const Request& req, std::string_view name);
// Query text parsing and encoding (keys sorted, values escaped, blanks as "+").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key);
// Sets key to value in the query (earlier values replaced) and returns the encoded query.
std::string QuerySet(std::string_view rawQuery, std::string_view key, std::string_view value);

// Puts the session id and then the sequence text (each skipped when empty) where the placements say.
void ApplyDozeToRequest(const Config& c, Request& req, std::string_view sessionId, std::string_view seqStr);
// The session id and sequence text of an incoming request (each possibly empty).
std::pair<std::string, std::string> ExtractDozeFromRequest(const Config& c, const Request& req,
                                                           std::string_view basePath);

// ---- Packet-up upload data outside the body ------------------------------------------------------

// The payload in URL-safe unpadded base64, cut into chunks drawn from chunkSize.
std::vector<std::string> UplinkChunks(std::string_view payload, const Range& chunkSize);
// Names of chunk i: the canonical form of key + "-" + i for headers, key + "_" + i for cookies.
std::string UplinkHeaderName(std::string_view key, size_t i);
std::string UplinkCookieName(std::string_view key, size_t i);
// Joins and decodes chunks; none when the text is not URL-safe base64.
std::optional<std::string> DecodeUplinkChunks(std::string_view joined);

// ---- X-padding -----------------------------------------------------------------------------------

// "X" repeated, or the tokenish form for method "tokenish"; empty for length <= 0.
std::string GeneratePadding(std::string_view method, int length);
// Base62 characters sized so that their HPACK Huffman length lands near n bytes; empty when the
// random source fails.
std::string GenerateTokenishPaddingBase62(int n);
// (bits of s in the HPACK static Huffman code + 7) / 8.
int HuffmanEstimate(std::string_view s);

struct PaddingPlace {
  std::string_view Placement;
  std::string_view Key;
  std::string_view Header;
  std::string_view URL;  // the URL text for "queryInHeader"
  std::string_view Method;
};
// The fixed placements when obfs mode is off, and the configured ones when it is on.
PaddingPlace RequestPaddingPlace(const Config& c, std::string_view url);
PaddingPlace ResponsePaddingPlace(const Config& c);

// "header" and "queryInHeader" placements into a header map.
void ApplyXPaddingToHeader(http::Header& h, int length, const PaddingPlace& p);
void ApplyPaddingToQuery(boost::urls::url& u, std::string_view key, std::string_view padding);
void ApplyXPaddingToRequest(Request& req, int length, const PaddingPlace& p);
// A response's padding goes into its header map (the cookie placement as Set-Cookie, Path "/").
void ApplyXPaddingToResponse(http::Header& responseHeader, int length, const PaddingPlace& p);

// The padding an incoming request carries (possibly empty).
std::string ExtractXPaddingFromRequest(const Config& c, const Request& req, bool obfsMode);
// Whether padding is acceptable for the range (Max < 1: the configured range) and method.
bool IsPaddingValid(const Config& c, std::string_view padding, int min, int max, std::string_view method);

}  // namespace vantorel::xhttp
