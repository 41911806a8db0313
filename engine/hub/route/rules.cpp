// Rule, DNS, cache and storage routes, and DNS over HTTPS.

#include <charconv>
#include <ctime>

#include <openssl/rand.h>

#include "common/asio.h"
#include "common/context.h"
#include "common/netip.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "constant/rule.h"
#include "dnsmsg/msg.h"
#include "dnsmsg/rdata_text.h"
#include "hub/route/http.h"
#include "tunnel/tunnel.h"

namespace vantorel::route {

namespace {

// RFC 3339 in local time with the fraction as needed ("2024-01-02T03:04:05.5+01:00").
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. For
  // -500000000 ns, secs is 0 and frac -500000000; the correction makes them -1 and 500000000,
  // which is the same instant.
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padded to nine digits before zeros are cut from the end: 5000000 ns gives "005000000" and
    // then "005". The loop ends because frac is not zero here.
    auto f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, as the remainders below need a positive
  // number. -12600 gives "-03:30": 12600 / 3600 is 3, and 210 minutes leave 30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

// Lists the rules in their order; index is the same position that disableRules takes as a key.
Task<void> getRules(Ctx& c) {
  auto rules = tunnel::Default()->Rules();
  boost::json::array list;
  size_t i = 0;
  for (const auto& r : *rules) {
    boost::json::object e;
    e["index"] = i++;
    e["type"] = constant::String(r->RuleType());
    e["payload"] = r->Payload();
    e["proxy"] = r->Adapter();
    // Stays -1 except for a GeoIP or GeoSite rule that can tell its size.
    e["size"] = -1;
    // A wrapped rule must be unwrapped before its size is asked for, as the cast to RuleGroup has
    // to see the rule inside. Only wrapped rules get the "extra" object with the counters.
    constant::RulePtr inner = r;
    if (auto w = std::dynamic_pointer_cast<constant::RuleWrapper>(r)) {
      boost::json::object extra;
      extra["disabled"] = w->IsDisabled();
      extra["hitCount"] = w->HitCount();
      extra["hitAt"] = rfc3339(w->HitAt());
      extra["missCount"] = w->MissCount();
      extra["missAt"] = rfc3339(w->MissAt());
      e["extra"] = std::move(extra);
      inner = w->Unwrap();
    }
    if (inner && (inner->RuleType() == constant::RuleType::GeoIP || inner->RuleType() == constant::RuleType::GeoSite))
      if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(inner)) e["size"] = g->GetRecodeSize();
    list.push_back(std::move(e));
  }
  boost::json::object o;
  o["rules"] = std::move(list);
  co_await SendJSON(c, std::move(o));
}

// Works in two passes: the whole body is checked before the first rule is touched, so one bad
// entry answers 400 and changes nothing.
Task<void> disableRules(Ctx& c) {
  error_code ec;
  auto body = ParseBody(c.req.body(), ec);
  if (ec || !body.is_object()) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  std::vector<std::pair<int64_t, bool>> changes;
  for (const auto& [k, v] : body.as_object()) {
    int64_t idx = 0;
    std::string_view key = k;
    auto [p, err] = std::from_chars(key.data(), key.data() + key.size(), idx);
    // The number must fill the whole key: "12x" stops at the x and is refused, as is "+1", since
    // from_chars takes no plus sign. "-1" parses and is skipped in the second pass.
    if (key.empty() || err != std::errc() || p != key.data() + key.size() || !v.is_bool())
      co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
    changes.emplace_back(idx, v.as_bool());
  }
  auto rules = tunnel::Default()->Rules();
  for (auto [idx, off] : changes) {
    // An index outside the list is ignored and the answer is still 204. The sign is tested first,
    // as a negative value would become a huge one in the cast.
    if (idx < 0 || static_cast<size_t>(idx) >= rules->size()) continue;
    // A rule without a wrapper has no switch and stays as it is.
    if (auto w = std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[idx])) w->SetDisabled(off);
  }
  co_await SendNoContent(c);
}

// Names and data are read through m, so the records must belong to that message.
boost::json::array records(const dns::Msg& m, const std::vector<dns::RR>& rrs) {
  boost::json::array a;
  for (const auto& rr : rrs) {
    boost::json::object r;
    r["TTL"] = rr.Ttl;
    r["data"] = dns::RDataText(rr.Rrtype, m.DataOf(rr));
    r["name"] = m.NameOf(rr);
    r["type"] = rr.Rrtype;
    a.push_back(std::move(r));
  }
  return a;
}

