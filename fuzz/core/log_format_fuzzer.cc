// Arbitrary texts through the log printers: pieces and file lines must stay
// in bounds whatever the length or content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "platform/android_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    orv::platform::SetLogToStderr(false);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  LogI("Fuzz", "%s", text.c_str());
  return 0;
}
