// The engine's configuration record: one value per name of its own family
// (indexes 0 to 28 of the parameter table, readable and writable by name as
// text), plus the few switches of other families the engine reads itself.
//
// Thread-safety: every operation takes the record's own mutex, so the
// command thread may set names while the audio thread reads them.
#ifndef ORV_RUKCEI_CEI_IMPL_CFG_H_
#define ORV_RUKCEI_CEI_IMPL_CFG_H_

#include <array>
#include <cstdint>
#include <string>

#include "core/thread_safety.h"

namespace rukcei {

class CeiImplCfg {
 public:
  // Indexes of the names the engine uses.
  enum Field : int {
    kStart = 0,
    kVersion = 1,
    kAudioFormatStr = 8,
    kAudioFormat = 9,
    kValidInputSampleNum = 10,
    kValidInputSampleBits = 11,
    kValidInputChannelNum = 12,
    kRecoMode = 13,
    kLogLevel = 14,
    kDebugPath = 15,
    kIsDebugEnable = 16,
    kIsLog2FileEnable = 17,
    kResourcePath = 18,
    kResourceIsMultiLanguage = 19,
    kWorkMode = 23,
    kDetailResults = 26,
    kBpInfo = 27,
    kZubReqId = 28,
    kFieldCount = 29,
  };
  // Switches of other families.
  enum Switch : int {
    kAspIsVadEnable = 0,
    kAspIsInputDebugEnable,
    kAspIsOutputDebugEnable,
    kVadIsInputDebugEnable,
    kVadIsOutputDebugEnable,
    kKwsIsInputDebugEnable,
    kKwsIsOutputDebugEnable,
    kSrIsInputDebugEnable,
    kSrIsOutputDebugEnable,
    kSrIsNeedResult,
    kSwitchCount,
  };

  CeiImplCfg();
  CeiImplCfg(const CeiImplCfg&) = delete;
  CeiImplCfg& operator=(const CeiImplCfg&) = delete;

  // 0, or -1 for a null argument or a name outside indexes 0 to 28.
  int32_t SetParam(const char* name, const char* value, int32_t length);
  // 0 (buffer untouched when the text does not fit) or -1.
  int32_t GetParam(const char* name, char* buffer, int32_t length) const;
  // Reads the "cei" object of the file at `path`.
  void Load(const std::string& path);

  int32_t Int(Field field) const;
  bool Flag(Field field) const;
  std::string Text(Field field) const;
  void SetInt(Field field, int32_t value);
  void SetText(Field field, const std::string& value);
  bool GetSwitch(Switch which) const;
  void SetSwitch(Switch which, bool value);

 private:
  enum class Type { kInt, kFlag, kText };
  struct Value {
    Type type;
    int32_t i;
    bool b;
    std::string s;
  };
  std::string RenderLocked(int index) const REQUIRES(mutex_);

  mutable orv::Mutex mutex_;
  std::array<Value, kFieldCount> values_ GUARDED_BY(mutex_);
  std::array<bool, kSwitchCount> switches_ GUARDED_BY(mutex_){};
};

}  // namespace rukcei

#endif  // ORV_RUKCEI_CEI_IMPL_CFG_H_
