/*
 * Turns the option records of the server kinds into the settings their servers take, and wraps a
 * server behind the common listener interface. The builders are plain copies from record to
 * settings, given the listen address by the caller. NewServerKind stores a record, its parsed Base
 * and a starter; the starter runs only in Listen, and the server it returns then answers Address
 * and Close. The mieru functions check a record before turning ports into bindings. The sudoku
 * kind has a constructor that normalises its record but no starter, so its Listen fails.
 */
#include "listener/named/servers.h"

#include "common/log/log.h"

namespace vantorel::listener::inbound {

namespace {

// The braces fill the target by position, so the values must follow the member order of
// MuxServerOption and of its nested brutal settings.
MuxServerOption muxOf(const MuxOptionRecord& m) { return {m.Padding, {m.Brutal.Enabled, m.Brutal.Up, m.Brutal.Down}}; }

// One class serves different kinds: what varies is the starter and three texts, of which label and
// role appear in the log line and kind in the error. Until Listen succeeds server_ is null, and
// Address and Close rely on that.
class ServerKind final : public constant::InboundListener {
 public:
  ServerKind(std::shared_ptr<const constant::InboundConfig> option, Base base, std::string label, std::string kind,
             ServerStarter start, std::string role)
      : option_(std::move(option)),
        base_(std::move(base)),
        label_(std::move(label)),
        kind_(std::move(kind)),
        role_(std::move(role)),
        start_(std::move(start)) {}

  constant::InboundConfigPtr Config() const override { return option_; }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  // Gives the addresses reported by the running server, joined with "," and without a trailing
  // one, whereas RawAddress gives the configured ones. Before a successful Listen the result is
  // empty.
  std::string Address() const override {
    if (!server_) return {};
    std::string out;
    for (const auto& a : server_->AddrList()) {
      if (!out.empty()) out += ',';
      out += a.String();
    }
    return out;
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    // An empty starter is accepted at construction and only reported here, so such an entry can
    // still be loaded and listed.
    if (!start_) return Fail(Errorf("%s server: not built yet", kind_));
    // If the starter fails, this object receives no handle, so the starter itself has to release
    // whatever it had opened by then.
    auto s = start_(std::move(tunnel), base_.GetAdditions());
    if (!s) return Fail(s.error());
    // Must come before the log line, because Address reads server_ and would give an empty text
    // otherwise.
    server_ = std::move(*s);
    log::Infoln("%s[%s] %s listening at: %s", label_, Name(), role_, Address());
    return {};
  }
  Result<void> Close() override {
    // Closing a listener that was not started, or whose first Listen failed, succeeds and does
    // nothing.
    if (!server_) return {};
    return server_->Close();
  }

