#include "ruksdk/sr.h"

namespace ruksdk {
namespace {

class ZuImpl : public Zu {
 public:
  int OnModuleStart(int, const char*) override { return 0; }
  int OnModuleData(int, const char*, const short*, int) override { return 0; }
  int OnModuleStop(int, const char*) override { return 0; }
  int SetParam(const char*, const char*, int) override { return 0; }
  int GetParam(const char*, char*, int) override { return 0; }
};

}  // namespace

// Made on first use (thread-safe), destroyed with the library's statics.
Zu* Zu::GetInstance() {
  static ZuImpl instance;
  return &instance;
}

void Zu::DestroyInstance() {}

}  // namespace ruksdk
