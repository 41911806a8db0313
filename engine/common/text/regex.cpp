#include "common/text/regex.h"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vantorel::text {

namespace {

// Limits for patterns from outside: names and paths are short, so honest patterns stay far below.
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 5000;
constexpr uint32_t kHeapLimitKiB = 4096;

// One match block per thread, reused by every pattern: only the overall match is asked for.
pcre2_match_data* threadMatchData() {
  struct Holder {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder h;
  return h.md;
}

std::string errorText(int code) {
  PCRE2_UCHAR msg[256];
  pcre2_get_error_message(code, msg, sizeof(msg));
  return std::string(reinterpret_cast<char*>(msg));
}

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern, unsigned flags) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // With MATCH_INVALID_UTF a subject holding broken UTF-8 can still be searched; a match just
  // cannot include the bad bytes.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kCaseless) opts |= PCRE2_CASELESS;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &offset, nullptr);
  // offset counts bytes into the pattern, not characters.
  if (!code) return Fail(Errorf("error parsing regexp: %s at offset %d", errorText(err), int(offset)));
  // Without JIT (an unsupported machine) the interpreter runs under the same limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mctx, kMatchLimit);
  pcre2_set_depth_limit(mctx, kDepthLimit);
  pcre2_set_heap_limit(mctx, kHeapLimitKiB);
  // The constructor is private, so std::make_shared could not call it.
  auto re = std::shared_ptr<Regex>(new Regex());
  re->pattern_ = std::string(pattern);
  re->code_ = code;
  re->mctx_ = mctx;
  return std::shared_ptr<const Regex>(std::move(re));
}

Regex::~Regex() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(mctx_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regex::Search(std::string_view subject) const {
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, threadMatchData(), static_cast<pcre2_match_context*>(mctx_));
  // Zero is a match too: it means the pattern's groups did not fit the single offset pair of the
  // match block.
  return rc >= 0;
}

Result<std::string> Regex::ReplaceAll(std::string_view subject, std::string_view replacement) const {
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE len = out.size();
    int rc =
        pcre2_substitute(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), 0, PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                         static_cast<pcre2_match_context*>(mctx_), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                         replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY || round == 1) return Fail(Error::New(errorText(rc)));
    out.resize(len);  // the length the result needs
  }
  return Fail(Error::New("regexp replace failed"));
}

}  // namespace vantorel::text
