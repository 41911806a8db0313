/*
 * Answers DNS messages from the hosts table, the fake-address pools or the resolver, tried in that
 * order, and keeps what is needed to turn an address back into a name. Service turns away messages
 * without a question, because the steps of HandlerChain read Questions[0] unchecked. Serve runs
 * the whole chain as a coroutine, while Local runs just the hosts and fake-IP steps at once,
 * through the same fromHosts and fromFakeIP, so both paths build the same records. The chain fills
 * the enhancer's mapping_ as it answers, and FindHostByIP later reads it after the pools.
 */
#include "dns/enhancer.h"

#include "common/log/log.h"

namespace vantorel::dns {

// ---- enhancer ----

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                              fakeip::PoolPtr pool6, fakeip::SkipperPtr skipper, int64_t fakeIPTTL,
                                              bool useHosts) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6_ = ipv6;
  e->mode_ = mode;
  e->useHosts_ = useHosts;
  // Normal mode leaves the pools, the skipper and mapping_ null, so the methods below test them,
  // or the mode, before use.
  if (mode == constant::DNSMode::Normal) return e;
  e->fakeIPPool_ = std::move(pool);
  // Without ipv6 the second pool is dropped: AAAA questions then get an empty answer in fake-ip
  // mode, and IsFakeIP does not match its range.
  if (ipv6) e->fakeIPPool6_ = std::move(pool6);
  e->fakeIPSkipper_ = std::move(skipper);
  // Held within 1 to INT32_MAX, the largest TTL DNS allows: 0 and negative values become 1, and
  // 3000000000 becomes 2147483647.
  e->fakeIPTTL_ = fakeIPTTL <= 0 ? 1 : static_cast<uint32_t>(std::min<int64_t>(fakeIPTTL, INT32_MAX));
  e->mapping_ = std::make_unique<cache::LruCache<IPAddr, std::string>>(cache::WithSize(4096));
  return e;
}

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == constant::DNSMode::FakeIP || mode_ == constant::DNSMode::Mapping;
}

bool ResolverEnhancer::IsFakeIP(const IPAddr& ip) const {
  if (mode_ != constant::DNSMode::FakeIP) return false;
  const IPAddr a = ip.Unmap();
  for (const auto* p : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*p && (*p)->IPNet().Contains(a) && a != (*p)->Gateway() && a != (*p)->Broadcast()) return true;
  }
  return false;
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IPAddr& ip) const {
  if (mode_ != constant::DNSMode::FakeIP) return false;
  const IPAddr a = ip.Unmap();
  for (const auto* p : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*p && a == (*p)->Broadcast()) return true;
  }
  return false;
}

// The pools are asked first, so a fake binding wins over a recorded real answer. Keys of mapping_
// are stored unmapped, so the address must be unmapped before the lookup.
std::optional<std::string> ResolverEnhancer::FindHostByIP(const IPAddr& ip) const {
  const IPAddr a = ip.Unmap();
  for (const auto* p : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*p) {
      if (auto h = (*p)->LookBack(a)) return h;
    }
  }
  if (mapping_) {
    if (auto [host, ok] = mapping_->Get(a); ok) return host;
  }
  return std::nullopt;
}

// A failure in the first pool does not stop the second; the messages are joined by a newline into
// one error. mapping_ stays as it is, so names of real answers survive a flush.
Result<void> ResolverEnhancer::FlushFakeIP() {
  std::string errs;
  for (const auto* p : {&fakeIPPool_, &fakeIPPool6_}) {
    if (!*p) continue;
    if (auto r = (*p)->FlushFakeIP(); !r) errs += (errs.empty() ? "" : "\n") + r.error().Message();
  }
  if (!errs.empty()) return Fail(Error::New(errs));
  return {};
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& o) {
  if (&o == this) return;
  // A store is copied only when both sides hold it; an enhancer in normal mode has none and so
  // neither gives nor takes.
  if (mapping_ && o.mapping_) o.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && o.fakeIPPool_) o.fakeIPPool_->CloneTo(*fakeIPPool_);
  if (fakeIPPool6_ && o.fakeIPPool6_) o.fakeIPPool6_->CloneTo(*fakeIPPool6_);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

