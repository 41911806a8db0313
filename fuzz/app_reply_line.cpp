// The core's byte stream as the app reads it: UTF-8 decoding and line splitting, then each line
// through the reply handler (envelope, reply kinds, pushed messages and their records). Nothing
// may crash or escape: bad lines are printed and dropped.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/core_client.h"
#include "core/core_message_stream.h"
#include "core/line_splitter.h"

namespace {

using namespace vantorel::app;

// Listening makes the stream decode every message's data into its record.
struct Sink : core::CoreMessageListener {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Dropped lines are printed; libFuzzer reports on standard error.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  static core::CoreClient* client = [] {
    static Sink sink;
    core::CoreMessageStream::instance().addListener(&sink);
    return new core::CoreClient(core::CoreClient::Offline{});
  }();
  core::LineSplitter splitter;
  // Two reads, so a sequence can be split between them.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto part : {bytes.substr(0, cut), bytes.substr(cut)})
    for (const auto& line : splitter.feed(part)) client->handleLine(line);
  if (auto last = splitter.finish()) client->handleLine(*last);
  return 0;
}
