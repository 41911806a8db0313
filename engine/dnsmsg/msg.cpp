/*
 * Converts DNS messages between wire bytes and Msg, and parses the options and service parameters
 * found in record data. Unpack expands compressed names and puts names and data into one arena
 * string, where questions and records refer to them by offset and length; Pack goes the other way
 * and can compress names again. Names are held as escaped text and record data as wire bytes.
 * Errors from Unpack and Pack are constant strings, with null for success. Functions that add to
 * the arena leave earlier references valid, while Compact and Unpack rewrite it.
 */
#include "dnsmsg/msg.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantorel::dns {
namespace {

struct typeEntry {
  uint16_t t;
  const char* name;
};
// TypeName and KnownType both search this table, so a new row makes a type printable by name and
// known at once.
constexpr typeEntry kTypes[] = {
    {1, "A"},      {2, "NS"},     {5, "CNAME"},   {6, "SOA"},    {12, "PTR"},   {13, "HINFO"}, {15, "MX"},
    {16, "TXT"},   {28, "AAAA"},  {33, "SRV"},    {35, "NAPTR"}, {39, "DNAME"}, {41, "OPT"},   {43, "DS"},
    {46, "RRSIG"}, {47, "NSEC"},  {48, "DNSKEY"}, {50, "NSEC3"}, {52, "TLSA"},  {64, "SVCB"},  {65, "HTTPS"},
    {99, "SPF"},   {251, "IXFR"}, {252, "AXFR"},  {255, "ANY"},  {257, "CAA"},
};

// The index is the response code, so the order matters: entry 3 is NXDOMAIN.
const char* const kRcodes[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                               "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};

// Big-endian, and without a bounds check: the caller makes sure the bytes exist.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v));
}

// Appends a label's bytes in presentation form.
void appendLabel(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    // An escaped dot stays apart from the dots that separate labels; NameToWire undoes both kinds
    // of escape.
    if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == ' ' || c == '@' || c == '$') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      out.push_back('\\');
      // Three decimal digits, zeros included: a tab (9) becomes \009.
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('.');
}

// Reads a name and appends its uncompressed wire form to wire (when given) and its presentation
// form to text (when given). Returns the offset after the name in place, 0 on error.
size_t readName(std::span<const uint8_t> msg, size_t off, std::string* text, std::vector<uint8_t>* wire,
                const char** err) {
  size_t end = 0;  // offset after the name in place, fixed at the first pointer
  size_t total = 0;
  int hops = 0;
  size_t limit = off;  // a pointer must point before the pointer that led here... and before off
  bool empty = true;
  for (;;) {
    if (off >= msg.size()) {
      *err = "dns: name overflows message";
      return 0;
    }
    uint8_t c = msg[off];
    // The top two bits tell a label (00, length up to 63) from a pointer (11); the other two
    // patterns are refused.
    switch (c & 0xc0) {
      case 0x00: {
        if (c == 0) {
          if (wire) wire->push_back(0);
          if (text && empty) text->push_back('.');
          // After a pointer, end already marks the place behind it. A name at 40 made of "www" and
          // a pointer at 44 returns 46, wherever the pointer leads. Success is at least 1, which
          // leaves 0 free to mean an error.
          if (!end) end = off + 1;
          return end;
        }
        if (off + 1 + c > msg.size()) {
          *err = "dns: name overflows message";
          return 0;
        }
        // Counted across pointers, so a short compressed name cannot expand beyond the limit; the
        // extra 1 in the test is the closing root byte.
        total += 1 + c;
        if (total + 1 > kMaxNameWire) {
          *err = "dns: name too long";
          return 0;
        }
        if (wire) wire->insert(wire->end(), msg.begin() + off, msg.begin() + off + 1 + c);
        if (text) appendLabel(*text, msg.data() + off + 1, c);
        empty = false;
        off += 1 + c;
        break;
      }
      case 0xc0: {
        if (off + 1 >= msg.size()) {
          *err = "dns: name overflows message";
          return 0;
        }
        // The offset has 14 bits: the bytes c0 0c point to 12.
        size_t ptr = static_cast<size_t>(c & 0x3f) << 8 | msg[off + 1];
        if (!end) end = off + 2;
        // Only backwards, and not onto the name's own start: every hop strictly shrinks limit.
        if (ptr >= limit || ++hops > kMaxPointers) {
          *err = "dns: bad compression pointer";
          return 0;
        }
        // A name starting at 40 may jump to 12, and from there only to offsets below 12, so the
        // jumps come to an end.
        limit = ptr;
        off = ptr;
        break;
      }
      default: *err = "dns: bad label type"; return 0;
    }
  }
}