// ---- handler chain ----

namespace {

// Strips every trailing dot: "web.test." gives "web.test" and "." gives an empty view. The result
// points into name and must not outlive it.
std::string_view hostOf(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Makes m a reply to q with rcode: q's identifier, opcode, RD and CD bits and first question.
void setReply(Msg& m, const Msg& q, uint8_t rcode) {
  m.Hdr.Id = q.Hdr.Id;
  m.Hdr.Response = true;
  m.Hdr.Opcode = q.Hdr.Opcode;
  m.Hdr.RecursionDesired = q.Hdr.RecursionDesired;
  m.Hdr.CheckingDisabled = q.Hdr.CheckingDisabled;
  m.Hdr.Rcode = rcode;
  m.Questions.clear();
  if (!q.Questions.empty()) {
    Question nq = q.Questions[0];
    // A question's name is read through the message that holds it, so copying the struct is not
    // enough: the text has to be put into m again.
    nq.Name = m.Put(q.NameOf(q.Questions[0]));
    m.Questions.push_back(nq);
  }
}

Msg emptyAnswer(const Msg& q) {
  Msg m = handleMsgWithEmptyAnswer(q);
  m.Hdr.Authoritative = true;
  m.Hdr.RecursionAvailable = true;
  return m;
}
void emptyAnswer(Msg& out, const Msg& q) { out = emptyAnswer(q); }

// The target comes without its final dot, which is added here. One that cannot be encoded adds no
// record. sec may be a vector outside m, but the record's data is still read through m.
void addCNAME(Msg& m, std::vector<RR>& sec, std::string_view owner, const std::string& target, uint32_t ttl) {
  std::vector<uint8_t> wire;
  if (!NameToWire(target + ".", wire)) return;
  m.AddRR(sec, owner, TypeCNAME, ClassINET, ttl, wire);
}

bool globalUnicast(const IPAddr& a) {
  if (a.IsUnspecified() || a.IsLoopback()) return false;
  if (a.Is4()) {
    auto b = a.As4();
    if (b[0] >= 224) return false;                 // multicast, reserved, broadcast
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    return true;
  }
  const auto& b = a.Bytes();
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

constexpr uint32_t kHostsTTL = 10;

// An answer made here without any exchange: a successful, authoritative reply to q.
void localAnswer(Msg& reply, const Msg& q) {
  // setReply leaves the answer section alone, so this may run after the records were added.
  setReply(reply, q, RcodeSuccess);
  reply.Hdr.Authoritative = true;
  reply.Hdr.RecursionAvailable = true;
}

}  // namespace

Task<Result<Msg>> HandlerChain::Serve(context::DNSContext& ctx, const Msg& m) const {
  if (enhancer_->useHosts_) co_return co_await withHosts(ctx, m);
  co_return co_await withFakeIP(ctx, m);
}

// When this returns false, out has not been touched, since both steps decide before they write to
// it.
bool HandlerChain::Local(const Msg& m, Msg& out) const {
  std::string_view kind;
  if (enhancer_->useHosts_) {
    std::string alias;
    switch (fromHosts(m, out, alias)) {
      case hostsStep::answered: return true;
      case hostsStep::alias: return false;  // the target's answer may need an exchange: the coroutine chain asks for it
      case hostsStep::next: break;
    }
  }
  return fromFakeIP(m, out, kind);
}

HandlerChain::hostsStep HandlerChain::fromHosts(const Msg& m, Msg& out, std::string& alias) const {
  const Question& q = m.Questions[0];
  if (!isIPRequest(q)) return hostsStep::next;
  auto hosts = resolver::DefaultHosts();
  if (!hosts) return hostsStep::next;
  const std::string host(hostOf(m.NameOf(q)));
  // With an alias.test entry pointing to target.test, a CNAME question matches and gets the entry
  // itself. An A question for it does not match, but returns the domain value, which leads to
  // hostsStep::alias.
  const bool wantAlias = q.Qtype != TypeA && q.Qtype != TypeAAAA;
  auto [value, matched] = hosts->Search(host, wantAlias);
  if (!matched) {
    if (!value || !value->IsDomain) return hostsStep::next;
    alias = value->Domain;
    return hostsStep::alias;
  }
  out = m;
  out.Answer.clear();
  // The view points into m, so records added to out cannot invalidate it.
  const std::string_view owner = m.NameOf(q);
  if (q.Qtype == TypeCNAME) {
    addCNAME(out, out.Answer, owner, value->Domain, kHostsTTL);
  } else {
    // An entry without addresses of the asked family still ends the chain, with a successful
    // answer that has no records.
    for (const auto& ip : value->IPs) {
      const IPAddr a = ip.Unmap();
      if (q.Qtype == TypeA && a.Is4()) {
        auto b = a.As4();
        out.AddRR(out.Answer, owner, TypeA, ClassINET, kHostsTTL, b);
      } else if (q.Qtype == TypeAAAA && a.Is6()) {
        out.AddRR(out.Answer, owner, TypeAAAA, ClassINET, kHostsTTL, a.Bytes());
      } else {
        continue;
      }
      if (enhancer_->mapping_) enhancer_->mapping_->Set(a, host);
    }
  }
  localAnswer(out, m);
  return hostsStep::answered;
}

bool HandlerChain::fromFakeIP(const Msg& m, Msg& out, std::string_view& kind) const {
  const auto& e = *enhancer_;
  if (e.mode_ != constant::DNSMode::FakeIP) return false;
  const Question& q = m.Questions[0];
  const std::string_view host = hostOf(m.NameOf(q));
  if (e.fakeIPSkipper_ && e.fakeIPSkipper_->ShouldSkipped(host)) return false;
  fakeip::Pool* pool = nullptr;
  switch (q.Qtype) {
    case TypeA: pool = e.fakeIPPool_.get(); break;
    case TypeAAAA: pool = e.fakeIPPool6_.get(); break;
    // These records can carry real address hints, so they get the empty answer below instead of
    // going to the resolver.
    case TypeSVCB:
    case TypeHTTPS: break;
    default: return false;
  }
  if (!pool) {
    emptyAnswer(out, m);
    return true;
  }
  const IPAddr ip = pool->Lookup(host);
  out = m;
  out.Answer.clear();
  if (ip.Is4()) {
    auto b = ip.As4();
    out.AddRR(out.Answer, m.NameOf(q), TypeA, ClassINET, e.fakeIPTTL_, b);
  } else {
    out.AddRR(out.Answer, m.NameOf(q), TypeAAAA, ClassINET, e.fakeIPTTL_, ip.Bytes());
  }
  setMsgTTL(out, e.fakeIPTTL_);
  localAnswer(out, m);
  // Set for a fake address alone; after an empty answer kind stays empty and withFakeIP leaves the
  // context's type unset.
  kind = context::DNSTypeFakeIP;
  return true;
}

Task<Result<Msg>> HandlerChain::withHosts(context::DNSContext& ctx, const Msg& m) const {
  Msg out;
  std::string alias;
  switch (fromHosts(m, out, alias)) {
    case hostsStep::answered: ctx.SetType(std::string(context::DNSTypeHost)); co_return out;
    case hostsStep::next: co_return co_await withFakeIP(ctx, m);
    case hostsStep::alias: break;
  }
  // An alias whose target has no entry of its own: ask for the target, answer for the name.
  const Question& q = m.Questions[0];
  Msg next = m;
  next.Questions[0].Name = next.Put(alias + ".");
  // Going on with the fake-IP step, not the hosts step, means one alias is followed at most and
  // entries pointing at each other cannot loop.
  auto r = co_await withFakeIP(ctx, next);
  if (!r) co_return r;
  out = std::move(*r);
  out.Hdr.Id = m.Hdr.Id;
  out.Questions.clear();
  for (const auto& qq : m.Questions) {
    Question nq = qq;
    nq.Name = out.Put(m.NameOf(qq));
    out.Questions.push_back(nq);
  }
  // Built apart so that the CNAME can go ahead of the target's records.
  std::vector<RR> cname;
  addCNAME(out, cname, m.NameOf(q), alias, kHostsTTL);
  out.Answer.insert(out.Answer.begin(), cname.begin(), cname.end());
  co_return out;
}

Task<Result<Msg>> HandlerChain::withFakeIP(context::DNSContext& ctx, const Msg& m) const {
  Msg out;
  std::string_view kind;
  if (fromFakeIP(m, out, kind)) {
    if (!kind.empty()) ctx.SetType(std::string(kind));
    co_return out;
  }
  co_return co_await withMapping(ctx, m);
}

Task<Result<Msg>> HandlerChain::withMapping(context::DNSContext& ctx, const Msg& m) const {
  const auto& e = *enhancer_;
  const Question& q = m.Questions[0];
  if (e.mode_ == constant::DNSMode::Normal || !isIPRequest(q)) co_return co_await withResolver(ctx, m);
  auto r = co_await withResolver(ctx, m);
  if (!r || !e.mapping_) co_return r;
  // Addresses are filed under the name that was asked, not the record's owner, so one reached
  // through CNAMEs still leads back to the client's name.
  const std::string host(hostOf(m.NameOf(q)));
  for (const auto& rr : r->Answer) {
    auto data = r->DataOf(rr);
    IPAddr a;
    if (rr.Rrtype == TypeA && data.size() == 4) {
      a = IPAddr::V4({data[0], data[1], data[2], data[3]});
    } else if (rr.Rrtype == TypeAAAA && data.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy(data.begin(), data.end(), b.begin());
      a = IPAddr::V6(b).Unmap();
    } else {
      continue;
    }
    if (!globalUnicast(a)) continue;
    e.mapping_->Set(a, host);
  }
  co_return r;
}

Task<Result<Msg>> HandlerChain::withResolver(context::DNSContext& ctx, const Msg& m) const {
  ctx.SetType(std::string(context::DNSTypeRaw));
  const Question& q = m.Questions[0];
  if (!enhancer_->ipv6_ && q.Qtype == TypeAAAA) co_return emptyAnswer(m);
  auto r = co_await resolver_->ExchangeContext(ctx.Ctx(), m);
  if (!r) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", m.QuestionString(q), r.error());
    co_return r;
  }
  Msg out = std::move(*r);
  // The resolver's own code is passed on, so a name error (3) reaches the client as such, under
  // the client's identifier and question.
  setReply(out, m, out.Hdr.Rcode);
  out.Hdr.Authoritative = true;
  co_return out;
}

// ctx and m are held by reference across suspensions, so the caller must keep both alive until the
// task ends.
Task<Result<Msg>> Service::ServeMsg(const Context& ctx, const Msg& m) {
  if (m.Questions.empty()) co_return Fail(Error::New("at least one question is required"));
  context::DNSContext dctx(ctx);
  co_return co_await handler_.Serve(dctx, m);
}

bool Service::ServeLocal(const Msg& m, Msg& out) {
  // Returning false sends the caller to ServeMsg, which reports the error.
  if (m.Questions.empty()) return false;
  return handler_.Local(m, out);
}

std::shared_ptr<Service> NewService(resolver::ResolverPtr r, ResolverEnhancerPtr e) {
  return std::make_shared<Service>(HandlerChain(std::move(r), std::move(e)));
}

}  // namespace vantorel::dns
