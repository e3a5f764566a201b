#include "sdk/orv.h"


#include <string>
#include <utility>

#include "core/log.h"
#include "core/orv_codes.h"
#include "core/private_file.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "dialog/dialog_engine_impl.h"

namespace {

constexpr const char* kTag = "Orv";

// The debug folder, held while the SDK is initialised: the folders and files
// made in it are reached through its descriptor. Guarded by the facade lock.
orv::FolderHandle g_debug_folder;

// What a handed-out handle keeps alive: the implementation (the engine's
// configuration source) and the dialog engine.
struct HandleHolder {
  std::shared_ptr<OrvImpl> impl;
  std::shared_ptr<orv::DialogEngineImpl> engine;
  DialogEngine handle;
};

}  // namespace

Orv* Orv::GetInstance() {
  static Orv* instance = new Orv;  // kept until the process ends
  return instance;
}

Orv::Orv() : parts_(DefaultEngineParts()) { LogV(kTag, "new OrvImpl"); }

void Orv::SetEngineParts(OrvEngineParts parts) {
  orv::MutexLock lock(mutex_);
  parts_ = std::move(parts);
}

int32_t Orv::Initialize(const OrvConfig* config, const char* debug_path) {
  orv::MutexLock lock(mutex_);
  if (initialized_) {
    LogI(kTag, "orv already init");
    return orv::kOrvErrAlreadyInit;
  }
  if (config == nullptr || !config->IsValid()) {
    LogE(kTag, "orv config not valid");
    return orv::kOrvErrInvalidConfig;
  }
  SetLogLevel(config->GetLogLevel());
  const std::string debug_dir = debug_path != nullptr && *debug_path != '\0'
                                    ? std::string(debug_path)
                                    : std::string(config->GetWorkspace()) + "/debug";
  // Made owner-only when missing, and held. A link or another user's folder
  // here (swapped in since the check, say) is refused: the debug output is
  // then not written, the SDK goes on.
  orv::FolderHandle debug_folder;
  if (!orv::MakeDebugFolder(debug_dir, kTag, &debug_folder)) return orv::kOrvErrDebugDir;
  g_debug_folder = std::move(debug_folder);
  if (config->IsSaveLogs()) {
    const std::string log_path = debug_dir + "/debug.log";
    if (OpenLogFile(log_path.c_str()) != 0) {
      SetFileLogging(false);
      LogE(kTag, "open %s failed", log_path.c_str());
    } else {
      SetFileLogging(true);
      LogI(kTag, "save log to %s", log_path.c_str());
    }
  } else {
    SetFileLogging(false);
  }
  LogV(kTag, "Orv Initialize with version %s", TextUtils::GetVersion().c_str());
  LogI(kTag, "Orv Git SHA %s", TextUtils::GetBuildInfo().c_str());

  auto impl = std::make_shared<OrvImpl>(parts_);
  std::shared_ptr<orv::DialogEngineImpl> engine;
  const int32_t rc = impl->Initialize(config, debug_dir.c_str(), &engine);
  if (rc != 0) {
    LogE(kTag, "orv impl initialize failed");
    g_debug_folder.reset();
    LogRelease();
    return rc;  // the failed implementation goes with `impl`
  }
  auto holder = std::make_shared<HandleHolder>();
  holder->impl = impl;
  holder->engine = engine;
  holder->handle.SetImpl(engine.get());
  impl_ = std::move(impl);
  {
    orv::MutexLock handle_lock(handle_mutex_);
    handle_ = std::shared_ptr<DialogEngine>(holder, &holder->handle);
  }
  initialized_ = true;
  return 0;
}

int32_t Orv::Release() {
  orv::MutexLock lock(mutex_);
  if (!initialized_) return orv::kOrvErrNotInitialized;
  LogV(kTag, "Orv Release");
  const int32_t rc = impl_->Release();
  std::shared_ptr<DialogEngine> dropped;
  {
    orv::MutexLock handle_lock(handle_mutex_);
    dropped.swap(handle_);
  }
  dropped.reset();  // may end the engine: outside handle_mutex_
  initialized_ = false;
  LogV(kTag, "delete OrvImpl");
  impl_.reset();
  g_debug_folder.reset();
  LogRelease();
  return rc;
}

int32_t Orv::SelectRecorder(int32_t id) {
  orv::MutexLock lock(mutex_);
  if (!initialized_) {
    LogE(kTag, "orv not init!");
    return orv::kOrvErrNotInitialized;
  }
  return impl_->SelectAudio(id);
}

std::shared_ptr<DialogEngine> Orv::GetDialogEngine() {
  orv::MutexLock lock(handle_mutex_);
  return handle_;
}

bool Orv::IsInitialized() {
  orv::MutexLock lock(mutex_);
  return initialized_;
}

int32_t Orv::GetCurrentRecorder() {
  orv::MutexLock lock(mutex_);
  return impl_ != nullptr ? impl_->GetCurrentAudioId() : 0;
}