// Record data with the embedded names of well-known types decompressed; false on malformed data.
bool readData(std::span<const uint8_t> msg, size_t off, size_t len, uint16_t type, std::vector<uint8_t>& out,
              const char** err) {
  // The caller must have checked that off + len lies within msg.
  const size_t end = off + len;
  auto name = [&](size_t& at) {
    // The view ends with the record data, so a name cannot run on into the next record, while
    // pointers to earlier parts of the message still work.
    size_t n = readName(msg.first(end), at, nullptr, &out, err);
    if (!n) return false;
    at = n;
    return true;
  };
  auto fixed = [&](size_t& at, size_t n) {
    if (at + n > end) {
      *err = "dns: record data overflow";
      return false;
    }
    out.insert(out.end(), msg.begin() + at, msg.begin() + at + n);
    at += n;
    return true;
  };
  size_t at = off;
  switch (type) {
    case TypeNS:
    case TypeCNAME:
    case TypePTR:
    case TypeDNAME:
      if (!name(at)) return false;
      break;
    case TypeMX:
      if (!fixed(at, 2) || !name(at)) return false;
      break;
    case TypeSOA:
      // Two names, then five 32-bit numbers.
      if (!name(at) || !name(at) || !fixed(at, 20)) return false;
      break;
    case TypeSRV:
      if (!fixed(at, 6) || !name(at)) return false;
      break;
    // Other types are copied byte for byte, with no look at names they may contain.
    default: return fixed(at, len);
  }
  // Bytes left over after the expected fields make the record malformed.
  if (at != end) {
    *err = "dns: record data length mismatch";
    return false;
  }
  return true;
}

}  // namespace

std::string TypeName(uint16_t t) {
  for (const auto& e : kTypes) {
    if (e.t == t) return e.name;
  }
  return "TYPE" + std::to_string(t);
}

bool KnownType(uint16_t t) {
  return std::any_of(std::begin(kTypes), std::end(kTypes), [t](const typeEntry& e) { return e.t == t; });
}

std::string RcodeName(int rcode) {
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kRcodes))) return kRcodes[rcode];
  return "RCODE" + std::to_string(rcode);
}

// Returns an offset and a length rather than a pointer, because the arena may move when it grows.
Ref Msg::Put(std::string_view s) {
  Ref r{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(s.size())};
  arena_.append(s);
  return r;
}

void Msg::SetQuestion(std::string_view name, uint16_t qtype, uint16_t qclass) {
  Hdr.RecursionDesired = true;
  Question q;
  if (name.empty() || name.back() != '.') {
    q.Name = Put(name);
    arena_.push_back('.');
    // The dot was appended right behind the name, so a longer length takes it in: "example.com"
    // goes from 11 to 12. An empty name becomes the root ".".
    q.Name.Len++;
  } else {
    q.Name = Put(name);
  }
  q.Qtype = qtype;
  q.Qclass = qclass;
  Questions.assign(1, q);
}

// The returned reference holds until the section's vector next changes. data must not point into
// this message's arena, as storing the name first could move it.
RR& Msg::AddRR(std::vector<RR>& sec, std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
               std::span<const uint8_t> data) {
  RR rr;
  rr.Name = Put(name);
  rr.Rrtype = type;
  rr.Class = cls;
  rr.Ttl = ttl;
  rr.Data = Put(data);
  sec.push_back(rr);
  return sec.back();
}

RR* Msg::OPT() {
  for (auto& rr : Extra) {
    if (rr.Rrtype == TypeOPT) return &rr;
  }
  return nullptr;
}

const RR* Msg::OPT() const { return const_cast<Msg*>(this)->OPT(); }

// The name goes in as spelt, so two lookups share a key only if letter case and final dot agree.
// The 12 reserved bytes are two tabs and two numbers of up to five digits.
std::string Msg::QuestionKey(std::string_view name, uint16_t qtype, uint16_t qclass) {
  std::string k;
  k.reserve(name.size() + 12);
  k.append(name);
  k.push_back('\t');
  k.append(std::to_string(qclass));
  k.push_back('\t');
  k.append(std::to_string(qtype));
  return k;
}

std::string Msg::QuestionString(const Question& q) const {
  std::string s = ";";
  s.append(NameOf(q));
  s.append("\t");
  s.append(q.Qclass == ClassINET ? "IN" : "CLASS" + std::to_string(q.Qclass));
  s.append("\t ");
  s.append(TypeName(q.Qtype));
  return s;
}

