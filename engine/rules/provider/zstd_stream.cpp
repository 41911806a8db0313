#include "rules/provider/zstd_stream.h"

#include <zstd_errors.h>

namespace vantorel::rules::provider {

ZstdStreamBuf::ZstdStreamBuf(std::string_view src, size_t limit)
    : ds_(ZSTD_createDStream()), in_{src.data(), src.size(), 0}, left_(limit) {
  if (!ds_) err_ = Error::New("zstd: out of memory");
  // A frame's window is memory the decoder takes before it writes a byte: ten bytes of header can
  // ask for 128 MiB. No window needs to be larger than the output allowed (a frame that asks for
  // more would exceed the limit anyway), so the window is capped at the limit's power of two.
  // 10 and 27 are zstd's smallest window and its decoder's default cap.
  int windowLog = 10;
  while (windowLog < 27 && (size_t(1) << windowLog) < limit) ++windowLog;
  if (ds_) ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, windowLog);
  setg(out_.data(), out_.data(), out_.data());
}

ZstdStreamBuf::~ZstdStreamBuf() { ZSTD_freeDStream(ds_); }

std::streambuf::int_type ZstdStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!err_) {
    if (in_.pos == in_.size) {
      // The data ended: inside a frame that is an error of the stream, else its end.
      if (!frameEnded_) err_ = Error::New("zstd: unexpected end of compressed data");
      return traits_type::eof();
    }
    if (left_ == 0) {
      err_ = Error::New("zstd: decompressed data exceeds the limit");
      return traits_type::eof();
    }
    ZSTD_outBuffer out{out_.data(), std::min(out_.size(), left_), 0};
    size_t r = ZSTD_decompressStream(ds_, &out, &in_);
    if (ZSTD_isError(r)) {
      // A window above the cap stands for content above the limit.
      if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge) {
        err_ = Error::New("zstd: decompressed data exceeds the limit");
        return traits_type::eof();
      }
      err_ = Errorf("zstd: %s", ZSTD_getErrorName(r));
      return traits_type::eof();
    }
    frameEnded_ = r == 0;
    left_ -= out.pos;
    if (out.pos > 0) {
      setg(out_.data(), out_.data(), out_.data() + out.pos);
      return traits_type::to_int_type(*gptr());
    }
  }
  return traits_type::eof();
}

}  // namespace vantorel::rules::provider