// Tries each number until the name fits, comparing case exactly. Returns 0 for an unknown name,
// which is free for this because the search starts at 1.
uint16_t typeByName(std::string_view name) {
  // The counter is wider than the type number: a 16-bit one would wrap to 0 after 65535 and the
  // loop would never end.
  for (uint32_t t = 1; t < 65536; ++t)
    if (dns::KnownType(static_cast<uint16_t>(t)) && dns::TypeName(static_cast<uint16_t>(t)) == name)
      return static_cast<uint16_t>(t);
  return 0;
}

Task<void> queryDNS(Ctx& c) {
  auto name = c.Query("name");
  auto typeText = c.Query("type");
  auto r = resolver::DefaultResolver();
  if (!r) co_return co_await SendError(c, http::status::internal_server_error, "DNS section is disabled");
  if (typeText.empty()) typeText = "A";
  auto qtype = typeByName(typeText);
  if (qtype == 0) co_return co_await SendError(c, http::status::bad_request, "invalid query type");
  dns::Msg q;
  q.SetQuestion(name, qtype);
  // Fills the query's ID with random bytes in place, so that it cannot be foreseen.
  RAND_bytes(reinterpret_cast<unsigned char*>(&q.Hdr.Id), sizeof(q.Hdr.Id));
  auto [ctx, cancel] = WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
  auto reply = co_await r->ExchangeContext(ctx, q);
  // Called before the result is looked at, so that success and failure both release the timeout.
  cancel();
  if (!reply) {
    auto msg = reply.error().Message();
    co_return co_await SendError(c, http::status::internal_server_error, msg);
  }
  const auto& m = *reply;
  boost::json::object o;  // keys in ascending byte order
  o["AD"] = m.Hdr.AuthenticatedData;
  // Empty record sections are left out of the object; "Question" is written even when it is empty.
  if (!m.Extra.empty()) o["Additional"] = records(m, m.Extra);
  if (!m.Answer.empty()) o["Answer"] = records(m, m.Answer);
  if (!m.Ns.empty()) o["Authority"] = records(m, m.Ns);
  o["CD"] = m.Hdr.CheckingDisabled;
  boost::json::array qs;
  for (const auto& question : m.Questions) {
    boost::json::object qo;
    qo["Name"] = m.NameOf(question);
    qo["Qtype"] = question.Qtype;
    qo["Qclass"] = question.Qclass;
    qs.push_back(std::move(qo));
  }
  o["Question"] = std::move(qs);
  o["RA"] = m.Hdr.RecursionAvailable;
  o["RD"] = m.Hdr.RecursionDesired;
  // A reply with a DNS error code is still sent as HTTP 200. The code is found here, for example 3
  // for a name that does not exist.
  o["Status"] = m.Hdr.Rcode;
  o["TC"] = m.Hdr.Truncated;
  co_await SendJSON(c, std::move(o));
}

// Unpadded URL-safe Base64.
std::optional<std::string> decodeRawURLBase64(std::string_view s) {
  // Gives a character's 6-bit value, or -1 outside the alphabet. The padding sign '=' is outside
  // it and so is refused.
  auto val = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '-') return 62;
    if (ch == '_') return 63;
    return -1;
  };
  // One character left over after groups of four holds only 6 bits, which cannot make a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v = val(ch);
    if (v < 0) return std::nullopt;
    // Old bits run out at the top of acc, which is harmless: fewer than 8 unread bits are carried
    // over, and the mask below picks just the next byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// A known path with the wrong method answers 405 with the method it takes; any other path answers
// 404.
Task<void> ServeRules(Ctx& c) {
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    co_return co_await getRules(c);
  }
  if (c.Left() == 1 && c.Seg() == "disable") {
    if (c.Method() != http::verb::patch) co_return co_await SendMethodNotAllowed(c, "PATCH");
    co_return co_await disableRules(c);
  }
  co_await SendNotFound(c);
}

Task<void> ServeDNS(Ctx& c) {
  if (c.Left() == 1 && c.Seg() == "query") {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    co_return co_await queryDNS(c);
  }
  co_await SendNotFound(c);
}

