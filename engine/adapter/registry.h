#pragma once
// The protocol registry: what each protocol adds to the engine, by name. A protocol fills it from
// its own folder with one Register(ProtocolRegistry&) (engine/protocol/<name>/register.cpp), and
// the list file (engine/protocol/list.cpp) calls every Register once to build the one immutable
// table that Protocols() returns. The adapter factory, the named-listener factory and the
// share-link converter look kinds up here instead of naming them.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/error.h"
#include "common/structure/decoder.h"
#include "common/structure/keys.h"
#include "common/structure/value.h"
#include "constant/listener.h"

namespace vantorel::convert {
class Names;
// One parser per scheme: appends the entries the line makes (none when it is unusable).
using LinkParser = void (*)(Names& names, std::string_view line, std::vector<structure::Value>& out);
}  // namespace vantorel::convert

namespace vantorel::adapter {

// A kind's outbound constructor: decodes the entry with `decoder` into its option record, whose
// dialing part starts as `basic`, and builds the adapter.
using ProxyConstructor = std::function<Result<outbound::ProxyAdapterPtr>(
    const structure::Decoder& decoder, const structure::ValueMap& mapping, const outbound::BasicOption& basic)>;

// Wraps an adapter in the stream multiplexer when an entry's "smux" map enables it.
using SingMuxWrapper = std::function<Result<outbound::ProxyAdapterPtr>(
    outbound::ProxyAdapterPtr adapter, const structure::Decoder& decoder, const structure::ValueMap& smux)>;

// A kind's named-listener constructor: decodes a `listeners` entry with `decoder` and makes the
// listener (not yet listening).
using InboundConstructor = std::function<Result<constant::InboundListenerPtr>(const structure::Decoder& decoder,
                                                                              const structure::ValueMap& entry)>;

// The keys a kind's entries are read by, as structure::Keys lists them (the key inventory).
using KeyList = std::vector<std::string> (*)();

// A constructor with the keys of its option record.
template <class Constructor>
struct DescribedKind {
  Constructor build;
  KeyList keys = nullptr;
  template <class... A>
  auto operator()(A&&... a) const {
    return build(std::forward<A>(a)...);
  }
};

// The usual outbound constructor: the option record `Option` (deriving from BasicOption) decoded,
// then `build(option)`, which returns Result<std::shared_ptr<Adapter>> or the adapter pointer.
template <class Option, class F>
DescribedKind<ProxyConstructor> OutboundOf(F build) {
  ProxyConstructor make = [build](const structure::Decoder& d, const structure::ValueMap& m,
                                  const outbound::BasicOption& basic) -> Result<outbound::ProxyAdapterPtr> {
    Option opt;
    static_cast<outbound::BasicOption&>(opt) = basic;
    if (auto r = d.Decode(m, &opt); !r) return Fail(r.error());
    auto a = build(opt);
    if constexpr (requires { a.has_value(); }) {
      if (!a) return Fail(a.error());
      return outbound::ProxyAdapterPtr(std::move(*a));
    } else {
      return outbound::ProxyAdapterPtr(std::move(a));
    }
  };
  return {std::move(make), [] { return structure::Keys<Option>("proxy"); }};
}

// The usual named-listener constructor: the option record `Option` decoded into a shared record,
// then `make(record)`.
template <class Option, class F>
DescribedKind<InboundConstructor> InboundOf(F make) {
  InboundConstructor ctor = [make](const structure::Decoder& d,
                                   const structure::ValueMap& entry) -> Result<constant::InboundListenerPtr> {
    auto option = std::make_shared<Option>();
    if (auto r = d.Decode(entry, option.get()); !r) return Fail(r.error());
    return make(std::move(option));
  };
  return {std::move(ctor), [] { return structure::Keys<Option>("inbound"); }};
}

class ProtocolRegistry {
 public:
  // The outbound kind of a "type" text. A name registered twice is a programming error.
  void Outbound(std::string type, ProxyConstructor build, KeyList keys = nullptr);
  void Outbound(std::string type, DescribedKind<ProxyConstructor> kind) {
    Outbound(std::move(type), std::move(kind.build), kind.keys);
  }
  // A kind that is specified but not built yet: its entries fail with ErrTypeNotBuilt.
  void NotBuilt(std::string type);
  // The named-listener kind of a "type" text.
  void Inbound(std::string type, InboundConstructor make, KeyList keys = nullptr);
  void Inbound(std::string type, DescribedKind<InboundConstructor> kind) {
    Inbound(std::move(type), std::move(kind.build), kind.keys);
  }
  // The share-link parser of a scheme (lower case, without "://").
  void Link(std::string scheme, convert::LinkParser parse);
  // The multiplexer that an entry's "smux" map asks for.
  void Mux(SingMuxWrapper wrap, KeyList keys = nullptr);

  // Null when the name is not registered.
  const ProxyConstructor* FindOutbound(std::string_view type) const;
  const InboundConstructor* FindInbound(std::string_view type) const;
  convert::LinkParser FindLink(std::string_view scheme) const;
  // Null when no multiplexer is registered.
  const SingMuxWrapper& MuxWrapper() const { return mux_; }

  // The key inventory: every registered kind (not-built ones included) with the keys its option
  // record reads; empty for a kind whose constructor did not describe its record.
  std::map<std::string, std::vector<std::string>> OutboundKeys() const;
  std::map<std::string, std::vector<std::string>> InboundKeys() const;
  std::vector<std::string> MuxKeys() const { return muxKeys_ ? muxKeys_() : std::vector<std::string>{}; }

 private:
  std::map<std::string, ProxyConstructor, std::less<>> outbounds_;
  std::map<std::string, InboundConstructor, std::less<>> inbounds_;
  std::map<std::string, convert::LinkParser, std::less<>> links_;
  SingMuxWrapper mux_;
  std::map<std::string, KeyList, std::less<>> outboundKeys_;
  std::map<std::string, KeyList, std::less<>> inboundKeys_;
  KeyList muxKeys_ = nullptr;
};

// The engine's protocols, built once on first use from the list file and never changed after.
// Defined in engine/protocol/list.cpp, which every program linking the adapter area gets.
const ProtocolRegistry& Protocols();

// A kind that is known but has no constructor in this build; the error names the type.
const Error& ErrTypeNotBuilt();

}  // namespace vantorel::adapter
