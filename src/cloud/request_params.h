// One request-parameter class per cloud service mode (0 to 8), each with its
// keys, defaults and commands. See cloud/kiv_request_param.h for the rules
// they share and the thread-safety contract.
#ifndef ORV_CLOUD_REQUEST_PARAMS_H_
#define ORV_CLOUD_REQUEST_PARAMS_H_

#include <memory>
#include <string>

#include "cloud/kiv_request_param.h"

// Mode 0, "SpeechRecognizer": one utterance between StartRecognition and
// StopRecognition.
class KivRequestParam : public IKivRequestParam {
 public:
  KivRequestParam();
  std::string getStartCommand() override;
  std::string getStopCommand() override;

 protected:
  void LogSetParam(const char* key, const char* value) override;
};

// Mode 1, "WakeWordVerifier": checks the audio of a locally spotted wake word.
class WakeWordVerifierRequestParam : public IKivRequestParam {
 public:
  WakeWordVerifierRequestParam();
  std::string getStartCommand() override;
  std::string getStopCommand() override;
};

// Mode 2, "SpeechSynthesizer": one StartSynthesis with the whole text; the
// service ends the task itself, so there is no stop command.
class SynthesisRequestParam : public IKivRequestParam {
 public:
  SynthesisRequestParam();
  std::string getStartCommand() override;
  std::string getStopCommand() override;
};

// Modes 3 ("SorvikAssistant.v3") and 6 ("DialogAssistant"): recognition,
// wake-word verification, voiceprint and dialog in one request. Their keys
// and payloads are near twins; the dialog assistant also answers text
// queries with ExecuteDialog.
class AssistantRequestParamBase : public IKivRequestParam {
 public:
  std::string getStartCommand() override;
  std::string getControlCommand() override;
  std::string getStopCommand() override;

 protected:
  AssistantRequestParamBase(int mode, const char* tag, const char* name_space, bool dialog_assistant);

  const bool dialog_assistant_;
};

class SorvikAssistantRequestParam : public AssistantRequestParamBase {
 public:
  SorvikAssistantRequestParam();
  std::string getParam(const char* key) override;

 protected:
  void LogSetParam(const char* key, const char* value) override;
};

class DialogAssistantRequestParam : public AssistantRequestParamBase {
 public:
  DialogAssistantRequestParam();
  std::string getExecuteDialogCommand() override;
  std::string getParam(const char* key) override;

 protected:
  void LogSetParam(const char* key, const char* value) override;
};

// Mode 4, "VoiceprintRecognizer": recognition of one utterance's voiceprint.
class VprRequestParam : public IKivRequestParam {
 public:
  VprRequestParam();
  std::string getStartCommand() override;
  std::string getStopCommand() override;
};

// Mode 5, "VoiceprintRecognizer": registration, update and deletion.
class VpmRequestParam : public IKivRequestParam {
 public:
  VpmRequestParam();
  std::string getStartCommand() override;
  std::string getControlCommand() override;
  std::string getStopCommand() override;
  std::string getStartUpdateCommand() override;
  std::string getStopUpdateCommand() override;

 private:
  std::string StartCommand(const char* name);
};

// Mode 7, "VirtualAssistant": a task whose jobs (wake-word verification,
// recognition, dialog, voiceprint, attributes, synthesis) are started and
// stopped with ControlJob.
class SorvikAssistantRequestParamV4 : public IKivRequestParam {
 public:
  SorvikAssistantRequestParamV4();
  std::string getStartCommand() override;
  std::string getControlCommand() override;
  std::string getStopCommand() override;

 private:
  void AddExtendParams(Json::Value* payload) const;
};

// Mode 8, "SpeechTranscriber": continuous transcription.
class SpeechTranscriberRequestParam : public IKivRequestParam {
 public:
  SpeechTranscriberRequestParam();
  std::string getStartCommand() override;
  std::string getControlCommand() override;
  std::string getStopCommand() override;
  std::string getParam(const char* key) override;

 protected:
  void LogSetParam(const char* key, const char* value) override;
};

// The default parameters of a service mode; null for a mode above 8.
std::unique_ptr<IKivRequestParam> CreateKivRequestParam(int mode);

#endif  // ORV_CLOUD_REQUEST_PARAMS_H_
