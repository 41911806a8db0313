/*
 * Binds the keys of a `listeners` entry to typed records and gives each record the comparison that
 * decides whether a running listener may stay. Each kind's struct joins BaseOption, which holds
 * the shared keys, with InboundOption, which implements the InboundConfig interface on top of the
 * finished struct. The VANTOREL_RECORD lines tie every member to its key for the `inbound` tag,
 * and the records' JSON text is what Equal compares. A new member therefore has to be added both
 * to its struct and to the macro below it.
 */
#pragma once
// Option records of the named local listeners (`listeners` entries of kind http, socks, mixed,
// redir, tproxy and tunnel). Two records are equal when they are of the same kind and every field
// is equal, so changing an entry's type re-creates its listener.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/marshal.h"
#include "common/structure/record.h"
#include "constant/listener.h"

namespace vantorel::listener::inbound {

// Holds data only. The name is kept in NameStr, since a member called Name would make lookups in
// the kinds ambiguous with the Name() they inherit from InboundOption.
struct BaseOption {
  std::string NameStr;
  std::string Listen;
  // Text rather than a number, because one entry may ask for several ports: "7892-7890,8000"
  // stands for 7890, 7891, 7892 and 8000.
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
};
VANTOREL_RECORD(BaseOption, (NameStr, R"(inbound:"name")")(Listen, R"(inbound:"listen,omitempty")")(
                                Port, R"(inbound:"port,omitempty")")(SpecialRules, R"(inbound:"rule,omitempty")")(
                                SpecialProxy, R"(inbound:"proxy,omitempty")"))

struct AuthUser {
  std::string Username;
  std::string Password;
};
VANTOREL_RECORD(AuthUser, (Username, R"(inbound:"username")")(Password, R"(inbound:"password")"))

// Absent, empty and filled differ (see GetAuthStore).
using AuthUsers = std::optional<std::vector<AuthUser>>;

struct RealityLimitFallbackOption {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
VANTOREL_RECORD(RealityLimitFallbackOption,
                (AfterBytes, R"(inbound:"after-bytes,omitempty")")(BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")")(
                    BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")"))

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  // Optional, so a missing block stays distinct from a block whose three numbers are all 0; the
  // same holds for the download side.
  std::optional<RealityLimitFallbackOption> LimitFallbackUpload;
  std::optional<RealityLimitFallbackOption> LimitFallbackDownload;
};
VANTOREL_RECORD(RealityConfig,
                (Dest, R"(inbound:"dest")")(PrivateKey, R"(inbound:"private-key")")(ShortID, R"(inbound:"short-id")")(
                    ServerNames, R"(inbound:"server-names")")(MaxTimeDifference,
                                                              R"(inbound:"max-time-difference,omitempty")")(
                    Proxy, R"(inbound:"proxy,omitempty")")(LimitFallbackUpload,
                                                           R"(inbound:"limit-fallback-upload,omitempty")")(
                    LimitFallbackDownload, R"(inbound:"limit-fallback-download,omitempty")"))

// Equal and Name for every kind's record.
template <class Self>
struct InboundOption : constant::InboundConfig {
  // The cast to Self fails for a record of another kind, so a socks and a mixed entry with
  // identical keys still differ. For the same kind the two JSON texts are compared, which covers
  // the BaseOption fields too because the derived macros name that base.
  bool Equal(const constant::InboundConfig& other) const override {
    auto* o = dynamic_cast<const Self*>(&other);
    if (o == nullptr) return false;
    return structure::JSONString(static_cast<const Self&>(*this)) == structure::JSONString(*o);
  }
  // The static_cast reaches NameStr, which lives in the sibling base BaseOption and not in this
  // one.
  std::string Name() const override { return static_cast<const Self&>(*this).NameStr; }
};

// The struct passes itself as the template argument. When copying it for a new kind, change that
// argument as well: InboundOption casts *this to it, and the cast is undefined for an object of a
// different type.
struct HTTPOption : BaseOption, InboundOption<HTTPOption> {
  // Unset selects the process-wide default auth store, an empty list a separate store without an
  // authenticator, and a filled list a separate store that checks these pairs.
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(HTTPOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")"))

// socks and mixed share their keys.
struct SocksOption : BaseOption, InboundOption<SocksOption> {
  AuthUsers Users;
  // On unless the entry says otherwise, so an entry with udp false is not equal to one that leaves
  // the key out.
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(SocksOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(UDP, R"(inbound:"udp,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")"))

struct MixedOption : BaseOption, InboundOption<MixedOption> {
  AuthUsers Users;
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(MixedOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(UDP, R"(inbound:"udp,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")"))

struct RedirOption : BaseOption, InboundOption<RedirOption> {
  // Gives the record macro a field to list; its "-" tags mark it as having no key.
  bool unused_ = false;  // the kind has no keys of its own
};
VANTOREL_RECORD_DERIVED(RedirOption, (BaseOption), (unused_, R"(inbound:"-" json:"-")"))

struct TProxyOption : BaseOption, InboundOption<TProxyOption> {
  bool UDP = true;
};
VANTOREL_RECORD_DERIVED(TProxyOption, (BaseOption), (UDP, R"(inbound:"udp,omitempty")"))

struct TunnelOption : BaseOption, InboundOption<TunnelOption> {
  // A list, since one tunnel entry can serve more than one network towards the same target.
  std::vector<std::string> Network;
  std::string Target;
};
VANTOREL_RECORD_DERIVED(TunnelOption, (BaseOption),
                        (Network, R"(inbound:"network")")(Target, R"(inbound:"target")"))

}  // namespace vantorel::listener::inbound
