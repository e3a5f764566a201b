// What the cloud-wrapper selection (`orv::AsrKivWrapper`) reads of the
// speech engine that owns it: the seam the speech engine implements.
//
// Every call comes from the engine's own threads, through the
// `AsrKivWrapper` operations; an implementation answers at once and never
// calls back into the wrapper.
#ifndef ORV_CLOUD_KIV_WRAPPER_HOST_H_
#define ORV_CLOUD_KIV_WRAPPER_HOST_H_

#include <string>
#include <vector>

#include "cloud/kiv_config.h"
#include "core/context.h"

class KivAsr;
class KivWwv;
class KivVA;
class KivSt;
class KivDAManager;

namespace orv {

// The current dialog's parameters an assistant start needs, copied in one
// piece under the engine's parameter lock.
struct KivDialogParams {
  std::string dialog_id;  // the dialog's uuid
  std::string task_id;
  std::string user_data;
  std::string speech_model;
  std::string speech_custom_id;
  std::string vpr_service_id;
  std::string vpr_group_id;
  std::vector<std::string> hot_words;
  bool direct_host = false;
  std::string direct_host_address;
};

class KivWrapperHost {
 public:
  virtual ~KivWrapperHost() = default;

  // The SDK's service mode (0 full mix ... 5 asr local) and the dialog's
  // service type (0 recognition, 4 transcription, other: the assistant).
  virtual int ServiceMode() = 0;
  virtual int ServiceType() = 0;

  // The engine's wrappers; they live as long as the engine.
  virtual KivAsr& GetKivAsr() = 0;
  virtual KivWwv& GetKivWwv() = 0;
  virtual KivVA& GetKivVA() = 0;
  virtual KivSt& GetKivSt() = 0;
  virtual KivDAManager& GetKivDAManager() = 0;

  // Copies of the engine's cloud configuration and request context.
  virtual KivConfig GetKivConfig() = 0;
  virtual Context GetContext() = 0;

  // The current dialog's switches: speech output, the engine's dialog
  // switch, attribute (gender) detection (read at start and at voice end),
  // cloud voice detection with the current front and end silences (read
  // atomically).
  virtual bool DoSiOut() = 0;
  virtual bool EnableDialog() = 0;
  virtual bool AttrDetection() = 0;
  virtual bool CloudVad() = 0;
  virtual int VadFrontTimeout() = 0;
  virtual int VadBackTimeout() = 0;

  // Under the engine's parameter lock: the dialog's parameters, and the
  // store of fresh dialog user data.
  virtual KivDialogParams CopyDialogParams() = 0;
  virtual void SetDialogUserData(const std::string& user_data) = 0;

  // The dialog engine's RequestUpdateDialog: true with fresh user data.
  virtual bool RequestUpdateDialog(std::string* user_data) = 0;
  // Trace event `event` (10: "before_connection") of the voice dialog.
  virtual void AddTraceEvent(int event) = 0;
  // Removes the engine's queued connection time-outs.
  virtual void RemoveConnectionTimeout() = 0;
};

}  // namespace orv

#endif  // ORV_CLOUD_KIV_WRAPPER_HOST_H_
