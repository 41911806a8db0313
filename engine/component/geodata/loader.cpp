/*
 * Finds one named list in a protocol-buffer geodata file and returns its records, by one of two
 * strategies that GetGeoDataLoader picks by name. The first reads the whole file, decodes the full
 * list and takes the matching entry with firstOf. The second walks the file with ScanForEntry,
 * decodes just the matching bytes and keeps the decoded entry in a cache; a layout the walk cannot
 * follow sends it back to decoding the whole file. Codes are compared without regard to case on
 * both paths.
 */
#include "component/geodata/loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/log/log.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"

namespace vantorel::geodata {

// The size check lets one index serve both views. The cast to uint8_t matters: std::tolower is
// undefined for a negative char, which is what bytes from 0x80 up are where char is signed.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  }
  return true;
}

namespace {

std::string homeFile(const std::string& filename) { return constant::Path().HomeDir() + "/" + filename; }

// Two failures are told apart: no data means the file did not open, while data together with a
// failure means that reading broke off, and the partial bytes are dropped.
Result<std::string> readFile(const std::string& path, const std::string& nameForError) {
  std::optional<Error> failure;
  auto data = resource::ReadWholeFile(path, &failure);
  if (!data) return Fail(Errorf("failed to open file: %s, base error: %s", nameForError, std::strerror(errno)));
  // A folder opens but reads nothing: it is no empty list.
  if (failure) return Fail(*failure);
  return std::move(*data);
}

// Moves the records out of the first match, so entries must not be used afterwards; both callers
// pass a local that they drop at once. The pointer to member lets one body serve GeoSite::domain
// and GeoIP::cidr. notFound is a format with a single %s for the code.
template <class Entry, class Record>
Result<std::vector<Record>> firstOf(std::vector<Entry>& entries, const std::string& code,
                                    std::vector<Record> Entry::*records, const char* notFound) {
  for (auto& e : entries) {
    if (EqualFold(e.countryCode, code)) return std::move(e.*records);
  }
  return Fail(Errorf(notFound, code));
}

class StandardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    auto data = readFile(homeFile(filename), filename);
    if (!data) return Fail(data.error());
    return LoadSiteByBytes(*data, list);
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& list) override {
    auto all = DecodeGeoSiteList(data);
    if (!all) return Fail(all.error());
    return firstOf(*all, list, &GeoSite::domain, "list %s not found");
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    auto data = readFile(homeFile(filename), filename);
    if (!data) return Fail(data.error());
    return LoadIPByBytes(*data, code);
  }
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) override {
    auto all = DecodeGeoIPList(data);
    if (!all) return Fail(all.error());
    return firstOf(*all, code, &GeoIP::cidr, "country %s not found");
  }
};

// One field's varint, read a byte at a time; none at the end of the file, BadForm otherwise.
enum class Read { Ok, End, Bad };

// Collects bytes up to the first one without the 0x80 continuation bit and leaves the arithmetic
// to pb::DecodeVarint: 0xAC 0x02 gives the value 300 and the size 2. ScanForEntry needs that size
// for its offsets. A file that ends in the middle of a number counts as End, not Bad.
Read readVarint(std::FILE* f, uint64_t& value, size_t& size) {
  std::string bytes;
  for (;;) {
    int c = std::fgetc(f);
    if (c == EOF) return std::ferror(f) ? Read::Bad : Read::End;
    bytes.push_back(char(c));
    if (!(c & 0x80)) break;
    // A 64-bit varint takes at most 10 bytes, so a tenth byte that still announces another one is
    // malformed. The limit also keeps the string from growing with the file.
    if (bytes.size() >= 10) return Read::Bad;
  }
  return pb::DecodeVarint(bytes, value, size) ? Read::Ok : Read::Bad;
}

template <class Entry, class Record>
class MemConservative {
 public:
  using Decode = Result<Entry> (*)(std::string_view);
  using DecodeList = Result<std::vector<Entry>> (*)(std::string_view);

  // Puts the file name in front of whatever error load gives, so a code that is merely absent is
  // also reported as a failure to decode the file.
  Result<std::vector<Record>> Load(const std::string& filename, const std::string& code, Decode decode,
                                   DecodeList decodeList, std::vector<Record> Entry::*records, const char* kind,
                                   const char* notFound) {
    auto r = load(filename, code, decode, decodeList, records, kind, notFound);
    if (!r) {
      return Fail(Errorf("failed to decode geodata file: %s, base error: %s", filename, r.error().Message()));
    }
    return r;
  }

 private:
  Result<std::vector<Record>> load(const std::string& filename, const std::string& code, Decode decode,
                                   DecodeList decodeList, std::vector<Record> Entry::*records, const char* kind,
                                   const char* notFound) {
    std::string path = homeFile(filename);
    std::string key = path + ":" + code;
    // The scan ignores case, so "CN" and "cn" must share one cache slot.
    for (auto& c : key) c = char(std::tolower(uint8_t(c)));
    // A hit returns a copy of the records without opening the file, so a change on disk is not
    // seen for a code already loaded.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second.*records;

    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Fail(Errorf("failed to open file: %s, base error: %s", path, std::strerror(errno)));
    ScanResult scan = ScanForEntry(f, code);
    std::fclose(f);
    // Found and NotFound are final; BadForm alone goes on to the full decode below.
    switch (scan.outcome) {
      case ScanResult::Outcome::Found: {
        auto e = decode(scan.entry);
        if (!e) return Fail(e.error());
        // The records are copied out first, because the next line moves the entry into the cache.
        auto out = (*e).*records;
        cache_.emplace(key, std::move(*e));
        return out;
      }
      // The format takes three strings here: "list %s%s%s" with the code "cn" starts "list cn not
      // found in " and ends with the file name.
      case ScanResult::Outcome::NotFound: return Fail(Errorf(notFound, code, " not found in ", filename));
      case ScanResult::Outcome::BadForm: break;
    }
    log::Warnln("failed to decode %s file: %s%s", std::string(kind), filename,
                std::string(", fallback to the original ReadFile method"));
    std::optional<Error> failure;
    auto data = resource::ReadWholeFile(path, &failure);
    if (failure) return Fail(*failure);
    auto all = decodeList(*data);
    if (!all) return Fail(all.error());
    // As in firstOf the first match wins, but here the entry is cached, so the next request for
    // this code repeats neither the scan nor the full decode.
    for (auto& e : *all) {
      if (EqualFold(e.countryCode, code)) {
        auto out = e.*records;
        cache_.emplace(key, std::move(e));
        return out;
      }
    }
    return Fail(Errorf(notFound, code, " not found in ", filename));
  }

