// OrvImpl: what an initialised SDK holds behind the facade.
//
// The product configuration (the dialog engine's configuration source,
// shared with that engine), the audio configurations and the cloud
// configuration read from the same file, the local engine interface's
// running state, and the dialog engine. Its three sequences (initialise,
// release, select audio) run as numbered commands.
//
// Ownership: the facade owns the implementation through a shared pointer;
// the dialog engine handle it hands out keeps the implementation (and with
// it the dialog engine) alive while a caller uses the handle, so a call in
// flight during a release never reaches a freed engine. The product
// configuration is shared with the dialog engine, which a thread left by a
// bounded join may keep alive past the implementation.
//
// Threads: initialisation starts the local engine interface's
// "cei_callback_thread" and the dialog engine's threads; release and a failed
// initialisation join them again.
//
// Thread-safety: called by the facade under its lock; SelectAudio also holds
// the select lock.
#ifndef ORV_SDK_ORV_IMPL_H_
#define ORV_SDK_ORV_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_config.h"
#include "cloud/kiv_config.h"
#include "core/orv_config.h"
#include "core/thread_safety.h"
#include "engine/asr_engine_if.h"

namespace orv {
class DialogEngineImpl;
}

// The engine parts the facade puts together; each may be replaced (tests use
// a scripted speech engine). An empty speech engine factory makes every
// initialisation fail with 240008.
struct OrvEngineParts {
  orv::AsrEngineFactory make_speech_engine;
  // Starts the local engine interface ("cei_callback_thread"); 0 on success.
  std::function<int32_t()> init_local_engine;
  // Ends it again (joins "cei_callback_thread").
  std::function<void()> uninit_local_engine;
  // How long a dialog's stop waits for its last event (ms); 0: the dialog
  // engine's own (DialogEngineImpl::kDefaultStopWaitMs). Tests make it short.
  int32_t stop_wait_ms = 0;
};

// The parts of this build.
OrvEngineParts DefaultEngineParts();

class OrvImpl {
 public:
  enum CommandType : int32_t { kCommandInit = 0, kCommandRelease = 1, kCommandSelectAudio = 2 };
  struct Command {
    int32_t type = kCommandInit;
    int32_t arg = 0;  // init: 1 with a debug directory; select: the audio id
    std::string debug_dir;
  };

  explicit OrvImpl(OrvEngineParts parts);
  ~OrvImpl();
  OrvImpl(const OrvImpl&) = delete;
  OrvImpl& operator=(const OrvImpl&) = delete;

  // 0, 240012, 240021, 240001 or the code of the initialise command; on 0
  // `*engine` is the dialog engine (owned here).
  int32_t Initialize(const OrvConfig* config, const char* debug_dir,
                     std::shared_ptr<orv::DialogEngineImpl>* engine);
  // 240011 when not initialised, else 0.
  int32_t Release();
  // 0, 240011, 240050.
  int32_t SelectAudio(int32_t id);
  void RunCommand(const Command& command, int32_t* result);
  void Rollback();

  OrvConfig* GetConfig() { return config_.get(); }
  int32_t GetCurrentAudioId();
  const KivConfig& GetKivConfig() const { return kiv_config_; }

 private:
  void Init(const Command& command, int32_t* result);
  void DoRelease();
  void DoSelectAudio(int32_t id, int32_t* result);

  // The dialog engine's configuration source, shared with the engine: a
  // thread a bounded join left keeps the engine, and so this, alive after
  // the release.
  const std::shared_ptr<OrvConfig> config_;
  orv::Mutex select_mutex_;
  int32_t current_audio_id_ GUARDED_BY(select_mutex_) = 0;  // once initialised
  std::vector<AudioConfig> audio_configs_;
  KivConfig kiv_config_;
  std::shared_ptr<orv::DialogEngineImpl> engine_;
  bool initialized_ = false;
  bool local_engine_running_ = false;
  const OrvEngineParts parts_;
};

#endif  // ORV_SDK_ORV_IMPL_H_
