// Orv: the facade through which the API layer initialises and releases the
// SDK, switches the audio configuration and reaches the dialog engine.
//
// One per process (Orv::GetInstance), kept until the process ends. Every
// operation but GetDialogEngine holds the facade lock for its whole run; the
// engine handle is read under a lock of its own, so a caller on the dialog
// event thread never waits for a release that is joining that thread.
//
// The handle: a shared pointer to the DialogEngine over the dialog engine;
// it keeps the engine alive while held, so a caller that got it before a
// release finishes its call safely (on a released engine). Empty until an
// initialisation succeeded and after a release.
//
// Thread-safety: every operation may be called from any thread; the API
// layer calls them on "abs_handler_thread".
#ifndef ORV_SDK_ORV_H_
#define ORV_SDK_ORV_H_

#include <cstdint>
#include <memory>

#include "core/thread_safety.h"
#include "dialog/dialog_engine.h"
#include "sdk/orv_impl.h"

class Orv {
 public:
  static Orv* GetInstance();

  // 0; 240012 already initialised; 240001 null or invalid configuration;
  // 240022 debug directory not creatable; else OrvImpl::Initialize's code.
  // debug_path may be null (then workspace + "/debug").
  int32_t Initialize(const OrvConfig* config, const char* debug_path);
  // 240011 when not initialised, else the release code.
  int32_t Release();
  // 240011 when not initialised, else OrvImpl::SelectAudio's code.
  int32_t SelectRecorder(int32_t id);
  std::shared_ptr<DialogEngine> GetDialogEngine();
  bool IsInitialized();
  // The active audio configuration's id (0 when not initialised).
  int32_t GetCurrentRecorder();

  // Replaces the engine parts for later initialisations (tests and the
  // bring-up of a build's engines).
  void SetEngineParts(OrvEngineParts parts);

 private:
  Orv();
  ~Orv() = default;

  orv::Mutex mutex_;  // the facade lock
  std::shared_ptr<OrvImpl> impl_ GUARDED_BY(mutex_);
  bool initialized_ GUARDED_BY(mutex_) = false;
  OrvEngineParts parts_ GUARDED_BY(mutex_);
  orv::Mutex handle_mutex_ ACQUIRED_AFTER(mutex_);
  std::shared_ptr<DialogEngine> handle_ GUARDED_BY(handle_mutex_);
};

#endif  // ORV_SDK_ORV_H_