  // Entries stay as long as the loader lives. Misses and errors are not stored, so asking again
  // reads the file again.
  std::map<std::string, Entry> cache_;
};

class MemConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    return site_.Load(filename, list, DecodeGeoSite, DecodeGeoSiteList, &GeoSite::domain, "geosite", "list %s%s%s");
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view, const std::string&) override {
    return Fail(Error::New("memConservative do not support LoadSiteByBytes"));
  }
  Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    return ip_.Load(filename, code, DecodeGeoIP, DecodeGeoIPList, &GeoIP::cidr, "geoip", "country code %s%s%s");
  }
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view, const std::string&) override {
    return Fail(Error::New("memConservative do not support LoadIPByBytes"));
  }

 private:
  MemConservative<GeoSite, Domain> site_;
  MemConservative<GeoIP, CIDR> ip_;
};

}  // namespace

// Reads, for each entry, its tag and length, then the tag, length and bytes of its code. For an
// entry of length 20 with the code "CN", 1 + 1 + 2 = 4 of its bytes are then consumed and 16
// remain. The caller still owns f, whose position is left where the scan stopped.
ScanResult ScanForEntry(std::FILE* f, std::string_view code) {
  using O = ScanResult::Outcome;
  // The bytes left after the current position bound every length before anything is read.
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return {O::BadForm, {}};
  const int64_t size = st.st_size;
  auto left = [f, size]() -> int64_t {
    long at = std::ftell(f);
    return at < 0 ? -1 : size - at;
  };
  for (;;) {
    int tag = std::fgetc(f);
    if (tag == EOF) return {std::ferror(f) ? O::BadForm : O::NotFound, {}};
    // 0x0A is field 1 with a length-delimited value (1 << 3 | 2). Another field is not stepped
    // over but reported as BadForm.
    if (tag != 0x0A) return {O::BadForm, {}};
    uint64_t entryLen = 0, codeLen = 0;
    size_t entryLenSize = 0, codeLenSize = 0;
    switch (readVarint(f, entryLen, entryLenSize)) {
      case Read::End: return {O::NotFound, {}};
      case Read::Bad: return {O::BadForm, {}};
      case Read::Ok: break;
    }
    int codeTag = std::fgetc(f);
    if (codeTag == EOF) return {std::ferror(f) ? O::BadForm : O::NotFound, {}};
    if (codeTag != 0x0A) return {O::BadForm, {}};
    switch (readVarint(f, codeLen, codeLenSize)) {
      case Read::End: return {O::NotFound, {}};
      case Read::Bad: return {O::BadForm, {}};
      case Read::Ok: break;
    }
    int64_t rest = left();
    // The entry must hold what was read of it, and the code may not reach past the file. An
    // entry that does, but is skipped, ends the scan at the end of the file.
    if (rest < 0 || codeLen > uint64_t(rest) || entryLen < 1 + codeLenSize + codeLen) return {O::BadForm, {}};
    std::string got(size_t(codeLen), '\0');
    if (codeLen > 0 && std::fread(got.data(), 1, got.size(), f) != got.size()) return {O::BadForm, {}};
    if (EqualFold(got, code)) {
      // rest was measured before the code was read, hence the subtraction on both sides. With an
      // entry length of 20, the code "CN" and a rest of 10, 16 bytes are needed but 8 are left, so
      // nothing is allocated.
      if (entryLen - 1 - codeLenSize - codeLen > uint64_t(rest) - codeLen) return {O::BadForm, {}};
      // Steps back over the code, its length and its tag, so that the read below takes the entry
      // from its first byte, the form the entry decoders expect.
      std::fseek(f, -long(1 + codeLenSize + codeLen), SEEK_CUR);
      ScanResult r{O::Found, std::string(size_t(entryLen), '\0')};
      if (std::fread(r.entry.data(), 1, r.entry.size(), f) != r.entry.size()) return {O::BadForm, {}};
      return r;
    }
    std::fseek(f, long(entryLen - 1 - codeLenSize - codeLen), SEEK_CUR);
  }
}

Result<std::vector<Domain>> Loader::LoadGeoSite(const std::string& list) {
  return impl_->LoadSiteByPath(constant::Path().GeoSiteName(), list);
}

Result<std::vector<CIDR>> Loader::LoadGeoIP(const std::string& code) {
  return impl_->LoadIPByPath(constant::Path().GeoIPName(), code);
}

// The name is matched exactly, with its case; an empty or unknown name is an error, not a default.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name) {
  if (name == "memconservative") return std::make_unique<Loader>(std::make_unique<MemConservativeLoader>());
  if (name == "standard") return std::make_unique<Loader>(std::make_unique<StandardLoader>());
  return Fail(Errorf("unable to locate GeoData loader %s", name));
}

}  // namespace vantorel::geodata