 private:
  std::shared_ptr<const constant::InboundConfig> option_;
  Base base_;
  std::string label_;
  std::string kind_;
  std::string role_;
  ServerStarter start_;
  constant::MultiAddrListenerPtr server_;
};

std::string trimBlanks(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text made only of blanks has to return here, since substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  // For "  /a " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2 and
  // the result is "/a".
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// Opens nothing and reports no error of its own; the Result type matches the constructors that
// return its value directly.
Result<constant::InboundListenerPtr> NewServerKind(std::shared_ptr<const constant::InboundConfig> option, Base base,
                                                   std::string label, std::string kind, ServerStarter start,
                                                   std::string role) {
  return constant::InboundListenerPtr(std::make_shared<ServerKind>(std::move(option), std::move(base), std::move(label),
                                                                   std::move(kind), std::move(start),
                                                                   std::move(role)));
}

ShadowsocksServer ShadowsocksServerOf(const ShadowSocksOption& o, const std::string& listen) {
  ShadowsocksServer s;
  s.Enable = true;
  s.Listen = listen;
  s.Password = o.Password;
  s.Cipher = o.Cipher;
  s.Udp = o.UDP;
  s.MuxOption = muxOf(o.MuxOption);
  // Without the block, the ShadowTLS settings keep their defaults. The users inside it are
  // optional too, and an absent list and an empty one both add no users.
  if (o.ShadowTLSOpt) {
    const auto& t = *o.ShadowTLSOpt;
    s.ShadowTLS.Enable = t.Enable;
    s.ShadowTLS.Version = t.Version;
    s.ShadowTLS.Password = t.Password;
    if (t.Users) {
      for (const auto& u : *t.Users) s.ShadowTLS.Users.push_back({u.Name, u.Password});
    }
    s.ShadowTLS.Handshake = {t.Handshake.Dest, t.Handshake.Proxy};
    // Keyed by server name, so a handshake target is stored per name beside the general one above.
    for (const auto& [name, h] : t.HandshakeForServerName) s.ShadowTLS.HandshakeForServerName[name] = {h.Dest, h.Proxy};
    s.ShadowTLS.StrictMode = t.StrictMode;
    s.ShadowTLS.WildcardSNI = t.WildcardSNI;
  }
  if (o.KcpTunOpt) s.KcpTun = *o.KcpTunOpt;
  s.SimpleObfs = {o.SimpleObfsOpt.Enable, o.SimpleObfsOpt.Mode};
  return s;
}

TrojanServer TrojanServerOf(const TrojanOption& o, const std::string& listen) {
  TrojanServer s;
  s.Enable = true;
  s.Listen = listen;
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = RealityServerConfigOf(o.RealityCfg);
  s.MuxOption = muxOf(o.MuxOption);
  s.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  return s;
}

VmessServer VmessServerOf(const VmessOption& o, const std::string& listen) {
  VmessServer s;
  s.Enable = true;
  s.Listen = listen;
  // List initialisation rejects an implicit narrowing conversion, so the conversion of AlterID to
  // int is spelled out.
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, static_cast<int>(u.AlterID)});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = RealityServerConfigOf(o.RealityCfg);
  s.MuxOption = muxOf(o.MuxOption);
  return s;
}

VlessServer VlessServerOf(const VlessOption& o, const std::string& listen) {
  VlessServer s;
  s.Enable = true;
  s.Listen = listen;
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = o.Decryption;
  s.WsPath = o.WsPath;
  const auto& x = o.XHTTPConfig;
  // These 21 values are matched by position with the target's members. Swapping two neighbours of
  // the same type would still compile and quietly exchange their settings, so a new member has to
  // go in at the same place on both sides.
  s.XHTTPConfig = {x.Path, x.Host, x.Mode, x.XPaddingBytes, x.XPaddingObfsMode, x.XPaddingKey, x.XPaddingHeader,
                   x.XPaddingPlacement, x.XPaddingMethod, x.UplinkHTTPMethod, x.SessionPlacement, x.SessionKey,
                   x.SeqPlacement, x.SeqKey, x.UplinkDataPlacement, x.UplinkDataKey, x.UplinkChunkSize,
                   x.NoSSEHeader, x.ScStreamUpServerSecs, x.ScMaxBufferedPosts, x.ScMaxEachPostBytes};
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = RealityServerConfigOf(o.RealityCfg);
  s.MuxOption = muxOf(o.MuxOption);
  return s;
}

AnyTLSServer AnyTLSServerOf(const AnyTLSOption& o, const std::string& listen) {
  AnyTLSServer s;
  s.Enable = true;
  s.Listen = listen;
  // The user list is copied whole, unlike the trojan, vmess and vless builders, which convert it
  // user by user.
  s.Users = o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.PaddingScheme = o.PaddingScheme;
  return s;
}

SnellServer SnellServerOf(const SnellOption& o, const std::string& listen) {
  SnellServer s;
  s.Listen = listen;
  s.Psk = o.Psk;
  s.Version = o.Version;
  s.UDP = o.UDP;
  if (o.ObfsOpts) {
    s.ObfsMode = o.ObfsOpts->Mode;
    s.ObfsHost = o.ObfsOpts->Host;
  }
  return s;
}

// Stops at the first problem, in the order transport, users, traffic pattern. The transport is
// compared exactly, so "tcp" in lower case is refused.
Result<void> ValidateMieruOption(const MieruOption& o, const MieruPatternCheck& checkPattern) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error::New("transport must be TCP or UDP"));
  if (o.Users.empty()) return Fail(Error::New("users is empty"));
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Fail(Error::New("username is empty"));
    if (password.empty()) return Fail(Error::New("password is empty"));
  }
  if (!o.TrafficPattern.empty()) {
    // A pattern that cannot be checked is an error and is not passed over, so a caller without a
    // checker can accept only records whose pattern is empty.
    if (!checkPattern) {
      return Fail(Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern,
                         Error::New("mieru traffic patterns: no decoder")));
    }
    return checkPattern(o.TrafficPattern);
  }
  return {};
}

