#include "config/raw_config.h"

#include <atomic>
#include <optional>

#include "component/geodata/geodata.h"
#include "constant/version.h"
#include "inbound/access.h"
#include "listener/config/config.h"

namespace vantorel::config {

Result<void> ModeText::UnmarshalText(std::string_view text) { return tunnel::UnmarshalText(text, Value); }
std::string ModeText::MarshalText() const { return tunnel::MarshalText(Value); }
Result<void> LogLevelText::UnmarshalText(std::string_view text) { return log::UnmarshalText(Value, text); }
std::string LogLevelText::MarshalText() const { return log::MarshalText(Value); }
Result<void> FindProcessModeText::UnmarshalText(std::string_view text) { return tunnel::UnmarshalText(text, Value); }
std::string FindProcessModeText::MarshalText() const { return tunnel::MarshalText(Value); }
Result<void> DNSModeText::UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, Value); }
std::string DNSModeText::MarshalText() const { return constant::MarshalText(Value); }
Result<void> FilterModeText::UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, Value); }
std::string FilterModeText::MarshalText() const { return constant::MarshalText(Value); }

namespace {

// Documents are read weakly typed (a number where a text is wanted is taken as its digits),
// without key rewriting.
const structure::Decoder& yamlDecoder() {
  static const structure::Decoder d({.tagName = "yaml", .weaklyTyped = true});
  return d;
}

// The JSON form differs from the YAML keys in a few names; they are renamed before decoding.
void renameKey(structure::ValueMap& m, std::string_view from, std::string_view to) {
  structure::Value* v = m.Find(from);
  if (!v) return;
  structure::Value moved = std::move(*v);
  structure::ValueMap out;
  for (auto& [k, val] : m) {
    if (k != from && k != to) out.Set(k, std::move(val));
  }
  out.Set(std::string(to), std::move(moved));
  m = std::move(out);
}

structure::Value fromJSONKeys(structure::Value tree) {
  structure::ValueMap* m = tree.If<structure::ValueMap>();
  if (!m) return tree;
  if (!m->Find("rule")) {
    // Without "rule" the JSON form has no rule list: a "rules" key is not read.
    structure::ValueMap out;
    for (auto& [k, v] : *m) {
      if (k != "rules") out.Set(k, std::move(v));
    }
    *m = std::move(out);
  }
  renameKey(*m, "rule", "rules");
  if (structure::Value* e = m->Find("experimental"); e && e->IsMap()) {
    auto& em = *e->If<structure::ValueMap>();
    renameKey(em, "Fingerprints", "fingerprints");
    renameKey(em, "QUICGoDisableGSO", "quic-go-disable-gso");
    renameKey(em, "QUICGoDisableECN", "quic-go-disable-ecn");
    renameKey(em, "IP4PEnable", "dialer-ip4p-convert");
  }
  if (structure::Value* t = m->Find("tun"); t && t->IsMap()) {
    renameKey(*t->If<structure::ValueMap>(), "AutoDetectInterface", "auto-detect-interface");
  }
  return tree;
}
}  // namespace

// The geo data's own setting: the engine and new profiles' defaults read the same value.
bool GeodataModeDefault() { return geodata::GeodataMode(); }
void SetGeodataModeDefault(bool on) { geodata::SetGeodataMode(on); }

RawConfig DefaultRawConfig() {
  RawConfig raw;
  raw.GeodataMode = GeodataModeDefault();
  raw.GlobalUA = "ravonel/" + std::string(constant::EngineVersion);
  return raw;
}

Result<void> DecodeRawConfig(const structure::Value& tree, RawConfig& raw, bool json) {
  // The empty document, or one of comments only.
  if (tree.IsNull()) return {};
  if (!tree.IsMap()) {
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal %s into the configuration",
                       std::string(structure::KindName(tree.Kind()))));
  }
  Result<void> r = json ? yamlDecoder().Decode(*fromJSONKeys(tree).If<structure::ValueMap>(), &raw)
                        : yamlDecoder().Decode(*tree.If<structure::ValueMap>(), &raw);
  if (!r) return r;
  // The forwarders' own form is part of the document: a bad entry fails it as a whole.
  for (const auto& t : raw.Tunnels) {
    if (auto p = listener::ParseTunnel(t); !p) return Fail(p.error());
  }
  return {};
}

namespace {

// The long lists of a profile, moved out of the tree before it is decoded and put in place after:
// decoding would copy each of ten thousand entries for the same result. Only lists whose items
// decode to themselves are taken (any entry for the proxies and groups, texts for the rules);
// their key keeps an empty list, so the decoder sees the same keys.
struct TakenLists {
  std::optional<structure::Value::List> proxies, groups, rules;
};

std::optional<structure::Value::List> takeList(structure::ValueMap& m, std::string_view key, bool textsOnly) {
  structure::Value* v = m.Find(key);
  structure::Value::List* l = v ? v->If<structure::Value::List>() : nullptr;
  if (!l) return std::nullopt;
  if (textsOnly) {
    for (const auto& item : *l) {
      if (!item.IsString()) return std::nullopt;
    }
  }
  structure::Value::List out = std::move(*l);
  l->clear();
  return out;
}

void putLists(TakenLists& t, RawConfig& raw) {
  if (t.proxies) raw.Proxy = std::move(*t.proxies);
  if (t.groups) raw.ProxyGroup = std::move(*t.groups);
  if (t.rules) {
    raw.Rule.clear();
    raw.Rule.reserve(t.rules->size());
    for (auto& item : *t.rules) raw.Rule.push_back(std::move(*item.If<std::string>()));
  }
}

}  // namespace

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  auto tree = structure::ReadYAML(bytes);
  if (!tree) return Fail(tree.error());
  TakenLists taken;
  if (structure::ValueMap* m = tree->If<structure::ValueMap>()) {
    taken.proxies = takeList(*m, "proxies", false);
    taken.groups = takeList(*m, "proxy-groups", false);
    taken.rules = takeList(*m, "rules", true);
  }
  RawConfig raw = DefaultRawConfig();
  if (auto r = DecodeRawConfig(*tree, raw); !r) return Fail(r.error());
  putLists(taken, raw);
  return raw;
}

Result<RawConfig> UnmarshalRawConfigJSON(std::string_view json) {
  auto tree = structure::FromJSON(json);
  if (!tree) return Fail(tree.error());
  RawConfig raw = DefaultRawConfig();
  if (auto r = DecodeRawConfig(*tree, raw, true); !r) return Fail(r.error());
  return raw;
}

}  // namespace vantorel::config
