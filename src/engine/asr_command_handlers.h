// AsrCommandHandlers: the speech engine's commands, as "asr_thread" runs
// them (AsrCommandHandler): the initialisation of the local engine, the
// recorder and the cloud wrappers (MSG_ASR_CMD_INIT), the release
// (ASR_DESTROY), a session's start, stop and cancel, the voice-activity and
// parameter commands, the wake-word commands, the session time-outs and the
// assistant's stop (RELEASE_TASK). It also owns the one grammar compile
// thread a process starts.
//
// Thread-safety: every command runs on "asr_thread" under the command lock;
// the session start and the grammar thread are the thread's own. While a
// command holds the state lock it waits for nothing.
#ifndef ORV_ENGINE_ASR_COMMAND_HANDLERS_H_
#define ORV_ENGINE_ASR_COMMAND_HANDLERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/asr_command_thread.h"
#include "engine/asr_engine_parts.h"

namespace orv {

class AsrCommandHandlers : private AsrEnginePiece, public AsrCommandHandler {
 public:
  explicit AsrCommandHandlers(const AsrEngineParts& parts);
  // Joins the grammar thread ("asr_thread" has ended).
  ~AsrCommandHandlers() override;
  AsrCommandHandlers(const AsrCommandHandlers&) = delete;
  AsrCommandHandlers& operator=(const AsrCommandHandlers&) = delete;

  // AsrCommandHandler: on "asr_thread", under the command lock.
  int32_t HandleCommand(EasyMessage& message) override;

 private:
  const OrvConfig& Config() const { return control_.Config(); }
  RecorderManager& Recorder() { return control_.Recorder(); }
  int32_t PauseAudioProcess() { return control_.PauseAudioProcess(); }
  KivConfig GetKivConfig() const { return settings_.GetKivConfig(); }
  Context GetContext() const { return settings_.GetContext(); }
  void UpdateCloudConfig() { cloud_->UpdateConfig(GetKivConfig()); }
  void NotifyOnAsrInit(bool success);

  int32_t HandleInit(int32_t language) REQUIRES(commands_.OnThread());
  void HandleDestroy() REQUIRES(commands_.OnThread());
  int32_t HandleStart();
  // cancel_request false: the cloud request is left as it is.
  void HandleCancel(bool cancel_request = true);
  void HandleStop(int32_t state_before);
  int32_t HandleSetVad(int32_t mode);
  int32_t HandleSetVadTimeout(int32_t back, int32_t ms, bool read_back);
  void ReadVadTimeout(int32_t back);
  int32_t HandleSetParameter(const std::string& name, const std::string& value);
  void HandleTimeout(int32_t what);
  void HandleUpdateContextTimeout();
  void HandleReleaseTask();
  void HandleCloudVadEnd();
  // Stops everything of a session: its queued time-outs, then its input.
  void StopSession();
  // State Idle, recorder, audio process, local engine, cloud and keyword
  // handling stopped.
  void StopSessionInput();
  // False when the grammar thread could not start (the compile is then
  // left to the next initialisation).
  bool StartGrammarThread() REQUIRES(commands_.OnThread());
  static void CompileGrammarThread(const AsrSwitches* switches);

  // The voice session of the last START that ran.
  int32_t started_session_ GUARDED_BY(commands_.OnThread()) = 0;
  std::thread grammar_thread_ GUARDED_BY(commands_.OnThread());
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_COMMAND_HANDLERS_H_
