#pragma once
// The DNS message codec. A decoded message keeps every name (in presentation form, "a.example.")
// and every record's data (wire form with its names decompressed) in one byte arena, and its
// records as small fixed-size entries pointing into it: decoding allocates per section, never per
// record, and a copy of a message is a copy of four vectors and the arena.
//
// Built on the standard library alone so that the fuzzing compiler can build it by itself.
// Compression pointers are followed only backwards and at most kMaxPointers times per name, so a
// hostile message cannot make a name loop or grow beyond 255 bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::dns {

// Record and query types by number.
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;
inline constexpr uint16_t ClassINET = 1;

inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t RcodeSuccess = 0;
inline constexpr uint8_t RcodeFormatError = 1;
inline constexpr uint8_t RcodeServerFailure = 2;
inline constexpr uint8_t RcodeNameError = 3;
inline constexpr uint8_t RcodeNotImplemented = 4;
inline constexpr uint8_t RcodeRefused = 5;

// EDNS option code of the client subnet.
inline constexpr uint16_t EDNS0SUBNET = 8;
// SVCB parameter keys.
inline constexpr uint16_t SVCBAlpn = 1;
inline constexpr uint16_t SVCBIPv4Hint = 4;
inline constexpr uint16_t SVCBECH = 5;
inline constexpr uint16_t SVCBIPv6Hint = 6;

inline constexpr int kMaxPointers = 32;
inline constexpr size_t kMaxNameWire = 255;

// The mnemonic of a type ("A", "AAAA", ...), "TYPE<n>" for one without.
std::string TypeName(uint16_t t);
// True for the types that the codec has a mnemonic for.
bool KnownType(uint16_t t);
// The mnemonic of a response code ("NOERROR", "SERVFAIL", ...), "RCODE<n>" for one without.
std::string RcodeName(int rcode);

struct Header {
  uint16_t Id = 0;
  bool Response = false;
  uint8_t Opcode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  uint8_t Rcode = 0;
};

// A span of the arena.
struct Ref {
  uint32_t Off = 0;
  uint32_t Len = 0;
};

struct Question {
  Ref Name;
  uint16_t Qtype = 0;
  uint16_t Qclass = 0;
};

struct RR {
  Ref Name;
  uint16_t Rrtype = 0;
  uint16_t Class = 0;
  uint32_t Ttl = 0;
  Ref Data;  // wire form, names decompressed
};

// One SVCB/HTTPS parameter.
struct SVCBParam {
  uint16_t Key = 0;
  std::span<const uint8_t> Value;
};

class Msg {
 public:
  Header Hdr;
  std::vector<Question> Questions;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;

  std::string_view Str(Ref r) const { return std::string_view(arena_).substr(r.Off, r.Len); }
  std::span<const uint8_t> Bytes(Ref r) const {
    return {reinterpret_cast<const uint8_t*>(arena_.data()) + r.Off, r.Len};
  }
  std::string_view NameOf(const Question& q) const { return Str(q.Name); }
  std::string_view NameOf(const RR& rr) const { return Str(rr.Name); }
  std::span<const uint8_t> DataOf(const RR& rr) const { return Bytes(rr.Data); }

  // Stores s in the arena.
  Ref Put(std::string_view s);
  Ref Put(std::span<const uint8_t> b) {
    return Put(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  // Sets the one question of a query (name in presentation form; a final "." is added when
  // missing) with recursion desired.
  void SetQuestion(std::string_view name, uint16_t qtype, uint16_t qclass = ClassINET);
  // A record appended to sec (one of Answer, Ns, Extra).
  RR& AddRR(std::vector<RR>& sec, std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
            std::span<const uint8_t> data);

  // The first OPT record of the additional section, or null.
  RR* OPT();
  const RR* OPT() const;

  // "name\tCLASS\tTYPE" of the first question: the key of caches and in-flight tables.
  static std::string QuestionKey(std::string_view name, uint16_t qtype, uint16_t qclass);
  // "name.\tIN\t A" like text form of a question for logs.
  std::string QuestionString(const Question& q) const;

  // Decodes a message; null on success, else the reason. The message is replaced either way.
  const char* Unpack(std::span<const uint8_t> wire);
  // Encodes the message onto out (cleared first); null on success, else the reason. With compress,
  // owner and question names share suffixes through pointers.
  const char* Pack(std::vector<uint8_t>& out, bool compress = false) const;
  // Drops records from the end (additional, then authority, then answer; the OPT record stays)
  // until the encoded message fits in size bytes; sets the truncation flag when an answer record
  // had to go.
  void Truncate(size_t size);

  // Frees arena space that no record refers to any more (after removals and rewrites).
  void Compact();

 private:
  std::string arena_;
};

// Wire form of a name in presentation form; false when it is not a valid name.
bool NameToWire(std::string_view name, std::vector<uint8_t>& out);
// Reads a possibly compressed name at off of msg into presentation form; returns the offset after
// the name in place (not following pointers), or 0 on error with *err set.
size_t ReadName(std::span<const uint8_t> msg, size_t off, std::string& out, const char** err);

// The parameters of SVCB/HTTPS record data, in order; false when the data are malformed.
bool ParseSVCB(std::span<const uint8_t> data, uint16_t* priority, std::vector<SVCBParam>& params);
// The protocol identifiers of an alpn parameter value.
std::vector<std::string> ParseALPN(std::span<const uint8_t> value);

// Options of an OPT record's data.
struct EDNSOption {
  uint16_t Code = 0;
  std::span<const uint8_t> Data;
};
bool ParseOptions(std::span<const uint8_t> data, std::vector<EDNSOption>& out);

}  // namespace vantorel::dns
