/*
 * Turns rule-set content into one of three lookup structures and answers matches from it.
 * RulesParse splits text or YAML into entries and feeds them to Strategy::Insert between Reset and
 * FinishInsert, while the binary form goes to RulesMrsParse, which checks a header and lets
 * FromMrs read the body directly. Domains are collected in a trie and then turned into a set,
 * address ranges are merged, and classical entries stay a list of parsed rules. A bad entry is
 * logged and skipped, but a bad container or format fails the load.
 */
#include "rules/provider/strategy.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>

#include "common/log/log.h"
#include "common/text/strings.h"
#include "component/cidr/binary.h"
#include "rules/provider/zstd_stream.h"

namespace vantorel::rules::provider {

namespace {

// The Error is allocated once and not freed, so the reference stays valid even while other statics
// are being destroyed at exit.
const Error& errInvalidFormat() {
  static const Error& e = *new Error(Error::New("invalid format"));
  return e;
}

}  // namespace

// The default for a strategy without a binary body, which here is the classical one.
Result<void> Strategy::FromMrs(std::istream&, int64_t) { return Fail(errInvalidFormat()); }

// ---- domain ----

void DomainStrategy::Reset() {
  // Until FinishInsert or FromMrs supplies a new set, set_ is null and Match answers false.
  count_ = 0;
  trie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  set_.reset();
}

void DomainStrategy::Insert(const std::string& entry) {
  // FinishInsert releases the trie, so one has to be created if entries arrive without a Reset
  // before them.
  if (!trie_) trie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  if (entry.find('/') != std::string::npos || !trie_->Insert(entry, {})) {
    log::Warnln("invalid domain:[%s]", entry);
    return;
  }
  count_++;
}

void DomainStrategy::FinishInsert() {
  // The trie is needed just for building; lookups use the set, so the trie's memory is released
  // straight after.
  if (trie_) set_ = trie::NewDomainSet(*trie_);
  trie_.reset();
}

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  // The null check covers a strategy that was reset but not yet filled.
  return set_ && set_->Has(metadata.RuleHost());
}

// Replaces the set only after the whole body was read without error. Do not call FinishInsert
// afterwards: the trie left by Reset is empty and would overwrite the set just loaded.
Result<void> DomainStrategy::FromMrs(std::istream& in, int64_t count) {
  auto set = trie::ReadDomainSetBin(in);
  if (!set) return Fail(set.error());
  set_ = std::move(*set);
  // Taken from the header, not worked out from the set.
  count_ = int(count);
  return {};
}

// ---- ipcidr ----

void IPCidrStrategy::Reset() {
  count_ = 0;
  set_ = {};
}

void IPCidrStrategy::Insert(const std::string& entry) {
  if (!set_.AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[%s]", entry);
    return;
  }
  count_++;
}

void IPCidrStrategy::FinishInsert() {
  // Ranges added one by one are always well formed, so merging cannot fail here.
  (void)set_.Merge();
}

bool IPCidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Has to run before DstIP is read, so that an address filled in by the callback is seen. A rule
  // that must not cause a lookup passes a helper without this callback.
  if (helper.ResolveIP) helper.ResolveIP();
  return set_.MatchIp(metadata.DstIP);
}

// As with domains, the old ranges stay in place when reading fails, and the count is the header's.
Result<void> IPCidrStrategy::FromMrs(std::istream& in, int64_t count) {
  auto set = cidr::ReadIpCidrSet(in);
  if (!set) return Fail(set.error());
  set_ = std::move(*set);
  count_ = int(count);
  return {};
}

// ---- classical ----

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(const std::string& entry) {
  auto p = ParseRulePayload(entry, false);
  // Starting out as a failure lets the three refused kinds share the log-and-skip path below with
  // entries that do not parse.
  Result<constant::RulePtr> rule = Fail(Errorf("unsupported rule type on classical rule-set: %s", p.kind));
  if (p.kind != "MATCH" && p.kind != "RULE-SET" && p.kind != "SUB-RULE") {
    // The target is empty because the set only answers yes or no; Match reads `matched` and
    // ignores the adapter. No sub-rules are passed either.
    rule = parse_(p.kind, p.payload, "", p.params, nullptr);
  }
  if (!rule) {
    log::Warnln("parse classical rule [%s] error: %s", entry, rule.error().Message());
    return;
  }
  rules_.push_back(std::move(*rule));
  count_++;
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Rules run in the order they were inserted and the first hit ends the walk, so the cost grows
  // with the list and later rules may not run.
  for (const auto& r : rules_) {
    if (r->Match(metadata, helper).matched) return true;
  }
  return false;
}