// Appends to out without clearing it; returns the offset after the name, or 0 with err set.
size_t ReadName(std::span<const uint8_t> msg, size_t off, std::string& out, const char** err) {
  return readName(msg, off, &out, nullptr, err);
}

// Starts by clearing the message, so it can be reused. On an error the parts read so far remain,
// and the caller should not treat them as a whole message.
const char* Msg::Unpack(std::span<const uint8_t> wire) {
  Hdr = Header{};
  Questions.clear();
  Answer.clear();
  Ns.clear();
  Extra.clear();
  arena_.clear();
  if (wire.size() < 12) return "dns: message too short";
  const uint8_t* p = wire.data();
  Hdr.Id = get16(p);
  uint16_t f = get16(p + 2);
  Hdr.Response = f & 0x8000;
  Hdr.Opcode = (f >> 11) & 0xf;
  Hdr.Authoritative = f & 0x0400;
  Hdr.Truncated = f & 0x0200;
  Hdr.RecursionDesired = f & 0x0100;
  Hdr.RecursionAvailable = f & 0x0080;
  Hdr.Zero = f & 0x0040;
  Hdr.AuthenticatedData = f & 0x0020;
  Hdr.CheckingDisabled = f & 0x0010;
  Hdr.Rcode = f & 0xf;
  const uint16_t counts[4] = {get16(p + 4), get16(p + 6), get16(p + 8), get16(p + 10)};
  // Each entry takes at least 5 (question) or 11 (record) bytes: reserve no more than fits.
  const size_t room = wire.size() - 12;
  Questions.reserve(std::min<size_t>(counts[0], room / 5));
  // Only a first guess at the size: expanded names can need more room than the wire form, and the
  // string then grows.
  arena_.reserve(wire.size() + wire.size() / 2);
  size_t off = 12;
  const char* err = nullptr;
  for (uint16_t i = 0; i < counts[0]; i++) {
    Question q;
    // Taken before readName appends the text; the growth of the arena afterwards gives the length.
    q.Name.Off = static_cast<uint32_t>(arena_.size());
    size_t n = readName(wire, off, &arena_, nullptr, &err);
    if (!n) return err;
    q.Name.Len = static_cast<uint32_t>(arena_.size() - q.Name.Off);
    if (n + 4 > wire.size()) return "dns: question overflows message";
    q.Qtype = get16(p + n);
    q.Qclass = get16(p + n + 2);
    off = n + 4;
    Questions.push_back(q);
  }
  std::vector<RR>* secs[3] = {&Answer, &Ns, &Extra};
  std::vector<uint8_t> data;
  for (int s = 0; s < 3; s++) {
    auto& sec = *secs[s];
    sec.reserve(std::min<size_t>(counts[s + 1], (wire.size() - std::min(off, wire.size())) / 11));
    for (uint16_t i = 0; i < counts[s + 1]; i++) {
      RR rr;
      rr.Name.Off = static_cast<uint32_t>(arena_.size());
      size_t n = readName(wire, off, &arena_, nullptr, &err);
      if (!n) return err;
      rr.Name.Len = static_cast<uint32_t>(arena_.size() - rr.Name.Off);
      if (n + 10 > wire.size()) return "dns: record header overflows message";
      rr.Rrtype = get16(p + n);
      rr.Class = get16(p + n + 2);
      rr.Ttl = get32(p + n + 4);
      size_t len = get16(p + n + 8);
      off = n + 10;
      // This test has to come before readData, which relies on the range being inside the message.
      if (off + len > wire.size()) return "dns: record data overflows message";
      data.clear();
      if (!readData(wire, off, len, rr.Rrtype, data, &err)) return err;
      rr.Data = Put(std::span<const uint8_t>(data));
      // Moves by the length on the wire; the stored data can be longer, since names in it were
      // expanded.
      off += len;
      sec.push_back(rr);
    }
  }
  // Bytes after the last record are tolerated (some servers pad); they carry nothing.
  return nullptr;
}