Task<void> ServeCache(Ctx& c) {
  // The count is tested first, so both segments exist when they are read.
  if (c.Left() == 2 && c.Seg(1) == "flush" && (c.Seg() == "fakeip" || c.Seg() == "dns")) {
    if (c.Method() != http::verb::post) co_return co_await SendMethodNotAllowed(c, "POST");
    if (c.Seg() == "dns") {
      resolver::ClearCache();
      co_return co_await SendNoContent(c);
    }
    // Without fake-IP or mapping there is no pool to flush.
    auto enhancer = resolver::CurrentEnhancer();
    if (!enhancer) co_return co_await SendNoContent(c);
    if (auto r = enhancer->FlushFakeIP(); !r)
      co_return co_await SendError(c, http::status::bad_request, r.error().Message());
    co_return co_await SendNoContent(c);
  }
  co_await SendNotFound(c);
}

// Takes exactly one segment after "storage" as the key, which is unescaped before use.
Task<void> ServeStorage(Ctx& c) {
  if (c.Left() != 1) co_return co_await SendNotFound(c);
  auto key = GetEscapeParam(c.Seg());
  auto& cache = cachefile::Cache();
  switch (c.Method()) {
    case http::verb::get: {
      auto data = cache.GetStorage(key);
      // A key without data reads as the JSON value null with status 200, not as 404.
      std::string body = data.empty() ? std::string("null") : std::string(data.begin(), data.end());
      auto res = c.Reply(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(body);
      res.prepare_payload();
      co_await c.ex.Send(std::move(res));
      co_return;
    }
    case http::verb::put: {
      const auto& body = c.req.body();
      // The limit is 1048576 bytes, and a body of exactly that size still passes.
      if (body.size() > (1 << 20))
        co_return co_await SendError(c, http::status::payload_too_large, "payload exceeds 1MB limit");
      error_code ec;
      // Parsed only to prove that the body is JSON; the result is dropped and the original bytes
      // are stored. This is why GET may send them back unparsed under a JSON content type.
      boost::json::parse(body, ec);
      if (ec) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      cache.SetStorage(key, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      co_return co_await SendNoContent(c);
    }
    // Answers 204 without telling whether the key existed.
    case http::verb::delete_: cache.DeleteStorage(key); co_return co_await SendNoContent(c);
    default: co_return co_await SendMethodNotAllowed(c, "GET PUT DELETE");
  }
}

// Errors go out as plain text, unlike the JSON routes. Route calls this before authentication, so
// no secret is asked for.
Task<void> ServeDoH(Ctx& c) {
  if (!resolver::DefaultResolver())
    co_return co_await SendText(c, http::status::internal_server_error, "DNS section is disabled");
  std::string query;
  if (c.Method() == http::verb::get) {
    auto decoded = decodeRawURLBase64(c.Query("dns"));
    if (!decoded) co_return co_await SendText(c, http::status::internal_server_error, "illegal base64 data");
    query = std::move(*decoded);
  } else if (c.Method() == http::verb::post) {
    // Compared exactly: a content type with a parameter after it is refused.
    if (c.req[http::field::content_type] != "application/dns-message")
      co_return co_await SendText(c, http::status::internal_server_error, "invalid content-type");
    // A DNS message cannot be longer than 65535 bytes, so anything beyond that is cut off.
    query = c.req.body().substr(0, 65535);
  } else {
    co_return co_await SendText(c, http::status::method_not_allowed, "method not allowed");
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::vector<uint8_t> out;
  // Only a view of query, which therefore has to live until the relay has finished; both are
  // locals of this coroutine and last across the wait.
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(query.data()), query.size());
  auto n = co_await resolver::RelayDnsPacket(ctx, in, out, 2048);
  cancel();
  if (!n) {
    auto msg = n.error().Message();
    co_return co_await SendText(c, http::status::internal_server_error, msg);
  }
  auto res = c.Reply(http::status::ok);
  res.set(http::field::content_type, "application/dns-message");
  // n is the answer's length, so just that many bytes of out are sent.
  res.body().assign(reinterpret_cast<const char*>(out.data()), *n);
  res.prepare_payload();
  co_await c.ex.Send(std::move(res));
}

}  // namespace vantorel::route
