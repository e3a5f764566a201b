// Feeds arbitrary bytes to the reader of the server's upgrade response, one
// byte at a time as the connection reads them, then checks the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/log.h"
#include "transport/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogLevel(kLogLevelNone);
  transport::UpgradeResponseReader reader;
  size_t fed = 0;
  while (fed < size && reader.Feed(data[fed]) == transport::UpgradeResponseReader::State::kNeedMore) ++fed;
  if (reader.statusLine().size() > transport::UpgradeResponseReader::kMaxStatusLine) std::abort();
  if (reader.headers().size() > transport::UpgradeResponseReader::kMaxHeaderLines) std::abort();
  if (reader.state() == transport::UpgradeResponseReader::State::kDone) {
    (void)reader.Check("dGhlIHNhbXBsZSBub25jZQ==");
  }
  (void)reader.status();
  return 0;
}
