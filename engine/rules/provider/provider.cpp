#include "rules/provider/provider.h"

#include <boost/json.hpp>

#include <mutex>

#include "common/log/log.h"
#include "common/structure/decoder.h"
#include "common/structure/keys.h"
#include "common/structure/structure.h"
#include "common/text/strings.h"
#include "common/text/update_time.h"
#include "constant/path.h"

namespace vantorel::rules::provider {

namespace {

// Guards the pointer in tunnelRef(), not the tunnel itself: CurrentTunnel() releases it before the
// caller uses the tunnel, so update callbacks do not run under this lock.
std::mutex tunnelMu;
std::weak_ptr<constant::provider::Tunnel>& tunnelRef() {
  static std::weak_ptr<constant::provider::Tunnel> t;
  return t;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds the surrounding quotes and escapes the content, so a name holding a quote or backslash
// cannot break the JSON joined by hand below.
std::string quote(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// The JSON form shared by both provider types; `payload` only for inline providers.
std::string providerJSON(const BaseProvider& p, std::string_view format, std::chrono::system_clock::time_point at,
                         const std::vector<std::string>* payload) {
  std::string out = "{\"behavior\":" + quote(constant::provider::String(p.Behavior())) +
                    ",\"format\":" + quote(format) + ",\"name\":" + quote(p.Name()) +
                    ",\"ruleCount\":" + std::to_string(p.Count()) +
                    ",\"type\":\"Rule\",\"vehicleType\":" + quote(constant::provider::String(p.VehicleType())) +
                    ",\"updatedAt\":" + quote(text::FormatUpdateTime(at, true));
  if (payload && !payload->empty()) {
    boost::json::array a;
    for (const auto& e : *payload) a.emplace_back(boost::json::string(e));
    out += ",\"payload\":" + boost::json::serialize(a);
  }
  out += "}";
  return out;
}

struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
};

VANTOREL_RECORD(RuleProviderSchema,
                (Type, R"(provider:"type")")(Behavior, R"(provider:"behavior")")(Path, R"(provider:"path,omitempty")")(
                    URL, R"(provider:"url,omitempty")")(Proxy, R"(provider:"proxy,omitempty")")(
                    Format, R"(provider:"format,omitempty")")(Interval, R"(provider:"interval,omitempty")")(
                    SizeLimit, R"(provider:"size-limit,omitempty")")(Payload, R"(provider:"payload,omitempty")")(
                    Header, R"(provider:"header,omitempty")"))

}  // namespace

void SetTunnel(std::weak_ptr<constant::provider::Tunnel> tunnel) {
  std::lock_guard lk(tunnelMu);
  tunnelRef() = std::move(tunnel);
}

// The result keeps the tunnel alive while the caller works with it; it is null before SetTunnel
// and once the owner has let the tunnel go.
std::shared_ptr<constant::provider::Tunnel> CurrentTunnel() {
  std::lock_guard lk(tunnelMu);
  return tunnelRef().lock();
}

// ---- file and http ----

std::shared_ptr<RuleSetProvider> RuleSetProvider::New(std::string name, RuleBehavior behavior, RuleFormat format,
                                                      std::chrono::nanoseconds interval,
                                                      constant::provider::VehiclePtr vehicle, ParseRuleFunc parse,
                                                      const std::vector<std::string>& payload) {
  // Payload entries go into the first strategy, so they can match before the fetcher has loaded
  // anything. The first load replaces them and does not add to them.
  auto initial = NewStrategy(behavior, parse);
  if (!payload.empty()) RulesParseInline(payload, *initial);
  auto p = std::shared_ptr<RuleSetProvider>(new RuleSetProvider(behavior, format, std::move(initial)));
  auto parser = [behavior, format, parse](std::string_view data) -> Result<StrategyPtr> {
    // Each load starts from an empty strategy, so a parse that fails halfway leaves the rules in
    // force untouched.
    auto s = NewStrategy(behavior, parse);
    if (auto r = RulesParse(data, *s, format); !r) return Fail(r.error());
    return s;
  };
  // The hook holds the provider weakly: a provider let go stops being told.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto onUpdate = [weak](const StrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    // Installed before the event goes out, so a listener that queries the provider already sees
    // the new rules.
    self->install(s);
    if (auto t = CurrentTunnel()) t->RuleUpdateCallback().Emit(self);
  };
  // Assigned after construction because the hook needs a weak pointer, which exists only once a
  // shared_ptr owns the provider.
  p->fetcher_ = resource::Fetcher<StrategyPtr>::New(std::move(name), interval, std::move(vehicle), std::move(parser),
                                                    std::move(onUpdate));
  return p;
}

RuleSetProvider::~RuleSetProvider() {
  // fetcher_ is still null if New is left by an exception before assigning it.
  if (fetcher_) fetcher_->Close();
}

Task<Result<void>> RuleSetProvider::Initial() {
  // Kept in the coroutine frame so that the provider, and fetcher_ with it, outlives the
  // suspension even if the caller drops its pointer. The rules arrive through the hook set in New;
  // only success or the error is passed on here.
  auto self = shared_from_this();
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> RuleSetProvider::SideUpdate(std::string data) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(data));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

std::string RuleSetProvider::MarshalJSON() const {
  return providerJSON(*this, constant::provider::String(format_), fetcher_->UpdatedAt(), nullptr);
}

// ---- inline ----

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const ParseRuleFunc& parse)
    : BaseProvider(behavior, NewStrategy(behavior, parse)),
      name_(std::move(name)),
      payload_(std::move(payload)),
      updatedAt_(nowNanos()) {
  // Parses payload_, since the argument was moved into it above. The base began with an empty
  // strategy, which is replaced once this one is filled.
  auto s = NewStrategy(behavior, parse);
  RulesParseInline(payload_, *s);
  install(std::move(s));
}