// Gives one binding per range, in the order of the list. Option errors are reported ahead of a
// missing port, because validation runs first.
Result<std::vector<MieruPortBinding>> BuildMieruPortBindings(const MieruOption& o,
                                                             const utils::IntRanges<uint16_t>& ports,
                                                             const MieruPatternCheck& checkPattern) {
  if (auto r = ValidateMieruOption(o, checkPattern); !r) {
    return Fail(Errorf("failed to validate mieru option: %w", r.error()));
  }
  if (ports.empty()) return Fail(Error::New("port is not set"));
  std::vector<MieruPortBinding> out;
  for (const auto& r : ports) {
    MieruPortBinding b;
    b.Protocol = o.Transport;
    // A range of one port sets the number, a wider one sets the text: 8000 to 8000 gives Port
    // 8000, while 8000 to 8010 gives PortRange "8000-8010". The other member keeps its default.
    if (r.Start() == r.End()) {
      b.Port = r.Start();
    } else {
      b.PortRange = std::to_string(r.Start()) + "-" + std::to_string(r.End());
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Edits the shared record in place before handing it over, so Config later returns the normalised
// values. The pointer must not be null, as it is dereferenced at once.
Result<constant::InboundListenerPtr> NewSudoku(std::shared_ptr<SudokuOption> o) {
  if (o->Key.empty()) return Fail(Error::New("sudoku inbound requires key"));
  auto b = Base::New(static_cast<BaseOption&>(*o));
  if (!b) return Fail(b.error());
  o->PathRoot = trimBlanks(o->PathRoot);
  o->Fallback = trimBlanks(o->Fallback);
  if (o->HTTPMask) {
    // The nested block wins over the flat keys, but not uniformly: Disable is copied even when
    // false, so a flat true is overwritten, while an empty Mode or a blank PathRoot leaves the
    // flat value.
    o->DisableHTTPMask = o->HTTPMask->Disable;
    if (!o->HTTPMask->Mode.empty()) o->HTTPMaskMode = o->HTTPMask->Mode;
    if (auto p = trimBlanks(o->HTTPMask->PathRoot); !p.empty()) o->PathRoot = p;
  }
  return NewServerKind(std::move(o), std::move(*b), "Sudoku", "sudoku", nullptr);
}

// The result points into a static map built on the first call, so it stays valid for later use and
// must not be deleted; an unknown kind gives null.
const adapter::InboundConstructor* NotBuiltServerKind(std::string_view kind) {
  using adapter::InboundOf;
  // std::less<> lets find take the string_view directly, without building a std::string for the
  // lookup.
  static const std::map<std::string, adapter::InboundConstructor, std::less<>> kinds = {
      {"sudoku", InboundOf<SudokuOption>(&NewSudoku)},
  };
  auto it = kinds.find(kind);
  return it == kinds.end() ? nullptr : &it->second;
}

}  // namespace vantorel::listener::inbound