// Turns escaped text into length-prefixed labels, with or without a final dot: "a.bc" gives 01 a
// 02 b c 00. On false, out may hold part of the name.
bool NameToWire(std::string_view name, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  if (name == "." || name.empty()) {
    out.push_back(0);
    return true;
  }
  // The length byte is reserved here and filled in once the label ends. After a final dot the
  // reserved zero itself serves as the root label.
  size_t lenAt = out.size();
  out.push_back(0);
  size_t labelLen = 0;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '.') {
      if (labelLen == 0) return false;  // empty label
      out[lenAt] = static_cast<uint8_t>(labelLen);
      lenAt = out.size();
      out.push_back(0);
      labelLen = 0;
      continue;
    }
    uint8_t b = static_cast<uint8_t>(c);
    if (c == '\\') {
      if (i + 1 >= name.size()) return false;
      if (i + 3 < name.size() + 0 && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return false;
        b = static_cast<uint8_t>(v);
        i += 3;
      } else {
        // The escaped character joins the label as it is, so "\." does not end the label.
        b = static_cast<uint8_t>(name[++i]);
      }
    }
    out.push_back(b);
    // Longer labels would set the top bits that mark a pointer.
    if (++labelLen > 63) return false;
  }
  if (labelLen > 0) {
    out[lenAt] = static_cast<uint8_t>(labelLen);
    out.push_back(0);
  }
  return out.size() - start <= kMaxNameWire;
}