// The parse function is used by the classical strategy alone. A behaviour outside the three cases
// gives a null pointer.
StrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse) {
  StrategyPtr s;
  switch (behavior) {
    case RuleBehavior::Domain: s = std::make_shared<DomainStrategy>(); break;
    case RuleBehavior::IPCIDR: s = std::make_shared<IPCidrStrategy>(); break;
    case RuleBehavior::Classical: s = std::make_shared<ClassicalStrategy>(parse); break;
  }
  if (s) s->Reset();
  return s;
}

// ---- content formats ----

namespace {

// The result is a view into the argument and must not outlive its text.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The "payload" and "rules" lists of a YAML document; none when it does not decode into them.
struct RulePayload {
  std::vector<std::string> payload;
  std::vector<std::string> rules;
};

// A missing or null list counts as empty and succeeds. A nested map or sequence, as in "- a: b",
// fails the whole list.
bool decodeList(const YAML::Node& n, std::vector<std::string>& out) {
  if (!n || n.IsNull()) return true;
  if (!n.IsSequence()) return false;
  for (const auto& item : n) {
    if (item.IsNull()) {
      // A null item becomes an empty string, which RulesParse later passes over.
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return false;
    }
  }
  return true;
}

std::optional<RulePayload> decodePayload(const std::string& doc) {
  // yaml-cpp reports malformed text by throwing; the exception ends here, and callers see an empty
  // optional instead.
  try {
    YAML::Node root = YAML::Load(doc);
    if (root.IsNull()) return RulePayload{};
    if (!root.IsMap()) return std::nullopt;
    RulePayload p;
    if (!decodeList(root["payload"], p.payload) || !decodeList(root["rules"], p.rules)) return std::nullopt;
    return p;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// The item of a list line such as "  - 'example.com'" when it is plain enough to need no YAML
// parser; most rule-set lines are. None sends the line to the parser.
std::optional<std::string> simpleItem(std::string_view line) {
  std::string_view t = trimSpace(line);
  // YAML needs a blank after the dash: "-x" is a plain text, not an item.
  if (t.size() < 2 || t[0] != '-' || t[1] != ' ') return std::nullopt;
  t = trimSpace(t.substr(2));
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string_view inner = t.substr(1, t.size() - 2);
    // Inside single quotes a quote is written twice, and undoing that is left to the parser.
    if (inner.find('\'') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string_view inner = t.substr(1, t.size() - 2);
    // A backslash starts an escape in double quotes, so "a\tb" must not be copied as it stands.
    if (inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  if (t.empty()) return std::nullopt;
  // A list of allowed characters: anything else, such as a blank or '#', goes to the parser. A
  // leading '*' would be a YAML alias, and a leading ',' is an indicator, so both are accepted
  // only after the first character.
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '/' || c == '+' || (c == '*' && i > 0) || (c == ',' && i > 0);
    // A colon followed by a blank, or at the end, makes a mapping. "2001:db8::/32" passes because
    // each colon is followed by another character.
    if (c == ':') ok = i + 1 < t.size() && t[i + 1] != ' ';
    if (!ok) return std::nullopt;
  }
  // Plain texts that YAML reads as something else than their letters.
  if (t == "-" || t == "null" || t == "Null" || t == "NULL" || t == "~") return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<void> RulesParse(std::string_view data, Strategy& strategy, constant::provider::RuleFormat format) {
  using constant::provider::RuleFormat;
  // Comes before any check that can fail, so a failed load does not leave the previous entries in
  // the strategy.
  strategy.Reset();
  if (format == RuleFormat::MrsRule) return RulesMrsParse(data, strategy);
  if (format != RuleFormat::YamlRule && format != RuleFormat::TextRule) return Fail(errInvalidFormat());
  data = text::StripBOM(data);
  std::string head;
  // Starts as true, so empty YAML input gives an empty set rather than the error at the end.
  bool lastHadNewline = true;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    // The line keeps its newline, because the small YAML documents built below depend on it.
    std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
    lastHadNewline = nl != std::string_view::npos;
    data.remove_prefix(line.size());
    std::string_view trimmed = trimSpace(line);
    std::string entry;
    if (format == RuleFormat::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      entry = std::string(trimmed);
    } else {
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      if (head.empty()) {
        // Finds the list's key by trial: one empty item is appended and the result decoded.
        // "payload:\n" then gives a list of one and becomes the head, while "nothing: here\n"
        // gives no list and is skipped like other lines before the key.
        auto p = decodePayload(std::string(line) + "  - ''");
        if (p && (!p->payload.empty() || !p->rules.empty())) head = std::string(line);
        continue;
      }
      if (auto item = simpleItem(line)) {
        entry = std::move(*item);
      } else {
        // Each harder line is decoded as a document of its own, head plus that line, so the parser
        // never needs the whole file and one malformed line costs just itself.
        std::string doc = head;
        if (!doc.ends_with('\n')) doc += '\n';
        doc += line;
        auto p = decodePayload(doc);
        if (!p) continue;
        if (!p->payload.empty()) {
          entry = p->payload.front();
        } else if (!p->rules.empty()) {
          entry = p->rules.front();
        }
      }
    }
    if (!entry.empty()) strategy.Insert(entry);
  }
  // Applies when no key was found and the text stopped in mid-line: "payload:" without a newline
  // fails here, and "nothing: here\n" goes on as an empty set.
  if (format == RuleFormat::YamlRule && head.empty() && !lastHadNewline) {
    return Fail(Error::New("file must have a `payload` field"));
  }
  strategy.FinishInsert();
  return {};
}

// Unlike file content, entries are not trimmed and comment marks have no meaning; just empty
// strings are left out.
void RulesParseInline(const std::vector<std::string>& list, Strategy& strategy) {
  strategy.Reset();
  for (const auto& e : list) {
    if (!e.empty()) strategy.Insert(e);
  }
  strategy.FinishInsert();
}

Result<void> RulesMrsParse(std::string_view data, Strategy& strategy, size_t limit) {
  namespace bin = cidr::binary;
  if (strategy.Behavior() == RuleBehavior::Classical) return Fail(errInvalidFormat());
  // Reads from `data` in place, so that memory must stay valid until the function returns.
  ZstdStreamBuf buf(data, limit);
  std::istream in(&buf);
  // A read that ends early reports the decompressor's own error when it had one.
  auto fail = [&](const Error& e) -> Result<void> { return Fail(buf.Err() ? *buf.Err() : e); };
  std::array<char, 4> magic{};
  if (auto r = bin::ReadFull(in, magic.data(), magic.size()); !r) return fail(r.error());
  if (std::memcmp(magic.data(), "MRS\x01", 4) != 0) return Fail(Error::New("invalid MrsMagic bytes"));
  auto behavior = bin::ReadByte(in);
  if (!behavior) return fail(behavior.error());
  // The byte is compared with the enum's number, so the values of RuleBehavior are part of the
  // file format and must not be renumbered.
  if (*behavior != uint8_t(strategy.Behavior())) return Fail(Error::New("invalid behavior"));
  auto count = bin::ReadU64(in);
  if (!count) return fail(count.error());
  auto extra = bin::ReadU64(in);
  if (!extra) return fail(extra.error());
  // The length is read as unsigned; a value with the top bit set would be negative as a signed
  // number and is refused before the loop below tries to skip it.
  if (int64_t(*extra) < 0) return Fail(cidr::ErrInvalidLength());
  std::array<char, 4096> skip;
  // The stream cannot seek, so the extra block is read and dropped in pieces: 5000 bytes go as
  // 4096 and then 904.
  for (uint64_t left = *extra; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, skip.size()));
    if (auto r = bin::ReadFull(in, skip.data(), n); !r) return fail(r.error());
    left -= n;
  }
  if (auto r = strategy.FromMrs(in, int64_t(*count)); !r) return fail(r.error());
  return {};
}

}  // namespace vantorel::rules::provider
