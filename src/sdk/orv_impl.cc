/*
 * Brings the SDK up from one configuration file and takes it down again. Initialize, Release and
 * SelectAudio check their preconditions, pack a Command and hand it to RunCommand, which runs the
 * matching sequence on the calling thread, so the result is ready when it returns. Start-up goes
 * from the file's audio and cloud settings to the local engine, the cloud log and last the dialog
 * engine; a failure once the settings are accepted goes through Rollback. initialized_ turns true
 * only when all of that has succeeded, and Release and SelectAudio refuse to run without it.
 */
#include "sdk/orv_impl.h"

#include <unistd.h>

#include <utility>

#include "cloud/kiv_client.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/thread_safety.h"
#include "dialog/dialog_engine_impl.h"
#include "cloud/kiv_request_param.h"

namespace {

constexpr const char* kTag = "ORV_IMPL";


}  // namespace

OrvImpl::OrvImpl(OrvEngineParts parts) : config_(std::make_shared<OrvConfig>()), parts_(std::move(parts)) {}

OrvImpl::~OrvImpl() {
  if (initialized_) DoRelease();
}

int32_t OrvImpl::Initialize(const OrvConfig* config, const char* debug_dir,
                            std::shared_ptr<orv::DialogEngineImpl>* engine) {
  if (initialized_) {
    LogE(kTag, "already init");
    return orv::kOrvErrAlreadyInit;
  }
  // A null or empty path means no debug directory: the access check is skipped and the command
  // carries arg 0.
  const bool has_debug_dir = debug_dir != nullptr && *debug_dir != '\0';
  if (has_debug_dir && access(debug_dir, W_OK) != 0) {
    LogI(kTag, "%s cannot write or not exists", debug_dir);
    return orv::kOrvErrDirAccess;
  }
  if (config == nullptr) {
    LogW(kTag, "OrvConfig is null or not valid");
    return orv::kOrvErrInvalidConfig;
  }
  *config_ = *config;
  Command command;
  command.type = kCommandInit;
  command.arg = has_debug_dir ? 1 : 0;
  command.debug_dir = has_debug_dir ? debug_dir : "";
  int32_t result = 0;
  RunCommand(command, &result);
  // A failed start hands back null, so the caller cannot keep an engine that Rollback has dropped.
  if (engine != nullptr) *engine = result == 0 ? engine_ : nullptr;
  return result;
}

int32_t OrvImpl::Release() {
  if (!initialized_) {
    LogE(kTag, "not init yet");
    return orv::kOrvErrNotInitialized;
  }
  Command command;
  command.type = kCommandRelease;
  // DoRelease reports nothing, so releasing an initialised object returns this 0.
  int32_t result = 0;
  RunCommand(command, &result);
  return result;
}

// The lock is held across the whole switch, so two selections cannot interleave and
// GetCurrentAudioId waits for a running one.
int32_t OrvImpl::SelectAudio(int32_t id) {
  orv::MutexLock lock(select_mutex_);
  if (!initialized_) {
    LogE(kTag, "not init yet");
    return orv::kOrvErrNotInitialized;
  }
  // Start-up leaves id 0 current, so SelectAudio(0) straight after it returns here without
  // stopping a dialog.
  if (id == current_audio_id_) {
    LogI(kTag, "no need select the same recorder");
    return 0;
  }
  bool known = false;
  for (const AudioConfig& audio : audio_configs_) {
    if (audio.GetId() == id) known = true;
  }
  if (!known) {
    LogE(kTag, "no such audio [%d]", id);
    return orv::kOrvErrNoAudio;
  }
  Command command;
  command.type = kCommandSelectAudio;
  command.arg = id;
  int32_t result = 0;
  RunCommand(command, &result);
  // DoSelectAudio moves the current id only on success, so the id decides here: whatever code the
  // engine gave, a failed switch is reported as kOrvErrNoAudio.
  if (current_audio_id_ == id) return result;
  LogE(kTag, "select failed...");
  return orv::kOrvErrNoAudio;
}

int32_t OrvImpl::GetCurrentAudioId() {
  orv::MutexLock lock(select_mutex_);
  return current_audio_id_;
}

void OrvImpl::RunCommand(const Command& command, int32_t* result) {
  switch (command.type) {
    case kCommandInit:
      Init(command, result);
      break;
    case kCommandRelease:
      DoRelease();
      break;
    case kCommandSelectAudio:
      DoSelectAudio(command.arg, result);
      break;
    default:
      break;
  }
}

