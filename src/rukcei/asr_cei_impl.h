// The one local engine object behind the facade: configuration record, state
// table, path resolution, the recognizer and its adapter, the input dump,
// statistics and tracking information.
//
// States: 0 uninitialised -Initialize-> 1 initialised -Start-> 2 started;
// 1 -Uninitialize-> 0; 2 -Stop/Cancel-> 1; 2 -UpdateAudioData-> 2.
//
// Thread-safety: one mutex serialises Initialize, Uninitialize, Start,
// Stop/Cancel and UpdateAudioData for their whole length, including the
// recognizer calls and OnCancelled; it guards the recognizer, its adapter,
// the input dump, the statistics and the paths, and every state move.
// SetParam and GetParam take it only around a recognizer parameter, so that
// Uninitialize cannot destroy the recognizer under them; the record's
// parameters go to the record, which guards itself. SetListener and state()
// take no lock (atomics). The recognizer's threads call the adapter without
// this mutex; nothing on them waits for it.
#ifndef ORV_RUKCEI_ASR_CEI_IMPL_H_
#define ORV_RUKCEI_ASR_CEI_IMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/private_file.h"
#include "core/thread_safety.h"
#include "pemb/debug_dump.h"
#include "pemb/rtf_stat.h"
#include "rukcei/asr_cei_listener.h"
#include "rukcei/audio_format.h"
#include "rukcei/cei_impl_cfg.h"
#include "ruksdk/sr.h"

namespace rukcei {

class AsrCeiImpl {
 public:
  static constexpr const char* kVersion = "0.824-V20201209230311";

  AsrCeiImpl();
  // Releases a recognizer that was not uninitialised (its threads included),
  // under the lock, so that a call still running ends first.
  ~AsrCeiImpl();
  AsrCeiImpl(const AsrCeiImpl&) = delete;
  AsrCeiImpl& operator=(const AsrCeiImpl&) = delete;

  void SetListener(AsrCeiListener* listener) { listener_.store(listener); }
  int32_t Initialize(const char* sys_path, const char* save_path, int32_t language);
  int32_t Uninitialize();
  int32_t Start(const char* grammar_tag, int32_t need_result);
  int32_t Stop(bool cancel);
  int32_t UpdateAudioData(const int16_t* samples, int32_t count);
  int32_t SetParam(const char* name, const char* value, int32_t length);
  int32_t GetParam(const char* name, char* buffer, int32_t length);

  int32_t state() const { return state_.load(); }

 private:
  using StateTable = std::map<int32_t, std::vector<std::pair<std::string, int32_t>>>;
  static StateTable MakeStateTable();

  // A check and the move after it are made under the lock, so that no other
  // operation moves the state in between.
  bool Allowed(const std::string& operation) const REQUIRES(mutex_);
  void Advance(const std::string& operation) REQUIRES(mutex_);
  int32_t CheckPath(const char* sys_path, const char* save_path, int32_t language) REQUIRES(mutex_);
  void SetUpDebugOutput() REQUIRES(mutex_);
  bool StartRecognizer(const char* grammar_tag, int32_t need_result) REQUIRES(mutex_);
  int32_t StopLocked(bool cancel) REQUIRES(mutex_);
  void GenModuleDetails() REQUIRES(mutex_);
  // The format's values in the record (which guards itself).
  void DeriveFormat(int32_t index);
  // Sets one member of the tracking information (a JSON object text); the
  // lock keeps its read and write of the record one step.
  void AddBpInfo(const char* key, const Json::Value& value) REQUIRES(mutex_);
  bool NoRecognizerInRecoMode() const REQUIRES(mutex_);
  void ReleaseRecognizer() REQUIRES(mutex_);
  // The destructor's work, where the analysis sees its lock (it does not
  // look into destructors).
  void ReleaseAtDestruction() EXCLUDES(mutex_);

  CeiImplCfg cfg_;
  std::atomic<AsrCeiListener*> listener_{nullptr};
  // Fixed at construction: read without the lock.
  const StateTable state_table_ = MakeStateTable();
  // Read anywhere; moved under the lock only (Advance, StopLocked).
  std::atomic<int32_t> state_{0};
  orv::Mutex mutex_;
  std::unique_ptr<SdkSrListener> adapter_ GUARDED_BY(mutex_);
  ruksdk::Sr* sr_ GUARDED_BY(mutex_) = nullptr;
  std::unique_ptr<pemb::WaveDebug> input_dump_ GUARDED_BY(mutex_);
  pemb::RtfStat rtf_ GUARDED_BY(mutex_);
  int32_t prior_channel_ GUARDED_BY(mutex_) = 0;
  int32_t asp_output_channels_ GUARDED_BY(mutex_) = 1;
  int32_t channels_ GUARDED_BY(mutex_) = 1;
  int32_t language_ GUARDED_BY(mutex_) = 0;
  std::string resolved_sys_path_ GUARDED_BY(mutex_);
  std::string cache_path_ GUARDED_BY(mutex_);
  std::string lang_sys_path_ GUARDED_BY(mutex_);
  std::string lang_cache_path_ GUARDED_BY(mutex_);
  std::string grammar_cache_path_ GUARDED_BY(mutex_);
  std::string dump_name_ GUARDED_BY(mutex_);
  // The turn's dump folder, held while its files are written.
  orv::FolderHandle dump_folder_ GUARDED_BY(mutex_);
};

}  // namespace rukcei

#endif  // ORV_RUKCEI_ASR_CEI_IMPL_H_
