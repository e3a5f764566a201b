// Arbitrary bytes as the SDK configuration file and as an application
// context text: every loader must log and fall back, never throw or crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio_config.h"
#include "cloud/kiv_config.h"
#include "core/context.h"
#include "core/log.h"
#include "core/orv_config.h"
#include "platform/android_log.h"

namespace {

// The static is initialised on the first call only, so one process makes one file and each run
// reuses it; mkstemp fills in the X's, so parallel fuzzing processes do not share a file.
const std::string& ScratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/orv-fuzz-json-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    // Only the name is kept: each run opens the file again by its path.
    close(fd);
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    orv::platform::SetLogToStderr(false);
    SetLogLevel(kLogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string& path = ScratchFile();
  // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);

  OrvConfig config(path.c_str(), "/tmp");
  (void)config.IsValid();

  std::vector<AudioConfig> configs;
  ReadAudioConfigs(path.c_str(), &configs);
  for (const AudioConfig& c : configs) {
    // An entry the loader hands out must have positive sizes; the abort makes a zero or negative
    // one a finding.
    if (c.GetFrameLen() <= 0 || c.GetPackageSize() <= 0) std::abort();
  }

  KivConfig kiv;
  kiv.ReadConfig(path.c_str());

  orv::Context context;
  context.UpdateContext(text);
  (void)context.ToJson();
  return 0;
}