void OrvImpl::Init(const Command& command, int32_t* result) {
  const std::string json_path = config_->GetJsonPath();
  if (json_path.empty()) {
    LogE(kTag, "config is missing");
    initialized_ = false;
    *result = orv::kOrvErrInvalidConfig;
    return;
  }
  LogI(kTag, "load orv json path with %s", json_path.c_str());
  audio_configs_.clear();
  ReadAudioConfigs(json_path.c_str(), &audio_configs_);
  if (audio_configs_.empty()) {
    LogE(kTag, "no valid audio configs found");
    initialized_ = false;
    *result = orv::kOrvErrInvalidConfig;
    return;
  }
  KivConfig kiv;
  kiv.ReadConfig(json_path.c_str());
  // Non-empty values from the product configuration replace those read from the file; an empty one
  // leaves the file's value. The direct host needs its switch on as well.
  if (config_->GetUser()[0] != '\0') kiv.SetEtApp(config_->GetUser());
  if (config_->GetUrl()[0] != '\0') kiv.SetUrl(config_->GetUrl());
  if (config_->GetToken()[0] != '\0') kiv.SetToken(config_->GetToken());
  if (config_->GetKey()[0] != '\0') kiv.SetKey(config_->GetKey());
  if (config_->GetEnableDirectHost() && config_->GetDirectHost()[0] != '\0') {
    kiv.SetEnableDirectHost(true);
    kiv.SetHost(config_->GetDirectHost());
  }
  kiv_config_ = kiv;
  LogI(kTag, "device_id=%s", config_->GetDeviceId());

  if (!parts_.make_speech_engine) {
    LogE(kTag, "speech engine not available");
    Rollback();
    *result = orv::kOrvErrNoEngine;
    return;
  }
  if (parts_.init_local_engine) {
    int32_t rc = parts_.init_local_engine();
    if (rc != 0) {
      LogE(kTag, "local engine init failed %d", rc);
      // The running flag is still false here, so Rollback does not uninitialise a local engine
      // that failed to start.
      Rollback();
      *result = rc;
      return;
    }
  }
  // Also set when the parts have no init function; the places that end the local engine test for
  // the uninit function too.
  local_engine_running_ = true;

  const int level = ParamTextToInt(kiv_config_.GetDebugLevel().c_str());
  LogI(kTag, "set kiv debug level to %d", level);
  std::string kiv_log;
  if (!kiv_config_.GetDebugPath().empty()) {
    kiv_log = kiv_config_.GetDebugPath() + "/kiv.log";
    LogI(kTag, "save kiv log to %s", kiv_log.c_str());
  } else {
    LogI(kTag, "do not save kiv log to file");
  }
  kiv_config_.GetDebugLevel();  // logs the level once more, as the redirect uses it
  KivClient::setLogOutput(kiv_log.empty() ? nullptr : kiv_log.c_str(), level);
  LogI(kTag, "KIV Client init done");

  engine_ = std::make_shared<orv::DialogEngineImpl>(config_.get(), parts_.make_speech_engine, config_);
  if (parts_.stop_wait_ms > 0) engine_->SetStopWaitMs(parts_.stop_wait_ms);
  const int32_t rc =
      engine_->Initialize(audio_configs_, config_.get(), kiv_config_, command.arg != 0 ? command.debug_dir : "");
  *result = rc;
  if (rc != 0) {
    Rollback();
    return;
  }
  {
    orv::MutexLock lock(select_mutex_);
    // A new start begins at id 0, whatever was selected before.
    current_audio_id_ = 0;
  }
  initialized_ = true;
}

void OrvImpl::Rollback() {
  LogI(kTag, "rollback");
  if (local_engine_running_ && parts_.uninit_local_engine) parts_.uninit_local_engine();
  local_engine_running_ = false;
  audio_configs_.clear();
  engine_.reset();  // the dialog engine's destructor ends its threads
  // A failed start must not leave "kiv.log" open for the next one to reopen.
  KivClient::closeLogOutput();
  initialized_ = false;
}

void OrvImpl::DoRelease() {
  // Released explicitly because a handle given out by the facade may still share the engine;
  // dropping this pointer alone would then not end it.
  if (engine_ != nullptr) engine_->Release();
  engine_.reset();
  KivClient::closeLogOutput();
  if (local_engine_running_ && parts_.uninit_local_engine) parts_.uninit_local_engine();
  local_engine_running_ = false;
  audio_configs_.clear();
  initialized_ = false;
}

// Stops the dialog first, so the recorder is not changed beneath it. When the switch fails the old
// id stays current, but the dialog has already been stopped.
void OrvImpl::DoSelectAudio(int32_t id, int32_t* result) {
  LogI(kTag, "before cancel");
  engine_->StopDialog(true);
  LogI(kTag, "cancel done");
  int32_t rc = engine_->SelectRecorder(id);
  if (rc != 0) {
    LogE(kTag, "select failed");
    *result = rc;
    return;
  }
  // Only SelectAudio posts this command, with select_mutex_ held.
  select_mutex_.AssertHeld();
  current_audio_id_ = id;
  *result = 0;
}