// The rules are fixed at construction, so an update just moves the timestamp.
Task<Result<void>> InlineProvider::Update() {
  updatedAt_.store(nowNanos());
  co_return Result<void>{};
}

std::string InlineProvider::MarshalJSON() const {
  // The clock's own tick may be coarser than a nanosecond, hence the explicit cast.
  std::chrono::system_clock::time_point at{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(updatedAt_.load()))};
  return providerJSON(*this, "", at, &payload_);
}

// ---- construction from the profile ----

std::vector<std::string> RuleProviderKeys() { return structure::Keys<RuleProviderSchema>("provider"); }

Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const structure::Value& mapping,
                                          const ParseRuleFunc& parse) {
  static const structure::Decoder decoder({.tagName = "provider", .weaklyTyped = true});
  RuleProviderSchema schema;
  if (auto r = decoder.Decode(mapping, &schema); !r) return Fail(r.error());
  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  auto& paths = constant::Path();
  auto safePath = [&](const std::string& p) -> Result<std::string> {
    std::string resolved = paths.Resolve(p);
    if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
    return resolved;
  };
  const auto interval = std::chrono::seconds(schema.Interval);
  constant::provider::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = safePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    std::string path;
    if (!schema.Path.empty()) {
      auto p = safePath(schema.Path);
      if (!p) return Fail(p.error());
      path = std::move(*p);
    } else {
      path = paths.GetPathByHash("rules", schema.URL);
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, schema.Header,
                                       std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    return RuleProviderPtr(std::make_shared<InlineProvider>(name, *behavior, std::move(schema.Payload), parse));
  } else {
    return Fail(Errorf("unsupported vehicle type: %s", schema.Type));
  }
  return RuleProviderPtr(
      RuleSetProvider::New(name, *behavior, *format, interval, std::move(vehicle), parse, schema.Payload));
}

// ---- RULE-SET ----

RuleProviderPtr RuleSet::find() const {
  auto t = CurrentTunnel();
  if (!t) return nullptr;
  auto table = t->RuleProviders();
  if (!table) return nullptr;
  auto it = table->find(provider_);
  return it == table->end() ? nullptr : it->second;
}

constant::RuleMatch RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  auto p = find();
  if (!p) return {};
  bool matched;
  if (isSrc_) {
    // The null first member takes away the resolver, so the provider cannot trigger a lookup; the
    // other helpers pass through. This branch comes first, so noResolve_ makes no difference for
    // source rules.
    constant::RuleMatchHelper h{nullptr, helper.FindProcess, helper.SubRules, helper.Provisional};
    metadata.SwapSrcDst();
    // The provider tests the destination side, so the sides are swapped for the call. The
    // destructor swaps them back on return or exception; otherwise later rules would see them
    // reversed.
    struct SwapBack {
      constant::Metadata& m;
      ~SwapBack() { m.SwapSrcDst(); }
    } back{metadata};
    matched = p->Match(metadata, h);
  } else if (noResolve_) {
    constant::RuleMatchHelper h{nullptr, helper.FindProcess, helper.SubRules, helper.Provisional};
    matched = p->Match(metadata, h);
  } else {
    matched = p->Match(metadata, helper);
  }
  if (!matched) return {};
  return {true, adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  auto p = find();
  if (!p) return false;
  constant::Metadata m;
  m.Host = std::string(domain);
  return p->Match(m, {});
}

// Uses scratch metadata with just the destination address set, and an empty helper, so nothing is
// resolved.
bool RuleSet::MatchIp(const IPAddr& ip) const {
  auto p = find();
  if (!p) return false;
  constant::Metadata m;
  m.DstIP = ip;
  return p->Match(m, {});
}

// The provider name is not looked up here: an unknown one makes a rule that misses until the table
// holds it.
Result<constant::RulePtr> NewRuleSet(const std::string& provider, const std::string& adapter, bool isSrc,
                                     bool noResolve) {
  return constant::RulePtr(std::make_shared<RuleSet>(provider, adapter, isSrc, noResolve));
}

}  // namespace vantorel::rules::provider
