// Arbitrary cei.json texts through the engine record's and the recognizer's
// loaders, then every name read back: no crash, no exception, whatever the
// JSON holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pemb/logger.h"
#include "platform/android_log.h"
#include "rukcei/cei_impl_cfg.h"
#include "ruksdk/param_names.h"
#include "ruksdk/sr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    orv::platform::SetLogToStderr(false);
    pemb::Logger::SetLevel(pemb::kLogPositionError + 1);  // formatting skipped: more runs
    char dir[] = "/tmp/orv-fuzz-cei-XXXXXX";
    return std::string(mkdtemp(dir)) + "/cei.json";
  }();
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  rukcei::CeiImplCfg cfg;
  cfg.Load(path);
  ruksdk::Sr* sr = ruksdk::Sr::Create(path.c_str());
  char buffer[64];
  for (int i = 0; i < ruksdk::kParamNameCount; ++i) {
    cfg.GetParam(ruksdk::ParamName(i), buffer, sizeof(buffer));
    sr->GetParam(ruksdk::ParamName(i), buffer, sizeof(buffer));
  }
  ruksdk::Sr::Destroy(&sr);
  return 0;
}