const char* Msg::Pack(std::vector<uint8_t>& out, bool compress) const {
  out.clear();
  out.reserve(512);
  put16(out, Hdr.Id);
  // Only the low four bits of the response code fit in the header.
  uint16_t f = static_cast<uint16_t>((Hdr.Opcode & 0xf) << 11 | (Hdr.Rcode & 0xf));
  if (Hdr.Response) f |= 0x8000;
  if (Hdr.Authoritative) f |= 0x0400;
  if (Hdr.Truncated) f |= 0x0200;
  if (Hdr.RecursionDesired) f |= 0x0100;
  if (Hdr.RecursionAvailable) f |= 0x0080;
  if (Hdr.Zero) f |= 0x0040;
  if (Hdr.AuthenticatedData) f |= 0x0020;
  if (Hdr.CheckingDisabled) f |= 0x0010;
  put16(out, f);
  const size_t counts[4] = {Questions.size(), Answer.size(), Ns.size(), Extra.size()};
  for (size_t c : counts) {
    if (c > 0xffff) return "dns: too many records";
    put16(out, static_cast<uint16_t>(c));
  }
  // Offsets of name suffixes already written, for compression. The suffixes of the name being
  // written join only once it is complete: until its end or pointer is out, a walk from them would
  // run past the bytes written so far.
  // Scratch kept per thread: packing is on every answer's path and needs no allocation of its own.
  thread_local std::vector<uint16_t> seen, pending;
  thread_local std::vector<uint8_t> w;
  // The offsets belong to the message now in out, so those of the previous one must go.
  seen.clear();
  auto writeName = [&](std::string_view name) -> const char* {
    w.clear();
    pending.clear();
    auto publish = [&] { seen.insert(seen.end(), pending.begin(), pending.end()); };
    if (!NameToWire(name, w)) return "dns: bad domain name";
    if (!compress) {
      out.insert(out.end(), w.begin(), w.end());
      return nullptr;
    }
    size_t i = 0;
    while (w[i] != 0) {
      // Does the suffix at w[i] already stand at some seen offset? Exactly, case included: a
      // pointer to "cOm" would hand the reader a name spelt otherwise than it was written.
      for (uint16_t at : seen) {
        size_t a = i, b = at;
        int hops = 0;
        bool match = true;
        for (;;) {
          // An earlier name may itself end in a pointer, so the comparison follows it to the
          // labels it stands for.
          while ((out[b] & 0xc0) == 0xc0) {
            b = static_cast<size_t>(out[b] & 0x3f) << 8 | out[b + 1];
            if (++hops > kMaxPointers) break;
          }
          // Equal length bytes are tested first, which keeps memcmp within both labels.
          if (hops > kMaxPointers || w[a] != out[b] || std::memcmp(&w[a + 1], &out[b + 1], w[a]) != 0) {
            match = false;
            break;
          }
          if (w[a] == 0) break;
          a += 1 + w[a];
          b += 1 + out[b];
        }
        if (match) {
          out.push_back(static_cast<uint8_t>(0xc0 | at >> 8));
          out.push_back(static_cast<uint8_t>(at));
          publish();
          return nullptr;
        }
      }
      // Pointers hold 14 bits, so labels further into the message are written but never pointed
      // to.
      if (out.size() < 0x3fff) pending.push_back(static_cast<uint16_t>(out.size()));
      out.insert(out.end(), w.begin() + i, w.begin() + i + 1 + w[i]);
      i += 1 + w[i];
    }
    out.push_back(0);
    publish();
    return nullptr;
  };
  for (const auto& q : Questions) {
    if (auto e = writeName(NameOf(q))) return e;
    put16(out, q.Qtype);
    put16(out, q.Qclass);
  }
  for (const auto* sec : {&Answer, &Ns, &Extra}) {
    for (const auto& rr : *sec) {
      if (auto e = writeName(NameOf(rr))) return e;
      put16(out, rr.Rrtype);
      put16(out, rr.Class);
      put32(out, rr.Ttl);
      // Written without compression: Unpack already expanded the names it knows in record data,
      // because their pointers were offsets into the old message.
      auto d = DataOf(rr);
      if (d.size() > 0xffff) return "dns: record data too long";
      put16(out, static_cast<uint16_t>(d.size()));
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  return nullptr;
}

// Removes one record per round and packs again until the message fits: additional records from the
// back, then authority, then answers. Only a lost answer sets the truncated flag.
void Msg::Truncate(size_t size) {
  std::vector<uint8_t> buf;
  for (;;) {
    // A packing error also ends the loop, leaving the message as it then is.
    if (Pack(buf, true) || buf.size() <= size) return;
    // The OPT record stays: it tells the client the size it may ask for.
    auto it = std::find_if(Extra.rbegin(), Extra.rend(), [](const RR& rr) { return rr.Rrtype != TypeOPT; });
    if (it != Extra.rend()) {
      // base() of a reverse iterator lies one past its element, so the next one's base is the
      // element to erase.
      Extra.erase(std::next(it).base());
    } else if (!Ns.empty()) {
      Ns.pop_back();
    } else if (!Answer.empty()) {
      Answer.pop_back();
      Hdr.Truncated = true;
    } else {
      // The questions and OPT records alone exceed size, so the message stays larger than asked.
      return;
    }
  }
}

// Copies just the bytes that questions and records still refer to and rewrites their references. A
// reference or view kept elsewhere is no longer valid afterwards.
void Msg::Compact() {
  std::string a;
  a.reserve(arena_.size());
  auto move = [&](Ref& r) {
    Ref n{static_cast<uint32_t>(a.size()), r.Len};
    a.append(arena_, r.Off, r.Len);
    r = n;
  };
  for (auto& q : Questions) move(q.Name);
  for (auto* sec : {&Answer, &Ns, &Extra}) {
    for (auto& rr : *sec) {
      move(rr.Name);
      move(rr.Data);
    }
  }
  arena_ = std::move(a);
}

// The values in params are views into data and last only as long as it does. On false, params may
// hold the entries read before the fault.
bool ParseSVCB(std::span<const uint8_t> data, uint16_t* priority, std::vector<SVCBParam>& params) {
  params.clear();
  // Two bytes of priority and at least the root byte of the target name.
  if (data.size() < 3) return false;
  if (priority) *priority = get16(data.data());
  // The target name is never compressed here: walk its labels.
  size_t off = 2;
  for (;;) {
    if (off >= data.size()) return false;
    uint8_t l = data[off];
    if (l & 0xc0) return false;
    // This may step past the end; the test at the top of the loop catches it.
    off += 1 + l;
    if (l == 0) break;
  }
  while (off < data.size()) {
    if (off + 4 > data.size()) return false;
    uint16_t key = get16(&data[off]);
    uint16_t len = get16(&data[off + 2]);
    off += 4;
    if (off + len > data.size()) return false;
    params.push_back({key, data.subspan(off, len)});
    off += len;
  }
  return true;
}

// Reads length-prefixed names: 02 h2 02 h3 gives "h2" and "h3". An entry cut short ends the list,
// and the ones before it are kept.
std::vector<std::string> ParseALPN(std::span<const uint8_t> value) {
  std::vector<std::string> out;
  size_t off = 0;
  while (off < value.size()) {
    size_t l = value[off];
    if (off + 1 + l > value.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(&value[off + 1]), l);
    off += 1 + l;
  }
  return out;
}

// Empty data is a valid list with no options. The results view data, and on false the options read
// so far stay in out.
bool ParseOptions(std::span<const uint8_t> data, std::vector<EDNSOption>& out) {
  out.clear();
  size_t off = 0;
  while (off < data.size()) {
    if (off + 4 > data.size()) return false;
    uint16_t code = get16(&data[off]);
    uint16_t len = get16(&data[off + 2]);
    off += 4;
    if (off + len > data.size()) return false;
    out.push_back({code, data.subspan(off, len)});
    off += len;
  }
  return true;
}

}  // namespace vantorel::dns
